// The application state machine on a fake board: the power source comes from the real power module
// reading the board's ADC files, the start-up keys from input event records written to the key
// device and read by the real input manager and key layer, the parameters and events from the real
// stores under the same board root, and time from the fake clock.
#include "app.h"

#include "canopen.h"
#include "composition.h"
#include "datareserve.h"
#include "event.h"
#include "eventmgr.h"
#include "fault.h"
#include "hooks.h"
#include "hw_devices.h"
#include "imgmgr.h"
#include "json_testing.h"
#include "keypad_fixture.h"
#include "keys.h"
#include "led.h"
#include "machine.h"
#include "machine_info.h"
#include "manual.h"
#include "metrics.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "power.h"
#include "swtimer.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace keypad_test;

namespace {

// ADC counts: well above the key switch's 12 V and the charger sense's 3 V, and nothing.
const char *const ADC_HIGH = "1400\n";
const char *const ADC_NONE = "0\n";

class App : public Keypad {
protected:
    void SetUp() override
    {
        composition_Hooks_Register(); // the service rooms' functions behind the hooks
        Keypad::SetUp();
        make_dirs(board.folder() + "/mnt/data");
        ASSERT_EQ(parameter_Init(), 0);
        app_Run_Mark(); // as the program's start does
        swtimer_Init();
        Timer_Task(); // the first run measures nothing
        fault_Reset();
        set_power(POWER_SOURCE_KEYSWITCH);
        power_Init();
        app_Init();
        log.clear();
    }

    void TearDown() override
    {
        keys_Init(nullptr);
        event_Store_Free();
        fault_Standby_Test_Set(nullptr);
        fault_Reset();
        machine_Functional_Test_Mode_Enabled_Set(false);
        manual_Mode_Request(false);
        parameter_Deinit();
        Keypad::TearDown();
    }

    // The ADC inputs of a power source, then one run of the power task.
    void set_power(int source)
    {
        board.set_adc_raw(hw_ADC_Battery.channel, source == POWER_SOURCE_KEYSWITCH ? ADC_HIGH : ADC_NONE);
        board.set_adc_raw(hw_ADC_Charger_Sense.channel, source == POWER_SOURCE_CHARGER ? ADC_HIGH : ADC_NONE);
    }
    void power(int source)
    {
        set_power(source);
        Power_Task();
        ASSERT_EQ(power_Source(), source);
    }

    // The time between two passes: the soft timers run on the main thread meanwhile.
    static void pause_ms(uint64_t ms)
    {
        for (uint64_t done = 0; done < ms; done += 10) {
            advance_ms(10);
            Timer_Task();
        }
    }

    static app_Op_Mode_t pass()
    {
        app_Pass(app_State_Table);
        return machine_Op_Mode();
    }

    // The transition lines logged so far.
    std::vector<std::string> transitions() const
    {
        std::vector<std::string> out;
        for (const std::string &text : lines(LOG_INFO)) {
            if (text.rfind("application transition", 0) == 0) {
                out.push_back(text);
            }
        }
        return out;
    }

    int count(int priority, const std::string &text) const
    {
        int n = 0;
        for (const LogRecord &record : log.records()) {
            n += record.priority == priority && record.text == text ? 1 : 0;
        }
        return n;
    }

