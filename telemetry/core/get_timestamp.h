// Holder through which users fetch the agent's timestamp text from a Current_Time_Iface (an
// ISO8601_Time); main builds one for the IoT hub client (the Timestamp_Holder) and the command
// table's factory builds another. The source is not owned. Same threading as its source.
#pragma once

#include "interfaces.h"

class Get_Timestamp {
public:
    explicit Get_Timestamp(Current_Time_Iface *source);

    std::string timestamp();

private:
    Current_Time_Iface *source;
};

// A Get_Timestamp built over an ISO8601_Time.
using Timestamp_Holder = Get_Timestamp;
