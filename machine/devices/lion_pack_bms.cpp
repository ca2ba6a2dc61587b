/*
 * Polls the lithium pack's values out of the CAN object mirror and turns them into an error code,
 * machine faults, charger stops and propel inhibits. The info task calls a registered hook,
 * normally the update step, which while the pack is online refreshes the mirrored values, maps the
 * flag words through two tables and then supervises temperature and cell voltage. A separate chain
 * of callbacks on one software timer sends the keep-alive and sets the node state from its answer.
 * Supervision state lives in atomics so that other threads can query it, while version texts sit
 * behind a mutex.
 */
#include "lion_pack_bms.h"

#include "spe.h"

#include "canmgr.h"
#include "canopen.h"
#include "fault.h"
#include "hooks.h"
#include "log.h"
#include "parameter_accessors.h"
#include "rtos.h"
#include "swtimer.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

// Both tables as data, in priority order.
const uint16_t lion_pack_bms_Word_Test[4] = {0xF5F7, 0xDFFF, 0x007F, 0x3DF7};

// Searched from the top, and the first match gives the single error code, so row order is priority
// and not bit order: in F1, 0x0100 comes before 0x0200. A non-zero second column is a group bit
// that must also be set. A third column of 0 matches on the group bit alone and closes that group:
// F2 = 0x8040 yields 0 and never reaches the row for 0x0040, while F2 = 0x0040 yields 72.
const lion_pack_bms_Code_Line_t lion_pack_bms_Code_Table[] = {
    {LION_WORD_F1, 0, 0x8000, 200}, {LION_WORD_F1, 0, 0x4000, 98},  {LION_WORD_F1, 0, 0x2000, 99},
    {LION_WORD_F1, 0, 0x1000, 100}, {LION_WORD_F1, 0, 0x0400, 49},  {LION_WORD_F1, 0, 0x0100, 10},
    {LION_WORD_F1, 0, 0x0200, 6},   {LION_WORD_F1, 0, 0x0080, 7},   {LION_WORD_F1, 0, 0x0040, 9},
    {LION_WORD_F1, 0, 0x0020, 14},  {LION_WORD_F1, 0, 0x0010, 13},  {LION_WORD_F1, 0, 0x0004, 4},
    {LION_WORD_F1, 0, 0x0002, 50},  {LION_WORD_F1, 0, 0x0001, 1},

    {LION_WORD_F2, 0x8000, 0x1000, 78}, {LION_WORD_F2, 0x8000, 0x0800, 77}, {LION_WORD_F2, 0x8000, 0x0400, 76},
    {LION_WORD_F2, 0x8000, 0x0200, 75}, {LION_WORD_F2, 0x8000, 0x0100, 74}, {LION_WORD_F2, 0x8000, 0, 0},
    {LION_WORD_F2, 0x4000, 0x0002, 67}, {LION_WORD_F2, 0x4000, 0x0001, 66}, {LION_WORD_F2, 0x4000, 0, 0},
    {LION_WORD_F2, 0, 0x0080, 73},      {LION_WORD_F2, 0, 0x0040, 72},      {LION_WORD_F2, 0, 0x0020, 71},
    {LION_WORD_F2, 0, 0x0010, 70},      {LION_WORD_F2, 0, 0x0008, 69},      {LION_WORD_F2, 0, 0x0004, 68},

    {LION_WORD_F3, 0, 0x40, 101}, {LION_WORD_F3, 0, 0x20, 102}, {LION_WORD_F3, 0, 0x10, 103},
    {LION_WORD_F3, 0, 0x08, 34},  {LION_WORD_F3, 0, 0x04, 35},  {LION_WORD_F3, 0, 0x02, 36},
    {LION_WORD_F3, 0, 0x01, 37},

    {LION_WORD_W, 0, 0x2000, 38}, {LION_WORD_W, 0, 0x1000, 39}, {LION_WORD_W, 0, 0x0800, 40},
    {LION_WORD_W, 0, 0x0400, 41}, {LION_WORD_W, 0, 0x0100, 80}, {LION_WORD_W, 0, 0x0200, 60},
    {LION_WORD_W, 0, 0x0080, 59}, {LION_WORD_W, 0, 0x0040, 58}, {LION_WORD_W, 0, 0x0020, 57},
    {LION_WORD_W, 0, 0x0010, 56}, {LION_WORD_W, 0, 0x0002, 53}, {LION_WORD_W, 0, 0x0001, 52},
};
const size_t lion_pack_bms_Code_Table_Size = sizeof lion_pack_bms_Code_Table / sizeof lion_pack_bms_Code_Table[0];

