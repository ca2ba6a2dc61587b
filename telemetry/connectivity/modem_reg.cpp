#include "modem_reg.h"

#include "json_text.h"
#include "log.h"
#include "modem_exchange.h"
#include "parameter_client.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

// The 3GPP registration states of +CREG, by number.
const char *const state_texts[] = {
    "Not registered, not searching", // 0
    "Registered, home network",      // 1
    "Not registered, searching",     // 2
    "Registration denied",           // 3
    "Unknown",                       // 4
    "Registered, roaming",           // 5
};

std::mutex last_mutex;
std::string last_text;

// The state number at the start of text as a whole int; false when there is none.
bool state_number(const std::string &text, int &stat)
{
    const char *start = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*start))) {
        ++start;
    }
    const char *digits = (*start == '+' || *start == '-') ? start + 1 : start;
    if (!std::isdigit(static_cast<unsigned char>(*digits))) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    long value = std::strtol(start, &end, 10);
    if (errno != 0 || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    stat = static_cast<int>(value);
    return true;
}

} // namespace

Modem_Reg::Modem_Reg(AT_Drv_Iface *port, const Service_Address &address) : at(port), service(address)
{
}

const char *Modem_Reg::state_text(int stat)
{
    if (stat < 0 || stat >= static_cast<int>(sizeof state_texts / sizeof state_texts[0])) {
        return "Unknown";
    }
    return state_texts[stat];
}

std::string Modem_Reg::last_written()
{
    std::lock_guard<std::mutex> guard(last_mutex);
    return last_text;
}

void Modem_Reg::forget_last_written()
{
    std::lock_guard<std::mutex> guard(last_mutex);
    last_text.clear();
}

int Modem_Reg::registration(std::string &out)
{
    std::string reply;
    if (modem_exchange(at, "AT+CREG?\r", reply) != 0) {
        return -1;
    }
    if (reply.find("+CREG: ") == std::string::npos) {
        log_Syslog(LOG_ERR, "+CREG response not found. <%s>.", reply.c_str());
        return -1;
    }
    std::string field = modem_line_from(reply, 11);
    int stat = 0;
    if (!state_number(field, stat)) {
        log_Syslog(LOG_ERR, "+CREG stat; not a number. <%s>.", field.c_str());
        return -1;
    }
    if (stat < 0 || stat > 5) {
        log_Syslog(LOG_ERR, "+CREG stat; unexpected value. <%d>.", stat);
    }
    const std::string text = state_text(stat);
    nlohmann::json document;
    document["CellRegistrationStatus"] = text;

    std::lock_guard<std::mutex> guard(last_mutex);
    if (text != last_text) {
        Parameter_Client client(service);
        std::string err;
        if (client.writer().write(err, "/parameters/Telemetry/CellRegistrationStatus", text) == 0) {
            last_text = text;
        } else {
            log_Syslog(LOG_ERR, "Failed to write CellRegistrationStatus parameter");
        }
    }
    out = json_text(document);
    return 0;
}
