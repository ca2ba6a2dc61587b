#include "inputs.h"

#include "bytes.h"
#include "canmgr.h"
#include "clock.h"
#include "hooks.h"
#include "hw_sysfs.h"
#include "io.h"
#include "log.h"
#include "parameter_accessors.h"
#include "rtos.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// One input event record of the key device as the board's 32-bit kernel writes it, little-endian.
// Decoded field by field from the bytes: a native struct input_event of a 64-bit host is larger.
struct inputs_Key_Record_t {
    uint32_t seconds;
    uint32_t microseconds;
    uint16_t type;
    uint16_t code;
    int32_t value;
};
static_assert(sizeof(inputs_Key_Record_t) == INPUTS_KEY_RECORD_SIZE, "the key device's record is 16 bytes");

enum : uint16_t { EVENT_TYPE_KEY = 1 };
enum : int32_t { KEY_RELEASE = 0, KEY_PRESS = 1, KEY_REPEAT = 2 };

struct inputs_Slot_t {
    std::atomic<int32_t> state{0};
    std::atomic<uint16_t> polarity{0};
    std::atomic<uint64_t> debounce_mask{0};
    uint64_t history = 0; // main thread only
    std::atomic<inputs_Active_Callback_t> on_active{nullptr};
    std::atomic<inputs_Elapsed_Callback_t> on_inactive{nullptr};
    std::atomic<inputs_Elapsed_Callback_t> on_hold{nullptr};
    std::atomic<uint32_t> active_ms{0};
    std::atomic<int32_t> settled{0};
};

struct Moment {
    int64_t seconds;
    int64_t microseconds;
};

inputs_Slot_t slots[INPUTS_SLOT_COUNT];
// Key step state, main thread only.
int held_key_slot = INPUTS_NO_HELD_KEY;
Moment press_time[INPUTS_SLOT_COUNT];
std::atomic<const inputs_CAN_Row_t *> inputs_CAN_Table{nullptr};
std::atomic<void (*)(void)> scan_callback{nullptr};

const uint32_t DEFAULT_WINDOW_MS = 100;

bool valid(int slot)
{
    return slot >= 0 && slot < INPUTS_SLOT_COUNT;
}

bool is_switch(int slot)
{
    return slot >= IN_SW_1 && slot <= IN_BAIL_SWITCH;
}

bool is_can(int slot)
{
    return slot >= INPUTS_CAN_FIRST_SLOT && slot < INPUTS_CAN_FIRST_SLOT + INPUTS_CAN_SLOTS;
}

const inputs_CAN_Row_t *can_row(int slot)
{
    const inputs_CAN_Row_t *table = inputs_CAN_Table.load();
    return table ? &table[slot - INPUTS_CAN_FIRST_SLOT] : nullptr;
}

// Key times come from the monotonic clock: a change of the wall clock while a key is down must
// not change how long it was held.
Moment now()
{
    uint64_t ns = clock_Monotonic_ns();
    return Moment{static_cast<int64_t>(ns / 1000000000ull), static_cast<int64_t>(ns % 1000000000ull / 1000ull)};
}

// Milliseconds from a to b, counted modulo 1000 s.
uint32_t elapsed_ms(const Moment &a, const Moment &b)
{
    int64_t seconds = b.seconds - a.seconds;
    int64_t microseconds = b.microseconds - a.microseconds;
    if (microseconds < 0) {
        --seconds;
        microseconds += 1000000;
    }
    return static_cast<uint32_t>((seconds % 1000) * 1000 + microseconds / 1000);
}

void key_event(uint16_t code, int32_t value)
{
    int slot = io_Key_Code_To_Input(code);
    Moment moment = now();
    if (slot < 0 || slot >= INPUTS_SLOT_COUNT) {
        held_key_slot = slot; // no key counts as held any more
        return;
    }
    inputs_Slot_t &s = slots[slot];
    const char *name = io_Key_Name(code);
    if (value == KEY_PRESS || (value == KEY_REPEAT && slot != held_key_slot)) {
        s.state.store(s.polarity.load() == 0 ? 1 : 0);
        s.settled.store(1);
        press_time[slot] = moment;
        log_Syslog(LOG_DEBUG, "buzz");
        log_Syslog(LOG_NOTICE, "%s pressed", name);
        if (inputs_Active_Callback_t cb = s.on_active.load()) {
            cb(slot);
        }
        held_key_slot = slot;
    } else if (value == KEY_REPEAT) {
        uint32_t held = elapsed_ms(press_time[slot], moment);
        s.active_ms.store(held);
        log_Syslog(LOG_DEBUG, "%s held for %dms", name, static_cast<int>(held));
        if (inputs_Elapsed_Callback_t cb = s.on_hold.load()) {
            cb(slot, held);
        }
    } else if (value == KEY_RELEASE) {
        uint32_t held = elapsed_ms(press_time[slot], moment);
        s.state.store(s.polarity.load());
        s.active_ms.store(held);
        s.settled.store(1);
        log_Syslog(LOG_NOTICE, "%s released after %dms", name, static_cast<int>(held));
        if (inputs_Elapsed_Callback_t cb = s.on_inactive.load()) {
            cb(slot, held);
        }
        held_key_slot = INPUTS_NO_HELD_KEY;
    }
}

