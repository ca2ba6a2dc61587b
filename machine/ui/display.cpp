/*
 * Shows machine state on one of two kinds of operator panel: a colour display fed by tarvel
 * messages, or a membrane panel of LEDs. Most setters ask colour_display() on each call, then
 * either send a message or set LED modes; many first compare the value with an atomic cache so
 * that repeats cost nothing. Faults, battery level, charging, speed and firmware progress share
 * the five battery LEDs, and fault_active keeps display_Battery from drawing over a fault there.
 * Some fault codes are latched instead of sent and travel in the upper half of the Ionyx or
 * watering message. display_Forget puts the caches and latches back to their starting values, so
 * that later calls show their values again.
 */
#include "display.h"

#include "bytes.h"
#include "fault.h"
#include "hooks.h"
#include "hw_devices.h"
#include "led.h"
#include "log.h"
#include "parameter_accessors.h"
#include "tarvel.h"

#include <atomic>
#include <cstring>

namespace {

constexpr int64_t NOTHING_SHOWN = -1; // no value a setter shows equals it
constexpr int FIRST_SLOT = LED_BATTERY_1; // slots below are the board's own LEDs
constexpr int BAR_SLOTS = 5;
constexpr int PRESET_LAST_START = 255;

using Cache = std::atomic<int64_t>;

// Written through changed(), except for spare, which display_Spare handles itself. A cache holds
// what was last accepted, even when the switch behind it had no LED action for that value.
Cache one_step{NOTHING_SHOWN};
Cache vacuum{NOTHING_SHOWN};
Cache brush_eject{NOTHING_SHOWN};
Cache operator_presence{NOTHING_SHOWN};
// Starts at 0 and not at NOTHING_SHOWN, so a first call with 0 sends nothing.
Cache magnetic_head{0};
Cache quiet{NOTHING_SHOWN};
Cache down_pressure{NOTHING_SHOWN};
Cache flow{NOTHING_SHOWN};
Cache speed{NOTHING_SHOWN};
Cache preset{PRESET_LAST_START};
Cache ionyx{NOTHING_SHOWN};
// Two caches because the two panels compare different things: the colour path the combined code
// and status word, the LED path the bare status.
Cache watering_sent{NOTHING_SHOWN};
Cache watering_status{NOTHING_SHOWN};
Cache cell{NOTHING_SHOWN};
Cache detergent_idle_state{NOTHING_SHOWN};   // states 0, 1 and 6
Cache detergent_active_state{NOTHING_SHOWN}; // states 2, 3, 5 and 7
Cache detergent_seconds{NOTHING_SHOWN};
Cache battery_level{NOTHING_SHOWN};
Cache charge_level{NOTHING_SHOWN};
Cache parking_brake{NOTHING_SHOWN};
Cache spare{NOTHING_SHOWN};

// Last code handled by gui_fault or blink_code, 0 for none. Codes that gui_fault latches or drops
// do not reach it.
std::atomic<int> fault_code{0};
// 1 while blink_code owns the battery bar; only the LED path sets it.
std::atomic<int> fault_active{0};
// Codes kept for the next display_Ionyx or display_Watering call, which puts them in the top 16
// bits of its message.
std::atomic<uint16_t> ionyx_latched{0};
std::atomic<uint16_t> watering_latched{0};
// Tells which flash of detergent state 5 is due next on the LEDs: 1 the slow one, 0 the fast one.
std::atomic<int> detergent_blink{1};
// Last progress written to the log, in tenths of a percent.
std::atomic<int> firmware_progress{0};

// True when the value differs from the one last shown, which it then becomes.
bool changed(Cache &last, int64_t value)
{
    // The exchange is a single atomic step, so when two threads bring the same new value at once,
    // just one of them gets true.
    return last.exchange(value) != value;
}

bool colour_display()
{
    return parameter_Get_ColorLCD_Installed();
}

void send_value(uint16_t id, int64_t value)
{
    // Keeps the low 32 bits, so a negative value goes out in two's complement: -1 becomes
    // 0xFFFFFFFF.
    tarvel_Send_Value(id, static_cast<uint32_t>(value));
}

void send_words(uint16_t id, const uint32_t *words, int count)
{
    // Room for three words, so count must not exceed 3.
    uint8_t bytes[12];
    for (int i = 0; i < count; ++i) {
        bytes_Put_U32_LE(bytes + 4 * i, words[i]);
    }
    tarvel_Send_Bytes(id, bytes, static_cast<uint16_t>(4 * count));
}

void screen(int command)
{
    // Not cached: each call sends the screen command again.
    tarvel_Send_Value(DISPLAY_MSG_SCREEN, static_cast<uint32_t>(command));
}

void set(int slot, int mode)
{
    // The last argument is 0 here; display_Ionyx calls led_Set directly when it needs 1 for the
    // opposite flash phase.
    led_Set(slot, mode, 0);
}

void set_range(int first, int last, int mode)
{
    // Both ends are included, and the slots between them must be numbered without gaps.
    for (int slot = first; slot <= last; ++slot) {
        set(slot, mode);
    }
}

void set_if(int slot, bool lit)
{
    set(slot, lit ? LED_MODE_ON : LED_MODE_OFF);
}

// One-step and vacuum: 2 on, 3 off, 5 refused.
void on_off_refused(int slot, int value)
{
    switch (value) {
    case 2:
        set(slot, LED_MODE_ON);
        break;
    case 3:
        set(slot, LED_MODE_OFF);
        break;
    case 5:
        set(slot, LED_MODE_FAST_FLASH);
        break;
    // Other values leave the LED as it was.
    default:
        break;
    }
}

// One-step and vacuum: on change only, a message or the LED.
void on_off_refused_indicator(Cache &last, uint16_t id, int slot, int value)
{
    // The cache is updated before the value is looked at, so an unlisted value counts as a change
    // too: after 2, 4, 2 the LED is set to on a second time.
    if (!changed(last, value)) {
        return;
    }
    if (colour_display()) {
        send_value(id, value);
    } else {
        on_off_refused(slot, value);
    }
}

// The bar's slot for bit n of a bar code (bit 0 on BATTERY_5).
int bar_slot(int bit)
{
    // Counts down from the last bar slot, so bit 4 lands on LED_BATTERY_1. This needs the five
    // battery slots to be consecutive.
    return LED_BATTERY_5 - bit;
}

void bar_code(int bits, int mode)
{
    // The loop only sets LEDs whose bit is 1, so the old pattern has to be cleared first. With
    // bits = 5 (binary 101), BATTERY_5 and BATTERY_3 are set; bits above the fifth are ignored.
    display_Bar_Off();
    for (int bit = 0; bit < BAR_SLOTS; ++bit) {
        if (bits & (1 << bit)) {
            set(bar_slot(bit), mode);
        }
    }
}

bool in_ranges(const display_Code_Range_t *ranges, int count, int code)
{
    // Both ends of a range belong to it; an empty table gives false.
    for (int i = 0; i < count; ++i) {
        if (code >= ranges[i].first && code <= ranges[i].last) {
            return true;
        }
    }
    return false;
}

void fault_display_reset()
{
    // Touches no LED. With the stored code back at 0, a fault that is still present counts as new
    // at the next display_Fault call and is drawn again.
    fault_code.store(0);
    fault_active.store(0);
}

// The fault display gives the bar back to the battery. The cache is forgotten so that the bar is
// drawn even when the last level shown was already 0 (it may still hold the fault's bar code).
void fault_display_end()
{
    // Must come before display_Battery, which returns without drawing while this flag is set.
    fault_active.store(0);
    battery_level.store(NOTHING_SHOWN);
    // Level 0 with cutoff 0 leaves BATTERY_1 flashing and the other four off until the next level
    // that differs from 0 arrives.
    display_Battery(0, 0);
}

// Colour side of display_Fault. The tables are tried in order and the first match wins: a latched
// code is stored without being sent here, a silent one is dropped, and both leave fault_code as it
// was.
void gui_fault(int code, int warning)
{
    if (in_ranges(display_Gui_Ionyx_Latch, display_Gui_Ionyx_Latch_Count, code)) {
        ionyx_latched.store(static_cast<uint16_t>(code));
        return;
    }
    if (in_ranges(display_Gui_Silent, display_Gui_Silent_Count, code)) {
        return;
    }
    if (in_ranges(display_Gui_Watering_Latch, display_Gui_Watering_Latch_Count, code)) {
        watering_latched.store(static_cast<uint16_t>(code));
        return;
    }
    // These two codes set the Ionyx latch and still go on to be sent as a fault below; 0 thereby
    // clears it.
    if (code == 0 || code == 0x0704) {
        ionyx_latched.store(static_cast<uint16_t>(code));
    }
    if (code == 0) {
        watering_latched.store(0);
    }
    // Only the code is compared, so the same code with a different warning flag is not sent again.
    if (fault_code.exchange(code) != code) {
        // Two bytes of code, then one byte that is 1 for a warning and 0 otherwise.
        uint8_t bytes[3];
        bytes_Put_U16_LE(bytes, static_cast<uint16_t>(code));
        bytes[2] = warning ? 1 : 0;
        tarvel_Send_Bytes(DISPLAY_MSG_FAULT, bytes, sizeof bytes);
    }
}

// LED side of display_Fault. It claims the bar, starts the service LED flashing, then lets the
// table row decide what the bar shows or whether the bar goes straight back to the battery.
void blink_code(int code, int warning)
{
    if (fault_code.exchange(code) == code) {
        return;
    }
    // Set before any LED is touched, so that a display_Battery call from elsewhere does not draw
    // over the fault pattern.
    fault_active.store(1);
    set(LED_SERVICE_LED, LED_MODE_FLASH);
    // Code 0 means the fault has gone and skips the lookup, so no table row can claim it.
    const display_Blink_Row_t *row = code ? display_Blink_Code_Find(static_cast<uint16_t>(code)) : nullptr;
    if (!row) {
        // A fault without a row still has to be seen: it gets bar code 1, which is BATTERY_5
        // alone. A warning without a row is treated like code 0 and ends the fault display.
        if (code != 0 && !warning) {
            display_Bar_Code(1);
            return;
        }
        set(LED_SERVICE_LED, LED_MODE_OFF);
        display_Bar_Off();
        fault_display_end();
        return;
    }
    switch (row->action) {
    case DISPLAY_BLINK_BAR:
        display_Bar_Code(row->bits);
        break;
    case DISPLAY_BLINK_BAR_BATTERY_1:
        // The bar code goes first because it clears all five LEDs, and would wipe the extra one if
        // that were set before it. The two cases below follow the same order.
        display_Bar_Code(row->bits);
        set(LED_BATTERY_1, LED_MODE_ON);
        break;
    case DISPLAY_BLINK_FLASH_BATTERY_1:
        display_Bar_Code_Flashing(row->bits);
        set(LED_BATTERY_1, LED_MODE_ON);
        break;
    case DISPLAY_BLINK_FLASH_BATTERY_5:
        display_Bar_Code_Flashing(row->bits);
        set(LED_BATTERY_5, LED_MODE_ON);
        break;
    case DISPLAY_BLINK_WATERING_FLASH:
        watering_latched.store(static_cast<uint16_t>(code));
        display_Bar_Code_Flashing(row->bits);
        break;
    case DISPLAY_BLINK_WATERING_END:
        watering_latched.store(static_cast<uint16_t>(code));
        // Ending the fault display leaves fault_code set, so the same code coming again is
        // ignored.
        fault_display_end();
        break;
    case DISPLAY_BLINK_IONYX_END:
        ionyx_latched.store(static_cast<uint16_t>(code));
        fault_display_end();
        break;
    case DISPLAY_BLINK_END:
        fault_display_end();
        break;
    case DISPLAY_BLINK_SERVICE_OFF_END:
        set(LED_SERVICE_LED, LED_MODE_OFF);
        fault_display_end();
        break;
    }
}

// One line of the LED table that display_Ionyx searches. modes[i] belongs to IONYX_SLOTS[i], so
// both must keep the same order.
struct IonyxRow {
    int status;
    int8_t modes[5]; // slots 17, 18, 19, 45, 46; -1 leaves the slot as it is
};
constexpr int KEEP = -1;
constexpr int IONYX_SLOTS[5] = {LED_IONYX_WATER_BLUE_1, LED_IONYX_WATER_BLUE_2, LED_IONYX_WATER_RED,
                                LED_IONYX_WATER_ICON, LED_IONYX_WATER_ACTIVE};
constexpr int IONYX_INVERTED_STATUS_FIRST = 8; // the red LED flashes against the blue ones from here
// A status without a row, such as 5 or 7, changes no LED. Row 10 keeps the two blue LEDs as the
// status before it left them, so after 8 they go on flashing slowly.
constexpr IonyxRow IONYX_ROWS[] = {
    {0, {LED_MODE_OFF, LED_MODE_OFF, LED_MODE_OFF, LED_MODE_OFF, LED_MODE_OFF}},
    {1, {LED_MODE_ON, LED_MODE_ON, LED_MODE_OFF, LED_MODE_ON, LED_MODE_OFF}},
    {2, {LED_MODE_ON, LED_MODE_ON, LED_MODE_OFF, LED_MODE_ON, LED_MODE_ON}},
    {3, {LED_MODE_OFF, LED_MODE_OFF, LED_MODE_OFF, LED_MODE_ON, LED_MODE_OFF}},
    {4, {LED_MODE_OFF, LED_MODE_OFF, LED_MODE_ON, LED_MODE_OFF, LED_MODE_OFF}},
    {6, {LED_MODE_OFF, LED_MODE_OFF, LED_MODE_FLASH, LED_MODE_OFF, LED_MODE_OFF}},
    {8, {LED_MODE_SLOW_FLASH, LED_MODE_SLOW_FLASH, LED_MODE_SLOW_FLASH, LED_MODE_SLOW_FLASH, LED_MODE_OFF}},
    {10, {KEEP, KEEP, LED_MODE_SLOW_FLASH, LED_MODE_SLOW_FLASH, LED_MODE_ON}},
};

void preset_blinks(int preset, int blinks)
{
    // Preset 3 is drawn with both LEDs, so both get the blinks.
    if (preset == 1 || preset == 3) {
        led_Add_Value(LED_PRESET_1, blinks);
    }
    if (preset == 2 || preset == 3) {
        led_Add_Value(LED_PRESET_2, blinks);
    }
}

// Membrane side of the two preset confirmations.
void preset_confirm(int preset, int blinks)
{
    // Checked before display_Preset, which would otherwise turn the preset LEDs off for an unknown
    // number.
    if (preset < 1 || preset > 3) {
        return;
    }
    // Sets the LED modes first; the blink count is then added to the same slots.
    display_Preset(preset);
    preset_blinks(preset, blinks);
}

// An image applied on the charger installs itself without a firmware screen.
bool firmware_hidden()
{
    return hook_Power_Source() == POWER_SOURCE_CHARGER && hook_Image_Applying();
}

// The colour display gets the screen command and then target, progress and state as three words.
// The LEDs can only tell target and flag, so progress and state are not used there.
void firmware_show(int target, uint32_t progress, uint32_t state, int flag)
{
    if (colour_display()) {
        screen(DISPLAY_SCREEN_FIRMWARE);
        const uint32_t words[3] = {static_cast<uint32_t>(target), progress, state};
        send_words(DISPLAY_MSG_FIRMWARE, words, 3);
    } else {
        display_Firmware_LEDs(target, flag);
    }
}

// Level and display mode in one word: the mode in the top byte.
int64_t level_and_mode(int level, int mode)
{
    // Level 3 with mode 6 becomes 0x06000003. The arithmetic is unsigned 32-bit, so the widened
    // result is never negative and cannot equal NOTHING_SHOWN. A level must stay below 1 << 24 or
    // it would run into the mode byte.
    return static_cast<uint32_t>(level) + (static_cast<uint32_t>(mode) << 24);
}

} // namespace

