#include "monotonic_time.h"

#include "clock.h"

int64_t Monotonic_Time::now()
{
    return static_cast<int64_t>(clock_Monotonic_ns() / 1000000000ull);
}
