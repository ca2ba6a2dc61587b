/*
 * Gathers the versions and serial numbers of the board and its modules and answers the service
 * tool's system-information requests with them. Start-up registers the USB handlers, then stores
 * the board's own versions and identity as parameters. Versions of CAN nodes are read on demand: a
 * question finds the text in a cache, or queues a read and returns a fallback until the completion
 * has filled the cache. A module-information request for a node parks one reply record, which the
 * completions of three reads fill in, and the last of them sends it. One mutex guards the caches,
 * the read counts and the parked reply.
 */
#include "sysmgr.h"

#include "boardroot.h"
#include "boot.h"
#include "canmgr.h"
#include "cmdrun.h"
#include "hw_sysfs.h"
#include "imgmgr.h"
#include "legacy_telemetry.h"
#include "lion_pack_bms.h"
#include "log.h"
#include "parameter_accessors.h"
#include "spe.h"
#include "tpm.h"
#include "usb_sysinfo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>

// sysmgr_Init composes the same number again from its parts for the MachineAppVersion parameter,
// so a new version number has to be entered in both places.
const char *const sysmgr_Machine_App_Version = "1.9.0.251";

namespace {

// The start-up readers of other programs' output (uname, the agent's "-v") are stopped after this.
const int READER_LIMIT_MS = 10000;

// The software fallback ends in a space and the hardware one does not, so a caller that compares
// texts cannot use one for both.
const char NOT_AVAILABLE_SOFTWARE[] = "N/A ";
const char NOT_AVAILABLE_HARDWARE[] = "N/A";

enum : uint16_t {
    OBJECT_ID_EXCHANGE = 0x2000,
    OBJECT_SOFTWARE = 0x100A,
    OBJECT_HARDWARE = 0x1009,
};

enum : uint8_t {
    // One bit for each read that a parked reply waits for. A completion clears its own bit, so the
    // reads may end in any order.
    PART_SERIAL = 1,
    PART_SOFTWARE = 2,
    PART_HARDWARE = 4,
};

// Slots of the modules that have no row in node_modules; the rows there use slots 1, 2 and 4.
enum { CACHE_BOARD = 0, CACHE_PACK = 5 };

// Data bytes of the request-21 reply after its two header bytes.
constexpr int IDS_DATA_SIZE = 59;

// A CAN node that is a module of its own: where its versions and serial number are read.
struct Node_Module_t {
    // Not the row's position in the table: the third row has position 2 but slot 4. The caches go
    // by slot, while the read counts, receive buffers and callbacks go by position.
    int index; // cache slot
    uint8_t node;
    int exchange_request; // CAN object id of 0x2000/2
    int exchange_answer;  // 0x2000/1
    int software;         // 0x100A
    int hardware;         // 0x1009
    // Sent to the node in the id exchange, low byte first, to name what its answer is to hold.
    uint16_t serial_id;
    bool (*installed)();
};
// The position of a row is also the template argument of its callbacks, so a new row needs a new
// entry in each of the three callback arrays below.
const Node_Module_t node_modules[] = {
    {1, cCANOPEN_NODE_ID_SCRUB_CONTROLLER, 1, 0, 635, 636, 2999, parameter_Get_ScrubController_Installed},
    {2, cCANOPEN_NODE_ID_IONYX, 3, 2, 639, 640, 999, parameter_Get_IonyxWater_Installed},
    {4, cCANOPEN_NODE_ID_BATTERY_WATERING, 5, 4, 641, 642, 2499, parameter_Get_BatteryWatering_Installed},
};
constexpr int NODE_MODULES = sizeof node_modules / sizeof node_modules[0];

// Null for a slot that belongs to no node, such as 0 (the board) or 5 (the pack).
const Node_Module_t *node_module_of_index(int index)
{
    for (const Node_Module_t &m : node_modules) {
        if (m.index == index) {
            return &m;
        }
    }
    return nullptr;
}

// Pointer arithmetic, so m has to point into node_modules itself and not to a copy of a row.
int position_of(const Node_Module_t *m)
{
    return static_cast<int>(m - node_modules);
}

// The node module of a module id (5, 11, 14, 13), or null.
const Node_Module_t *node_module_of(int module)
{
    switch (module) {
    case cM_SCRUB_CONTROLLER:
        return node_module_of_index(1);
    case cM_IONYX:
    case cM_DC_IONYX:
        return node_module_of_index(2);
    case cM_BATTERY_WATERING:
        return node_module_of_index(4);
    default:
        return nullptr;
    }
}

// Not recursive: sysmgr_Version_Read_Done takes it itself, so the completions release it before
// they call that. Calls into the CAN manager, the drivers and the USB channel are also made
// without it.
std::mutex sysmgr_mutex;
// An empty text means the version has not been read yet; that is what makes the next question
// queue a read.
char software_cache[SYSMGR_CACHE_SLOTS][SYSMGR_VERSION_SIZE];
char hardware_cache[SYSMGR_CACHE_SLOTS][SYSMGR_VERSION_SIZE];
// Reads of a node's version in flight, so an empty cache does not queue one per question.
int software_reads[NODE_MODULES];
int hardware_reads[NODE_MODULES];

// Where the CAN task puts what it read, for the completion that runs right after on its thread.
uint8_t software_rx[NODE_MODULES][4];
uint8_t hardware_rx[NODE_MODULES][4];
// Written outside the mutex by the transfer and read in sysmgr_Version_Read_Done, which the
// completion of that same transfer calls.
sysmgr_Id_Request_t exchange_rx[NODE_MODULES];

// The request-11 reply that waits for its node.
struct Pending_t {
    bool active;
    int index;     // cache slot of the node module
    uint8_t parts; // still to arrive
    sysmgr_Module_Info_t record;
};
// There is a single slot: one reply can wait at a time, and a new module-information request drops
// the one before it.
Pending_t pending;

// The start-up readers return pointers to these buffers, so a text holds only until the same
// reader is called again.
char kernel_version[SYSMGR_READER_SIZE];
char corvatel_version[SYSMGR_READER_SIZE];
char package_version[SYSMGR_READER_SIZE];
char boot_time[SYSMGR_READER_SIZE];

// A text into a fixed-width field of a zeroed record: cut to the width, not terminated when full.
void put_text(char *field, size_t width, const char *text)
{
    std::memcpy(field, text, std::min(std::strlen(text), width));
}

// A version text as the two numbers of a record: the number at its start and the number from its
// third character on ("1.23" -> 1, 23).
void version_numbers(const char *text, uint8_t *major, uint8_t *minor)
{
    *major = static_cast<uint8_t>(std::atoi(text));
    *minor = std::strlen(text) > 2 ? static_cast<uint8_t>(std::atoi(text + 2)) : 0;
}

// The node's version text as it arrived, terminated and turned around, into the cache slot.
void cache_from(char *slot, const uint8_t *bytes)
{
    // The four bytes arrive without a terminator. Zeroing the slot first supplies it, and also
    // removes the rest of a longer earlier text.
    std::memset(slot, 0, SYSMGR_VERSION_SIZE);
    std::memcpy(slot, bytes, 4);
    sysmgr_Version_Fix(slot);
}

// The callback type is a plain function pointer with no argument for the table row, so each row
// gets its own instance and N carries the position.
template <int N>
void software_done(uint16_t, uint8_t, int result)
{
    {
        std::lock_guard<std::mutex> guard(sysmgr_mutex);
        // Counted down on failure too; otherwise one failed read would block the unforced reads of
        // this version from then on.
        software_reads[N]--;
        if (result == 0) {
            cache_from(software_cache[node_modules[N].index], software_rx[N]);
        }
    }
    // Called after the cache is filled, because the parked reply takes its numbers from the cache,
    // and after the guard's block has ended, because the call locks the same mutex.
    sysmgr_Version_Read_Done(node_modules[N].index, OBJECT_SOFTWARE, result != 0);
}

template <int N>
void hardware_done(uint16_t, uint8_t, int result)
{
    {
        std::lock_guard<std::mutex> guard(sysmgr_mutex);
        hardware_reads[N]--;
        if (result == 0) {
            cache_from(hardware_cache[node_modules[N].index], hardware_rx[N]);
        }
    }
    sysmgr_Version_Read_Done(node_modules[N].index, OBJECT_HARDWARE, result != 0);
}

template <int N>
void exchange_done(uint16_t, uint8_t, int result)
{
    // Nothing is cached here: the serial number goes from the receive buffer straight into the
    // parked reply, so each request for it makes a new exchange.
    sysmgr_Version_Read_Done(node_modules[N].index, OBJECT_ID_EXCHANGE, result != 0);
}

const canmgr_Callback_t software_callbacks[NODE_MODULES] = {software_done<0>, software_done<1>, software_done<2>};
const canmgr_Callback_t hardware_callbacks[NODE_MODULES] = {hardware_done<0>, hardware_done<1>, hardware_done<2>};
const canmgr_Callback_t exchange_callbacks[NODE_MODULES] = {exchange_done<0>, exchange_done<1>, exchange_done<2>};

enum Part_Kind_t { KIND_SOFTWARE, KIND_HARDWARE };

// Queues the read of a node's version text into its cache. Unless forced, only while the cache is
// empty and no read of it is in flight. 1 when a read was queued.
int request_version(int position, Part_Kind_t kind, bool forced)
{
    const Node_Module_t &m = node_modules[position];
    int *reads = kind == KIND_SOFTWARE ? &software_reads[position] : &hardware_reads[position];
    {
        std::lock_guard<std::mutex> guard(sysmgr_mutex);
        const char *cache = kind == KIND_SOFTWARE ? software_cache[m.index] : hardware_cache[m.index];
        // A forced read skips this test because a parked reply needs a completion to clear its
        // part, even when the cache already has the text.
        if (!forced && (cache[0] != '\0' || *reads > 0)) {
            return 0;
        }
        // Counted before the transfer is queued, so that a completion that runs before the
        // queueing call returns finds its read already counted. A refused transfer is taken back
        // below.
        ++*reads;
    }
    const int queued = kind == KIND_SOFTWARE
                           ? canmgr_Object_Request_Callback(m.software, software_rx[position], software_callbacks[position])
                           : canmgr_Object_Request_Callback(m.hardware, hardware_rx[position], hardware_callbacks[position]);
    if (!queued) {
        std::lock_guard<std::mutex> guard(sysmgr_mutex);
        --*reads;
    }
    return queued;
}

// The cache's text, or the fallback while it is empty (after asking the node for it).
std::string node_version(int module, Part_Kind_t kind, const char *fallback)
{
    // Null for a module that is not a CAN node with a row of its own, and it is used unchecked, so
    // callers pass only the scrub controller, the two Ionyx ids and battery watering.
    const Node_Module_t *m = node_module_of(module);
    {
        std::lock_guard<std::mutex> guard(sysmgr_mutex);
        const char *cache = kind == KIND_SOFTWARE ? software_cache[m->index] : hardware_cache[m->index];
        if (cache[0] != '\0') {
            return cache;
        }
    }
    // The answer to this call is still the fallback; a later call gets the text once the read has
    // ended. With a read already in flight nothing more is queued.
    request_version(position_of(m), kind, false);
    return fallback;
}

// The pack's version text from its cache, or from the driver, then cached.
std::string pack_version(char *cache, const char *(*driver_text)())
{
    {
        std::lock_guard<std::mutex> guard(sysmgr_mutex);
        if (cache[0] != '\0') {
            return cache;
        }
    }
    // The driver is asked without the mutex held, so another thread may fill the cache meanwhile.
    // The second test keeps the text stored first. An empty driver text leaves the cache empty,
    // and the next question asks the driver again.
    const char *text = driver_text();
    std::lock_guard<std::mutex> guard(sysmgr_mutex);
    if (cache[0] == '\0') {
        std::snprintf(cache, SYSMGR_VERSION_SIZE, "%s", text);
    }
    return cache;
}

// The reply that now waits for the node's reads, with the fields known already.
void begin_pending(int index, const sysmgr_Module_Info_t &record)
{
    std::lock_guard<std::mutex> guard(sysmgr_mutex);
    pending = Pending_t{};
    pending.active = true;
    pending.index = index;
    // All three bits set gives 7. The software read leaves 5, the hardware read then leaves 1, and
    // the serial exchange leaves 0, at which point the reply is sent.
    pending.parts = PART_SERIAL | PART_SOFTWARE | PART_HARDWARE;
    pending.record = record;
}

void hand_over(const sysmgr_Module_Info_t &record)
{
    usb_Sysinfo_Hand_Over_Module(reinterpret_cast<const uint8_t *>(&record));
}

// The first line of a command's output into buffer; empty output and a command that cannot be
// started or does not end within its time are logged with the given texts.
void first_line_of(const std::vector<std::string> &argv, char *buffer, const char *empty_text, const char *start_text)
{
    std::string output;
    // Cleared so that the message below names an error of this start and not one left over from an
    // earlier call.
    errno = 0;
    const int status = cmd_Run(argv, READER_LIMIT_MS, &output);
    if (status == CMD_NOT_STARTED) {
        // start_text is used as the format and must hold exactly one %s, for the reason. The
        // buffer stays untouched on each failure path, so callers empty it beforehand.
        log_Syslog(LOG_ERR, start_text, errno != 0 ? std::strerror(errno) : "not started");
        return;
    }
    if (status == CMD_TIMED_OUT) {
        log_Syslog(LOG_ERR, start_text, "stopped after its time limit");
        return;
    }
    // Without a newline, find gives npos and substr takes the whole output. The command's own exit
    // status is not looked at: a first line that was printed counts.
    const std::string line = output.substr(0, output.find('\n'));
    if (line.empty()) {
        log_Syslog(LOG_ERR, "%s", empty_text);
        return;
    }
    std::snprintf(buffer, SYSMGR_READER_SIZE, "%s", line.c_str());
}

// A board file's first line; false when the file cannot be opened.
bool file_first_line(const char *board_path, std::string *line)
{
    std::ifstream file(boardroot_Path(board_path));
    if (!file) {
        return false;
    }
    std::getline(file, *line);
    return true;
}

// Low byte first, whatever the processor's byte order: 2999 is 0x0BB7 and goes out as B7 0B.
void put_u16(uint8_t *out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

// The module-info record of a module that is answered at once.
void fill_pack_module(sysmgr_Module_Info_t *r, int module)
{
    // Expects a zeroed record. For an offline pack only the name and the offline flag are filled
    // in, and the versions and serial number stay zero. Cell modules are numbered from 1, and
    // their software version stays zero in any case.
    uint32_t words[3] = {};
    if (module == cM_LION_PACK_BMS) {
        put_text(r->name, sizeof r->name, "Lion Pack BMS");
    } else {
        char name[sizeof r->name];
        std::snprintf(name, sizeof name, "Cell Module %d", module - cM_CELL_MODULE_1 + 1);
        put_text(r->name, sizeof r->name, name);
    }
    if (canmgr_Offline_Check(cCANOPEN_NODE_ID_LION_PACK_BMS)) {
        r->flags |= SYSMGR_INFO_OFFLINE;
        return;
    }
    int hardware = 0;
    if (module == cM_LION_PACK_BMS) {
        const int software = lion_Pack_BMS_Software_Version();
        // The drivers give a version as one number with two decimal digits for the minor part: 123
        // becomes major 1, minor 23.
        r->software_major = static_cast<uint8_t>(software / 100);
        r->software_minor = static_cast<uint8_t>(software % 100);
        hardware = lion_Pack_BMS_Hardware_Version();
        lion_pack_bms_Serial_Number(words);
    } else {
        const int n = module - cM_CELL_MODULE_1 + 1;
        hardware = lion_pack_bms_Cell_Module_HW_Version(n);
        lion_pack_bms_Cell_Module_Serial_Number(n, words);
    }
    r->hardware_major = static_cast<uint8_t>(hardware / 100);
    r->hardware_minor = static_cast<uint8_t>(hardware % 100);
    // The serial number's twelve bytes, little-endian words in order.
    for (int i = 0; i < 12; i++) {
        // Byte i comes from word i / 4, shifted down by 8 bits for each place within it: byte 5 is
        // words[1] >> 8. The result does not depend on the processor's byte order.
        r->serial[i] = static_cast<char>(words[i / 4] >> (8 * (i % 4)));
    }
}

// Starts the reads of a node module's reply; the reply goes out when all have arrived.
void start_node_module(const Node_Module_t &m, uint8_t module, const char *name)
{
    sysmgr_Module_Info_t r{};
    r.flags = SYSMGR_INFO_NODE;
    r.module = module;
    put_text(r.name, sizeof r.name, name);
    if (canmgr_Offline_Check(m.node)) {
        r.flags |= SYSMGR_INFO_OFFLINE;
        hand_over(r);
        return;
    }
    // Parked before any transfer is queued: a completion that finds no active reply for its slot
    // is ignored, and its part would then stay missing.
    begin_pending(m.index, r);
    const int position = position_of(&m);
    sysmgr_Id_Request_t request{};
    put_u16(request.id, m.serial_id);
    // Refused transfers leave their parts pending: that request gets no reply.
    if (canmgr_Object_Write(m.exchange_request, &request)) {
        canmgr_Object_Request_Callback(m.exchange_answer, &exchange_rx[position], exchange_callbacks[position]);
    }
    // Forced, so that the reply carries what the node says now and each part gets its completion
    // even when the cache is full.
    request_version(position, KIND_SOFTWARE, true);
    request_version(position, KIND_HARDWARE, true);
}

bool item_present(const sysmgr_Item_Row_t &row, uint8_t module)
{
    // A module_b of 0 means the row has no second module. Without that test a question for module
    // 0 would match each such row.
    if (row.module != module && (row.module_b == 0 || row.module_b != module)) {
        return false;
    }
    // A null condition counts as met. Otherwise the getter has to return the wanted value, so a
    // row can also require that something is not installed.
    if (row.need_a != nullptr && row.need_a() != row.want_a) {
        return false;
    }
    return row.need_b == nullptr || row.need_b() == row.want_b;
}

} // namespace

int sysmgr_Init()
{
    usb_Sysinfo_Init(sysmgr_USB_Serial, sysmgr_USB_Module_List, sysmgr_USB_Module_Info, sysmgr_USB_Module_Ids,
                     sysmgr_USB_App_Version);

    char version[SYSMGR_VERSION_SIZE];
    std::snprintf(version, sizeof version, "%d.%d.%d.%s", 1, 9, 0, "251");
    parameter_Set_MachineAppVersion(version);
    char board[SYSMGR_VERSION_SIZE];
    // Board revision 3 gives "3.00".
    std::snprintf(board, sizeof board, "%d.00", hw_Board_Revision());
    parameter_Set_UIBoardHardwareVersion(board);
    {
        std::lock_guard<std::mutex> guard(sysmgr_mutex);
        std::snprintf(software_cache[CACHE_BOARD], SYSMGR_VERSION_SIZE, "%s", version);
        std::snprintf(hardware_cache[CACHE_BOARD], SYSMGR_VERSION_SIZE, "%s", board);
    }

    // A read that failed leaves the identity stored by an earlier start as it was: an empty text
    // would take the board's identity from the agent until the TPM answers again.
    if (tpm_Endorsement_Key()[0] != '\0') {
        parameter_Set_BoardID(tpm_Board_Id());
        parameter_Set_EndorsementKey(tpm_Endorsement_Key());
    } else {
        log_Syslog(LOG_WARNING, "no endorsement key read: stored BoardID and EndorsementKey kept");
    }
    if (tpm_Registration_Id()[0] != '\0') {
        parameter_Set_RegistrationID(tpm_Registration_Id());
    } else {
        log_Syslog(LOG_WARNING, "no registration id read: stored RegistrationID kept");
    }

    // Unlike the TPM's values above, the texts of the four readers below are stored even when the
    // read failed, and then replace the earlier ones with an empty text.
    parameter_Set_UIBoardBootloaderVersion(boot_Read_Bootloader_Version());
    parameter_Set_UIBoardKernelVersion(sysmgr_Kernel_Version());
    parameter_Set_CorvatelVersion(sysmgr_Corvatel_Version());
    parameter_Set_PackageVersion(sysmgr_Package_Version());
    parameter_Set_BootTime(sysmgr_Boot_Time());

    // The versions are taken back from the parameters, so this has to follow the calls above that
    // store them.
    const struct {
        const char *image;
        std::string (*version)();
    } images[] = {
        {"UIBoardRootfs", parameter_Get_PackageVersion},
        {"UIBoardMachineApp", parameter_Get_MachineAppVersion},
        {"UIBoardCorvatel", parameter_Get_CorvatelVersion},
    };
    for (const auto &image : images) {
        imgmgr_Set_Version(image.image, image.version().c_str());
        imgmgr_Set_Status(image.image, IMG_STATUS_OK);
    }
    return 0;
}

// For a CAN node the text may be the fallback on the first call, as the read has only been queued
// then. Unlike sysmgr_Hardware_Version, this does not ask whether the node is installed.
std::string sysmgr_Software_Version(int module)
{
    switch (module) {
    case cM_USER_INTERFACE: {
        std::lock_guard<std::mutex> guard(sysmgr_mutex);
        return software_cache[CACHE_BOARD];
    }
    case cM_SCRUB_CONTROLLER:
        // Each question for this version also requests the legacy telemetry check, including the
        // one that sysmgr_USB_Module_List asks.
        legacy_Telemetry_Request_Check();
        return node_version(module, KIND_SOFTWARE, NOT_AVAILABLE_SOFTWARE);
    case cM_IONYX:
    case cM_DC_IONYX:
    case cM_BATTERY_WATERING:
        return node_version(module, KIND_SOFTWARE, NOT_AVAILABLE_SOFTWARE);
    case cM_LION_PACK_BMS:
        if (canmgr_Offline_Check(cCANOPEN_NODE_ID_LION_PACK_BMS)) {
            return NOT_AVAILABLE_SOFTWARE;
        }
        return pack_version(software_cache[CACHE_PACK], lion_pack_bms_Firmware_Version_Update);
    case cM_SPE_CHARGER: {
        // Starts empty, so a driver that writes nothing gives the fallback. The charger's text is
        // not cached here and is asked for each time.
        char text[SPE_VERSION_SIZE] = "";
        spe_Charger_Version_String(text, sizeof text);
        if (text[0] != '\0') {
            return text;
        }
        return NOT_AVAILABLE_SOFTWARE;
    }
    default:
        return NOT_AVAILABLE_SOFTWARE;
    }
}

std::string sysmgr_Hardware_Version(int module)
{
    switch (module) {
    case cM_USER_INTERFACE: {
        std::lock_guard<std::mutex> guard(sysmgr_mutex);
        return hardware_cache[CACHE_BOARD];
    }
    case cM_SCRUB_CONTROLLER:
    case cM_IONYX:
    case cM_DC_IONYX:
    case cM_BATTERY_WATERING:
        // A node that is not installed is never asked, so the question puts no read on the bus.
        if (!node_module_of(module)->installed()) {
            return NOT_AVAILABLE_HARDWARE;
        }
        return node_version(module, KIND_HARDWARE, NOT_AVAILABLE_HARDWARE);
    case cM_LION_PACK_BMS:
        if (!parameter_Get_LithiumIonBattery_Installed()) {
            return NOT_AVAILABLE_HARDWARE;
        }
        return pack_version(hardware_cache[CACHE_PACK], lion_Pack_BMS_Hardware_Version_string);
    default:
        return NOT_AVAILABLE_HARDWARE;
    }
}

// The caller's buffer needs at least 26 bytes. Byte 0 stays zero, the serial number starts at byte
// 1, and it is cut to 21 characters, so bytes 22 to 25 stay zero as well.
int sysmgr_USB_Serial(uint8_t *data)
{
    std::memset(data, 0, 26);
    const std::string serial = parameter_Get_Serial();
    std::memcpy(data + 1, serial.data(), std::min<size_t>(serial.size(), 21));
    return 1;
}

int sysmgr_USB_Module_List(uint8_t *data)
{
    std::memset(data, 0, 32);
    uint8_t count = 0;
    auto add = [&](int module) {
        // Byte 1 holds the count and the ids start at byte 2, so 30 fit into the 32 bytes; further
        // ones are dropped and not counted.
        if (2 + count < 32) {
            data[2 + count++] = static_cast<uint8_t>(module);
        }
    };
    add(cM_USER_INTERFACE);
    if (parameter_Get_ScrubController_Installed()) {
        add(cM_SCRUB_CONTROLLER);
        // The result is not used: the call starts the reads, so that the caches can be filled by
        // the time the tool asks about this module.
        sysmgr_Software_Version(cM_SCRUB_CONTROLLER);
        sysmgr_Hardware_Version(cM_SCRUB_CONTROLLER);
    }
    if (parameter_Get_IonyxWater_Installed()) {
        // Both Ionyx variants share one node and one cache slot; the hardware version as known now
        // decides which id is listed.
        add(sysmgr_Ionyx_Module_Id(sysmgr_Hardware_Version(cM_IONYX)));
    }
    if (parameter_Get_Charger_Installed()) {
        const char *manufacturer = parameter_ChargerManufacturer_To_String(parameter_Get_ChargerManufacturer());
        if (std::strcmp(manufacturer, "SPE") == 0) {
            add(cM_SPE_CHARGER);
            sysmgr_Software_Version(cM_SPE_CHARGER);
            sysmgr_Hardware_Version(cM_SPE_CHARGER);
        } else if (std::strcmp(manufacturer, "Unknown") == 0) {
            add(cM_UNKNOWN_CHARGER);
        } else if (std::strcmp(manufacturer, "DeltaQ") == 0) {
            add(cM_DELTAQ_CHARGER);
        }
    }
    if (parameter_Get_BatteryWatering_Installed()) {
        add(cM_BATTERY_WATERING);
    }
    if (parameter_Get_LithiumIonBattery_Installed()) {
        add(cM_LION_PACK_BMS);
        sysmgr_Software_Version(cM_LION_PACK_BMS);
        sysmgr_Hardware_Version(cM_LION_PACK_BMS);
        const int modules = lion_pack_bms_Num_Modules();
        // A count outside the range of cell module ids, 0 included, lists no cell modules at all;
        // it is not cut to the limit.
        if (modules >= 1 && modules <= cM_CELL_MODULE_6 - cM_CELL_MODULE_1 + 1) {
            for (int n = 0; n < modules; n++) {
                add(cM_CELL_MODULE_1 + n);
            }
        }
    }
    if (parameter_Get_SelfPropel_Installed()) {
        add(cM_TRAXO);
    }
    data[1] = count;
    return 1;
}

// The record leaves through usb_Sysinfo_Hand_Over_Module, so the buffer argument is unused. A CAN
// node that is online is answered later, from the completions; the other known modules are
// answered before this returns. A node or battery module that is not installed gets no reply, and
// an unknown id goes to usb_Sysinfo_Send_Module(0).
void sysmgr_USB_Module_Info(uint8_t module, uint8_t *)
{
    {
        std::lock_guard<std::mutex> guard(sysmgr_mutex);
        pending.active = false; // a new request replaces the one that waits
    }
    sysmgr_Module_Info_t r{};
    r.module = module;
    switch (module) {
    case cM_USER_INTERFACE: {
        r.flags = SYSMGR_INFO_NODE;
        // Fixed values, not the application's version; sysmgr_USB_App_Version sends that as text.
        r.software_major = 255;
        r.software_minor = 255;
        r.hardware_major = static_cast<uint8_t>(hw_Board_Revision());
        put_text(r.name, sizeof r.name, "R640 QX5");
        // The board's serial field carries the text of the FlashTest parameter, cut to the field's
        // width.
        const std::string flash = parameter_Get_FlashTest();
        if (!flash.empty()) {
            put_text(r.serial, sizeof r.serial, flash.c_str());
        }
        hand_over(r);
        return;
    }
    case cM_SCRUB_CONTROLLER:
    case cM_IONYX:
    case cM_DC_IONYX:
    case cM_BATTERY_WATERING: {
        const Node_Module_t *m = node_module_of(module);
        if (!m->installed()) {
            return; // no reply
        }
        const char *name = module == cM_SCRUB_CONTROLLER ? "Scrub Controller"
                           : module == cM_IONYX          ? "Ionyx Water Module"
                           : module == cM_DC_IONYX       ? "DC IONYX Module"
                                                         : "Battery Watering";
        start_node_module(*m, module, name);
        return;
    }
    case cM_SPE_CHARGER: {
        put_text(r.name, sizeof r.name, "SPE Charger");
        if (canmgr_Offline_Check(cCANOPEN_NODE_ID_SPE_CHARGER)) {
            r.flags |= SYSMGR_INFO_OFFLINE;
        } else {
            // An empty text gives version 0 and 0, so a charger that is online but has not told
            // its version is still reported.
            char text[SPE_VERSION_SIZE] = "";
            spe_Charger_Version_String(text, sizeof text);
            version_numbers(text, &r.software_major, &r.software_minor);
        }
        hand_over(r);
        return;
    }
    case cM_TRAXO:
        put_text(r.name, sizeof r.name, "Traxo Module");
        if (parameter_Get_SelfPropel_Installed()) {
            hand_over(r);
        } else {
            usb_Sysinfo_Send_Module(0);
        }
        return;
    case cM_UNKNOWN_CHARGER:
        put_text(r.name, sizeof r.name, "Unknown Charger");
        r.flags |= SYSMGR_INFO_OFFLINE;
        hand_over(r);
        return;
    default:
        if (module == cM_LION_PACK_BMS || (module >= cM_CELL_MODULE_1 && module <= cM_CELL_MODULE_6)) {
            if (parameter_Get_LithiumIonBattery_Installed()) {
                fill_pack_module(&r, module);
                hand_over(r);
            }
            return;
        }
        usb_Sysinfo_Send_Module(0);
        return;
    }
}

// Byte 2 holds the count and the item ids follow from byte 3, two bytes each, in table order. The
// caller's two leading bytes are not written here.
int sysmgr_USB_Module_Ids(uint8_t module, uint8_t *data)
{
    uint8_t count = 0;
    for (size_t i = 0; i < sysmgr_Item_Table_Size; i++) {
        const sysmgr_Item_Row_t &row = sysmgr_Item_Table[i];
        // Tests the end of the item about to be added: the 28th ends at 3 + 2 * 28 = 59 and still
        // fits, and matches after it are left out.
        if (item_present(row, module) && 3 + 2 * (count + 1) <= IDS_DATA_SIZE) {
            put_u16(data + 3 + 2 * count, row.item);
            count++;
        }
    }
    data[2] = count;
    // An unknown charger is answered even with an empty list; for other modules an empty list
    // returns 0.
    return count > 0 || module == cM_UNKNOWN_CHARGER ? 1 : 0;
}

void sysmgr_USB_App_Version(uint8_t module, uint8_t *data)
{
    if (module != cM_USER_INTERFACE) {
        return; // no reply
    }
    const std::string version = parameter_Get_MachineAppVersion().substr(0, 56);
    data[0] = 1;
    std::memcpy(data + 1, version.data(), version.size());
    data[1 + version.size()] = '\n';
    usb_Sysinfo_Send_Version(1);
}

const char *sysmgr_Kernel_Version()
{
    // Emptied first, so a failed read returns an empty text and not the result of an earlier call.
    // The other readers below do the same.
    kernel_version[0] = '\0';
    first_line_of({"/bin/uname", "-r"}, kernel_version, "could not read kernel version. empty output?", "uname: %s");
    return kernel_version;
}

const char *sysmgr_Corvatel_Version()
{
    corvatel_version[0] = '\0';
    first_line_of({"/opt/vrd/corvatel", "-v"}, corvatel_version, "could not read corvatel version. empty output?",
                  "corvatel -v: %s");
    return corvatel_version;
}

const char *sysmgr_Package_Version()
{
    package_version[0] = '\0';
    std::string line;
    if (!file_first_line("/VERSION", &line)) {
        // Returns without a log entry, whereas a file that exists but has an empty first line is
        // logged as an error.
        return package_version; // a board without a package file has no package version
    }
    if (line.empty()) {
        log_Syslog(LOG_ERR, "could not read package version");
        return package_version;
    }
    std::snprintf(package_version, sizeof package_version, "%s", line.c_str());
    return package_version;
}

const char *sysmgr_Boot_Time()
{
    boot_time[0] = '\0';
    std::string line;
    char *end = nullptr;
    // strtoll stops at the decimal point, so "350.12 1200.50" gives 350 whole seconds. If the file
    // cannot be opened, end stays null and the test below catches it.
    const long long uptime = file_first_line("/proc/uptime", &line) ? std::strtoll(line.c_str(), &end, 10) : -1;
    if (end == line.c_str() || end == nullptr || uptime < 0 ||
        sysmgr_Boot_Time_Text(time(nullptr) - static_cast<time_t>(uptime), boot_time, sizeof boot_time) != 0) {
        // Emptied again because strftime leaves the buffer's contents undefined when the text does
        // not fit.
        boot_time[0] = '\0';
        log_Syslog(LOG_ERR, "could not read system boot time");
    }
    return boot_time;
}

// The fixed +0000 is right because gmtime_r gives UTC. Time 0 becomes "1970-01-01T00:00:00+0000",
// which is 24 characters, so out needs 25 bytes. Returns -1 when the text does not fit.
int sysmgr_Boot_Time_Text(time_t boot, char *out, size_t size)
{
    struct tm utc {};
    if (gmtime_r(&boot, &utc) == nullptr || std::strftime(out, size, "%Y-%m-%dT%H:%M:%S+0000", &utc) == 0) {
        return -1;
    }
    return 0;
}

// "4.99" gives cM_IONYX and "5.00" gives cM_DC_IONYX. A text that does not start with a number,
// such as the "N/A" fallback, also gives cM_DC_IONYX.
uint8_t sysmgr_Ionyx_Module_Id(const std::string &hardware)
{
    char *end = nullptr;
    const double number = std::strtod(hardware.c_str(), &end);
    return end != hardware.c_str() && number < 5.0 ? cM_IONYX : cM_DC_IONYX;
}

// Reverses the four characters of a version that arrived back to front: "32.1" becomes "1.23". The
// point in third place marks such a text; one already in order has it second and is left alone, as
// is a text shorter than four characters.
void sysmgr_Version_Fix(char *text)
{
    if (std::strlen(text) < 4 || text[2] != '.') {
        return;
    }
    std::swap(text[0], text[3]);
    std::swap(text[1], text[2]);
}

// Only parks an empty record for this slot, with all three parts outstanding; it queues no read.
// The object argument is unused.
void sysmgr_Version_Read_Start(int index, uint16_t)
{
    sysmgr_Module_Info_t record{};
    record.flags = SYSMGR_INFO_NODE;
    begin_pending(index, record);
}

void sysmgr_Version_Read_Done(int index, uint16_t object, int failed)
{
    sysmgr_Module_Info_t record;
    {
        std::lock_guard<std::mutex> guard(sysmgr_mutex);
        // Also drops completions that no reply waits for, such as a read that
        // sysmgr_Software_Version queued just to fill the cache.
        if (!pending.active || pending.index != index || failed) {
            return; // a failed read leaves its part pending
        }
        const Node_Module_t *m = node_module_of_index(index);
        sysmgr_Module_Info_t &r = pending.record;
        switch (object) {
        case OBJECT_ID_EXCHANGE: {
            const sysmgr_Id_Request_t &answer = exchange_rx[position_of(m)];
            // A status other than 0 leaves the serial number zeroed, but the part still counts as
            // arrived, so the reply goes out without it.
            if (answer.status == 0) {
                std::memcpy(r.serial, answer.data, sizeof r.serial);
            }
            pending.parts &= static_cast<uint8_t>(~PART_SERIAL);
            break;
        }
        case OBJECT_SOFTWARE:
            version_numbers(software_cache[index], &r.software_major, &r.software_minor);
            pending.parts &= static_cast<uint8_t>(~PART_SOFTWARE);
            break;
        case OBJECT_HARDWARE:
            version_numbers(hardware_cache[index], &r.hardware_major, &r.hardware_minor);
            pending.parts &= static_cast<uint8_t>(~PART_HARDWARE);
            break;
        default:
            return;
        }
        if (pending.parts != 0) {
            return;
        }
        // Copied and marked inactive under the mutex, so the reply is sent once, and a new request
        // may reuse the slot while the copy is handed over outside the lock.
        record = r;
        pending.active = false;
    }
    hand_over(record);
}

// The read counts go to zero as well, so this belongs where no version read is in flight: a
// completion arriving later would count below zero. The registered USB handlers and the start-up
// readers' texts are kept.
void sysmgr_Reset()
{
    std::lock_guard<std::mutex> guard(sysmgr_mutex);
    std::memset(software_cache, 0, sizeof software_cache);
    std::memset(hardware_cache, 0, sizeof hardware_cache);
    std::memset(software_reads, 0, sizeof software_reads);
    std::memset(hardware_reads, 0, sizeof hardware_reads);
    pending = Pending_t{};
}
