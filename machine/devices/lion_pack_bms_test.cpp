// The battery pack module against the recording CAN fake: the two flag tables, the mirror the
// board transmits, the charger latch, the module scan, the keep-alive timing on the fake clock and
// the temperature and cell-voltage supervision.
#include "lion_pack_bms.h"

#include "power.h"
#include "ppi.h"
#include "propel.h"
#include "spe.h"

#include "canfake.h"
#include "clock.h"
#include "fault.h"
#include "parameter_accessors.h"
#include "parameter_test_support.h"
#include "rtos.h"
#include "swtimer.h"

#include <syslog.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Constant I2C hooks for ppi: a read gives 127 and a write returns 0 whatever the address, so
// ppi_Init and the propel enable run without a bus.
int i2c_read(uint8_t) { return 127; }
int i2c_write(uint8_t, uint8_t) { return 0; }

// Drives the module through its public calls against fakes that are reset per test. Helpers fall
// into two groups: those that place values where the pack, the charger or the scrub controller
// would put them, and those that read back what the module raised, mirrored or sent.
class LionPack : public ParameterStoreTest {
protected:
    // The order matters: the fake clock must run before the soft timers are set up, the I2C hooks
    // must be in place before ppi_Init uses them, and Timer_Task comes last so that its first run
    // falls on the starting time of 1000 s.
    void SetUp() override {
        ParameterStoreTest::SetUp();
        clock_Fake_Enable(1000ull * 1000000000ull);
        init();
        canfake_Reset();
        swtimer_Init();
        fault_Reset();
        lion_pack_bms_State_Reset();
        ppi_I2C_Set(i2c_read, i2c_write);
        ppi_Init();
        Timer_Task(); // the soft timers' first run measures nothing
    }
    // Battery type, I2C hooks and fake clock are set through free functions and would outlive the
    // fixture object, so they are put back here before the parameter store goes.
    void TearDown() override {
        power_Battery_Type_Set(BAT_TYPE_UNKNOWN);
        ppi_I2C_Set(nullptr, nullptr);
        clock_Fake_Disable();
        ParameterStoreTest::TearDown();
    }

    // Pack answering, grace over, configured as the battery; quiet values (25 / 20 degrees,
    // 3600 mV, no flags, on the keyswitch).
    void online() {
        // During the grace a node counts as online whatever its state, so it has to be over before
        // the node states set next can decide anything.
        canfake_Grace_Expired_Set(1);
        canfake_Node_State_Set(45, CANMGR_NMT_OPERATIONAL);
        canfake_Node_State_Set(2, CANMGR_NMT_OPERATIONAL); // the propel enable's node
        power_Battery_Type_Set(BAT_TYPE_LION_BMS);
        set_temperatures(25, 20);
        // 3600 mV lies between the 3000 mV discharge limit and the 4100 mV charge limit, so
        // neither cell-voltage check fires unless a test changes the value.
        canfake_Object_Set_U16(LION_PACK_BMS_ID_CELL_VOLTAGE, 3600);
    }
    // Temperatures travel as one signed byte: -5 is stored as 0xFB and must come back as -5, not
    // 251.
    void set_temperatures(int8_t high, int8_t low) {
        canfake_Object_Set(LION_PACK_BMS_ID_TEMPERATURE_MAX, {static_cast<uint8_t>(high)});
        canfake_Object_Set(LION_PACK_BMS_ID_TEMPERATURE_MIN, {static_cast<uint8_t>(low)});
    }
    // The three fault words sit at consecutive ids starting at LION_PACK_BMS_ID_FAULTS; the
    // warning word has an id of its own. Words not set by a test stay quiet.
    void set_flags(uint16_t f1, uint16_t f2, uint16_t f3, uint16_t w) {
        canfake_Object_Set_U16(LION_PACK_BMS_ID_FAULTS, f1);
        canfake_Object_Set_U16(LION_PACK_BMS_ID_FAULTS + 1, f2);
        canfake_Object_Set_U16(LION_PACK_BMS_ID_FAULTS + 2, f3);
        canfake_Object_Set_U16(LION_PACK_BMS_ID_WARNINGS, w);
    }
    // Bit 0x80 of status A tells the module that the pack is charging. With the bit clear, the
    // discharge (keyswitch) limits apply.
    void on_charger(bool on) { canfake_Object_Set(CANMGR_ID_LION_PACK_STATUS_A, {static_cast<uint8_t>(on ? 0x80 : 0)}); }

    // Keeps the registry's order and drops the zero entries of the fixed-size array, so a
    // comparison with a vector checks the order of the faults as well as their codes.
    std::vector<uint16_t> active_faults() {
        uint16_t codes[FAULT_ACTIVE_MAX] = {};
        fault_Get_List(codes);
        std::vector<uint16_t> list;
        for (uint16_t c : codes)
            if (c != 0)
                list.push_back(c);
        return list;
    }

    // T has to match the width and sign of the object, because the read fills it through a plain
    // pointer. The value starts at zero, so an entry that gives nothing reads as 0.
    template <typename T> T local(int id) {
        T value{};
        canmgr_Object_Read(id, &value);
        return value;
    }

    // Runs the soft timers over `ms` of fake time in their own 10 ms steps.
    void run_timers(uint64_t ms) {
        // The span is rounded up to whole 10 ms steps: 990 gives 99 steps, while 995 would give
        // 100 steps and thus 1000 ms. The clock moves before Timer_Task runs, so a timer due at
        // the end of the span still fires within the call.
        for (uint64_t t = 0; t < ms; t += 10) {
            clock_Fake_Advance_ns(10ull * 1000000ull);
            Timer_Task();
        }
    }

