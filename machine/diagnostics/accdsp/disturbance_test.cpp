/*
 * Tests the disturbance count through its public entry and its helpers one by one. The fixture
 * builds 1200 samples per axis, and run() splits them into history and window, wraps the plain
 * buffers as arrays and makes the call. Most single-crest cases lay a sample over a small ripple,
 * because a crest counts only when it rises above neighbouring peaks. The table-driven helper
 * tests skip the main entry, so they call accdsp_Ensure_Initialized themselves.
 */
#include "disturbance.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

constexpr int32_t N = 400;
// Two times 34 bins plus the centre row, from range 8.5 and bin width 0.25 as passed in run().
// Changing either there changes this number, and a mismatch makes the count return the base table
// unchanged.
constexpr int32_t ROWS = 69;
const float INF = std::numeric_limits<float>::infinity();
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Three windows (1200 samples) per axis in the caller's buffers: history then window.
class DisturbanceTest : public ::testing::Test {
protected:
    float history_buffer[2 * N * 3] = {};
    float window_buffer[N * 3] = {};
    float base_buffer[ROWS * 3] = {};
    float counts_buffer[ROWS * 3] = {};
    std::vector<float> series[3];

    DisturbanceTest()
    {
        for (auto &s : series)
            s.assign(3 * N, 0.0f);
    }

    // Small ripples: crests of +0.1 g and troughs of -0.1 g, on Z above the 1 g floor.
    void ripple()
    {
        // Crests fall on indices divisible by 4 and troughs two samples later, which is why the
        // cases below put upward spikes at 600 and downward ones at 602. At 0.1 g the ripple stays
        // under the 0.5 threshold, and its equal peaks give no crest among themselves.
        for (int32_t i = 0; i < 3 * N; i++) {
            const float r = i % 4 == 0 ? 0.1f : (i % 4 == 2 ? -0.1f : 0.0f);
            series[0][i] = r;
            series[1][i] = r;
            series[2][i] = 1.0f + r;
        }
    }

    void run()
    {
        // Buffers are refilled from series on each run, so the shift of the history made by an
        // earlier run in the same test has no effect.
        for (int c = 0; c < 3; c++) {
            for (int32_t i = 0; i < 2 * N; i++)
                history_buffer[c * 2 * N + i] = series[c][i];
            for (int32_t i = 0; i < N; i++)
                window_buffer[c * N + i] = series[c][2 * N + i];
        }
        accdsp_Array_t *window = accdsp_Array_Wrap(window_buffer, N, 3);
        accdsp_Array_t *history = accdsp_Array_Wrap(history_buffer, 2 * N, 3);
        accdsp_Array_t *base = accdsp_Array_Wrap(base_buffer, ROWS, 3);
        accdsp_Array_t *counts = accdsp_Array_Wrap(counts_buffer, ROWS, 3);
        accdsp_Disturbance_Count(window, history, base, counts, 0.25f, 8.5f, 0.5f);
        // The results are read from the fixture's own buffers, so the call must write into the
        // wrapped memory and not move the arrays elsewhere.
        EXPECT_EQ(counts->data, counts_buffer);
        EXPECT_EQ(history->data, history_buffer);
        accdsp_Array_Destroy(window);
        accdsp_Array_Destroy(history);
        accdsp_Array_Destroy(base);
        accdsp_Array_Destroy(counts);
    }

    float count(int column, int row) const { return counts_buffer[column * ROWS + row]; }

    // Every (column, row) other than the one given is zero.
    void expect_only(int column, int row)
    {
        // Passing -1 for both matches no cell, which turns this into a check that the whole table
        // is zero.
        for (int c = 0; c < 3; c++)
            for (int r = 0; r < ROWS; r++)
                EXPECT_EQ(count(c, r), (c == column && r == row) ? 1.0f : 0.0f)
                    << "column " << c << " row " << r;
    }
};

struct CrestCase {
    const char *name;
    int column;
    int32_t index; // 0-based into the 1200 samples
    float value;
    // Upward crests land in 34 + bin and downward ones in 34 - bin: 2.0 g is bin 8, row 42, and
    // -3.0 g is bin 12, row 22.
    int expected_row; // -1: nothing counted
};

class CrestTable : public DisturbanceTest, public ::testing::WithParamInterface<CrestCase> {};

