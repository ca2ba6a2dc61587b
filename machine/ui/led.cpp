#include "led.h"

#include "clock.h"
#include "hw_sysfs.h"
#include "rtos.h"

#include <atomic>
#include <cstdint>
#include <mutex>

const uint16_t led_Pattern_Table[16] = {0xFFFF, 0x82C3, 0x8C9D, 0x8081, 0x8C96, 0x8082, 0x8C84, 0x8080,
                                        0x887F, 0x8043, 0x801D, 0x8001, 0x8016, 0x8002, 0x8004, 0x8000};

namespace {

constexpr int FADE_STEP = 20;
constexpr int FADE_PASSES = 5;
constexpr uint64_t FADE_PAUSE_US = 10000;
constexpr uint64_t CYCLE_REST_US = 75000;

std::mutex g_mutex;
led_Slot_t g_slots[LED_SLOT_COUNT];
std::atomic<int> g_lit[LED_SLOT_COUNT];
std::atomic<int> g_brightness[LED_SLOT_COUNT];
std::atomic<int> g_phase{0};

// The running-light sequence.
int g_seq_slots[LED_SLOT_COUNT];
int g_seq_last = 0;
int g_seq_position = 0;
int g_seq_direction = LED_SEQ_BACKWARD;
int g_seq_way = 1; // +1 up, -1 down (back and forth only)

std::atomic<int> g_freeze{0};
std::atomic<int> g_override{0};

bool slot_valid(int slot)
{
    return slot >= 0 && slot < LED_SLOT_COUNT;
}

// Every member leaves the sequence and is asked to go dark. Caller holds the mutex.
void sequence_dissolve()
{
    for (led_Slot_t &s : g_slots) {
        if (s.in_sequence) {
            s.in_sequence = 0;
            s.requested_mode = LED_MODE_OFF;
        }
    }
}

void set_locked(int slot, int mode, int invert)
{
    if (!slot_valid(slot)) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    led_Slot_t &s = g_slots[slot];
    if (s.in_sequence) {
        sequence_dissolve();
    }
    if (mode < LED_MODE_OFF || mode > LED_MODE_PENTA_FLASH) {
        mode = LED_MODE_FLASH;
    }
    s.requested_mode = mode;
    if (mode == LED_MODE_OFF || mode == LED_MODE_ON) {
        s.mode = mode;
    }
    s.invert = invert;
    s.toggles = 0;
}

bool mode_lit(int mode, uint16_t word)
{
    if (mode == LED_MODE_ON) {
        return true;
    }
    if (mode >= LED_MODE_SLOW_FLASH && mode <= LED_MODE_PENTA_FLASH) {
        return (word >> (mode - LED_MODE_SLOW_FLASH)) & 1u;
    }
    return false;
}

// Steps 2 to 5 of a cycle: modes, lit flags, phase, sequence. Caller holds the mutex.
void evaluate(int phase)
{
    if (phase % 8 == 0) {
        for (led_Slot_t &s : g_slots) {
            s.mode = s.requested_mode;
        }
    }
    int current = g_seq_slots[g_seq_position];
    for (int slot = 0; slot < LED_SLOT_COUNT; ++slot) {
        led_Slot_t &s = g_slots[slot];
        uint16_t word = led_Pattern_Table[phase];
        if (s.invert) {
            word = static_cast<uint16_t>(~word);
        }
        bool lit;
        if (!s.in_sequence) {
            if (s.toggles != 0 && phase % 2 == 0) {
                int next = s.requested_mode == LED_MODE_ON ? LED_MODE_OFF : LED_MODE_ON;
                s.requested_mode = next;
                s.mode = next;
                --s.toggles;
            }
            lit = mode_lit(s.mode, word);
        } else {
            bool bit15 = (word >> 15) & 1u;
            lit = slot == current ? bit15 : !bit15;
        }
        if (!g_freeze.load()) {
            g_lit[slot].store(lit ? 1 : 0);
        }
    }
    g_phase.store((phase + 1) % 16);

    switch (g_seq_direction) {
    case LED_SEQ_FORWARD:
        g_seq_position = g_seq_position >= g_seq_last ? 0 : g_seq_position + 1;
        break;
    case LED_SEQ_BACKWARD:
        g_seq_position = g_seq_position <= 0 ? g_seq_last : g_seq_position - 1;
        break;
    case LED_SEQ_BACK_AND_FORTH:
        if (g_seq_position <= 0) {
            g_seq_way = 1;
        } else if (g_seq_position >= g_seq_last) {
            g_seq_way = -1;
        }
        g_seq_position += g_seq_way;
        // A stale last index (no sequence) must not walk the position out of the table.
        if (g_seq_position < 0 || g_seq_position >= LED_SLOT_COUNT) {
            g_seq_position = 0;
        }
        break;
    default:
        break;
    }
}

// One fade pass: every slot one step towards its lit state; the writer only sees changes.
// False when no slot changed.
bool fade_pass()
{
    bool changed = false;
    for (int slot = 0; slot < LED_SLOT_COUNT; ++slot) {
        int level = g_brightness[slot].load();
        if (g_lit[slot].load()) {
            if (level > 99) {
                continue;
            }
            level += FADE_STEP;
        } else {
            if (level < 1) {
                continue;
            }
            level -= FADE_STEP;
        }
        g_brightness[slot].store(level);
        hw_LED_Brightness_Set(static_cast<unsigned>(slot), level);
        changed = true;
    }
    return changed;
}

void pause_10ms()
{
    clock_Sleep_us(FADE_PAUSE_US);
}

} // namespace

