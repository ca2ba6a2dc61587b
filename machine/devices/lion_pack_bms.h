// Lithium-ion battery pack (node 45): detection and keep-alive, the pack's values, the mirror of
// the pack's state into the board's transmit process data, and the supervision of the pack's
// flags, temperatures and cell voltage.
//
// The pack sends no heartbeat: the board writes its keep-alive object every second (soft timer
// 26) and records node 45 operational when the write is answered, disconnected when it fails or
// stays unanswered for 3100 ms. Live values arrive by receive PDO into the board's dictionary
// mirror and are read from there; configuration and lifetime values are fetched on demand by an
// SDO upload, so such a getter queues the upload and returns the value an earlier upload left in
// the mirror (0 before the first answer). Requests to an offline pack are dropped by the CAN layer.
//
// Every 500 ms the pack step (lion_pack_bms_Info_Update, the hook of Lion_Pack_BMS_Info_Task,
// slot 23) scans the pack's module identities once, writes the operate flag and the mirror
// entries 0x5411/x and 0x5354, raises the faults of the pack's flag words, and supervises
// temperature and cell voltage, stopping the charger (the charger driver, spe, for an SPE charger)
// or inhibiting propel (the propel facade).
//
// Callers: the CAN layer (lion_pack_bms_Hook_Register from canopen_Start; lion_pack_bms_Online,
// lion_pack_bms_Is_Sole_Node and the power queries from the SDO queue and the board's power
// inputs), the power module, the mode entries (lion_pack_bms_Keep_Alive_Start), the USB data
// objects and the console. Threads: the step, the soft-timer callbacks and the keep-alive
// completion run on the main thread; the getters also run on Application_Task, the USB task and
// the console. Locks: a mirror read or write takes the stack mutex (canmgr), a request the SDO
// queue's locks, the parameter accessors the parameter-store mutex, the fault registry its own;
// this module holds none of them while calling another, and guards only its two version texts
// with a mutex of its own. The supervision flags are written by the main thread only. Nothing is
// persisted here except LithiumIonBattery/Installed (set when the pack first answers) and
// LithiumIonBattery/LionBMSFirmwareVersion.
#pragma once

#include <cstddef>
#include <cstdint>

// CAN object ids of the pack's objects (node 45, local indexes) that this module names.
enum {
    LION_PACK_BMS_ID_BATTERY_STATUS = 323,  // 0x5000
    LION_PACK_BMS_ID_OPERATE_FLAG = 324,    // 0x5006, local, transmit PDO
    LION_PACK_BMS_ID_HW_VERSION = 325,      // 0x5009
    LION_PACK_BMS_ID_SW_VERSION = 326,      // 0x500A
    LION_PACK_BMS_ID_MODULE_HW_VERSION = 326, // 0x500B/n is this + n
    LION_PACK_BMS_ID_DATE_CODE = 359,       // 0x500C
    LION_PACK_BMS_ID_MODULE_DATE_CODE = 359, // 0x500D/n is this + n
    LION_PACK_BMS_ID_MODULE_SERIAL = 389,   // 0x500E/(3n-2+k) is this + 3n + k, k = 0..2
    LION_PACK_BMS_ID_MODULE_VOLTAGE = 487,  // 0x500F/n is this + n
    LION_PACK_BMS_ID_TEMPERATURE_MAX = 520, // 0x5010/1
    LION_PACK_BMS_ID_TEMPERATURE_MIN = 521, // 0x5010/2
    LION_PACK_BMS_ID_PACK_VALUE_1 = 522,    // 0x5020/1; /2 523, /4 525
    LION_PACK_BMS_ID_NUM_MODULES = 526,     // 0x5020/5
    LION_PACK_BMS_ID_CHARGE_REQUEST = 527,  // 0x5020/6
    LION_PACK_BMS_ID_SERIAL = 528,          // 0x5030/1..3
    LION_PACK_BMS_ID_SOC = 532,             // 0x5081
    LION_PACK_BMS_ID_COMMAND = 533,         // 0x5100/1
    LION_PACK_BMS_ID_CELL_VOLTAGE = 535,    // 0x5305/1..3
    LION_PACK_BMS_ID_FAULTS = 538,          // 0x5310/1..3
    LION_PACK_BMS_ID_WARNINGS = 541,        // 0x5311
    LION_PACK_BMS_ID_CURRENT = 542,         // 0x5330
    LION_PACK_BMS_ID_SHUTDOWNS = 543,       // 0x5340/1; /2 544, /3 545
    LION_PACK_BMS_ID_AH_CHARGED = 546,      // 0x5341; then 0x5342 .. 0x5346 in order
    LION_PACK_BMS_ID_WARNING_COUNTS = 552,  // 0x5347/1..8
    LION_PACK_BMS_ID_PROTECTION_COUNTS = 561, // 0x5348/1..9
    LION_PACK_BMS_ID_PACK_LIMIT_1 = 573,    // 0x5350/1..4
    LION_PACK_BMS_ID_MAX_CELL_TEMP = 577,   // 0x5350/5; /6 578
    LION_PACK_BMS_ID_FAULT_CODE = 578,      // 0x5351/n is this + n
    LION_PACK_BMS_ID_FAULT_TIME = 588,      // 0x5352/n is this + n
    LION_PACK_BMS_ID_FAULT_MODULE = 598,    // 0x5353/n is this + n
    LION_PACK_BMS_ID_ERROR_CODE = 609,      // 0x5354, local, transmit PDO
    LION_PACK_BMS_ID_MIRROR = 611,          // 0x5411/n is this + n, local, transmit PDO
};