void read_key_device(int fd)
{
    struct pollfd one = {fd, POLLIN, 0};
    int ready = poll(&one, 1, 0);
    if (ready < 0) {
        std::perror("could not poll keys");
        return;
    }
    if (ready == 0 || !(one.revents & POLLIN)) {
        return;
    }
    uint8_t buffer[INPUTS_KEY_READ_MAX];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < INPUTS_KEY_RECORD_SIZE) {
        std::perror("could not read keys");
        return;
    }
    for (ssize_t at = 0; at + INPUTS_KEY_RECORD_SIZE <= got; at += INPUTS_KEY_RECORD_SIZE) {
        const uint8_t *p = buffer + at;
        inputs_Key_Record_t record;
        record.seconds = bytes_Get_U32_LE(p);
        record.microseconds = bytes_Get_U32_LE(p + 4);
        record.type = bytes_Get_U16_LE(p + 8);
        record.code = bytes_Get_U16_LE(p + 10);
        record.value = static_cast<int32_t>(bytes_Get_U32_LE(p + 12));
        if (record.type == EVENT_TYPE_KEY) {
            key_event(record.code, record.value);
        }
    }
}

void read_keys()
{
    struct pollfd *devices = nullptr;
    int count = 0;
    hw_Input_Devices_Get(&devices, &count);
    if (!devices) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (devices[i].fd != -1) {
            read_key_device(devices[i].fd);
        }
    }
}

// One 10 ms sample of a local switch into its window.
void sample_switch(int slot)
{
    inputs_Slot_t &s = slots[slot];
    int level = hw_Input_Read(slot);
    uint64_t sample = s.polarity.load() != 0 ? static_cast<uint64_t>(level & 1) : (level == 0 ? 1u : 0u);
    s.history = (s.history << 1) | sample;
    uint64_t mask = s.debounce_mask.load();
    uint64_t window = s.history & mask;
    if (window == mask) {
        s.state.store(1);
        s.active_ms.fetch_add(INPUTS_TASK_PERIOD_MS);
        s.settled.store(1);
    } else if (window != 0) {
        s.settled.store(0);
    } else {
        s.state.store(0);
        s.settled.store(1);
    }
}

void sample_can(int slot, const inputs_CAN_Row_t *row)
{
    inputs_Slot_t &s = slots[slot];
    s.settled.store(1);
    if (row->state()) {
        s.state.store(1);
        s.active_ms.fetch_add(INPUTS_TASK_PERIOD_MS);
    } else {
        s.state.store(0);
    }
}

void log_change(int slot, bool active)
{
    const char *name = io_Input_Name(slot);
    if (std::strcmp(name, "unknown") == 0) {
        log_Syslog(LOG_DEBUG, active ? "input active from invalid input for this machine at index %d"
                                     : "input inactive from invalid input for this machine at index %d",
                   slot);
    } else {
        log_Syslog(LOG_NOTICE, active ? "%s input active" : "%s input inactive", name);
    }
}

int read_bit(int id, unsigned bit)
{
    uint8_t value = 0;
    canmgr_Object_Read(id, &value);
    return (value >> bit) & 1;
}

template <int Id, unsigned Bit>
int can_bit()
{
    return read_bit(Id, Bit);
}

// A state reader that logs its changes: the last value it returned, 0 at start.
int logged(std::atomic<int> &last, int value, const char *format)
{
    if (last.exchange(value) != value) {
        log_Syslog(LOG_NOTICE, format, value ? "active" : "inactive");
    }
    return value;
}

} // namespace

// Rows that read two neighbouring bits of one byte: the raw bit, and the state bit above it.
#define BIT_PAIR(object, raw_bit)                                                                  \
    {                                                                                              \
        can_bit<INPUTS_CAN_ID_##object, raw_bit>, can_bit<INPUTS_CAN_ID_##object, raw_bit + 1>     \
    }

