/*
 * Answers a request for an object id with one record of machine values. usb_Data_Object_Request
 * finds the id's row in usb_Data_Object_Table, clears a record, writes the header and the layout's
 * presets and lets the row's provider put live values over them. Rows marked for the worker run
 * their provider there on the shared worker_read, and worker_read_ended sends the record once the
 * job is done; the others are built and sent at once. Providers write at fixed byte positions that
 * have to agree with the layout's field text, and bytes they pass over keep their preset.
 */
#include "usb_data_object.h"

#include "usb_data_layout.h"
#include "usb_db.h"
#include "svcworker.h"

#include "actcontrol.h"
#include "boardroot.h"
#include "canmgr.h"
#include "clock.h"
#include "cmdrun.h"
#include "detergent.h"
#include "detperiph.h"
#include "fault.h"
#include "headctrl.h"
#include "hour.h"
#include "il_actuator.h"
#include "il_motor.h"
#include "il_valve.h"
#include "inputs.h"
#include "ionyx.h"
#include "lion_pack_bms.h"
#include "log.h"
#include "machine.h"
#include "parameter_accessors.h"
#include "power.h"
#include "propel.h"
#include "propelctrl.h"
#include "solution.h"
#include "spe.h"
#include "traxo.h"
#include "water.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// The wifi device listing is stopped after this.
const int IW_DEV_LIMIT_MS = 10000;

// Record writers -----------------------------------------------------------------------------------

void put_u8(uint8_t *r, int at, int64_t value)
{
    // Keeps the low 8 bits: -5 goes out as 0xFB. The writers take int64_t so that signed and
    // unsigned getters can share them.
    r[at] = static_cast<uint8_t>(value);
}

void put_u16(uint8_t *r, int at, int64_t value)
{
    // Low byte first: 0x1234 is written as 34 12.
    r[at] = static_cast<uint8_t>(value);
    r[at + 1] = static_cast<uint8_t>(value >> 8);
}

