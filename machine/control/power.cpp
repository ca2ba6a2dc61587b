#include "power.h"

#include <atomic>

namespace {

std::atomic<int> battery_type{BAT_TYPE_UNKNOWN};

} // namespace

int power_Battery_Type()
{
    return battery_type.load();
}

void power_Battery_Type_Set(int type)
{
    battery_type.store(type);
}
