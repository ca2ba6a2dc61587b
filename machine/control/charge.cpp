/*
 * Runs the charge mode as a state machine: charge_Enter picks the first sub state, charge_Run
 * calls one handler and stores the sub state it returns, and charge_Exit closes the charge. Start,
 * or restore after a periodic reboot, leads to charging; a charger fault leads to a wait, and a
 * full battery that sags leads back to start. The handlers share one record and one start delay,
 * which holds back charger start-up, fault checks and the level display while it runs. Reboots go
 * through a claim, a save and a hold that waits for the reset.
 */
#include "charge.h"

#include "accel.h"
#include "app.h"
#include "boardroot.h"
#include "canmgr.h"
#include "canopen.h"
#include "clock.h"
#include "display.h"
#include "eventmgr.h"
#include "fault.h"
#include "histomgr.h"
#include "hooks.h"
#include "hw_devices.h"
#include "lion_pack_bms.h"
#include "log.h"
#include "machine.h"
#include "main_process.h"
#include "metrics.h"
#include "parameter_accessors.h"
#include "parameter_definitions.h"
#include "power.h"
#include "propel.h"
#include "rtos.h"
#include "sdomgr.h"
#include "spe.h"
#include "swtimer.h"
#include "timeout.h"
#include "watchdog.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// The start values lie on the wrong side of real temperatures, so the first sample replaces both
// the maximum and the minimum.
constexpr float TEMP_MAX_START = -999.99f;
constexpr float TEMP_MIN_START = 9999.99f;
// Stored in last_shown to make the next comparison with the percentage fail, so the level is drawn
// again even if it has not changed.
constexpr int LAST_SHOWN_NONE = -1;

// The charge record. Written only on Application_Task.
struct Charge_Record_t {
    uint32_t sub_state = CHARGE_START;
    int32_t percent = 0; // while restoring: the saved phase
    // 1 from counting_Start until charge_Completed; makes the completion bookkeeping run once
    // although the charger reports complete on many steps.
    int counting = 0;
    // The profile the charger is expected to report; taken from the parameter on entry and
    // replaced when the charger's manual switch decides.
    int32_t profile = 0;
    int discharged = 0;
    // Consecutive steps at 100 percent with the voltage at or below the low limit; one step
    // outside that condition sets it back to 0.
    uint32_t low_count = 0;
    // Profile attempts left. Going back to CHARGE_START does not refill it; charge_Reset does.
    int retries = CHARGE_PROFILE_RETRIES;
    // Remembers that the charger node was lost, so that its return restarts the start delay once.
    int charger_lost = 0;
    bool charger_started = false;
    // The last phase accounted for; -1 means none yet in this charge.
    int32_t saved_phase = -1;
    // The charger's Ah reading at the last phase change, subtracted to get the amount of a single
    // phase.
    int32_t last_ah = 0;
    float temp_mean = 0.0f;
    float temp_max = TEMP_MAX_START;
    float temp_min = TEMP_MIN_START;
    uint32_t temp_count = 0;
    // Not touched by temperature_Statistics_Reset, so the sampling interval runs on across
    // charges.
    uint64_t last_temp_time_s = 0;
    int last_severity = 0;
    int last_shown = LAST_SHOWN_NONE;
};

Charge_Record_t charge;
// Zero-filled: a delay never armed counts as expired (the resumed charge after a periodic reboot).
timeout_Object_t counting_delay{};

void hold_Forever()
{
    for (;;) {
        rtos_Sleep_s(1);
    }
}

// Called as the last act of board_Reboot. The default never returns, but a replacement may, which
// is why the reboot checks still return 1 and their callers leave early.
charge_Reboot_Hold_t reboot_hold = hold_Forever;

bool on_Board()
{
    return power_Charger_Is_On_Board() != 0;
}

bool start_Delay_Over()
{
    return swtimer_Expired(SWTIMER_CHARGE_STATE);
}

// Besides opening a charge, this is called after a profile attempt and when a lost charger
// recovers, so the charger gets the same settling time in each case.
void start_Delay_Restart()
{
    swtimer_Set_ms(SWTIMER_CHARGE_STATE, CHARGE_START_DELAY_MS);
    swtimer_Start(SWTIMER_CHARGE_STATE);
}

bool node_Offline(uint8_t node)
{
    return canmgr_Offline_Check(node) != 0;
}

