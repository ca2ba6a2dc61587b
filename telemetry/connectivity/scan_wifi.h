// The wifi access points as a location scan: the access-point scrape behind the same port as the
// cell scan, its result and payload unchanged. The scraper is not owned; no state.
#pragma once

#include "interfaces.h"

class Scan_Wifi : public Location_Iface {
public:
    explicit Scan_Wifi(Iw_Scrape_BSSID_Iface *scraper);

    int scan(Report_Entity &out) override;

private:
    Iw_Scrape_BSSID_Iface *scraper;
};
