#include "modem_id.h"

#include "json_text.h"
#include "log.h"
#include "modem_exchange.h"
#include "parameter_client.h"
#include "report_entity.h"

#include <nlohmann/json.hpp>

namespace {

const char *const accepted_models[] = {"BG95", "BG96", "BG95-M3"};

// The ModemModel value of a model the agent does not know.
const char *const unknown_model = "UNKNOWN_MODEL";

} // namespace

Modem_Id::Modem_Id(AT_Drv_Iface *port, const Service_Address &address) : at(port), service(address)
{
}

int Modem_Id::identify(Report_Entity &out)
{
    Parameter_Client client(service);
    Settings_Writer_Iface &writer = client.writer();
    nlohmann::json document;
    std::string reply;
    std::string err;

    if (modem_exchange(at, "AT+GSN\r", reply) != 0) {
        return -1;
    }
    if (reply.size() <= 13) {
        log_Syslog(LOG_ERR, "Write +GSN short response. <%s>.", reply.c_str());
        return -1;
    }
    std::string imei = modem_line_from(reply, 2);
    document["Connection"]["IMEI"] = imei;
    if (writer.write(err, "/parameters/Telemetry/IMEI", imei) != 0) {
        log_Syslog(LOG_ERR, "Failed to write IMEI parameter");
    }

    reply.clear();
    if (modem_exchange(at, "AT+QCCID\r", reply) != 0) {
        return -1;
    }
    if (reply.find("+QCCID: ") == std::string::npos) {
        log_Syslog(LOG_ERR, "+QCCID response not found. <%s>.", reply.c_str());
        return -1;
    }
    std::string iccid = modem_line_from(reply, 10);
    document["Connection"]["ICCID"] = iccid;
    if (writer.write(err, "/parameters/Telemetry/ICCID", iccid) != 0) {
        log_Syslog(LOG_ERR, "Failed to write ICCID parameter");
    }

    reply.clear();
    if (modem_exchange(at, "AT+GMM\r", reply) != 0) {
        return -1;
    }
    if (reply.size() <= 2) {
        log_Syslog(LOG_ERR, "Write +GMM short response. <%s>.", reply.c_str());
        return -1;
    }
    std::string model = modem_line_from(reply, 2);
    bool accepted = false;
    for (const char *known : accepted_models) {
        accepted = accepted || model == known;
    }
    if (!accepted) {
        log_Syslog(LOG_ERR, "Unknown modem model detected <%s>.", model.c_str());
        model = unknown_model;
    }
    if (writer.write(err, "/parameters/Telemetry/ModemModel", model) != 0) {
        log_Syslog(LOG_ERR, "Failed to write ModemModel parameter");
    }

    // The firmware text is informative only: no reset wait, and its result is not examined.
    reply.clear();
    at->send("AT+QGMR\r", reply);
    if (reply.size() >= 2) {
        if (writer.write(err, "/parameters/Telemetry/ModemFirmware", modem_line_from(reply, 2)) != 0) {
            log_Syslog(LOG_WARNING, "Failed to write ModemFirmware parameter");
        }
    }

    reply.clear();
    out.set_payload(json_text(document));
    return 0;
}