TEST_P(CrestTable, LandsInItsRow)
{
    const CrestCase &c = GetParam();
    ripple();
    series[c.column][c.index] = c.value;
    run();
    if (c.expected_row < 0)
        expect_only(-1, -1);
    else
        expect_only(c.column, c.expected_row);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrestTable,
    ::testing::Values(CrestCase{"BumpOf2gOnX", 0, 600, 2.0f, 42},
                      CrestCase{"HalfGCounts", 0, 600, 0.5f, 36},
                      CrestCase{"JustBelowHalfGDoesNot", 0, 600, 0.49f, -1},
                      CrestCase{"EdgeBelongsToLowerBin", 0, 600, 0.75f, 37},
                      CrestCase{"RangeInTopBin", 0, 600, 8.5f, 68},
                      CrestCase{"AboveRangeInTopBin", 0, 600, 9.0f, 68},
                      CrestCase{"InfinityInTopBin", 0, 600, INF, 68},
                      CrestCase{"DownwardXToMinus3g", 0, 602, -3.0f, 22},
                      CrestCase{"DownwardBeyondRangeInRowZero", 1, 602, -9.0f, 0},
                      CrestCase{"UpwardY", 1, 600, 1.0f, 38},
                      CrestCase{"ZAt1Point5gCounts", 2, 600, 1.5f, 40},
                      CrestCase{"ZAt1Point4gDoesNot", 2, 600, 1.4f, -1},
                      CrestCase{"ZNeverDownward", 2, 602, -3.0f, -1},
                      CrestCase{"LastOfOldestWindowNotJudged", 0, N - 1, 2.0f, -1},
                      CrestCase{"FirstOfMiddleWindowJudged", 0, N, 2.0f, 42},
                      CrestCase{"LastOfMiddleWindowJudged", 0, 2 * N - 1, 2.0f, 42},
                      CrestCase{"NewestWindowWaitsForNextCall", 0, 2 * N, 2.0f, -1},
                      CrestCase{"NaNNeverCounts", 0, 600, NaN, -1}),
    [](const auto &info) { return std::string(info.param.name); });

// The bump is the only peak in the series, so the second pass has no neighbour to compare it with
// and drops it.
TEST_F(DisturbanceTest, LoneBumpInSilenceIsNoCrest)
{
    series[0][600] = 2.0f;
    run();
    expect_only(-1, -1);
}

// The peak list is just 2, 3, so its last entry wins as a strictly higher end; 3.0 g is bin 12,
// row 46. With 3, 3 neither end is strictly higher and nothing counts.
TEST_F(DisturbanceTest, OfTwoLevelOnePeaksOnlyTheStrictlyHigherCounts)
{
    series[0][500] = 2.0f;
    series[0][600] = 3.0f;
    run();
    expect_only(0, 46);

    series[0][500] = 3.0f;
    run();
    expect_only(-1, -1);
}

TEST_F(DisturbanceTest, RingingAfterAShockCountsItsFirstCrestOnly)
{
    ripple();
    const float ringing[] = {4.0f, 3.0f, 2.0f, 1.5f, 1.0f};
    // Spacing of 4 puts each value on a ripple crest, so the zeros between them keep five separate
    // peaks. Only 4.0 exceeds both neighbouring peaks: bin 16, row 50.
    for (int k = 0; k < 5; k++)
        series[0][600 + 4 * k] = ringing[k];
    run();
    expect_only(0, 50);
}

TEST_F(DisturbanceTest, CountsAddToBaseAndCentreRowIsBaseOnly)
{
    ripple();
    // Non-zero values in every part of the table show that cells without a crest are carried over
    // unchanged. Row 42 of X starts at 42 % 5 = 2 and must end at 3.
    for (int i = 0; i < ROWS * 3; i++)
        base_buffer[i] = static_cast<float>(i % 5);
    series[0][600] = 2.0f;
    run();
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < ROWS; r++)
            EXPECT_EQ(count(c, r), base_buffer[c * ROWS + r] + (c == 0 && r == 42 ? 1.0f : 0.0f));
}

// Y is negative and Z lies below 1 g, so any clamping, mirroring or raising done on the caller's
// history instead of a copy would show up here.
TEST_F(DisturbanceTest, HistoryKeepsTheTwoNewestWindowsAsTheyCame)
{
    for (int32_t i = 0; i < 3 * N; i++) {
        series[0][i] = static_cast<float>(i);
        series[1][i] = -static_cast<float>(i);
        series[2][i] = 0.5f;
    }
    run();
    for (int c = 0; c < 3; c++)
        for (int32_t i = 0; i < 2 * N; i++)
            ASSERT_EQ(history_buffer[c * 2 * N + i], series[c][N + i]);
}

