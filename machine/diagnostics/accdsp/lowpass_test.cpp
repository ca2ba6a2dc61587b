/*
 * Checks the filter design and the two filter entry points against printed coefficients,
 * closed-form results and reference loops written here. The helpers copy results out of the
 * library's arrays into std::vector, so the tests mostly compare plain values. Stream keeps the
 * filter state between blocks and passes a block as three columns laid end to end, while
 * column_filter runs one column once with coefficients of the caller's choice. Outputs are
 * compared exactly with the single-precision loop, and within a tolerance where the reference is
 * in double.
 */
#include "lowpass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;

struct Coefficients {
    std::vector<double> b;
    std::vector<double> a;
};

// wn is the cutoff as a fraction of half the sampling rate: 30 Hz at 400 samples per second gives
// 30 / 200 = 0.15.
Coefficients design(float order, float wn)
{
    accdsp_Array<double> *b = nullptr;
    accdsp_Array<double> *a = nullptr;
    accdsp_Array_Init(&b, 1);
    accdsp_Array_Init(&a, 1);
    accdsp_Butterworth_Design(order, wn, b, a);
    // Copied before the frees below, since the pointers lead into the arrays' own storage.
    Coefficients c{{b->data, b->data + accdsp_Array_Count(b)}, {a->data, a->data + accdsp_Array_Count(a)}};
    accdsp_Array_Free(&b);
    accdsp_Array_Free(&a);
    return c;
}

// One digit before the point and nine after it make ten significant digits, so comparing the texts
// pins a value closely without asking for equal bits.
std::string ten_digits(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9e", value);
    return text;
}

TEST(ButterworthDesign, WorkedExampleToEveryPrintedDigit)
{
    const float wn = 30.0f / (400.0f / 2.0f);
    // Rounding to single turns 0.15 into about 0.150000006, a relative shift of 4e-8. That is
    // enough to reach the ten digits compared below, so the expected coefficients belong to the
    // rounded cutoff and not to an exact 0.15.
    EXPECT_NEAR(static_cast<double>(wn), 0.1500000059604645, 1e-16);
    EXPECT_EQ(ten_digits(4.0 * std::tan(static_cast<double>(wn) * PI / 2.0)), "9.603150759e-01");

    const Coefficients c = design(6.0f, wn);
    const char *a[] = {"1.000000000e+00",  "-4.182389507e+00", "7.491610847e+00", "-7.313595642e+00",
                       "4.089349704e+00",  "-1.238525290e+00", "1.584276207e-01"};
    const char *b[] = {"7.621456501e-05", "4.572873901e-04", "1.143218475e-03", "1.524291300e-03",
                       "1.143218475e-03", "4.572873901e-04", "7.621456501e-05"};
    ASSERT_EQ(c.a.size(), 7u);
    ASSERT_EQ(c.b.size(), 7u);
    EXPECT_EQ(c.a[0], 1.0);
    for (int k = 0; k < 7; k++) {
        EXPECT_EQ(ten_digits(c.a[k]), a[k]) << "a[" << k << "]";
        EXPECT_EQ(ten_digits(c.b[k]), b[k]) << "b[" << k << "]";
    }
}

// Evaluates the transfer function at the angle pi * wn on the unit circle, so wn = 0 is a constant
// input and wn = 1 is half the sampling rate. The loop runs over the length of a but also indexes
// b, so b must be at least as long.
std::complex<double> response(const Coefficients &c, double wn)
{
    const std::complex<double> z_inv = std::polar(1.0, -PI * wn);
    std::complex<double> num = 0.0;
    std::complex<double> den = 0.0;
    std::complex<double> power = 1.0;
    for (size_t k = 0; k < c.a.size(); k++) {
        num += c.b[k] * power;
        den += c.a[k] * power;
        power *= z_inv;
    }
    return num / den;
}

TEST(ButterworthDesign, UnitGainAtZeroAndHalfPowerAtCutoff)
{
    const float wn = 30.0f / 200.0f;
    const Coefficients c = design(6.0f, wn);
    EXPECT_NEAR(std::abs(response(c, 0.0)), 1.0, 1e-12);
    EXPECT_NEAR(std::abs(response(c, static_cast<double>(wn))), 1.0 / std::sqrt(2.0), 1e-9);
    // 0.5 stands for 100 Hz at 400 samples per second. There the sixth-order gain is about
    // (tan(0.075 pi) / tan(0.25 pi))^6 = 0.240^6 = 1.9e-4, well under the bound.
    EXPECT_LT(std::abs(response(c, 0.5)), 1e-3);
}