// Unlike the code table, each matching row counts here, so several faults can come from one set of
// words. There are no closing rows: F2 = 0x8040 still raises 0xD1D. The bits column may hold
// several bits, any one of which is enough, as in 0x003C, where four warning bits share 0xD3B.
// Just the warning rows carry actions; the other rows only raise their fault.
const lion_pack_bms_Fault_Line_t lion_pack_bms_Fault_Table[] = {
    {LION_WORD_F1, 0, 0x8000, 0xD00, 0}, {LION_WORD_F1, 0, 0x4000, 0xD25, 0}, {LION_WORD_F1, 0, 0x2000, 0xD26, 0},
    {LION_WORD_F1, 0, 0x1000, 0xD27, 0}, {LION_WORD_F1, 0, 0x0400, 0xD0A, 0}, {LION_WORD_F1, 0, 0x0100, 0xD05, 0},
    {LION_WORD_F1, 0, 0x0200, 0xD3C, 0}, {LION_WORD_F1, 0, 0x0080, 0xD03, 0}, {LION_WORD_F1, 0, 0x0040, 0xD04, 0},
    {LION_WORD_F1, 0, 0x0004, 0xD02, 0}, {LION_WORD_F1, 0, 0x0002, 0xD0B, 0}, {LION_WORD_F1, 0, 0x0001, 0xD01, 0},

    {LION_WORD_F2, 0x8000, 0x1000, 0xD23, 0}, {LION_WORD_F2, 0x8000, 0x0800, 0xD22, 0},
    {LION_WORD_F2, 0x8000, 0x0400, 0xD21, 0}, {LION_WORD_F2, 0x8000, 0x0200, 0xD20, 0},
    {LION_WORD_F2, 0x8000, 0x0100, 0xD1F, 0}, {LION_WORD_F2, 0x4000, 0x0002, 0xD18, 0},
    {LION_WORD_F2, 0x4000, 0x0001, 0xD17, 0}, {LION_WORD_F2, 0, 0x0080, 0xD1E, 0},
    {LION_WORD_F2, 0, 0x0040, 0xD1D, 0},      {LION_WORD_F2, 0, 0x0020, 0xD1C, 0},
    {LION_WORD_F2, 0, 0x0010, 0xD1B, 0},      {LION_WORD_F2, 0, 0x0008, 0xD1A, 0},
    {LION_WORD_F2, 0, 0x0004, 0xD19, 0},

    {LION_WORD_F3, 0, 0x40, 0xD28, 0}, {LION_WORD_F3, 0, 0x20, 0xD29, 0}, {LION_WORD_F3, 0, 0x10, 0xD2A, 0},
    {LION_WORD_F3, 0, 0x08, 0xD09, 0}, {LION_WORD_F3, 0, 0x04, 0xD08, 0}, {LION_WORD_F3, 0, 0x02, 0xD07, 0},
    {LION_WORD_F3, 0, 0x01, 0xD06, 0},

    {LION_WORD_W, 0, 0x2000, 0xD13, LION_ACT_TEMP_STAGE},
    {LION_WORD_W, 0, 0x1000, 0xD14, LION_ACT_TEMP_STAGE},
    {LION_WORD_W, 0, 0x0800, 0xD11, LION_ACT_CHARGER_STOP | LION_ACT_CHARGER_STOPPED},
    {LION_WORD_W, 0, 0x0400, 0xD12, LION_ACT_CHARGER_STOP | LION_ACT_CHARGER_STOPPED},
    {LION_WORD_W, 0, 0x0100, 0xD24, LION_ACT_TEMP_STAGE},
    {LION_WORD_W, 0, 0x003C, 0xD3B, LION_ACT_CHARGER_STOP},
    {LION_WORD_W, 0, 0x0080, 0xD16, LION_ACT_CHARGER_STOP},
    {LION_WORD_W, 0, 0x0040, 0xD15, LION_ACT_PROPEL_INHIBIT},
    {LION_WORD_W, 0, 0x0002, 0xD0E, LION_ACT_CHARGER_STOP},
    {LION_WORD_W, 0, 0x0001, 0xD0D, LION_ACT_CHARGER_STOP},
};
const size_t lion_pack_bms_Fault_Table_Size = sizeof lion_pack_bms_Fault_Table / sizeof lion_pack_bms_Fault_Table[0];