    // The charger: node 10 answering (so the power source is the charger), the manufacturer.
    enum { CHARGER_STOP_ID = 248, CHARGER_RESTART_ID = 249 }; // 0x32C0/1 and /2 of node 10
    // Sets the stored parameter and the manufacturer that spe has in use. A failing ASSERT_EQ
    // leaves this helper only, and the calling test goes on.
    void charger_online(int manufacturer) {
        canfake_Node_State_Set(10, CANMGR_NMT_OPERATIONAL);
        ASSERT_EQ(parameter_Set_ChargerManufacturer(manufacturer), PARAMETER_OK);
        spe_Charger_Manufacturer_In_Use_Set(manufacturer);
    }
    // Counts the writes recorded so far, not those of the last step, so the tables below hold
    // running totals.
    int charger_stops() { return static_cast<int>(canfake_Writes(CHARGER_STOP_ID).size()); }
    int charger_restarts() { return static_cast<int>(canfake_Writes(CHARGER_RESTART_ID).size()); }

    // The propel enable last written to the scrub controller, -1 when none was.
    int propel_enable_written() {
        // The last write decides. The value -1 keeps "never written" apart from a written 0, which
        // is what shows that charging faults leave propel alone.
        const std::vector<std::vector<uint8_t>> writes = canfake_Writes(PPI_ID_ENABLE);
        return writes.empty() ? -1 : writes.back()[0];
    }

    // Counts keep-alive writes sent, whether or not they were answered.
    int keep_alives() { return static_cast<int>(canfake_Writes(CANMGR_ID_LION_PACK_KEEP_ALIVE).size()); }
};

// Pins how four words become one code. The words are searched in the order f1, f2, f3, w: f1
// 0x0001 beside f2 0x0080 gives 1. A word must first pass its test mask, so 0x0200 alone gives 0,
// yet 0x0201 gives 6, the code of 0x0200. In f2 a set group bit ends the search of that word even
// when it yields no code: 0x0080 beside 0x8000 gives 0.
TEST(LionPackTables, SingleCodeFollowsThePriorityOrder) {
    const struct {
        const char *name;
        uint16_t f1, f2, f3, w;
        int code;
    } cases[] = {
        {"nothing", 0, 0, 0, 0, 0},
        {"f1_0200_outside_its_test", 0x0200, 0, 0, 0, 0},
        {"f1_0200_with_a_tested_bit_comes_first", 0x0201, 0, 0, 0, 6},
        {"f1_highest", 0x8001, 0, 0, 0, 200},
        {"f1_overtemp_discharge", 0x0030, 0, 0, 0, 14},
        {"f1_before_f2", 0x0001, 0x0080, 0, 0, 1},
        {"f2_group_alone", 0, 0x8000, 0, 0, 0},
        {"f2_module_number", 0, 0x8100, 0, 0, 74},
        {"f2_master_board_first", 0, 0x9100, 0, 0, 78},
        {"f2_group_decides_before_later_bits", 0, 0x8080, 0, 0, 0},
        {"f2_sensor_open", 0, 0x4003, 0, 0, 67},
        {"f2_sensor_group_alone", 0, 0x4000, 0, 0, 0},
        {"f2_relay_on", 0, 0x0004, 0, 0, 68},
        {"f2_2000_outside_its_test", 0, 0x2000, 0, 0, 0},
        {"f3_nvm", 0, 0, 0x41, 0, 101},
        {"f3_lowest", 0, 0, 0x01, 0, 37},
        {"f3_outside_its_test", 0, 0, 0x80, 0, 0},
        {"w_overtemp_discharge_high", 0, 0, 0, 0x2001, 38},
        {"w_0004_alone_has_no_code", 0, 0, 0, 0x0004, 0},
        {"w_0200_outside_its_test", 0, 0, 0, 0x0200, 0},
        {"w_0200_with_a_tested_bit", 0, 0, 0, 0x0201, 60},
        {"w_cell_overvolt_1", 0, 0, 0, 0x0001, 52},
        {"f3_before_w", 0, 0, 0x02, 0x2000, 36},
    };
    for (const auto &c : cases) {
        const lion_pack_bms_Flags_t flags = {{c.f1, c.f2, c.f3, c.w}};
        EXPECT_EQ(lion_pack_bms_Error_Code(flags), c.code) << c.name;
    }
}