// A charger phase as Battery/RebootChargePhase can hold it.
int32_t phase_Stored_Form(int32_t phase)
{
    // charge_Restore passes the live phase through the same cap. With a maximum of 5, a phase of 7
    // is saved as 5 and later compared as 5; without the cap on both sides the restore would never
    // match. The comparison is made in 64 bits so that the maximum is not narrowed first.
    const int64_t maximum = parameter_Row_Table[PARAMETER_ROW_RebootChargePhase].maximum;
    return static_cast<int32_t>(std::min<int64_t>(phase, maximum));
}

// The board reboot: the reboot is expected, the reason is kept, what a key-off saves is on disk,
// and the application thread stops checking in.
void board_Reboot(const char *cause)
{
    hook_Reboot_Claim(false); // no image starts any more; a waiting new program is kept
    app_Reboot_Reason_Store(cause);
    // The watchdog's reset is as sudden as a power loss: what the histograms, the hour meters, the
    // battery statistics and the event log hold since their last save would be lost.
    app_Reboot_Save();
    reboot_hold();
}

// The uptime test of the entry and of a completed charge: 1 when it rebooted because the uptime
// could not be read. *uptime_s is 0 when the file is missing.
int uptime_Read_Or_Reboot(const char *cause, int32_t *uptime_s)
{
    // Only unreadable content (-1) reboots. A missing file gives 1 with an uptime of 0, which
    // stays below both reboot limits.
    if (charge_Uptime_Read(uptime_s) < 0) {
        log_Syslog(LOG_CRIT, "fscanf of uptimeSeconds failed. Rebooting...");
        board_Reboot(cause);
        return 1;
    }
    return 0;
}

// 1 when the step rebooted.
// A reboot asked for by the root file system image's reboot routine: 1 when it rebooted.
int rootfs_Reboot_Check()
{
    // Not while an image is queued or being installed: the reboot would cut it short or lose it; a
    // later check reboots.
    if (!hook_Rootfs_Reboot_Requested() || !hook_Reboot_Claim(true)) {
        return 0;
    }
    log_Syslog(LOG_INFO, "System reboot requested.");
    board_Reboot(" - Rootfs reboot");
    return 1;
}

// Tests the image's request first, then the uptime. Called when an onboard charge is complete, or
// once after the long timer when the charger is not on board, so a running onboard charge is not
// interrupted.
int reboot_Check()
{
    if (rootfs_Reboot_Check()) {
        return 1;
    }
    int32_t uptime = 0;
    if (uptime_Read_Or_Reboot(" - Uptime read error", &uptime)) {
        return 1;
    }
    // The claim comes last in the condition, so it is taken only when a reboot is really due.
    if (uptime > static_cast<int32_t>(CHARGE_PERIODIC_REBOOT_S) && hook_Reboot_Claim(true)) {
        log_Syslog(LOG_CRIT, "System going down for periodic reboot. Uptime: %d", uptime);
        // Must come before board_Reboot, which does not return with the default hold: the flag and
        // phase stored here make the next charge_Enter choose CHARGE_RESTORE.
        charge_Periodic_Reboot_Prepare();
        board_Reboot(" - Periodic reboot");
        return 1;
    }
    return 0;
}

void temperature_Statistics_Reset()
{
    charge.temp_mean = 0.0f;
    charge.temp_max = TEMP_MAX_START;
    charge.temp_min = TEMP_MIN_START;
    charge.temp_count = 0;
}

// Takes a sample when more than CHARGE_TEMP_SAMPLE_S seconds have passed since the last one and
// updates the statistics without storing single samples.
void temperature_Sample()
{
    uint64_t now_s = clock_Monotonic_ns() / 1000000000ull;
    if (now_s - charge.last_temp_time_s <= CHARGE_TEMP_SAMPLE_S) {
        return;
    }
    float t = accel_Temperature() - static_cast<float>(parameter_Get_TemperatureOffset() / 1000);
    // Running mean: with 2 samples averaging 20 and a new one of 26, (2 * 20 + 26) / 3 gives 22.
    // The count must be raised after this line, not before.
    float mean = (static_cast<float>(charge.temp_count) * charge.temp_mean + t) / static_cast<float>(charge.temp_count + 1);
    float max = t > charge.temp_max ? t : charge.temp_max;
    float min = t < charge.temp_min ? t : charge.temp_min;
    // Compared before the record is overwritten; a sample that moves none of the three values is
    // neither logged nor sent to the event.
    bool changed = mean != charge.temp_mean || max != charge.temp_max || min != charge.temp_min;
    charge.temp_count++;
    charge.temp_mean = mean;
    charge.temp_max = max;
    charge.temp_min = min;
    if (changed) {
        log_Syslog(LOG_INFO, "Charge TEMP %+2.2fC,%+2.2fC,%+2.2fC", static_cast<double>(min), static_cast<double>(max),
                   static_cast<double>(mean));
        eventmgr_Update_Charge_Temperature(mean, max, min);
    }
    charge.last_temp_time_s = now_s;
}

