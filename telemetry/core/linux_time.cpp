#include "linux_time.h"

#include <ctime>

int64_t Linux_Time::now()
{
    timespec wall{};
    if (clock_gettime(CLOCK_REALTIME, &wall) != 0) {
        return 0;
    }
    return static_cast<int64_t>(wall.tv_sec);
}