namespace {

// The object whose write is the keep-alive; the completion callback compares against this pair
// before it trusts the result.
enum : uint16_t {
    INDEX_KEEP_ALIVE = 0x5100,
    SUBINDEX_KEEP_ALIVE = 2,
};

enum {
    CHARGER_MANUFACTURER_SPE = 1,
    WARNING_CHARGE_TEMPERATURE = 0x0C00, // the pack's own over- and undertemperature charge warnings
    // One of the two bits that the charge mode getter returns; the charger latch decides its value
    // in the mirrored mode.
    MODE_CONSTANT_VOLTAGE = 0x40,
    MIRROR_INITIAL_MODE = 0x80,
    // Five characters such as "01.23" and the terminator.
    VERSION_TEXT_SIZE = 6,
};

// Supervision thresholds, degrees Celsius and mV.
enum {
    // The upper limits are compared with "greater than" and the lower ones with "at or below": 49
    // does not warn but 50 does, whereas -25 already counts as too cold.
    DISCHARGE_WARN_C = 49,
    DISCHARGE_STAGE_C = 71,
    DISCHARGE_INHIBIT_C = 74,
    DISCHARGE_UNDER_C = -25,
    // Inclusive, so a cell at exactly 3000 mV trips it.
    DISCHARGE_CELL_MIN_MV = 3000,
    CHARGE_WARN_C = 44,
    CHARGE_STOP_C = 64,
    // Well below the stop limit, which gives hysteresis: a charger stopped at 65 degrees waits
    // until 40 before it restarts instead of cycling around 64.
    CHARGE_RESUME_C = 40,
    CHARGE_UNDER_C = -12,
    // Exclusive: 4099 mV is still accepted and 4100 mV trips.
    CHARGE_CELL_MAX_MV = 4099,
};

// Raised by the supervision from measured temperatures and cell voltage. None of them appears in
// the fault table, so they stay distinct from what the pack reports in its flag words.
enum : uint16_t {
    FAULT_DISCHARGE_OVERTEMP = 0xD3A,
    FAULT_DISCHARGE_UNDERTEMP = 0xD39,
    FAULT_CELL_UNDERVOLT_2 = 0xD10,
    FAULT_CHARGE_OVERTEMP = 0xD38,
    FAULT_CHARGE_UNDERTEMP = 0xD37,
    FAULT_CHARGE_CELL_OVERVOLT = 0xD36,
};

// Supervision flags and the module scan: written by the pack step on the main thread only, read
// by the state query from any thread.
std::atomic<bool> g_temperature_stage{false};
// Mirrors the last call of the propel inhibit setter and carries no cause: pack warning, heat, low
// cell voltage and a lost bus all share it.
std::atomic<bool> g_propel_inhibited{false};
std::atomic<bool> g_charge_temperature_warned{false};
// Marks a stop that the charge supervision may undo once the pack has cooled. Other stops call the
// charger without setting it.
std::atomic<bool> g_charger_stopped{false};
// This latch and the cell overvoltage one make their fault and charger stop happen once; only the
// state reset clears them.
std::atomic<bool> g_charge_undertemperature{false};
std::atomic<bool> g_charge_cell_overvoltage{false};
std::atomic<bool> g_discharge_temperature_warned{false};
std::atomic<bool> g_discharge_undertemperature{false};
// Remembers that the lost-pack fault has been raised, so that it is set once on loss and cleared
// once on return.
std::atomic<bool> g_can_lost{false};
std::atomic<bool> g_scan_done{false};
// Next item to request: 0 is the pack itself, 1 and up are its cell modules.
std::atomic<int> g_scan_index{0};
std::atomic<lion_pack_bms_Hook_t> g_hook{nullptr};

// The version texts, read from several threads.
std::mutex g_text_mutex;
// Once true, the software text is no longer rebuilt from the mirror until the state reset.
bool g_software_built = false;
char g_software_text[VERSION_TEXT_SIZE] = "00.00";
char g_hardware_text[VERSION_TEXT_SIZE] = "00.00";
char g_firmware_text[VERSION_TEXT_SIZE] = "00.00";

// A mirror read of the row's value (the row's size matches T).
template <typename T> T read(int id) {
    // Preset so that a read that delivers nothing yields 0 instead of an indeterminate value.
    T value = 0;
    canmgr_Object_Read(id, &value);
    return value;
}

// Upload-then-read: the request refreshes the mirror for a later call.
template <typename T> T fetch(int id) {
    canmgr_Object_Request(id, nullptr);
    return read<T>(id);
}

// The parameter type fixes the width of the object behind the pointer, so the id must name a
// one-byte row.
void write_u8(int id, uint8_t value) {
    canmgr_Object_Write_Local(id, &value);
}

void write_u16(int id, uint16_t value) {
    canmgr_Object_Write_Local(id, &value);
}

// Histories and modules are numbered from 1, so 0 and negative numbers are rejected along with
// those past the end. Callers add n straight to a base id, which makes this check the guard
// against reading a neighbouring object.
bool in_range(int n, int last) {
    return n >= 1 && n <= last;
}

// Four BCD digits as a decimal number.
int bcd_value(uint16_t bcd) {
    // 0x0123 gives 0 + 100 + 20 + 3 = 123. Nibbles above 9 are not rejected: 0x000A gives 10.
    return ((bcd >> 12) & 0xF) * 1000 + ((bcd >> 8) & 0xF) * 100 + ((bcd >> 4) & 0xF) * 10 + (bcd & 0xF);
}

// "hh.ll": each nibble added to '0'.
void version_text(uint16_t value, char text[VERSION_TEXT_SIZE]) {
    // 0x0123 becomes "01.23". The digits are not checked either, so a nibble of 10 would print as
    // ':'.
    text[0] = static_cast<char>('0' + ((value >> 12) & 0xF));
    text[1] = static_cast<char>('0' + ((value >> 8) & 0xF));
    text[2] = '.';
    text[3] = static_cast<char>('0' + ((value >> 4) & 0xF));
    text[4] = static_cast<char>('0' + (value & 0xF));
    text[5] = '\0';
}

// Collects the four words under the index that the table rows use, which is also the index of each
// word's mask in the word test array.
lion_pack_bms_Flags_t current_flags() {
    lion_pack_bms_Flags_t flags;
    flags.word[LION_WORD_F1] = read<uint16_t>(LION_PACK_BMS_ID_FAULTS);
    flags.word[LION_WORD_F2] = read<uint16_t>(LION_PACK_BMS_ID_FAULTS + 1);
    flags.word[LION_WORD_F3] = read<uint16_t>(LION_PACK_BMS_ID_FAULTS + 2);
    flags.word[LION_WORD_W] = read<uint16_t>(LION_PACK_BMS_ID_WARNINGS);
    return flags;
}

// A word counts only through its mask. F1 = 0x0800 is outside 0xF5F7 and on its own does not open
// the gate, nor does W = 0x0008.
bool any_word_passes(const lion_pack_bms_Flags_t &flags) {
    for (int w = 0; w < 4; ++w)
        if (flags.word[w] & lion_pack_bms_Word_Test[w])
            return true;
    return false;
}

void arm_timer(uint64_t ms, swtimer_Callback_t callback) {
    // The keep-alive delay and the answer timeout share this one timer, so whatever was pending is
    // dropped before the new period and callback go in.
    swtimer_Stop(SWTIMER_LION_PACK);
    swtimer_Set_ms(SWTIMER_LION_PACK, ms);
    swtimer_Set_Callback(SWTIMER_LION_PACK, callback);
    swtimer_Start(SWTIMER_LION_PACK);
}

// One item of the module identity scan per step, so that the identities are in the mirror before
// anyone asks for them.
void module_scan_step() {
    if (g_scan_done.load())
        return;
    // With two modules the steps are 0, 1 and 2: after step 2 the next index, 3, exceeds the count
    // and the scan ends. A count of 0 ends it right after the pack's own serial number.
    const int index = g_scan_index.load();
    // The values are thrown away; the getters are called for the uploads they request. Spreading
    // the items over passes keeps all those requests from being queued at once.
    uint32_t words[3];
    if (index == 0) {
        lion_pack_bms_Serial_Number(words);
    } else {
        lion_pack_bms_Cell_Module_Serial_Number(index, words);
        lion_pack_bms_Cell_Module_HW_Version(index);
    }
    g_scan_index.store(index + 1);
    if (index + 1 > lion_pack_bms_Num_Modules())
        g_scan_done.store(true);
}

// The charger latch keeps the constant-voltage bit of the mirrored mode once the pack has reached
// its charged voltage on the charger, until the next mode entry clears it.
void mirror_charge_mode() {
    // Just the two mode bits, still in place: 0, 0x40, 0x80 or 0xC0.
    int mode = lion_pack_bms_Charge_Mode();
    const bool latched = canopen_Charger_Flag_Latch() != 0 ||
                         (lion_pack_bms_Battery_Voltage() >= LION_PACK_BMS_CHARGER_LATCH_VOLTAGE &&
                          hook_Power_Source_Detect() == POWER_SOURCE_CHARGER);
    if (latched) {
        // Storing the latch again makes it outlast the condition: if the voltage later sags or the
        // charger goes away, the bit stays set. A mode of 0x80 is then mirrored as 0xC0.
        mode |= MODE_CONSTANT_VOLTAGE;
        canopen_Charger_Flag_Latch_Set(1);
    } else {
        // The pack's own 0x40 is dropped too, so that bit of the mirror follows the latch alone:
        // 0xC0 is mirrored as 0x80.
        mode &= ~MODE_CONSTANT_VOLTAGE;
        canopen_Charger_Flag_Latch_Set(0);
    }
    write_u8(LION_PACK_BMS_ID_MIRROR + 5, static_cast<uint8_t>(mode));
}

void mirror_values() {
    // Integer division drops the last digit: 5439 becomes 543.
    write_u16(LION_PACK_BMS_ID_MIRROR + 4, static_cast<uint16_t>(lion_pack_bms_Battery_Voltage() / 10));
    write_u16(LION_PACK_BMS_ID_MIRROR + 1, static_cast<uint16_t>(lion_pack_bms_Request_Charge_Current_Req()));
    // Multiplying first keeps the precision, and 65535 * 275 still fits a 32-bit int. A value of
    // 1000 gives 275000 / 2100 = 130. The getter also queues an upload, so each online pass
    // refreshes this value for a later one.
    write_u16(LION_PACK_BMS_ID_MIRROR + 2, static_cast<uint16_t>(lion_pack_bms_Pack_Value_2() * 275 / 2100));
    // The current is signed; the cast keeps its bit pattern, so -5 is stored as 0xFFFB.
    write_u16(LION_PACK_BMS_ID_MIRROR + 3, static_cast<uint16_t>(lion_pack_bms_Charge_Discharge_Current()));
    write_u8(LION_PACK_BMS_ID_MIRROR + 10, spe_Charger_Profile());
    write_u8(LION_PACK_BMS_ID_MIRROR + 6, static_cast<uint8_t>(lion_pack_bms_SOC()));
    write_u8(LION_PACK_BMS_ID_MIRROR + 7, static_cast<uint8_t>(lion_pack_bms_Temperature_Max()));
    // Negative temperatures keep their two's complement byte: -12 is stored as 0xF4.
    write_u8(LION_PACK_BMS_ID_MIRROR + 8, static_cast<uint8_t>(lion_pack_bms_Temperature_Min()));
    write_u8(LION_PACK_BMS_ID_ERROR_CODE, static_cast<uint8_t>(lion_pack_bms_Fault()));
    write_u8(LION_PACK_BMS_ID_MIRROR + 9, static_cast<uint8_t>(lion_pack_bms_Num_Modules()));
}

void flags_to_faults() {
    // As long as the fault table, so even a match on every row fits and nothing is cut off.
    const lion_pack_bms_Fault_Line_t *lines[sizeof lion_pack_bms_Fault_Table / sizeof lion_pack_bms_Fault_Table[0]];
    const size_t count = lion_pack_bms_Fault_Lines(current_flags(), lines, sizeof lines / sizeof lines[0]);
    for (size_t i = 0; i < count; ++i) {
        const lion_pack_bms_Fault_Line_t &line = *lines[i];
        // There is no edge detection here: while a bit stays set, its fault is set and its actions
        // are run again on each online pass.
        fault_Set(line.fault);
        if (line.actions & LION_ACT_TEMP_STAGE)
            g_temperature_stage.store(true);
        if (line.actions & LION_ACT_CHARGER_STOP)
            lion_pack_bms_Charger_Stop();
        // Only the two charge temperature warnings, 0x0800 and 0x0400, carry this action. It hands
        // the stop over to the charge supervision, which restarts the charger after cooling; the
        // rows with the plain stop action do not.
        if (line.actions & LION_ACT_CHARGER_STOPPED)
            g_charger_stopped.store(true);
        if (line.actions & LION_ACT_PROPEL_INHIBIT)
            lion_pack_bms_Propel_Inhibit_Set(1);
    }
}

void supervise_discharge(int t_max, int t_min, int cell_mv) {
    // Both flags are sampled before the ladder below, so it climbs at most one rung per pass. A
    // pack first seen at 80 degrees gets the warning on pass one, the stage on pass two and the
    // inhibit on pass three.
    const bool stage = g_temperature_stage.load();
    const bool inhibited = g_propel_inhibited.load();
    if (!g_discharge_temperature_warned.load()) {
        // First rung. Cooling down does not clear this flag, so a second warm-up continues from
        // the next rung without a new warning.
        if (t_max > DISCHARGE_WARN_C) {
            fault_Set(FAULT_DISCHARGE_OVERTEMP);
            g_discharge_temperature_warned.store(true);
        }
    } else if (!stage && !inhibited) {
        // Second rung, skipped if the stage flag has already been set by a pack warning or by the
        // cold check below.
        if (t_max > DISCHARGE_STAGE_C) {
            fault_Set(FAULT_DISCHARGE_OVERTEMP);
            g_temperature_stage.store(true);
        }
    } else if (stage && !inhibited) {
        // Last rung. Once propulsion is inhibited, none of the branches applies and the
        // overtemperature fault is not set again.
        if (t_max > DISCHARGE_INHIBIT_C) {
            fault_Set(FAULT_DISCHARGE_OVERTEMP);
            lion_pack_bms_Propel_Inhibit_Set(1);
        }
    }
    if (!g_discharge_undertemperature.load() && t_min <= DISCHARGE_UNDER_C) {
        // Reported once. It sets the same stage flag as heat does, so after a cold start the next
        // overtemperature rung above the warning is the inhibit.
        fault_Set(FAULT_DISCHARGE_UNDERTEMP);
        g_temperature_stage.store(true);
        g_discharge_undertemperature.store(true);
    }
    // Not latched: the fault and the inhibit are repeated on each pass for as long as the voltage
    // is at or below the limit.
    if (cell_mv <= DISCHARGE_CELL_MIN_MV) {
        fault_Set(FAULT_CELL_UNDERVOLT_2);
        lion_pack_bms_Propel_Inhibit_Set(1);
    }
}

void supervise_charge(int t_max, int t_min, int cell_mv) {
    // Sampled after the flag step of the same pass, so a charger stop caused by the pack's own
    // temperature warning already selects the waiting branch below.
    const bool warned = g_charge_temperature_warned.load();
    const bool stopped = g_charger_stopped.load();
    if (!warned && !stopped) {
        // The higher limit is tested first, because a jump straight to 65 or more must stop the
        // charger and not merely warn.
        if (t_max > CHARGE_STOP_C) {
            fault_Set(FAULT_CHARGE_OVERTEMP);
            lion_pack_bms_Charger_Stop();
            g_charge_temperature_warned.store(true);
            g_charger_stopped.store(true);
        } else if (t_max > CHARGE_WARN_C) {
            fault_Set(FAULT_CHARGE_OVERTEMP);
            // The charger keeps running between 45 and 64 degrees. From here only the stop limit
            // matters; falling back below 45 does not clear the warning.
            g_charge_temperature_warned.store(true);
        }
    } else if (stopped) {
        // While the pack itself still warns about its charge temperature the charger stays
        // stopped: the flag step of this same pass has just stopped it again.
        if (t_max <= CHARGE_RESUME_C && !(lion_pack_bms_Warning_Flag() & WARNING_CHARGE_TEMPERATURE)) {
            // Both flags are cleared together so that the next warm-up starts again with the
            // warning.
            g_charge_temperature_warned.store(false);
            g_charger_stopped.store(false);
            spe_Charger_Restart_If_SPE();
        }
    } else if (t_max > CHARGE_STOP_C) {
        // The overtemperature fault was already set with the warning, so only the stop is added.
        lion_pack_bms_Charger_Stop();
        g_charger_stopped.store(true);
    }
    if (!g_charge_undertemperature.load() && t_min <= CHARGE_UNDER_C) {
        // The stopped flag is left alone, so reaching the resume temperature does not by itself
        // undo this stop. The overvoltage stop below works the same way.
        fault_Set(FAULT_CHARGE_UNDERTEMP);
        lion_pack_bms_Charger_Stop();
        g_charge_undertemperature.store(true);
    }
    if (!g_charge_cell_overvoltage.load() && cell_mv > CHARGE_CELL_MAX_MV) {
        fault_Set(FAULT_CHARGE_CELL_OVERVOLT);
        lion_pack_bms_Charger_Stop();
        g_charge_cell_overvoltage.store(true);
    }
}

} // namespace

