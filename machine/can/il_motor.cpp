/*
 * Drives five motor-type loads with one set of operations that look up object rows in kDevices. A
 * getter adds a row offset to the device's status or configuration base and reads the local copy,
 * with or without asking for a fresh upload first. Commands are packed in one of two byte layouts,
 * chosen by the device's form, and then logged. The public functions only bind a device id to
 * these operations, and no state is kept here between calls.
 */
#include "il_motor.h"

#include "bytes.h"
#include "il_object.h"
#include "log.h"

const char *const IL_Motor_Version = "Scrub Motor 2.0";
const char *const IL_Vac_Version = "Vacuum 2.0";
const char *const IL_DPump_Version = "Detergent Pump 2.0";
const char *const IL_BWPump_Version = "Battery Watering Pump 1.0";
const char *const IL_H2OPump_Version = "H2O Pump 2.0";

namespace {

// Row offsets inside a status block, whose rows follow subindexes 1..9, 11 and 14.
enum Status_Row {
    // Offsets equal subindex minus 1 only up to STATUS_CLIPPED_LIMIT_THRESHOLD (subindex 9, offset
    // 8). Subindexes 10, 12 and 13 have no row, so 11 sits at offset 9 and 14 at offset 10.
    STATUS_BYTE = 0,
    STATUS_STATE = 1,
    STATUS_CURRENT = 2,
    STATUS_CURRENT_RAW = 3,
    STATUS_CURRENT_OFFSET = 4,
    STATUS_CURRENT_AVERAGE = 5,
    STATUS_DUTY_CYCLE = 6,
    STATUS_CLIPPED_PULSES = 7,
    STATUS_CLIPPED_LIMIT_THRESHOLD = 8,
    STATUS_CLIPPED_SHORT_THRESHOLD = 9,
    STATUS_OUTPUT_VOLTAGE = 10,
};

// Row offsets inside a configuration block (subindexes 1..8).
enum Config_Row {
    // Here the offset is simply the subindex minus 1, so the battery voltage, subindex 7, is
    // offset 6.
    CONFIG_CURRENT_THRESHOLD = 0,
    CONFIG_BATTERY_VOLTAGE = 6,
};

// The two command layouts: a 2-byte output voltage (0 stops), or 4 bytes {opcode, voltage low,
// voltage high, stop delay} with opcode 1 on and 2 off.
enum Command_Form {
    COMMAND_VOLTAGE,
    COMMAND_OPCODE,
};

// Used only by the opcode form; in the voltage form the voltage bytes overwrite the opcode.
enum : uint8_t {
    OPCODE_ON = 1,
    OPCODE_OFF = 2,
};

struct Device {
    // The three bases are row numbers of the CAN object table, not object indexes. They must
    // follow that table when rows are added or moved, because every access is computed from them.
    int command; // row of X/1
    int status;  // row of X+1/1
    int config;  // row of X+2/1
    Command_Form form;
    const IL_Fault_Map_t *faults;
    // Passed to log_Syslog as a format, so it needs exactly one floating-point conversion.
    const char *on_text;  // debug line of turn-on, with the voltage; null: none
    // In the opcode form this is a format with two floating-point conversions, delay first and
    // then voltage. In the voltage form it is printed as plain text.
    const char *off_text; // debug line of turn-off, with delay and voltage in the opcode form
};

// The values index kDevices, so both must keep the same order.
enum Device_Id {
    SCRUB_MOTOR,
    VACUUM,
    DETERGENT_PUMP,
    BW_PUMP,
    H2O_PUMP,
};

// Status bits 0..7 to fault bits: bit 7 is a voltage loss on the scrub motor, a tripped breaker on the others.
constexpr IL_Fault_Map_t kScrubMotorFaults = {{IL_FAULT_NONE, CURRENT_LIMIT, OPEN_LOAD, OVER_CURRENT_1, OVER_CURRENT_2,
                                                SHORT_FET, SHORTED_LOAD, VOLTAGE_LOSS}};
constexpr IL_Fault_Map_t kMotorFaults = {{IL_FAULT_NONE, CURRENT_LIMIT, OPEN_LOAD, OVER_CURRENT_1, OVER_CURRENT_2,
                                           SHORT_FET, SHORTED_LOAD, BREAKER_TRIPPED}};

// Example: the vacuum's status base is 59, so its current is row 59 + 2 = 61 and its output
// voltage row 59 + 10 = 69, just before its configuration base at 70.
const Device kDevices[] = {
    /* SCRUB_MOTOR */ {11, 12, 23, COMMAND_VOLTAGE, &kScrubMotorFaults, "turn scrub motor on, %4.2fV",
                       "turn scrub motor off now"},
    /* VACUUM */ {58, 59, 70, COMMAND_OPCODE, &kMotorFaults, "turn vac on, %.2fV", "turn vac off in %.1fs, %.2fV"},
    /* DETERGENT_PUMP */ {93, 94, 105, COMMAND_OPCODE, &kMotorFaults, "turn detergent pump on, %.2fV",
                          "turn detergent pump off in %.1fs, %.2fV"},
    /* BW_PUMP */ {116, 117, 128, COMMAND_OPCODE, &kMotorFaults, nullptr, nullptr},
    /* H2O_PUMP */ {297, 298, 309, COMMAND_VOLTAGE, &kMotorFaults, "turn abw pump on, %.2fV", "turn abw pump off"},
};

uint16_t mirror(Device_Id d, Status_Row r) {
    return IL_Object_Read_U16(kDevices[d].status + r);
}

// Queues an upload and returns the copy held at that moment, so a fresh value shows up in a later
// call. The overload is picked by the enum type of the row: a Status_Row counts from the status
// base, a Config_Row from the configuration base.
uint16_t refresh(Device_Id d, Status_Row r) {
    return IL_Object_Refresh_U16(kDevices[d].status + r);
}

uint16_t refresh(Device_Id d, Config_Row r) {
    return IL_Object_Refresh_U16(kDevices[d].config + r);
}

int write(Device_Id d, Config_Row r, uint16_t value) {
    return IL_Object_Write_U16(kDevices[d].config + r, value);
}

uint8_t state(Device_Id d) {
    return IL_Object_Read_U8(kDevices[d].status + STATUS_STATE);
}

// Bit 0 of the status byte is the running flag, which is why both fault maps give that bit
// IL_FAULT_NONE.
int running(Device_Id d) {
    return IL_Object_Read_Bit(kDevices[d].status + STATUS_BYTE, 0);
}

IL_Fault_Flags_t fault_status(Device_Id d) {
    return IL_Fault_Flags_From_Status(IL_Object_Read_U8(kDevices[d].status + STATUS_BYTE), *kDevices[d].faults);
}

// Opcode and delay travel only in the opcode form.
void command(Device_Id d, uint8_t opcode, uint16_t voltage, uint8_t delay) {
    // The voltage form overwrites bytes 0 and 1, opcode included, and its 2-byte row sends nothing
    // after them. For 24.00 V (2400, 0x0960) it sends 60 09, while the opcode form sends 01 60 09
    // 00 for turn-on.
    uint8_t payload[4] = {opcode, 0, 0, delay};
    if (kDevices[d].form == COMMAND_VOLTAGE)
        bytes_Put_U16_LE(payload, voltage);
    else
        bytes_Put_U16_LE(payload + 1, voltage);
    IL_Object_Write(kDevices[d].command, payload);
}

// The delay byte is 0 because turn-on has none. The text is logged whatever became of the write,
// as command() returns no result. A voltage of 2400 is logged as 24.00.
void turn_on(Device_Id d, uint16_t voltage) {
    command(d, OPCODE_ON, voltage, 0);
    if (kDevices[d].on_text)
        log_Syslog(LOG_DEBUG, kDevices[d].on_text, voltage / 100.0);
}

// The voltage form has no delay: off is the voltage 0.
void turn_off(Device_Id d, uint8_t delay, uint16_t voltage) {
    const Device &device = kDevices[d];
    if (device.form == COMMAND_VOLTAGE) {
        // The delay and voltage arguments are dropped in this form; only the two zero voltage
        // bytes go out.
        command(d, 0, 0, 0);
        if (device.off_text)
            log_Syslog(LOG_DEBUG, "%s", device.off_text);
        return;
    }
    // Example: delay 20 and voltage 2400 send 02 60 09 14 and are logged as 2.0 s and 24.00 V.
    command(d, OPCODE_OFF, voltage, delay);
    if (device.off_text)
        log_Syslog(LOG_DEBUG, device.off_text, delay / 10.0, voltage / 100.0);
}

} // namespace