// Called on every charging step while the charger reports complete. The percentage is set each
// time, the bookkeeping below runs once per counted charge.
void charge_Completed()
{
    charge.percent = 100;
    if (!charge.counting) {
        return;
    }
    int32_t complete = parameter_Get_NumberCompleteCharges() + 1;
    parameter_Set_NumberCompleteCharges(complete);
    int32_t opportunity = parameter_Get_NumberOpportunityCharges();
    // counting_Start booked this charge as an opportunity charge; completion moves it over. From 3
    // opportunity and 10 complete, the start gives 4 and 10, the end 3 and 11. The test keeps the
    // count from going below zero.
    if (opportunity > 0) {
        opportunity--;
        parameter_Set_NumberOpportunityCharges(opportunity);
    }
    parameter_Set_LastChargeCycleComplete(true);
    // A last phase change has to be booked before the event is stopped and before last_ah and
    // saved_phase are cleared below.
    charge_Phase_Accounting();
    eventmgr_Stop_Battery_Charge(true, 100, spe_Charger_Ah(), static_cast<int32_t>(power_Battery_Voltage()));
    charge.counting = 0;
    log_Syslog(LOG_NOTICE, "charge complete NumberOpportunityCharges=%d NumberCompleteCharges=%d",
               parameter_Get_NumberOpportunityCharges(), parameter_Get_NumberCompleteCharges());
    charge.last_ah = 0;
    charge.saved_phase = -1;
    temperature_Statistics_Reset();
    metrics_Save(); // the charge's statistics are on disk when it ends
}

// Books the charge as an opportunity charge and marks the cycle as incomplete, so a charge that is
// broken off keeps this standing without further work.
void counting_Start()
{
    int32_t opportunity = parameter_Get_NumberOpportunityCharges() + 1;
    parameter_Set_NumberOpportunityCharges(opportunity);
    parameter_Set_LastChargeCycleComplete(false);
    // Without a start voltage the event gets level 0 and no discharge mark, and charge.discharged
    // keeps its value instead of being used up.
    if (power_Missing_Start_Voltage()) {
        eventmgr_Start_Battery_Charge(false, 0, static_cast<int32_t>(power_Start_Voltage()), true);
    } else {
        if (power_Complete_Discharge_Take()) {
            log_Syslog(LOG_INFO, "Battery below completely discharged threshold.");
            charge.discharged = 1;
        }
        eventmgr_Start_Battery_Charge(charge.discharged != 0, power_Start_Level(),
                                      static_cast<int32_t>(power_Start_Voltage()), false);
        charge.discharged = 0;
    }
    log_Syslog(LOG_INFO, "start counting charge NumberOpportunityCharges=%d", parameter_Get_NumberOpportunityCharges());
    charge.counting = 1;
    // The delay that led here is cleared; charge_Start arms it again for the next charge.
    timeout_Clear(&counting_delay);
}

// The step that starts the counting takes no sample and books no phase; both begin with a later
// step, once the event has been started.
void charge_In_Progress()
{
    charge.percent = spe_Charger_Percent();
    spe_Charger_Finish_Phase_Ah();
    if (timeout_Expired(&counting_delay)) {
        counting_Start();
    } else if (charge.counting && on_Board()) {
        temperature_Sample();
        charge_Phase_Accounting();
    }
}

void profile_Retry()
{
    // charge_Profile_Check stands last because it can write the profile parameter; it is not
    // reached off board or with no attempts left.
    if (!on_Board() || charge.retries <= 0 || charge_Profile_Check()) {
        return;
    }
    int32_t configured = parameter_Get_BatteryProfile();
    const char *text = parameter_BatteryProfile_To_String(configured);
    // With 3 attempts allowed and 2 left, 3 + 1 - 2 prints attempt 2.
    log_Syslog(LOG_INFO, "attempting to set charge profile %s (attempt %d)", text != nullptr ? text : "",
               CHARGE_PROFILE_RETRIES + 1 - charge.retries);
    spe_Charger_Profile_Apply(configured);
    spe_Charger_Restart_If_SPE();
    charge.retries--;
    charge.percent = 0;
    // charge_Charging calls this method only after the start delay, so restarting it spaces the
    // attempts and lets the charger take up the profile before it is compared again.
    start_Delay_Restart();
    if (charge.retries == 0) {
        log_Syslog(LOG_WARNING, "failed to set charge profile!");
    }
}

