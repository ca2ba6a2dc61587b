/*
 * Finds crests in two passes, peaks first and then peaks among those peaks, and adds them to a
 * table of counts. accdsp_Disturbance_Count copies one axis at a time, mirrors it for downward
 * crests or raises it to 1 g for Z, and passes the copies to accdsp_Count_Peaks. That joins
 * history and window, keeps the crests lying in the middle window and sorts them by height with
 * accdsp_Bin_Peaks. The infinity test reads a constant prepared by accdsp_Ensure_Initialized, so
 * the helpers need that call first. The history is shifted only after every direction is counted,
 * since counting reads the old one.
 */
#include "disturbance.h"

#include <cmath>
#include <cstddef>

namespace {

bool is_plus_inf(float value)
{
    return value == accdsp_Inf_F;
}

float sign_of(float value)
{
    if (value > 0.0f)
        return 1.0f;
    if (value < 0.0f)
        return -1.0f;
    return 0.0f; // also for the difference of two equal infinities
}

// Local maxima of a series without NaN samples.
std::vector<bool> local_max_finite(const std::vector<float> &x)
{
    const size_t m = x.size();
    std::vector<bool> mask(m, false);
    if (m <= 2)
        return mask;

    std::vector<float> d(m - 1);
    for (size_t i = 0; i + 1 < m; i++) {
        // Infinities are tested before subtracting because infinity minus infinity is NaN. A step
        // out of +infinity counts as down, even when the next sample is infinite too.
        if (is_plus_inf(x[i]))
            d[i] = -1.0f;
        else if (is_plus_inf(x[i + 1]))
            d[i] = 1.0f;
        else
            d[i] = sign_of(x[i + 1] - x[i]);
    }

    // Plateaus take the direction in which they are left; the ends take the nearest direction.
    size_t first = d.size();
    size_t last = 0;
    for (size_t i = 0; i < d.size(); i++) {
        if (d[i] != 0.0f) {
            if (first == d.size())
                first = i;
            last = i;
        }
    }
    // If every step is zero there is no direction to spread, so the fill is skipped and a flat
    // series gets no turning point.
    if (first < d.size()) {
        for (size_t i = 0; i < first; i++)
            d[i] = d[first];
        float next = d[last];
        // Walking backwards gives each zero step the sign of the nearest non-zero step to its
        // right. For 0 1 2 2 2 2 1 the steps + + 0 0 0 - become + + - - - -.
        for (size_t i = last; i-- > first;) {
            if (d[i] == 0.0f)
                d[i] = next;
            else
                next = d[i];
        }
        for (size_t i = last + 1; i < d.size(); i++)
            d[i] = d[last];
    }

    // After the fill, a change from + to - falls on the first sample of a plateau. In the series
    // above that is index 2; the run from 2 to 5 then moves the mark to (2 + 5) / 2 = 3.
    for (size_t i = 0; i + 2 < m; i++)
        if (d[i + 1] - d[i] < 0.0f)
            mask[i + 1] = true;
    for (size_t i = 0; i < m; i++)
        if (is_plus_inf(x[i]))
            mask[i] = true;

    // A flat crest counts once, at its middle sample (the left one of two middles).
    size_t a = 0;
    while (a < m) {
        size_t b = a;
        while (b + 1 < m && x[b + 1] == x[a] && !is_plus_inf(x[a]))
            b++;
        if (b > a && mask[a]) {
            mask[a] = false;
            mask[b] = false;
            mask[(a + b) / 2] = true;
        }
        a = b + 1;
    }
    return mask;
}

// Columns lie one after another, so column c starts at element c * rows. The result is independent
// of the array and may be altered freely.
std::vector<float> column_copy(const accdsp_Array_t *array, int32_t column)
{
    const int32_t rows = array->size[0];
    const float *start = array->data + static_cast<ptrdiff_t>(column) * rows;
    return std::vector<float>(start, start + rows);
}

} // namespace

