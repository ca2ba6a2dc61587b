/*
 * Gives the rest of the program typed access to the battery charger on the CAN bus: commands, live
 * values, counters, cycle records, faults and firmware version. Getters read a local copy of the
 * charger's objects, and some first ask for a new upload. Records and the version arrive through
 * completions, which publish them under one mutex; that mutex is never held across a call into the
 * CAN, parameter or log code. The completion check leaves special phases in an atomic that the
 * fault check reads later. Values that only this make supplies are gated on the manufacturer,
 * taken either from the parameter or from the in-use setting.
 */
#include "spe.h"

#include "canmgr.h"
#include "hooks.h"
#include "log.h"
#include "parameter_accessors.h"
#include "rtos.h"
#include "sdomgr.h"
#include "swtimer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

// Searched by code, so row order carries no meaning. The array size is fixed by
// SPE_CHARGER_FAULT_COUNT: too many rows fail to build, but missing ones would silently become
// zero-filled rows at the end.
const spe_Charger_Fault_Row_t spe_Charger_Fault_Table[SPE_CHARGER_FAULT_COUNT] = {
    {SPECF_ERROR_NONE, "SPECF_ERROR_NONE", "none"},
    {SPECF_ERROR_EXTRA_VOLTAGE, "SPECF_ERROR_EXTRA_VOLTAGE", "extra voltage"},
    {SPECF_ERROR_THERMOSTATE, "SPECF_ERROR_THERMOSTATE", "thermostate"},
    {SPECF_ERROR_TIMER_OVERFLOW, "SPECF_ERROR_TIMER_OVERFLOW", "timer overflow"},
    {SPECF_ERROR_TIMER_PHASE_I_OVERFLOW, "SPECF_ERROR_TIMER_PHASE_I_OVERFLOW", "timer phase i overflow"},
    {SPECF_ERROR_TIMER_PHASE_U_OVERFLOW, "SPECF_ERROR_TIMER_PHASE_U_OVERFLOW", "timer phase u overflow"},
    {SPECF_ERROR_DV_DT, "SPECF_ERROR_DV_DT", "dv dt"},
    {SPECF_ERROR_DI_DT, "SPECF_ERROR_DI_DT", "di dt"},
    {SPECF_ERROR_SHORT_CIRCUIT, "SPECF_ERROR_SHORT_CIRCUIT", "short circuit"},
    {SPECF_ERROR_SECURITY_TIMER, "SPECF_ERROR_SECURITY_TIMER", "security timer"},
    {SPECF_ERROR_MOSFET_OPEN, "SPECF_ERROR_MOSFET_OPEN", "mosfet open"},
    {SPECF_ERROR_OPEN_CIRCUIT, "SPECF_ERROR_OPEN_CIRCUIT", "open circuit"},
    {SPECF_ERROR_POWER_MODULE_FAULT, "SPECF_ERROR_POWER_MODULE_FAULT", "power module fault"},
    {SPECF_ERROR_AMBIENT_TEMP, "SPECF_ERROR_AMBIENT_TEMP", "ambient temp"},
    {SPECF_ERROR_NO_BATTERY, "SPECF_ERROR_NO_BATTERY", "no battery"},
    {SPECF_ERROR_STOP_CHARGE, "SPECF_ERROR_STOP_CHARGE", "stop charge"},
    {SPECF_ERROR_RESET_REQUEST, "SPECF_ERROR_RESET_REQUEST", "reset request"},
};