// Every set bit of a word that passes its test raises its fault, in table order; codes missing
// from the fault table come out as the registry's unknown code.
TEST_F(LionPack, FlagWordsRaiseTheirFaultsEveryStep) {
    // The fault list differs from the single code above: a word raises one fault per bit, and
    // warning 0x0004 raises 0xD3B although it has no single code. Three warnings also act: 0x2000
    // sets the temperature stage, 0x0800 stops the charger and 0x0040 inhibits propel. Sub-bits of
    // f2 count only with their group bit, so 0x1F03 raises nothing.
    const struct {
        const char *name;
        uint16_t f1, f2, f3, w;
        std::vector<uint16_t> faults;
        bool stage, stopped, inhibited;
    } cases[] = {
        {"f1_0200_alone", 0x0200, 0, 0, 0, {}, false, false, false},
        {"f1_0200_with_0001", 0x0201, 0, 0, 0, {0xffff, 0xD01}, false, false, false},
        {"f1_every_bit", 0xFFFF, 0, 0, 0,
         {0xD00, 0xD25, 0xD26, 0xD27, 0xD0A, 0xD05, 0xffff, 0xD03, 0xD04, 0xD02, 0xD0B, 0xD01}, false, false, false},
        {"f2_group_alone", 0, 0x8000, 0, 0, {}, false, false, false},
        {"f2_module_number", 0, 0x8100, 0, 0, {0xD1F}, false, false, false},
        {"f2_sub_bits_need_their_group", 0, 0x1F03, 0, 0, {}, false, false, false},
        {"f2_sensor_and_relay", 0, 0x4007, 0, 0, {0xD18, 0xD17, 0xD19}, false, false, false},
        {"f3_every_bit", 0, 0, 0x7F, 0, {0xD28, 0xD29, 0xD2A, 0xD09, 0xD08, 0xffff, 0xD06}, false, false, false},
        {"w_0004_alone", 0, 0, 0, 0x0004, {0xD3B}, false, false, false},
        {"w_overtemp_discharge", 0, 0, 0, 0x2000, {0xD13}, true, false, false},
        {"w_overtemp_charge", 0, 0, 0, 0x0800, {0xD11}, false, true, false},
        {"w_overcurrent_discharge", 0, 0, 0, 0x0040, {0xD15}, false, false, true},
        {"w_cell_overvolt", 0, 0, 0, 0x0003, {0xD0E, 0xD0D}, false, false, false},
        {"w_0008_outside_its_test", 0, 0, 0, 0x0008, {}, false, false, false},
    };
    for (const auto &c : cases) {
        fault_Reset();
        lion_pack_bms_State_Reset();
        // The CAN record is not cleared between rows. Writing the enable as 1 here makes a row
        // without an inhibit end on 1, even right after a row that wrote 0.
        lion_pack_bms_Propel_Inhibit_Set(0);
        online();
        set_flags(c.f1, c.f2, c.f3, c.w);
        lion_pack_bms_Info_Update();
        lion_pack_bms_Info_Update(); // a second step raises nothing twice
        // Order counts here: the vector lists the faults as the table raises them, so a reordered
        // table fails even if the set of codes is the same.
        EXPECT_EQ(active_faults(), c.faults) << c.name;
        const lion_pack_bms_State_t s = lion_pack_bms_State();
        EXPECT_EQ(s.temperature_stage, c.stage) << c.name;
        EXPECT_EQ(s.charger_stopped, c.stopped) << c.name;
        EXPECT_EQ(s.propel_inhibited, c.inhibited) << c.name;
        EXPECT_EQ(propel_enable_written(), c.inhibited ? 0 : 1) << c.name;
    }
}

// The node answers and a fault bit is set, so the battery type alone holds the module back. A
// single step is run because an answering pack may become the battery in that step, as
// AnsweringPackBecomesTheBattery shows, and its flags would count from then on.
TEST_F(LionPack, OfflinePackRaisesNoFlagFaultsAndWritesNoMirror) {
    canfake_Grace_Expired_Set(1);
    canfake_Node_State_Set(45, CANMGR_NMT_OPERATIONAL);
    set_flags(0x0001, 0, 0, 0); // battery type not yet the pack
    lion_pack_bms_Info_Update();
    EXPECT_TRUE(active_faults().empty());
    // The record holds requests as well as writes, so an empty list means that the step neither
    // asked the pack for a value nor transmitted one.
    EXPECT_TRUE(canfake_Ops().empty());
}

// Feeds a different value into each source so that a mix-up of two mirror entries shows. Negative
// numbers go in as their 16-bit pattern, -25 as 0xFFE7, and are read back through a signed type to
// prove that the sign survives the copy.
TEST_F(LionPack, StepMirrorsThePackIntoTheTransmittedEntries) {
    online();
    canfake_Object_Set_U16(CANMGR_ID_LION_PACK_VOLTAGE, 2651);
    canfake_Object_Set_U16(LION_PACK_BMS_ID_CHARGE_REQUEST, static_cast<uint16_t>(-25));
    canfake_Object_Set_U16(LION_PACK_BMS_ID_PACK_VALUE_1 + 1, 2100);
    canfake_Object_Set_U16(LION_PACK_BMS_ID_CURRENT, static_cast<uint16_t>(-123));
    canfake_Object_Set(LION_PACK_BMS_ID_SOC, {80});
    canfake_Object_Set(LION_PACK_BMS_ID_NUM_MODULES, {3});
    canfake_Object_Set(CANMGR_ID_LION_PACK_STATUS_B, {0xD0}); // normal charge, constant voltage
    set_temperatures(-5, -20);
    set_flags(0, 0, 0x01, 0);
    // Starts from 0 so that the 1 expected below can only come from the step.
    canfake_Object_Set(LION_PACK_BMS_ID_OPERATE_FLAG, {0});
    canfake_Object_Set(271, {187}); // the charger's selected profile, 0x32C2/1 of node 10
    lion_pack_bms_Info_Update();

    EXPECT_EQ(local<uint8_t>(LION_PACK_BMS_ID_OPERATE_FLAG), 1);
    // The voltage loses its last digit: 2651 (26.51 V) divided by 10 gives 265.
    EXPECT_EQ(local<uint16_t>(LION_PACK_BMS_ID_MIRROR + 4), 265);
    EXPECT_EQ(local<int16_t>(LION_PACK_BMS_ID_MIRROR + 1), -25);
    EXPECT_EQ(local<uint16_t>(LION_PACK_BMS_ID_MIRROR + 2), 275);
    EXPECT_EQ(local<int16_t>(LION_PACK_BMS_ID_MIRROR + 3), -123);
    EXPECT_EQ(local<uint8_t>(LION_PACK_BMS_ID_MIRROR + 5), 0x80); // not latched: bit 6 cleared
    EXPECT_EQ(local<uint8_t>(LION_PACK_BMS_ID_MIRROR + 6), 80);
    EXPECT_EQ(local<int8_t>(LION_PACK_BMS_ID_MIRROR + 7), -5);
    EXPECT_EQ(local<int8_t>(LION_PACK_BMS_ID_MIRROR + 8), -20);
    EXPECT_EQ(local<uint8_t>(LION_PACK_BMS_ID_MIRROR + 9), 3);
    EXPECT_EQ(local<uint8_t>(LION_PACK_BMS_ID_MIRROR + 10), 187);
    // The same 37 as the f3_lowest row of the priority table: the transmitted error code follows
    // the single-code order, not the fault list.
    EXPECT_EQ(local<uint8_t>(LION_PACK_BMS_ID_ERROR_CODE), 37);
    EXPECT_EQ(lion_pack_bms_Temperature_Max(), -5);
    // The pack's own mode keeps both top bits: 0xD0 masked to 0xC0. The mirrored byte above drops
    // 0x40 from it and shows 0x80 until the latch is set.
    EXPECT_EQ(lion_pack_bms_Charge_Mode(), 0xC0);
    EXPECT_EQ(canfake_Request_Count(LION_PACK_BMS_ID_PACK_VALUE_1 + 1), 1); // value 2 is fetched
}