    static int power_loss_events()
    {
        JsonTree events(eventmgr_Get_Recorded_Events());
        int n = 0;
        for (const json_Item_t *e = events->child; e != nullptr; e = e->next) {
            const char *type = json_Get_String_Value(json_Get_Object_Item(e, "EventType"));
            n += type != nullptr && std::string(type) == "UnexpectedPowerLoss" ? 1 : 0;
        }
        return n;
    }
};

// -------------------------------------------------------------------------------------------------
// The decisions of the checks, as a table.

struct Inputs {
    int power;
    bool firmware;
    bool functest;
    bool manual;
    bool applying;
};

enum : int {
    KEY = POWER_SOURCE_KEYSWITCH,
    CHG = POWER_SOURCE_CHARGER,
    SBY = POWER_SOURCE_STANDBY,
    BAT = POWER_SOURCE_BATTERY,
    UNK = POWER_SOURCE_UNKNOWN,
};

TEST(AppChecks, NextModeByModePowerSourceAndRequests)
{
    const struct {
        const char *name;
        app_Op_Mode_t mode;
        Inputs in;
        app_Op_Mode_t next;
    } cases[] = {
        // Start-up without a start-up key: never firmware, never manual.
        {"startup keyswitch", STARTUP, {KEY, false, false, false, false}, NORMAL},
        {"startup charger first", STARTUP, {CHG, true, true, true, false}, CHARGE},
        {"startup standby", STARTUP, {SBY, false, true, false, false}, STANDBY},
        {"startup functional test", STARTUP, {KEY, false, true, false, false}, FUNCTIONAL_TEST},
        {"startup firmware request ignored", STARTUP, {KEY, true, false, true, false}, NORMAL},
        {"startup other sources", STARTUP, {UNK, false, false, false, false}, NORMAL},
        // Normal: firmware before everything, manual last.
        {"normal firmware before charger", NORMAL, {CHG, true, false, false, false}, FIRMWARE},
        {"normal charger", NORMAL, {CHG, false, true, true, false}, CHARGE},
        {"normal standby", NORMAL, {SBY, false, true, true, false}, STANDBY},
        {"normal functional test before manual", NORMAL, {KEY, false, true, true, false}, FUNCTIONAL_TEST},
        {"normal manual", NORMAL, {KEY, false, false, true, false}, MANUAL},
        {"normal stays", NORMAL, {BAT, false, false, false, true}, NORMAL},
        // Supervisor and manual never go back to normal or to each other.
        {"supervisor firmware", SUPERVISOR, {SBY, true, false, false, false}, FIRMWARE},
        {"supervisor charger", SUPERVISOR, {CHG, false, true, false, false}, CHARGE},
        {"supervisor standby", SUPERVISOR, {SBY, false, false, false, false}, STANDBY},
        {"supervisor functional test", SUPERVISOR, {KEY, false, true, false, false}, FUNCTIONAL_TEST},
        {"supervisor ignores manual", SUPERVISOR, {KEY, false, false, true, false}, SUPERVISOR},
        {"manual firmware", MANUAL, {KEY, true, false, false, false}, FIRMWARE},
        {"manual charger", MANUAL, {CHG, false, false, false, false}, CHARGE},
        {"manual standby", MANUAL, {SBY, false, true, false, false}, STANDBY},
        {"manual functional test", MANUAL, {KEY, false, true, false, false}, FUNCTIONAL_TEST},
        {"manual stays", MANUAL, {KEY, false, false, true, false}, MANUAL},
        // Firmware is left only for standby.
        {"firmware standby", FIRMWARE, {SBY, false, false, false, false}, STANDBY},
        {"firmware charger", FIRMWARE, {CHG, false, false, false, false}, FIRMWARE},
        {"firmware functional test", FIRMWARE, {KEY, false, true, true, false}, FIRMWARE},
        // Charge: an image being applied keeps it on the charger's side.
        {"charge firmware", CHARGE, {CHG, true, true, false, true}, FIRMWARE},
        {"charge unplugged", CHARGE, {KEY, false, false, false, false}, STANDBY},
        {"charge unplugged to standby power", CHARGE, {SBY, false, false, false, false}, STANDBY},
        {"charge unplugged while applying", CHARGE, {KEY, false, false, false, true}, CHARGE},
        {"charge standby before functional test", CHARGE, {KEY, false, true, false, false}, STANDBY},
        {"charge functional test while applying", CHARGE, {SBY, false, true, false, true}, FUNCTIONAL_TEST},
        {"charge functional test on the charger", CHARGE, {CHG, false, true, false, false}, FUNCTIONAL_TEST},
        {"charge stays", CHARGE, {CHG, false, false, true, false}, CHARGE},
        // Standby: only the charger moves it (key-on ends the process in the check itself).
        {"standby charger", STANDBY, {CHG, true, true, true, false}, CHARGE},
        {"standby key-on", STANDBY, {KEY, false, false, false, false}, STANDBY},
        {"standby stays", STANDBY, {SBY, true, true, true, true}, STANDBY},
        // No check: final.
        {"functional test is final", FUNCTIONAL_TEST, {SBY, true, false, true, false}, FUNCTIONAL_TEST},
        {"self test never moves", SELF_TEST, {CHG, false, true, false, false}, SELF_TEST},
    };
    for (const auto &c : cases) {
        app_Check_Inputs_t in{c.in.power, c.in.firmware, c.in.functest, c.in.manual, c.in.applying};
        EXPECT_EQ(app_Next_Mode(c.mode, in), c.next) << c.name;
    }
}

TEST(AppChecks, TableRowsAndNames)
{
    const struct {
        app_Op_Mode_t mode;
        const char *name;
        uint32_t period_ms;
        bool has_check;
    } rows[] = {
        {STARTUP, "startup", 20, true},       {NORMAL, "normal", 50, true},
        {SUPERVISOR, "supervisor", 50, true}, {CHARGE, "charge", 100, true},
        {FIRMWARE, "firmware", 5, true},      {SELF_TEST, "self test", 0, false},
        {FUNCTIONAL_TEST, "functional test", 50, false}, {MANUAL, "manual", 50, true},
        {STANDBY, "standby", 0, true},
    };
    for (const auto &row : rows) {
        EXPECT_STREQ(app_Op_Mode_Name(row.mode), row.name);
        EXPECT_EQ(app_State_Table[row.mode].period_ms, row.period_ms) << row.name;
        EXPECT_EQ(app_State_Table[row.mode].check != nullptr, row.has_check) << row.name;
    }
    // The firmware mode runs the firmware download's state machine, every 5 ms.
    EXPECT_EQ(app_State_Table[FIRMWARE].run, hook_Firmware_State_Run); // the firmware mode of the USB link
    EXPECT_EQ(app_State_Table[FIRMWARE].enter, nullptr);
    EXPECT_EQ(app_State_Table[FIRMWARE].exit, nullptr);
    EXPECT_EQ(app_State_Table[MANUAL].enter, manual_Enter);
    EXPECT_EQ(app_State_Table[MANUAL].exit, manual_Exit);
    EXPECT_EQ(app_State_Table[MANUAL].run, manual_Run);
    EXPECT_STREQ(app_Op_Mode_Name(APP_OP_MODE_COUNT), "unknown");
    EXPECT_STREQ(app_Op_Mode_Name(0xFFFFFFFFu), "unknown");
}

// -------------------------------------------------------------------------------------------------
// The pass over a recording table: order of check, exit, entry and run.

std::vector<std::string> &calls()
{
    static std::vector<std::string> list;
    return list;
}
app_Op_Mode_t script_next[APP_OP_MODE_COUNT];

template <int M> void record_enter()
{
    calls().push_back(std::string("enter ") + app_Op_Mode_Name(M));
}
template <int M> void record_exit()
{
    calls().push_back(std::string("exit ") + app_Op_Mode_Name(M));
}
template <int M> void record_run()
{
    calls().push_back(std::string("run ") + app_Op_Mode_Name(M));
}
template <int M> app_Op_Mode_t record_check()
{
    calls().push_back(std::string("check ") + app_Op_Mode_Name(M));
    return script_next[M];
}
template <int M> constexpr app_State_t full_row(uint32_t period)
{
    return {record_enter<M>, record_exit<M>, record_run<M>, period, record_check<M>};
}

const app_State_t recording_table[APP_OP_MODE_COUNT] = {
    full_row<STARTUP>(20),
    full_row<NORMAL>(50),
    {nullptr, nullptr, nullptr, 0, record_check<SUPERVISOR>}, // a row of absent operations
    full_row<CHARGE>(100),
    full_row<FIRMWARE>(5),
    {nullptr, nullptr, nullptr, 0, nullptr},
    {record_enter<FUNCTIONAL_TEST>, nullptr, nullptr, 50, nullptr},
    full_row<MANUAL>(50),
    full_row<STANDBY>(0),
};

TEST_F(App, PassChecksThenExitsTheOldModeBeforeEnteringTheNew)
{
    for (app_Op_Mode_t &next : script_next) {
        next = STARTUP;
    }
    const struct {
        const char *name;
        app_Op_Mode_t check_result;
        std::vector<std::string> calls;
        uint32_t pause_ms;
        const char *transition; // nullptr: none logged
    } steps[] = {
        {"first pass leaves start-up", NORMAL,
         {"check startup", "exit startup", "enter normal", "run normal"}, 50,
         "application transition from 'startup' to 'normal'"},
        {"staying only runs", NORMAL, {"check normal", "run normal"}, 50, nullptr},
        {"absent operations are skipped", SUPERVISOR, {"check normal", "exit normal"}, APP_MIN_PAUSE_MS,
         "application transition from 'normal' to 'supervisor'"},
        {"to standby", STANDBY, {"check supervisor", "enter standby", "run standby"}, APP_MIN_PAUSE_MS,
         "application transition from 'supervisor' to 'standby'"},
        {"no check: final", FUNCTIONAL_TEST, {"check standby", "exit standby", "enter functional test"}, 50,
         "application transition from 'standby' to 'functional test'"},
        {"final stays", FUNCTIONAL_TEST, {}, 50, nullptr},
    };
    app_Op_Mode_t mode = STARTUP;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        script_next[mode] = step.check_result;
        calls().clear();
        log.clear();
        EXPECT_EQ(app_Pass(recording_table), step.pause_ms);
        EXPECT_EQ(calls(), step.calls);
        std::vector<std::string> expected_log;
        if (step.transition != nullptr) {
            expected_log.push_back(step.transition);
        }
        EXPECT_EQ(transitions(), expected_log);
        mode = machine_Op_Mode();
    }
}