namespace {

// CAN object ids of the charger's rows (canmgr_objects.def, node 10).
enum : int {
    ID_COMMAND_1 = 248, // 0x32C0/1..4, 1 byte each
    ID_COMMAND_2 = 249,
    ID_COMMAND_3 = 250,
    ID_COMMAND_4 = 251,
    ID_LIVE_FIRST = 252, // 0x32C1/1; 0x32C1/s is ID_LIVE_FIRST + s - 1 up to s = 19
    ID_PROFILE = 271,    // 0x32C2/1, 1 byte
    ID_OUTPUT_LIMIT = 272, // 0x32C2/2, 2 bytes
    ID_CONFIG_3 = 273,   // 0x32C2/3, 1 byte
    ID_COUNTER_FIRST = 274, // 0x32C3/1..6, then 0x32C3/8..12 from 280 (7 is not in the table)
    ID_COUNTER_AFTER_GAP = 280,
    ID_VERSION = 637, // 0x100A/0 of node 10, 4 bytes, no local copy
};

// Subindexes of 0x32C1, turned into object ids by adding ID_LIVE_FIRST - 1. SUB_FAULT = 7 gives
// 258 and SUB_SWITCH_MANUAL = 19 gives 270, the last id before ID_PROFILE.
enum : uint8_t {
    SUB_ELAPSED_TIME = 1,
    SUB_CURRENT = 2,
    SUB_VOLTAGE = 3,
    SUB_AMP_HOURS = 4,
    SUB_CURRENT_PHASE = 5,
    SUB_TEMPERATURE = 6,
    SUB_FAULT = 7,
    SUB_BATTERY_TEMPERATURE = 8,
    SUB_ESTIMATED_COMPLETION_TIME = 9,
    SUB_ESTIMATED_ENERGY = 10,
    SUB_BATTERY_VOLTAGE_MIN = 11,
    SUB_BATTERY_VOLTAGE_MAX = 12,
    SUB_BATTERY_TEMP_START = 13,
    SUB_BATTERY_TEMP_MAX = 14,
    SUB_INCOMPLETE_REASON = 15,
    SUB_LAST_CYCLE_INDEX = 16,
    SUB_PROFILE_STAGES = 17,
    SUB_CYCLES_SAVED = 18,
    SUB_SWITCH_MANUAL = 19,
};

constexpr uint16_t RECORD_INDEX = 0x32C4;
// Each command has an object of its own, so the object selects the action and the value written is
// the same for all four.
constexpr uint8_t COMMAND_VALUE = 255;
constexpr uint8_t SPECIAL_PHASE_STOP = 253;
constexpr char VERSION_UNKNOWN[] = "0.00";

// Separate from the manufacturer parameter that manufacturer_is_spe() reads. Phase, percentage and
// finish-phase counting follow this one, so changing only one of the two switches only part of the
// functions.
std::atomic<int> g_manufacturer_in_use{SPE_MANUFACTURER_DELTAQ};
// Last phase above the stage count that was not the finished phase; 0 means none.
// spe_Charger_Is_Complete() writes it and spe_Charger_Fault_Check() turns it into a fault class.
std::atomic<uint8_t> g_special_phase{0};
std::atomic<uint8_t> g_percent{0};
std::atomic<uint8_t> g_last_fault_logged{SPECF_ERROR_NONE};

// Guards the texts and the record buffer below.
std::mutex g_mutex;
char g_version[SPE_VERSION_SIZE] = "0.00";       // as read from the charger
char g_version_short[SPE_VERSION_SIZE] = "0.00"; // the text spe_Charger_Version_String answered last
// Holds the last record that arrived complete, whichever record number it was requested for.
uint8_t g_record[sizeof(spe_Charger_Parameter_t)] = {};

// Written by the CAN task only, read by the completions that run right after on the same thread.
uint8_t g_version_rx[4] = {};
uint8_t g_record_rx[sizeof(spe_Charger_Parameter_t)] = {};

bool manufacturer_is_spe() {
    return parameter_Get_ChargerManufacturer() == SPE_MANUFACTURER_SPE;
}

// The copy of a 1- or 2-byte row, little-endian.
uint32_t mirror(int id) {
    // Zeroed first so that a 1-byte object leaves the high byte 0. Bytes 2C 01 give 0x012C, which
    // is 300.
    uint8_t bytes[4] = {0, 0, 0, 0};
    canmgr_Object_Read(id, bytes);
    return static_cast<uint32_t>(bytes[0] | bytes[1] << 8);
}

uint32_t upload_then_read(int id) {
    // The request is not waited for here: the value returned is whatever the copy holds at that
    // moment, so a newly fetched one may show only on a later call.
    canmgr_Object_Request(id, nullptr);
    return mirror(id);
}

uint8_t live_u8(uint8_t sub) {
    return static_cast<uint8_t>(mirror(ID_LIVE_FIRST + sub - 1));
}
uint16_t live_u16(uint8_t sub) {
    return static_cast<uint16_t>(mirror(ID_LIVE_FIRST + sub - 1));
}
uint16_t live_upload(uint8_t sub) {
    return static_cast<uint16_t>(upload_then_read(ID_LIVE_FIRST + sub - 1));
}

uint16_t counter(uint8_t sub) {
    // Skips the hole at subindex 7: 6 maps to 274 + 5 = 279 and 8 maps to 280. A 7 must not be
    // passed, because it would also yield 280 and read the counter of subindex 8.
    const int id = sub < 8 ? ID_COUNTER_FIRST + sub - 1 : ID_COUNTER_AFTER_GAP + sub - 8;
    return static_cast<uint16_t>(upload_then_read(id));
}

int write_u8(int id, uint8_t value) {
    return canmgr_Object_Write(id, &value);
}

int write_u16(int id, uint16_t value) {
    // Low byte first whatever the host's byte order, matching how mirror() puts the value together
    // again.
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return canmgr_Object_Write(id, bytes);
}

// A code is valid when the BatteryProfile parameter row has an entry for it, so that table alone
// decides which profiles are accepted.
bool is_profile_code(int32_t code) {
    return parameter_Row_Entry(PARAMETER_ROW_BatteryProfile, code) != nullptr;
}

void copy_text(char *out, size_t size, const char *text) {
    // With no room even for the terminator nothing is written. Otherwise the text is cut to size -
    // 1 characters and always terminated: "0.00" into 4 bytes becomes "0.0". Source and
    // destination must not overlap, because memcpy is used.
    if (out == nullptr || size == 0)
        return;
    const size_t length = strnlen(text, size - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
}

void record_received(uint16_t, uint8_t, int result) {
    // A failed upload keeps the previous record, so readers go on seeing the last good one.
    if (result != 0)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    std::memcpy(g_record, g_record_rx, sizeof g_record);
}

uint16_t le16(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

} // namespace

const char *spe_Charger_Fault_Name(uint32_t code) {
    // The result points to static text that the caller must not free. A code without a row gives
    // "unknown" and never a null pointer, so it can go straight into a log format.
    for (const spe_Charger_Fault_Row_t &row : spe_Charger_Fault_Table)
        if (row.code == code)
            return row.text;
    return "unknown";
}

// Commands and configuration.

int spe_Charger_Stop() {
    return write_u8(ID_COMMAND_1, COMMAND_VALUE);
}
int spe_Charger_Restart() {
    return write_u8(ID_COMMAND_2, COMMAND_VALUE);
}
int spe_Charger_Command3() {
    return write_u8(ID_COMMAND_3, COMMAND_VALUE);
}
int spe_Charger_Command4() {
    return write_u8(ID_COMMAND_4, COMMAND_VALUE);
}

uint8_t spe_Charger_Profile() {
    return static_cast<uint8_t>(mirror(ID_PROFILE));
}

int spe_Charger_Profile_Set(int32_t code) {
    // A truncated code would select another profile than the one asked for.
    if (code < 0 || code > 0xFF) {
        log_Syslog(LOG_WARNING, "spe_Charger_Profile_Set: profile '%d' out of range", static_cast<int>(code));
        return 0;
    }
    return write_u8(ID_PROFILE, static_cast<uint8_t>(code));
}

uint16_t spe_Charger_Output_Limit() {
    return static_cast<uint16_t>(upload_then_read(ID_OUTPUT_LIMIT));
}

int spe_Charger_Output_Limit_Set(int32_t value) {
    // Out-of-range values are clamped here, not refused as a profile code is. Clamping on the
    // signed 32-bit value comes before the cast; otherwise -1 would turn into 65535.
    const int32_t limited = std::min<int32_t>(std::max<int32_t>(value, SPE_OUTPUT_LIMIT_MIN), SPE_OUTPUT_LIMIT_MAX);
    return write_u16(ID_OUTPUT_LIMIT, static_cast<uint16_t>(limited));
}

uint8_t spe_Charger_Config3() {
    return static_cast<uint8_t>(mirror(ID_CONFIG_3));
}
int spe_Charger_Config3_Set(uint8_t value) {
    return write_u8(ID_CONFIG_3, value);
}

// Live values and cycle statistics.

uint16_t spe_Charger_Elapsed_Time() {
    return live_u16(SUB_ELAPSED_TIME);
}
uint16_t spe_Charger_Current() {
    return live_u16(SUB_CURRENT);
}
uint16_t spe_Charger_Voltage() {
    return live_u16(SUB_VOLTAGE);
}
uint16_t spe_Charger_Amp_Hours() {
    return live_u16(SUB_AMP_HOURS);
}
uint8_t spe_Charger_Current_Phase() {
    return live_u8(SUB_CURRENT_PHASE);
}
uint16_t spe_Charger_Temperature() {
    return live_u16(SUB_TEMPERATURE);
}
uint8_t spe_Charger_Fault() {
    return live_u8(SUB_FAULT);
}
uint8_t spe_Charger_Battery_Temperature() {
    return static_cast<uint8_t>(live_u16(SUB_BATTERY_TEMPERATURE));
}
uint16_t spe_Charger_Estimated_Completion_Time() {
    return live_upload(SUB_ESTIMATED_COMPLETION_TIME);
}
uint16_t spe_Charger_Estimated_Energy_Consumption() {
    return live_upload(SUB_ESTIMATED_ENERGY);
}
uint16_t spe_Charger_Battery_Voltage_Min() {
    return live_upload(SUB_BATTERY_VOLTAGE_MIN);
}
uint16_t spe_Charger_Battery_Voltage_Max() {
    return live_upload(SUB_BATTERY_VOLTAGE_MAX);
}
uint16_t spe_Charger_Battery_Temp_Start() {
    return live_upload(SUB_BATTERY_TEMP_START);
}
uint16_t spe_Charger_Battery_Temp_Max() {
    return live_upload(SUB_BATTERY_TEMP_MAX);
}
uint8_t spe_Charger_Incomplete_Reason() {
    return static_cast<uint8_t>(live_upload(SUB_INCOMPLETE_REASON));
}
uint16_t spe_Charger_Parameter_Last_Cycle_Index() {
    return live_upload(SUB_LAST_CYCLE_INDEX);
}
uint8_t spe_Charger_Profile_Stages() {
    return live_u8(SUB_PROFILE_STAGES);
}
uint8_t spe_Charger_Parameter_Cycles_Saved() {
    return static_cast<uint8_t>(live_upload(SUB_CYCLES_SAVED));
}
uint8_t spe_Charger_Switch_Manual() {
    return static_cast<uint8_t>(live_upload(SUB_SWITCH_MANUAL));
}

// Lifetime counters.

uint16_t spe_Charger_Counter_Switched_On() {
    return counter(1);
}
uint16_t spe_Charger_Counter_Complete_Cycles() {
    return counter(2);
}
uint16_t spe_Charger_Counter_Open_Circuit_Errors() {
    return counter(3);
}
uint16_t spe_Charger_Counter_Over_Temp_Errors() {
    return counter(4);
}
uint16_t spe_Charger_Counter_Phase_Timeouts() {
    return counter(5);
}
uint16_t spe_Charger_Counter_Overcurrent_Errors() {
    return counter(6);
}
uint16_t spe_Charger_Counter_Other_Errors() {
    return counter(8);
}
uint16_t spe_Charger_Counter_Phase1_Overtime_Errors() {
    return counter(9);
}
uint16_t spe_Charger_Counter_Phase2_Overtime_Errors() {
    return counter(10);
}
uint16_t spe_Charger_Counter_Total_Hours() {
    return counter(11);
}
uint16_t spe_Charger_Counter_Incomplete_Cycles() {
    return counter(12);
}

// Parameter records. The upload lands in a receive buffer that only the CAN task touches; its
// completion publishes it under the lock, so a reader on another thread never sees half a record.
void spe_Charger_Parameter_Get(spe_Charger_Parameter_t *out, uint8_t n) {
    // While the charger is offline no upload is queued, but the caller still gets the stored
    // record. Since the read completes later, the fields filled in now may belong to an earlier
    // request; a null out only starts the upload.
    if (!canmgr_Offline_Check(cCANOPEN_NODE_ID_SPE_CHARGER))
        sdomgr_Add_Read(cCANOPEN_NODE_ID_SPE_CHARGER, RECORD_INDEX, n, sizeof g_record_rx, g_record_rx,
                        record_received);
    if (out == nullptr)
        return;
    // Copied out under the lock and decoded afterwards, which keeps the lock short and all fields
    // from the same record.
    uint8_t bytes[sizeof g_record];
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::memcpy(bytes, g_record, sizeof bytes);
    }
    // Decoded byte by byte, so host byte order and struct padding play no part: field1 is bytes
    // 0-1, field2 and field3 are one byte each, and field4 to field7 take two bytes each from
    // offset 4 to 11.
    out->field1 = le16(bytes);
    out->field2 = bytes[2];
    out->field3 = bytes[3];
    out->field4 = le16(bytes + 4);
    out->field5 = le16(bytes + 6);
    out->field6 = le16(bytes + 8);
    out->field7 = le16(bytes + 10);
}

// Manufacturer-dependent values.

uint16_t spe_Charger_Output_Current() {
    return manufacturer_is_spe() ? spe_Charger_Current() : 0;
}
uint16_t spe_Charger_Output_Voltage() {
    return manufacturer_is_spe() ? spe_Charger_Voltage() : 0;
}
uint16_t spe_Charger_Temp() {
    return manufacturer_is_spe() ? spe_Charger_Temperature() : 0;
}
uint16_t spe_Charger_Ah() {
    return manufacturer_is_spe() ? spe_Charger_Amp_Hours() : 0;
}

bool spe_Charger_Manual_Switch() {
    return spe_Charger_Switch_Manual() != 0;
}

void spe_Charger_Restart_If_SPE() {
    // Written before the manufacturer check, so the message also appears when no restart is sent.
    log_Syslog(LOG_INFO, "Restarting charger");
    if (manufacturer_is_spe())
        spe_Charger_Restart();
}

uint16_t spe_Charger_Output_Limit_If_SPE() {
    return manufacturer_is_spe() ? spe_Charger_Output_Limit() : 0;
}

void spe_Charger_Output_Limit_Set_If_SPE(int32_t value) {
    if (manufacturer_is_spe())
        spe_Charger_Output_Limit_Set(value);
}

// Compares the current phase with the number of stages in the profile. With 5 stages, phase 3 is
// still charging and clears the special phase, 5 is complete, and 253 is remembered as special and
// reported as not complete. The stored value changes only when this function runs, so it has to be
// called before the fault check for a new special phase to count.
bool spe_Charger_Is_Complete() {
    if (!manufacturer_is_spe())
        return false;
    const uint8_t phase = spe_Charger_Current_Phase();
    const uint8_t stages = spe_Charger_Profile_Stages();
    if (phase < stages) {
        g_special_phase = 0;
        return false;
    }
    if (phase == stages || phase == SPE_PHASE_FINISHED)
        return true;
    g_special_phase = phase;
    return false;
}

int spe_Charger_Fault_Check() {
    if (!manufacturer_is_spe())
        return SPE_FAULT_CLASS_NONE;
    const uint8_t code = spe_Charger_Fault();
    // A standing fault is logged once, not on every poll. The remembered code is not reset when
    // the fault clears, so the same code is logged again only after a different fault has come in
    // between.
    if (code != SPECF_ERROR_NONE && code != g_last_fault_logged.load()) {
        log_Syslog(LOG_INFO, "spe fault '%s'", spe_Charger_Fault_Name(code));
        g_last_fault_logged = code;
    }
    const uint8_t special = g_special_phase.load();
    // The fault code is judged before the special phase. Open circuit gives the battery class even
    // in phase 253, whereas a dv/dt fault gives the stop class in phase 253 and the plain fault
    // class otherwise.
    switch (code) {
    case SPECF_ERROR_OPEN_CIRCUIT:
    case SPECF_ERROR_NO_BATTERY:
        return SPE_FAULT_CLASS_BATTERY;
    case SPECF_ERROR_THERMOSTATE:
    case SPECF_ERROR_POWER_MODULE_FAULT:
    case SPECF_ERROR_AMBIENT_TEMP:
        return SPE_FAULT_CLASS_STOP;
    default:
        break;
    }
    if (special == SPECIAL_PHASE_STOP)
        return SPE_FAULT_CLASS_STOP;
    if (code != SPECF_ERROR_NONE || special != 0)
        return SPE_FAULT_CLASS_FAULT;
    return SPE_FAULT_CLASS_NONE;
}

int spe_Charger_Battery_Profile() {
    // A lithium-ion pack on the bus sets its own profile first. Before the start-up grace every
    // node counts as online, so only a pack seen after it counts.
    if (canmgr_Startup_Grace_Expired() && !canmgr_Offline_Check(cCANOPEN_NODE_ID_LION_PACK_BMS))
        hook_Lithium_Ion_Configure();
    // For another manufacturer the lookup runs with code 0. A code missing from the table is
    // answered with 1, while spe_Charger_Profile_Apply() replaces an unknown code with 0.
    const int code = manufacturer_is_spe() ? spe_Charger_Profile() : 0;
    if (is_profile_code(code))
        return code;
    log_Syslog(LOG_INFO, "Unknown battery profile %d", code);
    return 1;
}

void spe_Charger_Profile_Apply(int32_t code) {
    if (!is_profile_code(code)) {
        log_Syslog(LOG_INFO, "Unknown battery profile %d", static_cast<int>(code));
        code = 0;
    }
    // A set manual switch means the charger keeps the profile chosen at the charger.
    if (manufacturer_is_spe() && spe_Charger_Switch_Manual() == 0)
        spe_Charger_Profile_Set(code);
}

// Version.

void spe_Charger_Version_String(char *out, size_t size) {
    // Read before the lock is taken, so no parameter call runs under the mutex. For another
    // manufacturer, or when the charger sent an empty version, the text answered last is repeated.
    const bool spe = manufacturer_is_spe();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (spe && g_version[0] != '\0')
        copy_text(g_version_short, sizeof g_version_short, g_version);
    copy_text(out, size, g_version_short);
}

void spe_Software_Version(char *out, size_t size) {
    std::lock_guard<std::mutex> lock(g_mutex);
    copy_text(out, size, g_version);
}

// Resets the text to "0.00" first, so a failed upload leaves the version unknown instead of stale.
// The lock ends before the request because the completion takes the same mutex, which is not
// recursive.
void spe_Charger_Version_Request() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        copy_text(g_version, sizeof g_version, VERSION_UNKNOWN);
    }
    canmgr_Object_Request_Callback(ID_VERSION, g_version_rx, spe_Charger_Version_Received);
}

