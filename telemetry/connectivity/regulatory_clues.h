// The best country code for the wifi regulatory region: the country that nearby access points
// advertise (the wifi scan's country scrape), else the country of the mobile network the modem is
// attached to, looked up by the serving cell's mobile country and network codes (AT+QENG
// "servingcell") in the installed cell database "/opt/vrd/cellDB.json" (a board path).
//
// The cell database is a JSON array (or object) of objects with the texts "mcc", "mnc" and "iso";
// the first element whose "mcc" and "mnc" equal the cell's texts decides, its "iso" upper-cased.
// A database that does not parse fails the lookup with a log line; nothing is thrown. A code from
// either source that is not two ASCII letters is no clue (logged): it would go to the regulatory
// tools as their argument.
//
// Runs on the network manager's thread; the AT port serialises its exchange with the main thread's
// users, with the 20 s wait while the port is held for a modem reset. Collaborators are not owned;
// no state.
#pragma once

#include "interfaces.h"

#include <string>

class Regulatory_Clues : public Reg_Scan_Iface {
public:
    static const char *const cell_db_path;

    Regulatory_Clues(Iw_Scrape_Country_Iface *wifi_scraper, AT_Drv_Iface *at);

    // 0 with code set from the first source that gives one; -1 with code unchanged.
    int country_code(std::string &code) override;
    int wifi_country(std::string &code);
    int cell_country(std::string &code);

private:
    Iw_Scrape_Country_Iface *wifi_scraper;
    AT_Drv_Iface *at;
};
