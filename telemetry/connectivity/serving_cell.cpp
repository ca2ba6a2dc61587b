#include "serving_cell.h"

#include "log.h"
#include "modem_exchange.h"

#include <algorithm>
#include <utility>

int serving_cell_query(AT_Drv_Iface *at, const Serving_Cell_Texts &texts, size_t lte_fields, size_t gsm_fields,
                       Serving_Cell &cell)
{
    std::string reply;
    if (modem_exchange(at, "AT+QENG=\"servingcell\"\r", reply) != 0) {
        return -1;
    }
    if (reply.find("SEARCH") != std::string::npos) {
        log_Syslog(LOG_ERR, "%s", texts.searching);
        return -1;
    }
    std::vector<std::string> fields = modem_split(reply);
    std::string listing;
    for (size_t i = 0; i < fields.size(); ++i) {
        listing += std::to_string(i) + ") " + fields[i] + "\n";
    }
    log_Syslog(LOG_DEBUG, "%s <%s>", texts.fields, listing.c_str());
    if (fields.size() < 3) {
        log_Syslog(LOG_ERR, "%s", texts.too_few);
        return -1;
    }
    const std::string &radio = fields[2];
    bool lte = radio == "\"CAT-M\"" || radio == "\"CAT-NB\"" || radio == "\"eMTC\"";
    if (!lte && radio != "\"GSM\"") {
        log_Syslog(LOG_ERR, "Cell scan unknown network type <%s>. Aborting", radio.c_str());
        return -1;
    }
    // The codes' fields are always needed, whatever the reader asks for.
    size_t needed = lte ? std::max<size_t>(lte_fields, 6) : std::max<size_t>(gsm_fields, 5);
    if (fields.size() < needed) {
        log_Syslog(LOG_ERR, "%s", texts.too_few);
        return -1;
    }
    cell.lte = lte;
    cell.fields = std::move(fields);
    return 0;
}
