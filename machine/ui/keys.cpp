/*
 * Turns key and button actions into event codes by matching them against the rows of the current
 * map, and hands the code found to the installed sink. A membrane callback updates one of two key
 * records; keys_Process then reads both records as one chord, looks it up and delivers the code.
 * Display buttons skip the records and go straight from their message id to a map row. The
 * records, map pointer, sink and flags are file-wide atomics that these steps share. keys_Init
 * must run before keys_Set_Sink, because it removes the sink.
 */
#include "keys.h"

#include "inputs.h"
#include "parameter_accessors.h"
#include "rtos.h"
#include "swtimer.h"
#include "tarvel.h"

#include <atomic>

namespace {

// NOT_TRACKED is one past the last source index, so it also fails the tests against
// KEYS_MEMBRANE_KEYS. The two NEW states are changes that keys_Chord_Read has yet to report.
enum : uint32_t {
    HELD_IDLE = 0,
    HELD_DOWN = 1,
    HELD_NEW_DOWN = 2,
    HELD_NEW_UP = 3,
    NOT_TRACKED = KEYS_SOURCE_COUNT,
    FIRST_BUTTON_SOURCE = 11,
    GUI_ID_FIRST = 0x8000,
};

// Only an end row, so loops over the map stop at once and current_map never has to be null.
const keys_Map_Row_t empty_map[] = {{0, KEYS_NO_KEY, KEYS_NO_KEY, KEYS_TYPE_NONE, KEYS_NO_KEY}};

struct Held {
    std::atomic<uint32_t> key{KEYS_NO_KEY};
    std::atomic<uint32_t> state{HELD_IDLE};
};

std::atomic<const keys_Map_Row_t *> current_map{empty_map};
std::atomic<keys_Sink_t> sink{nullptr};
Held held[2];
std::atomic<bool> pressed[KEYS_MEMBRANE_KEYS];
std::atomic<bool> hold_seen{false};
std::atomic<bool> short_press{true};
std::atomic<uint32_t> press_tick{0};

void free_records()
{
    for (Held &h : held) {
        h.key.store(KEYS_NO_KEY);
        h.state.store(HELD_IDLE);
    }
}

bool map_uses(uint32_t key)
{
    for (const keys_Map_Row_t *row = current_map.load(); row->code != 0; ++row) {
        if (row->key1 == key || row->key2 == key) {
            return true;
        }
    }
    return false;
}

// The source number of a key; NOT_TRACKED when the current map does not use it.
uint32_t keys_Source_Index(uint32_t key)
{
    if (!map_uses(key)) {
        return NOT_TRACKED;
    }
    for (uint32_t i = 0; i < KEYS_SOURCE_COUNT; ++i) {
        if (keys_Sources[i].id == key) {
            return i;
        }
    }
    return NOT_TRACKED;
}

// Records the key's pressed flag; true when the key is tracked (the map uses it and its source
// is not ignored).
bool note_key(uint32_t key, bool down)
{
    uint32_t source = keys_Source_Index(key);
    if (source == NOT_TRACKED) {
        return false;
    }
    // The flag follows the key even when its source is ignored or both records are taken; only the
    // first ten sources have one.
    if (source < KEYS_MEMBRANE_KEYS) {
        pressed[source].store(down);
    }
    return keys_Sources[source].ignore == 0;
}

// Moves the key's own record to the state; false when no record holds the key.
bool mark_record(uint32_t key, uint32_t state)
{
    for (Held &h : held) {
        if (h.key.load() == key) {
            h.state.store(state);
            return true;
        }
    }
    return false;
}

// A key goes down: it takes its own record again, or a free one. False when refused.
bool keys_Press(uint32_t key)
{
    if (!note_key(key, true)) {
        return false;
    }
    // A second key let go while the first stays down keeps its record in HELD_NEW_UP; pressing it
    // again revives that record instead of taking another.
    if (mark_record(key, HELD_NEW_DOWN)) {
        return true;
    }
    // free_records clears both records together, so record 0 is filled first and record 1 holds a
    // key only while record 0 does.
    for (Held &h : held) {
        if (h.key.load() == KEYS_NO_KEY) {
            h.key.store(key);
            h.state.store(HELD_NEW_DOWN);
            return true;
        }
    }
    return false; // a third key is not tracked
}

bool keys_Release(uint32_t key)
{
    // A key that keys_Press refused has no record, so its release clears the flag but raises
    // nothing.
    return note_key(key, false) && mark_record(key, HELD_NEW_UP);
}

struct Chord {
    uint32_t type;
    uint32_t key1;
    uint32_t key2;
};

// What the two records say happened since the last read; moves them on.
Chord keys_Chord_Read()
{
    Chord chord{KEYS_TYPE_NONE, KEYS_NO_KEY, KEYS_NO_KEY};
    Held &first = held[0];
    Held &second = held[1];
    switch (first.state.load()) {
    case HELD_NEW_DOWN:
        chord.type = KEYS_TYPE_PRESS;
        chord.key1 = first.key.load();
        first.state.store(HELD_DOWN);
        if (second.state.load() == HELD_NEW_DOWN) {
            chord.key2 = second.key.load();
            second.state.store(HELD_DOWN);
        }
        break;
    case HELD_DOWN:
        chord.type = KEYS_TYPE_HOLD;
        chord.key1 = first.key.load();
        chord.key2 = second.key.load();
        if (second.state.load() == HELD_NEW_DOWN) {
            chord.type = KEYS_TYPE_SECOND_PRESS;
            second.state.store(HELD_DOWN);
        } else if (second.state.load() == HELD_NEW_UP) {
            // The second record stays in HELD_NEW_UP, so the pair is still known when the first
            // key goes up: keys 0 and 1 then give the release of the pair.
            chord.type = short_press.load() ? KEYS_TYPE_SECOND_RELEASE : KEYS_TYPE_RELEASE;
        }
        break;
    case HELD_NEW_UP:
        chord.type = KEYS_TYPE_RELEASE;
        // While the second key is still down the chord carries no keys, and the mode maps have no
        // release row for that. The last key up fills in both keys and frees the records.
        if (second.state.load() != HELD_DOWN && second.state.load() != HELD_NEW_DOWN) {
            chord.key1 = first.key.load();
            chord.key2 = second.key.load();
            free_records();
        }
        break;
    default:
        break;
    }
    return chord;
}

void deliver(uint32_t code, uint32_t ms)
{
    // Loaded once, so the sink tested here is the one called even if another thread replaces it
    // meanwhile.
    keys_Sink_t s = sink.load();
    if (code == 0 || !s) {
        return;
    }
    // The payload points to this call's own parameter, so a sink must copy the time to keep it.
    if (ms != 0) {
        s(code, KEYS_PAYLOAD_MS, &ms);
    } else {
        s(code, KEYS_PAYLOAD_NONE, nullptr);
    }
}

// Soft timer 8: a hold measured by the layer itself. Prepared on every press and stopped by every
// key event; nothing starts it, so holds come from the keys' auto-repeat.
void hold_expired()
{
    uint32_t code = keys_Map_Lookup(KEYS_TYPE_HOLD, held[0].key.load(), held[1].key.load());
    swtimer_Set_ms(SWTIMER_KEY_HOLD, KEYS_HOLD_FIRST_MS);
    swtimer_Set_Callback(SWTIMER_KEY_HOLD, hold_expired);
    short_press.store(false);
    deliver(code, rtos_Tick() - press_tick.load());
}

void keys_Process(uint32_t ms)
{
    Chord chord = keys_Chord_Read();
    if (chord.type == KEYS_TYPE_NONE) {
        return;
    }
    swtimer_Stop(SWTIMER_KEY_HOLD);
    // The chord read has just marked both keys down, so a second press is looked up as a press of
    // the pair, with the first record's key first.
    if (chord.type == KEYS_TYPE_SECOND_PRESS && held[0].state.load() == HELD_DOWN &&
        held[1].state.load() == HELD_DOWN && held[0].key.load() != held[1].key.load()) {
        chord = Chord{KEYS_TYPE_PRESS, held[0].key.load(), held[1].key.load()};
    }
    if (chord.type == KEYS_TYPE_PRESS) {
        press_tick.store(rtos_Tick());
        short_press.store(true);
        swtimer_Set_ms(SWTIMER_KEY_HOLD, KEYS_HOLD_FIRST_MS);
        swtimer_Set_Callback(SWTIMER_KEY_HOLD, hold_expired);
    }
    deliver(keys_Map_Lookup(chord.type, chord.key1, chord.key2), ms);
}

bool row_matches(const keys_Map_Row_t &row, uint32_t a, uint32_t b)
{
    if (row.key1 == a && row.key2 == b) {
        return true;
    }
    // Key order matters only for second-press rows; presets pressed as 3 then 2 still match the
    // row for 2 and 3.
    return row.type != KEYS_TYPE_SECOND_PRESS && row.key2 == a && row.key1 == b;
}

uint32_t find_code(uint32_t type, uint32_t a, uint32_t b)
{
    for (const keys_Map_Row_t *row = current_map.load(); row->code != 0; ++row) {
        if (row->type == type && row_matches(*row, a, b)) {
            return row->code;
        }
    }
    return 0;
}

} // namespace

