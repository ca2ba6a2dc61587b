#include "get_modem_ident.h"

#include "json_error.h"
#include "log.h"

#include <nlohmann/json.hpp>

Get_Modem_Ident::Get_Modem_Ident(Modem_Ident_Iface *modem_port) : modem(modem_port)
{
}

int Get_Modem_Ident::refresh()
{
    Report_Entity working;
    nlohmann::json value;
    int rc = modem->identify(working);
    if (rc != 0) {
        log_Syslog(LOG_ERR, "Modem ident did not return successfully <%d>", rc);
    } else {
        std::string text = working.payload();
        log_Syslog(LOG_DEBUG, "Get ident <%s>", text.c_str());
        try {
            nlohmann::json parsed = nlohmann::json::parse(text);
            if (parsed.is_object()) {
                for (auto member = parsed.begin(); member != parsed.end(); ++member) {
                    value[member.key()] = member.value();
                }
            }
        } catch (const nlohmann::json::exception &e) {
            log_Syslog(LOG_ERR, "Modem ident not JSON <%s>. Id: %d, At byte: %lu, Message: %s", text.c_str(), e.id,
                       static_cast<unsigned long>(json_error_byte(e)), e.what());
            rc = -1;
        }
    }
    cache.clear();
    cache.set_payload(value.dump());
    log_Syslog(LOG_DEBUG, "Modem Ident report <%s>", cache.payload().c_str());
    return rc;
}

std::string Get_Modem_Ident::generate(int *rc)
{
    int result = refresh();
    if (rc) {
        *rc = result;
    }
    return result == 0 ? cache.payload() : std::string();
}
