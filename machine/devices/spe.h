// Onboard charger (CAN node 10, chargers made by SPE): commands, charge profile, output power
// limit, live values and cycle statistics, lifetime counters, stored parameter records, software
// version, fault classification, charge-complete test, charge percentage and the finish-phase
// ampere-hours that battery watering counts.
//
// Every value of the charger is reached through a row of the CAN object table. Three kinds of
// accessor: mirror reads (the board's copy, kept current by the charger's process data), upload-
// then-read (queues an SDO upload and answers the copy as it is now, the previous upload's value,
// 0 before the first) and queued writes. The CAN layer refuses uploads and writes while node 10
// is offline; reads then answer the last mirrored values. Values are little-endian.
//
// "Manufacturer" below is the parameter Charger/ChargerManufacturer (0 DeltaQ, 1 SPE, 2 Unknown);
// the manufacturer in use is the driver's own word, set by charge mode at its entry.
//
// Callers: charge mode on Application_Task; the console, USB data objects, remote commands, the
// machine information task and the battery pack's supervision on the main thread; the version
// and record completions run on the main thread inside the CAN task. Charger_Info_Task is slot 22
// (every 200 ms on the main thread) and only checks in.
//
// Locks: one driver mutex guards the version texts and the parameter record buffer; it is a leaf,
// never held while calling the CAN layer or the parameter store. The other state words are
// atomics. The stack mutex and the parameter-store mutex are taken by the calls into those layers.
//
// Persists (through the parameter store): Charger/ChargerFirmwareVersion when the version arrives,
// BatteryWatering/ABWAhCount while the charger is in its finish phase.
#pragma once

#include <cstddef>
#include <cstdint>

// Fault codes of the charger (object 0x32C1/7).
enum spe_Charger_Fault_Code_t : uint8_t {
    SPECF_ERROR_NONE = 0,
    SPECF_ERROR_EXTRA_VOLTAGE = 1,
    SPECF_ERROR_THERMOSTATE = 2,
    SPECF_ERROR_TIMER_OVERFLOW = 3,
    SPECF_ERROR_TIMER_PHASE_I_OVERFLOW = 4,
    SPECF_ERROR_TIMER_PHASE_U_OVERFLOW = 5,
    SPECF_ERROR_DV_DT = 6,
    SPECF_ERROR_DI_DT = 7,
    SPECF_ERROR_SHORT_CIRCUIT = 8,
    SPECF_ERROR_SECURITY_TIMER = 9,
    SPECF_ERROR_MOSFET_OPEN = 10,
    SPECF_ERROR_OPEN_CIRCUIT = 11,
    SPECF_ERROR_POWER_MODULE_FAULT = 12,
    SPECF_ERROR_AMBIENT_TEMP = 13,
    SPECF_ERROR_NO_BATTERY = 240,
    SPECF_ERROR_STOP_CHARGE = 241,
    SPECF_ERROR_RESET_REQUEST = 242,
};

// One row of the fault table: the code, its enumerator name (what the console prints) and the
// text of the log line.
struct spe_Charger_Fault_Row_t {
    uint8_t code;
    const char *name;
    const char *text;
};

enum { SPE_CHARGER_FAULT_COUNT = 17 };
extern const spe_Charger_Fault_Row_t spe_Charger_Fault_Table[SPE_CHARGER_FAULT_COUNT];

// The text of a fault code; "unknown" for a code not in the table.
const char *spe_Charger_Fault_Name(uint32_t code);

// Classes of spe_Charger_Fault_Check.
enum {
    SPE_FAULT_CLASS_NONE = 0,
    SPE_FAULT_CLASS_FAULT = 1,   // any other fault, or a special phase
    SPE_FAULT_CLASS_STOP = 2,    // thermostate, power module, ambient temperature, special phase 253
    SPE_FAULT_CLASS_BATTERY = 3, // open circuit, no battery
};

// Values of the manufacturer in use.
enum {
    SPE_MANUFACTURER_DELTAQ = 0,
    SPE_MANUFACTURER_SPE = 1,
};

