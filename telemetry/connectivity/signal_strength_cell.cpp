#include "signal_strength_cell.h"

#include "json_text.h"
#include "log.h"
#include "modem_exchange.h"
#include "parameter_client.h"
#include "report_entity.h"

#include <nlohmann/json.hpp>

#include <algorithm>

Signal_Strength_Cell::Signal_Strength_Cell(AT_Drv_Iface *port, const Service_Address &address)
    : at(port), service(address)
{
}

int Signal_Strength_Cell::to_csq(int rssi_dbm)
{
    return std::clamp(rssi_dbm / 2 + 56, 0, 31);
}

void Signal_Strength_Cell::write_strength(int value)
{
    Parameter_Client client(service);
    std::string err;
    if (client.writer().write(err, "/parameters/Telemetry/CellSignalStrength", std::to_string(value)) != 0) {
        log_Syslog(LOG_ERR, "Failed to write CellSignalStrength parameter");
    }
}

int Signal_Strength_Cell::strength(Report_Entity &out)
{
    int value = 99;
    nlohmann::json document;
    std::string reply;
    if (modem_exchange(at, "AT+QCSQ\r", reply) != 0) {
        return -1;
    }
    if (reply.find("+QCSQ: ") != std::string::npos) {
        std::string rest = reply.size() > 9 ? reply.substr(9) : std::string();
        if (rest.find("NOSERVICE") != std::string::npos) {
            log_Syslog(LOG_INFO, "Signal strength scan no service");
            return -1;
        }
        std::vector<std::string> tokens = modem_split(rest);
        if (tokens.size() < 4) {
            log_Syslog(LOG_ERR, "Signal strength scan (+qcsq) too few tokens.");
            return -1;
        }
        const std::string &mode = tokens[0];
        bool lte = mode == "\"CAT-M1\"" || mode == "\"CAT-NB1\"" || mode == "\"eMTC\"";
        if (!lte && mode != "\"GSM\"") {
            log_Syslog(LOG_ERR, "Signal strength scan +qcsq unknown response <%s>. Aborting", rest.c_str());
            return -1;
        }
        int rssi = 0;
        if (!modem_int(tokens[1], rssi)) {
            // No reading is an unknown signal, never the best one.
            log_Syslog(LOG_ERR, "Signal strength scan +qcsq unreadable signal <%s>", tokens[1].c_str());
            write_strength(99);
            return -1;
        }
        document["Connection"]["SignalStrengthDbm"]["Current"] = rssi;
        value = to_csq(rssi);
        if (lte) {
            log_Syslog(LOG_DEBUG, "Signal strength scan  built <%s>", json_text(document).c_str());
        }
    } else {
        if (modem_exchange(at, "AT+CSQ\r", reply) != 0) {
            return -1;
        }
        if (reply.find("+CSQ: ") == std::string::npos) {
            log_Syslog(LOG_INFO, "Signal strength scan +csq bad response <%s>.", reply.c_str());
            return -1;
        }
        std::string rest = reply.size() > 7 ? reply.substr(7) : std::string();
        std::vector<std::string> tokens = rest.empty() ? std::vector<std::string>() : modem_split(rest);
        std::string listing;
        for (size_t i = 0; i < tokens.size(); ++i) {
            listing += std::to_string(i) + ") " + tokens[i] + "\n";
        }
        log_Syslog(LOG_DEBUG, "Signal strength scan found tokens <%s>", listing.c_str());
        if (tokens.empty()) {
            log_Syslog(LOG_ERR, "Signal strength scan (+csq) too few tokens.");
            return -1;
        }
        int n = 0;
        if (!modem_int(tokens[0], n)) {
            log_Syslog(LOG_ERR, "Signal strength scan +csq unreadable signal <%s>", tokens[0].c_str());
            write_strength(99);
            return -1;
        }
        document["Connection"]["SignalStrengthDbm"]["Current"] = n;
        value = n;
    }

    write_strength(value);
    out.set_payload(json_text(document));
    reply.clear();
    return 0;
}