std::vector<bool> accdsp_Local_Max(const std::vector<float> &x)
{
    std::vector<bool> mask(x.size(), false);
    if (x.size() <= 2)
        return mask;
    std::vector<float> kept;
    std::vector<size_t> where;
    kept.reserve(x.size());
    where.reserve(x.size());
    // NaN samples are left out so that their neighbours meet directly, and where[] maps each kept
    // sample back to its own index. In 0 NaN 2 NaN 1 the 2 is a peak, marked at index 2.
    for (size_t i = 0; i < x.size(); i++) {
        if (!accdsp_Is_NaN(x[i])) {
            kept.push_back(x[i]);
            where.push_back(i);
        }
    }
    const std::vector<bool> kept_mask = local_max_finite(kept);
    for (size_t i = 0; i < kept.size(); i++)
        mask[where[i]] = kept_mask[i];
    return mask;
}

std::vector<bool> accdsp_Find_Peaks(const std::vector<float> &x)
{
    std::vector<bool> mask = accdsp_Local_Max(x);
    const size_t n = x.size();
    if (n >= 2) {
        // An end sample has one neighbour, so it must be strictly higher than that one.
        // Comparisons with NaN are false, so a NaN beside an end leaves it unmarked here.
        if (x[0] > x[1])
            mask[0] = true;
        if (x[n - 1] > x[n - 2])
            mask[n - 1] = true;
    }
    return mask;
}

std::vector<double> accdsp_Bin_Peaks(const std::vector<float> &amplitudes, float bin_width,
                                     float range, float min_amplitude)
{
    // Evenly spaced edges 0 .. range, computed from both ends so that the last one is exact.
    const float steps_f = std::floor(range / bin_width + 0.5f);
    // Rounded to the nearest whole number: 8.5 / 0.25 gives 34 steps, hence 35 edges and 35 count
    // slots. A negative or NaN ratio gives no steps.
    const int32_t steps = steps_f > 0.0f ? static_cast<int32_t>(steps_f) : 0;
    std::vector<float> edges(static_cast<size_t>(steps) + 1);
    float last = static_cast<float>(steps) * bin_width;
    // Snaps the last edge to range when the two differ only by float rounding, at most range *
    // 2^-22.
    if (std::fabs(range - last) <= std::fabs(range) * std::ldexp(1.0f, -22))
        last = range;
    const int32_t count_edges = steps + 1;
    for (int32_t k = 0; k < count_edges; k++) {
        if (count_edges % 2 == 1 && k == steps / 2)
            edges[k] = last / 2.0f;
        else if (k < count_edges / 2)
            edges[k] = static_cast<float>(k) * bin_width;
        else
            edges[k] = last - static_cast<float>(steps - k) * bin_width;
    }
    edges[0] = 0.0f;
    edges[steps] = last;

    std::vector<double> count(static_cast<size_t>(steps) + 1, 0.0);
    for (float a : amplitudes) {
        // Tested before the threshold, so anything at or above range, infinity included, lands in
        // the top bin. NaN fails both comparisons and is dropped.
        if (a >= range) {
            count[steps] += 1.0;
        } else if (a >= min_amplitude) {
            for (int32_t k = 1; k <= steps; k++) {
                // Bin k excludes its lower edge and includes its upper one: with 0.25 wide bins
                // 0.75 falls in bin 3, not 4. Zero fits no bin, so slot 0 stays empty whenever
                // there is at least one step.
                if (edges[k - 1] < a && a <= edges[k]) {
                    count[k] += 1.0;
                    break;
                }
            }
        }
    }
    return count;
}

void accdsp_Count_Peaks(std::vector<float> &window, std::vector<float> &history,
                        std::vector<float> &row, float bin_width, float range, float min_amplitude)
{
    const size_t n = window.size();
    std::vector<float> series;
    series.reserve(history.size() + n);
    // Negative samples become 0, so only upward movement is left to find. This overwrites both of
    // the caller's vectors; NaN is kept for the peak search to skip.
    for (float &v : history)
        if (!(v > 0.0f) && !accdsp_Is_NaN(v))
            v = 0.0f;
    for (float &v : window)
        if (!(v > 0.0f) && !accdsp_Is_NaN(v))
            v = 0.0f;
    series.insert(series.end(), history.begin(), history.end());
    series.insert(series.end(), window.begin(), window.end());

    const std::vector<bool> mask = accdsp_Find_Peaks(series);
    std::vector<size_t> positions; // 1-based
    std::vector<float> values;
    for (size_t i = 0; i < series.size(); i++) {
        if (mask[i]) {
            positions.push_back(i + 1);
            values.push_back(series[i]);
        }
    }
    if (positions.empty())
        return;

    // The second pass compares each peak with its neighbouring peaks, so a decaying run 4, 3, 2
    // after small ripples yields just the 4. A single peak has nothing to exceed and is never a
    // crest.
    const std::vector<bool> crest = accdsp_Find_Peaks(values);
    std::vector<float> amplitudes;
    for (size_t i = 0; i < values.size(); i++)
        if (crest[i] && positions[i] > n && positions[i] <= 2 * n)
            amplitudes.push_back(values[i]);

    const std::vector<double> count = accdsp_Bin_Peaks(amplitudes, bin_width, range, min_amplitude);
    for (size_t j = 0; j < row.size() && j < count.size(); j++)
        row[j] += static_cast<float>(count[j]);
}

