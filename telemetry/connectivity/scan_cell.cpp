#include "scan_cell.h"

#include "json_text.h"
#include "log.h"
#include "modem_exchange.h"
#include "report_entity.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace {

constexpr size_t LTE_TOKENS = 14;
constexpr size_t GSM_TOKENS = 11;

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
    std::string reply;
    if (modem_exchange(at, "AT+QENG=\"servingcell\"\r", reply) != 0) {
        return -1;
    }
    if (reply.find("SEARCH") != std::string::npos) {
        log_Syslog(LOG_ERR, "Cell scan found SEARCH. Retry later.");
        return -1;
    }
    std::vector<std::string> tokens = modem_split(reply);
    std::string listing;
    for (size_t i = 0; i < tokens.size(); ++i) {
        listing += std::to_string(i) + ") " + tokens[i] + "\n";
    }
    log_Syslog(LOG_DEBUG, "Cell scan found tokens <%s>", listing.c_str());
    if (tokens.size() < 3) {
        log_Syslog(LOG_ERR, "Cell scan too few tokens.");
        return -1;
    }

    const std::string &technology = tokens[2];
    bool lte = technology == "\"CAT-M\"" || technology == "\"CAT-NB\"" || technology == "\"eMTC\"";
    bool gsm = technology == "\"GSM\"";
    if (!lte && !gsm) {
        log_Syslog(LOG_ERR, "Cell scan unknown network type <%s>. Aborting", technology.c_str());
        return -1;
    }
    if (tokens.size() < (lte ? LTE_TOKENS : GSM_TOKENS)) {
        log_Syslog(LOG_ERR, "Cell scan too few tokens.");
        return -1;
    }
    nlohmann::json cell;
    nlohmann::json stations;
    if (lte) {
        stations["RadioType"] = "lte";
        stations["MobileCountryCode"] = modem_leading_int(tokens[4]);
        stations["MobileNetworkCode"] = modem_leading_int(tokens[5]);
        cell["CellId"] = hex_field(tokens[6]);
        cell["LocationAreaCode"] = hex_field(tokens[12]);
        cell["SignalStrengthDbm"] = modem_leading_int(tokens[13]);
    } else {
        stations["RadioType"] = "gsm";
        stations["MobileCountryCode"] = modem_leading_int(tokens[3]);
        stations["MobileNetworkCode"] = modem_leading_int(tokens[4]);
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
