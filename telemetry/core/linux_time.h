// Wall-clock seconds since the Unix epoch, 64-bit so the count stays right past 2038.
//
// Follows changes of the system clock (the agent may set it from network time). Used by the
// timestamps and the application state's start stamp. Any thread; no state.
#pragma once

#include "interfaces.h"

class Linux_Time : public Time_Source_Iface {
public:
    int64_t now() override;
};