// The constant-voltage bit stays latched once the pack reached 28.35 V on the charger, until the
// next mode entry.
TEST_F(LionPack, ChargerLatchHoldsConstantVoltageUntilTheNextModeEntry) {
    online();
    canfake_Object_Set(CANMGR_ID_LION_PACK_STATUS_B, {0x80});
    // The rows run in sequence and share the latch. The pack itself reports 0x80 throughout, so
    // bit 0x40 in the mirror comes from the latch alone. 2900 on the keyswitch does not set it,
    // 2835 on the charger does, and neither a lower voltage nor leaving the charger releases it.
    const struct {
        const char *name;
        bool charger;
        uint16_t voltage;
        bool mode_entry_before;
        uint8_t mode;
    } steps[] = {
        {"keyswitch_high_voltage", false, 2900, false, 0x80},
        {"charger_just_below", true, 2834, false, 0x80},
        {"charger_at_threshold", true, 2835, false, 0xC0},
        {"voltage_drops", true, 2700, false, 0xC0},
        {"off_the_charger", false, 2600, false, 0xC0},
        {"after_mode_entry", true, 2700, true, 0x80},
    };
    for (const auto &s : steps) {
        on_charger(s.charger);
        canfake_Object_Set_U16(CANMGR_ID_LION_PACK_VOLTAGE, s.voltage);
        if (s.mode_entry_before) {
            // Mode entry rewrites the mirror at once, before a step has run. The step that follows
            // sees 2700, below the threshold, and therefore leaves the latch open.
            lion_pack_bms_Keep_Alive_Start();
            EXPECT_EQ(local<uint8_t>(LION_PACK_BMS_ID_MIRROR + 5), 0x80) << s.name;
        }
        lion_pack_bms_Info_Update();
        EXPECT_EQ(local<uint8_t>(LION_PACK_BMS_ID_MIRROR + 5), s.mode) << s.name;
    }
}

// Step 0 asks for the three words of the pack's serial number. Each later step takes one module,
// three serial words and its hardware version, until the reported number of modules is reached.
TEST_F(LionPack, ModuleScanAsksOneItemPerStepThenStops) {
    // Watches module 4 as well, one more than the pack reports, so that a scan running past the
    // last module shows up as extra requests instead of being filtered out.
    const std::vector<int> scan_ids = [] {
        std::vector<int> ids = {LION_PACK_BMS_ID_SERIAL, LION_PACK_BMS_ID_SERIAL + 1, LION_PACK_BMS_ID_SERIAL + 2};
        for (int n = 1; n <= 4; ++n) {
            for (int k = 0; k < 3; ++k)
                ids.push_back(LION_PACK_BMS_ID_MODULE_SERIAL + 3 * n + k);
            ids.push_back(LION_PACK_BMS_ID_MODULE_HW_VERSION + n);
        }
        return ids;
    }();
    const std::set<int> watched(scan_ids.begin(), scan_ids.end());
    // Written as plain numbers rather than built from the constants, so a shifted object table
    // fails here. Module 1 has its serial words at 392 to 394 and its hardware version at 327;
    // module 2 follows at 395 and 328. The two empty steps show that the scan does not start over.
    const std::vector<std::vector<int>> expected = {
        {528, 529, 530}, {392, 393, 394, 327}, {395, 396, 397, 328}, {398, 399, 400, 329}, {}, {}};

    // With 0 modules the pack's own serial number is still asked for, and the scan then counts as
    // done without a module request. Resetting the module state is what makes the scan start again
    // on the second pass.
    for (int modules : {3, 0}) {
        canfake_Reset();
        lion_pack_bms_State_Reset();
        online();
        canfake_Object_Set(LION_PACK_BMS_ID_NUM_MODULES, {static_cast<uint8_t>(modules)});
        for (size_t step = 0; step < expected.size(); ++step) {
            // Cleared before each step, so that the list holds the requests of this step alone.
            canfake_Ops_Clear();
            lion_pack_bms_Info_Update();
            std::vector<int> asked;
            // A step fetches other values too, such as pack value 2, so the comparison is limited
            // to the watched ids.
            for (const canfake_Op_t &op : canfake_Ops())
                if (op.kind == CANFAKE_REQUEST && watched.count(op.id))
                    asked.push_back(op.id);
            const std::vector<int> want = modules == 3 || step == 0 ? expected[step] : std::vector<int>{};
            EXPECT_EQ(asked, want) << modules << " modules, step " << step;
        }
        EXPECT_TRUE(lion_pack_bms_State().module_scan_done);
    }
}