void led_Init(int on)
{
    hw_LED_GPIO_Init();
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int slot = 0; slot < LED_SLOT_COUNT; ++slot) {
        led_Slot_t &s = g_slots[slot];
        s.mode = LED_MODE_OFF;
        s.requested_mode = on ? LED_MODE_ON : LED_MODE_OFF;
        s.in_sequence = 0;
        s.invert = 0;
        s.toggles = 0;
        g_lit[slot].store(0);
        g_brightness[slot].store(0);
        g_seq_slots[slot] = 0;
    }
    g_phase.store(0);
    g_seq_position = 0;
    g_seq_last = 0;
    g_seq_direction = LED_SEQ_BACKWARD;
    g_seq_way = 1;
}

void led_Set(int slot, int mode, int invert)
{
    if (g_override.load()) {
        return;
    }
    set_locked(slot, mode, invert);
}

void led_Set_Override_Mode(int slot, int mode, int invert)
{
    if (!g_override.load()) {
        return;
    }
    set_locked(slot, mode, invert);
}

void led_Set_Freeze(int flag)
{
    g_freeze.store(flag ? 1 : 0);
}

void led_Set_Override(int flag)
{
    g_override.store(flag ? 1 : 0);
}

void led_Add_Value(int slot, int n)
{
    if (!slot_valid(slot) || n <= 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    led_Slot_t &s = g_slots[slot];
    if (!s.in_sequence && (s.mode == LED_MODE_OFF || s.mode == LED_MODE_ON)) {
        // Held at the largest whole number of blinks (a count typed at the service console may be
        // any size): the toggles stay even, so the burst still ends in the slot's own state.
        const int32_t room = (INT32_MAX - s.toggles) / 2;
        s.toggles += 2 * (n < room ? n : room);
    }
}

int led_Blink_Pending(int slot)
{
    if (!slot_valid(slot)) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_slots[slot].toggles != 0 ? 1 : 0;
}

int led_Get_Mode(int slot)
{
    if (!slot_valid(slot)) {
        return LED_MODE_OFF;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_slots[slot].requested_mode;
}

int led_In_Sequence(int slot)
{
    if (!slot_valid(slot)) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_slots[slot].in_sequence;
}

int led_Set_Sequence(const int *slots, int count, int direction, int invert)
{
    if (!slots || count < 2 || count > LED_SLOT_COUNT) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (!slot_valid(slots[i])) {
            return -1;
        }
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seq_position = 0;
    g_seq_way = 1;
    sequence_dissolve();
    g_seq_direction = direction;
    for (int i = 0; i < count; ++i) {
        g_seq_slots[i] = slots[i];
        g_slots[slots[i]].in_sequence = 1;
        g_slots[slots[i]].invert = invert;
    }
    g_seq_last = count - 1;
    return 0;
}

int led_Cycle(void (*pause)())
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        evaluate(g_phase.load());
    }
    // The fade reads the lit flags just evaluated and the brightness levels, which only the cycle
    // writes, so it needs no lock: the device writes and the pauses between passes never keep a
    // caller of led_Set waiting (the CAN task on the main thread is one). The lit flags stand still
    // during the fade and every step goes towards them, so once a pass changes nothing the later
    // ones would not either.
    for (int pass = 0; pass < FADE_PASSES; ++pass) {
        if (!fade_pass()) {
            return FADE_PASSES - pass;
        }
        if (pause) {
            pause();
        }
    }
    return 0;
}

void LED_Task()
{
    for (;;) {
        int left_out = led_Cycle(pause_10ms);
        clock_Sleep_us(CYCLE_REST_US + static_cast<uint64_t>(left_out) * FADE_PAUSE_US);
        rtos_Task_Checkin(RTOS_SLOT_LED, 1);
    }
}

int led_Lit(int slot)
{
    return slot_valid(slot) ? g_lit[slot].load() : 0;
}

int led_Brightness(int slot)
{
    return slot_valid(slot) ? g_brightness[slot].load() : 0;
}

int led_Phase()
{
    return g_phase.load();
}
