#include "detergent.h"

#include "detperiph.h"
#include "il_fault.h"
#include "il_motor.h"
#include "log.h"
#include "rtos.h"
#include "swtimer.h"
#include "timeout.h"

#include <syslog.h>

#include <atomic>

namespace {

std::atomic<uint32_t> timeout_ms{DETERGENT_DEFAULT_TIMEOUT_MS};
std::atomic<uint16_t> flow_rate{DETERGENT_DEFAULT_FLOW_RATE};
std::atomic<uint32_t> period_ms{DETERGENT_DEFAULT_PERIOD_MS};

std::atomic<uint32_t> mode{DET_MODE_OFF};
std::atomic<bool> run{false};
std::atomic<bool> running{false};
std::atomic<bool> fault{false};
// The voltage the pump is switched on at: 500 while pulsing.
std::atomic<uint16_t> pump_voltage{0};
// The voltage of the flow rate last set; starts the pump and tells whether a new rate changes
// anything, since pump_voltage holds 500 while pulsing.
std::atomic<uint16_t> rate_voltage{0};
std::atomic<uint16_t> pulse_duty{0};
// The pulse timers: armed by Det_Task and by detergent_Init; the flow-rate setter reaches
// pump_start only for a continuous run, which leaves them alone.
timeout_Object_t period_timer{};
timeout_Object_t on_timer{};

void pump_start(uint16_t voltage)
{
    if (voltage >= DETERGENT_CONTINUOUS_VOLTAGE) {
        pump_voltage = voltage;
        IL_DPump_Turn_On(voltage);
        pulse_duty = 0;
    } else {
        pump_voltage = DETERGENT_CONTINUOUS_VOLTAGE;
        pulse_duty = detergent_Pulse_Duty(voltage);
        timeout_Reset(&on_timer);
        timeout_Reset(&period_timer);
    }
    running = true;
}

void pump_stop()
{
    pulse_duty = 0;
    IL_DPump_Turn_Off(0, 0);
    running = false;
}

// An empty tank, or any pump fault but an open load (solution control reports that one).
bool fault_check()
{
    bool now = detergent_Tank_Is_Empty();
    IL_Fault_Flags_t flags = IL_DPump_Fault_Status();
    static_assert(OPEN_LOAD < 32, "the open-load bit is in the low half");
    flags.low &= ~(1u << OPEN_LOAD);
    if (!IL_Fault_Flags_Is_Clear(flags))
        now = true;
    return now;
}

void run_mode()
{
    switch (mode) {
    case DET_MODE_ON:
        if (run && !running) {
            swtimer_Stop(SWTIMER_DETERGENT);
            pump_start(rate_voltage);
        } else if (!run && running) {
            pump_stop();
        }
        break;
    case DET_MODE_TIMED:
        if (run && !running) {
            swtimer_Start(SWTIMER_DETERGENT);
            pump_start(rate_voltage);
        } else if (!run && running) {
            swtimer_Stop(SWTIMER_DETERGENT);
            pump_stop();
        }
        break;
    case DET_MODE_OFF:
        if (running) {
            pump_stop();
            swtimer_Stop(SWTIMER_DETERGENT);
            swtimer_Clear(SWTIMER_DETERGENT);
        }
        break;
    default:
        break;
    }
}

} // namespace

uint16_t detergent_Pump_Voltage(uint16_t rate)
{
    return static_cast<uint16_t>((1000u * rate + 81600u) / 934u);
}

uint16_t detergent_Pulse_Duty(uint16_t voltage)
{
    if (voltage <= 50)
        return 0;
    return static_cast<uint16_t>(26 * (static_cast<int32_t>(voltage) - 25) / 10);
}

void detergent_Init()
{
    if (running)
        pump_stop();
    mode = DET_MODE_OFF;
    run = false;
    running = false;
    pulse_duty = 0;
    period_ms = DETERGENT_DEFAULT_PERIOD_MS;
    swtimer_Set_ms(SWTIMER_DETERGENT, timeout_ms);
    swtimer_Set_Callback(SWTIMER_DETERGENT, detergent_Timeout_Callback);
    timeout_Start(&period_timer, 0);
    timeout_Start(&on_timer, 0);
}

void Det_Task()
{
    fault = fault_check();
    if (fault)
        mode = DET_MODE_OFF;
    run_mode();

    const uint16_t duty = pulse_duty;
    if (run && duty != 0 && timeout_Expired(&period_timer)) {
        const uint32_t period = period_ms;
        timeout_Start(&period_timer, period);
        timeout_Start(&on_timer, static_cast<uint32_t>(static_cast<uint64_t>(duty) * period / 1000u));
        IL_DPump_Turn_On(pump_voltage);
    }
    if (timeout_Expired(&on_timer) && pulse_duty != 0) {
        timeout_Clear(&on_timer);
        IL_DPump_Turn_Off(0, 0);
    }
    rtos_Task_Checkin(RTOS_SLOT_DET, 1);
}

bool detergent_Run(bool value)
{
    run = value;
    return value;
}

bool detergent_Is_Running() { return running; }

uint32_t detergent_Mode() { return mode; }

int detergent_Mode_Set(uint32_t value)
{
    if (fault) {
        log_Syslog(LOG_NOTICE, "detergent mode inhibited due to detergent fault");
        return 0;
    }
    swtimer_Set_ms(SWTIMER_DETERGENT, timeout_ms);
    mode = value;
    return 1;
}

uint16_t detergent_Flow_Rate() { return flow_rate; }

void detergent_Flow_Rate_Set(uint16_t rate)
{
    const uint16_t voltage = detergent_Pump_Voltage(rate);
    flow_rate = rate;
    if (voltage == rate_voltage)
        return;
    rate_voltage = voltage;
    pump_voltage = voltage;
    if (!running)
        return;
    if (voltage >= DETERGENT_CONTINUOUS_VOLTAGE) {
        pump_start(voltage);
        return;
    }
    pulse_duty = detergent_Pulse_Duty(voltage);
    pump_voltage = DETERGENT_CONTINUOUS_VOLTAGE;
}

uint16_t detergent_Timeout() { return static_cast<uint16_t>(timeout_ms / 1000u); }
void detergent_Timeout_Set(uint16_t seconds) { timeout_ms = seconds * 1000u; }
int16_t detergent_Time_Remaining() { return static_cast<int16_t>(swtimer_Get_s(SWTIMER_DETERGENT)); }

uint16_t detergent_Configured_Duty_Cycle() { return pulse_duty; }
uint16_t detergent_Configured_Period() { return static_cast<uint16_t>(period_ms / 100u); }
void detergent_Configured_Period_Set(uint16_t tenths) { period_ms = tenths * 100u; }

bool detergent_Tank_Is_Empty() { return detperiph_Tank_Is_Empty() != 0; }
uint16_t detergent_Potentiometer() { return detperiph_Potentiometer(); }

void detergent_Timeout_Callback() { mode = DET_MODE_OFF; }

void detergent_Reset()
{
    timeout_ms = DETERGENT_DEFAULT_TIMEOUT_MS;
    flow_rate = DETERGENT_DEFAULT_FLOW_RATE;
    period_ms = DETERGENT_DEFAULT_PERIOD_MS;
    mode = DET_MODE_OFF;
    run = false;
    running = false;
    fault = false;
    pump_voltage = 0;
    rate_voltage = 0;
    pulse_duty = 0;
    period_timer = timeout_Object_t{};
    on_timer = timeout_Object_t{};
}