void harness_Check()
{
    bool installed = parameter_Get_Telemetry_Installed() && on_Board() && power_Charger_Voltage_Matches();
    bool stored = parameter_Get_FOTAHarnessInstalled();
    // Runs on every charging step after the delay, so the parameter is written only when the
    // result differs from the stored one.
    if (installed != stored) {
        parameter_Set_FOTAHarnessInstalled(installed);
    }
}

// A fault that follows a condition: raised while it holds, withdrawn otherwise.
void fault_Follow(int code, bool raised)
{
    if (raised) {
        fault_Set(code);
    } else {
        fault_Clear(code);
    }
}

// With the harness that keeps the nodes powered on the charger, their absence is a fault.
void harness_Node_Faults()
{
    // When one of these conditions fails, the node faults are left as they are, neither raised nor
    // withdrawn.
    if (!parameter_Get_Telemetry_Installed() || !parameter_Get_FOTAHarnessInstalled() || !start_Delay_Over() ||
        !on_Board()) {
        return;
    }
    if (parameter_Get_ScrubController_Installed()) {
        if (power_Source() == POWER_SOURCE_CHARGER) {
            sdomgr_Lockup_Timer_Restart();
        }
        fault_Follow(CHARGE_FAULT_SCRUB_CAN, node_Offline(cCANOPEN_NODE_ID_SCRUB_CONTROLLER));
    }
    if (parameter_Get_IonyxWater_Installed()) {
        fault_Follow(CHARGE_FAULT_IONYX_CAN, node_Offline(cCANOPEN_NODE_ID_IONYX));
    }
    if (parameter_Get_BatteryWatering_Installed()) {
        fault_Follow(CHARGE_FAULT_WATERING_CAN, node_Offline(cCANOPEN_NODE_ID_BATTERY_WATERING));
    }
}

// The charge ends with the mode: an open BatteryCharge event stops as not completed.
void charge_Over()
{
    // With the charger not on board, no stop is sent and the histograms are not saved here.
    if (!on_Board()) {
        return;
    }
    log_Syslog(LOG_ERR, "Charge event incomplete! Chargemode deinitialize called.");
    eventmgr_Stop_Battery_Charge(false, charge.percent, spe_Charger_Ah(), static_cast<int32_t>(power_Battery_Voltage()));
    histomgr_Save();
}

} // namespace

// Prepares the devices and chooses the first sub state, then looks for a due reboot. Of the
// record, only the profile, the sub state and, outside a restore, percent and discharged are set;
// the attempts left, the charger start mark and the temperature figures carry over from an earlier
// stay until charge_Reset.
void charge_Enter()
{
    machine_Disable(0);
    fault_Reset();
    lion_pack_bms_Keep_Alive_Start();
    accel_Init(28, 0, -90);
    charge.profile = parameter_Get_BatteryProfile();
    spe_Charger_Manufacturer_In_Use_Set(parameter_Get_ChargerManufacturer());
    power_Battery_Profile_Set(charge.profile);
    canmgr_Node_Operational_Callback_Set(charge_Node_Operational);
    // The flag is only read here; charge_Restore clears it and loads the saved phase into percent.
    if (parameter_Get_PeriodicRebootOccurred()) {
        charge.sub_state = CHARGE_RESTORE;
    } else {
        charge.discharged = 0;
        charge.percent = 0;
        charge.sub_state = CHARGE_START;
    }
    display_All_LEDs(0);
    if (!hw_USB_HID_Is_Open()) {
        hw_USB_Gadget_Bind();
    }
    if (parameter_Get_ColorLCD_Installed()) {
        hw_Backlight_Power(1);
    }
    if (rootfs_Reboot_Check()) {
        return;
    }
    int32_t uptime = 0;
    if (uptime_Read_Or_Reboot(" - Uptime Read Error", &uptime)) {
        return;
    }
    // Stands last, so its result needs no test: nothing follows that a reboot would have to skip.
    charge_Max_Uptime_Check(uptime, hook_Image_Status("UIBoardRootfs"));
}