// Generates the operations that all five devices share. Their signatures must match the
// declarations produced by the header's macro, so a change here needs the same change there.
#define IL_MOTOR_COMMON_DEFINITIONS(prefix, device)                                                          \
    uint8_t prefix##_State() { return state(device); }                                                       \
    uint16_t prefix##_Current() { return mirror(device, STATUS_CURRENT); }                                   \
    uint16_t prefix##_Current_Raw() { return refresh(device, STATUS_CURRENT_RAW); }                          \
    uint16_t prefix##_Current_Offset() { return refresh(device, STATUS_CURRENT_OFFSET); }                    \
    uint16_t prefix##_Duty_Cycle() { return mirror(device, STATUS_DUTY_CYCLE); }                             \
    uint16_t prefix##_Clipped_Pulses() { return refresh(device, STATUS_CLIPPED_PULSES); }                    \
    uint16_t prefix##_Clipped_Pulses_Current_Limit_Threshold() {                                             \
        return refresh(device, STATUS_CLIPPED_LIMIT_THRESHOLD);                                              \
    }                                                                                                        \
    uint16_t prefix##_Clipped_Pulses_Short_Threshold() { return refresh(device, STATUS_CLIPPED_SHORT_THRESHOLD); } \
    IL_Fault_Flags_t prefix##_Fault_Status() { return fault_status(device); }                                \
    void prefix##_Turn_On(uint16_t voltage) { turn_on(device, voltage); }                                    \
    uint16_t prefix##_Battery_Voltage() { return refresh(device, CONFIG_BATTERY_VOLTAGE); }

