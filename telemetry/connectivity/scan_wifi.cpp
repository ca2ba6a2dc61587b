#include "scan_wifi.h"

Scan_Wifi::Scan_Wifi(Iw_Scrape_BSSID_Iface *bssids) : scraper(bssids)
{
}

int Scan_Wifi::scan(Report_Entity &out)
{
    return scraper->scrape_bssids(out);
}
