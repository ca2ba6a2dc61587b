#include "expiration_time.h"

Expiration_Time::Expiration_Time(Time_Source_Iface *time_source) : clock(time_source)
{
}

bool Expiration_Time::expired(int64_t deadline)
{
    return deadline <= clock->now();
}