// Has two ways out: for the firmware and functional test modes the charge is closed and the method
// returns; for the other modes the nodes are reset, the data is saved and the process is ended.
void charge_Exit()
{
    charge.sub_state = CHARGE_EXITING;
    display_All_LEDs(0);
    // The state machine has already chosen the next mode. A firmware request or a functional test
    // needs this process and its running nodes: the charge ends, the process stays.
    app_Op_Mode_t next = machine_Op_Mode();
    if (next == FIRMWARE || next == FUNCTIONAL_TEST) {
        charge_Over();
        metrics_Save();
        return;
    }
    canmgr_Auto_Start_Set(0);
    // In CANopen a network management command to node 0 addresses all nodes. Automatic start is
    // switched off before it is sent.
    canmgr_NMT_Send(0, CANOPEN_NMT_RESET_NODE);
    log_Syslog(LOG_INFO, "application charge mode restart");
    rtos_Sleep_us(CHARGE_EXIT_WAIT_US);
    charge_Over();
    // The event log's save thread finishes its pending writes (the stop above among them) before
    // the process ends.
    app_Shutdown_Save();
    hw_USB_Gadget_Unbind();
    main_Orderly_Exit();
}

// Performs one step: exactly one handler runs, and its return value decides which one runs in the
// next call. An unknown sub state does nothing and stays.
void charge_Run()
{
    if (parameter_Get_Telemetry_Installed()) {
        accel_Process();
    }
    switch (charge.sub_state) {
    case CHARGE_START: charge.sub_state = charge_Start(); break;
    case CHARGE_RESTORE: charge.sub_state = charge_Restore(); break;
    case CHARGE_EXITING: charge.sub_state = charge_Exiting(); break;
    case CHARGE_CHARGING: charge.sub_state = charge_Charging(); break;
    case CHARGE_CHARGER_WAIT: charge.sub_state = charge_Charger_Wait(); break;
    default: break;
    }
}

// A charger that comes up on the SPE node settles which manufacturer it is. The parameter is
// changed along with the value in use because charge_Enter loads the value in use from the
// parameter.
void charge_Node_Operational(uint8_t node)
{
    if (node == cCANOPEN_NODE_ID_SPE_CHARGER && spe_Charger_Manufacturer_In_Use() != SPE_MANUFACTURER_SPE) {
        parameter_Set_ChargerManufacturer(SPE_MANUFACTURER_SPE);
        spe_Charger_Manufacturer_In_Use_Set(SPE_MANUFACTURER_SPE);
    }
}

void charge_Periodic_Reboot_Prepare()
{
    parameter_Set_PeriodicRebootOccurred(true);
    parameter_Set_RebootChargePhase(phase_Stored_Form(spe_Charger_Phase()));
}

// Returns 1 when it rebooted. This limit is tested on entry, whereas reboot_Check uses
// CHARGE_PERIODIC_REBOOT_S. A root file system image status other than 0 blocks it, and so does a
// refused claim.
int charge_Max_Uptime_Check(int32_t uptime_s, int rootfs_status)
{
    if (uptime_s <= static_cast<int32_t>(CHARGE_MAX_UPTIME_S) || rootfs_status != 0 || !hook_Reboot_Claim(true)) {
        return 0;
    }
    log_Syslog(LOG_CRIT, "System going down for a forced periodic reboot. Uptime: %d", uptime_s);
    charge_Periodic_Reboot_Prepare();
    board_Reboot(" - Max uptime reboot");
    return 1;
}

// Brings the image status of three nodes in line with the bus. Called once, in the first charging
// step after the start delay.
void charge_Node_Images_Check()
{
    const struct {
        const char *image;
        uint8_t node;
        std::string (*version)(void);
    } nodes[] = {
        {"BatteryWatering", cCANOPEN_NODE_ID_BATTERY_WATERING, parameter_Get_BatteryWateringSoftwareVersion},
        {"IonyxWater", cCANOPEN_NODE_ID_IONYX, parameter_Get_IonyxWaterSoftwareVersion},
        {"ScrubController", cCANOPEN_NODE_ID_SCRUB_CONTROLLER, parameter_Get_ScrubControllerSoftwareVersion},
    };
    for (const auto &n : nodes) {
        // "ok" only once the node answers: during the bus's start-up grace an absent node is not
        // offline yet, but it does not answer either.
        if (node_Offline(n.node)) {
            hook_Image_Status_Set(n.image, IMG_STATUS_OFFLINE);
        } else if (canmgr_Node_State(n.node) == CANMGR_NMT_OPERATIONAL &&
                   hook_Image_Status(n.image) == IMG_STATUS_OFFLINE) {
            hook_Image_Status_Set(n.image, IMG_STATUS_OK);
            hook_Image_Version_Set(n.image, n.version().c_str());
        }
    }
}

