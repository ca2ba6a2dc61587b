// The wifi scan scraper: runs the system's wifi scan ("sudo iw wlan0 scan") and hands its output to
// an installed awk filter, then reads what the filter printed.
//
//   scrape_bssids:  filter "/opt/vrd/wifi.awk", output "/tmp/scrapedFile": one access point a
//                   line, "bssid,frequency,signal", in the order to report; up to 8 are reported as
//                   {"WifiAccessPoints":[{"Bssid":...,"Frequency":...,"SignalStrengthRssi":...}]}.
//   scrape_country: filter "/opt/vrd/wifiCountry.awk", output "/tmp/scrapedCountry": the country
//                   code the access points advertise on the first line, as {"CountryCode":...}.
//
// The two commands run as argument vectors through the command runner, joined by this class: the
// scan's output goes through a file of the agent's own folder (agent_folder.h) that awk reads; no
// shell line is built. Every path is a board path resolved under the board root. The output files
// are rewritten by every scan and left in place; a link planted under their names is not followed.
// A failed command gives its exit status in the form the shell reports it (256 times the exit code;
// 127 for a command that could not be started). Each command has a time limit: a scan still running
// after scan_limit_ms (30 s by default), or a filter after 10 s, is killed, and the scrape fails
// with the status of a killed command (128 + 9).
//
// The access-point scrape runs on the main thread, the country scrape on the network manager's
// thread; each uses its own files. No state but the scan's time limit; blocks for the scan's duration.
#pragma once

#include "interfaces.h"

enum {
    IW_SCAN_LIMIT_MS = 30000,
    IW_FILTER_LIMIT_MS = 10000,
};

class Iw_Scrape : public Iw_Scrape_BSSID_Iface, public Iw_Scrape_Country_Iface {
public:
    explicit Iw_Scrape(int scan_limit_ms = IW_SCAN_LIMIT_MS);

    // 0 with the document; 1 fewer than two access points; -1 the output file does not open; -2 a
    // line lacks a field; else the failed command's status. out is changed only on 0.
    int scrape_bssids(Report_Entity &out) override;
    // 0 with the document; -1 the output file does not open or is empty; else the failed command's
    // status.
    int scrape_country(Report_Entity &out) override;

private:
    int scan_limit_ms;
};

// The documents from a filter's output, as the scrapes above make them from the file the filter
// wrote (the same results but those of the scan and the file).
int iw_scrape_points(const std::string &filtered, Report_Entity &out);
int iw_scrape_country_line(const std::string &filtered, Report_Entity &out);