const display_Blink_Row_t *display_Blink_Code_Find(uint16_t code)
{
    // The first matching row wins, so where ranges overlap the order of the table decides. Callers
    // must expect null for a code without a row.
    for (int i = 0; i < display_Blink_Code_Count; ++i) {
        if (code >= display_Blink_Codes[i].first && code <= display_Blink_Codes[i].last) {
            return &display_Blink_Codes[i];
        }
    }
    return nullptr;
}

void display_Init()
{
    if (colour_display()) {
        hw_Backlight_Power(1);
        return;
    }
    // Only the LEDs and the fault state are reset here; the value caches are left to
    // display_Forget.
    set_range(FIRST_SLOT, LED_SLOT_COUNT - 1, LED_MODE_OFF);
    fault_display_reset();
    hw_Backlight_Power(0);
}

void display_All_LEDs(int on)
{
    if (colour_display()) {
        return;
    }
    // The caches do not learn of this, so a setter that draws on change only will not restore its
    // LED until its value changes or display_Forget is called.
    set_range(FIRST_SLOT, LED_SLOT_COUNT - 1, on ? LED_MODE_ON : LED_MODE_OFF);
}

void display_Indicator_Test(int on)
{
    if (colour_display()) {
        // The colour display is told only of the start of the test; on = 0 sends nothing.
        if (on) {
            screen(DISPLAY_SCREEN_INDICATOR_TEST);
        }
        return;
    }
    set(LED_ZENLO_LED, LED_MODE_OFF);
    set(LED_PARKING_BRAKE, LED_MODE_OFF);
    for (int i = 0; i < display_Indicator_Test_Slot_Count; ++i) {
        set_if(display_Indicator_Test_Slots[i], on != 0);
    }
    // The next display_Fault call with a nonzero code is then taken as new and drawn again.
    fault_display_reset();
}