uint32_t keys_Map_Lookup(uint32_t type, uint32_t key1, uint32_t key2)
{
    if (type == KEYS_TYPE_NONE) {
        return 0; // rows of type 0 never fire
    }
    uint32_t code = find_code(type, key1, key2);
    if (code != 0 || key2 == KEYS_NO_KEY || type == KEYS_TYPE_SECOND_RELEASE) {
        return code;
    }
    // A pair without a row of its own acts as the second key alone.
    if (type == KEYS_TYPE_SECOND_PRESS) {
        type = KEYS_TYPE_PRESS;
    }
    // In the supervisor map, key 1 pressed while key 0 is held finds no press row for the pair, so
    // key 1 alone gives code 4.
    return find_code(type, key2, KEYS_NO_KEY);
}

void keys_Init(const keys_Map_Row_t *map)
{
    current_map.store(map ? map : empty_map);
    hold_seen.store(false);
    short_press.store(true);
    sink.store(nullptr);
    free_records();
    for (uint32_t source = 0; source < KEYS_MEMBRANE_KEYS; ++source) {
        int slot = static_cast<int>(keys_Sources[source].id);
        inputs_Set_Callbacks(slot, keys_Input_Pressed, keys_Input_Released, keys_Input_Held);
        inputs_Configure(slot, KEYS_DEBOUNCE_MS, keys_Sources[source].polarity);
        pressed[source].store(false);
    }
    if (parameter_Get_ColorLCD_Installed()) {
        for (uint32_t source = FIRST_BUTTON_SOURCE; source < KEYS_SOURCE_COUNT; ++source) {
            tarvel_Register(static_cast<uint16_t>(keys_Sources[source].id), keys_GUI_Button);
        }
    }
}

