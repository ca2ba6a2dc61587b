// The cellular network's time (AT+QLTS=1: the latest network-synchronised time, in UTC) as seconds
// since 1970, for main's network time synchronisation; 0 when the modem gives none, or a date or
// time with a field outside its calendar range (a garbled answer).
//
// No reset wait: a held port is just no time this round. Called on the main thread; the port is
// not owned; no state.
#pragma once

#include "interfaces.h"

class Cellular_Network_Time : public Time_Source_Iface {
public:
    explicit Cellular_Network_Time(AT_Drv_Iface *at);

    int64_t now() override;

private:
    AT_Drv_Iface *at;
};