enum {
    LION_PACK_BMS_MODULES_MAX = 32,
    LION_PACK_BMS_FAULT_HISTORY = 10,
    LION_PACK_BMS_KEEP_ALIVE_MS = 1000,
    LION_PACK_BMS_ANSWER_TIMEOUT_MS = 3100,
    LION_PACK_BMS_CHARGER_LATCH_VOLTAGE = 2835, // 0.01 V
    LION_PACK_BMS_FAULT_CAN_LOST = 0xD34,
};

// The single pack error code (0x5354 and the console).
enum lion_pack_bms_Error_Code_t {
    LION_PACK_BMS_ERROR_NONE = 0,
    LION_PACK_BMS_ERROR_COVP1 = 1,
    LION_PACK_BMS_ERROR_CUVP1 = 4,
    LION_PACK_BMS_ERROR_OCCP = 7,
    LION_PACK_BMS_ERROR_OCDP1 = 9,
    LION_PACK_BMS_ERROR_OCDP2 = 10,
    LION_PACK_BMS_ERROR_OTCP = 13,
    LION_PACK_BMS_ERROR_OTDP = 14,
    LION_PACK_BMS_ERROR_OTDP_LT = 34,
    LION_PACK_BMS_ERROR_OTDP_HT = 35,
    LION_PACK_BMS_ERROR_OTCP_LT = 36,
    LION_PACK_BMS_ERROR_OTCP_HT = 37,
    LION_PACK_BMS_WARNING_OTDW_HT = 38,
    LION_PACK_BMS_WARNING_OTDW_LT = 39,
    LION_PACK_BMS_WARNING_OTCW_HT = 40,
    LION_PACK_BMS_WARNING_OTCW_LT = 41,
    LION_PACK_BMS_ERROR_ABNORMAL_CHARGER_PROTECTION = 49,
    LION_PACK_BMS_ERROR_COVP2 = 50,
    LION_PACK_BMS_WARNING_COVW1 = 52,
    LION_PACK_BMS_WARNING_COVW2 = 53,
    LION_PACK_BMS_WARNING_CUVW1 = 54,
    LION_PACK_BMS_WARNING_OTCW = 56,
    LION_PACK_BMS_WARNING_OTDW = 57,
    LION_PACK_BMS_WARNING_OCDW1 = 58,
    LION_PACK_BMS_WARNING_OCCW = 59,
    LION_PACK_BMS_ERROR_CURRENT_SENSOR_SHORTED = 66,
    LION_PACK_BMS_ERROR_CURRENT_SENSOR_OPEN = 67,
    LION_PACK_BMS_ERROR_RELAY_ON = 68,
    LION_PACK_BMS_ERROR_RELAY_OFF = 69,
    LION_PACK_BMS_ERROR_B_PLUS_SENSOR = 70,
    LION_PACK_BMS_ERROR_CDDF = 71,
    LION_PACK_BMS_ERROR_CIBF = 72,
    LION_PACK_BMS_ERROR_MODULE_VOLTAGE_DELTA = 73,
    LION_PACK_BMS_ERROR_MODULE_NUMBER = 74,
    LION_PACK_BMS_ERROR_CELL_ID = 75,
    LION_PACK_BMS_ERROR_CELL_SERIES = 76,
    LION_PACK_BMS_ERROR_CELL_PARALLEL = 77,
    LION_PACK_BMS_ERROR_MASTER_BOARD = 78,
    LION_PACK_BMS_WARNING_OCDW2 = 80,
    LION_PACK_BMS_ERROR_MODULE_COMM = 98,
    LION_PACK_BMS_ERROR_THERMISTER_SENSOR = 99,
    LION_PACK_BMS_ERROR_CELL_VOLTAGE_SENSOR = 100,
    LION_PACK_BMS_ERROR_SWTF_NVM = 101,
    LION_PACK_BMS_ERROR_SWTF_INITDATA = 102,
    LION_PACK_BMS_ERROR_SWTF_CHKSUM_ROM = 103,
    LION_PACK_BMS_ERROR_MODULE_GENERAL = 200,
};