void spe_Charger_Version_Received(uint16_t, uint8_t, int result) {
    if (result != 0)
        return;
    // The node's bytes up to the first zero; anything unprintable is not passed on to the log and
    // the parameter file.
    char text[SPE_VERSION_SIZE] = {};
    // At most four characters are copied into a zeroed buffer, which therefore stays terminated.
    // Bytes 31 2E 07 00 become "1.?": the 07 is replaced and the zero ends the text.
    for (size_t i = 0; i < sizeof g_version_rx && g_version_rx[i] != 0; ++i)
        text[i] = g_version_rx[i] >= 0x20 && g_version_rx[i] < 0x7F ? static_cast<char>(g_version_rx[i]) : '?';
    log_Syslog(LOG_INFO, "spe charger firmware version %s", text);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        copy_text(g_version, sizeof g_version, text);
    }
    parameter_Set_ChargerFirmwareVersion(text);
}

// The result is the state of the manual switch, not success or failure. It comes from the local
// copy right after an upload was asked for, so it may still be the earlier value.
bool spe_Charger_Init() {
    log_Syslog(LOG_INFO, "Initializing charger");
    spe_Charger_Version_Request();
    return spe_Charger_Manual_Switch();
}

// Manufacturer in use, phase and percentage.

int spe_Charger_Manufacturer_In_Use() {
    return g_manufacturer_in_use.load();
}
void spe_Charger_Manufacturer_In_Use_Set(int manufacturer) {
    g_manufacturer_in_use = manufacturer;
}