TEST(ButterworthDesign, OrderOneAndOrderZero)
{
    const Coefficients one = design(1.0f, 0.3f);
    ASSERT_EQ(one.a.size(), 2u);
    ASSERT_EQ(one.b.size(), 2u);
    // Both numerator values are equal and must add up to 1 + a[1] for a gain of one at 0 Hz. Here
    // u / 4 = tan(0.15 pi) = 0.5095, so a[1] = -0.4905 / 1.5095 = -0.3249 and each numerator value
    // is 0.3375.
    const double gain = (1.0 + one.a[1]) / 2.0;
    EXPECT_DOUBLE_EQ(one.b[0], gain);
    EXPECT_DOUBLE_EQ(one.b[1], gain);
    const double u = 4.0 * std::tan(static_cast<double>(0.3f) * PI / 2.0);
    EXPECT_NEAR(one.a[1], -(1.0 - u / 4.0) / (1.0 + u / 4.0), 1e-15);

    const Coefficients zero = design(0.0f, 0.3f);
    EXPECT_EQ(zero.a, std::vector<double>{1.0});
    EXPECT_EQ(zero.b, std::vector<double>{1.0});
}

TEST(ButterworthDesign, NaNCutoffGivesNaNExceptLeadingOne)
{
    const Coefficients c = design(6.0f, std::numeric_limits<float>::quiet_NaN());
    // The leading 1 must not depend on the cutoff, so it has to stay exact while the other
    // coefficients turn to NaN.
    EXPECT_EQ(c.a[0], 1.0);
    for (size_t k = 1; k < c.a.size(); k++)
        EXPECT_TRUE(std::isnan(c.a[k]));
    for (double v : c.b)
        EXPECT_TRUE(std::isnan(v));
}

TEST(ButterworthDesign, ZeroCutoffGivesZeroNumeratorAndBinomialDenominator)
{
    const Coefficients c = design(3.0f, 0.0f);
    // A cutoff of 0 puts all three poles at z = 1, and (1 - z^-1)^3 expands to 1, -3, 3, -1. The
    // test asks for these whole numbers exactly.
    EXPECT_EQ(c.a, (std::vector<double>{1, -3, 3, -1}));
    EXPECT_EQ(c.b, (std::vector<double>{0, 0, 0, 0}));
}

// One column through the transposed direct form II, coefficients rounded to single.
std::vector<float> recurrence(const Coefficients &c, const std::vector<float> &x, std::vector<float> s)
{
    const size_t nz = c.a.size() - 1;
    // The element past the last state stays zero, so s[i] can be read at i = nz without a special
    // case. An empty s therefore means a start from rest.
    s.resize(nz + 1, 0.0f);
    std::vector<float> y;
    for (float sample : x) {
        const float out = sample * static_cast<float>(c.b[0]) + s[0];
        // The index must rise: s[i - 1] is built from s[i], which still has to hold the previous
        // sample's value. The brackets and the product with -out fix the order of rounding, on
        // which the exact comparisons depend.
        for (size_t i = 1; i <= nz; i++)
            s[i - 1] = (sample * static_cast<float>(c.b[i]) + s[i]) + static_cast<float>(c.a[i]) * -out;
        y.push_back(out);
    }
    return y;
}

// The filter over three columns, keeping its state between calls like motion processing does.
class Stream {
public:
    explicit Stream(int32_t state_rows = 6) : state(static_cast<size_t>(state_rows) * 3, 0.0f), rows(state_rows) {}

    std::vector<float> feed(const std::vector<float> &block) // block is n x 3, column by column
    {
        const int32_t n = static_cast<int32_t>(block.size() / 3);
        std::vector<float> input(block);
        // The spare element gives data() real storage to point at even for an empty block; it is
        // cut off again before the result is returned.
        std::vector<float> output(block.size() + 1);
        std::vector<float> next(state.size() + 1);
        accdsp_Array_t *x = accdsp_Array_Wrap(input.data(), n, 3);
        accdsp_Array_t *zi = accdsp_Array_Wrap(state.data(), rows, 3);
        accdsp_Array_t *y = accdsp_Array_Wrap(output.data(), n, 3);
        accdsp_Array_t *zf = accdsp_Array_Wrap(next.data(), rows, 3);
        accdsp_Lowpass_Filter(x, zi, 6.0f, 30.0f, 400.0f, y, zf);
        // The results must land in the wrapped memory. If the filter swapped in storage of its
        // own, output and next would keep their initial zeros.
        EXPECT_EQ(y->data, output.data());
        EXPECT_EQ(zf->data, next.data());
        accdsp_Array_Destroy(x);
        accdsp_Array_Destroy(zi);
        accdsp_Array_Destroy(y);
        accdsp_Array_Destroy(zf);
        next.resize(state.size());
        // The end state becomes the start state of the next call, which makes successive blocks
        // act as one continuous signal.
        state = next;
        output.resize(block.size());
        return output;
    }