// Returns 0 with a value, 1 when the file cannot be opened and -1 when it does not begin with a
// number, as with an empty file. A text of "12345.67 890.12" gives 12345.
int charge_Uptime_Read(int32_t *seconds)
{
    *seconds = 0;
    FILE *file = std::fopen(boardroot_Path("/proc/uptime").c_str(), "r");
    if (file == nullptr) {
        return 1;
    }
    char text[64] = {};
    // One byte less than the buffer is read, leaving room for the terminator that strtoll needs.
    size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = '\0';
    // The leading whole number, as "%d" would take it, but held at the range of the result
    // instead of overflowing.
    const char *p = text;
    // The cast is required: passing a negative char value to the character class functions is
    // undefined.
    while (std::isspace(static_cast<unsigned char>(*p))) {
        p++;
    }
    // The sign is skipped only to check that a digit follows; the conversion starts at p, so "-5"
    // still gives -5.
    const char *digits = (*p == '+' || *p == '-') ? p + 1 : p;
    if (!std::isdigit(static_cast<unsigned char>(*digits))) {
        return -1;
    }
    long long value = std::strtoll(p, nullptr, 10);
    // strtoll stops at the long long limits, and this narrows further: 3000000000 becomes
    // 2147483647 rather than wrapping to a negative uptime.
    value = std::max<long long>(INT32_MIN, std::min<long long>(INT32_MAX, value));
    *seconds = static_cast<int32_t>(value);
    return 0;
}

// Lasts one step: arms the delays, disables the drive and passes on to charging.
// charge_Incomplete_Check also sends the machine here to begin a new charge on a sagging battery.
uint32_t charge_Start()
{
    start_Delay_Restart();
    if (!on_Board()) {
        // Off board there is no completed onboard charge to wait for, so this longer timer decides
        // when charge_Charging looks for a due reboot.
        swtimer_Set_ms(SWTIMER_CHARGE_STATE_LONG, CHARGE_OFFBOARD_CHECK_MS);
        swtimer_Start(SWTIMER_CHARGE_STATE_LONG);
    }
    timeout_Start(&counting_delay, CHARGE_COUNTING_DELAY_MS);
    charge.counting = 0;
    charge_Display(CHARGE_START);
    // Also ends a low battery restart: with percent below 100, the next charge_Incomplete_Check
    // sets low_count to 0 instead of restarting again.
    charge.percent = 0;
    propel_Throttle_Enable(0);
    propel_Enable_Set(0);
    hook_Legacy_Telemetry_Charge_Mode(true);
    parameter_Set_BeenOnboardCharged(true);
    return CHARGE_CHARGING;
}

// Works in two stages. The first call uses up the reboot flag and loads the saved phase; later
// calls wait until the delay is over, the charger is on board and it reports that phase. With a
// saved phase of 3, charging resumes when the charger reports 3.
uint32_t charge_Restore()
{
    if (parameter_Get_PeriodicRebootOccurred()) {
        log_Syslog(LOG_INFO, "Restoring parameters.");
        parameter_Set_PeriodicRebootOccurred(false);
        charge.percent = parameter_Get_RebootChargePhase();
        start_Delay_Restart();
        charge_Display(CHARGE_RESTORE);
        return CHARGE_RESTORE;
    }
    if (start_Delay_Over() && phase_Stored_Form(spe_Charger_Phase()) == charge.percent && on_Board()) {
        // The counting delay is not armed on this path, unlike in charge_Start.
        charge.counting = 0;
        return CHARGE_CHARGING;
    }
    return CHARGE_RESTORE;
}

uint32_t charge_Exiting()
{
    display_All_LEDs(0);
    return CHARGE_EXITING;
}

// Keeps fault checks, battery level and display going while charging is halted after a charger
// fault.
uint32_t charge_Charger_Wait()
{
    charge_Fault_Check();
    power_Battery_Level();
    charge_Display(CHARGE_CHARGER_WAIT);
    if (node_Offline(cCANOPEN_NODE_ID_SPE_CHARGER) || spe_Charger_Manufacturer_In_Use() != SPE_MANUFACTURER_DELTAQ) {
        return CHARGE_CHARGER_WAIT;
    }
    parameter_Set_ChargerManufacturer(SPE_MANUFACTURER_SPE);
    spe_Charger_Manufacturer_In_Use_Set(SPE_MANUFACTURER_SPE);
    return CHARGE_CHARGING;
}

