// Charge mode over the recording fake of the CAN manager: the charger's phase, stages, fault,
// ampere-hours and profile in the board's mirror of node 10, the power source from the fake
// board's ADC files, the parameters and the uptime file ("/proc/uptime") under a temporary board
// root, the real fault registry and event list, and the soft timers on the fake clock. A board
// reboot ends in a hold that returns here, so each reboot can be counted and its traces read
// from the parameter file.
#include "charge.h"

#include "composition.h"
#include "hour.h"

#include "app.h"
#include "display.h"
#include "canfake.h"
#include "clock.h"
#include "event.h"
#include "eventmgr.h"
#include "fakeboard.h"
#include "fault.h"
#include "histomgr.h"
#include "hw_devices.h"
#include "imgmgr.h"
#include "json_testing.h"
#include "led.h"
#include "machine_info.h"
#include "metrics.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "power.h"
#include "spe.h"
#include "swtimer.h"
#include "testsupport.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// Node 10's rows (0x32C1/x, 0x32C0/2, 0x32C2/1).
enum {
    ID_AMP_HOURS = 255,
    ID_PHASE = 256,
    ID_FAULT = 258,
    ID_STAGES = 268,
    ID_SWITCH_MANUAL = 270,
    ID_RESTART = 249,
    ID_PROFILE = 271,
};

int reboot_holds = 0;
void count_hold()
{
    reboot_holds++;
}

// Leaves the mode through a pass of the state machine: every check returns `next`, and only the
// CHARGE row has operations (the real ones).
app_Op_Mode_t next_mode = STARTUP;
app_Op_Mode_t scripted_check()
{
    return next_mode;
}
const app_State_t charge_table[APP_OP_MODE_COUNT] = {
    {nullptr, nullptr, nullptr, 0, scripted_check},
    {nullptr, nullptr, nullptr, 0, scripted_check},
    {nullptr, nullptr, nullptr, 0, scripted_check},
    {charge_Enter, charge_Exit, charge_Run, 100, scripted_check},
    {nullptr, nullptr, nullptr, 0, scripted_check},
    {nullptr, nullptr, nullptr, 0, scripted_check},
    {nullptr, nullptr, nullptr, 0, scripted_check},
    {nullptr, nullptr, nullptr, 0, scripted_check},
    {nullptr, nullptr, nullptr, 0, scripted_check},
};
void pass_to(app_Op_Mode_t mode)
{
    next_mode = mode;
    app_Pass(charge_table);
}

class Charge : public ::testing::Test {
protected:
    void SetUp() override
    {
        composition_Hooks_Register(); // the service rooms' functions behind the hooks
        fakeboard = std::make_unique<FakeBoard>(board.root());
        make_dirs(board.path("/mnt/data"));
        uptime("1000.25 3500.00\n");
        clock_Fake_Enable(1000ull * 1000000000ull);
        canfake_Reset();
        canfake_Grace_Expired_Set(1);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_SPE_CHARGER, CANMGR_NMT_OPERATIONAL);
        swtimer_Init();
        Timer_Task(); // the soft timers measure from here
        fault_Reset();
        ASSERT_EQ(parameter_Init(), 0);
        ASSERT_EQ(parameter_Set_Charger_Installed(true), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_ChargerManufacturer(SPE_MANUFACTURER_SPE), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_LastShutdownExpected(false), PARAMETER_OK);
        on_charger();
        charger(0, 3);
        canfake_Object_Set(ID_PROFILE, {61}); // the configured profile
        charge_Reset();
        imgmgr_Reset();
        reboot_holds = 0;
        charge_Reboot_Hold_Set(count_hold);
        log.clear();
    }
    void TearDown() override
    {
        imgmgr_Reset();
        charge_Reboot_Hold_Set(nullptr);
        event_Store_Free();
        fault_Standby_Test_Set(nullptr);
        fault_Reset();
        canfake_Reset();
        parameter_Deinit();
        clock_Fake_Disable();
    }

    void uptime(const std::string &text) const { board.write("/proc/uptime", text); }

    // The charger's sense line and the battery input at about 25 V: the source is the charger.
    void on_charger()
    {
        fakeboard->set_adc_raw(hw_ADC_Battery.channel, "1400\n");
        fakeboard->set_adc_raw(hw_ADC_Charger_Sense.channel, "1400\n");
        power_Init();
        ASSERT_EQ(power_Source(), POWER_SOURCE_CHARGER);
    }

    // The charger in a phase of a profile with the given stages, without a fault.
    static void charger(uint8_t phase, uint8_t stages, uint8_t fault = 0)
    {
        canfake_Object_Set(ID_STAGES, {stages});
        canfake_Object_Set(ID_FAULT, {fault});
        canfake_Object_Set(ID_PHASE, {phase});
    }
    static void amp_hours(uint16_t ah) { canfake_Object_Set_U16(ID_AMP_HOURS, ah); }

    // One run of the mode on each 100 ms mark of the clock, the soft timers brought up to the
    // present first. (A step itself takes time: each power-source decision reads the ADC.)
    static void run(int steps = 1)
    {
        const uint64_t period_ns = 100ull * 1000000ull;
        for (int i = 0; i < steps; ++i) {
            clock_Fake_Set_ns((clock_Monotonic_ns() / period_ns + 1) * period_ns);
            Timer_Task();
            charge_Run();
        }
    }
    static void run_s(double seconds) { run(static_cast<int>(seconds * 10 + 0.5)); }

    // Enter and start a charge: the first run leaves the start for charging.
    static void enter_and_start()
    {
        charge_Enter();
        run();
        ASSERT_EQ(charge_Sub_State(), CHARGE_CHARGING);
    }

    // The BatteryCharge events, stored and active, oldest first.
    static std::vector<JsonTree> charge_events()
    {
        std::vector<JsonTree> found;
        JsonTree all(eventmgr_Get_Recorded_Events());
        for (const json_Item_t *e = all->child; e != nullptr; e = e->next) {
            if (event_Is_Type(e, "BatteryCharge")) {
                found.emplace_back(json_Duplicate(e, 1));
            }
        }
        return found;
    }
    static std::string member(const JsonTree &event, const char *key)
    {
        return print_json(json_Get_Object_Item(event.get(), key));
    }

    int lines(int priority, const std::string &text) const
    {
        int n = 0;
        for (const LogRecord &r : log.records()) {
            n += r.priority == priority && r.text == text ? 1 : 0;
        }
        return n;
    }

    // What a board reboot leaves: the expected end and the reason with its UTC time.
    void expect_rebooted(const std::string &cause) const
    {
        EXPECT_EQ(reboot_holds, 1);
        EXPECT_TRUE(parameter_Get_LastShutdownExpected());
        const std::regex form("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z" + cause);
        const std::string reason = parameter_Get_RebootReason();
        EXPECT_TRUE(std::regex_match(reason, form)) << reason;
        EXPECT_NE(board.read("/mnt/data/parameters.json").find(cause), std::string::npos);
    }

    TempBoardRoot board;
    LogCapture log;
    std::unique_ptr<FakeBoard> fakeboard;
};