void display_Manual_Screen()
{
    if (colour_display()) {
        screen(DISPLAY_SCREEN_MANUAL);
    }
}

void display_Charge_Screen()
{
    // The LED pattern is fixed, with just the middle bar LED flashing; display_Charge_Level draws
    // the actual level.
    if (colour_display()) {
        screen(DISPLAY_SCREEN_CHARGING);
        return;
    }
    set(LED_BATTERY_1, LED_MODE_OFF);
    set(LED_BATTERY_2, LED_MODE_OFF);
    set(LED_BATTERY_3, LED_MODE_SLOW_FLASH);
    set(LED_BATTERY_4, LED_MODE_OFF);
    set(LED_BATTERY_5, LED_MODE_OFF);
}

void display_One_Step(int value)
{
    on_off_refused_indicator(one_step, DISPLAY_MSG_ONE_STEP, LED_ONE_STEP, value);
}

void display_Vacuum(int value)
{
    on_off_refused_indicator(vacuum, DISPLAY_MSG_VACUUM, LED_VAC_FAN, value);
}

void display_Brush_Eject(int value)
{
    // Guards both panels, so a repeated value neither sends a message nor sets the LED mode again.
    if (!changed(brush_eject, value)) {
        return;
    }
    if (colour_display()) {
        send_value(DISPLAY_MSG_BRUSH_EJECT, value);
        return;
    }
    switch (value) {
    case 1:
    case 3:
        set(LED_BRUSH_EJECT, LED_MODE_FLASH);
        break;
    case 2:
    case 4:
        set(LED_BRUSH_EJECT, LED_MODE_ON);
        break;
    case 6:
        set(LED_BRUSH_EJECT, LED_MODE_FAST_FLASH);
        break;
    case 0:
    case 5:
    case 7:
        set(LED_BRUSH_EJECT, LED_MODE_OFF);
        break;
    default:
        break;
    }
}

