// The LED manager on the fake board: one cycle at a time through led_Cycle, the lit flags and
// brightness read back, and the membrane LED files the brightness writer fills.
#include "led.h"

#include "fakeboard.h"
#include "log.h"
#include "testsupport.h"

#include <cstdint>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

class Led : public ::testing::Test {
protected:
    void SetUp() override
    {
        led_Set_Override(0);
        led_Set_Freeze(0);
        led_Init(0);
    }
    void TearDown() override
    {
        led_Set_Override(0);
        led_Set_Freeze(0);
    }

    static void cycle() { led_Cycle(nullptr); }
    // Runs cycles until the next cycle evaluates phase 0 (a 1-second boundary).
    static void to_phase_zero()
    {
        do {
            cycle();
        } while (led_Phase() != 0);
    }
    // Lit flags of a slot over n cycles, as '1' and '0'.
    static std::string trace(int slot, int n)
    {
        std::string lit;
        for (int i = 0; i < n; ++i) {
            cycle();
            lit += led_Lit(slot) ? '1' : '0';
        }
        return lit;
    }

    FakeBoard board;
};

struct ModeRow {
    int mode;
    const char *lit; // phases 0..15
};

// The lit phases of each blink mode, written out independently of the phase words.
const ModeRow mode_rows[] = {
    {LED_MODE_OFF, "0000000000000000"},           {LED_MODE_ON, "1111111111111111"},
    {LED_MODE_SLOW_FLASH, "1111000011110000"},    {LED_MODE_FLASH, "1100110011001100"},
    {LED_MODE_FAST_FLASH, "1010101010101010"},    {LED_MODE_DOUBLE_FLASH, "1010000010100000"},
    {LED_MODE_TRIPLE_FLASH, "1010100010101000"},  {LED_MODE_WINK, "1000000010000000"},
    {LED_MODE_LONG_WINK, "1100000011000000"},     {LED_MODE_SLOWEST_FLASH, "1111111100000000"},
    {LED_MODE_WINK_SLOW, "1000000000000000"},     {LED_MODE_LONG_WINK_SLOW, "1100000000000000"},
    {LED_MODE_QUADRUPLE_FLASH, "1010101000000000"}, {LED_MODE_PENTA_FLASH, "1010101010000000"},
};

TEST_F(Led, EveryModeFollowsItsPatternColumnPlainAndInverted)
{
    for (const ModeRow &row : mode_rows) {
        led_Set(20, row.mode, 0);
        led_Set(21, row.mode, 1);
    }
    // Each mode in turn on two slots, one inverted.
    for (const ModeRow &row : mode_rows) {
        SCOPED_TRACE(row.mode);
        led_Set(20, row.mode, 0);
        led_Set(21, row.mode, 1);
        to_phase_zero();
        std::string plain, inverted;
        for (int p = 0; p < 16; ++p) {
            cycle();
            plain += led_Lit(20) ? '1' : '0';
            inverted += led_Lit(21) ? '1' : '0';
        }
        std::string expected_inverted = row.lit;
        if (row.mode >= LED_MODE_SLOW_FLASH) {
            for (char &c : expected_inverted) {
                c = c == '1' ? '0' : '1';
            }
        }
        EXPECT_EQ(plain, row.lit);
        EXPECT_EQ(inverted, expected_inverted);
    }
}

TEST_F(Led, BlinkModeWaitsForTheSecondBoundaryAndRunsInStep)
{
    led_Set(13, LED_MODE_SLOW_FLASH, 0);
    to_phase_zero();
    EXPECT_EQ(trace(13, 3), "111"); // phases 0..2: slot 13 already slow-flashing
    led_Set(12, LED_MODE_SLOW_FLASH, 0);
    EXPECT_EQ(led_Get_Mode(12), LED_MODE_SLOW_FLASH);
    std::string slot12, slot13;
    for (int p = 3; p < 16; ++p) {
        cycle();
        slot12 += led_Lit(12) ? '1' : '0';
        slot13 += led_Lit(13) ? '1' : '0';
    }
    EXPECT_EQ(slot12, "00000" "11110000"); // dark until phase 8
    EXPECT_EQ(slot13, "1000011110000");
}

TEST_F(Led, OnAndOffActAtTheNextCycle)
{
    to_phase_zero();
    cycle(); // phase 0 done
    led_Set(30, LED_MODE_ON, 0);
    EXPECT_EQ(trace(30, 1), "1");
    led_Set(30, LED_MODE_OFF, 0);
    EXPECT_EQ(trace(30, 1), "0");
}

TEST_F(Led, ModeAboveThirteenOrNegativeShowsFlash)
{
    led_Set(7, 14, 0);
    EXPECT_EQ(led_Get_Mode(7), LED_MODE_FLASH);
    led_Set(7, -1, 0);
    EXPECT_EQ(led_Get_Mode(7), LED_MODE_FLASH);
    to_phase_zero();
    EXPECT_EQ(trace(7, 16), "1100110011001100");
}