    std::vector<float> state;
    int32_t rows;
};

// The three vectors must be equally long, because Stream::feed takes a third of the total as the
// row count.
std::vector<float> three_columns(const std::vector<float> &x, const std::vector<float> &y,
                                 const std::vector<float> &z)
{
    std::vector<float> block(x);
    block.insert(block.end(), y.begin(), y.end());
    block.insert(block.end(), z.begin(), z.end());
    return block;
}

std::vector<float> sine(size_t count, double hz, size_t offset = 0)
{
    std::vector<float> x;
    for (size_t i = 0; i < count; i++)
        x.push_back(static_cast<float>(std::sin(2.0 * PI * hz * static_cast<double>(i + offset) / 400.0)));
    return x;
}

TEST(LowpassFilter, BlockOutputIsThePerSampleRecurrenceBitForBit)
{
    const std::vector<float> x = sine(500, 45.0);
    const std::vector<float> y = sine(500, 10.0);
    const std::vector<float> z(500, 9.8f);
    Stream stream;
    const std::vector<float> out = stream.feed(three_columns(x, y, z));
    const Coefficients c = design(6.0f, 30.0f / 200.0f);
    // The columns hold a sine above the 30 Hz cutoff, one below it and a constant. Exact equality
    // means the block code must round just as the per-sample loop does.
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 500), recurrence(c, x, {}));
    EXPECT_EQ(std::vector<float>(out.begin() + 500, out.begin() + 1000), recurrence(c, y, {}));
    EXPECT_EQ(std::vector<float>(out.begin() + 1000, out.end()), recurrence(c, z, {}));
}

TEST(LowpassFilter, ConstantSettlesToItselfAndCutoffSineToHalfPower)
{
    const std::vector<float> x = sine(800, 30.0);
    const std::vector<float> z(800, 9.8f);
    Stream stream;
    const std::vector<float> out = stream.feed(three_columns(x, std::vector<float>(800, 0.0f), z));
    float peak = 0.0f;
    // The first 400 outputs are left out as start-up transient. A 30 Hz sine repeats after 40
    // samples, 9 degrees apart in phase, so the largest sample is at least cos(4.5 degrees) =
    // 0.997 of the true peak. That costs about 0.002, inside the tolerance.
    for (size_t i = 400; i < 800; i++)
        peak = std::max(peak, std::fabs(out[i]));
    EXPECT_NEAR(peak, 1.0 / std::sqrt(2.0), 0.005);
    // The middle column was fed zeros, so a nonzero value here would mean that the columns leak
    // into each other.
    for (size_t i = 800; i < 1600; i++)
        EXPECT_EQ(out[i], 0.0f);
    // The coefficients rounded to single shift the gain at 0 Hz by a few parts in 10^5.
    EXPECT_NEAR(out.back(), 9.8f, 9.8f * 1e-4f);
}