// Gives the code of the first matching row. The mask test covers the four words together: one word
// that passes opens the search to all rows, including bits that their own mask leaves out. F1 =
// 0x0200 alone yields no error, but with W = 0x0001 beside it the search finds 6.
int lion_pack_bms_Error_Code(const lion_pack_bms_Flags_t &flags) {
    if (!any_word_passes(flags))
        return LION_PACK_BMS_ERROR_NONE;
    for (size_t i = 0; i < lion_pack_bms_Code_Table_Size; ++i) {
        const lion_pack_bms_Code_Line_t &line = lion_pack_bms_Code_Table[i];
        const uint16_t word = flags.word[line.word];
        // The sub-bits of a grouped row mean nothing without their group bit: F2 = 0x0002 alone
        // matches no row, F2 = 0x4002 gives 67.
        if (line.group != 0 && !(word & line.group))
            continue;
        if (line.bit == 0 || (word & line.bit))
            return line.code;
    }
    return LION_PACK_BMS_ERROR_NONE;
}

// Fills the caller's array with pointers into the constant table, in table order, and returns how
// many there are; matches beyond the room are left out. F3 = 0x03 gives 0xD07 and then 0xD06,
// where the error code search stops at 36.
size_t lion_pack_bms_Fault_Lines(const lion_pack_bms_Flags_t &flags, const lion_pack_bms_Fault_Line_t **lines,
                                 size_t room) {
    size_t count = 0;
    for (size_t i = 0; i < lion_pack_bms_Fault_Table_Size && count < room; ++i) {
        const lion_pack_bms_Fault_Line_t &line = lion_pack_bms_Fault_Table[i];
        const uint16_t word = flags.word[line.word];
        // Here each row needs its own word to pass its mask; another word cannot open it, unlike
        // in the error code search.
        if (!(word & lion_pack_bms_Word_Test[line.word]))
            continue;
        if (line.group != 0 && !(word & line.group))
            continue;
        if (word & line.bits)
            lines[count++] = &line;
    }
    return count;
}