const inputs_CAN_Row_t inputs_CAN_Table_Normal[INPUTS_CAN_SLOTS] = {
    BIT_PAIR(SWITCHES_2, 0),
    BIT_PAIR(SWITCHES_1, 0),
    BIT_PAIR(PROPEL_SWITCHES, 0),
    BIT_PAIR(PROPEL_SWITCHES, 2),
    BIT_PAIR(ACTUATOR_SWITCHES, 0),
    BIT_PAIR(ACTUATOR_SWITCHES, 4),
    {inputs_CAN_ABW_Tank_Empty_State, inputs_CAN_ABW_Tank_Empty_State},
    {inputs_CAN_ABW_Input_Bit2, inputs_CAN_ABW_Pressure_Switch_State},
    {inputs_CAN_ABW_Input_Bit0, inputs_CAN_ABW_Input_Bit1},
};

const inputs_CAN_Row_t inputs_CAN_Table_Manual[INPUTS_CAN_SLOTS + 1] = {
    BIT_PAIR(SWITCHES_2, 0),
    BIT_PAIR(SWITCHES_2, 4),
    BIT_PAIR(SWITCHES_2, 2),
    BIT_PAIR(SWITCHES_1, 0),
    BIT_PAIR(PROPEL_SWITCHES, 0),
    BIT_PAIR(PROPEL_SWITCHES, 2),
    BIT_PAIR(ACTUATOR_SWITCHES, 0),
    BIT_PAIR(ACTUATOR_SWITCHES, 4),
    {inputs_CAN_ABW_Tank_Empty_State, inputs_CAN_ABW_Tank_Empty_State},
    {inputs_CAN_ABW_Input_Bit2, inputs_CAN_ABW_Pressure_Switch_State},
};

#undef BIT_PAIR

void inputs_Init()
{
    hw_Inputs_Init();
    uint32_t mask = inputs_Debounce_Mask(DEFAULT_WINDOW_MS);
    for (int slot = IN_SW_1; slot <= IN_BAIL_SWITCH; ++slot) {
        slots[slot].polarity.store(inputs_Slot_Config_Table[slot].polarity);
    }
    for (inputs_Slot_t &s : slots) {
        s.debounce_mask.store(mask);
        s.history = 0;
        s.on_active.store(nullptr);
        s.on_inactive.store(nullptr);
        s.on_hold.store(nullptr);
        s.active_ms.store(0);
    }
}

uint32_t inputs_Debounce_Mask(uint32_t ms)
{
    uint32_t n = ms / 10;
    if (n == 0) {
        n = 1;
    }
    return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u;
}

void inputs_Configure(int slot, uint32_t debounce_ms, uint16_t polarity)
{
    if (!valid(slot)) {
        return;
    }
    slots[slot].debounce_mask.store(inputs_Debounce_Mask(debounce_ms));
    slots[slot].polarity.store(polarity);
    slots[slot].state.store(0);
}

void inputs_Set_Callbacks(int slot, inputs_Active_Callback_t on_active, inputs_Elapsed_Callback_t on_inactive,
                          inputs_Elapsed_Callback_t on_hold)
{
    if (!valid(slot)) {
        return;
    }
    slots[slot].on_active.store(on_active);
    slots[slot].on_inactive.store(on_inactive);
    slots[slot].on_hold.store(on_hold);
}

inputs_Callbacks_t inputs_Get_Callbacks(int slot)
{
    if (!valid(slot)) {
        return inputs_Callbacks_t{nullptr, nullptr, nullptr};
    }
    return inputs_Callbacks_t{slots[slot].on_active.load(), slots[slot].on_inactive.load(),
                              slots[slot].on_hold.load()};
}

void inputs_Set_Scan_Callback(void (*scan)(void))
{
    scan_callback.store(scan);
}

void inputs_Set_CAN_Table(const inputs_CAN_Row_t *table)
{
    inputs_CAN_Table.store(table);
}

int inputs_State(int slot)
{
    if (slot >= 0 && slot <= IN_BAIL_SWITCH) {
        return slots[slot].state.load();
    }
    if (is_can(slot)) {
        const inputs_CAN_Row_t *row = can_row(slot);
        return row ? row->state() : 0;
    }
    return 0;
}

int inputs_State_Raw(int slot)
{
    if (is_switch(slot)) {
        return static_cast<uint16_t>(hw_Input_Read(slot)) == slots[slot].polarity.load() ? 1 : 0;
    }
    if (is_can(slot)) {
        const inputs_CAN_Row_t *row = can_row(slot);
        return row ? row->raw() : 0;
    }
    return 0;
}

int inputs_Settled(int slot)
{
    if (!valid(slot)) {
        return 0;
    }
    if (slot == IN_UNUSED) {
        return 1;
    }
    return slots[slot].settled.load();
}

