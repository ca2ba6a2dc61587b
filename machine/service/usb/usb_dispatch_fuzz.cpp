// Fuzz program for the USB service link's dispatcher: arbitrary records to every registered
// channel, with the services' main-thread steps, the firmware mode's calls and time between them.
// The input is cut into 65-byte steps: byte 0 moves the fake clock on (in 10 ms units), bytes
// 1..64 are one record. Every record the services send back must name a registered channel and
// the parameter replies must stay within their records; a disagreement aborts, which the fuzzer
// reports, and so do the sanitizers.
#include "boardroot.h"
#include "clock.h"
#include "log.h"
#include "parameter.h"
#include "usb.h"
#include "usb_command.h"
#include "usb_config.h"
#include "usb_console.h"
#include "usb_db.h"
#include "usb_parameter.h"
#include "usb_sysinfo.h"
#include "usb_traxo.h"
#include "usbfw.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string board_root;

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void discard(int, const char *) {}

void remove_board_root()
{
    std::string data = board_root + "/mnt/data";
    unlink((data + "/parameters.json").c_str());
    unlink((data + "/parameters.json.tmp").c_str());
    rmdir(data.c_str());
    rmdir((board_root + "/mnt").c_str());
    rmdir(board_root.c_str());
}

void console_line(const char *text, uint16_t length)
{
    check(length <= USB_CONSOLE_TEXT_MAX);
    volatile char sink = 0;
    for (uint16_t i = 0; i < length; i++) {
        sink = static_cast<char>(sink ^ text[i]);
    }
    usb_Console_Write(text, length);
}

void command(const uint8_t *message)
{
    usb_Command_Reply(static_cast<uint16_t>(message[1] | message[2] << 8), message[3], USB_COMMAND_DONE);
}

void data_object(uint16_t id)
{
    uint8_t record[USB_PAYLOAD_SIZE] = {0xFA, static_cast<uint8_t>(id % 62), static_cast<uint8_t>(id)};
    usb_DB_Send(record);
}

int fill_serial(uint8_t *data)
{
    std::memset(data, 'S', 26);
    return 1;
}

int fill_list(uint8_t *data)
{
    std::memset(data, 1, 32);
    return 1;
}

void module_info(uint8_t argument, uint8_t *data)
{
    std::memset(data, argument, USB_SYSINFO_MODULE_SIZE - 2);
    usb_Sysinfo_Send_Module(argument & 1);
}

int module_ids(uint8_t argument, uint8_t *data)
{
    std::memset(data + 2, argument, 57 - 2);
    return argument != 9;
}

void app_version(uint8_t argument, uint8_t *data)
{
    std::memset(data, 'V', USB_SYSINFO_VERSION_SIZE - 2);
    if (argument == 1) {
        usb_Sysinfo_Send_Version(1);
    }
}

int accept_request()
{
    return usbfw_Get_Target() != 0;
}

void setup_once()
{
    if (!board_root.empty()) {
        return;
    }
    char pattern[] = "/dev/shm/usb_dispatch_fuzz.XXXXXX";
    char *root = mkdtemp(pattern);
    check(root != nullptr);
    board_root = root;
    setenv("BOARD_ROOT", root, 1);
    boardroot_Reload();
    mkdir((board_root + "/mnt").c_str(), 0755);
    mkdir((board_root + "/mnt/data").c_str(), 0755);
    atexit(remove_board_root);
    log_Set_Sink(discard);
    clock_Fake_Enable(1000000000000ull);
    check(parameter_Init() == 0);
}

// Every channel, in the board's start-up order.
void register_channels()
{
    usb_Reset();
    usb_Register_Handler(USB_CHANNEL_LINK, usb_Link_Receive);
    usb_Traxo_Init();
    usb_DB_Init(data_object);
    usb_Command_Init(command);
    usb_Console_Init(console_line);
    usbfw_Initialize(accept_request);
    usb_Parameter_Init();
    usb_Sysinfo_Init(fill_serial, fill_list, module_info, module_ids, app_version);
}

bool registered(uint8_t channel)
{
    switch (channel) {
    case USB_CHANNEL_LINK:
    case USB_CHANNEL_CONSOLE:
    case USB_CHANNEL_SYSINFO:
    case USB_CHANNEL_FIRMWARE:
    case USB_CHANNEL_CONFIG:
    case USB_CHANNEL_TRAXO:
    case USB_CHANNEL_COMMAND:
    case USB_CHANNEL_DATA_OBJECT:
        return true;
    default:
        return false;
    }
}

void drain()
{
    uint8_t record[USB_RECORD_SIZE];
    while (usb_Tx_Get(record)) {
        check(registered(record[0]));
        if (record[0] == USB_CHANNEL_CONFIG && record[1] == 4 && (record[2] >> 4) == 0) {
            check(record[7] <= USB_CONFIG_VALUE_SIZE);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    register_channels();
    for (size_t at = 0; at + 1 + USB_RECORD_SIZE <= size; at += 1 + USB_RECORD_SIZE) {
        usb_Dispatch(data + at + 1);
        clock_Fake_Advance_ns(static_cast<uint64_t>(data[at]) * 10000000ull);
        USBCtrl_Task();
        USBDB_Task();
        USBSys_Task();
        usbfw_Task();
        USBTraxo_Task();
        usb_Config_Service();
        uint8_t taken[USBFW_DATA_MAX];
        check(usbfw_Take_Data(taken) <= USBFW_DATA_MAX);
        if (usbfw_Block_End_Pending()) {
            usbfw_Finish(data[at] & 1);
        }
        drain();
    }
    // Long enough for every timeout to answer.
    clock_Fake_Advance_ns(6000000000ull);
    usbfw_Task();
    USBTraxo_Task();
    usb_Config_Service();
    drain();
    return 0;
}