// The pack's four flag words: fault words 1 to 3 (0x5310/1..3) and the warning word (0x5311).
enum lion_pack_bms_Word_t { LION_WORD_F1 = 0, LION_WORD_F2 = 1, LION_WORD_F3 = 2, LION_WORD_W = 3 };

struct lion_pack_bms_Flags_t {
    uint16_t word[4]; // indexed by lion_pack_bms_Word_t
};

// What a set flag bit asks for besides its fault.
enum : uint8_t {
    LION_ACT_TEMP_STAGE = 0x01,      // temperature stage flag set
    LION_ACT_CHARGER_STOP = 0x02,    // lion_pack_bms_Charger_Stop
    LION_ACT_CHARGER_STOPPED = 0x04, // charger-stopped-by-temperature flag set
    LION_ACT_PROPEL_INHIBIT = 0x08,  // lion_pack_bms_Propel_Inhibit_Set(1)
};

// One line of the single-code table, in priority order: the line matches when the word has
// `bit` set and, when `group` is not 0, also `group` (a line with bit 0 matches on its group
// alone and gives its code, 0 for "none of the group's bits").
struct lion_pack_bms_Code_Line_t {
    uint8_t word;
    uint16_t group;
    uint16_t bit;
    uint8_t code;
};

// One line of the flags-to-faults table: raised when the word passes its word test, has `group`
// set (when not 0) and any bit of `bits`. Every matching line counts.
struct lion_pack_bms_Fault_Line_t {
    uint8_t word;
    uint16_t group;
    uint16_t bits;
    uint16_t fault;
    uint8_t actions;
};

// Per word: the bits that must show for any line of the word to count, in both tables.
extern const uint16_t lion_pack_bms_Word_Test[4];
extern const lion_pack_bms_Code_Line_t lion_pack_bms_Code_Table[];
extern const size_t lion_pack_bms_Code_Table_Size;
extern const lion_pack_bms_Fault_Line_t lion_pack_bms_Fault_Table[];
extern const size_t lion_pack_bms_Fault_Table_Size;

// The single code of a set of flag words: 0 when no word passes its test, else the code of the
// first matching line of lion_pack_bms_Code_Table, else 0.
int lion_pack_bms_Error_Code(const lion_pack_bms_Flags_t &flags);
// The lines of lion_pack_bms_Fault_Table that the words raise, in table order, into lines (room
// for `room`); returns how many matched.
size_t lion_pack_bms_Fault_Lines(const lion_pack_bms_Flags_t &flags, const lion_pack_bms_Fault_Line_t **lines,
                                 size_t room);

// Queries of the CAN layer and the board's power inputs.
// 1 when LithiumIonBattery/Installed is true while neither IonyxWater/Installed nor
// BatteryWatering/Installed is: the pack is the only CAN option fitted. Else 0.
int lion_pack_bms_Is_Sole_Node();
// True when the configured battery is the pack with its CAN battery management (type 6), node 45 is
// not offline and the CAN start-up grace has expired.
bool lion_pack_bms_Online();
// True when the pack reports its charger connected (0x5400 bit 7) or its interlock switch
// connected (0x5410 bit 4), or when the CAN start-up grace has expired and the charger node (10)
// is not offline.
bool lion_pack_bms_Battery_Charger_Connected();