void display_Operator_Presence(int value)
{
    // Sent without asking which panel is fitted; there is no LED for it here.
    // display_Magnetic_Head does the same.
    if (changed(operator_presence, value)) {
        send_value(DISPLAY_MSG_OPERATOR_PRESENCE, value);
    }
}

void display_Magnetic_Head(int value)
{
    if (changed(magnetic_head, value)) {
        send_value(DISPLAY_MSG_MAGNETIC_HEAD, value);
    }
}

void display_Propel_Direction(int value)
{
    // LEDs only and without a cache, so both modes are set again on each call with a listed value.
    // Other values, such as 5, leave the LEDs alone.
    switch (value) {
    case 2:
        set(LED_FORWARD, LED_MODE_SLOW_FLASH);
        set(LED_REVERSE, LED_MODE_SLOW_FLASH);
        break;
    case 3:
        set(LED_FORWARD, LED_MODE_OFF);
        set(LED_REVERSE, LED_MODE_OFF);
        break;
    case 4:
        set(LED_FORWARD, LED_MODE_FAST_FLASH);
        set(LED_REVERSE, LED_MODE_FAST_FLASH);
        break;
    case 6:
        set(LED_FORWARD, LED_MODE_ON);
        set(LED_REVERSE, LED_MODE_OFF);
        break;
    case 7:
        set(LED_FORWARD, LED_MODE_OFF);
        set(LED_REVERSE, LED_MODE_ON);
        break;
    default:
        break;
    }
}