// Both readers cut the third word to its low 16 bits. The module reader also drops a high byte of
// 0xFF: 0xABCDFF34 becomes 0xFF34 and then 0x34, whereas 0xFE12 stays whole. The pack's own serial
// number keeps 0xFF34.
TEST_F(LionPack, SerialNumbersKeepTheLowPartOfTheirThirdWord) {
    const struct {
        uint32_t third;
        uint32_t module_word;
    } cases[] = {
        {0x0000FF12, 0x12}, {0xABCDFF34, 0x34}, {0x00001234, 0x1234}, {0xABCD0012, 0x0012}, {0x0000FE12, 0xFE12},
    };
    canfake_Grace_Expired_Set(1);
    canfake_Node_State_Set(45, CANMGR_NMT_OPERATIONAL);
    for (const auto &c : cases) {
        const uint32_t first = 0x4C500002, second = 7;
        // Offsets 6 to 8 belong to module 2, since a module's words start at three times its
        // number, counted from 1.
        canmgr_Object_Write_Local(LION_PACK_BMS_ID_MODULE_SERIAL + 6, &first);
        canmgr_Object_Write_Local(LION_PACK_BMS_ID_MODULE_SERIAL + 7, &second);
        canmgr_Object_Write_Local(LION_PACK_BMS_ID_MODULE_SERIAL + 8, &c.third);
        canmgr_Object_Write_Local(LION_PACK_BMS_ID_SERIAL + 2, &c.third);
        uint32_t words[3] = {};
        lion_pack_bms_Cell_Module_Serial_Number(2, words);
        EXPECT_EQ(words[0], first);
        EXPECT_EQ(words[1], second);
        EXPECT_EQ(words[2], c.module_word) << std::hex << c.third;
        lion_pack_bms_Serial_Number(words);
        EXPECT_EQ(words[2], c.third & 0xFFFF) << std::hex << c.third;
    }
    // Module numbers outside 1..32 ask nothing and give zeros.
    canfake_Ops_Clear();
    // The words start as 1, 2, 3 to prove that the call overwrites them with zeros and does not
    // merely return early. lion_pack_bms_Fault_Code is tried with 11 instead of 33, next to the
    // shared 0 and -1.
    for (int n : {0, 33, -1}) {
        uint32_t words[3] = {1, 2, 3};
        lion_pack_bms_Cell_Module_Serial_Number(n, words);
        EXPECT_EQ(words[0] | words[1] | words[2], 0u) << n;
        EXPECT_EQ(lion_pack_bms_Cell_Module_Voltage(n), 0) << n;
        EXPECT_EQ(lion_pack_bms_Fault_Code(n == 33 ? 11 : n), 0) << n;
    }
    EXPECT_TRUE(canfake_Ops().empty());
}

// Versions are digits packed in hex: 0x0123 reads as the text 01.23 and the number 123. The
// software text is built once and then kept, while the number follows the object, so after 0x1045
// the two differ on purpose. The hardware text is rebuilt per call unless both bytes are 0.
TEST_F(LionPack, VersionTextsAndNumbers) {
    canfake_Grace_Expired_Set(1);
    canfake_Node_State_Set(45, CANMGR_NMT_OPERATIONAL);
    canfake_Object_Set_U16(LION_PACK_BMS_ID_SW_VERSION, 0x0123);
    EXPECT_STREQ(lion_Pack_BMS_Software_Version_string(), "01.23");
    EXPECT_EQ(lion_Pack_BMS_Software_Version(), 123);
    canfake_Object_Set_U16(LION_PACK_BMS_ID_SW_VERSION, 0x1045);
    EXPECT_STREQ(lion_Pack_BMS_Software_Version_string(), "01.23"); // kept from the first call
    EXPECT_EQ(lion_Pack_BMS_Software_Version(), 1045);

    EXPECT_STREQ(lion_Pack_BMS_Hardware_Version_string(), "00.00");
    canfake_Object_Set_U16(LION_PACK_BMS_ID_HW_VERSION, 0x1203);
    EXPECT_STREQ(lion_Pack_BMS_Hardware_Version_string(), "12.03");
    EXPECT_EQ(lion_Pack_BMS_Hardware_Version(), 1203);
    canfake_Object_Set_U16(LION_PACK_BMS_ID_HW_VERSION, 0);
    EXPECT_STREQ(lion_Pack_BMS_Hardware_Version_string(), "12.03"); // both bytes 0: previous text
    // Three text calls and one number call have been made, and each one asked the pack.
    EXPECT_EQ(canfake_Request_Count(LION_PACK_BMS_ID_HW_VERSION), 4);

    // The object already holds 0x1045, but the update stores the kept text, so the parameter
    // becomes 01.23.
    EXPECT_STREQ(lion_pack_bms_Firmware_Version_Update(), "01.23");
    EXPECT_EQ(parameter_Get_LionBMSFirmwareVersion(), "01.23");
    // A save replaces the parameter file and thereby its inode, so an equal inode proves that
    // nothing was written.
    const ino_t saved = file_inode();
    lion_pack_bms_Firmware_Version_Update();
    EXPECT_EQ(file_inode(), saved); // unchanged: no second save
}