void keys_Set_Sink(keys_Sink_t s)
{
    sink.store(s);
}

keys_Sink_t keys_Get_Sink()
{
    return sink.load();
}

int keys_Event_Send(uint32_t code)
{
    keys_Sink_t s = sink.load();
    if (!s) {
        return 0;
    }
    s(code, KEYS_PAYLOAD_NONE, nullptr);
    return 1;
}

int keys_Event_Send_Elapsed(uint32_t code, uint32_t ms)
{
    keys_Sink_t s = sink.load();
    if (!s) {
        return 0;
    }
    if (ms != 0) {
        s(code, KEYS_PAYLOAD_MS, &ms);
    } else {
        s(code, KEYS_PAYLOAD_NONE, nullptr);
    }
    return 1;
}

uint32_t keys_Chord_Key(unsigned i)
{
    i %= 256;
    return i < 2 ? held[i].key.load() : static_cast<uint32_t>(KEYS_NO_KEY);
}

uint32_t keys_Chord_State(unsigned i)
{
    i %= 256;
    return i < 2 ? held[i].state.load() : static_cast<uint32_t>(HELD_IDLE);
}

bool keys_First_Is_Down_Pressure()
{
    return held[0].key.load() == 0;
}

bool keys_First_Is_One_Step()
{
    return held[0].key.load() == 9;
}

int keys_Is_Pressed(uint32_t key)
{
    uint32_t source = keys_Source_Index(key);
    return source < KEYS_MEMBRANE_KEYS && pressed[source].load() ? 1 : 0;
}

void keys_Reset()
{
    // The pressed flags are not touched here. A key's later release still clears its flag, but
    // finds no record and raises nothing.
    if (held[0].state.load() != HELD_IDLE || held[1].state.load() != HELD_IDLE) {
        hold_seen.store(false);
        short_press.store(false);
        free_records();
    }
}

void keys_Input_Pressed(int slot)
{
    if (keys_Press(static_cast<uint32_t>(slot))) {
        hold_seen.store(false);
        keys_Process(0);
    }
}

void keys_Input_Released(int slot, uint32_t ms)
{
    if (keys_Release(static_cast<uint32_t>(slot))) {
        hold_seen.store(false);
        keys_Process(ms);
    }
}

void keys_Input_Held(int, uint32_t ms)
{
    // With repeats every 500 ms, 500 is too early, 1000 passes and sets hold_seen, 1500 is
    // dropped, and 2000 and later ones pass. The slot is not looked at; the records say which keys
    // are held.
    if (ms >= KEYS_HOLD_REPEAT_MS || (ms >= KEYS_HOLD_FIRST_MS && !hold_seen.load())) {
        hold_seen.store(true);
        keys_Process(ms);
    }
}

void keys_GUI_Button(void *message)
{
    const tarvel_Msg_t *msg = static_cast<const tarvel_Msg_t *>(message);
    // Map rows also carry small GUI ids, such as 9 or the 15 of KEYS_NO_KEY; without this limit a
    // message with such an id would raise their codes.
    if (!msg || msg->id < GUI_ID_FIRST) {
        return;
    }
    for (const keys_Map_Row_t *row = current_map.load(); row->code != 0; ++row) {
        // The first row with the id wins, and its type is not checked.
        if (static_cast<uint16_t>(row->gui_id) == msg->id) {
            deliver(row->code, 0);
            return;
        }
    }
}