void display_Quiet(int value)
{
    if (colour_display()) {
        if (changed(quiet, value)) {
            send_value(DISPLAY_MSG_QUIET, value);
        }
        return;
    }
    // Two LEDs share this one value: 0 and 1 switch the icon off and on, 2 and 3 switch the active
    // LED on and off. Setting one leaves the other as it was.
    switch (value) {
    case 0:
        set(LED_QUIET_ICON, LED_MODE_OFF);
        break;
    case 1:
        set(LED_QUIET_ICON, LED_MODE_ON);
        break;
    case 2:
        set(LED_QUIET_ACTIVE, LED_MODE_ON);
        break;
    case 3:
        set(LED_QUIET_ACTIVE, LED_MODE_OFF);
        break;
    default:
        break;
    }
}

void display_Down_Pressure(int level, int mode)
{
    if (colour_display()) {
        int64_t value = level_and_mode(level, mode);
        if (changed(down_pressure, value)) {
            send_value(DISPLAY_MSG_DOWN_PRESSURE, value);
        }
        return;
    }
    // Mode only chooses between steady and flashing; the level decides which LEDs are lit, and a
    // level outside 1 to 3 turns them all off.
    int lit = mode == 6 ? LED_MODE_SLOWEST_FLASH : LED_MODE_ON;
    set(LED_DOWN_PRESSURE_1, level >= 1 && level <= 3 ? lit : LED_MODE_OFF);
    set(LED_DOWN_PRESSURE_2, level == 2 || level == 3 ? lit : LED_MODE_OFF);
    set(LED_DOWN_PRESSURE_3, level == 2 || level == 3 ? lit : LED_MODE_OFF);
}

void display_Flow(int level, int mode)
{
    if (colour_display()) {
        int64_t value = level_and_mode(level, mode);
        if (changed(flow, value)) {
            send_value(DISPLAY_MSG_FLOW, value);
        }
        return;
    }
    // The mode has no effect on these LEDs. A level outside 1 to 3 turns all three off.
    bool valid = level >= 1 && level <= 3;
    set_if(LED_FLOW_1, valid);
    set_if(LED_FLOW_2, valid && level >= 2);
    set_if(LED_FLOW_3, valid && level == 3);
}

void display_Speed(int level)
{
    if (colour_display()) {
        if (changed(speed, level)) {
            send_value(DISPLAY_MSG_SPEED, level);
        }
        return;
    }
    // Levels count from 0, so level 0 lights one LED, level 2 lights BATTERY_1 to BATTERY_3 and
    // level 4 the whole bar. Anything else clears it.
    bool valid = level >= 0 && level <= 4;
    for (int i = 0; i < BAR_SLOTS; ++i) {
        set_if(LED_BATTERY_1 + i, valid && i <= level);
    }
}

void display_Preset(int value)
{
    // Only the low byte is the preset: 0x0102 is shown as preset 2, and -1 becomes 255.
    int low = value & 0xFF;
    if (colour_display()) {
        if (changed(preset, low)) {
            send_value(DISPLAY_MSG_PRESET, low);
        }
        return;
    }
    switch (low) {
    case 1:
        set(LED_PRESET_1, LED_MODE_ON);
        set(LED_PRESET_2, LED_MODE_OFF);
        set(LED_PRESET_3, LED_MODE_OFF);
        break;
    case 2:
        set(LED_PRESET_1, LED_MODE_OFF);
        set(LED_PRESET_2, LED_MODE_ON);
        set(LED_PRESET_3, LED_MODE_OFF);
        break;
    case 3:
        // Preset 3 shows as both of the first two LEDs.
        set(LED_PRESET_1, LED_MODE_ON);
        set(LED_PRESET_2, LED_MODE_ON);
        break;
    default:
        set(LED_PRESET_1, LED_MODE_OFF);
        set(LED_PRESET_2, LED_MODE_OFF);
        set(LED_PRESET_3, LED_MODE_OFF);
        break;
    }
}

void display_Preset_Saved(int preset)
{
    if (colour_display()) {
        // Sent on each call, because saving the same preset twice is two events.
        send_value(DISPLAY_MSG_PRESET_SAVED, preset & 0xFF);
        return;
    }
    preset_confirm(preset, 3);
}

void display_Preset_Cleared(int preset)
{
    // The colour display gets no message for this. The membrane panel tells it from a save by the
    // blink count, 12 against 3.
    if (!colour_display()) {
        preset_confirm(preset, 12);
    }
}

void display_Ionyx(int status)
{
    if (colour_display()) {
        // Code above, status below: code 0x0704 with status 2 gives 0x07040002. A newly latched
        // code therefore gets the message sent even when the status is unchanged.
        uint32_t value = (static_cast<uint32_t>(ionyx_latched.load()) << 16) + static_cast<uint32_t>(status);
        if (changed(ionyx, value)) {
            send_value(DISPLAY_MSG_IONYX, value);
        }
        return;
    }
    for (const IonyxRow &row : IONYX_ROWS) {
        if (row.status != status) {
            continue;
        }
        for (int i = 0; i < 5; ++i) {
            if (row.modes[i] == KEEP) {
                continue;
            }
            // Only the red LED gets the opposite phase, and only from status 8 on, so that it
            // lights while the blue ones are dark.
            bool inverted = IONYX_SLOTS[i] == LED_IONYX_WATER_RED && status >= IONYX_INVERTED_STATUS_FIRST;
            led_Set(IONYX_SLOTS[i], row.modes[i], inverted ? 1 : 0);
        }
        return;
    }
}

