#include "scan_cell.h"

#include "json_text.h"
#include "log.h"
#include "modem_exchange.h"
#include "report_entity.h"
#include "serving_cell.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace {

constexpr size_t LTE_TOKENS = 14;
constexpr size_t GSM_TOKENS = 11;

const Serving_Cell_Texts scan_texts{"Cell scan found SEARCH. Retry later.", "Cell scan found tokens",
                                    "Cell scan too few tokens."};

long long hex_field(const std::string &token)
{
    return std::strtoll(token.c_str(), nullptr, 16);
}

} // namespace

Scan_Cell::Scan_Cell(AT_Drv_Iface *port) : at(port)
{
}

int Scan_Cell::scan(Report_Entity &out)
{
    Serving_Cell serving;
    if (serving_cell_query(at, scan_texts, LTE_TOKENS, GSM_TOKENS, serving) != 0) {
        return -1;
    }
    const std::vector<std::string> &tokens = serving.fields;
    const bool lte = serving.lte;
    nlohmann::json cell;
    nlohmann::json stations;
    if (lte) {
        stations["RadioType"] = "lte";
        stations["MobileCountryCode"] = modem_leading_int(serving.country());
        stations["MobileNetworkCode"] = modem_leading_int(serving.network());
        cell["CellId"] = hex_field(tokens[6]);
        cell["LocationAreaCode"] = hex_field(tokens[12]);
        cell["SignalStrengthDbm"] = modem_leading_int(tokens[13]);
    } else {
        stations["RadioType"] = "gsm";
        stations["MobileCountryCode"] = modem_leading_int(serving.country());
        stations["MobileNetworkCode"] = modem_leading_int(serving.network());
        cell["LocationAreaCode"] = hex_field(tokens[5]);
        cell["CellId"] = hex_field(tokens[6]);
        cell["SignalStrengthDbm"] = modem_leading_int(tokens[10]);
    }
    stations["InRange"] = nlohmann::json::array({cell});
    nlohmann::json document;
    document["BaseStations"] = stations;
    std::string text = json_text(document);
    log_Syslog(LOG_DEBUG, lte ? "Cell scan lte built <%s>" : "Cell scan gsm built <%s>", text.c_str());
    out.set_payload(text);
    return 0;
}
