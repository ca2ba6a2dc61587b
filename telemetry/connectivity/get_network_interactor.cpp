#include "get_network_interactor.h"

#include "boardroot.h"
#include "clock.h"
#include "cmdrun.h"
#include "json_error.h"
#include "log.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

constexpr uint64_t SECOND_US = 1000000;
constexpr uint64_t PASS_US = 5 * SECOND_US;
constexpr uint64_t REGION_PERIOD_NS = 50ull * 60ull * 1000000000ull;
constexpr int FAILURE_LIMIT = 10;
constexpr int DEFAULT_TX_POWER_DBM = 15;

const char *const udc_state = "/sys/class/udc/musb-hdrc.0.auto/state";
const char *const usb0_operstate = "/sys/class/net/usb0/operstate";
const char *const proc_route = "/proc/net/route";

// The kernel's line for a default route on usb0 through 10.0.0.2, padded with blanks to 127
// characters as /proc/net/route writes its lines.
std::string tether_route_line()
{
    std::string line = "usb0\t00000000\t0200000A\t0003\t0\t0\t0\t00000000\t0\t0\t0";
    line.resize(127, ' ');
    return line;
}

// The first line of a board file, up to 255 characters with its line feed; false when it does not
// open.
bool first_line(const char *board_path, std::string &line)
{
    FILE *file = std::fopen(boardroot_Path(board_path).c_str(), "re");
    if (!file) {
        return false;
    }
    char buffer[256] = "";
    if (!std::fgets(buffer, sizeof buffer, file)) {
        buffer[0] = '\0';
    }
    std::fclose(file);
    line = buffer;
    return true;
}

} // namespace

const char *const default_hotspot_passphrase = "qlmvtrek";

std::string read_hotspot_passphrase_setting()
{
    std::ifstream file(boardroot_Path("/mnt/data/ZenloConfig.json"));
    if (!file) {
        return default_hotspot_passphrase;
    }
    std::stringstream text;
    text << file.rdbuf();
    nlohmann::json config = nlohmann::json::parse(text.str(), nullptr, false);
    if (!config.is_object() || !config.contains("hotspot_passphrase") || !config["hotspot_passphrase"].is_string() ||
        config["hotspot_passphrase"].get<std::string>().empty()) {
        return default_hotspot_passphrase;
    }
    return config["hotspot_passphrase"].get<std::string>();
}

Get_Network_Interactor::Get_Network_Interactor(Settings_Reader_Iface *reader, Settings_Writer_Iface *writer,
                                               Wifi_Device_Iface *wifi_device, Cell_Device_Iface *cell_device,
                                               AT_Drv_Iface *port, Tower_Reg_Iface *tower,
                                               Signal_Strength_Iface *strength, Reg_Scan_Iface *regulatory,
                                               Set_Watchdog *feeder, std::string passphrase)
    : params_reader(reader), params_writer(writer), wifi(wifi_device), cell(cell_device), at(port),
      registration(tower), signal(strength), region_updater(regulatory, reader), watchdog(feeder),
      hotspot_passphrase(std::move(passphrase))
{
}

void Get_Network_Interactor::run()
{
    start();
    for (;;) {
        pass();
        clock_Sleep_us(PASS_US);
    }
}

void Get_Network_Interactor::start()
{
    registration_text.clear();
    failed_checks = 0;
    phase = 0;
    last_region_ns = clock_Monotonic_ns();
}