// The regular charging step. Faults and the incomplete check come first, because they can restart
// the delay or change the next sub state, and either one skips the charger work below.
uint32_t charge_Charging()
{
    uint32_t r = CHARGE_CHARGING;
    charge_Fault_Check();
    r = charge_Incomplete_Check(r);
    if (r == CHARGE_CHARGING && start_Delay_Over()) {
        // Done once, not on every return to CHARGE_START; charge_Reset is what allows it again.
        if (!charge.charger_started) {
            charge.charger_started = true;
            spe_Charger_Init();
            charge_Node_Images_Check();
        }
        bool complete = spe_Charger_Is_Complete();
        if (complete) {
            charge_Completed();
        } else {
            charge_In_Progress();
        }
        bool check_due = false;
        if (on_Board()) {
            check_due = complete;
        } else if (swtimer_Expired(SWTIMER_CHARGE_STATE_LONG)) {
            // Stopped so that one arming by charge_Start leads to one reboot check, not to one on
            // every later step.
            swtimer_Stop(SWTIMER_CHARGE_STATE_LONG);
            check_due = true;
        }
        if (check_due && reboot_Check()) {
            return r;
        }
        profile_Retry();
        harness_Check();
    }
    // The delay is tested a second time because profile_Retry may have restarted it during this
    // step; a percentage just read from the charger is then dropped.
    if (r == CHARGE_CHARGING && !start_Delay_Over()) {
        charge.percent = 0;
    }
    charge_Display(r);
    return r;
}

// Raises and withdraws the charger faults, then those of the harness nodes. Nothing changes during
// the start delay or off board.
void charge_Fault_Check()
{
    if (!start_Delay_Over() || !on_Board()) {
        return;
    }
    // Power from the charger with a silent charger node means that communication is lost, not that
    // the charger is unplugged.
    if (power_Source_Detect() == POWER_SOURCE_CHARGER && node_Offline(cCANOPEN_NODE_ID_SPE_CHARGER)) {
        // A pack that reports no charger explains the silent charger node: it is switched off.
        if (parameter_Get_LithiumIonBattery_Installed() && lion_pack_bms_Online() &&
            !lion_pack_bms_Battery_Charger_Connected()) {
            fault_Clear(CHARGE_FAULT_CAN_LOST);
            charge.charger_lost = 0;
        } else {
            fault_Set(CHARGE_FAULT_CAN_LOST);
            charge.charger_lost = 1;
        }
    } else {
        // The fault goes as soon as this branch is reached, but charger_lost stays set until the
        // charger also reports no fault; only then is the start delay restarted.
        if (charge.charger_lost) {
            fault_Clear(CHARGE_FAULT_CAN_LOST);
        }
        switch (spe_Charger_Fault_Check()) {
        case SPE_FAULT_CLASS_NONE:
            // The three charger faults are withdrawn together here. If the class changes from one
            // fault to another, the earlier fault stays set until the charger reports none.
            fault_Clear(CHARGE_FAULT_GENERIC);
            fault_Clear(CHARGE_FAULT_NO_BATTERY);
            fault_Clear(CHARGE_FAULT_OVERHEAT);
            if (charge.charger_lost) {
                start_Delay_Restart();
                charge.charger_lost = 0;
            }
            break;
        case SPE_FAULT_CLASS_STOP: fault_Set(CHARGE_FAULT_OVERHEAT); break;
        case SPE_FAULT_CLASS_BATTERY: fault_Set(CHARGE_FAULT_NO_BATTERY); break;
        case SPE_FAULT_CLASS_FAULT: fault_Set(CHARGE_FAULT_GENERIC); break;
        default: break;
        }
    }
    harness_Node_Faults();
}

// Returns the next sub state: r unchanged, CHARGE_START for a sagging battery or
// CHARGE_CHARGER_WAIT for a charger fault. It uses the percentage of the previous step, as the
// charger is read after this call.
uint32_t charge_Incomplete_Check(uint32_t r)
{
    if (charge.percent < 100 || power_Battery_Voltage() > CHARGE_LOW_BATTERY_VOLTAGE) {
        charge.low_count = 0;
    } else {
        charge.low_count++;
    }
    // The test is strict: with a limit of 5, the sixth low step in a row restarts the charge.
    if (charge.low_count > CHARGE_LOW_BATTERY_STEPS) {
        log_Syslog(LOG_NOTICE, "low battery restart charge");
        spe_Charger_Restart_If_SPE();
        r = CHARGE_START;
    }
    int fault_class = spe_Charger_Fault_Check();
    // Tested after the restart and overrides it, so a faulty charger leads to the wait even when
    // the battery is low. The logged 1 is constant because the delay is known to be over here.
    if (fault_class != SPE_FAULT_CLASS_NONE && start_Delay_Over() && on_Board()) {
        log_Syslog(LOG_ERR, "Charge event incomplete! fault: %d, timer expired %d", fault_class, 1);
        eventmgr_Stop_Battery_Charge(false, charge.percent, spe_Charger_Ah(),
                                     static_cast<int32_t>(power_Battery_Voltage()));
        r = CHARGE_CHARGER_WAIT;
    }
    return r;
}