// -------------------------------------------------------------------------------------------------
// Uptime and the reboots it causes.

TEST_F(Charge, UptimeIsTheLeadingWholeNumberOfTheFile)
{
    const struct {
        const char *name;
        const char *text; // nullptr: no file
        int result;
        int32_t seconds;
    } cases[] = {
        {"seconds and idle time", "350735.47 1234.50\n", 0, 350735},
        {"leading blanks", "  42.00 1.00\n", 0, 42},
        {"beyond the 32-bit range is held", "99999999999 1\n", 0, INT32_MAX},
        {"empty", "", -1, 0},
        {"no number", "up 3 days\n", -1, 0},
        {"no file", nullptr, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text != nullptr) {
            uptime(c.text);
        } else {
            remove_tree(board.path("/proc/uptime"));
        }
        int32_t seconds = -7;
        EXPECT_EQ(charge_Uptime_Read(&seconds), c.result);
        EXPECT_EQ(seconds, c.seconds);
    }
}

TEST_F(Charge, EntryWithAnUnreadableUptimeReboots)
{
    histomgr_Load();
    histomgr_Increment_Fault(0xf102);
    // An hour meter that has run since its last save.
    hour_Init(hour_Machine_Meters);
    hour_Meter_Start(HOUR_MACHINE);
    clock_Fake_Advance_ns(90ull * 1000000000ull);
    ASSERT_GT(hour_Meter_Seconds(HOUR_MACHINE), 0u);
    ASSERT_EQ(parameter_Get_MachineMeter(), 0);
    uptime("garbage\n");
    charge_Enter();
    EXPECT_TRUE(log.contains(LOG_CRIT, "fscanf of uptimeSeconds failed. Rebooting..."));
    expect_rebooted(" - Uptime Read Error");
    EXPECT_FALSE(parameter_Get_PeriodicRebootOccurred());
    // The watchdog's reset would lose what was counted since the last save: the reboot saves what a
    // key-off saves.
    EXPECT_NE(board.read("/mnt/data/histograms/faults.json").find(R"({"min":61698,"max":61699,"count":1})"),
              std::string::npos);
    const int32_t saved = parameter_Get_MachineMeter();
    EXPECT_GT(saved, 0);
    EXPECT_LE(static_cast<uint32_t>(saved), hour_Meter_Seconds(HOUR_MACHINE));
    EXPECT_NE(board.read("/mnt/data/parameters.json").find("\"MachineMeter\":" + std::to_string(saved) + " "),
              std::string::npos);
    hour_Meter_Stop(HOUR_MACHINE);
    histomgr_Unload();
}

TEST_F(Charge, EntryWithoutAnUptimeFileCountsAsJustStarted)
{
    remove_tree(board.path("/proc/uptime"));
    charge_Enter();
    EXPECT_EQ(reboot_holds, 0);
    EXPECT_EQ(charge_Sub_State(), CHARGE_START);
}

TEST_F(Charge, LongUptimeRebootOfTheEntryNeedsAnOkRootFileSystem)
{
    const struct {
        const char *name;
        int32_t uptime;
        int rootfs_status;
        bool reboots;
    } cases[] = {
        {"at the limit", 2074000, 0, false},
        {"one second beyond", 2074001, 0, true},
        {"queued image", 2074001, 1, false},
        {"applying", 2074001, 2, false},
        {"pending key cycle", 2074001, 3, false},
        {"offline", 2074001, 4, false},
        {"error", 2074001, 5, false},
    };
    charger(2, 3);
    spe_Charger_Manufacturer_In_Use_Set(SPE_MANUFACTURER_SPE); // as the entry sets it
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reboot_holds = 0;
        ASSERT_EQ(parameter_Set_PeriodicRebootOccurred(false), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_LastShutdownExpected(false), PARAMETER_OK);
        log.clear();
        EXPECT_EQ(charge_Max_Uptime_Check(c.uptime, c.rootfs_status), c.reboots ? 1 : 0);
        EXPECT_EQ(reboot_holds, c.reboots ? 1 : 0);
        EXPECT_EQ(parameter_Get_PeriodicRebootOccurred(), c.reboots);
        if (c.reboots) {
            EXPECT_TRUE(log.contains(LOG_CRIT, "System going down for a forced periodic reboot. Uptime: 2074001"));
            expect_rebooted(" - Max uptime reboot");
            EXPECT_EQ(parameter_Get_RebootChargePhase(), 2);
        }
    }
}