TEST_F(DisturbanceTest, FirstCallAfterZeroedHistoryCountsNothingThenTheWindowIsJudged)
{
    ripple();
    series[0][2 * N + 200] = 2.0f; // arrives in the newest window
    // Saved now because the final check compares the history with this window after two calls.
    std::vector<float> arrived(series[0].begin() + 2 * N, series[0].end());
    for (auto &s : series)
        std::fill(s.begin(), s.begin() + 2 * N, 0.0f);
    run();
    expect_only(-1, -1);

    // Next call: the caller's buffers carry the history on; a quiet ripple window follows.
    for (int c = 0; c < 3; c++)
        for (int32_t i = 0; i < N; i++)
            window_buffer[c * N + i] = c == 2 ? 1.0f : 0.0f;
    for (int32_t i = 0; i < N; i++)
        window_buffer[i] = i % 4 == 0 ? 0.1f : 0.0f;
    // The array is called directly because run() would refill the history from series and lose
    // what the first call stored. The bump, at index 1000 of the first call, now lies at 600 in
    // the middle window.
    accdsp_Array_t *window = accdsp_Array_Wrap(window_buffer, N, 3);
    accdsp_Array_t *history = accdsp_Array_Wrap(history_buffer, 2 * N, 3);
    accdsp_Array_t *base = accdsp_Array_Wrap(base_buffer, ROWS, 3);
    accdsp_Array_t *counts = accdsp_Array_Wrap(counts_buffer, ROWS, 3);
    accdsp_Disturbance_Count(window, history, base, counts, 0.25f, 8.5f, 0.5f);
    accdsp_Array_Destroy(window);
    accdsp_Array_Destroy(history);
    accdsp_Array_Destroy(base);
    accdsp_Array_Destroy(counts);
    expect_only(0, 42);
    // Two shifts have moved the first call's window into the older half of the history.
    for (int32_t i = 0; i < N; i++)
        ASSERT_EQ(history_buffer[i], arrived[i]);
}

struct MaskCase {
    const char *name;
    std::vector<float> series;
    std::vector<int> marked; // 0-based
};

// The helpers are called directly here, so the constants they test against are set up first.
class LocalMaxTable : public ::testing::TestWithParam<MaskCase> {
protected:
    void SetUp() override { accdsp_Ensure_Initialized(); }
};

// Marked positions are gathered in ascending order, so the expected lists must be ascending too.
TEST_P(LocalMaxTable, Marks)
{
    const MaskCase &c = GetParam();
    const std::vector<bool> mask = accdsp_Local_Max(c.series);
    std::vector<int> marked;
    for (size_t i = 0; i < mask.size(); i++)
        if (mask[i])
            marked.push_back(static_cast<int>(i));
    EXPECT_EQ(marked, c.marked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalMaxTable,
    ::testing::Values(MaskCase{"Empty", {}, {}}, MaskCase{"TwoSamples", {0, 1}, {}},
                      MaskCase{"StrictPeak", {0, 2, 1, 3, 0}, {1, 3}},
                      MaskCase{"FlatTopOfFour", {0, 1, 2, 2, 2, 2, 1}, {3}},
                      MaskCase{"FlatTopOfThree", {0, 2, 2, 2, 1}, {2}},
                      MaskCase{"ShelfIsNoPeak", {0, 1, 1, 2, 0}, {3}},
                      MaskCase{"NaNNeighboursJoin", {0, NaN, 2, NaN, 1}, {2}},
                      MaskCase{"InfinitiesAllMarked", {0, INF, INF, 1}, {1, 2}},
                      MaskCase{"AllEqual", {1, 1, 1, 1}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// In the second series both ends equal their neighbours, and the plateaus there are never entered
// by a rise and left by a fall, so nothing is marked.
TEST(FindPeaks, StrictlyHigherEndsCount)
{
    accdsp_Ensure_Initialized();
    EXPECT_EQ(accdsp_Find_Peaks({3, 1, 2}), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(accdsp_Find_Peaks({1, 1, 0, 2, 2}), (std::vector<bool>{false, false, false, false, false}));
}

TEST(BinPeaks, EdgesAndThreshold)
{
    accdsp_Ensure_Initialized();
    // 0.0 lies on the open lower edge of bin 1 and NaN fails every comparison, so neither counts.
    // The top bin gets 8.49 through its edges, and 8.5 and 100 through the range test, three in
    // all.
    const std::vector<double> count =
        accdsp_Bin_Peaks({0.0f, 0.25f, 0.5f, 0.51f, 8.49f, 8.5f, NaN, 100.0f}, 0.25f, 8.5f, 0.0f);
    ASSERT_EQ(count.size(), 35u);
    EXPECT_EQ(count[0], 0.0);
    EXPECT_EQ(count[1], 1.0);
    EXPECT_EQ(count[2], 1.0);
    EXPECT_EQ(count[3], 1.0);
    EXPECT_EQ(count[34], 3.0);
}

} // namespace