void put_u32(uint8_t *r, int at, int64_t value)
{
    for (int i = 0; i < 4; i++) {
        r[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// A scaled field: the scale byte (decimal places), then the value in width bytes.
void put_scaled(uint8_t *r, int at, int scale, int64_t value, int width = 4)
{
    // Two bits hold the decimal places, 0 to 3. The value 2456 with scale 2 becomes 02 98 09 00 00
    // and stands for 24.56; the whole field takes width + 1 bytes.
    r[at] = static_cast<uint8_t>(scale & 3);
    for (int i = 0; i < width; i++) {
        r[at + 1 + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The bytes of a 12-byte serial number (three words, little-endian, in order), last byte first.
void put_serial_reversed(uint8_t *r, int at, const uint32_t words[3])
{
    for (int i = 0; i < 12; i++) {
        // The lowest byte of words[0] ends up at at + 11 and the highest byte of words[2] at at.
        r[at + 11 - i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
    }
}

// One bit of a fault flag word: status byte/bit of the device's fault status -> flag byte/bit.
struct Flag_Bit {
    uint8_t status_byte;
    uint8_t status_bit;
    uint8_t flag_byte;
    uint8_t flag_bit;
};

// Bytes 0..3 come from the low word and 4..7 from the high word: j = 5 takes bits 8..15 of the
// high word.
uint8_t status_byte(IL_Fault_Flags_t status, int j)
{
    uint32_t half = j < 4 ? status.low : status.high;
    return static_cast<uint8_t>(half >> (8 * (j % 4)));
}

// Sets bits and clears none, so the flag bytes must already be zero or hold their preset. With the
// entry {1, 5, 2, 0}, a status.low of 0x2000 sets bit 0 of r[at + 2]. Status bits without an entry
// in the map are dropped.
template <size_t N> void put_flags(uint8_t *r, int at, IL_Fault_Flags_t status, const Flag_Bit (&map)[N])
{
    for (const Flag_Bit &bit : map) {
        if (status_byte(status, bit.status_byte) & (1u << bit.status_bit)) {
            r[at + bit.flag_byte] |= static_cast<uint8_t>(1u << bit.flag_bit);
        }
    }
}

// The vacuum's flags, which the pumps share.
constexpr Flag_Bit VACUUM_FLAGS[] = {
    {0, 6, 0, 6}, {1, 3, 1, 3}, {1, 2, 1, 2}, {1, 1, 1, 1}, {1, 0, 1, 0}, {0, 7, 0, 7}, {0, 4, 0, 4}, {0, 5, 0, 5},
};
// Differs from the vacuum's table in two places: status byte 1 bit 3 is not passed on, and byte 1
// bit 5 goes to flag byte 2 bit 0.
constexpr Flag_Bit SCRUB_MOTOR_FLAGS[] = {
    {0, 6, 0, 6}, {1, 2, 1, 2}, {1, 1, 1, 1}, {1, 0, 1, 0}, {0, 7, 0, 7}, {0, 4, 0, 4}, {0, 5, 0, 5}, {1, 5, 2, 0},
};
constexpr Flag_Bit VALVE_FLAGS[] = {
    {0, 6, 0, 6}, {1, 2, 1, 2}, {1, 1, 1, 1}, {1, 0, 1, 0}, {0, 7, 0, 7}, {0, 4, 0, 4}, {0, 5, 0, 5},
};
// The breaker bit comes from its own getter (flag byte 1 bit 3).
constexpr Flag_Bit ACTUATOR_FLAGS[] = {
    {1, 7, 0, 6}, {1, 2, 1, 2}, {1, 1, 1, 1}, {2, 0, 1, 7}, {0, 7, 0, 7},
};
// Three status bits share flag byte 0 bit 7: byte 0 bit 7, byte 2 bit 1 and byte 2 bit 2. One of
// them is enough to set it, and the record does not tell which it was.
constexpr Flag_Bit CELL_FLAGS[] = {
    {1, 7, 0, 6}, {1, 1, 1, 1}, {1, 0, 1, 7}, {0, 7, 0, 7}, {2, 1, 0, 7}, {2, 2, 0, 7},
};
constexpr Flag_Bit WCM_PUMP_FLAGS[] = {{1, 1, 1, 1}, {1, 0, 1, 0}};
constexpr Flag_Bit OPERATION_FLAGS[] = {{2, 1, 2, 1}, {2, 2, 2, 2}};

// Writes the header and the layout's preset.
void preset(const usb_Data_Layout_t &layout, uint16_t id, uint8_t *r)
{
    r[0] = 1;
    // Counts the bytes that follow this one: a 61-byte record carries 59.
    r[1] = static_cast<uint8_t>(layout.length - 2);
    r[2] = 0;
    r[3] = layout.format;
    put_u16(r, 4, id);
    const char *text = layout.fields;
    usb_Data_Field_t field;
    // Stops at the end of the text or at the first part that does not read as a field; what comes
    // after that part gets no preset and stays zero.
    while (usb_Data_Field_Next(&text, &field) == 1) {
        if (!field.has_preset) {
            continue;
        }
        for (unsigned n = 0; n < field.count; n++) {
            // Repeated fields lie back to back: an s32 field at byte 7 is 5 bytes wide, so its
            // third repeat starts at 7 + 2 * 5 = 17.
            int at = static_cast<int>(field.at + n * field.width);
            switch (field.kind) {
            case USB_DATA_S8:
                // Scaled presets get scale 0, so the number in the text counts whole units until a
                // provider writes its own scale byte.
                put_scaled(r, at, 0, field.preset, 1);
                break;
            case USB_DATA_S16:
                put_scaled(r, at, 0, field.preset, 2);
                break;
            case USB_DATA_S32:
                put_scaled(r, at, 0, field.preset, 4);
                break;
            default:
                for (unsigned i = 0; i < field.width; i++) {
                    r[at + static_cast<int>(i)] = static_cast<uint8_t>(field.preset >> (8 * i));
                }
                break;
            }
        }
    }
}

// Providers -----------------------------------------------------------------------------------------

constexpr uint32_t FAULT_BUFFER = 20;   // the registry's most active faults
// Twelve codes of two bytes fill bytes 7..30.
constexpr uint32_t FAULTS_CARRIED = 12;

void faults(uint16_t, uint8_t *r)
{
    uint16_t codes[FAULT_BUFFER] = {};
    uint32_t count = fault_Count();
    fault_Get_List(codes);
    uint32_t carried = count < FAULTS_CARRIED ? count : FAULTS_CARRIED;
    // Reports the number of codes in the record, not the number of active faults: with 15 active
    // it says 12.
    put_u8(r, 6, carried);
    for (uint32_t i = 0; i < carried; i++) {
        put_u16(r, 7 + 2 * static_cast<int>(i), codes[i]);
    }
}

void battery(uint16_t, uint8_t *r)
{
    put_scaled(r, 6, 2, power_Battery_Voltage());
    put_u8(r, 11, power_Battery_Type());
    put_scaled(r, 12, 0, power_Battery_Level());
    const char *profile = parameter_BatteryProfile_To_String(parameter_Get_BatteryProfile());
    // strtol takes the leading digits of the profile's text and gives 0 when it does not start
    // with a number; a null text gives 0 as well.
    put_u8(r, 17, profile != nullptr ? std::strtol(profile, nullptr, 10) : 0);
}

void hour_meters(uint16_t, uint8_t *r)
{
    for (uint32_t meter = 0; meter < 7; meter++) {
        // Meter n starts at 7 + 5 * n, so the seven fields take bytes 7..41. Byte 6 keeps its
        // preset.
        put_scaled(r, 7 + 5 * static_cast<int>(meter), 1, hour_Meter_Tenth_Hours(meter));
    }
}

void valve(uint16_t, uint8_t *r)
{
    put_u8(r, 6, IL_Valve_State());
    put_flags(r, 7, IL_Valve_Fault_Status(), VALVE_FLAGS);
    put_scaled(r, 11, 2, IL_Valve_Current());
}

// The motor-type devices of format 1.
struct Motor_Row {
    uint16_t id;
    uint8_t (*state)();
    uint16_t (*current)();
    uint16_t (*duty)();
    uint16_t (*voltage)();
    IL_Fault_Flags_t (*faults)();
    // Decimal places of the current: a raw 123 reads as 12.3 with scale 1 and as 1.23 with scale
    // 2.
    uint8_t current_scale;
    bool scrub_motor_flags;
    uint16_t (*supply)(); // bytes 32..36, or none
};

// Turns a getter that fills a structure through a pointer into the by-value form that motor_rows
// needs.
IL_Fault_Flags_t ionyx_pump_faults()
{
    IL_Fault_Flags_t flags{};
    ionyx_IonyxPump_Fault_Status(&flags);
    return flags;
}

// Row 303 differs from the others: its voltage field takes the configured voltage, and it alone
// has a supply getter for bytes 32..36.
const Motor_Row motor_rows[] = {
    {150, IL_Vac_State, IL_Vac_Current, IL_Vac_Duty_Cycle, IL_Vac_Output_Voltage, IL_Vac_Fault_Status, 2, false,
     nullptr},
    {188, IL_Motor_State, IL_Motor_Current, IL_Motor_Duty_Cycle, IL_Motor_Output_Voltage, IL_Motor_Fault_Status, 1,
     true, nullptr},
    {303, ionyx_IonyxPump_State, ionyx_IonyxPump_Current, ionyx_IonyxPump_Duty_Cycle,
     ionyx_IonyxPump_Configured_Voltage, ionyx_pump_faults, 2, false, ionyx_IonyxPump_Battery_Voltage},
    {304, IL_H2OPump_State, IL_H2OPump_Current, IL_H2OPump_Duty_Cycle, IL_H2OPump_Output_Voltage,
     IL_H2OPump_Fault_Status, 2, false, nullptr},
    {305, IL_DPump_State, IL_DPump_Current, IL_DPump_Duty_Cycle, IL_DPump_Output_Voltage, IL_DPump_Fault_Status, 2,
     false, nullptr},
};

// The row of the id supplies the getters, so a further device of this format needs a row and no
// code. An id without a row leaves the record at its preset.
void motor(uint16_t id, uint8_t *r)
{
    for (const Motor_Row &m : motor_rows) {
        if (m.id != id) {
            continue;
        }
        put_u8(r, 6, m.state());
        if (m.scrub_motor_flags) {
            put_flags(r, 7, m.faults(), SCRUB_MOTOR_FLAGS);
        } else {
            put_flags(r, 7, m.faults(), VACUUM_FLAGS);
        }
        put_scaled(r, 11, m.current_scale, m.current());
        put_scaled(r, 16, 1, m.duty());
        put_scaled(r, 21, 2, m.voltage());
        if (m.supply != nullptr) {
            put_scaled(r, 32, 2, m.supply());
        }
    }
}

// The inputs of format 8 and their input slots.
const struct {
    uint16_t id;
    int slot;
} input_rows[] = {
    {10000, 17}, {10002, 14}, {10012, 20}, {10023, 21}, {10024, 16}, {10025, 18}, {10026, 19}, {10027, 23},
};

void switches(uint16_t id, uint8_t *r)
{
    // These ids are settled here and return; the others go on to the slot table.
    switch (id) {
    case 217:
        put_u8(r, 6, detperiph_Float_Switch_Raw());
        put_u8(r, 7, detperiph_Float_Switch());
        return;
    case 10100:
        put_scaled(r, 8, 1, detperiph_Potentiometer());
        return;
    case 10003:
    case 10009:
        return; // the preset alone
    }
    for (const auto &input : input_rows) {
        if (input.id == id) {
            put_u8(r, 6, inputs_State_Raw(input.slot));
            put_u8(r, 7, inputs_State(input.slot));
        }
    }
    // 10027 is in input_rows too, so its two switch bytes are written by now and the mode is added
    // behind them.
    if (id == 10027) {
        put_scaled(r, 8, 0, water_Battery_ABW_Mode());
    }
}

void actuator(uint16_t, uint8_t *r)
{
    put_u8(r, 6, IL_Actuator_State());
    put_flags(r, 7, IL_Actuator_Fault_Status(), ACTUATOR_FLAGS);
    if (IL_Actuator_Breaker_Tripped()) {
        // The flag field starts at r[7], so its byte 1 is r[8].
        r[8] |= 1u << 3;
    }
    // Read once, so that the duty field and the voltage computed from it agree.
    uint16_t duty = IL_Actuator_Duty_Cycle();
    put_scaled(r, 11, 2, IL_Actuator_Current());
    put_scaled(r, 16, 1, duty);
    // Tenths of a percent times hundredths of a volt, divided by 1000, give hundredths of a volt:
    // 500 (50.0 %) of 2400 (24.00 V) is 1200 (12.00 V). The cast makes the product 64 bits wide
    // before the division.
    put_scaled(r, 21, 2, static_cast<int64_t>(duty) * power_Battery_Voltage() / 1000);
    put_u8(r, 26, IL_Actuator_Direction());
    put_u8(r, 27, IL_Actuator_Position());
}

void ionyx_inputs(uint16_t, uint8_t *r)
{
    put_u8(r, 6, ionyx_Input_Bit0_Is_Set());
    put_u8(r, 7, ionyx_Pressure_Is_Tripped());
}

void cell(uint16_t, uint8_t *r)
{
    IL_Fault_Flags_t flags{};
    ionyx_Cell_Fault_Status(&flags);
    put_u8(r, 6, ionyx_Cell_State());
    put_flags(r, 7, flags, CELL_FLAGS);
    put_scaled(r, 11, 2, ionyx_Cell_Current());
    put_scaled(r, 16, 1, ionyx_Cell_Duty_Cycle());
    put_u8(r, 26, ionyx_Cell_Is_Direction_A());
}

void wcm_pump(uint16_t, uint8_t *r)
{
    IL_Fault_Flags_t flags{};
    ionyx_wcmPump_Fault_Status(&flags);
    put_u8(r, 6, ionyx_wcmPump_State());
    put_flags(r, 7, flags, WCM_PUMP_FLAGS);
}

void detergent(uint16_t, uint8_t *r)
{
    put_u8(r, 6, detergent_Mode());
    put_scaled(r, 11, 1, detergent_Configured_Period());
    put_scaled(r, 16, 1, detergent_Configured_Duty_Cycle());
    put_scaled(r, 21, 1, detergent_Flow_Rate());
    put_scaled(r, 26, 1, detergent_Time_Remaining());
}

void solution(uint16_t, uint8_t *r)
{
    put_u8(r, 6, solution_Is_Running());
    // Scale 2 here, but scale 1 for the period in detergent(): a raw 150 reads as 1.50 in this
    // record and as 15.0 in that one.
    put_scaled(r, 11, 2, solution_Configured_Period());
    put_scaled(r, 16, 1, solution_Configured_Duty_Cycle());
}

// Bytes 7..10 and 16..20 are passed over and keep their preset; the usage figures are whole
// numbers with scale 0.
void wcm(uint16_t, uint8_t *r)
{
    put_u8(r, 6, ionyx_WCM_Is_Running());
    put_scaled(r, 11, 2, ionyx_WCM_Conditioner_Period());
    put_scaled(r, 21, 0, ionyx_WCM_Usage_Minutes());
    put_scaled(r, 26, 0, ionyx_WCM_Usage_Gallons());
    put_scaled(r, 31, 0, ionyx_WCM_Usage_Calendar());
}

void operation(uint16_t, uint8_t *r)
{
    IL_Fault_Flags_t flags{};
    ionyx_Operation_Fault_Status(&flags);
    put_u8(r, 6, ionyx_Operation_State());
    put_flags(r, 7, flags, OPERATION_FLAGS);
    put_u8(r, 11, ionyx_Pump_Control_State());
    // Three decimal places: a raw 1250 reads as 1.250.
    put_scaled(r, 12, 3, ionyx_Operation_Pump_Flow_Rate());
    put_scaled(r, 17, 2, ionyx_Operation_Configured_Cell_Current());
    put_scaled(r, 22, 1, ionyx_Operation_Treated_Gallons());
}

void machine(uint16_t, uint8_t *r)
{
    put_u8(r, 6, machine_State());
    put_u8(r, 11, machine_One_Step_Enabled());
}

enum { POSITION_CONTROL_SCALE = 0xFC }; // the scale byte of object 30013's field at byte 23

// Serves two sources: 30013 reads actcontrol, and another id bound to it reads headctrl, which
// leaves the bytes from 22 on at their preset.
void position(uint16_t id, uint8_t *r)
{
    if (id == 30013) {
        put_u8(r, 6, actcontrol_State());
        put_u8(r, 21, actcontrol_Position_Target());
        put_u8(r, 22, actcontrol_Position());
        // Written directly because put_scaled keeps two bits of the scale and would turn 0xFC into
        // 0. The value bytes behind it keep their preset.
        r[23] = POSITION_CONTROL_SCALE;
    } else {
        put_u8(r, 6, headctrl_State());
        put_u8(r, 21, headctrl_Target());
    }
}

void propel_control(uint16_t, uint8_t *r)
{
    put_u8(r, 8, propelctrl_Direction());
    put_u8(r, 9, propelctrl_Active());
    put_u8(r, 32, propelctrl_Operator_Present());
    put_u8(r, 33, propelctrl_State());
}

// Bytes 8 and 9 hold direction and activity as in propel_control, but read from propel instead of
// propelctrl. Bytes 20..24 keep their preset.
void propel_drive(uint16_t, uint8_t *r)
{
    put_u16(r, 6, traxo_Error());
    put_u8(r, 8, propel_Direction_Is_Forward());
    put_u8(r, 9, propel_Is_Active());
    put_scaled(r, 10, 1, propel_Throttle());
    put_scaled(r, 15, 1, propel_Drive_PWM());
    put_scaled(r, 25, 1, propel_Speed_Limit());
}

void pack(uint16_t, uint8_t *r)
{
    put_u8(r, 6, lion_pack_bms_Num_Modules());
    put_scaled(r, 7, 1, lion_pack_bms_Pack_Value_1(), 2);
    put_scaled(r, 10, 1, lion_pack_bms_Pack_Value_2(), 2);
    put_u16(r, 13, lion_pack_bms_Pack_Value_4());
    put_scaled(r, 15, 1, lion_pack_bms_Request_Charge_Current_Req(), 2);
    put_scaled(r, 18, 1, lion_pack_bms_Charge_Discharge_Current(), 2);
    put_scaled(r, 21, 2, lion_pack_bms_Battery_Voltage(), 2);
    put_scaled(r, 24, 2, lion_pack_bms_Cell_Voltage_3(), 2);
    put_u8(r, 27, lion_pack_bms_SOC());
    put_scaled(r, 28, 2, lion_pack_bms_Counter_5346(), 2);
    put_scaled(r, 31, 0, lion_pack_bms_Cell_Voltage_2(), 2);
    put_scaled(r, 34, 0, lion_pack_bms_Cell_Voltage_1(), 2);
    put_scaled(r, 37, 1, lion_pack_bms_Pack_Limit_3(), 2);
    put_scaled(r, 40, 1, lion_pack_bms_Maximum_Charge_Current(), 2);
    put_u8(r, 43, lion_pack_bms_Temperature_Max());
    put_u8(r, 44, lion_pack_bms_Temperature_Min());
    put_u8(r, 45, lion_pack_bms_Battery_Status());
    put_u8(r, 46, lion_pack_bms_Buzzer_Status());
    put_scaled(r, 53, 0, lion_pack_bms_Battery_Pack_Max_Cell_Temp(), 1);
    put_scaled(r, 55, 0, lion_pack_bms_Max_BusBar_Temp(), 1);
}

void pack_identity(uint16_t, uint8_t *r)
{
    uint32_t serial[3] = {};
    lion_pack_bms_Serial_Number(serial);
    put_scaled(r, 6, 2, lion_Pack_BMS_Software_Version(), 2);
    put_scaled(r, 9, 2, lion_Pack_BMS_Hardware_Version(), 2);
    put_u32(r, 12, lion_pack_bms_Date_Code());
    // Takes bytes 16..27, which is why the module count follows at 28.
    put_serial_reversed(r, 16, serial);
    put_u8(r, 28, lion_pack_bms_Num_Modules());
}

void cell_module(uint16_t id, uint8_t *r)
{
    // The getters receive this number as it comes out, so an id bound to this provider has to be
    // 35003 or higher.
    const int n = id - 35002; // 35003 is module 1
    uint32_t serial[3] = {};
    lion_pack_bms_Cell_Module_Serial_Number(n, serial);
    put_scaled(r, 6, 2, lion_pack_bms_Cell_Module_HW_Version(n), 2);
    put_u32(r, 9, lion_pack_bms_Cell_Module_Date_Code(n));
    put_serial_reversed(r, 13, serial);
    put_scaled(r, 25, 2, lion_pack_bms_Cell_Module_Voltage(n), 2);
}

// 3600 s / 100: dividing seconds by 36 gives hundredths of an hour, so 7200 s become 200, that is
// 2.00 h. The integer division drops a rest below 36 s.
enum { SECONDS_PER_HUNDREDTH_HOUR = 36 };

void pack_history(uint16_t, uint8_t *r)
{
    put_u32(r, 6, lion_pack_bms_Cumulative_Total_AHr_Charged());
    put_u32(r, 10, lion_pack_bms_Cumulative_Total_AHr_Discharged());
    put_u32(r, 14, lion_pack_bms_Counter_5343());
    put_u32(r, 18, lion_pack_bms_Counter_5344());
    put_u16(r, 22, lion_pack_bms_Num_Shutdowns());
    put_u16(r, 24, lion_pack_bms_Num_Charge_Cycles());
    // A plain 32-bit number without a scale byte, so the reader has to know that it counts
    // hundredths of an hour. Bytes 26 and 27 keep their preset.
    put_u32(r, 28, lion_pack_bms_Total_Operational_Time() / SECONDS_PER_HUNDREDTH_HOUR);
    put_scaled(r, 32, 2, lion_pack_bms_Pack_Limit_1(), 2);
    put_scaled(r, 35, 2, lion_pack_bms_Pack_Limit_2(), 2);
    put_scaled(r, 38, 1, lion_pack_bms_Pack_Limit_3(), 2);
    put_scaled(r, 41, 1, lion_pack_bms_Maximum_Charge_Current(), 2);
    put_scaled(r, 44, 0, lion_pack_bms_Battery_Pack_Max_Cell_Temp(), 1);
    put_scaled(r, 46, 0, lion_pack_bms_Max_BusBar_Temp(), 1);
}

void pack_faults(uint16_t, uint8_t *r)
{
    for (int n = 1; n <= 10; n++) {
        // The getters count from 1 and an entry takes 5 bytes, a code and a time: entry 1 starts
        // at byte 6, entry 10 at byte 51 and ends at 55.
        const int at = 6 + 5 * (n - 1);
        put_u8(r, at, lion_pack_bms_Fault_Code(n));
        put_u32(r, at + 1, lion_pack_bms_Fault_Time(n) / SECONDS_PER_HUNDREDTH_HOUR);
    }
}

// The pack's event counters in the order of bytes 7..23.
int (*const pack_event_counters[])() = {
    lion_pack_bms_Count_Over_Voltage_Warning,
    lion_pack_bms_Count_Under_Voltage_Warning,
    lion_pack_bms_Count_Over_Current_Discharge_Warning,
    lion_pack_bms_Count_Over_Current_Charge_Warning,
    lion_pack_bms_Count_Lo_Temp_Charge_Warning,
    lion_pack_bms_Count_Hi_Temp_Charge_Warning,
    lion_pack_bms_Count_Lo_Temp_Discharge_Warning,
    lion_pack_bms_Count_Hi_Temp_Discharge_Warning,
    lion_pack_bms_Count_Cell_Over_Volt_Protection,
    lion_pack_bms_Count_Cell_Under_Volt_Protection,
    lion_pack_bms_Count_Over_Current_Charge_Protection,
    lion_pack_bms_Count_Over_Current_Discharge_Protection,
    lion_pack_bms_Count_Abnormal_Charger_Protection,
    lion_pack_bms_Count_Lo_Temp_Charge_Protection,
    lion_pack_bms_Count_Hi_Temp_Charge_Protection,
    lion_pack_bms_Count_Lo_Temp_Discharge_Protection,
    lion_pack_bms_Count_Hi_Temp_Discharge_Protection,
};

// The position in pack_event_counters is the position in the record, so a counter moved or
// inserted there shifts the bytes behind it. The 17 entries end at byte 23. Current warnings list
// discharge before charge, current protections the other way round.
void pack_events(uint16_t, uint8_t *r)
{
    int at = 7;
    for (int (*counter)() : pack_event_counters) {
        put_u8(r, at++, counter());
    }
}

enum {
    CHARGER_FORMAT_DELTAQ = 15, // with ChargerManufacturer at index 0
    CHARGER_FAULT = 1,          // classes of spe_Charger_Fault_Check
    CHARGER_FAULT_STOP = 2,
    CHARGER_FAULT_BATTERY = 3,
};

void charger(uint16_t, uint8_t *r)
{
    if (parameter_Get_ChargerManufacturer() == 0) {
        // Replaces the format byte from the layout, which works because the provider runs after
        // preset().
        r[3] = CHARGER_FORMAT_DELTAQ;
    }
    // Read once, as the class feeds bytes 7 and 8. Class 1 sets byte 7 to 0x02; class 2 adds 0x04
    // and class 3 adds 0x02 to the phase byte. A phase of 0x01 with class 2 goes out as 0x05.
    const int fault = spe_Charger_Fault_Check();
    put_u8(r, 6, spe_Charger_Is_Complete());
    put_u8(r, 7, fault == CHARGER_FAULT ? 1u << 1 : 0);
    uint8_t phase = spe_Charger_Current_Phase();
    if (fault == CHARGER_FAULT_STOP) {
        phase |= 1u << 2;
    }
    if (fault == CHARGER_FAULT_BATTERY) {
        phase |= 1u << 1;
    }
    put_u8(r, 8, phase);
    put_u8(r, 10, spe_Charger_Battery_Profile());
    put_u8(r, 11, spe_Charger_Profile());
    put_scaled(r, 12, 1, spe_Charger_Elapsed_Time(), 2);
    put_scaled(r, 15, 1, spe_Charger_Output_Current(), 2);
    put_scaled(r, 18, 1, spe_Charger_Output_Voltage(), 2);
    put_scaled(r, 21, 0, spe_Charger_Temp(), 2);
    put_scaled(r, 24, 0, spe_Charger_Ah(), 2);
    put_scaled(r, 27, 1, spe_Charger_Battery_Voltage_Min(), 2);
    put_scaled(r, 30, 1, spe_Charger_Battery_Voltage_Max(), 2);
    put_scaled(r, 33, 0, spe_Charger_Battery_Temp_Start(), 2);
}

// Object 40030: cellular and network.
enum {
    // The same number as ping's own exit status for no reply, so a host that could not be tried
    // reads like one that did not answer.
    PING_NOT_BUILT = 1,
    PING_DEADLINE_S = 5,
    PING_RUNNER_LIMIT_MS = 10000, // only when the tool ignores its own deadline
    REGISTERED_HOME = 1,
    REGISTERED_ROAMING = 5,
    REGISTRATION_STATUS_LAST = 5,
    SIGNAL_UNKNOWN = 99,
};

// One ping of the host, its output dropped: the tool's exit status, or PING_NOT_BUILT when no
// command can be formed from the host text (empty, or read as an option by the tool).
int ping_host(const std::string &host)
{
    if (host.empty() || host[0] == '-') {
        log_Syslog(LOG_ERR, "Failed to build ping command.");
        return PING_NOT_BUILT;
    }
    std::string dropped;
    // One probe with ping's own 5 s deadline, which lies inside the runner's 10 s, so ping
    // normally ends by itself and its exit status comes back; 0 means that the host answered.
    int status = cmd_Run({"ping", "-c", "1", "-w", std::to_string(PING_DEADLINE_S), host}, PING_RUNNER_LIMIT_MS,
                         &dropped);
    // A status that does not fit in one byte becomes 1 here; put_u8 would otherwise cut -1 to 255.
    return status >= 0 && status <= 255 ? status : PING_NOT_BUILT;
}

// Signal bars from the modem's 0..31 scale (99 unknown).
int signal_bars(int registration, int strength)
{
    // 99 has to be caught here, because the last line would turn it into five bars.
    if ((registration != REGISTERED_HOME && registration != REGISTERED_ROAMING) || strength <= 1 ||
        strength == SIGNAL_UNKNOWN) {
        return 0;
    }
    if (strength <= 7) {
        return 1;
    }
    if (strength <= 14) {
        return 2;
    }
    if (strength <= 19) {
        return 3;
    }
    // On a registered modem strength 15 gives 3 bars, 20 gives 4 and 27 gives 5.
    return strength <= 26 ? 4 : 5;
}

// The ping runs first and can hold the provider for seconds. A modem that is not registered
// reports signal 99 whatever strength is stored: registration 2 with strength 20 gives byte 7 = 2,
// byte 8 = 0 and byte 11 = 99.
void network(uint16_t, uint8_t *r)
{
    put_u8(r, 6, ping_host(parameter_Get_PingAddress()));
    const int registration = parameter_Get_CellRegistrationStatus();
    const int strength = parameter_Get_CellSignalStrength();
    const bool registered = registration == REGISTERED_HOME || registration == REGISTERED_ROAMING;
    // 0xFF stands for a status outside 0..5.
    put_u8(r, 7, registration >= 0 && registration <= REGISTRATION_STATUS_LAST ? registration : 0xFF);
    put_u8(r, 8, signal_bars(registration, strength));
    put_u8(r, 9, parameter_Get_Telemetry_Installed());
    put_u8(r, 10, parameter_Get_CellEnable());
    put_u8(r, 11, registered ? strength : SIGNAL_UNKNOWN);
    put_u8(r, 12, parameter_Get_ModemModel());
}

void utc_clock(uint16_t, uint8_t *r)
{
    // One reading serves the five fields, so they belong to the same moment even when the hour or
    // the day changes during the call.
    time_t now = static_cast<time_t>(clock_Realtime_s());
    struct tm utc {};
    gmtime_r(&now, &utc);
    put_u32(r, 6, utc.tm_min);
    put_u32(r, 10, utc.tm_hour);
    put_u32(r, 14, utc.tm_mday);
    // tm_mon counts from 0 and tm_year from 1900: December is 11 + 1, and a tm_year of 126 becomes
    // 2026.
    put_u32(r, 18, utc.tm_mon + 1);
    put_u32(r, 22, static_cast<int64_t>(utc.tm_year) + 1900);
}

// Object 40033: the wifi interface and the last wifi scan.
const char WIFI_CONNECTED_PATH[] = "/tmp/dashboard_wifi_connected";
const char WIFI_SCAN_PATH[] = "/tmp/dashboard_scan";

// Writes the lines of "iw dev" that mention wlan0 into the connected file: 1 when there is one.
int wifi_present()
{
    std::string devices;
    // The status is not looked at: a run that leaves no output yields no line and therefore 0.
    cmd_Run({"iw", "dev"}, IW_DEV_LIMIT_MS, &devices);
    std::string kept;
    size_t start = 0;
    while (start < devices.size()) {
        size_t end = devices.find('\n', start);
        // Takes the newline into the line, so start moves on by at least one byte per round. A
        // last line without a newline runs to the end of the output and gets one when it is kept.
        size_t next = end == std::string::npos ? devices.size() : end + 1;
        std::string line = devices.substr(start, next - start);
        if (line.find("wlan0") != std::string::npos) {
            kept += line;
            if (kept.back() != '\n') {
                kept += '\n';
            }
        }
        start = next;
    }
    std::string path = boardroot_Path(WIFI_CONNECTED_PATH);
    // O_TRUNC empties the file even when no line was kept, so an old listing does not stay behind.
    // O_NOFOLLOW makes the open fail when the path itself is a symbolic link. A failed open does
    // not change the result, which comes from kept.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t written = write(fd, kept.data(), kept.size());
        (void)written;
        close(fd);
    }
    return kept.empty() ? 0 : 1;
}

// The newlines of the last scan result; 0 when there is none.
uint32_t scan_lines()
{
    std::string path = boardroot_Path(WIFI_SCAN_PATH);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    uint32_t lines = 0;
    char chunk[4096];
    ssize_t got;
    // An interrupted read gives -1, the inner loop then runs zero times and the read is repeated.
    // Another error ends the loop with the newlines found so far.
    while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        for (ssize_t i = 0; i < got; i++) {
            lines += chunk[i] == '\n';
        }
    }
    close(fd);
    return lines;
}

void wifi(uint16_t, uint8_t *r)
{
    put_u8(r, 6, wifi_present());
    put_u32(r, 7, scan_lines());
}

// Node presence: the node of an id and when its check applies.
enum Presence_t {
    PRESENCE_ON_CHARGER,   // power source 2
    PRESENCE_ON_KEY,       // power source 1
    PRESENCE_PACK,         // battery type 6
    PRESENCE_ALWAYS_ZERO,  // byte 6 is 0
    PRESENCE_NONE,         // byte 6 keeps its preset
};

enum {
    POWER_SOURCE_KEY_SWITCH = 1,
    POWER_SOURCE_CHARGER = 2,
    BATTERY_TYPE_PACK = 6,
};

// 50013 and 50058 watch the same node. The rows with node 0 are settled by their check without
// asking canmgr, so that 0 is not used.
const struct {
    uint16_t id;
    uint8_t node;
    Presence_t check;
} presence_rows[] = {
    {50007, cCANOPEN_NODE_ID_SPE_CHARGER, PRESENCE_ON_CHARGER},
    {50011, cCANOPEN_NODE_ID_SCRUB_CONTROLLER, PRESENCE_ON_KEY},
    {50013, cCANOPEN_NODE_ID_IONYX, PRESENCE_ON_KEY},
    {50058, cCANOPEN_NODE_ID_IONYX, PRESENCE_ON_KEY},
    {50023, cCANOPEN_NODE_ID_BATTERY_WATERING, PRESENCE_ON_KEY},
    {50025, cCANOPEN_NODE_ID_LION_PACK_BMS, PRESENCE_PACK},
    {50026, cCANOPEN_NODE_ID_LION_PACK_BMS, PRESENCE_PACK},
    {50027, cCANOPEN_NODE_ID_LION_PACK_BMS, PRESENCE_PACK},
    {50028, cCANOPEN_NODE_ID_LION_PACK_BMS, PRESENCE_PACK},
    {50029, cCANOPEN_NODE_ID_LION_PACK_BMS, PRESENCE_PACK},
    {50030, cCANOPEN_NODE_ID_LION_PACK_BMS, PRESENCE_PACK},
    {50010, 0, PRESENCE_ALWAYS_ZERO},
    {50017, 0, PRESENCE_ALWAYS_ZERO},
    {50018, 0, PRESENCE_ALWAYS_ZERO},
    {50012, 0, PRESENCE_NONE},
    {50019, 0, PRESENCE_NONE},
};

void node_presence(uint16_t id, uint8_t *r)
{
    for (const auto &row : presence_rows) {
        if (row.id != id) {
            continue;
        }
        // While the row's condition does not hold, byte 6 keeps its preset, so a node is not
        // judged under a power source or battery type its check does not name.
        bool applies = false;
        switch (row.check) {
        case PRESENCE_ON_CHARGER:
            applies = power_Source() == POWER_SOURCE_CHARGER;
            break;
        case PRESENCE_ON_KEY:
            applies = power_Source() == POWER_SOURCE_KEY_SWITCH;
            break;
        case PRESENCE_PACK:
            applies = power_Battery_Type() == BATTERY_TYPE_PACK;
            break;
        case PRESENCE_ALWAYS_ZERO:
            r[6] = 0;
            return;
        case PRESENCE_NONE:
            return;
        }
        if (applies) {
            // 1 means that the node is offline, 0 that it is not.
            r[6] = canmgr_Offline_Check(row.node) ? 1 : 0;
        }
        return;
    }
}

// The object read on the service worker, with its record; the main thread takes it back once the
// job has ended.
struct Worker_Read {
    uint16_t id;
    usb_Data_Provider_t provider;
    uint8_t record[USB_DATA_RECORD_SIZE];
};

// One instance for the whole module: between the submit and a successful svcworker_Take the worker
// may write to it, so the main thread has to leave it alone in that time.
Worker_Read worker_read;

// Header and presets are in the record before the job is submitted, so the provider call is what
// remains for the worker.
int run_worker_read(void *context)
{
    Worker_Read *read = static_cast<Worker_Read *>(context);
    read->provider(read->id, read->record);
    return 1;
}

svcworker_Job_t worker_job = {run_worker_read, &worker_read, SVCWORKER_IDLE, 0};

// Given to usb_DB_Hold as its check: 0 while the job is not finished, 1 after the record was sent.
// The record is read after svcworker_Take has returned the job, since the provider could still be
// writing before that.
int worker_read_ended()
{
    int result = 0;
    if (!svcworker_Take(&worker_job, &result)) {
        return 0;
    }
    usb_DB_Send(worker_read.record);
    return 1;
}

} // namespace

// Row 0 is a blank, which frees 0 to mean that an id was not found; row n belongs to entry n - 1
// of usb_Data_Object_Layouts, as both come from the same list. MAIN and WORKER are defined around
// the include to turn the list's last column into the on_worker value 0 or 1.
const usb_Data_Object_t usb_Data_Object_Table[USB_DATA_OBJECT_ROWS] = {
    {0, nullptr, 0, 0},
#define USB_DATA_OBJECT(id, layout, provider, where)                                                                   \
    {id, provider, USB_DATA_LAYOUT_##layout, where},
#define MAIN 0
#define WORKER 1
#include "usb_data_objects.def"
#undef MAIN
#undef WORKER
#undef USB_DATA_OBJECT
};

void usb_Data_Object_Init()
{
    usb_DB_Init(usb_Data_Object_Request);
}

int usb_Data_Object_Find(uint16_t id)
{
    // Starts behind the blank row, so its null provider is not reached through a search for id 0.
    for (int row = 1; row < USB_DATA_OBJECT_ROWS; row++) {
        if (usb_Data_Object_Table[row].id == id) {
            return row;
        }
    }
    return 0;
}

// Runs the provider on the caller's thread without looking at on_worker, so a slow object holds
// its caller. The record must have room for USB_DATA_RECORD_SIZE bytes, which are cleared even
// when the layout is shorter; the result is the layout's length, or 0 for an unknown id.
int usb_Data_Object_Build(uint16_t id, uint8_t *record)
{
    int row = usb_Data_Object_Find(id);
    if (row == 0) {
        return 0;
    }
    const usb_Data_Object_t &object = usb_Data_Object_Table[row];
    const usb_Data_Layout_t &layout = usb_Data_Layouts[object.layout];
    std::memset(record, 0, USB_DATA_RECORD_SIZE);
    // Clear, preset, provider is a fixed order: the provider's values have to replace the presets,
    // and put_flags adds its bits to what it finds.
    preset(layout, id, record);
    object.provider(id, record);
    return layout.length;
}

void usb_Data_Object_Request(uint16_t id)
{
    int row = usb_Data_Object_Find(id);
    if (row == 0) {
        // An unknown id ends here without a record being sent.
        return;
    }
    const usb_Data_Object_t &object = usb_Data_Object_Table[row];
    if (!object.on_worker) {
        uint8_t record[USB_DATA_RECORD_SIZE];
        usb_Data_Object_Build(id, record);
        usb_DB_Send(record);
        return;
    }
    // The same steps as in usb_Data_Object_Build up to the provider call. They come before the
    // submit because the worker may start on the record as soon as it has the job.
    std::memset(worker_read.record, 0, sizeof worker_read.record);
    preset(usb_Data_Layouts[object.layout], id, worker_read.record);
    worker_read.id = id;
    worker_read.provider = object.provider;
    // The hold follows an accepted job, as worker_read_ended returns 1 only after it has taken a
    // finished job back.
    if (svcworker_Submit(&worker_job)) {
        usb_DB_Hold(worker_read_ended);
    }
}