void display_Watering(int status)
{
    if (colour_display()) {
        uint16_t code = watering_latched.load();
        // Without a latched code the word is 1 whatever the status, so status changes alone send
        // nothing. With one, code 0x0102 and status 4 give 0x01020004.
        uint32_t value = code ? (static_cast<uint32_t>(code) << 16) + static_cast<uint32_t>(status) : 1u;
        if (changed(watering_sent, value)) {
            send_value(DISPLAY_MSG_WATERING, value);
        }
        return;
    }
    if (!changed(watering_status, status)) {
        return;
    }
    switch (status) {
    case 0:
    case 3:
        set(LED_ABW, LED_MODE_OFF);
        break;
    case 1:
    case 8:
        set(LED_ABW, LED_MODE_ON);
        break;
    case 4:
        set(LED_ABW, LED_MODE_FLASH);
        break;
    case 6:
        set(LED_ABW, LED_MODE_FAST_FLASH);
        break;
    default:
        break;
    }
}

void display_Cell(int registration)
{
    bool registered = registration == 1 || registration == 5;
    if (colour_display()) {
        // 255 is sent in place of the signal strength when there is no registration. While
        // registered, a change of strength alone is enough to send again.
        int64_t value = registered ? parameter_Get_CellSignalStrength() : 255;
        if (changed(cell, value)) {
            send_value(DISPLAY_MSG_CELL, value);
        }
        return;
    }
    set_if(LED_ZENLO_LED, registered);
}

void display_Detergent(int state, int seconds)
{
    if (colour_display()) {
        // On the colour display the last five seconds of state 5 are sent as a state of their own,
        // 7.
        if (state == 5 && seconds <= 5) {
            state = 7;
        }
        // Idle and active states are remembered apart, so calls that alternate between the two
        // groups do not count as changes: 1, 2, 1, 2 with equal seconds sends only the first two.
        // Other states return without touching a cache.
        Cache *group = nullptr;
        if (state == 0 || state == 1 || state == 6) {
            group = &detergent_idle_state;
        } else if (state == 2 || state == 3 || state == 5 || state == 7) {
            group = &detergent_active_state;
        } else {
            return;
        }
        // Both are remembered whichever one differs: no short-circuit.
        bool state_changed = changed(*group, state);
        bool seconds_changed = changed(detergent_seconds, seconds);
        if (state_changed || seconds_changed) {
            const uint32_t words[2] = {static_cast<uint32_t>(state), static_cast<uint32_t>(seconds)};
            send_words(DISPLAY_MSG_DETERGENT, words, 2);
        }
        return;
    }
    switch (state) {
    case 0:
        set(LED_DETERGENT_ICON, LED_MODE_OFF);
        break;
    case 1:
        set(LED_DETERGENT_ICON, LED_MODE_ON);
        break;
    case 2:
        set(LED_DETERGENT_ACTIVE, LED_MODE_ON);
        // A state 5 that follows leaves the LED steady until five seconds remain, then starts the
        // fast flash.
        detergent_blink.store(0);
        break;
    case 3:
        detergent_blink.store(1);
        set(LED_DETERGENT_ACTIVE, LED_MODE_OFF);
        break;
    case 5:
        // Sets each flash mode once, not on every countdown call. Starting with the flag at 1 and
        // 30 seconds left, the slow flash is set and the flag drops to 0; calls down to 6 do
        // nothing; at 5 the fast flash is set and the flag returns to 1, which keeps 4 to 0 quiet.
        if (seconds > 5 && detergent_blink.load()) {
            set(LED_DETERGENT_ACTIVE, LED_MODE_ON);
            set(LED_DETERGENT_ACTIVE, LED_MODE_SLOW_FLASH);
            detergent_blink.store(0);
        } else if (seconds <= 5 && !detergent_blink.load()) {
            set(LED_DETERGENT_ACTIVE, LED_MODE_FAST_FLASH);
            detergent_blink.store(1);
        }
        break;
    case 6:
        set(LED_DETERGENT_ICON, LED_MODE_FLASH);
        break;
    default:
        break;
    }
}

