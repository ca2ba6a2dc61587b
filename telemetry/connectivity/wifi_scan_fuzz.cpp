// libFuzzer programs over the regulatory region's sources.
//
// fuzz_wifi_scan: the wifi scan's output through the installed awk filters (or a pass-through
// filter, so that the scrapes read the bytes as they are) and the access points' country that the
// regulatory clues take from it. Byte 0 picks the filters (even: installed, odd: pass-through); the
// rest is the text of "iw wlan0 scan". The board's sudo is a stand-in that prints the scan text;
// awk is the host's. Slow by nature: four child processes for each input.
//
// fuzz_cell_database (built with CELL_DATABASE): the input is the installed cell database, read for
// the serving cell of a simulated modem (mcc 310, mnc 410).
//
// The scrapes must not crash, their documents stay valid JSON with at most eight access points,
// and a country code that the clues hand out is two ASCII letters.
#include "fuzz_support.h"
#include "iw_scrape.h"
#include "regulatory_clues.h"
#include "report_entity.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

const std::string SERVING_CELL = "\r\n+QENG: \"servingcell\",\"NOCONN\",\"CAT-M\",\"FDD\",310,410,2CB7A0B,187,5110,"
                                 "12,3,3,2CB7,-94,-11,-65,10,-\r\n\r\nOK\r\n";

class Serving_Cell_Port : public AT_Drv_Iface {
public:
    int send(const std::string &, std::string &reply) override
    {
        reply = SERVING_CELL;
        return 0;
    }
    void set_hold(bool) override {}
};

class No_Country : public Iw_Scrape_Country_Iface {
public:
    int scrape_country(Report_Entity &) override { return -1; }
};

class Failing_Port : public AT_Drv_Iface {
public:
    int send(const std::string &, std::string &) override { return -1; }
    void set_hold(bool) override {}
};

void check_country(int rc, const std::string &code)
{
    if (rc == 0) {
        for (char c : code) {
            fuzz_Check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
        }
        fuzz_Check(code.size() == 2);
    }
}

#ifndef CELL_DATABASE
std::string installed_filter(const char *name)
{
    std::ifstream file(std::string(CONNECTIVITY_DATA_DIR) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    fuzz_Check(!text.str().empty());
    return text.str();
}

void lay_filters(bool installed)
{
    static const std::string access_points = installed_filter("wifi.awk");
    static const std::string country = installed_filter("wifiCountry.awk");
    const std::string pass = "{ print }\n";
    fuzz_Board_Root().write("/opt/vrd/wifi.awk", installed ? access_points : pass);
    fuzz_Board_Root().write("/opt/vrd/wifiCountry.awk", installed ? country : pass);
}
#endif

void setup_once()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    TempBoardRoot &root = fuzz_Board_Root();
    make_dirs(root.path("/tmp"));
    make_dirs(root.path("/usr/bin"));
    root.script("/usr/bin/sudo", "exec cat \"$BOARD_ROOT/scan.txt\"\n");
    fuzz_Check(symlink("/usr/bin/awk", root.path("/usr/bin/awk").c_str()) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    TempBoardRoot &root = fuzz_Board_Root();
    std::string code;
#ifdef CELL_DATABASE
    root.write(Regulatory_Clues::cell_db_path, std::string(reinterpret_cast<const char *>(data), size));
    No_Country no_country;
    Serving_Cell_Port cell;
    const int rc = Regulatory_Clues(&no_country, &cell).country_code(code);
    check_country(rc, code);
#else
    if (size < 1) {
        return 0;
    }
    lay_filters(data[0] % 2 == 0);
    root.write("/scan.txt", std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    Iw_Scrape scrape;
    Report_Entity points;
    if (scrape.scrape_bssids(points) == 0) {
        const nlohmann::json document = nlohmann::json::parse(points.payload());
        fuzz_Check(document["WifiAccessPoints"].is_array() && document["WifiAccessPoints"].size() <= 8);
    }
    Failing_Port no_cell;
    const int rc = Regulatory_Clues(&scrape, &no_cell).country_code(code);
    check_country(rc, code);
#endif
    return 0;
}