// A first call before the version has arrived fixes the text at 00.00. The hardware text behaves
// differently: there a later non-zero value still replaces the zeros.
TEST_F(LionPack, SoftwareVersionBuiltBeforeThePdoStaysZero) {
    EXPECT_STREQ(lion_Pack_BMS_Software_Version_string(), "00.00");
    canfake_Object_Set_U16(LION_PACK_BMS_ID_SW_VERSION, 0x0123);
    EXPECT_STREQ(lion_Pack_BMS_Software_Version_string(), "00.00");
}

// The timing is checked from both sides: nothing after 990 ms, one write after 10 ms more.
// canfake_Complete plays the pack's answer to the oldest open write, and that answer, not the
// sending, decides how long the module waits before the next one.
TEST_F(LionPack, KeepAliveEverySecondWhileAnsweredAndEvery3100MsOtherwise) {
    canfake_Grace_Expired_Set(1);
    canfake_Node_State_Set(45, CANMGR_NMT_DISCONNECTED); // the keep-alive goes out all the same
    lion_pack_bms_Keep_Alive_Start();
    EXPECT_EQ(local<uint8_t>(LION_PACK_BMS_ID_MIRROR + 5), 0x80);
    run_timers(990);
    EXPECT_EQ(keep_alives(), 0);
    run_timers(10);
    ASSERT_EQ(keep_alives(), 1);
    EXPECT_EQ(canfake_Writes(CANMGR_ID_LION_PACK_KEEP_ALIVE)[0], (std::vector<uint8_t>{0}));

    // The first answer: the option is detected and the pack polled every second.
    EXPECT_EQ(canfake_Complete(CANFAKE_SUCCESS), CANMGR_ID_LION_PACK_KEEP_ALIVE);
    EXPECT_TRUE(parameter_Get_LithiumIonBattery_Installed());
    EXPECT_TRUE(log.contains(LOG_INFO, "lion pack detected"));
    run_timers(990);
    EXPECT_EQ(keep_alives(), 1);
    run_timers(10);
    ASSERT_EQ(keep_alives(), 2);

    // A failed answer: the next try 3100 ms later.
    canfake_Complete(CANFAKE_FAILURE);
    run_timers(3090);
    EXPECT_EQ(keep_alives(), 2);
    run_timers(10);
    ASSERT_EQ(keep_alives(), 3);

    // No answer at all: 3100 ms until the timeout, then 3100 ms until the next try.
    run_timers(6190);
    EXPECT_EQ(keep_alives(), 3);
    run_timers(10);
    EXPECT_EQ(keep_alives(), 4);

    // A second answer logs nothing more.
    log.clear();
    canfake_Complete(CANFAKE_SUCCESS); // the 3rd write, late
    canfake_Complete(CANFAKE_SUCCESS);
    EXPECT_FALSE(log.contains(LOG_INFO, "lion pack detected"));
}

// No answer has ever installed the option, so one failure ends the polling. 10000 ms is more than
// three retry periods of 3100 ms, long enough for a wrong retry to show. A new mode entry allows
// one more try.
TEST_F(LionPack, AbsentPackIsTriedOncePerModeEntryWithoutTheOption) {
    lion_pack_bms_Keep_Alive_Start();
    run_timers(1000);
    ASSERT_EQ(keep_alives(), 1);
    canfake_Complete(CANFAKE_FAILURE);
    run_timers(10000);
    EXPECT_EQ(keep_alives(), 1);
    EXPECT_FALSE(parameter_Get_LithiumIonBattery_Installed());
    lion_pack_bms_Keep_Alive_Start();
    run_timers(1000);
    EXPECT_EQ(keep_alives(), 2);
}

// The steps build on each other without a reset: 50 degrees warns, 72 sets the stage and 75
// inhibits propel. The neighbours 49, 71 and 74 pin the exact limits. A single fault, 0xD3A,
// covers the whole climb. Read as unsigned, the first -5 would be 251 and trip everything.
TEST_F(LionPack, DischargeTemperatureRisesInStagesToAPropelInhibit) {
    online();
    const struct {
        int8_t high, low;
        uint16_t cell_mv;
        bool warned, stage, inhibited;
        std::vector<uint16_t> faults;
    } steps[] = {
        {-5, 20, 3600, false, false, false, {}},           // signed: far below any threshold
        {49, 20, 3600, false, false, false, {}},
        {50, 20, 3600, true, false, false, {0xD3A}},
        {71, 20, 3600, true, false, false, {0xD3A}},
        {72, 20, 3600, true, true, false, {0xD3A}},
        {74, 20, 3600, true, true, false, {0xD3A}},
        {75, 20, 3600, true, true, true, {0xD3A}},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const auto &s = steps[i];
        set_temperatures(s.high, s.low);
        canfake_Object_Set_U16(LION_PACK_BMS_ID_CELL_VOLTAGE, s.cell_mv);
        lion_pack_bms_Info_Update();
        const lion_pack_bms_State_t st = lion_pack_bms_State();
        EXPECT_EQ(st.discharge_temperature_warned, s.warned) << i;
        EXPECT_EQ(st.temperature_stage, s.stage) << i;
        EXPECT_EQ(st.propel_inhibited, s.inhibited) << i;
        EXPECT_EQ(active_faults(), s.faults) << i;
    }
    EXPECT_EQ(propel_enable_written(), 0);
}

