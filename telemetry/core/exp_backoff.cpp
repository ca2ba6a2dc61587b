#include "exp_backoff.h"

#include <cmath>
#include <limits>
#include <random>

namespace {

constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

// initial x 2^count, or initial x count, where a result beyond the int64 range counts as the
// largest value (it is capped below anyway), so no conversion or product overflows.
int64_t base_delay(int64_t initial, int32_t count, bool linear)
{
    if (linear) {
        int64_t product = 0;
        if (__builtin_mul_overflow(initial, static_cast<int64_t>(count), &product)) {
            return (initial < 0) != (count < 0) ? std::numeric_limits<int64_t>::min() : kLargest;
        }
        return product;
    }
    double power = static_cast<double>(initial) * std::pow(2.0, static_cast<double>(count));
    // 2^63 is the first double past the int64 range.
    if (std::isnan(power) || power >= 9223372036854775808.0) {
        return kLargest;
    }
    if (power < -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(power);
}

} // namespace

Exp_Backoff::Exp_Backoff(int64_t initial_delay, int64_t max_delay, int flags)
    : current(initial_delay), max(max_delay), initial(initial_delay), reset_at_max((flags & BACKOFF_RESET_AT_MAX) != 0),
      jitter((flags & BACKOFF_JITTER) != 0), cap((flags & BACKOFF_CAP_AT_MAX) != 0), linear((flags & BACKOFF_LINEAR) != 0)
{
}

int64_t Exp_Backoff::next()
{
    if (count < std::numeric_limits<int32_t>::max()) {
        count += 1;
    }
    int64_t limit = cap ? max : kLargest;
    int64_t delay = base_delay(initial, count, linear);
    if (delay > limit) {
        delay = limit;
    }
    if (reset_at_max && delay == limit) {
        count = 0;
    }
    if (jitter && delay > 0) {
        std::random_device device("default");
        std::mt19937_64 generator(device());
        std::uniform_int_distribution<int64_t> draw(0, delay);
        delay = draw(generator);
    }
    current = delay;
    return delay;
}

int64_t Exp_Backoff::get()
{
    return current;
}

void Exp_Backoff::reset()
{
    count = 0;
    current = initial;
}
