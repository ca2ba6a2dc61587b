#include "regulatory_clues.h"

#include "boardroot.h"
#include "json_error.h"
#include "log.h"
#include "report_entity.h"
#include "serving_cell.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <sstream>

namespace {

constexpr size_t LTE_TOKENS = 6;
constexpr size_t GSM_TOKENS = 5;

const Serving_Cell_Texts cell_texts{"Regulatory cell scan got SEARCH. Retry later.", "Regulatory cell scan found tokens",
                                    "Regulatory cell scan-- too few tokens."};

bool text_member_equals(const nlohmann::json &element, const char *name, const std::string &value)
{
    auto found = element.find(name);
    return found != element.end() && found->is_string() && found->get<std::string>() == value;
}

// A code that may go to the regulatory tools: two ASCII letters, as ISO 3166 names countries.
// Access points advertise whatever their owners set, and the database is a file on the board.
bool country_code_usable(const std::string &code)
{
    return code.size() == 2 && std::isalpha(static_cast<unsigned char>(code[0])) != 0 &&
           std::isalpha(static_cast<unsigned char>(code[1])) != 0 && static_cast<unsigned char>(code[0]) < 0x80 &&
           static_cast<unsigned char>(code[1]) < 0x80;
}

} // namespace

const char *const Regulatory_Clues::cell_db_path = "/opt/vrd/cellDB.json";

Regulatory_Clues::Regulatory_Clues(Iw_Scrape_Country_Iface *scraper, AT_Drv_Iface *port)
    : wifi_scraper(scraper), at(port)
{
}

int Regulatory_Clues::country_code(std::string &code)
{
    if (wifi_country(code) == 0) {
        return 0;
    }
    return cell_country(code) == 0 ? 0 : -1;
}

int Regulatory_Clues::wifi_country(std::string &code)
{
    Report_Entity scan;
    if (wifi_scraper->scrape_country(scan) != 0) {
        return -1;
    }
    const std::string text = scan.payload();
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &e) {
        log_Syslog(LOG_ERR, "Exception when trying to parse wifi country doc <%s>. Id: %d, At byte: %lu, Message: %s",
                   text.c_str(), e.id, static_cast<unsigned long>(json_error_byte(e)), e.what());
        return -1;
    }
    if (!document.is_object() || !document.contains("CountryCode") || !document["CountryCode"].is_string()) {
        log_Syslog(LOG_ERR, "Failed to find CountryCode key in wifi scan result");
        return -1;
    }
    const std::string found = document["CountryCode"].get<std::string>();
    if (!country_code_usable(found)) {
        log_Syslog(LOG_ERR, "Wifi scan country <%s> is not a country code", found.c_str());
        return -1;
    }
    code = found;
    return 0;
}

int Regulatory_Clues::cell_country(std::string &code)
{
    Serving_Cell serving;
    if (serving_cell_query(at, cell_texts, LTE_TOKENS, GSM_TOKENS, serving) != 0) {
        return -1;
    }
    const std::string mcc = serving.country();
    const std::string mnc = serving.network();

    std::ifstream file(boardroot_Path(cell_db_path), std::ios::binary);
    if (!file) {
        log_Syslog(LOG_ERR, "Failed to open cellDB file: %s", cell_db_path);
        return -1;
    }
    log_Syslog(LOG_INFO, "Opened cellDB: %s", cell_db_path);
    std::stringstream text;
    text << file.rdbuf();
    file.close();
    nlohmann::json database;
    try {
        database = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception &e) {
        log_Syslog(LOG_ERR, "Exception when trying to parse cellDB <%s>. Id: %d, At byte: %lu, Message: %s",
                   cell_db_path, e.id, static_cast<unsigned long>(json_error_byte(e)), e.what());
        return -1;
    }
    if (database.is_null()) {
        log_Syslog(LOG_ERR, "Null json pointer after parse");
        return -1;
    }
    if (!database.is_array() && !database.is_object()) {
        return -1;
    }
    for (const nlohmann::json &element : database) {
        if (!element.is_object() || !text_member_equals(element, "mcc", mcc) ||
            !text_member_equals(element, "mnc", mnc)) {
            continue;
        }
        auto iso = element.find("iso");
        if (iso == element.end() || !iso->is_string()) {
            log_Syslog(LOG_ERR, "Found iso <%s> for mcc/mnc: <%s>/<%s>, but \"iso\" field missing", code.c_str(),
                       mcc.c_str(), mnc.c_str());
            return -1;
        }
        std::string found = iso->get<std::string>();
        for (char &c : found) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        if (!country_code_usable(found)) {
            log_Syslog(LOG_ERR, "Found iso <%s> for mcc/mnc: <%s>/<%s>, but it is not a country code", found.c_str(),
                       mcc.c_str(), mnc.c_str());
            return -1;
        }
        code = found;
        log_Syslog(LOG_INFO, "Found iso <%s> for mcc/mnc: <%s>/<%s>", code.c_str(), mcc.c_str(), mnc.c_str());
        return 0;
    }
    return -1;
}