uint8_t spe_Charger_Phase() {
    return g_manufacturer_in_use.load() == SPE_MANUFACTURER_SPE ? spe_Charger_Current_Phase() : 0;
}

uint16_t spe_Charger_Phase_Percent() {
    const uint32_t phase = spe_Charger_Phase();
    if (phase == SPE_PHASE_FINISHED)
        return 100;
    const uint32_t stages = spe_Charger_Profile_Stages();
    if (stages == 0)
        return 0; // no profile to measure progress against
    // Integer division rounds down: phase 3 of 5 gives 60. Phase 253 of 5 gives 5060, so callers
    // must expect more than 100 here; spe_Charger_Percent() caps it.
    return static_cast<uint16_t>(phase * 100 / stages);
}

uint8_t spe_Charger_Percent() {
    if (g_manufacturer_in_use.load() == SPE_MANUFACTURER_SPE) {
        // Special phases lie above the stage count; a percentage never goes beyond 100.
        g_percent = static_cast<uint8_t>(std::min<uint16_t>(spe_Charger_Phase_Percent(), 100));
    }
    // With another manufacturer in use this is the percentage computed last, or 0 if there was
    // none.
    return g_percent.load();
}

// Finish-phase ampere-hours.

void spe_Charger_Finish_Phase_Ah() {
    // Has to be called repeatedly, as each call only advances the timer logic by one step. The
    // finish phase is the one before the stage count, phase 4 of 5; leaving it stops the timer,
    // and the part of a period already run is not counted.
    const bool finish_phase = g_manufacturer_in_use.load() == SPE_MANUFACTURER_SPE &&
                              spe_Charger_Current_Phase() + 1 == spe_Charger_Profile_Stages();
    if (!finish_phase) {
        swtimer_Stop(SWTIMER_CHARGER);
        return;
    }
    if (!swtimer_Is_Running(SWTIMER_CHARGER)) {
        swtimer_Set_ms(SWTIMER_CHARGER, SPE_FINISH_PHASE_PERIOD_MS);
        swtimer_Start(SWTIMER_CHARGER);
    }
    if (!swtimer_Expired(SWTIMER_CHARGER))
        return;
    // 0.1 A for 3 minutes is 0.005 Ah, so half the current counts in 0.01 Ah. The count stops at
    // the parameter's maximum instead of being refused there and never growing again.
    const int64_t maximum = parameter_Row_Table[PARAMETER_ROW_ABWAhCount].maximum;
    // A current of 125 (12.5 A) adds 62, which is 0.62 Ah; the odd half is dropped. The sum is
    // 64-bit so that it cannot overflow before it is limited.
    const int64_t count = static_cast<int64_t>(parameter_Get_ABWAhCount()) + spe_Charger_Output_Current() / 2;
    parameter_Set_ABWAhCount(static_cast<int32_t>(std::min(count, maximum)));
    // Stopping the expired timer lets the next call arm a new period; each period is therefore
    // counted once.
    swtimer_Stop(SWTIMER_CHARGER);
}

void Charger_Info_Task() {
    rtos_Task_Checkin(RTOS_SLOT_CHARGER_INFO, 1);
}
