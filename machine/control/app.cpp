#include "app.h"

#include "canopen.h"
#include "charge.h"
#include "datareserve.h"
#include "display.h"
#include "eventmgr.h"
#include "fault.h"
#include "histomgr.h"
#include "hooks.h"
#include "hour.h"
#include "hw_devices.h"
#include "inputs.h"
#include "keys.h"
#include "lion_pack_bms.h"
#include "log.h"
#include "machine.h"
#include "main_process.h"
#include "manual.h"
#include "metrics.h"
#include "normal.h"
#include "parameter_accessors.h"
#include "power.h"
#include "rtos.h"
#include "supervisor.h"
#include "swtimer.h"
#include "watchdog.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

const app_State_t app_State_Table[APP_OP_MODE_COUNT] = {
    /* STARTUP */ {nullptr, nullptr, nullptr, 20, startup_Check},
    /* NORMAL */ {normal_Enter, normal_Exit, normal_Run, 50, normal_Check},
    /* SUPERVISOR */ {supervisor_Enter, supervisor_Exit, supervisor_Run, SUPERVISOR_PERIOD_MS, supervisor_Check},
    /* CHARGE */ {charge_Enter, charge_Exit, charge_Run, 100, charge_Check},
    /* FIRMWARE */ {nullptr, nullptr, hook_Firmware_State_Run, 5, firmware_Check},
    /* SELF_TEST */ {nullptr, nullptr, nullptr, 0, nullptr},
    // Entered for good: exit and run do nothing.
    /* FUNCTIONAL_TEST */ {functest_Enter, nullptr, nullptr, 50, nullptr},
    /* MANUAL */ {manual_Enter, manual_Exit, manual_Run, 50, manual_Check},
    /* STANDBY */ {standby_Enter, standby_Exit, nullptr, 0, standby_Check},
};

namespace {

const char *const mode_names[APP_OP_MODE_COUNT] = {
    "startup", "normal", "supervisor", "charge", "firmware", "self test", "functional test", "manual", "standby",
};

std::atomic<app_Op_Mode_t> current_mode{STARTUP};
std::atomic<app_Op_Mode_t> previous_mode{STARTUP};
// Written by the key sink on the main thread, read by the start-up check.
std::atomic<bool> down_pressure_key_seen{false};
std::atomic<bool> one_step_key_seen{false};
std::atomic<bool> powerloss_checked{false};
// How the previous run ended, as app_Run_Mark found it; the power-loss check takes it once.
std::atomic<bool> previous_end_expected{true};

} // namespace

void app_Init()
{
    hook_Firmware_Init();
    hook_Usb_Parameter_Init();
    fault_Reset();
    display_Init();
    hour_Init(hour_Machine_Meters);
    inputs_Init();
    swtimer_Stop(SWTIMER_APP_RUN_TIME);
    keys_Init(keys_Map_Startup);
    keys_Set_Sink(startup_Key_Event);
    hook_Image_Init();
    down_pressure_key_seen.store(false);
    one_step_key_seen.store(false);
    powerloss_checked.store(false);
    previous_mode.store(STARTUP);
    current_mode.store(STARTUP);
}

void Application_Task()
{
    rtos_Sleep_us(APP_TASK_START_DELAY_US);
    for (;;) {
        uint32_t pause_ms = app_Pass(app_State_Table);
        rtos_Sleep_us(static_cast<uint64_t>(pause_ms) * 1000u);
        rtos_Task_Checkin(RTOS_SLOT_APPLICATION, 1);
    }
}

uint32_t app_Pass(const app_State_t *table)
{
    app_Op_Mode_t mode = current_mode.load();
    if (mode < APP_OP_MODE_COUNT && table[mode].check != nullptr) {
        mode = table[mode].check();
        current_mode.store(mode);
    }
    app_Op_Mode_t previous = previous_mode.load();
    if (mode != previous) {
        log_Syslog(LOG_INFO, "application transition from '%s' to '%s'", app_Op_Mode_Name(previous),
                   app_Op_Mode_Name(mode));
        if (previous < APP_OP_MODE_COUNT && table[previous].exit != nullptr) {
            table[previous].exit();
        }
        if (mode < APP_OP_MODE_COUNT && table[mode].enter != nullptr) {
            table[mode].enter();
        }
        previous_mode.store(mode);
    }
    if (mode >= APP_OP_MODE_COUNT) {
        return APP_MIN_PAUSE_MS;
    }
    if (table[mode].run != nullptr) {
        table[mode].run();
    }
    return table[mode].period_ms > APP_MIN_PAUSE_MS ? table[mode].period_ms : APP_MIN_PAUSE_MS;
}

