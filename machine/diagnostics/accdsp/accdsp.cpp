/*
 * Builds and resizes run-time-shaped arrays on the heap and sets up the non-finite constants with
 * their tests. Arrays start in accdsp_Array_Init, get their sizes, then receive either a caller's
 * buffer or a zero-filled block from accdsp_Array_Ensure_Capacity, which is also the only place
 * where a block grows. The owns_data flag decides whether a data block is freed on growth and
 * release. The constants are shared globals that must be set before the infinity tests are used.
 */
#include "accdsp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// These hold zero until accdsp_Init_Non_Finite runs.
double accdsp_NaN;
double accdsp_Inf;
double accdsp_Minus_Inf;
float accdsp_NaN_F;
float accdsp_Inf_F;
float accdsp_Minus_Inf_F;

namespace {

bool initialised = false;

// A zero count becomes 1 because calloc may return null for an empty request, which would look
// like exhausted memory and abort.
void *checked_calloc(size_t count, size_t bytes)
{
    void *block = std::calloc(count == 0 ? 1 : count, bytes);
    if (block == nullptr) {
        std::fputs("accdsp: out of memory\n", stderr);
        std::abort();
    }
    return block;
}

// Copying the bytes avoids the undefined behaviour of reading an integer through a double pointer.
double double_from_bits(uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float float_from_bits(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Capacity is the exact element count, so growth by even one element moves the array off the
// caller's buffer. The sizes are copied, so the caller's list may go away.
accdsp_Array_t *wrap(float *buffer, int32_t num_dimensions, const int32_t *sizes)
{
    accdsp_Array_t *array = nullptr;
    accdsp_Array_Init(&array, num_dimensions);
    for (int32_t i = 0; i < num_dimensions; i++)
        array->size[i] = sizes[i];
    array->data = buffer;
    array->allocated_size = accdsp_Array_Count(array);
    // Overrides the true set by accdsp_Array_Init; otherwise release would free the caller's
    // buffer.
    array->owns_data = false;
    return array;
}

// An array with a zero extent needs no capacity, so its data stays null.
accdsp_Array_t *create(int32_t num_dimensions, const int32_t *sizes)
{
    accdsp_Array_t *array = nullptr;
    accdsp_Array_Init(&array, num_dimensions);
    for (int32_t i = 0; i < num_dimensions; i++)
        array->size[i] = sizes[i];
    accdsp_Array_Ensure_Capacity(array, 0);
    return array;
}

} // namespace

// The sizes start at zero, so an array with at least one dimension counts as empty until they are
// set.
template <typename T> void accdsp_Array_Init(accdsp_Array<T> **place, int32_t num_dimensions)
{
    auto *array = static_cast<accdsp_Array<T> *>(checked_calloc(1, sizeof(accdsp_Array<T>)));
    array->size = static_cast<int32_t *>(checked_calloc(num_dimensions, sizeof(int32_t)));
    array->data = nullptr;
    array->allocated_size = 0;
    array->num_dimensions = num_dimensions;
    array->owns_data = true;
    *place = array;
}

template <typename T> int32_t accdsp_Array_Count(const accdsp_Array<T> *array)
{
    int32_t count = 1;
    for (int32_t i = 0; i < array->num_dimensions; i++)
        count *= array->size[i];
    return count;
}

// Old elements keep their linear index, not their row and column: going from 2x2 to 3x2 moves
// element (0,1), index 2, to (2,0).
template <typename T> void accdsp_Array_Ensure_Capacity(accdsp_Array<T> *array, int32_t old_count)
{
    // A negative count would turn into a huge size_t in the copy below.
    if (old_count < 0)
        old_count = 0;
    const int32_t new_count = accdsp_Array_Count(array);
    if (new_count <= array->allocated_size)
        return;
    // Doubles from at least 16: a wrapper of 207 elements asked for 210 gets 414. Above 1073741823
    // doubling would overflow int32_t, so capacity stops at 2147483647.
    int32_t capacity = array->allocated_size < 16 ? 16 : array->allocated_size;
    while (capacity < new_count)
        capacity = capacity > 1073741823 ? 2147483647 : capacity * 2;
    T *block = static_cast<T *>(checked_calloc(static_cast<size_t>(capacity), sizeof(T)));
    if (array->data != nullptr) {
        // Limits the copy to what the old block holds; elements after it stay zero from calloc.
        const int32_t kept = old_count < array->allocated_size ? old_count : array->allocated_size;
        std::memcpy(static_cast<void *>(block), array->data, sizeof(T) * static_cast<size_t>(kept));
        if (array->owns_data)
            std::free(array->data);
    }
    array->data = block;
    array->allocated_size = capacity;
    array->owns_data = true;
}

// The size list always belongs to the array, even in a wrapper, and is freed before the struct
// that points to it.
template <typename T> void accdsp_Array_Free(accdsp_Array<T> **place)
{
    accdsp_Array<T> *array = *place;
    if (array == nullptr)
        return;
    if (array->data != nullptr && array->owns_data)
        std::free(array->data);
    std::free(array->size);
    std::free(array);
    *place = nullptr;
}

template <typename T> void accdsp_Array_Resize(accdsp_Array<T> *array, int32_t rows)
{
    // Must be taken before the sizes change, as it tells how many elements to carry over.
    const int32_t old_count = accdsp_Array_Count(array);
    array->size[0] = rows;
    accdsp_Array_Ensure_Capacity(array, old_count);
}

// Needs at least two dimensions, since size[1] is written.
template <typename T> void accdsp_Array_Resize(accdsp_Array<T> *array, int32_t rows, int32_t cols)
{
    const int32_t old_count = accdsp_Array_Count(array);
    array->size[0] = rows;
    array->size[1] = cols;
    accdsp_Array_Ensure_Capacity(array, old_count);
}

// The templates are defined here and not in the header, so other source files can link only
// against the element types instantiated below.
#define ACCDSP_ARRAY_VARIANT(T)                                                                    \
    template void accdsp_Array_Init<T>(accdsp_Array<T> **, int32_t);                              \
    template void accdsp_Array_Ensure_Capacity<T>(accdsp_Array<T> *, int32_t);                     \
    template void accdsp_Array_Free<T>(accdsp_Array<T> **);                                        \
    template int32_t accdsp_Array_Count<T>(const accdsp_Array<T> *);                               \
    template void accdsp_Array_Resize<T>(accdsp_Array<T> *, int32_t);                              \
    template void accdsp_Array_Resize<T>(accdsp_Array<T> *, int32_t, int32_t);
ACCDSP_ARRAY_VARIANT(bool)
ACCDSP_ARRAY_VARIANT(int32_t)
ACCDSP_ARRAY_VARIANT(uint32_t)
ACCDSP_ARRAY_VARIANT(float)
ACCDSP_ARRAY_VARIANT(double)
ACCDSP_ARRAY_VARIANT(accdsp_Complex_t)
#undef ACCDSP_ARRAY_VARIANT

accdsp_Array_t *accdsp_Array_Wrap(float *buffer, int32_t rows, int32_t cols)
{
    const int32_t sizes[2] = {rows, cols};
    return wrap(buffer, 2, sizes);
}

accdsp_Array_t *accdsp_Array_Wrap_ND(float *buffer, int32_t num_dimensions, const int32_t *sizes)
{
    return wrap(buffer, num_dimensions, sizes);
}

accdsp_Array_t *accdsp_Array_Create(int32_t rows, int32_t cols)
{
    const int32_t sizes[2] = {rows, cols};
    return create(2, sizes);
}

accdsp_Array_t *accdsp_Array_Create_ND(int32_t num_dimensions, const int32_t *sizes)
{
    return create(num_dimensions, sizes);
}

// Only the local copy of the pointer is nulled; the caller's pointer dangles afterwards.
void accdsp_Array_Destroy(accdsp_Array_t *array)
{
    accdsp_Array_Free(&array);
}

void accdsp_Init_Non_Finite()
{
    // The value 1 has its low byte first on a little-endian machine, so first_byte is then 1,
    // otherwise 0.
    const uint16_t probe = 1;
    uint8_t first_byte;
    std::memcpy(&first_byte, &probe, 1);
    const bool little_endian = first_byte == 1;
    accdsp_NaN = double_from_bits(little_endian ? 0xFFF8000000000000ull : 0x7FFFFFFFFFFFFFFFull);
    accdsp_Inf = double_from_bits(0x7FF0000000000000ull);
    accdsp_Minus_Inf = double_from_bits(0xFFF0000000000000ull);
    accdsp_NaN_F = float_from_bits(little_endian ? 0xFFC00000u : 0x7FFFFFFFu);
    accdsp_Inf_F = float_from_bits(0x7F800000u);
    accdsp_Minus_Inf_F = float_from_bits(0xFF800000u);
}

void accdsp_Initialize()
{
    accdsp_Init_Non_Finite();
    initialised = true;
}

// Clears just the flag: the constants keep their values, and the next accdsp_Ensure_Initialized
// writes them again.
void accdsp_Terminate()
{
    initialised = false;
}

void accdsp_Ensure_Initialized()
{
    if (!initialised)
        accdsp_Initialize();
}

// Compares with the globals, so set-up must have run; before it they are zero and 0.0 would count
// as infinite. NaN equals nothing and gives false.
bool accdsp_Is_Inf(double x)
{
    return x == accdsp_Inf || x == accdsp_Minus_Inf;
}

bool accdsp_Is_Inf(float x)
{
    return x == accdsp_Inf_F || x == accdsp_Minus_Inf_F;
}

// NaN is the only value unequal to itself, so this works without the set-up.
bool accdsp_Is_NaN(double x)
{
    return x != x;
}

bool accdsp_Is_NaN(float x)
{
    return x != x;
}
