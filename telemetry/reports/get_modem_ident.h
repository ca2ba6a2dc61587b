// The modem-identity report source: the modem's IMEI and ICCID as {"Connection": {...}}.
//
// Each refresh asks the modem again through its identity port (which also writes the identity
// into the machine application's parameters) and keeps the document in its own record; generate
// refreshes and returns the document, or an empty text when the query failed. Start-up builds one
// over the AT channel and refreshes it once so that the machine's parameters learn the modem.
//
// Runs on the thread that calls it (main); no lock. The port is not owned.
#pragma once

#include "interfaces.h"
#include "report_entity.h"

class Get_Modem_Ident : public Report_Generator_Iface {
public:
    explicit Get_Modem_Ident(Modem_Ident_Iface *modem);

    // The port's result; the cached document is "null" after a failed query.
    int refresh();
    std::string generate(int *rc) override;

    std::string cached() const { return cache.payload(); }

private:
    Modem_Ident_Iface *modem;
    Report_Entity cache;
};