void Get_Network_Interactor::pass()
{
    watchdog->feed();
    if (connect_step() < 0) {
        set_connected(false);
        log_Syslog(LOG_INFO, "Network connect failed.");
    } else {
        set_connected(true);
    }

    if (!resetting) {
        if (phase == 0) {
            scan_signal();
            phase = 1;
        } else {
            if (registration->registration(registration_text) != 0) {
                if (++failed_checks > FAILURE_LIMIT) {
                    log_Syslog(LOG_ERR, "Couldn't communicate with modem (AT cmds). Resetting hardware.");
                    resetting = true;
                    at->set_hold(true);
                    failed_checks = 0;
                }
            } else {
                failed_checks = 0;
            }
            phase = 0;
        }
    }

    uint64_t now = clock_Monotonic_ns();
    if (now - last_region_ns > REGION_PERIOD_NS) {
        last_region_ns = now;
        update_region();
    }

    if (resetting) {
        cell->enable(false);
        clock_Sleep_us(SECOND_US);
        cmd_Run({"sudo", "/etc/init.d/S60cmux.sh", "restart"});
        clock_Sleep_us(2 * SECOND_US);
        at->set_hold(false);
        resetting = false;
    }
}

void Get_Network_Interactor::begin_reset(const char *message)
{
    log_Syslog(LOG_ERR, "%s", message);
    resetting = true;
    at->set_hold(true);
}

int Get_Network_Interactor::connect_step()
{
    int wifi_enabled = read_wifi_enabled();
    int cell_enabled = read_cell_enabled();
    int wifi_mode = -1;
    bool wifi_radio = false;
    bool cell_radio = false;

    cell_connected = cell->link_status() != 0;

    if (cell_enabled == 1) {
        cell_radio = set_cell_radio(true) == 1;
    } else if (cell_enabled == 0) {
        if (cell_connected) {
            cell_connected = cell->enable(false) != 0;
        }
        set_cell_radio(false);
    }

    if (usb_tether_up()) {
        set_type("Other");
        return 0;
    }

    if (wifi_enabled == 1) {
        wifi_radio = true;
        wifi_mode = read_wifi_mode();
        int r = apply_wifi_mode(wifi_mode);
        if (r == 1) {
            wifi_connected = true;
            hotspot_up = false;
        } else if (r == 2) {
            wifi_connected = false;
            hotspot_up = true;
        } else if (r != -1) {
            wifi_connected = false;
            hotspot_up = false;
        }
    } else if (wifi_enabled == 0) {
        wifi_connected = wifi->enable(false, false, "", "", DEFAULT_TX_POWER_DBM, false, false) != 0;
    }

    if (wifi_connected) {
        if (cell_connected && cell_radio) {
            log_Syslog(LOG_DEBUG, "Connected to wifi, disabling ppp.");
            cell_connected = cell->enable(false) != 0;
        }
    } else if (!cell_connected && cell_radio) {
        log_Syslog(LOG_DEBUG, "Disconnecting wifi, connecting to ppp.");
        if (wifi_radio && !hotspot_up) {
            wifi->enable(false, false, "", "", DEFAULT_TX_POWER_DBM, false, true);
            wifi_connected = false;
        }
        if (!resetting) {
            cell_connected = cell->enable(true) != 0;
            if (cell_connected) {
                failed_ppp_starts = 0;
            } else if (++failed_ppp_starts > FAILURE_LIMIT) {
                begin_reset("Couldn't establish ppp session. Resetting modem hardware.");
                failed_ppp_starts = 0;
            }
        }
    }

    if (wifi_mode == 1 && wifi_connected) {
        set_type("WiFi");
        return 0;
    }
    if (wifi_mode == 1 && cell_connected) {
        set_type("Cell");
        return 1;
    }
    if (wifi_mode != 1 && cell_connected) {
        set_type("Cell");
        return 0;
    }
    if (!wifi_connected && !cell_connected) {
        log_Syslog(LOG_ERR, "Failed to connect to wifi or cellular");
        set_type("None");
        return -1;
    }
    log_Syslog(LOG_ERR,
               "Bad netmgr state. wifi mode <%d>, wifi connected <%d>, cell connected <%d>, wifi radio <%d>, cell "
               "radio <%d>, wifi enabled <%d>.",
               wifi_mode, wifi_connected ? 1 : 0, cell_connected ? 1 : 0, wifi_radio ? 1 : 0, cell_enabled,
               wifi_enabled);
    set_type("None");
    return -1;
}