// The warning starts at 45 and the charger stops at 65, but it resumes only at 40: 41 still counts
// as stopped. Reaching 40 also drops the warning, so the rise to 66 warns and stops a second time.
// The repeated 45 shows that holding a temperature sends nothing.
TEST_F(LionPack, ChargeTemperatureHysteresisStopsAndResumes) {
    online();
    charger_online(SPE_MANUFACTURER_SPE);
    const struct {
        int8_t high;
        bool warned, stopped;
        int stops, restarts;
    } steps[] = {
        {44, false, false, 0, 0}, {45, true, false, 0, 0}, {45, true, false, 0, 0}, {64, true, false, 0, 0},
        {65, true, true, 1, 0},   {41, true, true, 1, 0},  {40, false, false, 1, 1}, {66, true, true, 2, 1},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        set_temperatures(steps[i].high, 20);
        lion_pack_bms_Info_Update();
        EXPECT_EQ(lion_pack_bms_State().charge_temperature_warned, steps[i].warned) << i;
        EXPECT_EQ(lion_pack_bms_State().charger_stopped, steps[i].stopped) << i;
        EXPECT_EQ(charger_stops(), steps[i].stops) << i;
        EXPECT_EQ(charger_restarts(), steps[i].restarts) << i;
    }
    EXPECT_TRUE(log.contains(LOG_INFO, "Restarting charger"));
    // Warning and stop share one fault code, so the list has a single entry even after the second
    // stop.
    EXPECT_EQ(active_faults(), (std::vector<uint16_t>{0xD38}));
    EXPECT_EQ(propel_enable_written(), -1); // charging faults never touch propel
}

// Only an SPE charger is stopped; a pack warning on its own (0x0004) stops it too.
TEST_F(LionPack, ChargerStopReachesOnlyAnSpeCharger) {
    for (int manufacturer : {SPE_MANUFACTURER_SPE, SPE_MANUFACTURER_DELTAQ}) {
        // The write counts are totals, so the record has to be emptied before the second
        // manufacturer; otherwise the stop sent to the first would be counted again.
        canfake_Reset();
        fault_Reset();
        lion_pack_bms_State_Reset();
        online();
        charger_online(manufacturer);
        set_flags(0, 0, 0, 0x0004);
        lion_pack_bms_Info_Update();
        EXPECT_EQ(active_faults(), (std::vector<uint16_t>{0xD3B})) << manufacturer;
        // The fault appears for both manufacturers; what depends on the manufacturer is the stop
        // command on the bus.
        EXPECT_EQ(charger_stops(), manufacturer == SPE_MANUFACTURER_SPE ? 1 : 0) << manufacturer;
    }
}

TEST_F(LionPack, ChargerStaysStoppedWhileThePackWarnsAboutItsChargeTemperature) {
    online();
    charger_online(SPE_MANUFACTURER_SPE);
    // 5 and 0 degrees lie well inside the module's own charge limits and below the resume point of
    // 40. Without the pack's warning the charger would be free to resume, so the warning alone
    // holds the stop.
    set_temperatures(5, 0);
    set_flags(0, 0, 0, 0x0400); // the pack's own undertemperature charge warning
    lion_pack_bms_Info_Update();
    // The second step matters: the first one stops the charger, and only a later one could wrongly
    // restart it.
    lion_pack_bms_Info_Update();
    EXPECT_TRUE(lion_pack_bms_State().charger_stopped);
    EXPECT_EQ(charger_restarts(), 0);
    set_flags(0, 0, 0, 0);
    lion_pack_bms_Info_Update();
    EXPECT_FALSE(lion_pack_bms_State().charger_stopped);
    EXPECT_EQ(charger_restarts(), 1);
}

// Cold pack and cell voltage limits, on the keyswitch (discharge) and on the charger.
TEST_F(LionPack, UndertemperatureAndCellVoltageLimits) {
    // Quiet rows sit one unit inside a limit and the others exactly on it: -24 and -25 degrees,
    // 3001 and 3000 mV when discharging, -11 and -12 degrees, 4099 and 4100 mV when charging.
    // Discharge limits lead to the temperature stage or a propel inhibit, while charge limits set
    // a latch of their own and leave propel free.
    const struct {
        const char *name;
        bool charger;
        int8_t low;
        uint16_t cell_mv;
        std::vector<uint16_t> faults;
        bool stage, inhibited, charge_cold, charge_over;
    } cases[] = {
        {"discharge_quiet", false, -24, 3001, {}, false, false, false, false},
        {"discharge_cold", false, -25, 3001, {0xD39}, true, false, false, false},
        {"discharge_cell_low", false, 10, 3000, {0xD10}, false, true, false, false},
        {"charge_quiet", true, -11, 4099, {}, false, false, false, false},
        {"charge_cold", true, -12, 4099, {0xD37}, false, false, true, false},
        {"charge_cell_high", true, 10, 4100, {0xD36}, false, false, false, true},
    };
    for (const auto &c : cases) {
        fault_Reset();
        lion_pack_bms_State_Reset();
        // Puts the flags' companions, temperatures and cell voltage, back to quiet values; the
        // lines below then change just what the row is about.
        online();
        on_charger(c.charger);
        set_temperatures(20, c.low);
        canfake_Object_Set_U16(LION_PACK_BMS_ID_CELL_VOLTAGE, c.cell_mv);
        lion_pack_bms_Info_Update();
        EXPECT_EQ(active_faults(), c.faults) << c.name;
        const lion_pack_bms_State_t s = lion_pack_bms_State();
        EXPECT_EQ(s.temperature_stage, c.stage) << c.name;
        EXPECT_EQ(s.propel_inhibited, c.inhibited) << c.name;
        EXPECT_EQ(s.charge_undertemperature_latched, c.charge_cold) << c.name;
        EXPECT_EQ(s.charge_cell_overvoltage_latched, c.charge_over) << c.name;
    }
}

