// Fuzz program for the service console's lines: the input is typed text as the service tool sends
// it, handed to the console channel's receive hook in records of 58 bytes; after each record the
// console runs every completed line as Monitor_Task does (the command table, each command's
// argument parsing and its handler over the real modules, the fake board and the recording CAN
// fake), and the transfers the commands queued complete (successfully with the record's first
// four bytes as the value when its first byte is even, else failed). Every record the console
// sends back must be a well-formed console record. A line that asks for the forced watchdog
// timeout (a hang by design) ends the input before it is typed.
#include "monitor.h"
#include "monitor_start_state.h"

#include "canfake.h"
#include "clock.h"
#include "fakeboard.h"
#include "fault.h"
#include "fuzz_support.h"
#include "hour.h"
#include "parameter.h"
#include "rtos.h"
#include "sdomgr.h"
#include "usb.h"
#include "usb_console.h"

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint64_t START_NS = 1000000000000ull;
constexpr uint64_t PERIOD_NS = MON_TASK_PERIOD_MS * 1000000ull;
constexpr int MOST_COMPLETIONS = 64;

// Takes what was sent to the service tool: each of the console's records is
// {USB_CHANNEL_CONSOLE, 2, k + 1, 0, k text bytes} with 1 <= k <= 57.
void drain()
{
    uint8_t record[USB_RECORD_SIZE];
    while (usb_Tx_Get(record)) {
        if (record[0] == USB_CHANNEL_CONSOLE) {
            fuzz_Check(record[1] == 2);
            fuzz_Check(record[2] >= 2 && record[2] <= USB_CONSOLE_CHUNK + 1);
        }
    }
}

// The line as the console will run it asks for the forced watchdog timeout.
bool forces_watchdog(std::string line)
{
    for (char &c : line) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    size_t blank = line.find(' ');
    if (line.substr(0, blank) != "system") {
        return false;
    }
    std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
    return mon_Parse_Arg(argument.c_str()).op == 'w';
}

// How much of the input is typed: all of it, or up to the carriage return of the first line that
// forces the watchdog timeout. The lines are followed as the receive hook edits them: NUL skipped,
// backspace and delete erase, characters past the line's room are not kept.
size_t typed_length(const uint8_t *data, size_t size)
{
    std::string line;
    for (size_t i = 0; i < size; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '\0') {
            continue;
        }
        if (c == '\r') {
            if (forces_watchdog(line)) {
                return i;
            }
            line.clear();
        } else if (c == '\b' || c == 127) {
            if (!line.empty()) {
                line.pop_back();
            }
        } else if (line.size() < MON_LINE_LAST) {
            line += c;
        }
    }
    return size;
}

// The parameter file with every value of the store, as the store starts from MONITOR_ALL_OPTIONS.
std::string all_parameters;

void setup_once()
{
    static FakeBoard *board = nullptr;
    if (board != nullptr) {
        return;
    }
    TempBoardRoot &root = fuzz_Board_Root();
    board = new FakeBoard(root.root());
    clock_Fake_Enable(START_NS);
    clock_Fake_Sleep_Hook_Set(drain);
    root.write("/mnt/data/parameters.json", MONITOR_ALL_OPTIONS);
    fuzz_Check(parameter_Init() == 0);
    parameter_Save();
    all_parameters = root.read("/mnt/data/parameters.json");
}

// The machine state every input starts from.
void reset()
{
    // Every value back when a command set one (a setter saves the whole store), without building
    // the store anew.
    TempBoardRoot &root = fuzz_Board_Root();
    if (root.read("/mnt/data/parameters.json") != all_parameters) {
        root.write("/mnt/data/parameters.json", all_parameters);
        pthread_mutex_lock(&parameter_Mutex);
        parameter_Load();
        pthread_mutex_unlock(&parameter_Mutex);
    }
    clock_Fake_Set_ns(START_NS);
    monitor_Start_State();
    sdomgr_Init();
    fault_Reset();
    rtos_Reset();
    hour_Init(hour_Machine_Meters);
    canfake_Grace_Expired_Set(1);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_USER_INTERFACE, CANMGR_NMT_OPERATIONAL);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_SCRUB_CONTROLLER, CANMGR_NMT_OPERATIONAL);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_SPE_CHARGER, CANMGR_NMT_STOPPED);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_IONYX, CANMGR_NMT_PREOPERATIONAL);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_LION_PACK_BMS, CANMGR_NMT_BOOTUP);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    reset();
    size = typed_length(data, size);
    for (size_t at = 0; at < size; at += USB_CONSOLE_TEXT_MAX) {
        size_t count = size - at < USB_CONSOLE_TEXT_MAX ? size - at : USB_CONSOLE_TEXT_MAX;
        mon_Line_Receive(reinterpret_cast<const char *>(data + at), static_cast<uint16_t>(count));
        drain();
        while (mon_Task_Pass() != 0) {
            drain();
        }
        bool success = data[at] % 2 == 0;
        std::vector<uint8_t> value(data + at, data + at + (count < 4 ? count : 4));
        // A completion may queue the next transfer: a bounded number per record.
        for (int i = 0; i < MOST_COMPLETIONS && canfake_Pending_Count() > 0; ++i) {
            canfake_Complete(success ? CANFAKE_SUCCESS : CANFAKE_FAILURE, value);
        }
        clock_Fake_Advance_ns(PERIOD_NS);
        drain();
    }
    return 0;
}