TEST_F(Charge, EntryTakesTheRootFileSystemImagesStatus)
{
    uptime("2074001.00 1.00\n");
    const struct {
        int32_t status; // set through the image manager; offline is where a process starts
        bool reboots;
    } cases[] = {
        {IMG_STATUS_OFFLINE, false}, {IMG_STATUS_OK, true}, {IMG_STATUS_ERROR, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(imgmgr_Status_Text(c.status));
        imgmgr_Reset();
        imgmgr_Set_Status("UIBoardRootfs", c.status);
        charge_Reset();
        reboot_holds = 0;
        ASSERT_EQ(parameter_Set_LastShutdownExpected(false), PARAMETER_OK);
        charge_Enter();
        EXPECT_EQ(reboot_holds, c.reboots ? 1 : 0);
        if (c.reboots) {
            expect_rebooted(" - Max uptime reboot");
        }
    }
}

TEST_F(Charge, RootFileSystemRebootRequestRebootsAtEntryAndAfterTheCharge)
{
    ASSERT_EQ(imgmgr_Reboot("UIBoardRootfs"), 0);
    charge_Enter();
    EXPECT_TRUE(log.contains(LOG_INFO, "System reboot requested."));
    expect_rebooted(" - Rootfs reboot");

    // Asked for while charging: the reboot comes with the reboot check of a completed charge.
    imgmgr_Reset();
    charge_Reset();
    reboot_holds = 0;
    ASSERT_EQ(parameter_Set_LastShutdownExpected(false), PARAMETER_OK);
    charger(1, 3);
    enter_and_start();
    run_s(11);
    ASSERT_EQ(imgmgr_Reboot("UIBoardRootfs"), 0);
    run();
    EXPECT_EQ(reboot_holds, 0);
    charger(3, 3); // complete
    run();
    expect_rebooted(" - Rootfs reboot");
}

// The reboot would cut an image's installation short, or lose a queued one with /tmp: neither the
// entry nor a completed charge reboots while one is applying or queued; the first check after its
// end does. A queued image leaves the queue through the apply task.
TEST_F(Charge, RootFileSystemRebootRequestWaitsWhileAnImageAppliesOrIsQueued)
{
    for (int32_t status : {IMG_STATUS_APPLYING, IMG_STATUS_QUEUED}) {
        SCOPED_TRACE(imgmgr_Status_Text(status));
        imgmgr_Reset();
        charge_Reset();
        reboot_holds = 0;
        log.clear();
        ASSERT_EQ(parameter_Set_LastShutdownExpected(false), PARAMETER_OK);
        ASSERT_EQ(imgmgr_Reboot("UIBoardRootfs"), 0);
        imgmgr_Set_Status("UIBoardCorvatel", IMG_STATUS_OK);
        imgmgr_Set_Status("UIBoardCorvatel", status);
        charger(1, 3);
        enter_and_start();
        EXPECT_EQ(reboot_holds, 0);
        run_s(11);
        charger(3, 3); // complete
        run();
        run();
        EXPECT_EQ(reboot_holds, 0);
        EXPECT_FALSE(log.contains(LOG_INFO, "System reboot requested."));
        if (status == IMG_STATUS_QUEUED) {
            imgmgr_Apply_Routine_Set("UIBoardCorvatel", [](const char *name) {
                imgmgr_Set_Status(name, IMG_STATUS_OK);
                return 0;
            });
            imgmgr_Task_Step(POWER_SOURCE_CHARGER);
            imgmgr_Apply_Join();
        } else {
            imgmgr_Set_Status("UIBoardCorvatel", IMG_STATUS_OK);
        }
        run();
        EXPECT_TRUE(log.contains(LOG_INFO, "System reboot requested."));
        expect_rebooted(" - Rootfs reboot");
    }
}

TEST_F(Charge, NodeImagesFollowTheirNodesFromTheFirstChargingStep)
{
    ASSERT_EQ(parameter_Set_ScrubControllerSoftwareVersion("2.10"), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_IonyxWaterSoftwareVersion("1.03"), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_BatteryWateringSoftwareVersion("0.9"), PARAMETER_OK);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_SCRUB_CONTROLLER, CANMGR_NMT_OPERATIONAL);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_IONYX, CANMGR_NMT_STOPPED);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_BATTERY_WATERING, CANMGR_NMT_OPERATIONAL);
    imgmgr_Set_Status("IonyxWater", IMG_STATUS_ERROR); // an image in error whose node is gone
    imgmgr_Set_Status("BatteryWatering", IMG_STATUS_OK); // already ok: its version stays
    charger(1, 3);
    enter_and_start();
    run_s(9);
    EXPECT_EQ(imgmgr_Get_Status("ScrubController"), IMG_STATUS_OFFLINE) << "not before the start delay";
    run_s(2);
    const struct {
        const char *image;
        int32_t status;
        const char *version;
    } expected[] = {
        {"ScrubController", IMG_STATUS_OK, "2.10"},
        {"IonyxWater", IMG_STATUS_OFFLINE, ""},
        {"BatteryWatering", IMG_STATUS_OK, ""},
    };
    for (const auto &e : expected) {
        EXPECT_EQ(imgmgr_Get_Status(e.image), e.status) << e.image;
        char version[256] = {};
        imgmgr_Get_Version(e.image, version, sizeof version);
        EXPECT_STREQ(version, e.version) << e.image;
    }
    // Once per process: a node gone later leaves its image as it was.
    canfake_Node_State_Set(cCANOPEN_NODE_ID_SCRUB_CONTROLLER, CANMGR_NMT_STOPPED);
    run_s(5);
    EXPECT_EQ(imgmgr_Get_Status("ScrubController"), IMG_STATUS_OK);
}