int Get_Network_Interactor::apply_wifi_mode(int mode)
{
    std::string ssid;
    std::string passphrase;
    int tx_power = DEFAULT_TX_POWER_DBM;
    int power_save = 0;
    bool connect = true;
    bool hotspot = mode == 2;

    if (mode == 1) {
        if (read_ssid(ssid) != 0 || read_passphrase(passphrase) != 0) {
            return -1;
        }
        if ((power_save = read_power_save()) < 0 || (tx_power = read_tx_power()) < 0) {
            return -1;
        }
    } else if (mode == 2) {
        if (read_serial(ssid) != 0) {
            return -1;
        }
        if ((power_save = read_power_save()) < 0 || (tx_power = read_tx_power()) < 0) {
            return -1;
        }
        passphrase = hotspot_passphrase;
    } else if (mode == 0) {
        connect = false;
    } else {
        log_Syslog(LOG_ERR, "Invalid wifi mode switch. <%d>", mode);
        return -1;
    }

    int r = wifi->enable(connect, hotspot, ssid, passphrase, tx_power, power_save == 1, true);
    if (!r) {
        return 0;
    }
    if (!connect) {
        return 0;
    }
    return hotspot ? 2 : 1;
}

bool Get_Network_Interactor::usb_tether_up()
{
    std::string line;
    if (first_line(udc_state, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word != "configured") {
            return false;
        }
    }
    if (!first_line(usb0_operstate, line) || line != "up\n") {
        return false;
    }
    std::ifstream routes(boardroot_Path(proc_route));
    const std::string wanted = tether_route_line();
    while (std::getline(routes, line)) {
        if (line == wanted) {
            return true;
        }
    }
    return false;
}

int Get_Network_Interactor::set_cell_radio(bool on)
{
    std::string reply;
    if (on && cell_radio_state != 1) {
        log_Syslog(LOG_INFO, "Enabling Cell radio");
        if (at->send("AT+CFUN?\r", reply) != 0) {
            log_Syslog(LOG_ERR, "Write +CFUN? to cell device failed.");
            cell_radio_state = CELL_RADIO_UNKNOWN;
            return -1;
        }
        if (reply.find("+CFUN: 1") == std::string::npos &&
            (at->send("AT+CFUN=1\r", reply) != 0 || reply.find("OK") == std::string::npos)) {
            log_Syslog(LOG_ERR, "Write +CFUN=1 to cell device failed.");
            cell_radio_state = CELL_RADIO_UNKNOWN;
            return -1;
        }
        cell_radio_state = 1;
        return 1;
    }
    if (!on && cell_radio_state != 0) {
        log_Syslog(LOG_INFO, "Disabling Cell radio");
        if (at->send("AT+CFUN?\r", reply) != 0) {
            log_Syslog(LOG_ERR, "Write +CFUN? to cell device failed.");
            cell_radio_state = CELL_RADIO_UNKNOWN;
            return -1;
        }
        if (reply.find("+CFUN: 0") == std::string::npos &&
            (at->send("AT+CFUN=0\r", reply) != 0 || reply.find("OK") == std::string::npos)) {
            log_Syslog(LOG_ERR, "Write +CFUN=0 to cell device failed.");
            cell_radio_state = CELL_RADIO_UNKNOWN;
            return -1;
        }
        cell_radio_state = 0;
        return 0;
    }
    return on ? 1 : 0;
}

