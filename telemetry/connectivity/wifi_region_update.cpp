#include "wifi_region_update.h"

#include "cmdrun.h"
#include "log.h"

Wifi_Region_Update::Wifi_Region_Update(Reg_Scan_Iface *clues, Settings_Reader_Iface *reader, int command_limit_ms)
    : regulatory(clues), params(reader), command_limit_ms(command_limit_ms)
{
}

int Wifi_Region_Update::wifi_enabled()
{
    std::string value;
    params->set_path("/data/Telemetry/Wifi");
    if (params->read(value) != 0) {
        log_Syslog(LOG_ERR, "Failed to get Wifi enabled parameter. <%s>", value.c_str());
        return 255;
    }
    return value == "true" ? 1 : 0;
}

std::string Wifi_Region_Update::region_parameter()
{
    std::string value;
    params->set_path("/data/Telemetry/WifiRegion");
    if (params->read(value) != 0) {
        log_Syslog(LOG_ERR, "Failed to get Wifi region parameter. <%s>", value.c_str());
        return "";
    }
    return value;
}

int Wifi_Region_Update::update()
{
    if (wifi_enabled() != 1) {
        return 0;
    }
    std::string code = region_parameter();
    if (regulatory->country_code(code) == 0) {
        log_Syslog(LOG_DEBUG, "Got regulatory code <%s>.", code.c_str());
    } else if (code.empty() || code == last_applied_region) {
        log_Syslog(LOG_ERR, "Failed to get regulatory information from wifi, cell, or parameter.");
        return -1;
    } else {
        log_Syslog(LOG_INFO, "No regulatory information from wifi, or cell. Using parameter <%s>.", code.c_str());
    }
    log_Syslog(LOG_DEBUG, "Updating wifi region to <%s>", code.c_str());
    const std::vector<std::string> environment = {"COUNTRY=" + code};
    auto run = [&](const std::vector<std::string> &argv) {
        int rc = cmd_Run_Env(argv, environment, command_limit_ms);
        if (rc == CMD_TIMED_OUT) {
            log_Syslog(LOG_ERR, "Wifi region command %s did not end within %d ms: ended", argv[2].c_str(),
                       command_limit_ms);
        }
        return rc;
    };
    run({"sudo", "-E", "/sbin/iw", "reg", "set", code});
    int status = run({"sudo", "-E", "/sbin/crda"});
    if (status != 0) {
        log_Syslog(LOG_ERR, "Wifi region set command returns <%d>. Last region <%s> new region <%s>", status,
                   last_applied_region.c_str(), code.c_str());
    } else {
        last_applied_region = code;
    }
    return 0;
}