void Inputs_Task()
{
    read_keys();
    const inputs_CAN_Row_t *table = inputs_CAN_Table.load();
    for (int slot = IN_SW_1; slot < INPUTS_SLOT_COUNT; ++slot) {
        if (slot == IN_UNUSED || (is_can(slot) && !table)) {
            continue;
        }
        inputs_Slot_t &s = slots[slot];
        int32_t old = s.state.load();
        if (is_switch(slot)) {
            sample_switch(slot);
        } else {
            sample_can(slot, &table[slot - INPUTS_CAN_FIRST_SLOT]);
        }
        int32_t state = s.state.load();
        if (state == old) {
            continue;
        }
        if (state == 1) {
            if (inputs_Active_Callback_t cb = s.on_active.load()) {
                cb(slot);
            }
            log_change(slot, true);
        } else {
            if (inputs_Elapsed_Callback_t cb = s.on_inactive.load()) {
                cb(slot, s.active_ms.load());
            }
            log_change(slot, false);
            s.active_ms.store(0);
        }
    }
    if (void (*scan)(void) = scan_callback.load()) {
        scan();
    }
    rtos_Task_Checkin(RTOS_SLOT_INPUTS, 1);
}

int inputs_CAN_ABW_Tank_Empty_State()
{
    switch (hook_Watering_Mode()) {
    case 1:
        return read_bit(INPUTS_CAN_ID_ABW_STATUS, 7);
    case 2:
    case 3:
        return read_bit(INPUTS_CAN_ID_WATER_STATUS, 2);
    default:
        return 0;
    }
}

// The switch readers that read one bit of a node's byte: name, CAN object id, bit.
#define INPUTS_BIT_READER(name, id, bit)                                                           \
    int name() { return read_bit(id, bit); }
INPUTS_BIT_READER(inputs_CAN_ABW_Input_Bit0, INPUTS_CAN_ID_ABW_INPUTS, 0)
INPUTS_BIT_READER(inputs_CAN_ABW_Input_Bit1, INPUTS_CAN_ID_ABW_INPUTS, 1)
INPUTS_BIT_READER(inputs_CAN_ABW_Input_Bit2, INPUTS_CAN_ID_ABW_INPUTS, 2)
INPUTS_BIT_READER(inputs_CAN_ABW_Pressure_Switch_State, INPUTS_CAN_ID_ABW_INPUTS, 3)
INPUTS_BIT_READER(inputs_CAN_Pedal_Switch_Raw, INPUTS_CAN_ID_SWITCHES_1, 4)
INPUTS_BIT_READER(inputs_CAN_Squeegee_Switch_Raw, INPUTS_CAN_ID_SWITCHES_1, 2)
INPUTS_BIT_READER(inputs_CAN_Parking_Brake_Raw, INPUTS_CAN_ID_SWITCHES_1, 6)
INPUTS_BIT_READER(inputs_CAN_ABW_Status_Bit5, INPUTS_CAN_ID_ABW_STATUS, 5)
INPUTS_BIT_READER(inputs_CAN_ABW_Status_Bit6, INPUTS_CAN_ID_ABW_STATUS, 6)
INPUTS_BIT_READER(inputs_CAN_ABW_Status_Bit7, INPUTS_CAN_ID_ABW_STATUS, 7)
#undef INPUTS_BIT_READER

// The state readers that log their changes: name, CAN object id, bit, log line.
#define INPUTS_LOGGED_READER(name, id, bit, text)                                                  \
    int name()                                                                                     \
    {                                                                                              \
        static std::atomic<int> last{0};                                                           \
        return logged(last, read_bit(id, bit), text);                                              \
    }
INPUTS_LOGGED_READER(inputs_CAN_Pedal_Switch_State, INPUTS_CAN_ID_SWITCHES_1, 5, "pedal switch input %s")
INPUTS_LOGGED_READER(inputs_CAN_Squeegee_Switch_State, INPUTS_CAN_ID_SWITCHES_1, 3, "squeegee switch input %s")
INPUTS_LOGGED_READER(inputs_CAN_Parking_Brake_State, INPUTS_CAN_ID_SWITCHES_1, 7, "parking brake input %s")
namespace {
INPUTS_LOGGED_READER(logged_estop_state, INPUTS_CAN_ID_SWITCHES_1, 1, "estop input %s")
} // namespace
#undef INPUTS_LOGGED_READER

int inputs_CAN_Estop_Raw()
{
    if (parameter_Get_ScrubController_Installed()) {
        return read_bit(INPUTS_CAN_ID_SWITCHES_1, 0);
    }
    return inputs_State_Raw(IN_ESTOP);
}

int inputs_CAN_Estop_State()
{
    if (parameter_Get_ScrubController_Installed()) {
        return logged_estop_state();
    }
    return inputs_State(IN_ESTOP);
}

uint16_t battery_Watering_Flow_Rate()
{
    uint8_t bytes[2] = {0, 0};
    canmgr_Object_Read(INPUTS_CAN_ID_ABW_FLOW, bytes);
    return bytes_Get_U16_LE(bytes);
}