int lion_pack_bms_Is_Sole_Node() {
    return parameter_Get_LithiumIonBattery_Installed() && !parameter_Get_IonyxWater_Installed() &&
                   !parameter_Get_BatteryWatering_Installed()
               ? 1
               : 0;
}

// False during the startup grace even if the pack already answers. Losing the pack also requires
// the grace to be over, so in that period it counts as neither online nor lost.
bool lion_pack_bms_Online() {
    return hook_Battery_Type() == BAT_TYPE_LION_BMS && !canmgr_Offline_Check(cCANOPEN_NODE_ID_LION_PACK_BMS) &&
           canmgr_Startup_Grace_Expired();
}

bool lion_pack_bms_Battery_Charger_Connected() {
    // Either status bit is enough, even during the grace. Without them, a charger node that is
    // alive on the bus counts, but only after the grace, when the offline state can be relied on.
    if ((read<uint8_t>(CANMGR_ID_LION_PACK_STATUS_A) & 0x80) || (read<uint8_t>(CANMGR_ID_LION_PACK_STATUS_B) & 0x10))
        return true;
    return canmgr_Startup_Grace_Expired() && !canmgr_Offline_Check(cCANOPEN_NODE_ID_SPE_CHARGER);
}

// From here to the state of charge, the getters only look at the mirror and request nothing, so
// they can be called on each pass without adding bus traffic.
int lion_pack_bms_Relay_Status() { return read<uint8_t>(CANMGR_ID_LION_PACK_STATUS_A) & 0x01 ? 1 : 0; }
int lion_pack_bms_Fault_Present() { return read<uint8_t>(CANMGR_ID_LION_PACK_STATUS_A) & 0x04 ? 1 : 0; }
int lion_pack_bms_Battery_Tow_Switch_Status() { return read<uint8_t>(CANMGR_ID_LION_PACK_STATUS_A) & 0x20 ? 1 : 0; }
int lion_pack_bms_Battery_Ignition_Switch_Status() { return read<uint8_t>(CANMGR_ID_LION_PACK_STATUS_A) & 0x40 ? 1 : 0; }
int lion_pack_bms_Buzzer_Status() { return read<uint8_t>(CANMGR_ID_LION_PACK_STATUS_B) & 0x08 ? 1 : 0; }
int lion_pack_bms_Interlock_Switch_Connected() { return read<uint8_t>(CANMGR_ID_LION_PACK_STATUS_B) & 0x10 ? 1 : 0; }
int lion_pack_bms_Charge_Mode() { return read<uint8_t>(CANMGR_ID_LION_PACK_STATUS_B) & 0xC0; }
// Read as a signed byte, so that 0xF4 comes out as -12 and not 244; the cold limits depend on it.
int lion_pack_bms_Temperature_Max() { return read<int8_t>(LION_PACK_BMS_ID_TEMPERATURE_MAX); }
int lion_pack_bms_Temperature_Min() { return read<int8_t>(LION_PACK_BMS_ID_TEMPERATURE_MIN); }
int lion_pack_bms_Num_Modules() { return read<uint8_t>(LION_PACK_BMS_ID_NUM_MODULES); }
uint16_t lion_pack_bms_Battery_Voltage() { return read<uint16_t>(CANMGR_ID_LION_PACK_VOLTAGE); }
int lion_pack_bms_Cell_Voltage_1() { return read<uint16_t>(LION_PACK_BMS_ID_CELL_VOLTAGE); }
int lion_pack_bms_Cell_Voltage_2() { return read<uint16_t>(LION_PACK_BMS_ID_CELL_VOLTAGE + 1); }
int lion_pack_bms_Cell_Voltage_3() { return read<uint16_t>(LION_PACK_BMS_ID_CELL_VOLTAGE + 2); }
int lion_pack_bms_Faults_1() { return read<uint16_t>(LION_PACK_BMS_ID_FAULTS); }
int lion_pack_bms_Faults_2() { return read<uint16_t>(LION_PACK_BMS_ID_FAULTS + 1); }
int lion_pack_bms_Faults_3() { return read<uint16_t>(LION_PACK_BMS_ID_FAULTS + 2); }
int lion_pack_bms_Warning_Flag() { return read<uint16_t>(LION_PACK_BMS_ID_WARNINGS); }
int lion_pack_bms_Request_Charge_Current_Req() { return read<int16_t>(LION_PACK_BMS_ID_CHARGE_REQUEST); }
int lion_pack_bms_Charge_Discharge_Current() { return read<int16_t>(LION_PACK_BMS_ID_CURRENT); }
uint16_t lion_pack_bms_SOC() { return read<uint8_t>(LION_PACK_BMS_ID_SOC); }