TEST_F(App, AnOutOfRangeModeLogsAsUnknownAndStays)
{
    script_next[STARTUP] = static_cast<app_Op_Mode_t>(42);
    calls().clear();
    EXPECT_EQ(app_Pass(recording_table), APP_MIN_PAUSE_MS);
    EXPECT_EQ(calls(), (std::vector<std::string>{"check startup", "exit startup"}));
    EXPECT_EQ(transitions(), (std::vector<std::string>{"application transition from 'startup' to 'unknown'"}));
    calls().clear();
    EXPECT_EQ(app_Pass(recording_table), APP_MIN_PAUSE_MS);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(machine_Op_Mode(), 42u);
}

// -------------------------------------------------------------------------------------------------
// The real table, moved by the power source.

TEST_F(App, KeyswitchAtStartEntersNormal)
{
    EXPECT_EQ(pass(), NORMAL);
    EXPECT_EQ(transitions(), (std::vector<std::string>{"application transition from 'startup' to 'normal'"}));
    EXPECT_EQ(app_Pass(app_State_Table), 50u);
}

TEST_F(App, StandbyChargeAndBackFollowThePowerSource)
{
    ASSERT_EQ(pass(), NORMAL);
    fault_Set(0x0400);
    ASSERT_EQ(fault_Count(), 1u);

    power(POWER_SOURCE_STANDBY);
    EXPECT_EQ(pass(), STANDBY);
    EXPECT_EQ(fault_Count(), 0u);        // the active faults are cleared
    EXPECT_EQ(canopen_Auto_Start(), 0);  // the own node went pre-operational
    EXPECT_FALSE(parameter_Get_LastShutdownExpected()); // no lithium-ion pack
    EXPECT_EQ(app_Pass(app_State_Table), APP_MIN_PAUSE_MS); // polled, never spun
    EXPECT_EQ(machine_Op_Mode(), STANDBY);

    power(POWER_SOURCE_CHARGER);
    EXPECT_EQ(pass(), CHARGE);
    EXPECT_EQ(canopen_Auto_Start(), 1); // standby's exit starts the nodes again
    EXPECT_EQ(transitions(), (std::vector<std::string>{
                                   "application transition from 'startup' to 'normal'",
                                   "application transition from 'normal' to 'standby'",
                                   "application transition from 'standby' to 'charge'",
                               }));

    // Leaving charge mode for standby ends the process; its parent starts it again.
    ChildRun child = run_logged_child([this] {
        power(POWER_SOURCE_STANDBY);
        pass();
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << child.log;
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.log;
    EXPECT_NE(child.log.find("application transition from 'charge' to 'standby'\napplication charge mode restart\n"),
              std::string::npos)
        << child.log;
}

TEST_F(App, StandbyEntrySavesTheBatteryStatistics)
{
    ASSERT_EQ(pass(), NORMAL);
    mInfoi_Battery_Voltage_Set(2450);
    metrics_Battery_Extremes();
    ASSERT_EQ(parameter_Get_MaxBatteryVoltage(), 0); // kept in memory while the machine works
    power(POWER_SOURCE_STANDBY);
    EXPECT_EQ(pass(), STANDBY);
    EXPECT_EQ(parameter_Get_MaxBatteryVoltage(), 2450);
}

TEST_F(App, StandbyEntryByConfiguration)
{
    const struct {
        const char *name;
        bool lithium_ion;
        bool colour_display;
        bool end_expected; // a lithium-ion pack may cut the power in standby
        const char *bl_power; // "1": backlight off
    } cases[] = {
        {"membrane keypad, lead-acid", false, false, false, "0\n"},
        {"lithium-ion pack", true, false, true, "0\n"},
        {"colour display", false, true, false, "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(parameter_Set_LithiumIonBattery_Installed(c.lithium_ion), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_ColorLCD_Installed(c.colour_display), PARAMETER_OK);
        power(POWER_SOURCE_KEYSWITCH);
        app_Run_Mark(); // a new start
        app_Init();
        ASSERT_EQ(pass(), NORMAL);
        // Set-up leaves the backlight on with the colour display only; the membrane's LEDs are on.
        EXPECT_EQ(board.root().read("/sys/class/backlight/lcd_backlight/bl_power"), c.colour_display ? "0" : "1");
        board.root().write("/sys/class/backlight/lcd_backlight/bl_power", "0\n");
        led_Set(LED_ONE_STEP, LED_MODE_ON, 0);
        ASSERT_FALSE(parameter_Get_LastShutdownExpected());
        power(POWER_SOURCE_STANDBY);
        EXPECT_EQ(pass(), STANDBY);
        EXPECT_EQ(parameter_Get_LastShutdownExpected(), c.end_expected);
        EXPECT_EQ(board.root().read("/sys/class/backlight/lcd_backlight/bl_power"), c.bl_power);
        // Standby darkens the membrane's LEDs; the colour display has none.
        EXPECT_EQ(led_Get_Mode(LED_ONE_STEP), c.colour_display ? LED_MODE_ON : LED_MODE_OFF);
    }
}

TEST_F(App, FunctionalTestIsEnteredFromChargeAndNeverLeft)
{
    power(POWER_SOURCE_CHARGER);
    ASSERT_EQ(pass(), CHARGE);
    machine_Functional_Test_Mode_Enabled_Set(true);
    EXPECT_TRUE(functest_Is_Requested());
    EXPECT_EQ(pass(), FUNCTIONAL_TEST);
    machine_Functional_Test_Mode_Enabled_Set(false);
    power(POWER_SOURCE_STANDBY);
    EXPECT_EQ(pass(), FUNCTIONAL_TEST);
    power(POWER_SOURCE_KEYSWITCH);
    EXPECT_EQ(pass(), FUNCTIONAL_TEST);
}

// An installer the test lets finish.
std::mutex g_install_mutex;
std::condition_variable g_install_changed;
bool g_install_started = false;
bool g_install_release = false;

int held_install(const char *name)
{
    std::unique_lock<std::mutex> lock(g_install_mutex);
    g_install_started = true;
    g_install_changed.notify_all();
    g_install_changed.wait(lock, [] { return g_install_release; });
    lock.unlock();
    imgmgr_Set_Status(name, IMG_STATUS_OK);
    return 0;
}

TEST_F(App, ChargeIsKeptWhileAnImageApplies)
{
    make_dirs(board.folder() + "/tmp");
    ASSERT_EQ(imgmgr_Stage_Prepare(), 0);
    board.root().write("/tmp/fotaStage/gui.tar", "image");
    imgmgr_Reset();
    imgmgr_Set_Status("UIBoardGUI", IMG_STATUS_OK);
    ASSERT_EQ(imgmgr_Queue_Update("UIBoardGUI", "/tmp/fotaStage/gui.tar"), IMGMGR_UPDATE_QUEUED);
    imgmgr_Apply_Routine_Set("UIBoardGUI", held_install);
    power(POWER_SOURCE_CHARGER);
    ASSERT_EQ(pass(), CHARGE);
    imgmgr_Task_Step(POWER_SOURCE_CHARGER);
    {
        std::unique_lock<std::mutex> lock(g_install_mutex);
        ASSERT_TRUE(g_install_changed.wait_for(lock, std::chrono::seconds(30), [] { return g_install_started; }));
    }
    EXPECT_TRUE(app_Check_Inputs_Read().image_applying);
    power(POWER_SOURCE_STANDBY); // unplugged while the image applies
    EXPECT_EQ(pass(), CHARGE);
    EXPECT_EQ(pass(), CHARGE);
    {
        std::lock_guard<std::mutex> guard(g_install_mutex);
        g_install_release = true;
        g_install_changed.notify_all();
    }
    imgmgr_Apply_Join();
    EXPECT_FALSE(app_Check_Inputs_Read().image_applying);
    // Now the charge ends, and with it the process.
    ChildRun child = run_logged_child([] { pass(); });
    ASSERT_TRUE(WIFEXITED(child.status)) << child.log;
    EXPECT_NE(child.log.find("application transition from 'charge' to 'standby'"), std::string::npos) << child.log;
    imgmgr_Reset();
}

// A root file system installed and waiting for a key cycle: charge mode's check reboots the board
// with the hardware watchdog closed, once no image is queued or being installed, and says why. The
// start script stand-in is the reboot's parent.
TEST_F(App, PendingRootFileSystemRebootsTheBoardFromCharge)
{
    board.root().write("/dev/watchdog", "");
    make_dirs(board.folder() + "/tmp");
    const std::string rebooted = board.folder() + "/tmp/rebooted";
    ASSERT_EQ(mkfifo(rebooted.c_str(), 0600), 0);
    board.root().script("/bin/sync", "echo sync >> \"$BOARD_ROOT/tmp/commands\"\n");
    board.root().script("/sbin/reboot", "echo reboot >> \"$BOARD_ROOT/tmp/commands\"\n");
    power(POWER_SOURCE_CHARGER);
    ASSERT_EQ(pass(), CHARGE);
    imgmgr_Reset();
    imgmgr_Set_Status("UIBoardRootfs", IMG_STATUS_OK);
    EXPECT_EQ(pass(), CHARGE);
    imgmgr_Set_Status("UIBoardRootfs", IMG_STATUS_PENDING_KEYCYCLE);
    // A queued image holds the reboot back (the queue is in /tmp, which the reboot empties: it would
    // be lost), and so does another image being installed (the reboot would cut its installation
    // short). Charge mode goes on (under a start script stand-in, which a reboot would end) until
    // the queued one has been applied and each installation has ended.
    ASSERT_EQ(imgmgr_Stage_Prepare(), 0);
    board.root().write("/tmp/fotaStage/abw.bin", "image");
    imgmgr_Set_Status("BatteryWatering", IMG_STATUS_OK);
    ASSERT_EQ(imgmgr_Queue_Update("BatteryWatering", "/tmp/fotaStage/abw.bin"), IMGMGR_UPDATE_QUEUED);
    imgmgr_Apply_Routine_Set("BatteryWatering", [](const char *name) {
        imgmgr_Set_Status(name, IMG_STATUS_PENDING_KEYCYCLE);
        return 0;
    });
    for (const char *image : {"BatteryWatering", "UIBoardMachineApp", "UIBoardCorvatel", "ScrubController"}) {
        const bool queued = std::string(image) == "BatteryWatering";
        if (!queued) {
            imgmgr_Set_Status(image, IMG_STATUS_APPLYING);
        }
        int app_pid[2];
        ASSERT_EQ(pipe(app_pid), 0);
        pid_t script = fork();
        if (script == 0) {
            pid_t app = fork();
            if (app == 0) {
                hw_Watchdog_Open();
                _exit(pass() == CHARGE && pass() == CHARGE ? 0 : 1);
            }
            ssize_t told = write(app_pid[1], &app, sizeof app);
            int app_status = 0;
            _exit(told == sizeof app && waitpid(app, &app_status, 0) == app && WIFEXITED(app_status)
                      ? WEXITSTATUS(app_status)
                      : 2);
        }
        close(app_pid[1]);
        pid_t app = 0;
        ASSERT_EQ(read(app_pid[0], &app, sizeof app), static_cast<ssize_t>(sizeof app));
        close(app_pid[0]);
        int status = 0;
        ASSERT_EQ(waitpid(script, &status, 0), script);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << image << ": status " << status;
        // A reboot would have orphaned the application: it ends before the next row.
        const int app_end = static_cast<int>(syscall(SYS_pidfd_open, app, 0));
        if (app_end >= 0) {
            pollfd ended{app_end, POLLIN, 0};
            EXPECT_EQ(poll(&ended, 1, 30000), 1);
            close(app_end);
        }
        EXPECT_FALSE(board.root().exists("/tmp/commands")) << image << ": " << board.root().read("/tmp/commands");
        EXPECT_EQ(board.root().read("/dev/watchdog"), "") << image;
        if (queued) {
            imgmgr_Task_Step(POWER_SOURCE_CHARGER); // the apply task takes it
            imgmgr_Apply_Join();
        } else {
            imgmgr_Set_Status(image, IMG_STATUS_PENDING_KEYCYCLE);
        }
    }
    EXPECT_EQ(imgmgr_Get_Status("BatteryWatering"), IMG_STATUS_PENDING_KEYCYCLE);
    EXPECT_EQ(board.root().read("/tmp/images.json"), "[]");
    board.root().script("/sbin/reboot", "echo reboot >> \"$BOARD_ROOT/tmp/commands\"\n"
                                        "echo done > \"$BOARD_ROOT/tmp/rebooted\"\n");
    pid_t start_script = fork();
    if (start_script == 0) {
        pid_t app = fork();
        if (app == 0) {
            hw_Watchdog_Open();
            pass();
            _exit(3); // not reached: the check reboots
        }
        // Ended by the reboot; an application that comes back ends the stand-in too, so that the
        // test fails instead of waiting for ever.
        waitpid(app, nullptr, 0);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(start_script, &status, 0), start_script);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // The orphaned application goes on to sync and reboot; the reboot stand-in says when.
    int fd = open(rebooted.c_str(), O_RDONLY | O_CLOEXEC);
    char done[8] = {};
    ASSERT_GT(read(fd, done, sizeof done), 0);
    close(fd);
    EXPECT_EQ(board.root().read("/tmp/commands"), "sync\nreboot\n");
    EXPECT_EQ(board.root().read("/dev/watchdog"), "V");
    imgmgr_Reset();
}

TEST_F(App, ManualRequestMovesNormalToManualForGood)
{
    ASSERT_EQ(pass(), NORMAL);
    manual_Mode_Request(true);
    EXPECT_EQ(pass(), MANUAL);
    manual_Mode_Request(false);
    EXPECT_EQ(pass(), MANUAL);
}

// -------------------------------------------------------------------------------------------------
// Start-up keys: held from power-up, they choose supervisor or manual on the second pass.

TEST_F(App, StartupKeyHoldChoosesSupervisorOrManual)
{
    const struct {
        const char *name;
        int key; // key slot
        uint64_t hold_ms; // between the first and the second pass
        bool release_before_second;
        app_Op_Mode_t second;
    } cases[] = {
        {"down pressure", 0, 20, false, SUPERVISOR},
        {"one step", 9, 20, false, MANUAL},
        {"down pressure at the hold limit", 0, 1990, false, SUPERVISOR},
        {"released before the second pass", 0, 20, true, NORMAL},
        {"one step released", 9, 20, true, NORMAL},
        {"another key is no start-up key", 4, 20, false, NORMAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        app_Init();
        log.clear();
        keys.key(inputs_Slot_Config_Table[c.key].key_code, 1);
        run();
        app_Op_Mode_t first = pass();
        if (c.key == 4) {
            EXPECT_EQ(first, NORMAL);
        } else {
            EXPECT_EQ(first, STARTUP);
            EXPECT_TRUE(swtimer_Is_Running(SWTIMER_APP_RUN_TIME));
            EXPECT_EQ(led_Get_Mode(LED_ONE_STEP), LED_MODE_ON); // the indicator test
            pause_ms(c.hold_ms);
            if (c.release_before_second) {
                keys.key(inputs_Slot_Config_Table[c.key].key_code, 0);
                run();
            }
            EXPECT_EQ(pass(), c.second);
            if (c.second == MANUAL) {
                // Manual mode's entry starts its own lamp test.
                EXPECT_TRUE(swtimer_Is_Running(SWTIMER_STATE_1250));
            } else if (!c.release_before_second) {
                EXPECT_EQ(led_Get_Mode(LED_ONE_STEP), LED_MODE_OFF);
            }
        }
        EXPECT_EQ(transitions(), (std::vector<std::string>{std::string("application transition from 'startup' to '") +
                                                             app_Op_Mode_Name(c.second) + "'"}));
        if (!c.release_before_second) {
            keys.key(inputs_Slot_Config_Table[c.key].key_code, 0);
            run();
        }
    }
}

TEST_F(App, StartupKeyHeldPastTheLimitWaitsForItsRelease)
{
    keys.key(CODE_DOWN_PRESSURE, 1);
    run();
    ASSERT_EQ(pass(), STARTUP);
    pause_ms(2000); // the application thread was held up: the second pass is too late
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pass(), STARTUP);
        pause_ms(20);
    }
    keys.key(CODE_DOWN_PRESSURE, 0); // event 26 clears the start-up key flags
    run();
    EXPECT_EQ(pass(), NORMAL);
}

// -------------------------------------------------------------------------------------------------
// Power-loss check: once per start.

TEST_F(App, UnexpectedEndOfThePreviousRunIsReportedOncePerStart)
{
    const std::regex reason("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z - Unexpected app or board reset");
    const struct {
        const char *name;
        bool previous_end_expected;
        int lines;
    } cases[] = {
        {"after an unannounced end", false, 1},
        {"after an orderly end", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        app_Init();
        event_Store_Free();
        ASSERT_EQ(parameter_Set_RebootReason("Unknown - 00/00/00T00:00:00Z"), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_LastShutdownExpected(c.previous_end_expected), PARAMETER_OK);
        app_Run_Mark(); // as the start does, before the application's first pass
        log.clear();

        // A start-up key keeps the machine in start-up for several passes.
        keys.key(CODE_ONE_STEP, 1);
        run();
        time_t before = time(nullptr);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(pass(), STARTUP);
            pause_ms(2000); // too late for the second pass: the key must be released first
        }
        time_t after = time(nullptr);
        keys.key(CODE_ONE_STEP, 0);
        run();
        EXPECT_EQ(pass(), NORMAL);

        EXPECT_EQ(count(LOG_WARNING, "app_Check_Powerloss unexpected exit"), c.lines);
        EXPECT_EQ(power_loss_events(), c.lines);
        std::string stored = parameter_Get_RebootReason();
        if (c.lines == 1) {
            EXPECT_TRUE(std::regex_match(stored, reason)) << stored;
            char earliest[32];
            char latest[32];
            struct tm t {};
            strftime(earliest, sizeof earliest, "%FT%TZ", gmtime_r(&before, &t));
            strftime(latest, sizeof latest, "%FT%TZ", gmtime_r(&after, &t));
            EXPECT_GE(stored.substr(0, 20), std::string(earliest));
            EXPECT_LE(stored.substr(0, 20), std::string(latest));
        } else {
            EXPECT_EQ(stored, "Unknown - 00/00/00T00:00:00Z");
        }
        // This run is not yet ended, on disk as well.
        EXPECT_FALSE(parameter_Get_LastShutdownExpected());
        JsonTree file(json_Parse(board.root().read("/mnt/data/parameters.json").c_str()));
        ASSERT_NE(file.get(), nullptr);
        EXPECT_FALSE(json_Is_True(
            json_Get_Object_Item(json_Get_Object_Item(file.get(), "Telemetry"), "LastShutdownExpected")));
    }
}

// The mark of a run under way on a data partition that an orderly end left full but for the room it
// freed (the reserve's): the mark is stored first, in that room, and the reserve is taken back
// after it. With no room at all the mark cannot be stored and no reserve is taken; the store keeps
// the mark for its next write.
TEST_F(App, ARunIsMarkedOnDiskBeforeTheReserveIsTakenBack)
{
    const struct {
        const char *name;
        size_t room;
        bool marked_at_once;
        bool reserve;
    } cases[] = {
        {"the room an orderly end freed", DATARESERVE_BYTES, true, true},
        {"no room at all", 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        parameter_Deinit();
        remove_tree(board.folder() + "/mnt/data");
        board.root().write("/mnt/data/parameters.json", "{\"Telemetry\":{\"LastShutdownExpected\":true}}");
        SmallPartition partition(board.folder() + "/mnt/data", 2 * 1024 * 1024);
        if (!partition.ready()) {
            GTEST_SKIP() << partition.why();
        }
        ASSERT_EQ(parameter_Init(), 0);
        ASSERT_TRUE(parameter_Get_LastShutdownExpected());
        // The file as the store writes it, so that a later write of it needs no more room.
        parameter_Save();
        ASSERT_TRUE(partition.fill()) << partition.why();
        const std::string filler = board.folder() + "/mnt/data/.filler";
        struct stat info {};
        ASSERT_EQ(stat(filler.c_str(), &info), 0);
        ASSERT_EQ(truncate(filler.c_str(), info.st_size - static_cast<off_t>(c.room)), 0);
        ASSERT_EQ(partition.free_bytes(), c.room);
        log.clear();

        app_Run_Mark();
        EXPECT_FALSE(parameter_Get_LastShutdownExpected());
        const std::regex marked("\"LastShutdownExpected\": *false");
        EXPECT_EQ(std::regex_search(board.get("/mnt/data/parameters.json"), marked), c.marked_at_once);
        EXPECT_EQ(board.root().exists("/mnt/data/.reserve"), c.reserve);
        if (c.reserve) {
            EXPECT_EQ(board.get("/mnt/data/.reserve"), std::string(DATARESERVE_BYTES, '\0'));
        }
        EXPECT_FALSE(board.root().exists("/mnt/data/.reserve.tmp"));
        EXPECT_EQ(count(LOG_ERR, "data reserve not taken: this run is not marked as running on disk"),
                  c.reserve ? 0 : 1);

        // Room again: the mark is kept, and the store's next write (its saver's retry, here a save
        // asked at once) puts it in the file.
        partition.release();
        parameter_Save();
        EXPECT_TRUE(std::regex_search(board.get("/mnt/data/parameters.json"), marked));
        parameter_Deinit();
    }
    ASSERT_EQ(parameter_Init(), 0); // for the fixture's end
}

} // namespace
