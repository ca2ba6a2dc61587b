// Holder through which users fetch the agent's timestamp text from a Current_Time_Iface (an
// ISO8601_Time); the agent's composition builds one (the Timestamp_Holder) for the cloud link and
// its command handlers. It is itself a Current_Time_Iface. The source is not owned. Same threading
// as its source (an ISO8601_Time: any thread).
#pragma once

#include "interfaces.h"

class Get_Timestamp : public Current_Time_Iface {
public:
    explicit Get_Timestamp(Current_Time_Iface *source);

    std::string timestamp() override;

private:
    Current_Time_Iface *source;
};

// A Get_Timestamp built over an ISO8601_Time.
using Timestamp_Holder = Get_Timestamp;
