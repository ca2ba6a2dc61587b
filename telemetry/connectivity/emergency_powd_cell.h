// The modem's emergency power-down (AT+QPOWD=1), the power-down hook that start-up hands to the
// change-notification receiver. The port is not owned; no state; any thread.
#pragma once

#include "interfaces.h"

class Emergency_Powd_Cell : public Power_Down_Cell_Iface {
public:
    explicit Emergency_Powd_Cell(AT_Drv_Iface *at);

    void power_down() override;

private:
    AT_Drv_Iface *at;
};