app_Op_Mode_t machine_Op_Mode()
{
    return current_mode.load();
}

const char *app_Op_Mode_Name(uint32_t mode)
{
    return mode < APP_OP_MODE_COUNT ? mode_names[mode] : "unknown";
}

bool functest_Is_Requested()
{
    return machine_Functional_Test_Mode_Enabled();
}

app_Check_Inputs_t app_Check_Inputs_Read()
{
    app_Check_Inputs_t inputs{};
    inputs.power_source = power_Source();
    inputs.functest_requested = functest_Is_Requested();
    inputs.manual_requested = manual_Mode_Requested();
    inputs.image_applying = hook_Image_Applying();
    inputs.firmware_active = hook_Firmware_Active();
    return inputs;
}

app_Op_Mode_t app_Next_Mode(app_Op_Mode_t mode, const app_Check_Inputs_t &in)
{
    // Each check's tests in their order; the first that holds decides.
    bool charger = in.power_source == POWER_SOURCE_CHARGER;
    bool standby = in.power_source == POWER_SOURCE_STANDBY;
    switch (mode) {
    case STARTUP:
        if (charger) {
            return CHARGE;
        }
        if (standby) {
            return STANDBY;
        }
        return in.functest_requested ? FUNCTIONAL_TEST : NORMAL;
    case NORMAL:
    case SUPERVISOR:
    case MANUAL:
        if (in.firmware_active) {
            return FIRMWARE;
        }
        if (charger) {
            return CHARGE;
        }
        if (standby) {
            return STANDBY;
        }
        if (in.functest_requested) {
            return FUNCTIONAL_TEST;
        }
        // Only normal operation gives way to manual mode; nothing goes back to normal.
        return mode == NORMAL && in.manual_requested ? MANUAL : mode;
    case FIRMWARE:
        return standby ? STANDBY : FIRMWARE;
    case CHARGE:
        if (in.firmware_active) {
            return FIRMWARE;
        }
        // An image being applied keeps the machine in charge after the charger is unplugged.
        if (!charger && !in.image_applying) {
            return STANDBY;
        }
        return in.functest_requested ? FUNCTIONAL_TEST : CHARGE;
    case STANDBY:
        return charger ? CHARGE : STANDBY;
    default:
        return mode;
    }
}

app_Op_Mode_t startup_Check()
{
    bool down_pressure = down_pressure_key_seen.load() && keys_First_Is_Down_Pressure();
    bool one_step = one_step_key_seen.load() && keys_First_Is_One_Step();
    app_Op_Mode_t next = STARTUP;
    if (down_pressure || one_step) {
        if (!swtimer_Is_Running(SWTIMER_APP_RUN_TIME)) {
            display_Indicator_Test(1);
            swtimer_Clear(SWTIMER_APP_RUN_TIME);
            swtimer_Start(SWTIMER_APP_RUN_TIME);
        } else if (swtimer_Get_s(SWTIMER_APP_RUN_TIME) <= APP_STARTUP_HOLD_LIMIT_S) {
            swtimer_Stop(SWTIMER_APP_RUN_TIME);
            display_Indicator_Test(0);
            next = down_pressure ? SUPERVISOR : MANUAL;
        }
    } else {
        next = app_Next_Mode(STARTUP, app_Check_Inputs_Read());
    }
    if (!powerloss_checked.exchange(true)) {
        app_Check_Powerloss();
    }
    return next;
}

app_Op_Mode_t normal_Check()
{
    return app_Next_Mode(NORMAL, app_Check_Inputs_Read());
}

app_Op_Mode_t supervisor_Check()
{
    return app_Next_Mode(SUPERVISOR, app_Check_Inputs_Read());
}

app_Op_Mode_t manual_Check()
{
    return app_Next_Mode(MANUAL, app_Check_Inputs_Read());
}

app_Op_Mode_t firmware_Check()
{
    return app_Next_Mode(FIRMWARE, app_Check_Inputs_Read());
}

