#include "report_sources.h"

#include "json_error.h"
#include "log.h"
#include "twin_secrets.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace {

// Copies each top-level member of the text's object into value (a member of the same name is
// replaced whole). false, logged, when the text is not JSON.
bool shallow_update(nlohmann::json &value, const std::string &text, const char *what)
{
    try {
        nlohmann::json parsed = nlohmann::json::parse(text);
        if (parsed.is_object()) {
            for (auto member = parsed.begin(); member != parsed.end(); ++member) {
                value[member.key()] = member.value();
            }
        }
        return true;
    } catch (const nlohmann::json::exception &e) {
        log_Syslog(LOG_ERR, "%s not JSON <%s>. Id: %d, At byte: %lu, Message: %s", what, text.c_str(), e.id,
                   static_cast<unsigned long>(json_error_byte(e)), e.what());
        return false;
    }
}

void set_rc(int *rc, int value)
{
    if (rc) {
        *rc = value;
    }
}

} // namespace

Report_Identity::Report_Identity(Device_Identity device, Get_Timestamp *timestamp_clock)
    : identity(std::move(device)), clock(timestamp_clock)
{
}

std::string Report_Identity::generate(int *rc)
{
    nlohmann::json value = nlohmann::json::object();
    value["Serial#"] = identity.serial();
    value["BoardId#"] = identity.board_id();
    value["CreatedDateTime"] = clock->timestamp();
    set_rc(rc, 0);
    return value.dump();
}

Location_Update_Interactor::Location_Update_Interactor(Location_Iface *cell_scan, Location_Iface *wifi_scan)
    : cell(cell_scan), wifi(wifi_scan)
{
}

int Location_Update_Interactor::refresh()
{
    Report_Entity working;
    nlohmann::json value;
    bool cell_ok = false;
    bool wifi_ok = false;

    int rc = cell->scan(working);
    if (rc != 0) {
        log_Syslog(LOG_ERR, "Cell scan did not return successfully <%d>", rc);
    } else {
        log_Syslog(LOG_DEBUG, "Cell scan <%s>", working.payload().c_str());
        cell_ok = shallow_update(value, working.payload(), "Cell scan");
    }

    working.clear();
    rc = wifi->scan(working);
    if (rc != 0) {
        log_Syslog(LOG_ERR, "Wifi scan did not return successfully <%d>", rc);
    } else {
        wifi_ok = shallow_update(value, working.payload(), "Wifi scan");
    }

    working.clear();
    cache.clear();
    cache.set_payload(value.dump());
    log_Syslog(LOG_DEBUG, "Merged location report <%s>", cache.payload().c_str());
    if (cell_ok && wifi_ok) {
        return 0;
    }
    if (cell_ok) {
        return 1;
    }
    return wifi_ok ? 2 : -1;
}

std::string Location_Update_Interactor::generate(int *rc)
{
    int result = refresh();
    set_rc(rc, result);
    return result < 0 ? std::string() : cache.payload();
}

Get_Data_Resource::Get_Data_Resource(Settings_Reader_Iface *settings_reader, Secret_Values secret_values)
    : reader(settings_reader), secrets(secret_values)
{
}

int Get_Data_Resource::refresh()
{
    std::string text;
    if (reader->read(text) != 0) {
        log_Syslog(LOG_ERR, "Failed to read settings!");
        return -1;
    }
    cache.clear();
    cache.set_payload(secrets == SECRETS_MASKED ? twin_masked(text) : text);
    return 0;
}

std::string Get_Data_Resource::generate(int *rc)
{
    int result = refresh();
    set_rc(rc, result);
    return result == 0 ? cache.payload() : std::string();
}

Get_Twin_Images::Get_Twin_Images(Settings_Reader_Iface *settings_reader) : list(settings_reader)
{
}

std::string Get_Twin_Images::generate(int *rc)
{
    const std::string text = list.generate(rc);
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object() || !document.contains("image") || !document["image"].is_array()) {
        return text;
    }
    nlohmann::json keyed = nlohmann::json::object();
    const nlohmann::json &images = document["image"];
    for (size_t i = 0; i < images.size(); ++i) {
        keyed[std::to_string(i)] = images[i];
    }
    document["image"] = keyed;
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Get_Archived_Count::Get_Archived_Count(Archived_Files *archived) : files(archived)
{
}

std::string Get_Archived_Count::generate(int *rc)
{
    nlohmann::json value = {{"FilesStoredOnDevice", files->count()}};
    set_rc(rc, 0);
    return value.dump();
}

Get_MachineMeter::Get_MachineMeter(Settings_Reader_Iface *settings_reader) : reader(settings_reader)
{
}

std::string Get_MachineMeter::generate(int *rc)
{
    set_rc(rc, -1);
    std::string text;
    reader->set_path("/data/General/MachineMeter");
    if (reader->read(text) != 0) {
        log_Syslog(LOG_ERR, "Failed to get MachineMeter parameter <%s> reporting empty string", text.c_str());
        return std::string();
    }
    int meter = -1;
    try {
        meter = std::stoi(text, nullptr, 10);
        set_rc(rc, 0);
    } catch (const std::invalid_argument &e) {
        log_Syslog(LOG_ERR, "Error getting MachineMeter <%s>. Invalid argument: <%s>", text.c_str(), e.what());
    } catch (const std::out_of_range &e) {
        log_Syslog(LOG_ERR, "Error getting MachineMeter <%s>. Out of Range error: <%s>", text.c_str(), e.what());
    } catch (...) {
        log_Syslog(LOG_ERR, "Error getting MachineMeter <%s>. Undefined error", text.c_str());
    }
    nlohmann::json value = {{"MachineMeter", meter}};
    return value.dump();
}

Signal_Strength_Update::Signal_Strength_Update(Signal_Strength_Iface *signal) : strength(signal)
{
}

int Signal_Strength_Update::refresh()
{
    Report_Entity working;
    nlohmann::json value;
    int rc = strength->strength(working);
    if (rc != 0) {
        log_Syslog(LOG_ERR, "Signal strength scan did not return successfully <%d>", rc);
    } else if (!shallow_update(value, working.payload(), "Signal strength scan")) {
        rc = -1;
    }
    cache.clear();
    cache.set_payload(value.dump());
    return rc;
}

std::string Signal_Strength_Update::generate(int *rc)
{
    int result = refresh();
    set_rc(rc, result);
    return result == 0 ? cache.payload() : std::string();
}