TEST(LowpassFilter, SplitBlocksGiveTheSameOutputAsOneBlock)
{
    const size_t total = 700;
    const std::vector<float> x = sine(total, 45.0);
    const std::vector<float> y = sine(total, 7.0);
    std::vector<float> z(total, 9.8f);
    z[100] = 30.0f; // a knock
    Stream whole;
    const std::vector<float> expected = whole.feed(three_columns(x, y, z));

    // Against the filter in double precision, the single-precision whole block is itself off by
    // about 1e-4 of the signal's size on the offset axis; the carried state rounds at each
    // boundary on top of that: on the 9.8 g axis the state terms are near 70 and cancel, and a
    // last-bit difference in them comes back through the filter's low-frequency gain.
    const Coefficients c = design(6.0f, 30.0f / 200.0f);
    std::vector<double> s(7, 0.0);
    double worst = 0.0;
    for (size_t t = 0; t < total; t++) {
        const double out = c.b[0] * z[t] + s[0];
        for (size_t i = 1; i <= 6; i++)
            s[i - 1] = c.b[i] * z[t] + s[i] - c.a[i] * out;
        // Dividing by 1 + |out| makes the error relative for large outputs and absolute near zero.
        worst = std::max(worst, std::fabs(out - expected[2 * total + t]) / (1.0 + std::fabs(out)));
    }
    EXPECT_LT(worst, 2e-4);

    Stream split;
    // The sizes add up to 700 and cover an empty block, blocks shorter than the six states, one of
    // exactly six and longer ones.
    const size_t sizes[] = {0, 1, 3, 5, 6, 7, 40, 400, 238};
    size_t start = 0;
    for (size_t size : sizes) {
        auto part = [&](const std::vector<float> &v) {
            return std::vector<float>(v.begin() + static_cast<long>(start), v.begin() + static_cast<long>(start + size));
        };
        const std::vector<float> out = split.feed(three_columns(part(x), part(y), part(z)));
        for (size_t column = 0; column < 3; column++)
            for (size_t i = 0; i < size; i++)
                ASSERT_NEAR(out[column * size + i], expected[column * total + start + i],
                            3e-4f * (1.0f + std::fabs(expected[column * total + start + i])))
                    << "column " << column << " sample " << start + i;
        start += size;
    }
    ASSERT_EQ(start, total);
    for (size_t i = 0; i < whole.state.size(); i++)
        EXPECT_NEAR(split.state[i], whole.state[i], 3e-4f * (1.0f + std::fabs(whole.state[i])));
}

TEST(LowpassFilter, EmptyBlockPassesTheStateThrough)
{
    Stream stream;
    for (size_t i = 0; i < stream.state.size(); i++)
        stream.state[i] = static_cast<float>(i) * 0.5f;
    const std::vector<float> before = stream.state;
    EXPECT_TRUE(stream.feed({}).empty());
    EXPECT_EQ(stream.state, before);
}

TEST(LowpassFilter, ExtraStateRowsComeBackZero)
{
    Stream stream(8);
    for (float &s : stream.state)
        s = 1.0f;
    stream.feed(three_columns(sine(20, 45.0), sine(20, 10.0), std::vector<float>(20, 1.0f)));
    for (int column = 0; column < 3; column++) {
        // With 8 rows, state r of a column lies at column * 8 + r. The sixth-order filter uses
        // rows 0 to 5; rows 6 and 7 went in as 1 and must not be carried over.
        EXPECT_NE(stream.state[column * 8 + 0], 0.0f);
        EXPECT_EQ(stream.state[column * 8 + 6], 0.0f);
        EXPECT_EQ(stream.state[column * 8 + 7], 0.0f);
    }
}

TEST(LowpassFilter, NaNSampleTaintsTheRestAndTheState)
{
    std::vector<float> x(50, 1.0f);
    x[10] = std::numeric_limits<float>::quiet_NaN();
    Stream stream;
    const std::vector<float> out = stream.feed(three_columns(x, x, std::vector<float>(50, 1.0f)));
    EXPECT_FALSE(std::isnan(out[9]));
    EXPECT_TRUE(std::isnan(out[49]));
    // Feedback keeps the NaN in the state for good. Index 12 is the first state of the third
    // column (2 * 6), which had no NaN and must stay unaffected.
    EXPECT_TRUE(std::isnan(stream.state[0]));
    EXPECT_FALSE(std::isnan(stream.state[12]));
}

struct ColumnRun {
    // Read back after the call, because the filter may rescale the coefficients in place.
    std::vector<double> b, a;
    std::vector<float> y, zf;
};

// The vectors are taken by value, as the wrapped arrays need writable memory that outlives the
// filter call.
ColumnRun column_filter(std::vector<double> b, std::vector<double> a, std::vector<float> x,
                        std::vector<float> zi)
{
    accdsp_Array<double> *bb = nullptr;
    accdsp_Array<double> *aa = nullptr;
    accdsp_Array_Init(&bb, 1);
    accdsp_Array_Init(&aa, 1);
    accdsp_Array_Resize(bb, static_cast<int32_t>(b.size()));
    accdsp_Array_Resize(aa, static_cast<int32_t>(a.size()));
    std::copy(b.begin(), b.end(), bb->data);
    std::copy(a.begin(), a.end(), aa->data);
    const int32_t xs[1] = {static_cast<int32_t>(x.size())};
    const int32_t zs[1] = {static_cast<int32_t>(zi.size())};
    accdsp_Array_t *xa = accdsp_Array_Wrap_ND(x.data(), 1, xs);
    accdsp_Array_t *za = accdsp_Array_Wrap_ND(zi.data(), 1, zs);
    accdsp_Array_t *y = nullptr;
    accdsp_Array_t *zf = nullptr;
    // The outputs start without a size; the filter is expected to set it, and the counts read
    // afterwards give the lengths. Arrays from Init are released with Free, wrapped ones with
    // Destroy.
    accdsp_Array_Init(&y, 1);
    accdsp_Array_Init(&zf, 1);
    accdsp_Column_Filter(bb, aa, xa, za, y, zf);
    ColumnRun run{{bb->data, bb->data + b.size()},
                  {aa->data, aa->data + a.size()},
                  {y->data, y->data + accdsp_Array_Count(y)},
                  {zf->data, zf->data + accdsp_Array_Count(zf)}};
    accdsp_Array_Free(&bb);
    accdsp_Array_Free(&aa);
    accdsp_Array_Destroy(xa);
    accdsp_Array_Destroy(za);
    accdsp_Array_Free(&y);
    accdsp_Array_Free(&zf);
    return run;
}