// "ok" only for a node that answers: during the bus's start-up grace an absent node is not offline
// yet, and its image stays "offline".
TEST_F(Charge, ANodeImageIsOkOnlyWhenItsNodeAnswers)
{
    const struct {
        const char *name;
        int grace_over;
        int state;
        int32_t status;
    } cases[] = {
        {"absent during the grace", 0, CANMGR_NMT_DISCONNECTED, IMG_STATUS_OFFLINE},
        {"still starting during the grace", 0, CANMGR_NMT_PREOPERATIONAL, IMG_STATUS_OFFLINE},
        {"answering during the grace", 0, CANMGR_NMT_OPERATIONAL, IMG_STATUS_OK},
        {"absent after the grace", 1, CANMGR_NMT_DISCONNECTED, IMG_STATUS_OFFLINE},
        {"answering after the grace", 1, CANMGR_NMT_OPERATIONAL, IMG_STATUS_OK},
    };
    for (const auto &c : cases) {
        imgmgr_Reset();
        canfake_Grace_Expired_Set(c.grace_over);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_SCRUB_CONTROLLER, c.state);
        charge_Node_Images_Check();
        EXPECT_EQ(imgmgr_Get_Status("ScrubController"), c.status) << c.name;
    }
    canfake_Grace_Expired_Set(1);
    imgmgr_Reset();
}

