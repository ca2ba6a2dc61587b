/*
 * Switches LED outputs through a constant table of functions and keeps one record per row with the
 * last commanded state and a latched fault word. Calls that take a device id map it through row()
 * first, then work on the shared records under g_mutex. IL_LSD_Init drops the latches, after which
 * a fault input can be sampled again.
 */
#include "il_lsd.h"

#include "hw_sysfs.h"

#include <mutex>

const IL_LSD_Device_t IL_LSD_Device_Table[IL_LSD_DEVICE_COUNT] = {
    {LSD_DEVICE_NONE, nullptr, nullptr, 0},
    {LSD_DEVICE_REVERSE_LED, hw_LSD0_On, hw_LSD0_1_Fault_Status, 1},
    {LSD_DEVICE_FORWARD_LED, hw_LSD1_On, hw_LSD0_1_Fault_Status, 1},
};

namespace {

std::mutex g_mutex;
IL_LSD_Device_State_t g_state[IL_LSD_DEVICE_COUNT];

uint32_t row(uint32_t device) {
    return device < IL_LSD_DEVICE_COUNT ? device : static_cast<uint32_t>(LSD_DEVICE_NONE);
}

} // namespace

void IL_LSD_Init() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (uint32_t i = 0; i < IL_LSD_DEVICE_COUNT; ++i) {
        g_state[i].active = 0;
        g_state[i].fault_latched = 0;
        if (IL_LSD_Device_Table[i].fault)
            IL_Fault_Flags_Clear(&g_state[i].faults);
    }
}

void IL_LSD_Device_On(uint32_t device, int on) {
    const uint32_t i = row(device);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!IL_LSD_Device_Table[i].on)
        return;
    IL_LSD_Device_Table[i].on(on);
    g_state[i].active = on;
}

int32_t IL_LSD_Device_Active(uint32_t device) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_state[row(device)].active;
}

IL_Fault_Flags_t IL_LSD_Device_Fault_Status(uint32_t device) {
    const uint32_t i = row(device);
    const IL_LSD_Device_t &d = IL_LSD_Device_Table[i];
    std::lock_guard<std::mutex> lock(g_mutex);
    IL_LSD_Device_State_t &s = g_state[i];
    // The order of the tests matters: a latched record or a row without a fault function stops
    // before d.fault(), so the input is not read for it.
    if (!s.fault_latched && d.fault && d.fault() != 0) {
        s.fault_latched = 1;
        IL_Fault_Flags_Set(&s.faults, d.shared_fault ? GENERIC_FAULT : s.active ? SHORTED_LOAD : SHORT_FET);
    }
    return s.faults;
}
