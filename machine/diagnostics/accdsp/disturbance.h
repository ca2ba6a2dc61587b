// Disturbance counting: turns windows of filtered three-axis acceleration (in g) into counts of
// disturbances, the crests of the peak envelope, sorted into amplitude bins per axis and direction.
//
// Called only by motion processing on the application thread, once per full window. Each call
// judges the middle one of the last three windows, so the caller's history table (two windows,
// oldest first) is updated in place. No locks; nothing persisted; every temporary is freed before
// the call returns.
#pragma once

#include "accdsp.h"

#include <vector>

// window N x 3, history 2N x 3, base counts and counts (2K + 1) x 3, K = range / bin_width.
// counts := base counts plus the new disturbances: row K + b holds upward crests in bin b, row
// K - b downward crests of X and Y; Z counts upward only, above a floor of 1 g.
void accdsp_Disturbance_Count(const accdsp_Array_t *window, accdsp_Array_t *history,
                              const accdsp_Array_t *base_counts, accdsp_Array_t *counts,
                              float bin_width, float range, float min_amplitude);

// Helpers of the count, open to tests.
void accdsp_Count_Peaks(std::vector<float> &window, std::vector<float> &history,
                        std::vector<float> &row, float bin_width, float range, float min_amplitude);
std::vector<bool> accdsp_Find_Peaks(const std::vector<float> &series);
std::vector<bool> accdsp_Local_Max(const std::vector<float> &series);
std::vector<double> accdsp_Bin_Peaks(const std::vector<float> &amplitudes, float bin_width,
                                     float range, float min_amplitude);
