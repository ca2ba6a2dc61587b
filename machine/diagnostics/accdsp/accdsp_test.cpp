/*
 * Checks the array growth rules, the ownership of wrapped buffers and the non-finite constants
 * through the public functions. The array tests build an array, resize it and then look at its
 * capacity, block address and contents, releasing it at the end. The constant tests call
 * accdsp_Ensure_Initialized first, because the infinity checks compare against globals which it
 * fills.
 */
#include "accdsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// One resize from start_count to new_count elements, with the capacity expected after it.
struct GrowthCase {
    const char *name;
    int32_t start_count;
    int32_t new_count;
    int32_t expected_capacity;
};

class ArrayGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(ArrayGrowth, DoublesFromSixteenAndKeepsOldElements)
{
    const GrowthCase &c = GetParam();
    accdsp_Array<double> *array = nullptr;
    accdsp_Array_Init(&array, 1);
    // The one extent is still zero after accdsp_Array_Init, so the product is zero.
    EXPECT_EQ(accdsp_Array_Count(array), 0);
    // With start_count 0 this allocates nothing and data stays null, so the next resize makes the
    // first block.
    accdsp_Array_Resize(array, c.start_count);
    for (int32_t i = 0; i < c.start_count; i++)
        array->data[i] = i + 1;
    accdsp_Array_Resize(array, c.new_count);
    EXPECT_EQ(array->allocated_size, c.expected_capacity);
    EXPECT_TRUE(array->owns_data);
    for (int32_t i = 0; i < c.start_count; i++)
        EXPECT_EQ(array->data[i], i + 1);
    // Runs to the capacity, not just to new_count, to show that the spare elements are zeroed too.
    for (int32_t i = c.start_count; i < c.expected_capacity; i++)
        EXPECT_EQ(array->data[i], 0.0);
    accdsp_Array_Free(&array);
    EXPECT_EQ(array, nullptr);
}

// From 16, one doubling covers 17, while 100 takes three: 32, 64, 128. A first element already
// gets the minimum of 16.
INSTANTIATE_TEST_SUITE_P(Cases, ArrayGrowth,
                         ::testing::Values(GrowthCase{"EmptyToOne", 0, 1, 16},
                                           GrowthCase{"SixteenToSeventeen", 16, 17, 32},
                                           GrowthCase{"SixteenToHundred", 16, 100, 128}),
                         [](const auto &info) { return std::string(info.param.name); });

// The 12 elements get a block of 16, and both later shapes, 6 and 15 elements, fit into it.
TEST(Array, ResizeWithinCapacityKeepsBlockAndContents)
{
    accdsp_Array_t *array = accdsp_Array_Create(4, 3);
    EXPECT_EQ(array->allocated_size, 16);
    for (int i = 0; i < 12; i++)
        array->data[i] = static_cast<float>(i);
    float *block = array->data;
    accdsp_Array_Resize(array, 2, 3);
    accdsp_Array_Resize(array, 5, 3);
    EXPECT_EQ(array->data, block);
    // Elements 6 to 11 lay outside the 2x3 shape, yet survive because shrinking neither clears nor
    // moves anything.
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(array->data[i], static_cast<float>(i));
    accdsp_Array_Destroy(array);
}

TEST(Array, WrapperAtItsSizeKeepsCallerBufferAndDestroyLeavesItAlone)
{
    static float buffer[69 * 3];
    for (int i = 0; i < 69 * 3; i++)
        buffer[i] = static_cast<float>(i);
    accdsp_Array_t *array = accdsp_Array_Wrap(buffer, 69, 3);
    EXPECT_EQ(array->allocated_size, 207);
    EXPECT_FALSE(array->owns_data);
    // Asks for 207 elements with a capacity of 207; equality counts as fitting, so no new block is
    // made.
    accdsp_Array_Resize(array, 69, 3);
    EXPECT_EQ(array->data, buffer);
    accdsp_Array_Destroy(array);
    EXPECT_EQ(buffer[206], 206.0f); // still readable and untouched (ASan would object otherwise)
}