enum {
    SPE_PHASE_FINISHED = 255,          // current phase once the charge is finished
    SPE_OUTPUT_LIMIT_MIN = 300,        // output power limit range that the charger accepts
    SPE_OUTPUT_LIMIT_MAX = 1125,
    SPE_FINISH_PHASE_PERIOD_MS = 180000, // one sample of the finish-phase ampere-hours
    SPE_VERSION_SIZE = 5,              // version texts: 4 characters and the end
};

// One stored parameter record of the charger (object 0x32C4/n), its 12 bytes in wire order.
struct spe_Charger_Parameter_t {
    uint16_t field1;
    uint8_t field2;
    uint8_t field3;
    uint16_t field4;
    uint16_t field5;
    uint16_t field6;
    uint16_t field7;
};
static_assert(sizeof(spe_Charger_Parameter_t) == 12, "a charger parameter record is 12 bytes");

// Commands and configuration (queued writes return 1 queued, 0 refused).
int spe_Charger_Stop();     // 255 to 0x32C0/1
int spe_Charger_Restart();  // 255 to 0x32C0/2
int spe_Charger_Command3(); // 255 to 0x32C0/3
int spe_Charger_Command4(); // 255 to 0x32C0/4
uint8_t spe_Charger_Profile(); // selected profile code, 0x32C2/1 (mirror)
// Writes a profile code to 0x32C2/1; a value that does not fit the byte is refused (0) with
// "spe_Charger_Profile_Set: profile '%d' out of range" (warning).
int spe_Charger_Profile_Set(int32_t code);
uint16_t spe_Charger_Output_Limit(); // 0x32C2/2 (upload-then-read)
// Writes the output power limit to 0x32C2/2 after limiting it to 300..1125.
int spe_Charger_Output_Limit_Set(int32_t value);
uint8_t spe_Charger_Config3(); // 0x32C2/3 (mirror)
int spe_Charger_Config3_Set(uint8_t value);

// Live values and cycle statistics (object 0x32C1; mirror reads unless marked upload).
uint16_t spe_Charger_Elapsed_Time();    // tenths
uint16_t spe_Charger_Current();         // 0.1 A
uint16_t spe_Charger_Voltage();         // 0.1 V
uint16_t spe_Charger_Amp_Hours();       // Ah of this cycle
uint8_t spe_Charger_Current_Phase();    // 255: finished
uint16_t spe_Charger_Temperature();
uint8_t spe_Charger_Fault();
uint8_t spe_Charger_Battery_Temperature(); // low byte of 0x32C1/8
uint16_t spe_Charger_Estimated_Completion_Time();    // upload
uint16_t spe_Charger_Estimated_Energy_Consumption(); // upload
uint16_t spe_Charger_Battery_Voltage_Min();          // upload, 0.1 V
uint16_t spe_Charger_Battery_Voltage_Max();          // upload, 0.1 V
uint16_t spe_Charger_Battery_Temp_Start();           // upload
uint16_t spe_Charger_Battery_Temp_Max();             // upload
uint8_t spe_Charger_Incomplete_Reason();             // upload, low byte of 0x32C1/15
uint16_t spe_Charger_Parameter_Last_Cycle_Index();   // upload
uint8_t spe_Charger_Profile_Stages();
uint8_t spe_Charger_Parameter_Cycles_Saved();        // upload
uint8_t spe_Charger_Switch_Manual();                 // upload; non-zero while the switch is set

// Lifetime counters (object 0x32C3, each an upload-then-read).
uint16_t spe_Charger_Counter_Switched_On();
uint16_t spe_Charger_Counter_Complete_Cycles();
uint16_t spe_Charger_Counter_Open_Circuit_Errors();
uint16_t spe_Charger_Counter_Over_Temp_Errors();
uint16_t spe_Charger_Counter_Phase_Timeouts();
uint16_t spe_Charger_Counter_Overcurrent_Errors();
uint16_t spe_Charger_Counter_Other_Errors();
uint16_t spe_Charger_Counter_Phase1_Overtime_Errors();
uint16_t spe_Charger_Counter_Phase2_Overtime_Errors();
uint16_t spe_Charger_Counter_Total_Hours();
uint16_t spe_Charger_Counter_Incomplete_Cycles();