TEST_F(Charge, CompletedChargeRebootsAfterTenDaysOfUptime)
{
    const struct {
        const char *name;
        const char *uptime;
        const char *cause; // nullptr: no reboot
    } cases[] = {
        {"ten days", "864000.99 1.00\n", nullptr},
        {"one second more", "864001.00 1.00\n", " - Periodic reboot"},
        {"unreadable", "\n", " - Uptime read error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        charge_Reset();
        reboot_holds = 0;
        ASSERT_EQ(parameter_Set_LastShutdownExpected(false), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_PeriodicRebootOccurred(false), PARAMETER_OK);
        charger(1, 3);
        enter_and_start();
        uptime(c.uptime);
        run_s(11); // past the start delay, charging: the uptime is not looked at
        EXPECT_EQ(reboot_holds, 0);
        charger(3, 3); // complete
        run();
        if (c.cause == nullptr) {
            EXPECT_EQ(reboot_holds, 0);
            EXPECT_FALSE(parameter_Get_LastShutdownExpected());
            continue;
        }
        expect_rebooted(c.cause);
        bool periodic = std::string(c.cause) == " - Periodic reboot";
        EXPECT_EQ(parameter_Get_PeriodicRebootOccurred(), periodic);
        if (periodic) {
            EXPECT_TRUE(log.contains(LOG_CRIT, "System going down for periodic reboot. Uptime: 864001"));
            EXPECT_EQ(parameter_Get_RebootChargePhase(), 3);
        }
    }
}

TEST_F(Charge, OffBoardChargerReachesTheRebootCheckOnceFifteenMinutesAfterTheStart)
{
    ASSERT_EQ(parameter_Set_Charger_Installed(false), PARAMETER_OK);
    uptime("900000.00 1.00\n");
    enter_and_start();
    run_s(899.9);
    EXPECT_EQ(reboot_holds, 0);
    run();
    EXPECT_EQ(reboot_holds, 1);
    EXPECT_TRUE(log.contains(LOG_CRIT, "System going down for periodic reboot. Uptime: 900000"));
    run_s(1800);
    EXPECT_EQ(reboot_holds, 1);
}

// -------------------------------------------------------------------------------------------------
// Counting a charge.

TEST_F(Charge, CountingStartsThirtySecondsAfterTheStart)
{
    ASSERT_EQ(parameter_Set_NumberOpportunityCharges(4), PARAMETER_OK);
    enter_and_start();
    EXPECT_TRUE(parameter_Get_BeenOnboardCharged());
    run_s(29.9);
    EXPECT_EQ(charge_Counting(), 0);
    EXPECT_TRUE(charge_events().empty());
    run();
    EXPECT_EQ(charge_Counting(), 1);
    EXPECT_EQ(parameter_Get_NumberOpportunityCharges(), 5);
    EXPECT_FALSE(parameter_Get_LastChargeCycleComplete());
    EXPECT_TRUE(log.contains(LOG_INFO, "start counting charge NumberOpportunityCharges=5"));
    std::vector<JsonTree> events = charge_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(member(events[0], "IsActive"), "true");
    // Just after start-up the power module has no start voltage yet.
    EXPECT_EQ(member(events[0], "MissingStartVoltage"), "true");
    run_s(120);
    EXPECT_EQ(charge_events().size(), 1u);
    EXPECT_EQ(parameter_Get_NumberOpportunityCharges(), 5);
}

TEST_F(Charge, AChargeAlreadyCompleteIsNeverCounted)
{
    charger(3, 3);
    enter_and_start();
    run_s(60);
    EXPECT_EQ(charge_Percent(), 100);
    EXPECT_EQ(charge_Counting(), 0);
    EXPECT_TRUE(charge_events().empty());
    EXPECT_EQ(parameter_Get_NumberOpportunityCharges(), 0);
    EXPECT_EQ(parameter_Get_NumberCompleteCharges(), 0);
}

TEST_F(Charge, AWholeChargeRecordsItsPhasesAndCountsAsComplete)
{
    const struct {
        const char *name;
        int32_t opportunity_before;
        int32_t opportunity_after;
    } cases[] = {
        {"opportunity charges counted down", 3, 3}, // +1 at the start, -1 at completion
        {"none before", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        charge_Reset();
        event_Store_Free();
        ASSERT_EQ(parameter_Set_NumberOpportunityCharges(c.opportunity_before), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_NumberCompleteCharges(7), PARAMETER_OK);
        charger(0, 3);
        amp_hours(0);
        enter_and_start();
        run_s(30);
        ASSERT_EQ(charge_Counting(), 1);
        amp_hours(4);
        run(); // phase 0 seen: idle ends
        EXPECT_EQ(charge_Percent(), 0);
        charger(1, 3);
        amp_hours(30);
        run();
        EXPECT_EQ(charge_Percent(), 33);
        charger(2, 3);
        amp_hours(55);
        run();
        EXPECT_EQ(charge_Percent(), 66);
        // What the metrics gathered during the charge is saved when it completes.
        ASSERT_EQ(parameter_Set_ChargingSamples(0), PARAMETER_OK);
        mInfoi_Battery_Current_Set(-2000);
        metrics_Battery_Statistics();
        EXPECT_EQ(parameter_Get_ChargingSamples(), 0);
        charger(3, 3);
        amp_hours(60);
        run();
        EXPECT_EQ(charge_Percent(), 100);
        EXPECT_EQ(parameter_Get_ChargingSamples(), 1);
        EXPECT_EQ(charge_Counting(), 0);
        EXPECT_EQ(parameter_Get_NumberCompleteCharges(), 8);
        EXPECT_EQ(parameter_Get_NumberOpportunityCharges(), c.opportunity_after);
        EXPECT_TRUE(parameter_Get_LastChargeCycleComplete());
        EXPECT_TRUE(log.contains(LOG_NOTICE, "charge complete NumberOpportunityCharges=" +
                                                 std::to_string(c.opportunity_after) + " NumberCompleteCharges=8"));
        std::vector<JsonTree> events = charge_events();
        ASSERT_EQ(events.size(), 1u);
        const JsonTree &e = events[0];
        EXPECT_EQ(member(e, "IsActive"), "false");
        EXPECT_EQ(member(e, "ChargeCompleted"), "true");
        EXPECT_EQ(member(e, "BatteryLevel"), "100");
        EXPECT_EQ(member(e, "IdlePhaseAh"), "4");
        EXPECT_EQ(member(e, "BulkPhaseAh"), "26");
        EXPECT_EQ(member(e, "AbsorptionPhaseAh"), "25");
        EXPECT_EQ(member(e, "FinishPhaseAh"), "5");
        EXPECT_EQ(member(e, "TotalChargeAh"), "60");
        for (const char *end : {"IdlePhaseEnd", "BulkPhaseEnd", "AbsorptionPhaseEnd", "FinishPhaseEnd"}) {
            EXPECT_TRUE(json_Is_String(json_Get_Object_Item(e.get(), end))) << end;
        }
        // The temperature was sampled once, at the first step after counting began.
        EXPECT_EQ(member(e, "Min"), "\"-18.00C\"");
        EXPECT_TRUE(log.contains(LOG_INFO, "Charge TEMP -18.00C,-18.00C,-18.00C"));
    }
}

TEST_F(Charge, PhasesOfAnUnsupportedChargerAreLoggedNotRecorded)
{
    ASSERT_EQ(parameter_Set_ChargerManufacturer(2), PARAMETER_OK); // "Unknown"
    charge_Enter();
    spe_Charger_Manufacturer_In_Use_Set(2);
    log.clear();
    charge_Phase_Accounting();
    EXPECT_TRUE(log.contains(LOG_ERR, "Charger phases not supported. Charger manufacturer 2, saved phase -1, "
                                      "current phase 0"));
    log.clear();
    charge_Phase_Accounting(); // the phase has not changed since
    EXPECT_TRUE(log.records().empty());
}

// -------------------------------------------------------------------------------------------------
// A periodic reboot and the restore.

TEST_F(Charge, RestoreResumesOnlyInTheSavedPhaseAndCountsAtOnce)
{
    const struct {
        const char *name;
        uint8_t phase_after_restart;
        uint32_t sub_state;
    } cases[] = {
        {"the charger kept its phase", 2, CHARGE_CHARGING},
        {"the charger restarted in another phase", 0, CHARGE_RESTORE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        charge_Reset();
        event_Store_Free();
        // The run before the reboot.
        charger(2, 3);
        spe_Charger_Manufacturer_In_Use_Set(SPE_MANUFACTURER_SPE);
        charge_Periodic_Reboot_Prepare();
        ASSERT_TRUE(parameter_Get_PeriodicRebootOccurred());
        ASSERT_EQ(parameter_Get_RebootChargePhase(), 2);
        // The process after it.
        charge_Reset();
        log.clear();
        charger(c.phase_after_restart, 3);
        charge_Enter();
        EXPECT_EQ(charge_Sub_State(), CHARGE_RESTORE);
        run();
        EXPECT_TRUE(log.contains(LOG_INFO, "Restoring parameters."));
        EXPECT_FALSE(parameter_Get_PeriodicRebootOccurred());
        EXPECT_EQ(charge_Percent(), 2);
        run_s(9.9);
        EXPECT_EQ(charge_Sub_State(), CHARGE_RESTORE);
        run();
        EXPECT_EQ(charge_Sub_State(), c.sub_state);
        run(); // no new start delay for counting
        EXPECT_EQ(charge_Counting(), c.sub_state == CHARGE_CHARGING ? 1 : 0);
        EXPECT_EQ(charge_events().size(), c.sub_state == CHARGE_CHARGING ? 1u : 0u);
    }
}

TEST_F(Charge, AChargeFinishedAtTheRebootResumesFinished)
{
    // The finished phase 255 lies beyond what Battery/RebootChargePhase holds.
    charger(SPE_PHASE_FINISHED, 3);
    spe_Charger_Manufacturer_In_Use_Set(SPE_MANUFACTURER_SPE);
    ASSERT_EQ(parameter_Set_RebootChargePhase(1), PARAMETER_OK);
    charge_Periodic_Reboot_Prepare();
    EXPECT_EQ(parameter_Get_RebootChargePhase(), 10);
    charge_Reset();
    charge_Enter();
    run_s(10.1);
    EXPECT_EQ(charge_Sub_State(), CHARGE_CHARGING);
    run();
    EXPECT_EQ(charge_Percent(), 100);
    EXPECT_TRUE(charge_events().empty()); // nothing new to count
}

// -------------------------------------------------------------------------------------------------
// Profile.

TEST_F(Charge, ProfileIsRetriedTwiceThenTheWarning)
{
    canfake_Object_Set(ID_PROFILE, {30}); // the charger runs another profile
    enter_and_start();
    canfake_Ops_Clear();
    run_s(10);
    EXPECT_TRUE(log.contains(LOG_INFO, "attempting to set charge profile 61 (attempt 1)"));
    EXPECT_EQ(canfake_Writes(ID_PROFILE), (std::vector<std::vector<uint8_t>>{{61}}));
    EXPECT_EQ(canfake_Writes(ID_RESTART), (std::vector<std::vector<uint8_t>>{{255}}));
    EXPECT_EQ(charge_Retries(), 1);
    EXPECT_EQ(charge_Percent(), 0);
    EXPECT_FALSE(log.contains(LOG_WARNING, "failed to set charge profile!"));
    // The start delay runs again before the second attempt.
    run_s(9.9);
    EXPECT_FALSE(log.contains(LOG_INFO, "attempting to set charge profile 61 (attempt 2)"));
    run();
    EXPECT_TRUE(log.contains(LOG_INFO, "attempting to set charge profile 61 (attempt 2)"));
    EXPECT_EQ(lines(LOG_WARNING, "failed to set charge profile!"), 1);
    EXPECT_EQ(charge_Retries(), 0);
    run_s(60);
    EXPECT_EQ(canfake_Writes(ID_PROFILE).size(), 2u);
    EXPECT_EQ(lines(LOG_WARNING, "failed to set charge profile!"), 1);
}

TEST_F(Charge, ProfileChosenAtTheChargerIsAdopted)
{
    const struct {
        const char *name;
        uint8_t at_charger;
        bool manual_switch;
        bool charger_offline;
        int32_t profile_after;
        int result;
    } cases[] = {
        {"same profile", 61, false, false, 61, 1},
        {"charger node offline", 30, false, true, 61, 1},
        {"set by hand at the charger", 30, true, false, 30, 1},
        {"mismatch", 30, false, false, 61, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(parameter_Set_BatteryProfile(61), PARAMETER_OK);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_SPE_CHARGER, CANMGR_NMT_OPERATIONAL);
        charge_Enter();
        canfake_Object_Set(ID_PROFILE, {c.at_charger});
        canfake_Object_Set(ID_SWITCH_MANUAL, {static_cast<uint8_t>(c.manual_switch ? 1 : 0)});
        if (c.charger_offline) {
            canfake_Node_State_Set(cCANOPEN_NODE_ID_SPE_CHARGER, CANMGR_NMT_STOPPED);
        }
        EXPECT_EQ(charge_Profile_Check(), c.result);
        EXPECT_EQ(parameter_Get_BatteryProfile(), c.profile_after);
        if (c.result == 1 && c.manual_switch) {
            EXPECT_EQ(charge_Profile_Check(), 1); // the adopted profile is the expected one now
        }
    }
}

// -------------------------------------------------------------------------------------------------
// Charger faults.

TEST_F(Charge, ChargerFaultStopsTheChargeAndWaits)
{
    const struct {
        const char *name;
        uint8_t fault_code;
        int raised;
        int fault_class;
    } cases[] = {
        {"thermostate", SPECF_ERROR_THERMOSTATE, CHARGE_FAULT_OVERHEAT, SPE_FAULT_CLASS_STOP},
        {"no battery", SPECF_ERROR_NO_BATTERY, CHARGE_FAULT_NO_BATTERY, SPE_FAULT_CLASS_BATTERY},
        {"short circuit", SPECF_ERROR_SHORT_CIRCUIT, CHARGE_FAULT_GENERIC, SPE_FAULT_CLASS_FAULT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        charge_Reset();
        event_Store_Free();
        fault_Reset();
        charger(1, 3);
        enter_and_start();
        run_s(31);
        ASSERT_EQ(charge_Counting(), 1);
        log.clear();
        charger(1, 3, c.fault_code);
        run();
        EXPECT_EQ(charge_Sub_State(), CHARGE_CHARGER_WAIT);
        EXPECT_TRUE(fault_Is_Active(c.raised));
        EXPECT_TRUE(log.contains(LOG_ERR, "Charge event incomplete! fault: " + std::to_string(c.fault_class) +
                                              ", timer expired 1"));
        std::vector<JsonTree> events = charge_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(member(events[0], "IsActive"), "false");
        EXPECT_EQ(member(events[0], "ChargeCompleted"), "false");
        // The SPE charger stays in the wait; the fault follows the charger there.
        charger(1, 3);
        run(5);
        EXPECT_EQ(charge_Sub_State(), CHARGE_CHARGER_WAIT);
        EXPECT_FALSE(fault_Is_Active(c.raised));
    }
}

TEST_F(Charge, LostChargerNodeIsAFaultUntilItReturns)
{
    enter_and_start();
    run_s(10);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_SPE_CHARGER, CANMGR_NMT_STOPPED);
    run();
    EXPECT_TRUE(fault_Is_Active(CHARGE_FAULT_CAN_LOST));
    canfake_Node_State_Set(cCANOPEN_NODE_ID_SPE_CHARGER, CANMGR_NMT_OPERATIONAL);
    run();
    EXPECT_FALSE(fault_Is_Active(CHARGE_FAULT_CAN_LOST));
    // The charger is back: its start delay runs again before faults are looked at.
    EXPECT_FALSE(swtimer_Expired(SWTIMER_CHARGE_STATE));
    canfake_Node_State_Set(cCANOPEN_NODE_ID_SPE_CHARGER, CANMGR_NMT_STOPPED);
    run_s(9.8);
    EXPECT_FALSE(fault_Is_Active(CHARGE_FAULT_CAN_LOST));
    run_s(0.2);
    EXPECT_TRUE(fault_Is_Active(CHARGE_FAULT_CAN_LOST));
}

TEST_F(Charge, WithThePoweredHarnessMissingNodesAreFaults)
{
    ASSERT_EQ(parameter_Set_Telemetry_Installed(true), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_ScrubController_Installed(true), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_IonyxWater_Installed(true), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_BatteryWatering_Installed(true), PARAMETER_OK);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_SCRUB_CONTROLLER, CANMGR_NMT_OPERATIONAL);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_IONYX, CANMGR_NMT_OPERATIONAL);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_BATTERY_WATERING, CANMGR_NMT_STOPPED);
    enter_and_start();
    run_s(10);
    // Charger and battery side read the same voltage: the harness powers the nodes.
    EXPECT_TRUE(parameter_Get_FOTAHarnessInstalled());
    EXPECT_FALSE(fault_Is_Active(CHARGE_FAULT_WATERING_CAN)); // not looked at before the harness was known
    run();
    EXPECT_FALSE(fault_Is_Active(CHARGE_FAULT_SCRUB_CAN));
    EXPECT_FALSE(fault_Is_Active(CHARGE_FAULT_IONYX_CAN));
    EXPECT_TRUE(fault_Is_Active(CHARGE_FAULT_WATERING_CAN));
    canfake_Node_State_Set(cCANOPEN_NODE_ID_SCRUB_CONTROLLER, CANMGR_NMT_STOPPED);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_BATTERY_WATERING, CANMGR_NMT_OPERATIONAL);
    run();
    EXPECT_TRUE(fault_Is_Active(CHARGE_FAULT_SCRUB_CAN));
    EXPECT_FALSE(fault_Is_Active(CHARGE_FAULT_WATERING_CAN));
    // Without the battery side the voltages no longer match: no harness, no node faults raised.
    fakeboard->set_adc_raw(hw_ADC_Battery.channel, "0\n");
    run();
    EXPECT_FALSE(parameter_Get_FOTAHarnessInstalled());
    canfake_Node_State_Set(cCANOPEN_NODE_ID_IONYX, CANMGR_NMT_STOPPED);
    run();
    EXPECT_FALSE(fault_Is_Active(CHARGE_FAULT_IONYX_CAN));
}

