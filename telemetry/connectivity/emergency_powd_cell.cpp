#include "emergency_powd_cell.h"

#include "log.h"

Emergency_Powd_Cell::Emergency_Powd_Cell(AT_Drv_Iface *port) : at(port)
{
}

void Emergency_Powd_Cell::power_down()
{
    std::string reply;
    if (at->send("AT+QPOWD=1\r", reply) != 0) {
        log_Syslog(LOG_ERR, "Write +QPOWD to cell device failed.");
    }
}