void accdsp_Disturbance_Count(const accdsp_Array_t *window, accdsp_Array_t *history,
                              const accdsp_Array_t *base_counts, accdsp_Array_t *counts,
                              float bin_width, float range, float min_amplitude)
{
    accdsp_Ensure_Initialized();

    const float bins_f = std::trunc(range / bin_width);
    const int32_t bins = static_cast<int32_t>(bins_f);
    // Equals bins only while the fraction of range / bin_width is below one half, where truncating
    // here and rounding in accdsp_Bin_Peaks agree. For 8.5 / 0.25 both are 34, so the table needs
    // 69 rows.
    const int32_t centre = static_cast<int32_t>(2.0f * range / bin_width - bins_f);
    const int32_t rows = base_counts->size[0];
    const int32_t n = window->size[0];

    // Filled before the shape check, so an early return leaves the base counts in the result and
    // the history unshifted.
    accdsp_Array_Resize(counts, rows, 3);
    for (int32_t i = 0; i < rows * 3; i++)
        counts->data[i] = base_counts->data[i];
    // Tables of other shapes would send the row indices below out of bounds.
    if (bins < 1 || centre != bins || rows != 2 * bins + 1 || history->size[0] != 2 * n)
        return;

    auto count_direction = [&](int32_t column, int32_t step, bool negate, bool floor_at_one) {
        float *out = counts->data + static_cast<ptrdiff_t>(column) * rows;
        const float *base = base_counts->data + static_cast<ptrdiff_t>(column) * rows;
        std::vector<float> row(static_cast<size_t>(bins) + 1);
        // Slot j stands for row centre + step * j, so step -1 reads and writes the table upwards
        // from the centre. Both directions of an axis share only the centre row, which gains
        // nothing, so neither overwrites the other's counts.
        for (int32_t j = 0; j <= bins; j++)
            row[j] = base[centre + step * j];
        // Copies are needed because the steps below and accdsp_Count_Peaks change the samples,
        // while the history must later be shifted unaltered.
        std::vector<float> win = column_copy(window, column);
        std::vector<float> hist = column_copy(history, column);
        float threshold = min_amplitude;
        if (negate) {
            for (float &v : win)
                v = -v;
            for (float &v : hist)
                v = -v;
        }
        if (floor_at_one) {
            for (float &v : win)
                if (v < 1.0f)
                    v = 1.0f;
            for (float &v : hist)
                if (v < 1.0f)
                    v = 1.0f;
            // The threshold moves up with the floor, but bins still measure the full value: with
            // 0.5 a Z crest of 1.5 g just counts, in bin 6, row 40.
            threshold = min_amplitude + 1.0f;
        }
        accdsp_Count_Peaks(win, hist, row, bin_width, range, threshold);
        for (int32_t j = 0; j <= bins; j++)
            out[centre + step * j] = row[j];
    };

    count_direction(0, 1, false, false);
    count_direction(1, 1, false, false);
    count_direction(2, 1, false, true);
    count_direction(0, -1, true, false);
    count_direction(1, -1, true, false);

    // The history keeps the two newest windows as they came in.
    for (int32_t column = 0; column < 3; column++) {
        float *hist = history->data + static_cast<ptrdiff_t>(column) * 2 * n;
        const float *win = window->data + static_cast<ptrdiff_t>(column) * n;
        // Each element of the newer half is read before it is overwritten in the same pass, so no
        // spare buffer is needed. The window just received becomes the middle one at the next
        // call.
        for (int32_t i = 0; i < n; i++) {
            hist[i] = hist[n + i];
            hist[n + i] = win[i];
        }
    }
}
