// The modem's network registration (AT+CREG?), for the network manager's registration check:
// {"CellRegistrationStatus": text} with the 3GPP state's text, written into the machine
// application's Telemetry/CellRegistrationStatus when it differs from the text last written.
//
// The last text written successfully is one process-wide value (empty at start). A registration
// state that is not a number fails the check (-1, nothing written) instead of ending the agent.
//
// Called on the network manager's thread; the last-written text has its own lock all the same,
// held across the parameter write so that two checks never write one change twice.
// Each call builds its own parameter client at the service address. The port is not owned.
#pragma once

#include "interfaces.h"
#include "machine_service.h"

class Modem_Reg : public Tower_Reg_Iface {
public:
    explicit Modem_Reg(AT_Drv_Iface *at, const Service_Address &service = machine_service_address());

    // 0 with the document in out; -1 (out untouched).
    int registration(std::string &out) override;

    // The text of a +CREG state number ("Unknown" for any number outside the table).
    static const char *state_text(int stat);
    // The process-wide last text written, and its reset (tests).
    static std::string last_written();
    static void forget_last_written();

private:
    AT_Drv_Iface *at;
    Service_Address service;
};
