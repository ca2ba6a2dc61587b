// Numeric arrays of the motion-analysis code and its one-time set-up.
//
// accdsp_Array<T> is a run-time-shaped array stored column by column (first index fastest). It
// either owns its data block or wraps a caller's buffer; a wrapper that is grown beyond its
// capacity takes a new owned block and lets go of the caller's buffer, so callers size wrappers
// such that the numeric code never grows them. accdsp_Array_t is the single-precision variant
// that crosses the public interface.
//
// Callers: the disturbance counter and the low-pass filter of this folder, and motion processing,
// which wraps its own static buffers. All on the application thread; nothing here is locked. The
// non-finite constants are written once by accdsp_Initialize on the first entry call and never
// change afterwards. Nothing is persisted. Running out of memory aborts the process: the numeric
// code has no way to report failure and must never work on a short block.
#pragma once

#include <complex>
#include <cstdint>

template <typename T> struct accdsp_Array {
    T *data;               // null while the array has no block
    int32_t *size;         // one extent per dimension
    int32_t allocated_size; // capacity of data, in elements
    int32_t num_dimensions;
    bool owns_data;
};

using accdsp_Array_t = accdsp_Array<float>;
using accdsp_Complex_t = std::complex<double>;
static_assert(sizeof(accdsp_Complex_t) == 16, "complex element is a pair of doubles");

// Array operations, one set per element type (bool, int32_t, uint32_t, float, double, complex).
template <typename T> void accdsp_Array_Init(accdsp_Array<T> **place, int32_t num_dimensions);
template <typename T> void accdsp_Array_Ensure_Capacity(accdsp_Array<T> *array, int32_t old_count);
template <typename T> void accdsp_Array_Free(accdsp_Array<T> **place);
// Product of the sizes.
template <typename T> int32_t accdsp_Array_Count(const accdsp_Array<T> *array);
// Sets the sizes of a vector (1 dimension) or matrix (2 dimensions) and keeps the old elements.
template <typename T> void accdsp_Array_Resize(accdsp_Array<T> *array, int32_t rows);
template <typename T> void accdsp_Array_Resize(accdsp_Array<T> *array, int32_t rows, int32_t cols);

// Public single-precision functions.
accdsp_Array_t *accdsp_Array_Wrap(float *buffer, int32_t rows, int32_t cols);
accdsp_Array_t *accdsp_Array_Wrap_ND(float *buffer, int32_t num_dimensions, const int32_t *sizes);
accdsp_Array_t *accdsp_Array_Create(int32_t rows, int32_t cols);
accdsp_Array_t *accdsp_Array_Create_ND(int32_t num_dimensions, const int32_t *sizes);
void accdsp_Array_Destroy(accdsp_Array_t *array);

// One-time set-up of the non-finite constants.
void accdsp_Initialize();
void accdsp_Terminate();
// Runs accdsp_Initialize when the set-up has not run; each entry point calls it first.
void accdsp_Ensure_Initialized();
void accdsp_Init_Non_Finite();

extern double accdsp_NaN;
extern double accdsp_Inf;
extern double accdsp_Minus_Inf;
extern float accdsp_NaN_F;
extern float accdsp_Inf_F;
extern float accdsp_Minus_Inf_F;

bool accdsp_Is_Inf(double x);
bool accdsp_Is_Inf(float x);
bool accdsp_Is_NaN(double x);
bool accdsp_Is_NaN(float x);
