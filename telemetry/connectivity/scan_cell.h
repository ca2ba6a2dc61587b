// The serving cell of the cellular modem (AT+QENG="servingcell") as the location report's
// "BaseStations" document: the cell's radio type, country and network codes, cell id, area code
// and signal.
//
// The modem's reply is one comma-separated line; fields are read by position: for the LTE forms
// (CAT-M, CAT-NB, eMTC) country 4, network 5, cell id 6 and tracking area 12 (hexadecimal), signal
// 13; for GSM country 3, network 4, area 5 and cell id 6 (hexadecimal), signal 10. A modem still
// searching, an unknown technology or a reply shorter than its form fails the scan.
//
// Runs on the main thread for the reports; blocks for one exchange (20 s more while the modem
// resets). The port is not owned; no state.
#pragma once

#include "interfaces.h"

class Scan_Cell : public Location_Iface {
public:
    explicit Scan_Cell(AT_Drv_Iface *at);

    // 0 with the document as out's payload; -1 with out untouched.
    int scan(Report_Entity &out) override;

private:
    AT_Drv_Iface *at;
};
