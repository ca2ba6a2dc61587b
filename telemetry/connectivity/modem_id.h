// The modem's identity: IMEI (AT+GSN), ICCID (AT+QCCID), model (AT+GMM) and firmware (AT+QGMR),
// written into the machine application's Telemetry parameters (IMEI, ICCID, ModemModel,
// ModemFirmware) and returned as {"Connection":{"ICCID":...,"IMEI":...}} for the reports.
//
// Replies are read by fixed offsets that assume no echo. A model other than the accepted ones is
// written as "UNKNOWN_MODEL", the value the machine application's ModemModel list has for it. A
// failed parameter write is logged and does not fail the query.
//
// Called on the main thread (start-up and each operational report); each call builds its own
// parameter client at the service address. The port is not owned.
#pragma once

#include "interfaces.h"
#include "machine_service.h"

class Modem_Id : public Modem_Ident_Iface {
public:
    explicit Modem_Id(AT_Drv_Iface *at, const Service_Address &service = machine_service_address());

    // 0 with the document as out's payload; -1 with out untouched.
    int identify(Report_Entity &out) override;

private:
    AT_Drv_Iface *at;
    Service_Address service;
};