// Queues an SDO upload of record n (12 bytes of 0x32C4/n) into the driver's record buffer, unless
// node 10 is offline, and fills out from the buffer as it is now: the record of the previous
// completed upload, zeros before the first.
void spe_Charger_Parameter_Get(spe_Charger_Parameter_t *out, uint8_t n);

// Manufacturer-dependent values: 0 unless the manufacturer is SPE.
uint16_t spe_Charger_Output_Current(); // 0.1 A
uint16_t spe_Charger_Output_Voltage(); // 0.1 V
uint16_t spe_Charger_Temp();
uint16_t spe_Charger_Ah();
// True when the charger's manual switch is set (spe_Charger_Switch_Manual non-zero).
bool spe_Charger_Manual_Switch();
// Logs "Restarting charger" (info) whatever the manufacturer; restarts an SPE charger.
void spe_Charger_Restart_If_SPE();
uint16_t spe_Charger_Output_Limit_If_SPE();
void spe_Charger_Output_Limit_Set_If_SPE(int32_t value);

// Charge complete: false unless the manufacturer is SPE; with phase p and stages s, true when
// p == s or p == 255. A phase above the stage count (not 255) becomes the special phase; a phase
// below it clears the special phase.
bool spe_Charger_Is_Complete();
// The class of the charger's fault (SPE_FAULT_CLASS_*), 0 unless the manufacturer is SPE. A
// non-zero code that differs from the last one logged is logged as "spe fault '%s'" (info).
int spe_Charger_Fault_Check();
// The charger's selected profile when it is one of the profile codes; otherwise "Unknown battery
// profile %d" (info) and 1. Reads 0 (then unknown) unless the manufacturer is SPE.
int spe_Charger_Battery_Profile();
// Selects a profile at an SPE charger whose manual switch is not set; an unknown code is logged
// as "Unknown battery profile %d" (info) and replaced by 0.
void spe_Charger_Profile_Apply(int32_t code);

// The software version cut to 4 characters into out (size bytes, SPE_VERSION_SIZE is enough):
// with an SPE charger and a version text that is not empty, its first 4 characters; otherwise
// the text answered last ("0.00" at first).
void spe_Charger_Version_String(char *out, size_t size);
// The version text as read ("0.00" until read) into out.
void spe_Software_Version(char *out, size_t size);

// Manufacturer in use (SPE_MANUFACTURER_*), set by charge mode.
int spe_Charger_Manufacturer_In_Use();
void spe_Charger_Manufacturer_In_Use_Set(int manufacturer);
// The current phase with manufacturer in use 1, else 0.
uint8_t spe_Charger_Phase();
// With manufacturer in use 1: refreshes the cached percentage from spe_Charger_Phase_Percent
// (capped at 100) and returns it; otherwise returns the cached value (0 at start).
uint8_t spe_Charger_Percent();
// 100 when the phase is 255, otherwise phase x 100 / stages (truncated); 0 while the charger
// reports no stages.
uint16_t spe_Charger_Phase_Percent();

// Start of a charge: logs "Initializing charger" (info), requests the version and returns
// spe_Charger_Manual_Switch.
bool spe_Charger_Init();
// Sets the version text to "0.00" and queues the upload of 0x100A/0 of node 10.
void spe_Charger_Version_Request();
// Completion of that upload: on success logs "spe charger firmware version %s" (info), keeps the
// text and stores it in Charger/ChargerFirmwareVersion; a failure leaves "0.00".
void spe_Charger_Version_Received(uint16_t index, uint8_t subindex, int result);

// Finish-phase ampere-hours, called on every charge step: while the manufacturer in use is 1 and
// the charger is in the phase one below its stage count, soft timer 28 runs 180 s periods; at
// the end of each, BatteryWatering/ABWAhCount grows by spe_Charger_Output_Current / 2 (0.01 Ah,
// held at the parameter's maximum). Outside the finish phase the timer is stopped.
void spe_Charger_Finish_Phase_Ah();

// Slot 22: checks in.
void Charger_Info_Task();