void Get_Network_Interactor::scan_signal()
{
    Report_Entity scan;
    int rc = signal->strength(scan);
    nlohmann::json report;
    if (rc != 0) {
        log_Syslog(LOG_ERR, "Signal strength scan did not return successfully <%d>", rc);
    } else {
        report = nlohmann::json::object();
        const std::string text = scan.payload();
        try {
            nlohmann::json document = nlohmann::json::parse(text);
            if (document.is_object()) {
                for (auto member = document.begin(); member != document.end(); ++member) {
                    report[member.key()] = member.value();
                }
            }
        } catch (const nlohmann::json::exception &e) {
            log_Syslog(LOG_ERR, "Exception when trying to parse signal strength <%s>. Id: %d, At byte: %lu, Message: %s",
                       text.c_str(), e.id, static_cast<unsigned long>(json_error_byte(e)), e.what());
        }
    }
    std::lock_guard<std::mutex> guard(published);
    signal_result = rc;
    signal_entity.clear();
    signal_entity.set_payload(report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Get_Network_Interactor::update_region()
{
    region_updater.update();
}

std::string Get_Network_Interactor::network_type()
{
    std::lock_guard<std::mutex> guard(published);
    return type_text;
}

std::string Get_Network_Interactor::signal_report(int &rc)
{
    std::lock_guard<std::mutex> guard(published);
    rc = signal_result;
    return signal_entity.payload();
}

void Get_Network_Interactor::set_type(const char *text)
{
    std::lock_guard<std::mutex> guard(published);
    type_text = text;
}

int Get_Network_Interactor::read_parameter(const char *pointer, std::string &value)
{
    value.clear();
    params_reader->set_path(pointer);
    return params_reader->read(value) == 0 ? 0 : -1;
}

int Get_Network_Interactor::read_flag(const char *pointer, const char *message)
{
    std::string value;
    if (read_parameter(pointer, value) != 0) {
        log_Syslog(LOG_ERR, message, value.c_str());
        return -1;
    }
    return value == "true" ? 1 : 0;
}

int Get_Network_Interactor::read_wifi_enabled()
{
    return read_flag("/data/Telemetry/Wifi", "Failed to get Wifi enabled parameter. <%s>");
}

int Get_Network_Interactor::read_cell_enabled()
{
    return read_flag("/data/Telemetry/CellEnable", "Failed to get Cell enabled parameter. <%s>");
}

int Get_Network_Interactor::read_power_save()
{
    return read_flag("/data/Telemetry/WifiPowerSave", "Failed to get Wifi powersave parameter. <%s>");
}

int Get_Network_Interactor::read_wifi_mode()
{
    std::string value;
    if (read_parameter("/data/Telemetry/WifiMode", value) != 0) {
        log_Syslog(LOG_ERR, "Failed to get Wifi mode parameter. <%s>", value.c_str());
        return -1;
    }
    if (value == "Disconnected") {
        return 0;
    }
    if (value == "Client") {
        return 1;
    }
    if (value == "Hotspot") {
        return 2;
    }
    log_Syslog(LOG_ERR, "Invalid Wifi mode parameter. <%s>", value.c_str());
    return -1;
}

int Get_Network_Interactor::read_ssid(std::string &out)
{
    if (read_parameter("/data/Telemetry/WifiSSID", out) != 0) {
        log_Syslog(LOG_ERR, "Failed to get ssid <%s>.", out.c_str());
        return -1;
    }
    return 0;
}

int Get_Network_Interactor::read_passphrase(std::string &out)
{
    if (read_parameter("/data/Telemetry/WifiPassphrase", out) != 0) {
        log_Syslog(LOG_ERR, "Failed to get passphrase <%s>.", out.c_str());
        return -1;
    }
    return 0;
}

int Get_Network_Interactor::read_tx_power()
{
    std::string value;
    if (read_parameter("/data/Telemetry/WifiTransmitPower", value) != 0) {
        return -1;
    }
    return std::atoi(value.c_str());
}

int Get_Network_Interactor::read_serial(std::string &out)
{
    if (read_parameter("/data/General/Serial", out) != 0) {
        log_Syslog(LOG_ERR, "Failed to get serial <%s>.", out.c_str());
        return -1;
    }
    return 0;
}
