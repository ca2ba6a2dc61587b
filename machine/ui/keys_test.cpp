// The key layer over the real input manager: key actions are written as input event records to
// the fake board's key device, Inputs_Task reads them, and the current map turns them into the
// event codes that reach the sink. One script per key map; GUI buttons arrive through the
// handlers the layer registered with the GUI link.
#include "keypad_fixture.h"

#include "keys.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "swtimer.h"
#include "tarvel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace keypad_test;

namespace {

// A sink is a plain function pointer and cannot carry state, so the events it records go into this
// one list; SetUp and play empty it.
std::vector<std::string> &events()
{
    static std::vector<std::string> list;
    return list;
}

// "13" for an event without payload, "16:1000" for one with a hold time.
void record_sink(uint32_t code, uint32_t kind, const void *payload)
{
    if (kind == KEYS_PAYLOAD_MS) {
        events().push_back(std::to_string(code) + ":" + std::to_string(*static_cast<const uint32_t *>(payload)));
    } else {
        // A trailing question mark marks a payload kind or pointer that does not fit an event
        // without payload, so the comparison fails visibly.
        events().push_back(std::to_string(code) + (kind == KEYS_PAYLOAD_NONE && payload == nullptr ? "" : "?"));
    }
}

// Key slot -> the Linux key code the keypad sends for it.
uint16_t code_of(int key)
{
    return inputs_Slot_Config_Table[key].key_code;
}

enum Action { PRESS, REPEAT, RELEASE, BUTTON };

// Steps are played in list order and the clock is set from at_ms, so the times must not go
// backwards.
struct Step {
    uint32_t at_ms; // time since the script started
    Action action;
    int key; // key slot, or the GUI message id of a button
};

struct Script {
    const char *name;
    const keys_Map_Row_t *map;
    std::vector<Step> steps;
    std::vector<std::string> expected;
};

// Drives the key layer through the real input path: a key step sets the fake clock, writes a
// record to the pipe and runs the input task, and the codes come back through record_sink.
class Keys : public Keypad {
protected:
    uint64_t start_ns = 0;

    void SetUp() override
    {
        // The base fixture comes first because it starts the fake clock, from which start_ns is
        // read below.
        Keypad::SetUp();
        swtimer_Init();
        events().clear();
        start_ns = clock_Monotonic_ns();
    }

    void TearDown() override
    {
        // The key layer's state is file-wide and outlives the test, so the map, sink and records
        // are dropped before the board goes away.
        keys_Init(nullptr);
        Keypad::TearDown();
    }

    void enter(const keys_Map_Row_t *map)
    {
        // keys_Init removes the sink, so the sink can only be set after it.
        keys_Init(map);
        keys_Set_Sink(record_sink);
    }

    void at(uint32_t ms) { clock_Fake_Set_ns(start_ns + ms * 1000000ull); }

    void act(Action action, int key)
    {
        switch (action) {
        case PRESS:
            // The values 1, 2 and 0 are the Linux input event values for press, auto-repeat and
            // release.
            keys.key(code_of(key), 1);
            break;
        case REPEAT:
            keys.key(code_of(key), 2);
            break;
        case RELEASE:
            keys.key(code_of(key), 0);
            break;
        case BUTTON: {
            // A button goes to the handler registered for its id, and does nothing when there is
            // none. It does not pass through the key pipe, so the input task is not run for it.
            tarvel_Msg_t message{static_cast<uint16_t>(key), 0, nullptr};
            cblist_Handler_t handler = nullptr;
            if (tarvel_Handler_Find(message.id, &handler)) {
                handler(&message);
            }
            return;
        }
        }
        run();
    }