TEST_F(Charge, MembraneShowsTheChargeAndTheMostSevereFault)
{
    display_Forget();
    charger(1, 3);
    enter_and_start();
    // Until the start delay is over the gauge says "charging, level unknown".
    EXPECT_EQ(led_Get_Mode(LED_BATTERY_3), LED_MODE_SLOW_FLASH);
    charger(3, 3);
    run_s(10);
    for (int slot = LED_BATTERY_1; slot <= LED_BATTERY_5; ++slot) {
        EXPECT_EQ(led_Get_Mode(slot), LED_MODE_DOUBLE_FLASH) << slot;
    }
    charger(3, 3, SPECF_ERROR_THERMOSTATE);
    run();
    EXPECT_TRUE(fault_Is_Active(CHARGE_FAULT_OVERHEAT));
    EXPECT_EQ(led_Get_Mode(LED_SERVICE_LED), LED_MODE_FLASH);
    charger(3, 3);
    run(); // in the charger wait the fault clears, and so does the indicator
    EXPECT_EQ(led_Get_Mode(LED_SERVICE_LED), LED_MODE_OFF);
}

TEST_F(Charge, ChargerWaitLeavesOnlyForAnOnlineChargerTakenForDeltaQ)
{
    const struct {
        const char *name;
        int in_use;
        bool online;
        uint32_t next;
    } cases[] = {
        {"DeltaQ, online", SPE_MANUFACTURER_DELTAQ, true, CHARGE_CHARGING},
        {"DeltaQ, offline", SPE_MANUFACTURER_DELTAQ, false, CHARGE_CHARGER_WAIT},
        {"SPE, online", SPE_MANUFACTURER_SPE, true, CHARGE_CHARGER_WAIT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(parameter_Set_ChargerManufacturer(c.in_use), PARAMETER_OK);
        spe_Charger_Manufacturer_In_Use_Set(c.in_use);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_SPE_CHARGER, c.online ? CANMGR_NMT_OPERATIONAL : CANMGR_NMT_STOPPED);
        EXPECT_EQ(charge_Charger_Wait(), c.next);
        bool spe_now = c.next == CHARGE_CHARGING || c.in_use == SPE_MANUFACTURER_SPE;
        EXPECT_EQ(spe_Charger_Manufacturer_In_Use(), spe_now ? SPE_MANUFACTURER_SPE : SPE_MANUFACTURER_DELTAQ);
        EXPECT_EQ(parameter_Get_ChargerManufacturer(), spe_now ? SPE_MANUFACTURER_SPE : SPE_MANUFACTURER_DELTAQ);
    }
}