void display_Battery(int level, int cutoff)
{
    uint16_t shown = static_cast<uint16_t>(level);
    // Only the level is compared, so a new cutoff takes effect at the next change of level.
    if (!changed(battery_level, shown)) {
        return;
    }
    if (colour_display()) {
        uint8_t bytes[4];
        bytes_Put_U16_LE(bytes, shown);
        bytes_Put_U16_LE(bytes + 2, static_cast<uint16_t>(cutoff));
        tarvel_Send_Bytes(DISPLAY_MSG_BATTERY, bytes, sizeof bytes);
        return;
    }
    // The level is already in the cache although nothing is drawn, which is why fault_display_end
    // has to forget it before drawing.
    if (fault_active.load()) {
        return;
    }
    int value = shown;
    // Fixed thresholds for this type: level 60 passes 54 but not 77, so BATTERY_2 to BATTERY_4 are
    // lit and BATTERY_5 is off. For both kinds BATTERY_1 is never dark: it flashes at or below the
    // cutoff.
    if (hook_Battery_Type() == BAT_TYPE_LION_BMS) {
        set_if(LED_BATTERY_5, value > 77);
        set_if(LED_BATTERY_4, value > 54);
        set_if(LED_BATTERY_3, value > 31);
        set_if(LED_BATTERY_2, value > 10);
    } else {
        // The thresholds divide the lower half of the range above the cutoff into four. Cutoff 20
        // gives mid 60 and step 100, and the LEDs from BATTERY_5 down to BATTERY_1 need more than
        // 60, 50, 40, 30 and 20.
        int mid = (100 - cutoff) / 2 + cutoff;
        // Kept in tenths, so that the division by 4 does not lose the fraction before the step is
        // multiplied.
        int step = (mid - cutoff) * 10 / 4;
        set(LED_SERVICE_LED, LED_MODE_OFF);
        set_if(LED_BATTERY_5, value > mid);
        set_if(LED_BATTERY_4, value > mid - step / 10);
        set_if(LED_BATTERY_3, value > mid - step / 5);
        set_if(LED_BATTERY_2, value > mid - 3 * step / 10);
    }
    set(LED_BATTERY_1, value > cutoff ? LED_MODE_ON : LED_MODE_FLASH);
}

void display_Battery_Type(int type)
{
    if (colour_display()) {
        send_value(DISPLAY_MSG_BATTERY_TYPE, type);
    }
}

void display_Charge_Level(int level)
{
    bool lion = hook_Battery_Type() == BAT_TYPE_LION_BMS;
    bool colour = colour_display();
    // changed() stands first so that the level is remembered on the LED panel as well.
    if (changed(charge_level, level) && colour) {
        // Any other battery type shows 99 until it reaches 100, so the display never gives an
        // intermediate level for it.
        send_value(DISPLAY_MSG_CHARGE_LEVEL, !lion && level < 100 ? 99 : level);
    }
    if (colour) {
        return;
    }
    if (level == 100) {
        set_range(LED_BATTERY_1, LED_BATTERY_5, LED_MODE_DOUBLE_FLASH);
        return;
    }
    if (!lion) {
        // Level 0 leaves the bar as it is. Any other level short of 100 runs a moving pattern
        // instead of a level.
        if (level != 0) {
            // Static, so the array handed to led_Set_Sequence still exists after this function
            // returns.
            static const int bar[BAR_SLOTS] = {LED_BATTERY_1, LED_BATTERY_2, LED_BATTERY_3, LED_BATTERY_4,
                                               LED_BATTERY_5};
            led_Set_Sequence(bar, BAR_SLOTS, LED_SEQ_BACK_AND_FORTH, 1);
        }
        return;
    }
    // The LED being filled flashes, those below it are lit.
    int filling;
    // The same steps as the fixed thresholds in display_Battery, since at least 78 is more than
    // 77. Level 60 makes BATTERY_4 flash, with BATTERY_1 to BATTERY_3 lit and BATTERY_5 off.
    if (level >= 78) {
        filling = LED_BATTERY_5;
    } else if (level >= 55) {
        filling = LED_BATTERY_4;
    } else if (level >= 32) {
        filling = LED_BATTERY_3;
    } else if (level >= 11) {
        filling = LED_BATTERY_2;
    } else {
        filling = LED_BATTERY_1;
    }
    for (int slot = LED_BATTERY_1; slot <= LED_BATTERY_5; ++slot) {
        set(slot, slot < filling ? LED_MODE_ON : slot == filling ? LED_MODE_FLASH : LED_MODE_OFF);
    }
}

void display_Fault(int code, int warning)
{
    // Code 0 skips the severity test because it has to get through to clear a shown fault. The
    // comparison relies on the severity constants being in ascending order.
    if (code != 0 && fault_Get_Severity(code) <= FSEV_SILENT_WARN_TRANSMIT) {
        return;
    }
    if (colour_display()) {
        gui_fault(code, warning);
    } else {
        blink_code(code, warning);
    }
}

void display_Text_Line(const char *text)
{
    if (!text || !colour_display()) {
        return;
    }
    // Zero-filled each time, so that a short line carries nothing of the one before it.
    char line[DISPLAY_TEXT_LINE_BYTES + 1] = {};
    // Longer text is cut. The message always has the full length and is not terminated when the
    // text fills it; the extra byte in the buffer is not sent.
    std::strncpy(line, text, DISPLAY_TEXT_LINE_BYTES);
    tarvel_Send_Bytes(DISPLAY_MSG_TEXT_LINE, line, DISPLAY_TEXT_LINE_BYTES);
}

void display_Parking_Brake(int value)
{
    if (!changed(parking_brake, value)) {
        return;
    }
    if (colour_display()) {
        send_value(DISPLAY_MSG_PARKING_BRAKE, value);
        return;
    }
    switch (value) {
    case 0:
    case 3:
        set(LED_PARKING_BRAKE, LED_MODE_OFF);
        break;
    case 1:
        set(LED_PARKING_BRAKE, LED_MODE_ON);
        break;
    case 2:
        set(LED_PARKING_BRAKE, LED_MODE_FLASH);
        break;
    default:
        break;
    }
}