    void play(const Script &script)
    {
        SCOPED_TRACE(script.name);
        // Starts a second after the last step of the script before, so the fake clock only moves
        // forward between scripts.
        start_ns = clock_Monotonic_ns() + 1000000000ull;
        enter(script.map);
        events().clear();
        for (const Step &step : script.steps) {
            at(step.at_ms);
            act(step.action, step.key);
        }
        EXPECT_EQ(events(), script.expected);
    }
};

// Repeats of a key every 500 ms from `from` to `to`, as the keypad's auto-repeat sends them.
std::vector<Step> repeats(int key, uint32_t from, uint32_t to)
{
    std::vector<Step> steps;
    // Both ends are included, and the times are script time, not time since the press: repeats(3,
    // 600, 2100) after a press at 100 gives hold times 500, 1000, 1500 and 2000.
    for (uint32_t t = from; t <= to; t += 500) {
        steps.push_back({t, REPEAT, key});
    }
    return steps;
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> all;
    for (const std::vector<Step> &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

TEST(KeyTables, SourcesAndMapsAsData)
{
    const uint32_t ids[KEYS_SOURCE_COUNT] = {
        0,      1,      2,      3,      4,      5,      6,      7,      8,      9,      14,     0x8008, 0x8007,
        0x8015, 0x8009, 0x800E, 0x800D, 0x8010, 0x800F, 0x8012, 0x8011, 0x8014, 0x8013, 0x8005, 0x8006, 0x8003,
        0x8004, 0x8016, 0x8017, 0x8001, 0x8002, 0x801A, 0x8046, 0x8029, 0x802A, 0x802B, 0x802C, 0x802D,
    };
    for (int i = 0; i < KEYS_SOURCE_COUNT; ++i) {
        EXPECT_EQ(keys_Sources[i].id, ids[i]) << i;
        EXPECT_EQ(keys_Sources[i].polarity, 1) << i;
        EXPECT_EQ(keys_Sources[i].ignore, 0u) << i;
    }
    struct Map {
        const char *name;
        const keys_Map_Row_t *rows;
        size_t count;
    };
    const Map maps[] = {
        {"start-up", keys_Map_Startup, 4},
        {"supervisor", keys_Map_Supervisor, 23},
        {"manual", keys_Map_Manual, 13},
        {"membrane normal", keys_Map_Normal_Membrane, 23},
        {"colour-display normal", keys_Map_Normal_ColorLCD, 27},
    };
    for (const Map &m : maps) {
        SCOPED_TRACE(m.name);
        size_t n = 0;
        while (m.rows[n].code != 0) {
            EXPECT_LE(m.rows[n].type, static_cast<uint32_t>(KEYS_TYPE_HOLD));
            // Key 1 must be a membrane slot or no key at all; rows without a key are there for
            // their GUI id or never fire.
            EXPECT_TRUE(m.rows[n].key1 < KEYS_MEMBRANE_KEYS || m.rows[n].key1 == KEYS_NO_KEY);
            ++n;
        }
        EXPECT_EQ(n, m.count);
        const keys_Map_Row_t &end = m.rows[n];
        EXPECT_EQ(end.key1, 15u);
        EXPECT_EQ(end.key2, 15u);
        EXPECT_EQ(end.type, 0u);
        EXPECT_EQ(end.gui_id, 15);
    }
}

TEST_F(Keys, StartupMap)
{
    // Down pressure raises 25 on the press, then at 1000, 2000 and 2500 ms: 500 is before the
    // first hold, and 1500 falls between the first hold and the repeat limit. The release carries
    // the full 2700 ms.
    const Script scripts[] = {
        {"down pressure: press, holds, release",
         keys_Map_Startup,
         join({{{0, PRESS, 0}}, repeats(0, 500, 2500), {{2700, RELEASE, 0}}}),
         {"25", "25:1000", "25:2000", "25:2500", "26:2700"}},
        {"one step press", keys_Map_Startup, {{0, PRESS, 9}, {300, RELEASE, 9}}, {"29"}},
        {"other keys do nothing", keys_Map_Startup, {{0, PRESS, 4}, {1000, REPEAT, 4}, {1200, RELEASE, 4}}, {}},
    };
    for (const Script &s : scripts) {
        play(s);
    }
}

TEST_F(Keys, StartupCheckSeesTheFirstHeldKey)
{
    enter(keys_Map_Startup);
    EXPECT_FALSE(keys_First_Is_Down_Pressure());
    act(PRESS, 0);
    EXPECT_TRUE(keys_First_Is_Down_Pressure());
    EXPECT_FALSE(keys_First_Is_One_Step());
    act(RELEASE, 0);
    act(PRESS, 9);
    EXPECT_TRUE(keys_First_Is_One_Step());
    // A mode change forgets the held key.
    keys_Init(keys_Map_Supervisor);
    EXPECT_FALSE(keys_First_Is_One_Step());
    EXPECT_EQ(keys_Get_Sink(), nullptr);
}

TEST_F(Keys, SupervisorMap)
{
    // In the first script key 1 raises 4 because the map has no press row for the pair. Hold times
    // count from its own press at 200, so 1200 gives 23:1000, 1700 is dropped and 2200 gives
    // 23:2000. Its release raises nothing; key 0 going up then raises the pair's 11 with key 0's
    // time, 2500. In the second script key 1 is last up, so 11 carries 1400 minus 200.
    const Script scripts[] = {
        {"down pressure then solution, held, released solution first",
         keys_Map_Supervisor,
         {{0, PRESS, 0}, {200, PRESS, 1}, {1200, REPEAT, 1}, {1700, REPEAT, 1}, {2200, REPEAT, 1},
          {2400, RELEASE, 1}, {2500, RELEASE, 0}},
         {"1", "4", "23:1000", "23:2000", "11:2500"}},
        {"released down pressure first",
         keys_Map_Supervisor,
         {{0, PRESS, 0}, {200, PRESS, 1}, {1200, REPEAT, 1}, {1300, RELEASE, 0}, {1400, RELEASE, 1}},
         {"1", "4", "23:1000", "11:1200"}},
        {"down pressure held alone",
         keys_Map_Supervisor,
         join({{{0, PRESS, 0}}, repeats(0, 1000, 2000), {{2100, RELEASE, 0}}}),
         {"1", "24:1000", "24:2000", "11:2100"}},
        {"detergent: hold and release, no press row",
         keys_Map_Supervisor,
         {{0, PRESS, 4}, {1000, REPEAT, 4}, {1500, RELEASE, 4}},
         {"10:1000", "9:1500"}},
        {"presets together: pair rows for hold and release",
         keys_Map_Supervisor,
         {{0, PRESS, 2}, {100, PRESS, 3}, {1100, REPEAT, 3}, {1300, RELEASE, 2}, {1400, RELEASE, 3}},
         {"20:1000", "19:1300"}},
        {"a third key is not tracked",
         keys_Map_Supervisor,
         {{0, PRESS, 0}, {10, PRESS, 1}, {20, PRESS, 9}, {30, RELEASE, 9}, {40, RELEASE, 1}, {50, RELEASE, 0}},
         {"1", "4", "11:50"}},
        {"keys the map does not use", keys_Map_Supervisor, {{0, PRESS, 7}, {100, RELEASE, 7}}, {}},
    };
    for (const Script &s : scripts) {
        play(s);
    }
}

TEST_F(Keys, ManualMap)
{
    const Script scripts[] = {
        {"single keys raise on press",
         keys_Map_Manual,
         {{0, PRESS, 0}, {50, RELEASE, 0}, {100, PRESS, 2}, {150, RELEASE, 2}, {200, PRESS, 8}, {250, RELEASE, 8}},
         {"1", "39", "37"}},
        {"no holds or releases", keys_Map_Manual, join({{{0, PRESS, 9}}, repeats(9, 1000, 3000), {{3100, RELEASE, 9}}}),
         {"13"}},
        {"preset 2 is not used", keys_Map_Manual, {{0, PRESS, 3}, {100, RELEASE, 3}}, {}},
    };
    for (const Script &s : scripts) {
        play(s);
    }
}

TEST_F(Keys, MembraneNormalMap)
{
    // Presets have no press row here, so a press alone raises nothing. In the pair script the
    // repeats stand for hold times 500 to 2000 of key 3, and only 1000 and 2000 raise 20. Key 3
    // going up raises nothing; key 2 going up at 2300 raises the pair's 19. For preset 1 alone,
    // the release row with 15 stands above the one with 11 and wins.
    const Script scripts[] = {
        {"preset 1 within a second: only the release", keys_Map_Normal_Membrane,
         {{0, PRESS, 2}, {800, RELEASE, 2}}, {"15:800"}},
        {"preset 1 held three seconds", keys_Map_Normal_Membrane,
         join({{{0, PRESS, 2}}, repeats(2, 500, 3000), {{3100, RELEASE, 2}}}),
         {"16:1000", "16:2000", "16:2500", "16:3000", "15:3100"}},
        {"presets held together", keys_Map_Normal_Membrane,
         join({{{0, PRESS, 2}, {100, PRESS, 3}}, repeats(3, 600, 2100), {{2200, RELEASE, 3}, {2300, RELEASE, 2}}}),
         {"20:1000", "20:2000", "19:2300"}},
        {"detergent press, hold, release", keys_Map_Normal_Membrane,
         {{0, PRESS, 4}, {1000, REPEAT, 4}, {1200, RELEASE, 4}}, {"9", "10:1000", "11:1200"}},
        {"the other keys", keys_Map_Normal_Membrane,
         {{0, PRESS, 0}, {10, RELEASE, 0}, {20, PRESS, 1}, {30, RELEASE, 1}, {40, PRESS, 5}, {50, RELEASE, 5},
          {60, PRESS, 6}, {70, RELEASE, 6}, {80, PRESS, 7}, {90, RELEASE, 7}, {100, PRESS, 8}, {110, RELEASE, 8},
          {120, PRESS, 9}, {130, RELEASE, 9}},
         {"1", "4", "12", "14", "36", "37", "13"}},
    };
    for (const Script &s : scripts) {
        play(s);
    }
}

TEST_F(Keys, ColourDisplayNormalMap)
{
    make_dirs(board.root().path("/mnt/data"));
    ASSERT_EQ(parameter_Init(), 0);
    // Set before the scripts play, because keys_Init reads this setting to decide whether to
    // register the button handler.
    ASSERT_EQ(parameter_Set_ColorLCD_Installed(true), PARAMETER_OK);
    // In this map the pair has a press row, so preset 2 going down on top of preset 1 raises 19 at
    // once, after the 15 from preset 1 alone. It has no release rows, so the keys going up raise
    // nothing.
    const Script scripts[] = {
        {"buttons raise without payload", keys_Map_Normal_ColorLCD,
         {{0, BUTTON, 0x8001}, {10, BUTTON, 0x8015}, {20, BUTTON, 0x8046}, {30, BUTTON, 0x802D}},
         {"13", "11", "36", "35"}},
        {"membrane one step raises the same code", keys_Map_Normal_ColorLCD, {{0, PRESS, 9}, {100, RELEASE, 9}},
         {"13"}},
        {"down pressure and solution keys do nothing", keys_Map_Normal_ColorLCD,
         {{0, PRESS, 0}, {1000, REPEAT, 0}, {1100, RELEASE, 0}, {1200, PRESS, 1}, {1300, RELEASE, 1}}, {}},
        {"presets: each alone, then the pair", keys_Map_Normal_ColorLCD,
         {{0, PRESS, 2}, {100, PRESS, 3}, {200, RELEASE, 3}, {300, RELEASE, 2}}, {"15", "19"}},
    };
    for (const Script &s : scripts) {
        play(s);
    }
    // Every button source is registered; the bail switch source is not.
    for (int source = 11; source < KEYS_SOURCE_COUNT; ++source) {
        cblist_Handler_t handler = nullptr;
        EXPECT_EQ(tarvel_Handler_Find(static_cast<uint16_t>(keys_Sources[source].id), &handler), 1) << source;
        EXPECT_EQ(handler, keys_GUI_Button) << source;
    }
    // Source 10 has id 14, an input slot and not a message id; keys_Init registers only from
    // source 11 on.
    cblist_Handler_t handler = nullptr;
    EXPECT_EQ(tarvel_Handler_Find(14, &handler), 0);
    parameter_Deinit();
}

TEST_F(Keys, ButtonsOfAnotherMapAndBelowTheButtonIdsAreDropped)
{
    enter(keys_Map_Manual);
    tarvel_Msg_t unknown{0x8005, 0, nullptr};
    keys_GUI_Button(&unknown);
    tarvel_Msg_t low{0x0009, 0, nullptr}; // row 13 of the map carries GUI id 9
    keys_GUI_Button(&low);
    tarvel_Msg_t ok{0x802B, 2, nullptr};
    keys_GUI_Button(&ok);
    EXPECT_EQ(events(), std::vector<std::string>{"33"});
}

TEST_F(Keys, WithoutASinkNothingIsRaisedButTheKeysAreTracked)
{
    keys_Init(keys_Map_Normal_Membrane);
    act(PRESS, 2);
    act(PRESS, 3);
    EXPECT_EQ(keys_Chord_Key(0), 2u);
    EXPECT_EQ(keys_Chord_Key(1), 3u);
    // Both read 1, down and reported: the chord is read and moved on even though no sink takes the
    // code.
    EXPECT_EQ(keys_Chord_State(0), 1u);
    EXPECT_EQ(keys_Chord_State(1), 1u);
    EXPECT_EQ(keys_Chord_Key(256), 2u); // the index is taken modulo 256
    EXPECT_EQ(keys_Chord_Key(2), 15u);  // there are two records only
    EXPECT_EQ(keys_Chord_State(2), 0u);
    EXPECT_EQ(keys_Is_Pressed(2), 1);
    EXPECT_EQ(keys_Is_Pressed(0), 0);
    EXPECT_EQ(keys_Event_Send(13), 0);
    EXPECT_EQ(keys_Event_Send_Elapsed(16, 1200), 0);
    EXPECT_TRUE(events().empty());
    // Reset frees the records but keeps the pressed flags, so the flag of key 2 clears only with
    // the release below.
    keys_Reset();
    EXPECT_EQ(keys_Chord_Key(0), 15u);
    EXPECT_EQ(keys_Chord_State(1), 0u);
    act(RELEASE, 2);
    EXPECT_EQ(keys_Is_Pressed(2), 0);
}

TEST_F(Keys, InjectedEvents)
{
    enter(keys_Map_Normal_Membrane);
    EXPECT_EQ(keys_Event_Send(13), 1);
    EXPECT_EQ(keys_Event_Send_Elapsed(16, 1200), 1);
    // A time of 0 is sent without payload, so the list shows "15" and not "15:0".
    EXPECT_EQ(keys_Event_Send_Elapsed(15, 0), 1);
    EXPECT_EQ(events(), (std::vector<std::string>{"13", "16:1200", "15"}));
    keys_Set_Sink(nullptr);
    EXPECT_EQ(keys_Event_Send(13), 0);
}

TEST_F(Keys, InitSetsUpTheKeySlots)
{
    inputs_Configure(IN_BAIL_SWITCH, 100, 0);
    keys_Init(keys_Map_Startup);
    for (int slot = 0; slot < KEYS_MEMBRANE_KEYS; ++slot) {
        inputs_Callbacks_t callbacks = inputs_Get_Callbacks(slot);
        EXPECT_EQ(callbacks.on_active, keys_Input_Pressed) << slot;
        EXPECT_EQ(callbacks.on_inactive, keys_Input_Released) << slot;
        EXPECT_EQ(callbacks.on_hold, keys_Input_Held) << slot;
    }
    // The bail slot lies outside the ten key slots, so keys_Init gives it no callbacks.
    EXPECT_EQ(inputs_Get_Callbacks(IN_BAIL_SWITCH).on_active, nullptr);
    // Polarity 1: a key slot reads 0 while down and 1 after the release.
    act(PRESS, 4);
    EXPECT_EQ(inputs_State(4), 0);
    act(RELEASE, 4);
    EXPECT_EQ(inputs_State(4), 1);
}

TEST_F(Keys, HoldTimerIsPreparedOnEveryPress)
{
    enter(keys_Map_Normal_Membrane);
    act(PRESS, 4);
    EXPECT_FALSE(swtimer_Is_Running(SWTIMER_KEY_HOLD));
    EXPECT_EQ(swtimer_Get_ms(SWTIMER_KEY_HOLD), 1000u);
    // Nothing starts it; were it started, its expiry would raise the pair's hold.
    swtimer_Start(SWTIMER_KEY_HOLD);
    Timer_Task();
    // 100 steps of 10 ms make up the 1000 ms the timer was set to.
    for (int i = 0; i < 100; ++i) {
        clock_Fake_Advance_ns(10000000ull);
        Timer_Task();
    }
    // The 10 shows no time because deliver leaves out a time of 0: by rtos_Tick, none has passed
    // since the press.
    EXPECT_EQ(events(), (std::vector<std::string>{"9", "10"}));
    // hold_expired sets the time and callback again but does not start the timer, so it fires
    // once.
    EXPECT_FALSE(swtimer_Is_Running(SWTIMER_KEY_HOLD));
}

} // namespace