TEST_F(Charge, ChargerNodeOperationalMakesTheChargerSPE)
{
    ASSERT_EQ(parameter_Set_ChargerManufacturer(SPE_MANUFACTURER_DELTAQ), PARAMETER_OK);
    charge_Enter();
    ASSERT_EQ(spe_Charger_Manufacturer_In_Use(), SPE_MANUFACTURER_DELTAQ);
    canfake_Node_Operational(cCANOPEN_NODE_ID_SCRUB_CONTROLLER);
    EXPECT_EQ(spe_Charger_Manufacturer_In_Use(), SPE_MANUFACTURER_DELTAQ);
    canfake_Node_Operational(cCANOPEN_NODE_ID_SPE_CHARGER);
    EXPECT_EQ(spe_Charger_Manufacturer_In_Use(), SPE_MANUFACTURER_SPE);
    EXPECT_EQ(parameter_Get_ChargerManufacturer(), SPE_MANUFACTURER_SPE);
}

TEST_F(Charge, LowBatteryAfterCompletionRestartsTheCharge)
{
    // The charger's output as the power module averages it: 24.00 V or just below.
    fakeboard->set_adc_raw(hw_ADC_Charger_Sense.channel, "1329\n");
    power_Charge_Reset_Check();
    ASSERT_LE(power_Battery_Voltage(), 2414u);
    charger(3, 3);
    enter_and_start();
    run_s(9.9);
    run(101); // complete with a low battery: 100 steps are tolerated
    EXPECT_EQ(charge_Sub_State(), CHARGE_CHARGING);
    canfake_Ops_Clear();
    run();
    EXPECT_TRUE(log.contains(LOG_NOTICE, "low battery restart charge"));
    EXPECT_EQ(canfake_Writes(ID_RESTART), (std::vector<std::vector<uint8_t>>{{255}}));
    EXPECT_EQ(charge_Sub_State(), CHARGE_START);
}