// Mirror reads of the pack's live values (no bus traffic; 0 before the first PDO).
int lion_pack_bms_Relay_Status();                // 0x5400 bit 0
int lion_pack_bms_Fault_Present();               // 0x5400 bit 2: fault history present
int lion_pack_bms_Battery_Tow_Switch_Status();   // 0x5400 bit 5
int lion_pack_bms_Battery_Ignition_Switch_Status(); // 0x5400 bit 6
int lion_pack_bms_Buzzer_Status();               // 0x5410 bit 3
int lion_pack_bms_Interlock_Switch_Connected();  // 0x5410 bit 4
int lion_pack_bms_Charge_Mode();                 // 0x5410 & 0xC0 (0x40 constant voltage)
int lion_pack_bms_Temperature_Max();             // 0x5010/1, signed degrees Celsius
int lion_pack_bms_Temperature_Min();             // 0x5010/2, signed degrees Celsius
int lion_pack_bms_Num_Modules();                 // 0x5020/5
uint16_t lion_pack_bms_Battery_Voltage();        // 0x5060, 0.01 V
int lion_pack_bms_Cell_Voltage_1();              // 0x5305/1..3, mV
int lion_pack_bms_Cell_Voltage_2();
int lion_pack_bms_Cell_Voltage_3();
int lion_pack_bms_Faults_1();                    // 0x5310/1..3
int lion_pack_bms_Faults_2();
int lion_pack_bms_Faults_3();
int lion_pack_bms_Warning_Flag();                // 0x5311
int lion_pack_bms_Request_Charge_Current_Req();  // 0x5020/6, signed 0.1 A
int lion_pack_bms_Charge_Discharge_Current();    // 0x5330, signed 0.1 A
uint16_t lion_pack_bms_SOC();                    // 0x5081, percent

// Upload-then-read getters: each queues an SDO upload and returns the mirror as it is now.
int lion_pack_bms_Battery_Status();              // 0x5000
int lion_pack_bms_Date_Code();                   // 0x500C
int lion_pack_bms_Pack_Value_1();                // 0x5020/1
int lion_pack_bms_Pack_Value_2();                // 0x5020/2
int lion_pack_bms_Pack_Value_4();                // 0x5020/4
// 0x5030/1..3 into words; the third keeps only its low 16 bits.
void lion_pack_bms_Serial_Number(uint32_t words[3]);
int lion_pack_bms_Num_Shutdowns();               // 0x5340/1
int lion_pack_bms_Num_Charge_Cycles();           // 0x5340/2
int lion_pack_bms_Num_Pack_Cycles();             // 0x5340/3
uint32_t lion_pack_bms_Cumulative_Total_AHr_Charged();    // 0x5341
uint32_t lion_pack_bms_Cumulative_Total_AHr_Discharged(); // 0x5342
uint32_t lion_pack_bms_Counter_5343();
uint32_t lion_pack_bms_Counter_5344();
uint32_t lion_pack_bms_Total_Operational_Time(); // 0x5345
int lion_pack_bms_Counter_5346();
// Warning counters 0x5347/1..8.
int lion_pack_bms_Count_Over_Voltage_Warning();
int lion_pack_bms_Count_Under_Voltage_Warning();
int lion_pack_bms_Count_Over_Current_Discharge_Warning();
int lion_pack_bms_Count_Over_Current_Charge_Warning();
int lion_pack_bms_Count_Lo_Temp_Charge_Warning();
int lion_pack_bms_Count_Hi_Temp_Charge_Warning();
int lion_pack_bms_Count_Lo_Temp_Discharge_Warning();
int lion_pack_bms_Count_Hi_Temp_Discharge_Warning();
// Protection counters 0x5348/1..9.
int lion_pack_bms_Count_Cell_Over_Volt_Protection();
int lion_pack_bms_Count_Cell_Under_Volt_Protection();
int lion_pack_bms_Count_Over_Current_Charge_Protection();
int lion_pack_bms_Count_Over_Current_Discharge_Protection();
int lion_pack_bms_Count_Abnormal_Charger_Protection();
int lion_pack_bms_Count_Hi_Temp_Charge_Protection();
int lion_pack_bms_Count_Lo_Temp_Charge_Protection();
int lion_pack_bms_Count_Hi_Temp_Discharge_Protection();
int lion_pack_bms_Count_Lo_Temp_Discharge_Protection();
int lion_pack_bms_Pack_Limit_1();                // 0x5350/1..3
int lion_pack_bms_Pack_Limit_2();
int lion_pack_bms_Pack_Limit_3();
int lion_pack_bms_Maximum_Charge_Current();      // 0x5350/4, 0.1 A
int lion_pack_bms_Battery_Pack_Max_Cell_Temp();  // 0x5350/5, signed degrees Celsius
int lion_pack_bms_Max_BusBar_Temp();             // 0x5350/6, signed degrees Celsius
// Fault history entry n (1..10); 0 without a request for any other n.
int lion_pack_bms_Fault_Code(int n);             // 0x5351/n
uint32_t lion_pack_bms_Fault_Time(int n);        // 0x5352/n
int lion_pack_bms_Slave_Num_Fault(int n);        // 0x5353/n
// Cell module n (1..32); 0 (or zero words) without a request for any other n.
int lion_pack_bms_Cell_Module_HW_Version(int n); // 0x500B/n
int lion_pack_bms_Cell_Module_Date_Code(int n);  // 0x500D/n
int lion_pack_bms_Cell_Module_Voltage(int n);    // 0x500F/n, 0.01 V
// 0x500E/3n-2..3n into words; the third keeps its low 16 bits, or only its low byte when its
// bits 8 to 15 are all set.
void lion_pack_bms_Cell_Module_Serial_Number(int n, uint32_t words[3]);