TEST(ColumnFilter, LeadingCoefficientTwoNormalisesInPlace)
{
    const ColumnRun run = column_filter({1.0, 0.5}, {2.0, -1.0}, {1, 0, 0}, {0});
    EXPECT_EQ(run.b, (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(run.a, (std::vector<double>{1.0, -0.5}));
    // After halving, the outputs are 0.5, then 0.25 + 0.5 * 0.5 = 0.5, then 0.5 * 0.5 = 0.25.
    EXPECT_EQ(run.y, (std::vector<float>{0.5f, 0.5f, 0.25f}));
}

TEST(ColumnFilter, LeadingZeroOrNaNIsIgnored)
{
    for (double lead : {0.0, std::numeric_limits<double>::quiet_NaN()}) {
        const ColumnRun run = column_filter({1.0, 0.5}, {lead, -1.0}, {1, 0, 0}, {0});
        EXPECT_EQ(run.b, (std::vector<double>{1.0, 0.5}));
        // Without scaling, the outputs are 1, then 0.5 + 1 = 1.5, and since a[1] = -1 feeds the
        // output back in full, 1.5 from there on, also in the final state.
        EXPECT_EQ(run.y, (std::vector<float>{1.0f, 1.5f, 1.5f}));
        EXPECT_EQ(run.zf, std::vector<float>{1.5f});
    }
}

TEST(ColumnFilter, ShortBlockStartsFromAndCarriesTheInitialState)
{
    const Coefficients c = design(6.0f, 0.15f);
    const std::vector<float> zi = {0.6f, -0.5f, 0.4f, -0.3f, 0.2f, -0.1f};
    const std::vector<float> x = {1.0f, 2.0f};
    const ColumnRun run = column_filter(c.b, c.a, x, zi);
    // Two samples are fewer than the six states, so much of the initial state is still moving
    // through when the block ends.
    EXPECT_EQ(run.y, recurrence(c, x, zi));
    // Reference state from the recurrence, in double for a tolerance check.
    std::vector<double> s(zi.begin(), zi.end());
    s.push_back(0.0);
    for (size_t t = 0; t < x.size(); t++) {
        const double out = c.b[0] * x[t] + s[0];
        for (size_t i = 1; i <= 6; i++)
            s[i - 1] = c.b[i] * x[t] + s[i] - c.a[i] * out;
    }
    ASSERT_EQ(run.zf.size(), 6u);
    for (size_t i = 0; i < 6; i++)
        EXPECT_NEAR(run.zf[i], s[i], 1e-5);
}

TEST(ColumnFilter, OrderZeroPassesTheInputThrough)
{
    const ColumnRun run = column_filter({1.0}, {1.0}, {1.5f, -2.0f, 3.0f}, {});
    EXPECT_EQ(run.y, (std::vector<float>{1.5f, -2.0f, 3.0f}));
    EXPECT_TRUE(run.zf.empty());
}

TEST(ColumnFilter, MovingAverage)
{
    const ColumnRun run = column_filter({0.5, 0.5}, {1.0}, {2, 4, 6, 8}, {1});
    // The state starts at 1 and afterwards holds half the last input: 1 + 1 = 2, 2 + 1 = 3, 3 + 2
    // = 5, 4 + 3 = 7, which leaves 8 / 2 = 4.
    EXPECT_EQ(run.y, (std::vector<float>{2.0f, 3.0f, 5.0f, 7.0f}));
    EXPECT_EQ(run.zf, std::vector<float>{4.0f});
}

} // namespace