// -------------------------------------------------------------------------------------------------
// Leaving charge mode.

TEST_F(Charge, LeavingForTheFunctionalTestEndsTheChargeNotTheProcess)
{
    pass_to(STARTUP);
    pass_to(CHARGE); // entry and the first run
    run_s(31);
    ASSERT_EQ(charge_Counting(), 1);
    canfake_Ops_Clear();
    pass_to(FUNCTIONAL_TEST);
    EXPECT_EQ(charge_Sub_State(), CHARGE_EXITING);
    EXPECT_TRUE(log.contains(LOG_ERR, "Charge event incomplete! Chargemode deinitialize called."));
    std::vector<JsonTree> events = charge_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(member(events[0], "IsActive"), "false");
    for (const canfake_Op_t &op : canfake_Ops()) {
        EXPECT_NE(op.kind, CANFAKE_NMT); // the nodes keep running for the test
    }
    EXPECT_FALSE(parameter_Get_LastShutdownExpected());
}

TEST_F(Charge, UnpluggingEndsTheProcessWithTheChargeOnDisk)
{
    board.write("/dev/watchdog", "");
    ChildRun child = run_logged_child([] {
        // On the real clock the event log's save thread sleeps between its passes: the stop of
        // the charge reaches the files only if the exit waits for it.
        clock_Fake_Disable();
        hw_Watchdog_Open();
        eventmgr_Init();
        pass_to(STARTUP);
        pass_to(CHARGE);
        eventmgr_Start_Battery_Charge(false, 40, 2390, false); // as a counted charge starts it
        pass_to(STANDBY); // ends the process
    });
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
    const std::string &text = child.log;
    const size_t restart = text.find("application charge mode restart\n");
    const size_t incomplete = text.find("Charge event incomplete! Chargemode deinitialize called.\n");
    ASSERT_NE(restart, std::string::npos) << text;
    EXPECT_GT(incomplete, restart);
    EXPECT_EQ(board.read("/dev/watchdog"), "V");
    EXPECT_NE(board.read("/mnt/data/parameters.json").find("\"LastShutdownExpected\":true"), std::string::npos);
    // The stopped charge reached the event files before the end.
    const std::string events = board.read("/mnt/data/events.json") + board.read("/mnt/data/active_events.json");
    EXPECT_NE(events.find("\"BatteryVoltageStop\""), std::string::npos) << events;
    EXPECT_NE(events.find("\"IsActive\":false"), std::string::npos);
    EXPECT_EQ(events.find("\"ChargeCompleted\":true"), std::string::npos);
}

} // namespace