// Versions. The software text ("00.00" until built from 0x500A) is built on the first call and kept
// for the process lifetime; the hardware text is rebuilt from an upload of 0x5009 on every call
// and keeps the previous text while both bytes are 0. The numbers are the four BCD digits.
const char *lion_Pack_BMS_Software_Version_string();
int lion_Pack_BMS_Software_Version();
const char *lion_Pack_BMS_Hardware_Version_string();
int lion_Pack_BMS_Hardware_Version();
// The software text, written to LithiumIonBattery/LionBMSFirmwareVersion when it differs.
const char *lion_pack_bms_Firmware_Version_Update();

// The single error code of the pack's current flag words.
int lion_pack_bms_Fault();

// Commands.
void lion_pack_bms_Operate_Flag_Write(uint8_t value); // local 0x5006
void lion_pack_bms_Command_Write();                   // SDO write of 1 to 0x5100/1
// SDO write of 0 to 0x5100/2 with lion_pack_bms_Keep_Alive_Done as its completion; the CAN layer
// lets this one write out while the pack counts as offline.
void lion_pack_bms_Keep_Alive();

// Keep-alive cycle on soft timer 26 (callbacks on the main thread).
// At every entry to the normal, supervisor, functional-test and charge modes: timer 26 restarted
// at 1000 ms with the tick, 0x80 into local 0x5411/5, the charger latch cleared.
void lion_pack_bms_Keep_Alive_Start();
// Timer 26 expired: answer timeout of 3100 ms armed, keep-alive sent.
void lion_pack_bms_Keep_Alive_Tick();
// Answer of the keep-alive: node 45 operational and the next tick in 1000 ms, or disconnected and
// the next tick in 3100 ms; the first answer sets LithiumIonBattery/Installed with the log line
// "lion pack detected". The next tick is armed only while LithiumIonBattery/Installed is true.
void lion_pack_bms_Keep_Alive_Done(uint16_t index, uint8_t subindex, int result);
// No answer within 3100 ms: node 45 disconnected, the tick again in 3100 ms.
void lion_pack_bms_Keep_Alive_Timeout();

// Supervision actions.
void lion_pack_bms_Charger_Stop();
void lion_pack_bms_Propel_Inhibit_Set(int on);

// The pack step (every 500 ms on the main thread) and its supervision part.
void lion_pack_bms_Info_Update();
void lion_pack_bms_Supervise();

// Supervision state, for the console and tests.
struct lion_pack_bms_State_t {
    bool temperature_stage;
    bool propel_inhibited;
    bool charge_temperature_warned;
    bool charger_stopped;
    bool charge_undertemperature_latched;
    bool charge_cell_overvoltage_latched;
    bool discharge_temperature_warned;
    bool discharge_undertemperature_latched;
    bool can_lost;
    bool module_scan_done;
    int module_scan_index;
};
lion_pack_bms_State_t lion_pack_bms_State();
// Back to the state the process starts with (tests; the application never calls it).
void lion_pack_bms_State_Reset();

// The hook of Lion_Pack_BMS_Info_Task, and its registration at CAN bring-up.
typedef void (*lion_pack_bms_Hook_t)(void);
void lion_pack_bms_Info_Hook_Set(lion_pack_bms_Hook_t hook);
void lion_pack_bms_Hook_Register();
// Body of slot 23: runs the registered hook, if any, then checks in.
void Lion_Pack_BMS_Info_Task();
