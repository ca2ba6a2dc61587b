#include "cell_enable.h"

#include "agent_folder.h"
#include "boardroot.h"
#include "clock.h"
#include "cmdrun.h"
#include "json_error.h"
#include "log.h"
#include "parameter_client.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

const char *const chat_template = "/etc/ppp/peers/vzw-QBG96-chat";
const char *const chat_script_name = "vzw-QBG96-chat";
const char *const ppp0_operstate = "/sys/class/net/ppp0/operstate";
constexpr int PPP0_CHECKS = 10;
constexpr size_t FIELD_LIMIT = 63;

// Reads a field up to the next backslash or double quote (or the end); false when it is empty or
// longer than the limit.
bool take_field(const std::string &text, size_t &at, std::string &field)
{
    size_t end = text.find_first_of("\\\"", at);
    if (end == std::string::npos) {
        end = text.size();
    }
    field = text.substr(at, end - at);
    at = end;
    return !field.empty() && field.size() <= FIELD_LIMIT;
}

bool take_literal(const std::string &text, size_t &at, const char *literal)
{
    std::string expected(literal);
    if (text.compare(at, expected.size(), expected) != 0) {
        return false;
    }
    at += expected.size();
    return true;
}

} // namespace

bool apn_field_acceptable(const std::string &field)
{
    if (field.empty() || field.size() > FIELD_LIMIT) {
        return false;
    }
    for (unsigned char c : field) {
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

bool parse_apn_value(const std::string &text, Apn_Settings &out)
{
    // The JSON text of the string value: a double quote, the cid as C reads an integer (decimal,
    // 0x hexadecimal or 0 octal), a comma, then the type and the APN each in escaped quotes.
    size_t at = 0;
    if (!take_literal(text, at, "\"")) {
        return false;
    }
    const char *start = text.c_str() + at;
    char *end = nullptr;
    errno = 0;
    long cid = std::strtol(start, &end, 0);
    if (end == start || errno != 0 || cid < INT_MIN || cid > INT_MAX) {
        return false;
    }
    at += static_cast<size_t>(end - start);
    Apn_Settings settings;
    settings.cid = static_cast<int>(cid);
    if (!take_literal(text, at, ",\\\"") || !take_field(text, at, settings.pdp_type) ||
        !take_literal(text, at, "\\\",\\\"") || !take_field(text, at, settings.apn)) {
        return false;
    }
    if (!apn_field_acceptable(settings.pdp_type) || !apn_field_acceptable(settings.apn)) {
        return false;
    }
    out = settings;
    return true;
}

Apn_Settings read_apn_settings(const Apn_Settings &defaults, const Service_Address &service)
{
    Parameter_Client client(service);
    std::string text;
    if (client.reader().read(text) != 0) {
        return defaults;
    }
    nlohmann::json parameters;
    try {
        parameters = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &e) {
        log_Syslog(LOG_ERR, "Exception when trying to parse apn server <%s>. Id: %d, At byte: %lu, Message: %s",
                   text.c_str(), e.id, static_cast<unsigned long>(json_error_byte(e)), e.what());
        return defaults;
    }
    try {
        const nlohmann::json &telemetry = parameters.at("Telemetry");
        Apn_Settings settings;
        if (parse_apn_value(telemetry.at("APNServer").dump(), settings)) {
            return settings;
        }
    } catch (const nlohmann::json::exception &) {
        // No such member: the defaults.
    }
    return defaults;
}

std::string read_default_apn_setting()
{
    std::ifstream file(boardroot_Path("/mnt/data/ZenloConfig.json"));
    if (!file) {
        return "";
    }
    std::stringstream text;
    text << file.rdbuf();
    nlohmann::json config = nlohmann::json::parse(text.str(), nullptr, false);
    if (!config.is_object() || !config.contains("default_apn") || !config["default_apn"].is_string()) {
        return "";
    }
    std::string apn = config["default_apn"].get<std::string>();
    if (!apn.empty() && !apn_field_acceptable(apn)) {
        log_Syslog(LOG_ERR, "default_apn setting refused <%s>", apn.c_str());
        return "";
    }
    return apn;
}

bool ppp0_absent()
{
    FILE *file = std::fopen(boardroot_Path(ppp0_operstate).c_str(), "re");
    if (!file) {
        return true;
    }
    std::fclose(file);
    return false;
}

Cell_Enable::Cell_Enable(Hw_Iface *pin58, Hw_Iface *pin59, const std::string &apn, const Service_Address &address)
    : gpio58(pin58), gpio59(pin59), default_apn(apn), service(address)
{
}

int Cell_Enable::link_status()
{
    return ppp0_absent() ? 0 : 1;
}

int Cell_Enable::enable(bool on)
{
    if (!on) {
        cmd_Run({"sudo", "/usr/bin/poff"});
        return 0;
    }
    if (!ppp0_absent()) {
        return 1;
    }

    Apn_Settings defaults;
    defaults.apn = apn_field_acceptable(default_apn) ? default_apn : "";
    std::string script;
    std::ifstream source(boardroot_Path(chat_template));
    std::string line;
    while (source && std::getline(source, line)) {
        if (line.find("AT+CGDCONT=1") != std::string::npos) {
            Apn_Settings settings = read_apn_settings(defaults, service);
            line = "OK AT+CGDCONT=" + std::to_string(settings.cid) + ",\"" + settings.pdp_type + "\",\"" +
                   settings.apn + "\"";
        }
        script += line + "\n";
    }
    if (agent_folder_write(chat_script_name, script) != 0) {
        return 0;
    }

    cmd_Run({"sudo", "/usr/bin/poff"});
    cmd_Run({"sudo", "/sbin/modprobe", "ppp-generic"});
    cmd_Run({"sudo", "/sbin/ip", "route", "del", "default"});
    cmd_Run({"sudo", "/usr/bin/pon", "vzw-QBG96"});

    for (int check = 0; check < PPP0_CHECKS; ++check) {
        clock_Sleep_us(1000000);
        if (!ppp0_absent()) {
            return 1;
        }
    }
    log_Syslog(LOG_ERR, "Could not get ppp0 operstate");
    return 0;
}