void display_Spare(int value)
{
    if (!colour_display()) {
        return;
    }
    bool send;
    // 0, 1 and 6 are sent on change only, 2 and 3 on every call, and other values are neither sent
    // nor remembered.
    switch (value) {
    case 0:
    case 1:
    case 6:
        send = spare.load() != value;
        break;
    case 2:
    case 3:
        send = true;
        break;
    default:
        send = false;
        break;
    }
    if (send) {
        // 2 and 3 are remembered too, so a 1 that follows them is sent even if 1 was the value
        // before.
        spare.store(value);
        send_value(DISPLAY_MSG_SPARE, value);
    }
}

void display_Spare_Value(int value)
{
    if (colour_display()) {
        send_value(DISPLAY_MSG_SPARE_VALUE, value);
    }
}

int display_Firmware_Progress(int target, int progress)
{
    if (firmware_hidden()) {
        return 0;
    }
    // Shown on every call; only the log line below is limited to changes.
    firmware_show(target, static_cast<uint32_t>(progress), 0, progress != 0);
    // Progress is in tenths of a percent, so 457 is logged as 45.7%. A 0 is neither logged nor
    // stored.
    if (progress != 0 && firmware_progress.exchange(progress) != progress) {
        log_Syslog(LOG_INFO, "Firmware download (target 0x%02x) progress: %d.%d%%", target, progress / 10,
                   progress % 10);
    }
    return 0;
}

int display_Firmware_State(int target, int state)
{
    if (firmware_hidden()) {
        return 0;
    }
    // 1000 is 100.0% on the scale of display_Firmware_Progress. On the LEDs any nonzero state
    // makes the target's LED flash.
    firmware_show(target, 1000, static_cast<uint32_t>(state), state);
    return 0;
}

void display_Firmware_LEDs(int target, int flag)
{
    // Tested here as well because this function can be called directly, not just through
    // firmware_show.
    if (firmware_hidden()) {
        return;
    }
    set(LED_SERVICE_LED, LED_MODE_ON);
    // Clears the pattern of an earlier target first, since the switch sets only the LEDs of this
    // one.
    display_Bar_Off();
    set(LED_BATTERY_1, LED_MODE_ON);
    int shown = flag ? LED_MODE_FLASH : LED_MODE_OFF;
    // Target 11 has BATTERY_3; 12 and 13 add to it the LED of target 1 or target 2. An unknown
    // target shows just the service LED and BATTERY_1.
    switch (target) {
    case 1:
        set(LED_BATTERY_5, shown);
        break;
    case 2:
        set(LED_BATTERY_4, shown);
        break;
    case 11:
        set(LED_BATTERY_3, shown);
        break;
    case 12:
        set(LED_BATTERY_3, shown);
        set(LED_BATTERY_5, shown);
        break;
    case 13:
        set(LED_BATTERY_3, shown);
        set(LED_BATTERY_4, shown);
        break;
    default:
        break;
    }
}

void display_Lock_Mode(int mode, int current)
{
    if (colour_display()) {
        return;
    }
    set(LED_BATTERY_5, LED_MODE_ON);
    // Steady when the mode looked at is the one in force, slowly flashing when it is another. A
    // mode outside 0 to 2 turns all three mode LEDs off.
    int shown = mode == current ? LED_MODE_ON : LED_MODE_SLOW_FLASH;
    set(LED_PRESET_1, mode == 0 ? shown : LED_MODE_OFF);
    set(LED_PRESET_2, mode == 1 ? shown : LED_MODE_OFF);
    set(LED_VAC_FAN, mode == 2 ? shown : LED_MODE_OFF);
}

void display_Lock_Mode_Saved(int mode)
{
    if (colour_display()) {
        return;
    }
    // Passing the mode as its own current value makes its LED steady before the three confirming
    // blinks are added.
    display_Lock_Mode(mode, mode);
    static const int confirm[3] = {LED_PRESET_1, LED_PRESET_2, LED_VAC_FAN};
    // Keeps the index within the three entries of confirm.
    if (mode >= 0 && mode <= 2) {
        led_Add_Value(confirm[mode], 3);
    }
}

void display_Bar_Code(int bits)
{
    if (!colour_display()) {
        bar_code(bits, LED_MODE_ON);
    }
}

void display_Bar_Code_Flashing(int bits)
{
    if (!colour_display()) {
        bar_code(bits, LED_MODE_FLASH);
    }
}

void display_Bar_Off()
{
    if (!colour_display()) {
        set_range(LED_BATTERY_1, LED_BATTERY_5, LED_MODE_OFF);
    }
}

// Changes only what is remembered; nothing is sent and no LED is touched until the setters are
// called again.
void display_Forget()
{
    // A new cache that starts at NOTHING_SHOWN has to be added to this list, or its setter will go
    // on suppressing the old value after a reset.
    for (Cache *cache : {&one_step, &vacuum, &brush_eject, &operator_presence, &quiet, &down_pressure, &flow, &speed,
                         &ionyx, &watering_sent, &watering_status, &cell, &detergent_idle_state,
                         &detergent_active_state, &detergent_seconds, &battery_level, &charge_level, &parking_brake,
                         &spare}) {
        cache->store(NOTHING_SHOWN);
    }
    // These two go back to their own starting values, so a 0 or a 255 coming next is still not
    // sent.
    magnetic_head.store(0);
    preset.store(PRESET_LAST_START);
    fault_display_reset();
    ionyx_latched.store(0);
    watering_latched.store(0);
    detergent_blink.store(1);
    firmware_progress.store(0);
}
