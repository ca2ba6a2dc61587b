#include "get_timestamp.h"

Get_Timestamp::Get_Timestamp(Current_Time_Iface *time_text) : source(time_text)
{
}

std::string Get_Timestamp::timestamp()
{
    return source->timestamp();
}