TEST_F(Led, BurstOnASteadyOnLedBlinksThreeTimesAndStaysOn)
{
    led_Set(26, LED_MODE_ON, 0);
    to_phase_zero();
    led_Add_Value(26, 3);
    EXPECT_EQ(led_Blink_Pending(26), 1);
    // One toggle every second phase: off 250 ms, on 250 ms, three times, then steady on.
    EXPECT_EQ(trace(26, 16), "0011001100111111");
    EXPECT_EQ(led_Blink_Pending(26), 0);
    EXPECT_EQ(led_Get_Mode(26), LED_MODE_ON);
}

// A count of any size (the service console's "led b=<n>" passes what is typed): the burst is held
// at the most that fits and still blinks from the slot's own state.
TEST_F(Led, BurstOfAnySizeIsHeldAtTheMostThatFits)
{
    led_Set(26, LED_MODE_ON, 0);
    to_phase_zero();
    led_Add_Value(26, INT32_MAX);
    led_Add_Value(26, INT32_MAX);
    led_Add_Value(26, 1);
    EXPECT_EQ(led_Blink_Pending(26), 1);
    EXPECT_EQ(trace(26, 8), "00110011");
    led_Set(26, LED_MODE_ON, 0); // a new mode ends the burst
    EXPECT_EQ(led_Blink_Pending(26), 0);
}

TEST_F(Led, BurstOnABlinkingLedDoesNothing)
{
    led_Set(26, LED_MODE_FLASH, 0);
    to_phase_zero();
    led_Add_Value(26, 3);
    EXPECT_EQ(led_Blink_Pending(26), 0);
    EXPECT_EQ(trace(26, 8), "11001100");
}

TEST_F(Led, InvertedBackAndForthSequenceMovesOneDarkGapAndEndsOnSet)
{
    const int bar[] = {6, 7, 8, 9, 10};
    ASSERT_EQ(led_Set_Sequence(bar, 5, LED_SEQ_BACK_AND_FORTH, 1), 0);
    std::vector<int> dark;
    for (int i = 0; i < 10; ++i) {
        cycle();
        int lit = 0, gap = -1;
        for (int slot : bar) {
            if (led_Lit(slot)) {
                ++lit;
            } else {
                gap = slot;
            }
        }
        EXPECT_EQ(lit, 4);
        dark.push_back(gap);
    }
    EXPECT_EQ(dark, (std::vector<int>{6, 7, 8, 9, 10, 9, 8, 7, 6, 7}));

    led_Set(8, LED_MODE_ON, 0);
    for (int slot : bar) {
        EXPECT_EQ(led_In_Sequence(slot), 0) << slot;
    }
    to_phase_zero();
    cycle();
    for (int slot : bar) {
        EXPECT_EQ(led_Lit(slot), slot == 8 ? 1 : 0) << slot;
    }
}

TEST_F(Led, ForwardAndBackwardSequencesWrapAround)
{
    const int three[] = {20, 21, 22};
    struct Row {
        int direction;
        std::vector<int> lit;
    } rows[] = {
        {LED_SEQ_FORWARD, {20, 21, 22, 20, 21}},
        {LED_SEQ_BACKWARD, {20, 22, 21, 20, 22}},
    };
    for (const Row &row : rows) {
        ASSERT_EQ(led_Set_Sequence(three, 3, row.direction, 0), 0);
        std::vector<int> seen;
        for (size_t i = 0; i < row.lit.size(); ++i) {
            cycle();
            for (int slot : three) {
                if (led_Lit(slot)) {
                    seen.push_back(slot);
                }
            }
        }
        EXPECT_EQ(seen, row.lit) << row.direction;
    }
}

TEST_F(Led, SequenceCountOutsideTwoToFiftyEightIsRefused)
{
    int slots[59];
    for (int i = 0; i < 59; ++i) {
        slots[i] = i % LED_SLOT_COUNT;
    }
    EXPECT_EQ(led_Set_Sequence(slots, 1, LED_SEQ_FORWARD, 0), -1);
    EXPECT_EQ(led_Set_Sequence(slots, 59, LED_SEQ_FORWARD, 0), -1);
    const int bad[] = {6, 58};
    EXPECT_EQ(led_Set_Sequence(bad, 2, LED_SEQ_FORWARD, 0), -1);
    EXPECT_EQ(led_In_Sequence(6), 0);
    EXPECT_EQ(led_Set_Sequence(slots, 58, LED_SEQ_FORWARD, 0), 0);
    EXPECT_EQ(led_In_Sequence(57), 1);
}

int g_fade_slot = 0;
std::vector<int> g_fade_levels;
void record_fade()
{
    g_fade_levels.push_back(led_Brightness(g_fade_slot));
}

