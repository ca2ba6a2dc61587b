// The cellular signal strength, for the network manager's signal scan: AT+QCSQ (the RSSI in dBm of
// the serving system), else AT+CSQ (the rssi index 0 to 31, 99 for no reading), returned as
// {"Connection":{"SignalStrengthDbm":{"Current":n}}} and written into the machine application's
// Telemetry/CellSignalStrength on the +CSQ scale.
//
// The GSM answer of AT+QCSQ carries two fields and is refused as too short, as the modem family's
// protocol is read here; only the LTE system modes (CAT-M1, CAT-NB1, eMTC) give a reading through
// AT+QCSQ. On the AT+CSQ path Current is the rssi index, not dBm. A reading that is no integer is
// an unknown signal: 99 is written and the scan fails.
//
// Called on the network manager's thread; each call builds its own parameter client at the service
// address. The port is not owned; no state.
#pragma once

#include "interfaces.h"
#include "machine_service.h"

class Signal_Strength_Cell : public Signal_Strength_Iface {
public:
    explicit Signal_Strength_Cell(AT_Drv_Iface *at, const Service_Address &service = machine_service_address());

    // 0 with the document as out's payload; -1 with out untouched.
    int strength(Report_Entity &out) override;

    // An RSSI in dBm on the +CSQ scale: rssi / 2 + 56 (truncating), clamped to 0..31.
    static int to_csq(int rssi_dbm);

private:
    void write_strength(int value);

    AT_Drv_Iface *at;
    Service_Address service;
};