// From here on most getters also queue an upload. What they return is the copy from before that
// upload, so a first call can give 0 and a fresh value needs a later call.
int lion_pack_bms_Battery_Status() { return fetch<uint8_t>(LION_PACK_BMS_ID_BATTERY_STATUS); }
int lion_pack_bms_Date_Code() { return fetch<uint16_t>(LION_PACK_BMS_ID_DATE_CODE); }
int lion_pack_bms_Pack_Value_1() { return fetch<uint16_t>(LION_PACK_BMS_ID_PACK_VALUE_1); }
int lion_pack_bms_Pack_Value_2() { return fetch<uint16_t>(LION_PACK_BMS_ID_PACK_VALUE_1 + 1); }
int lion_pack_bms_Pack_Value_4() { return fetch<uint16_t>(LION_PACK_BMS_ID_PACK_VALUE_1 + 3); }

void lion_pack_bms_Serial_Number(uint32_t words[3]) {
    for (int k = 0; k < 3; ++k)
        words[k] = fetch<uint32_t>(LION_PACK_BMS_ID_SERIAL + k);
    // Only ten bytes belong to the serial number: two full words and the low half of the third.
    words[2] &= 0xFFFF;
}

int lion_pack_bms_Num_Shutdowns() { return fetch<uint8_t>(LION_PACK_BMS_ID_SHUTDOWNS); }
int lion_pack_bms_Num_Charge_Cycles() { return fetch<uint16_t>(LION_PACK_BMS_ID_SHUTDOWNS + 1); }
int lion_pack_bms_Num_Pack_Cycles() { return fetch<uint16_t>(LION_PACK_BMS_ID_SHUTDOWNS + 2); }
uint32_t lion_pack_bms_Cumulative_Total_AHr_Charged() { return fetch<uint32_t>(LION_PACK_BMS_ID_AH_CHARGED); }
uint32_t lion_pack_bms_Cumulative_Total_AHr_Discharged() { return fetch<uint32_t>(LION_PACK_BMS_ID_AH_CHARGED + 1); }
uint32_t lion_pack_bms_Counter_5343() { return fetch<uint32_t>(LION_PACK_BMS_ID_AH_CHARGED + 2); }
uint32_t lion_pack_bms_Counter_5344() { return fetch<uint32_t>(LION_PACK_BMS_ID_AH_CHARGED + 3); }
uint32_t lion_pack_bms_Total_Operational_Time() { return fetch<uint32_t>(LION_PACK_BMS_ID_AH_CHARGED + 4); }
int lion_pack_bms_Counter_5346() { return fetch<uint16_t>(LION_PACK_BMS_ID_AH_CHARGED + 5); }

int lion_pack_bms_Count_Over_Voltage_Warning() { return fetch<uint8_t>(LION_PACK_BMS_ID_WARNING_COUNTS); }
int lion_pack_bms_Count_Under_Voltage_Warning() { return fetch<uint8_t>(LION_PACK_BMS_ID_WARNING_COUNTS + 1); }
int lion_pack_bms_Count_Over_Current_Discharge_Warning() { return fetch<uint8_t>(LION_PACK_BMS_ID_WARNING_COUNTS + 2); }
int lion_pack_bms_Count_Over_Current_Charge_Warning() { return fetch<uint8_t>(LION_PACK_BMS_ID_WARNING_COUNTS + 3); }
int lion_pack_bms_Count_Lo_Temp_Charge_Warning() { return fetch<uint8_t>(LION_PACK_BMS_ID_WARNING_COUNTS + 4); }
int lion_pack_bms_Count_Hi_Temp_Charge_Warning() { return fetch<uint8_t>(LION_PACK_BMS_ID_WARNING_COUNTS + 5); }
int lion_pack_bms_Count_Lo_Temp_Discharge_Warning() { return fetch<uint8_t>(LION_PACK_BMS_ID_WARNING_COUNTS + 6); }
int lion_pack_bms_Count_Hi_Temp_Discharge_Warning() { return fetch<uint8_t>(LION_PACK_BMS_ID_WARNING_COUNTS + 7); }

int lion_pack_bms_Count_Cell_Over_Volt_Protection() { return fetch<uint8_t>(LION_PACK_BMS_ID_PROTECTION_COUNTS); }
int lion_pack_bms_Count_Cell_Under_Volt_Protection() { return fetch<uint8_t>(LION_PACK_BMS_ID_PROTECTION_COUNTS + 1); }
int lion_pack_bms_Count_Over_Current_Charge_Protection() { return fetch<uint8_t>(LION_PACK_BMS_ID_PROTECTION_COUNTS + 2); }
int lion_pack_bms_Count_Over_Current_Discharge_Protection() {
    return fetch<uint8_t>(LION_PACK_BMS_ID_PROTECTION_COUNTS + 3);
}
int lion_pack_bms_Count_Abnormal_Charger_Protection() { return fetch<uint8_t>(LION_PACK_BMS_ID_PROTECTION_COUNTS + 4); }
int lion_pack_bms_Count_Hi_Temp_Charge_Protection() { return fetch<uint8_t>(LION_PACK_BMS_ID_PROTECTION_COUNTS + 5); }
int lion_pack_bms_Count_Lo_Temp_Charge_Protection() { return fetch<uint8_t>(LION_PACK_BMS_ID_PROTECTION_COUNTS + 6); }
int lion_pack_bms_Count_Hi_Temp_Discharge_Protection() { return fetch<uint8_t>(LION_PACK_BMS_ID_PROTECTION_COUNTS + 7); }
int lion_pack_bms_Count_Lo_Temp_Discharge_Protection() { return fetch<uint8_t>(LION_PACK_BMS_ID_PROTECTION_COUNTS + 8); }

int lion_pack_bms_Pack_Limit_1() { return fetch<uint16_t>(LION_PACK_BMS_ID_PACK_LIMIT_1); }
int lion_pack_bms_Pack_Limit_2() { return fetch<uint16_t>(LION_PACK_BMS_ID_PACK_LIMIT_1 + 1); }
int lion_pack_bms_Pack_Limit_3() { return fetch<uint16_t>(LION_PACK_BMS_ID_PACK_LIMIT_1 + 2); }
int lion_pack_bms_Maximum_Charge_Current() { return fetch<uint16_t>(LION_PACK_BMS_ID_PACK_LIMIT_1 + 3); }
int lion_pack_bms_Battery_Pack_Max_Cell_Temp() { return fetch<int8_t>(LION_PACK_BMS_ID_MAX_CELL_TEMP); }
int lion_pack_bms_Max_BusBar_Temp() { return fetch<int8_t>(LION_PACK_BMS_ID_MAX_CELL_TEMP + 1); }

int lion_pack_bms_Fault_Code(int n) {
    // An entry number outside the history gives 0 and queues nothing.
    return in_range(n, LION_PACK_BMS_FAULT_HISTORY) ? fetch<uint8_t>(LION_PACK_BMS_ID_FAULT_CODE + n) : 0;
}