// Loss and recovery each take effect within one step: the fault and a 0 to the propel enable when
// the node goes, the fault cleared and a 1 when it answers.
TEST_F(LionPack, LostPackInhibitsPropelUntilItAnswersAgain) {
    online();
    canfake_Node_State_Set(45, CANMGR_NMT_DISCONNECTED);
    lion_pack_bms_Info_Update();
    EXPECT_TRUE(fault_Is_Active(LION_PACK_BMS_FAULT_CAN_LOST));
    EXPECT_TRUE(lion_pack_bms_State().can_lost);
    EXPECT_EQ(propel_enable_written(), 0);

    canfake_Node_State_Set(45, CANMGR_NMT_OPERATIONAL);
    lion_pack_bms_Info_Update();
    EXPECT_FALSE(fault_Is_Active(LION_PACK_BMS_FAULT_CAN_LOST));
    EXPECT_FALSE(lion_pack_bms_State().can_lost);
    EXPECT_EQ(propel_enable_written(), 1);

    // Another battery type never counts the pack as lost.
    fault_Reset();
    // The node is disconnected right after, so the module has no answering pack that it could make
    // the battery again.
    power_Battery_Type_Set(BAT_TYPE_LION);
    canfake_Node_State_Set(45, CANMGR_NMT_DISCONNECTED);
    lion_pack_bms_Info_Update();
    EXPECT_FALSE(fault_Is_Active(LION_PACK_BMS_FAULT_CAN_LOST));
}

// The parameters start at values other than those the takeover writes, so each change is visible:
// profile 30 becomes 187 and the low-battery threshold 20 becomes 5.
TEST_F(LionPack, AnsweringPackBecomesTheBattery) {
    ASSERT_EQ(parameter_Set_BatteryProfile(30), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_LowBatteryThreshold(20), PARAMETER_OK);
    power_Battery_Type_Set(BAT_TYPE_LEAD_ACID);
    canfake_Node_State_Set(45, CANMGR_NMT_OPERATIONAL);
    lion_pack_bms_Info_Update(); // inside the start-up grace every node counts as online
    EXPECT_EQ(power_Battery_Type(), BAT_TYPE_LEAD_ACID);
    EXPECT_EQ(parameter_Get_BatteryProfile(), 30);

    // With the grace over, the operational state is real evidence of a pack, and the same call
    // that changed nothing before now switches type and parameters.
    canfake_Grace_Expired_Set(1);
    lion_pack_bms_Info_Update();
    EXPECT_EQ(power_Battery_Type(), BAT_TYPE_LION_BMS);
    EXPECT_EQ(parameter_Get_BatteryProfile(), 187);
    EXPECT_EQ(parameter_Get_BatteryCapacity(), 0);
    EXPECT_EQ(parameter_Get_LowBatteryThreshold(), 5);
}

// One call of the task is one pass. Without a hook it still checks in, so a missing hook does not
// look like a hung task; with the hook registered the same call performs a full step.
TEST_F(LionPack, InfoTaskRunsTheRegisteredHookAndChecksIn) {
    online();
    rtos_Task_Table()[RTOS_SLOT_LION_PACK_BMS_INFO].checkin.store(0);
    lion_pack_bms_Info_Hook_Set(nullptr);
    Lion_Pack_BMS_Info_Task();
    EXPECT_TRUE(canfake_Ops().empty());
    EXPECT_EQ(rtos_Task_Table()[RTOS_SLOT_LION_PACK_BMS_INFO].checkin.load(), 1u);

    lion_pack_bms_Hook_Register();
    Lion_Pack_BMS_Info_Task();
    EXPECT_EQ(local<uint8_t>(LION_PACK_BMS_ID_OPERATE_FLAG), 1);
    EXPECT_FALSE(canfake_Ops().empty());
    // Takes the hook out again, since it is global and would stay registered for later tests.
    lion_pack_bms_Info_Hook_Set(nullptr);
}

// The command goes out on the bus as a single byte 1, whereas the operate flag is written to the
// board's own entry, where it is read back.
TEST_F(LionPack, CommandsGoToTheirObjects) {
    canfake_Grace_Expired_Set(1);
    canfake_Node_State_Set(45, CANMGR_NMT_OPERATIONAL);
    lion_pack_bms_Command_Write();
    lion_pack_bms_Operate_Flag_Write(0);
    EXPECT_EQ(canfake_Writes(LION_PACK_BMS_ID_COMMAND), (std::vector<std::vector<uint8_t>>{{1}}));
    EXPECT_EQ(local<uint8_t>(LION_PACK_BMS_ID_OPERATE_FLAG), 0);
    canfake_Node_State_Set(45, CANMGR_NMT_DISCONNECTED);
    lion_pack_bms_Command_Write(); // dropped while offline
    EXPECT_EQ(canfake_Writes(LION_PACK_BMS_ID_COMMAND).size(), 1u);
}

} // namespace
