// Low-pass filtering of three-axis accelerometer blocks: a digital Butterworth filter designed
// afresh on every call from order, cutoff and sample rate, run over each column of a block in
// single precision. The filter's memory passes in and out explicitly (initial state in, final
// state out), so a caller that feeds each call's final state into the next filters an endless
// stream block by block.
//
// Called only by motion processing on the application thread. No locks, nothing kept between
// calls apart from the one-time numeric set-up; every temporary is freed before returning.
#pragma once

#include "accdsp.h"

// x: n x 3 samples; zi: m x 3 initial state (m = order). y is resized to n x 3 and zf to m x 3.
void accdsp_Lowpass_Filter(const accdsp_Array_t *x, const accdsp_Array_t *zi, float order,
                           float cutoff_hz, float sample_rate_hz, accdsp_Array_t *y,
                           accdsp_Array_t *zf);

// Butterworth low-pass of the given order at normalised cutoff wn (fraction of Nyquist):
// numerator b and denominator a (a[0] = 1), order + 1 values each, increasing powers of 1/z.
// Orders above 500 are designed as order 500; a NaN or negative order as order 0.
void accdsp_Butterworth_Design(float order, float wn, accdsp_Array<double> *b, accdsp_Array<double> *a);

// Transposed direct form II over one column: b and a are normalised in place by a[0] when a[0]
// is finite, non-zero and not 1. zi holds nz = max(na, nb) - 1 values (missing ones read as 0);
// y is resized to the length of x, zf to nz.
void accdsp_Column_Filter(accdsp_Array<double> *b, accdsp_Array<double> *a, const accdsp_Array_t *x,
                          const accdsp_Array_t *zi, accdsp_Array_t *y, accdsp_Array_t *zf);