TEST_F(Led, FadesInFiveStepsWithinOneCycleAndWritesOnlyChanges)
{
    g_fade_slot = LED_BATTERY_1;
    g_fade_levels.clear();
    led_Set(LED_BATTERY_1, LED_MODE_ON, 0);
    led_Cycle(record_fade);
    EXPECT_EQ(g_fade_levels, (std::vector<int>{20, 40, 60, 80, 100}));
    EXPECT_EQ(board.led_brightness("membrane:led16"), "255");

    LogCapture log;
    cycle();
    EXPECT_FALSE(log.contains(LOG_DEBUG, "LED on: BATTERY_1")) << "a steady LED is not written";

    g_fade_levels.clear();
    led_Set(LED_BATTERY_1, LED_MODE_OFF, 0);
    led_Cycle(record_fade);
    EXPECT_EQ(g_fade_levels, (std::vector<int>{80, 60, 40, 20, 0}));
    EXPECT_EQ(board.led_brightness("membrane:led16"), "0");
    EXPECT_TRUE(log.contains(LOG_DEBUG, "LED off: BATTERY_1"));
}

int g_pauses = 0;
void count_pause()
{
    ++g_pauses;
}

// The fade's 10 ms pauses are taken only while an LED still changes; a cycle with nothing to fade
// leaves all five out and says so, so the thread keeps its 125 ms cycle with one wake-up in it.
TEST_F(Led, CycleWithNothingToFadeLeavesItsPausesOut)
{
    struct Row {
        const char *name;
        int mode; // BATTERY_1 set to this before the cycle
        int pauses;
        int left_out;
    };
    const Row rows[] = {
        {"steady dark", LED_MODE_OFF, 0, 5},
        {"fading on", LED_MODE_ON, 5, 0},
        {"steady lit", LED_MODE_ON, 0, 5},
        {"fading off", LED_MODE_OFF, 5, 0},
    };
    for (const Row &row : rows) {
        led_Set(LED_BATTERY_1, row.mode, 0);
        g_pauses = 0;
        EXPECT_EQ(led_Cycle(count_pause), row.left_out) << row.name;
        EXPECT_EQ(g_pauses, row.pauses) << row.name;
    }
}

std::vector<bool> g_set_in_time;
std::vector<std::future<void>> g_setters;
// Another thread (the main thread's CAN task, a display setter) asks for BATTERY_1 off while the
// cycle fades it on.
void set_off_from_another_thread()
{
    g_fade_levels.push_back(led_Brightness(LED_BATTERY_1));
    if (!g_setters.empty()) {
        return;
    }
    g_setters.push_back(std::async(std::launch::async, [] { led_Set(LED_BATTERY_1, LED_MODE_OFF, 0); }));
    // Only a setter held up until the cycle ends comes near this bound.
    g_set_in_time.push_back(g_setters.back().wait_for(std::chrono::seconds(5)) == std::future_status::ready);
}

// The fade's device writes and pauses take their time (long on a loaded machine); a setter on
// another thread is not kept waiting for them. What it sets shows from the next cycle on: the
// running fade goes on to the state its cycle evaluated.
TEST_F(Led, ASetterIsNotKeptWaitingByTheFade)
{
    g_fade_slot = LED_BATTERY_1;
    g_fade_levels.clear();
    g_set_in_time.clear();
    led_Set(LED_BATTERY_1, LED_MODE_ON, 0);
    led_Cycle(set_off_from_another_thread);
    g_setters.clear();
    EXPECT_EQ(g_set_in_time, std::vector<bool>{true});
    EXPECT_EQ(g_fade_levels, (std::vector<int>{20, 40, 60, 80, 100}));
    EXPECT_EQ(led_Get_Mode(LED_BATTERY_1), LED_MODE_OFF);
    g_fade_levels.clear();
    led_Cycle(record_fade);
    EXPECT_EQ(g_fade_levels, (std::vector<int>{80, 60, 40, 20, 0}));
}

TEST_F(Led, OverrideAndFreeze)
{
    led_Set_Override(1);
    led_Set(30, LED_MODE_ON, 0);
    EXPECT_EQ(led_Get_Mode(30), LED_MODE_OFF);
    led_Set_Override_Mode(30, LED_MODE_ON, 0);
    EXPECT_EQ(led_Get_Mode(30), LED_MODE_ON);
    led_Set_Override(0);
    led_Set_Override_Mode(30, LED_MODE_OFF, 0);
    EXPECT_EQ(led_Get_Mode(30), LED_MODE_ON);

    EXPECT_EQ(trace(30, 1), "1");
    led_Set_Freeze(1);
    led_Set(30, LED_MODE_OFF, 0);
    EXPECT_EQ(trace(30, 2), "11");
    led_Set_Freeze(0);
    EXPECT_EQ(trace(30, 1), "0");
}

} // namespace