// Growing from 4 to 6 elements exceeds the wrapper's capacity and forces a new block of 16.
TEST(Array, GrownWrapperTakesOwnedCopyAndLeavesBuffer)
{
    float buffer[4] = {1, 2, 3, 4};
    accdsp_Array_t *array = accdsp_Array_Wrap(buffer, 2, 2);
    accdsp_Array_Resize(array, 3, 2);
    EXPECT_NE(array->data, buffer);
    EXPECT_TRUE(array->owns_data);
    // Index 3 is the last copied element; index 5 lies past the copy and is zero.
    EXPECT_EQ(array->data[3], 4.0f);
    EXPECT_EQ(array->data[5], 0.0f);
    // Frees the new block only; the array no longer refers to the stack buffer.
    accdsp_Array_Destroy(array);
    EXPECT_EQ(buffer[0], 1.0f);
}

TEST(Array, CreateNdIsZeroFilledAndShaped)
{
    const int32_t sizes[3] = {2, 3, 4};
    accdsp_Array_t *array = accdsp_Array_Create_ND(3, sizes);
    EXPECT_EQ(accdsp_Array_Count(array), 24);
    EXPECT_EQ(array->num_dimensions, 3);
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(array->data[i], 0.0f);
    accdsp_Array_Destroy(array);

    float buffer[6] = {};
    const int32_t flat[1] = {6};
    accdsp_Array_t *wrapped = accdsp_Array_Wrap_ND(buffer, 1, flat);
    // A wrapper's capacity is not rounded up to 16, since the buffer really ends after 6 elements.
    EXPECT_EQ(wrapped->allocated_size, 6);
    EXPECT_EQ(wrapped->data, buffer);
    accdsp_Array_Destroy(wrapped);
}

// Covers both release paths, as accdsp_Array_Destroy passes its pointer on to accdsp_Array_Free.
TEST(Array, FreeingNullDoesNothing)
{
    accdsp_Array<accdsp_Complex_t> *array = nullptr;
    accdsp_Array_Free(&array);
    EXPECT_EQ(array, nullptr);
    accdsp_Array_Destroy(nullptr);
}

TEST(NonFinite, ConstantsHaveTheirBitPatterns)
{
    // Clears the flag, so that set-up runs here even if an earlier test has already done it.
    accdsp_Terminate();
    accdsp_Ensure_Initialized();
    // Bits are compared because NaN is unequal even to itself, and a value test would not show its
    // sign or payload.
    uint64_t bits;
    std::memcpy(&bits, &accdsp_NaN, 8);
    EXPECT_EQ(bits, 0xFFF8000000000000ull); // the boards and the build hosts are little-endian
    std::memcpy(&bits, &accdsp_Inf, 8);
    EXPECT_EQ(bits, 0x7FF0000000000000ull);
    std::memcpy(&bits, &accdsp_Minus_Inf, 8);
    EXPECT_EQ(bits, 0xFFF0000000000000ull);
    uint32_t fbits;
    std::memcpy(&fbits, &accdsp_NaN_F, 4);
    EXPECT_EQ(fbits, 0xFFC00000u);
    std::memcpy(&fbits, &accdsp_Inf_F, 4);
    EXPECT_EQ(fbits, 0x7F800000u);
    std::memcpy(&fbits, &accdsp_Minus_Inf_F, 4);
    EXPECT_EQ(fbits, 0xFF800000u);
}

TEST(NonFinite, Tests)
{
    accdsp_Ensure_Initialized();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(accdsp_Is_NaN(nan));
    EXPECT_FALSE(accdsp_Is_NaN(inf));
    EXPECT_FALSE(accdsp_Is_NaN(1.0));
    // The cast selects the float overload, which has its own code and constants.
    EXPECT_TRUE(accdsp_Is_NaN(static_cast<float>(nan)));
    EXPECT_FALSE(accdsp_Is_Inf(nan));
    EXPECT_TRUE(accdsp_Is_Inf(inf));
    EXPECT_TRUE(accdsp_Is_Inf(-inf));
    // Close to the largest double, about 1.8e308, but still finite.
    EXPECT_FALSE(accdsp_Is_Inf(1e308));
    EXPECT_TRUE(accdsp_Is_Inf(static_cast<float>(-inf)));
    EXPECT_FALSE(accdsp_Is_Inf(static_cast<float>(nan)));
}

} // namespace
