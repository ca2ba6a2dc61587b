// libFuzzer programs over the regulatory region's sources.
//
// fuzz_wifi_scan: what the scan's filters printed, read by the scrapes as they read the filters'
// output files (the access points' document), and the access points' country that the regulatory
// clues take from it. The input is the filters' output; the scan and the filters themselves are
// outside programs and stay out of the loop, which runs in process at tens of thousands of inputs
// a minute.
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
// The country scrape over the input, as the scraper gives it to the clues.
class Filtered_Country : public Iw_Scrape_Country_Iface {
public:
    explicit Filtered_Country(const std::string &filtered) : text(filtered) {}
    int scrape_country(Report_Entity &out) override { return iw_scrape_country_line(text, out); }

private:
    const std::string &text;
};
#endif

void setup_once()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    fuzz_Board_Root();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    std::string code;
#ifdef CELL_DATABASE
    TempBoardRoot &root = fuzz_Board_Root();
    root.write(Regulatory_Clues::cell_db_path, std::string(reinterpret_cast<const char *>(data), size));
    No_Country no_country;
    Serving_Cell_Port cell;
    const int rc = Regulatory_Clues(&no_country, &cell).country_code(code);
    check_country(rc, code);
#else
    const std::string filtered(reinterpret_cast<const char *>(data), size);
    Report_Entity points;
    if (iw_scrape_points(filtered, points) == 0) {
        const nlohmann::json document = nlohmann::json::parse(points.payload());
        fuzz_Check(document["WifiAccessPoints"].is_array() && document["WifiAccessPoints"].size() <= 8);
    }
    Filtered_Country country(filtered);
    Failing_Port no_cell;
    const int rc = Regulatory_Clues(&country, &no_cell).country_code(code);
    check_country(rc, code);
#endif
    return 0;
}