app_Op_Mode_t charge_Check()
{
    // A new root file system is installed: it takes effect with a reboot, once no other image is
    // queued or being installed (the reboot would cut that installation short, and empty the queue
    // in /tmp). The claim stops the image manager in the same step, so none starts in between.
    if (hook_Image_Status("UIBoardRootfs") == IMG_STATUS_PENDING_KEYCYCLE && hook_Reboot_Claim(true)) {
        log_Syslog(LOG_NOTICE, "rebooting into the new root file system (image 'UIBoardRootfs' pending keycycle)");
        hw_Watchdog_Close();
        hw_System_Reboot();
    }
    return app_Next_Mode(CHARGE, app_Check_Inputs_Read());
}

app_Op_Mode_t standby_Check()
{
    app_Check_Inputs_t inputs = app_Check_Inputs_Read();
    if (inputs.power_source == POWER_SOURCE_KEYSWITCH) {
        app_Key_On_Exit();
    }
    return app_Next_Mode(STANDBY, inputs);
}

void standby_Enter()
{
    if (parameter_Get_ColorLCD_Installed()) {
        hw_Backlight_Power(0);
    } else {
        display_All_LEDs(0);
    }
    fault_Reset();
    hw_USB_Gadget_Unbind();
    canopen_Enter_Preoperational();
    eventmgr_Stop_All();
    histomgr_Save();
    metrics_Save();
    if (parameter_Get_LithiumIonBattery_Installed()) {
        parameter_Set_LastShutdownExpected(true);
    }
}

void standby_Exit()
{
    canopen_Auto_Start_Set(1);
    canopen_Reinitialise();
}

void functest_Enter()
{
    machine_Init();
    lion_pack_bms_Keep_Alive_Start();
    hook_Legacy_Telemetry_Charge_Mode(false);
}

void startup_Key_Event(uint32_t code, uint32_t, const void *)
{
    if (code == APP_KEY_DOWN_PRESSURE) {
        down_pressure_key_seen.store(true);
    } else if (code == APP_KEY_ONE_STEP) {
        one_step_key_seen.store(true);
    } else {
        down_pressure_key_seen.store(false);
        one_step_key_seen.store(false);
    }
}

void app_Run_Mark()
{
    previous_end_expected.store(parameter_Get_LastShutdownExpected());
    parameter_Set_LastShutdownExpected(false);
    if (parameter_Unsaved()) {
        log_Syslog(LOG_ERR, "data reserve not taken: this run is not marked as running on disk");
        return;
    }
    datareserve_Take();
}

void app_Check_Powerloss()
{
    if (!previous_end_expected.exchange(true)) {
        log_Syslog(LOG_WARNING, "app_Check_Powerloss unexpected exit");
        app_Reboot_Reason_Store(" - Unexpected app or board reset");
        eventmgr_Start_Power_Loss();
        eventmgr_Stop_Power_Loss();
    }
}

void app_Reboot_Reason_Store(const char *cause)
{
    char text[256] = {};
    time_t now = time(nullptr);
    struct tm utc {};
    size_t length = 0;
    if (gmtime_r(&now, &utc) != nullptr) {
        length = strftime(text, sizeof text, "%FT%TZ", &utc);
    }
    std::snprintf(text + length, sizeof text - length, "%s", cause);
    parameter_Set_RebootReason(text);
}

void app_Reboot_Save()
{
    // A full data partition gets the reserve's room for every save below and the flag of an
    // orderly end.
    datareserve_Give_Up();
    histomgr_Save();
    hour_Save_All();
    metrics_Save();
    eventmgr_Flush();
    parameter_Set_LastShutdownExpected(true);
}

void app_Shutdown_Save()
{
    // An agent stopped together with the machine application is not started again.
    watchdog_Agent_Supervision_End();
    // Taken by the first end and never given back: the event log's threads can be stopped once.
    static std::mutex ending;
    ending.lock();
    // A full data partition gets the reserve's room for every save below, and for the flag of an
    // orderly end, so that the next start records no power loss.
    datareserve_Give_Up();
    // What a restart must find on disk: the histograms, the hour meters, the battery statistics
    // and the event files.
    histomgr_Save();
    hour_Save_All();
    metrics_Save();
    eventmgr_Shutdown();
    parameter_Set_LastShutdownExpected(true);
}

void app_Key_On_Exit()
{
    app_Shutdown_Save();
    log_Syslog(LOG_INFO, "=============== KEY ON ===============");
    main_Orderly_Exit();
}