// Returns 1 when profile_Retry has nothing to do: the charger is offline, the profiles agree, or
// the charger's own choice was adopted. 0 asks for another attempt.
int charge_Profile_Check()
{
    if (node_Offline(cCANOPEN_NODE_ID_SPE_CHARGER)) {
        return 1;
    }
    int at_charger = spe_Charger_Battery_Profile();
    if (at_charger == charge.profile) {
        return 1;
    }
    // With a manual switch the charger decides: its profile goes into the parameter and the
    // record, so the next comparison agrees.
    if (spe_Charger_Manual_Switch()) {
        parameter_Set_BatteryProfile(at_charger);
        charge.profile = at_charger;
        return 1;
    }
    return 0;
}

// Reports the Ah delivered since the last phase change and does nothing while the phase stays the
// same. With last_ah at 2 and a reading of 40, the phase that ended is given 38.
void charge_Phase_Accounting()
{
    int32_t p = spe_Charger_Phase();
    if (p == charge.saved_phase) {
        return;
    }
    int32_t ah = spe_Charger_Ah();
    int32_t amount = ah - charge.last_ah;
    charge.last_ah = ah;
    int manufacturer = spe_Charger_Manufacturer_In_Use();
    if (manufacturer == SPE_MANUFACTURER_DELTAQ) {
        if (charge.saved_phase == -1) {
            charge.saved_phase = 0;
        }
        eventmgr_Update_Charge_Phase(charge.saved_phase, amount, p);
    } else if (manufacturer == SPE_MANUFACTURER_SPE) {
        // Phases are shifted up by one, so the initial -1 is reported as 0, the same value the
        // branch above uses for no earlier phase.
        eventmgr_Update_Charge_Phase(charge.saved_phase + 1, amount, p + 1);
    } else {
        log_Syslog(LOG_ERR, "Charger phases not supported. Charger manufacturer %d, saved phase %d, current phase %d",
                   manufacturer, charge.saved_phase, p);
    }
    // Stored for unsupported manufacturers too, so the error is logged once per phase change and
    // not on every step.
    charge.saved_phase = p;
}

// Draws only what differs from last_severity and last_shown, because it is called on every
// charging step. A fault takes precedence over the charge level.
void charge_Display(uint32_t r)
{
    if (!on_Board()) {
        return;
    }
    if (fault_Is_Active(0)) {
        // Withdraws the fault display once, when the first call without a fault follows one with a
        // fault.
        if (charge.last_severity != 0) {
            charge.last_severity = 0;
            display_Fault(0, fault_Is_Warning(0));
        }
        if (start_Delay_Over() && r == CHARGE_CHARGING) {
            if (charge.percent != charge.last_shown) {
                charge.last_shown = charge.percent;
                display_Charge_Level(charge.percent);
            }
        } else if (r == CHARGE_START || r == CHARGE_RESTORE) {
            display_Charge_Screen();
            charge.last_shown = LAST_SHOWN_NONE;
        }
    } else {
        int highest = fault_Get_Highest_Severity();
        if (highest != charge.last_severity) {
            charge.last_severity = highest;
            display_Fault(highest, fault_Is_Warning(highest));
            // The fault covers the level, so this forces the level to be drawn again after the
            // fault has gone, even at an unchanged percentage.
            charge.last_shown = LAST_SHOWN_NONE;
        }
    }
    display_Ionyx(0);
}

uint32_t charge_Sub_State()
{
    return charge.sub_state;
}

// During CHARGE_RESTORE the result is a charger phase, so callers should look at charge_Sub_State
// before showing it as a percentage.
int32_t charge_Percent()
{
    return charge.percent;
}

int charge_Counting()
{
    return charge.counting;
}

int charge_Retries()
{
    return charge.retries;
}

// A null pointer brings back the endless default, so reboot_hold can be called without a test.
void charge_Reboot_Hold_Set(charge_Reboot_Hold_t hold)
{
    reboot_hold = hold != nullptr ? hold : hold_Forever;
}

// Puts the record and the counting delay back to their initial values. The reboot hold and the
// software timers are left as they are.
void charge_Reset()
{
    charge = Charge_Record_t{};
    counting_delay = timeout_Object_t{};
}