IL_MOTOR_COMMON_DEFINITIONS(IL_Motor, SCRUB_MOTOR)
IL_MOTOR_COMMON_DEFINITIONS(IL_Vac, VACUUM)
IL_MOTOR_COMMON_DEFINITIONS(IL_DPump, DETERGENT_PUMP)
IL_MOTOR_COMMON_DEFINITIONS(IL_BWPump, BW_PUMP)
IL_MOTOR_COMMON_DEFINITIONS(IL_H2OPump, H2O_PUMP)

#undef IL_MOTOR_COMMON_DEFINITIONS

int IL_Motor_Is_Running() { return running(SCRUB_MOTOR); }
uint16_t IL_Motor_Current_Average() { return refresh(SCRUB_MOTOR, STATUS_CURRENT_AVERAGE); }
uint16_t IL_Motor_Output_Voltage() { return mirror(SCRUB_MOTOR, STATUS_OUTPUT_VOLTAGE); }
// The zeros are placeholders, since the voltage form ignores both. IL_Motor_Turn_On(0) would send
// the same two bytes and differ only in the log line.
void IL_Motor_Turn_Off() { turn_off(SCRUB_MOTOR, 0, 0); }
int IL_Motor_Current_Threshold_Set(uint16_t threshold) {
    return write(SCRUB_MOTOR, CONFIG_CURRENT_THRESHOLD, threshold);
}
// Reads the row that IL_Motor_Current_Threshold_Set writes, row 23.
uint16_t IL_Motor_Current_Threshold() { return refresh(SCRUB_MOTOR, CONFIG_CURRENT_THRESHOLD); }

int IL_Vac_Running() { return running(VACUUM); }
uint16_t IL_Vac_Output_Voltage() { return mirror(VACUUM, STATUS_OUTPUT_VOLTAGE); }
void IL_Vac_Turn_Off(uint8_t delay, uint16_t voltage) { turn_off(VACUUM, delay, voltage); }
int IL_Vac_Battery_Voltage_Set(uint16_t voltage) { return write(VACUUM, CONFIG_BATTERY_VOLTAGE, voltage); }
int IL_Vac_Current_Threshold_Set(uint16_t threshold) { return write(VACUUM, CONFIG_CURRENT_THRESHOLD, threshold); }
// Reads back the row written by IL_Vac_Current_Threshold_Set, row 70, although the two names
// differ.
uint16_t IL_Vac_Current_Limit_Threshold() { return refresh(VACUUM, CONFIG_CURRENT_THRESHOLD); }

int IL_DPump_Running() { return running(DETERGENT_PUMP); }
uint16_t IL_DPump_Current_Average() { return refresh(DETERGENT_PUMP, STATUS_CURRENT_AVERAGE); }
uint16_t IL_DPump_Output_Voltage() { return mirror(DETERGENT_PUMP, STATUS_OUTPUT_VOLTAGE); }
void IL_DPump_Turn_Off(uint8_t delay, uint16_t voltage) { turn_off(DETERGENT_PUMP, delay, voltage); }
int IL_DPump_Battery_Voltage_Set(uint16_t voltage) { return write(DETERGENT_PUMP, CONFIG_BATTERY_VOLTAGE, voltage); }

int IL_BWPump_Running() { return running(BW_PUMP); }
// Sends the opcode form like the vacuum, but logs nothing because its table row has null texts.
void IL_BWPump_Turn_Off(uint8_t delay, uint16_t voltage) { turn_off(BW_PUMP, delay, voltage); }
int IL_BWPump_Battery_Voltage_Set(uint16_t voltage) { return write(BW_PUMP, CONFIG_BATTERY_VOLTAGE, voltage); }

int IL_H2OPump_Running() { return running(H2O_PUMP); }
uint16_t IL_H2OPump_Current_Average() { return refresh(H2O_PUMP, STATUS_CURRENT_AVERAGE); }
uint16_t IL_H2OPump_Output_Voltage() { return mirror(H2O_PUMP, STATUS_OUTPUT_VOLTAGE); }
// The H2O pump uses the voltage form, so unlike the other two pumps it takes no delay or run-on
// voltage.
void IL_H2OPump_Turn_Off() { turn_off(H2O_PUMP, 0, 0); }
int IL_H2OPump_Battery_Voltage_Set(uint16_t voltage) { return write(H2O_PUMP, CONFIG_BATTERY_VOLTAGE, voltage); }