uint32_t lion_pack_bms_Fault_Time(int n) {
    return in_range(n, LION_PACK_BMS_FAULT_HISTORY) ? fetch<uint32_t>(LION_PACK_BMS_ID_FAULT_TIME + n) : 0;
}

int lion_pack_bms_Slave_Num_Fault(int n) {
    return in_range(n, LION_PACK_BMS_FAULT_HISTORY) ? fetch<uint8_t>(LION_PACK_BMS_ID_FAULT_MODULE + n) : 0;
}

int lion_pack_bms_Cell_Module_HW_Version(int n) {
    return in_range(n, LION_PACK_BMS_MODULES_MAX) ? fetch<uint16_t>(LION_PACK_BMS_ID_MODULE_HW_VERSION + n) : 0;
}

int lion_pack_bms_Cell_Module_Date_Code(int n) {
    return in_range(n, LION_PACK_BMS_MODULES_MAX) ? fetch<uint16_t>(LION_PACK_BMS_ID_MODULE_DATE_CODE + n) : 0;
}

int lion_pack_bms_Cell_Module_Voltage(int n) {
    return in_range(n, LION_PACK_BMS_MODULES_MAX) ? fetch<uint16_t>(LION_PACK_BMS_ID_MODULE_VOLTAGE + n) : 0;
}

void lion_pack_bms_Cell_Module_Serial_Number(int n, uint32_t words[3]) {
    // Cleared up front so that a module number out of range leaves zeros and not the caller's old
    // contents.
    words[0] = words[1] = words[2] = 0;
    if (!in_range(n, LION_PACK_BMS_MODULES_MAX))
        return;
    // Three consecutive ids per module: module 1 uses offsets 3 to 5, module 2 uses 6 to 8.
    for (int k = 0; k < 3; ++k)
        words[k] = fetch<uint32_t>(LION_PACK_BMS_ID_MODULE_SERIAL + 3 * n + k);
    // An upper byte of 0xFF in the remaining half-word is removed: 0xFF31 becomes 0x31, while
    // 0x4231 stays whole.
    words[2] &= (words[2] & 0xFF00) == 0xFF00 ? 0xFF : 0xFFFF;
}

const char *lion_Pack_BMS_Software_Version_string() {
    std::lock_guard<std::mutex> lock(g_text_mutex);
    // Built from what the mirror holds at the first call and then left unchanged, so the returned
    // pointer keeps showing the same text until a state reset.
    if (!g_software_built) {
        version_text(read<uint16_t>(LION_PACK_BMS_ID_SW_VERSION), g_software_text);
        g_software_built = true;
    }
    return g_software_text;
}

int lion_Pack_BMS_Software_Version() {
    return bcd_value(read<uint16_t>(LION_PACK_BMS_ID_SW_VERSION));
}

const char *lion_Pack_BMS_Hardware_Version_string() {
    const uint16_t value = fetch<uint16_t>(LION_PACK_BMS_ID_HW_VERSION);
    std::lock_guard<std::mutex> lock(g_text_mutex);
    // A zero is taken as no version yet and leaves the earlier text, at first "00.00". The
    // returned pointer is to the shared buffer, so a later call may change what it shows.
    if (value != 0)
        version_text(value, g_hardware_text);
    return g_hardware_text;
}

int lion_Pack_BMS_Hardware_Version() {
    return bcd_value(fetch<uint16_t>(LION_PACK_BMS_ID_HW_VERSION));
}

const char *lion_pack_bms_Firmware_Version_Update() {
    // Must come before the lock below: the getter takes the same mutex, which is not recursive,
    // and calling it with the lock held would deadlock.
    const std::string text = lion_Pack_BMS_Software_Version_string();
    {
        std::lock_guard<std::mutex> lock(g_text_mutex);
        std::snprintf(g_firmware_text, sizeof g_firmware_text, "%s", text.c_str());
    }
    // Compared first, so the parameter is written only when the version differs from the stored
    // one.
    if (parameter_Get_LionBMSFirmwareVersion() != text)
        parameter_Set_LionBMSFirmwareVersion(text.c_str());
    return g_firmware_text;
}

int lion_pack_bms_Fault() {
    return lion_pack_bms_Error_Code(current_flags());
}

void lion_pack_bms_Operate_Flag_Write(uint8_t value) {
    write_u8(LION_PACK_BMS_ID_OPERATE_FLAG, value);
}

void lion_pack_bms_Command_Write() {
    const uint8_t one = 1;
    canmgr_Object_Write(LION_PACK_BMS_ID_COMMAND, &one);
}

void lion_pack_bms_Keep_Alive() {
    const uint8_t zero = 0;
    canmgr_Object_Write_Callback(CANMGR_ID_LION_PACK_KEEP_ALIVE, &zero, lion_pack_bms_Keep_Alive_Done);
}

// Starts the cycle with a delay; the first keep-alive goes out when the timer calls the tick. The
// mirrored mode and the charger latch are put back to their initial state as well.
void lion_pack_bms_Keep_Alive_Start() {
    arm_timer(LION_PACK_BMS_KEEP_ALIVE_MS, lion_pack_bms_Keep_Alive_Tick);
    write_u8(LION_PACK_BMS_ID_MIRROR + 5, MIRROR_INITIAL_MODE);
    canopen_Charger_Flag_Latch_Set(0);
}

void lion_pack_bms_Keep_Alive_Tick() {
    // The timeout is armed before the write goes out. In the other order, a quick completion would
    // set up the next tick only to have it overwritten by this timeout.
    arm_timer(LION_PACK_BMS_ANSWER_TIMEOUT_MS, lion_pack_bms_Keep_Alive_Timeout);
    lion_pack_bms_Keep_Alive();
}

// Ends the answer timeout and schedules the next tick: after the normal interval on success, after
// the answer timeout on failure. For any other object the node state and period stay as they were.
void lion_pack_bms_Keep_Alive_Done(uint16_t index, uint8_t subindex, int result) {
    swtimer_Stop(SWTIMER_LION_PACK);
    if (index == INDEX_KEEP_ALIVE && subindex == SUBINDEX_KEEP_ALIVE) {
        if (result != 0) {
            canopen_BMS_Node_State_Set(CANMGR_NMT_DISCONNECTED);
            swtimer_Set_ms(SWTIMER_LION_PACK, LION_PACK_BMS_ANSWER_TIMEOUT_MS);
        } else {
            canopen_BMS_Node_State_Set(CANMGR_NMT_OPERATIONAL);
            swtimer_Set_ms(SWTIMER_LION_PACK, LION_PACK_BMS_KEEP_ALIVE_MS);
            // A pack that answers for the first time registers itself, which also lets the check
            // below keep the cycle going.
            if (!parameter_Get_LithiumIonBattery_Installed()) {
                log_Syslog(LOG_INFO, "lion pack detected");
                parameter_Set_LithiumIonBattery_Installed(true);
            }
        }
    }
    // Read after the detection above. Without an installed pack a failed write leaves the timer
    // stopped, so the keep-alive cycle ends here.
    if (parameter_Get_LithiumIonBattery_Installed()) {
        swtimer_Set_Callback(SWTIMER_LION_PACK, lion_pack_bms_Keep_Alive_Tick);
        swtimer_Start(SWTIMER_LION_PACK);
    }
}

// Runs when no completion arrived in time. It retries whether or not a pack is marked as
// installed.
void lion_pack_bms_Keep_Alive_Timeout() {
    canopen_BMS_Node_State_Set(CANMGR_NMT_DISCONNECTED);
    arm_timer(LION_PACK_BMS_ANSWER_TIMEOUT_MS, lion_pack_bms_Keep_Alive_Tick);
}

void lion_pack_bms_Charger_Stop() {
    // For another charger make this does nothing, yet callers still record their stop flags.
    if (parameter_Get_ChargerManufacturer() == CHARGER_MANUFACTURER_SPE)
        spe_Charger_Stop();
}

// Inhibiting passes 0 to both hooks and releasing passes 1. Going through this setter keeps the
// flag in step with the hooks, since the discharge ladder decides by the flag.
void lion_pack_bms_Propel_Inhibit_Set(int on) {
    hook_Propel_Throttle_Enable(on ? 0 : 1);
    hook_Propel_Enable_Set(on ? 0 : 1);
    g_propel_inhibited.store(on != 0);
}

// The flag step runs before the supervision so that stages and stops reported by the pack already
// count in the same pass. Supervision also runs while the pack is offline, because it is what
// detects the loss.
void lion_pack_bms_Info_Update() {
    if (lion_pack_bms_Online()) {
        module_scan_step();
        lion_pack_bms_Operate_Flag_Write(1);
        mirror_charge_mode();
        mirror_values();
        flags_to_faults();
    }
    lion_pack_bms_Supervise();
}

void lion_pack_bms_Supervise() {
    if (lion_pack_bms_Online()) {
        // First pass after a loss: the fault is withdrawn and propulsion released before the
        // limits are checked, so a limit still exceeded can inhibit it again at once.
        if (g_can_lost.load()) {
            g_can_lost.store(false);
            fault_Clear(LION_PACK_BMS_FAULT_CAN_LOST);
            lion_pack_bms_Propel_Inhibit_Set(0);
        }
        const int t_max = lion_pack_bms_Temperature_Max();
        const int t_min = lion_pack_bms_Temperature_Min();
        const int cell_mv = lion_pack_bms_Cell_Voltage_1();
        // Any power source other than the charger is treated as discharging.
        if (hook_Power_Source_Detect() != POWER_SOURCE_CHARGER)
            supervise_discharge(t_max, t_min, cell_mv);
        else
            supervise_charge(t_max, t_min, cell_mv);
        return;
    }
    if (!g_can_lost.load() && hook_Battery_Type() == BAT_TYPE_LION_BMS && canmgr_Startup_Grace_Expired() &&
        canmgr_Offline_Check(cCANOPEN_NODE_ID_LION_PACK_BMS)) {
        // Done once per loss; the flag blocks repeats until the pack is back online.
        fault_Set(LION_PACK_BMS_FAULT_CAN_LOST);
        lion_pack_bms_Propel_Inhibit_Set(1);
        g_can_lost.store(true);
    }
    // A pack that answers while another battery is configured becomes the machine's battery.
    if (hook_Battery_Type() != BAT_TYPE_LION_BMS && canmgr_Startup_Grace_Expired() &&
        !canmgr_Offline_Check(cCANOPEN_NODE_ID_LION_PACK_BMS)) {
        // Repeated on each pass until the battery type reads as the lithium pack.
        hook_Lithium_Ion_Configure();
    }
}

// Each flag is loaded on its own, so a query made from another thread during a pass can mix values
// from before and after a change.
lion_pack_bms_State_t lion_pack_bms_State() {
    lion_pack_bms_State_t s;
    s.temperature_stage = g_temperature_stage.load();
    s.propel_inhibited = g_propel_inhibited.load();
    s.charge_temperature_warned = g_charge_temperature_warned.load();
    s.charger_stopped = g_charger_stopped.load();
    s.charge_undertemperature_latched = g_charge_undertemperature.load();
    s.charge_cell_overvoltage_latched = g_charge_cell_overvoltage.load();
    s.discharge_temperature_warned = g_discharge_temperature_warned.load();
    s.discharge_undertemperature_latched = g_discharge_undertemperature.load();
    s.can_lost = g_can_lost.load();
    s.module_scan_done = g_scan_done.load();
    s.module_scan_index = g_scan_index.load();
    return s;
}

// Clears the bookkeeping only: faults already set stay set, the propel hooks are not called and
// the registered hook is kept. The module scan starts over with the pack.
void lion_pack_bms_State_Reset() {
    for (std::atomic<bool> *flag :
         {&g_temperature_stage, &g_propel_inhibited, &g_charge_temperature_warned, &g_charger_stopped,
          &g_charge_undertemperature, &g_charge_cell_overvoltage, &g_discharge_temperature_warned,
          &g_discharge_undertemperature, &g_can_lost, &g_scan_done})
        flag->store(false);
    g_scan_index.store(0);
    std::lock_guard<std::mutex> lock(g_text_mutex);
    g_software_built = false;
    std::snprintf(g_software_text, sizeof g_software_text, "00.00");
    std::snprintf(g_hardware_text, sizeof g_hardware_text, "00.00");
    std::snprintf(g_firmware_text, sizeof g_firmware_text, "00.00");
}

void lion_pack_bms_Info_Hook_Set(lion_pack_bms_Hook_t hook) {
    g_hook.store(hook);
}

void lion_pack_bms_Hook_Register() {
    lion_pack_bms_Info_Hook_Set(lion_pack_bms_Info_Update);
}

void Lion_Pack_BMS_Info_Task() {
    // Loaded once, so the pointer that is tested is the one that is called even if another thread
    // changes the hook in between.
    lion_pack_bms_Hook_t hook = g_hook.load();
    if (hook)
        hook();
    // Reached with or without a hook, so the task checks in even before anything is registered.
    rtos_Task_Checkin(RTOS_SLOT_LION_PACK_BMS_INFO, 1);
}
