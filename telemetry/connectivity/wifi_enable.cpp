#include "wifi_enable.h"

#include "agent_folder.h"
#include "boardroot.h"
#include "clock.h"
#include "cmdrun.h"
#include "log.h"

#include <cstdio>
#include <cstring>

namespace {

const char *const wlan0_operstate = "/sys/class/net/wlan0/operstate";
const char *const proc_modules = "/proc/modules";
constexpr int LINK_CHECKS = 10;
constexpr int UNLOAD_CHECKS = 5;
constexpr uint64_t SECOND_US = 1000000;
constexpr int PASSPHRASE_TIMEOUT_MS = 5000;

void run_sudo(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), "sudo");
    cmd_Run(argv);
}

} // namespace

const char *const Wifi_Enable::config_name = "wpa.conf";

std::string Wifi_Enable::config_path()
{
    return agent_folder_file(config_name);
}

bool wifi_text_acceptable(const std::string &text)
{
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

Wifi_Enable::Wifi_Enable(Hw_Iface *pin, FS_Writer_Iface *files) : power_pin(pin), tmp_dir(files)
{
}

int Wifi_Enable::enable(bool connect, bool hotspot, std::string ssid, std::string passphrase, int tx_power_dbm,
                        bool power_save, bool radio)
{
    if (connect && (!wifi_text_acceptable(ssid) || !wifi_text_acceptable(passphrase))) {
        return 0;
    }
    const std::string &expected = connect ? state_up : state_dormant;
    bool differs = operstate_differs(expected);

    if (!radio) {
        if (radio_on) {
            log_Syslog(LOG_DEBUG, "Wifi radio disabled.");
            radio_on = false;
            tear_down();
            power_pin->write(0);
            run_sudo({"/sbin/wpa_cli", "terminate"});
            clock_Sleep_us(5 * SECOND_US);
        }
        return 0;
    }

    if (!needs_restart(connect, hotspot, ssid, passphrase, radio, radio_on)) {
        if (!radio_on) {
            return 0;
        }
        if (!differs && !link_configured) {
            log_Syslog(LOG_DEBUG, "Wifi /sys/class/net/wlan0/operstate \"up\".");
            configure_link(tx_power_dbm, power_save, hotspot, connect);
            link_configured = true;
        }
        return differs ? 0 : 1;
    }

    if (!radio_on) {
        log_Syslog(LOG_DEBUG, "Enabling wifi radio.");
        radio_on = true;
    }
    tear_down();
    power_pin->write(0);
    run_sudo({"/sbin/wpa_cli", "terminate"});
    agent_folder_remove(config_name);
    power_pin->write(1);
    run_sudo({"/sbin/modprobe", "wilc-spi"});
    clock_Sleep_us(5 * SECOND_US);

    std::string config = "ctrl_interface=/run/wpa_supplicant\nupdate_config=1\n";
    if (connect && hotspot) {
        log_Syslog(LOG_DEBUG, "Wifi attempting to set up hotspot as <%s>.", ssid.c_str());
        config += "network={\n"
                  "  ssid=\"" + ssid + "\"\n"
                  "  mode=2\n"
                  "  key_mgmt=WPA-PSK\n"
                  "  psk=\"" + passphrase + "\"\n"
                  "  frequency=2437\n"
                  "}\n";
    }
    if (tmp_dir->overwrite(config_name, config) != 0) {
        log_Syslog(LOG_ERR, "Unable to write wpa.conf file. Aborting.");
        return 0;
    }
    if (connect && !hotspot) {
        log_Syslog(LOG_DEBUG, "Wifi attempting to connect to <%s>.", ssid.c_str());
        // The passphrase goes to wpa_passphrase on its standard input, never on its command line.
        std::string network;
        int status = cmd_Run_Input({"wpa_passphrase", ssid}, passphrase + "\n", PASSPHRASE_TIMEOUT_MS, &network);
        if (status == 0) {
            tmp_dir->append(config_name, network);
        } else {
            log_Syslog(LOG_ERR, "wpa_passphrase failed (status %d); no network block for <%s>.", status, ssid.c_str());
        }
    }
    run_sudo({"/sbin/wpa_supplicant", "-B", "-i", "wlan0", "-c", config_path()});
    link_configured = false;

    for (int check = 0; check < LINK_CHECKS; ++check) {
        if (check > 0) {
            clock_Sleep_us(SECOND_US);
        }
        if (!operstate_differs(expected)) {
            configure_link(tx_power_dbm, power_save, hotspot, connect);
            link_configured = true;
            return 1;
        }
    }
    log_Syslog(LOG_DEBUG, "Wifi /sys/class/net/wlan0/operstate didn't come \"up\". Continuing to check.");
    return 0;
}

bool Wifi_Enable::needs_restart(bool connect, bool hotspot, const std::string &ssid, const std::string &passphrase,
                                bool radio, bool radio_is_on)
{
    bool restart = false;
    if (first_call) {
        restart = true;
    } else if (radio && !radio_is_on) {
        restart = true;
    } else if (!radio) {
        return false;
    } else if (connect != last_connect ||
               (connect && (ssid != last_ssid || passphrase != last_passphrase || hotspot != last_hotspot))) {
        restart = true;
    }
    if (restart) {
        first_call = false;
        last_connect = connect;
        last_hotspot = hotspot;
        last_ssid = ssid;
        last_passphrase = passphrase;
    }
    return restart;
}

void Wifi_Enable::configure_link(int tx_power_dbm, bool power_save, bool hotspot, bool connect)
{
    run_sudo({"/sbin/iw", "dev", "wlan0", "set", "txpower", "fixed", std::to_string(tx_power_dbm * 100)});
    run_sudo({"/sbin/iw", "dev", "wlan0", "set", "power_save", power_save ? "on" : "off"});
    if (hotspot) {
        run_sudo({"/usr/sbin/ifconfig", "wlan0", "192.168.0.1"});
        run_sudo({"/etc/init.d/S80dhcp-server", "restart"});
    } else if (connect) {
        run_sudo({"/sbin/dhclient", "wlan0"});
    }
}

bool Wifi_Enable::operstate_differs(const std::string &expected)
{
    FILE *file = std::fopen(boardroot_Path(wlan0_operstate).c_str(), "re");
    if (!file) {
        log_Syslog(LOG_DEBUG, "No /sys/class/net/wlan0/operstate file, or could not access.");
        return true;
    }
    char line[256] = "";
    if (!std::fgets(line, sizeof line, file)) {
        line[0] = '\0';
    }
    std::fclose(file);
    return expected != line;
}

void Wifi_Enable::tear_down()
{
    run_sudo({"/sbin/dhclient", "-r", "wlan0"});
    run_sudo({"/etc/init.d/S80dhcp-server", "stop"});
    run_sudo({"/sbin/rmmod", "wilc-spi"});
    ensure_unloaded();
}

void Wifi_Enable::ensure_unloaded()
{
    if (!module_stays_loaded()) {
        return;
    }
    if (reset_radio() != 0) {
        log_Syslog(LOG_CRIT, "Failed to reset wifi module");
    }
    module_stays_loaded();
}

bool Wifi_Enable::module_stays_loaded()
{
    for (int check = 0; check < UNLOAD_CHECKS; ++check) {
        if (!module_loaded()) {
            return false;
        }
    }
    return true;
}

bool Wifi_Enable::module_loaded()
{
    FILE *file = std::fopen(boardroot_Path(proc_modules).c_str(), "re");
    if (!file) {
        return false;
    }
    char piece[256];
    bool found = false;
    while (!found && std::fgets(piece, sizeof piece, file)) {
        found = std::strstr(piece, "wilc_spi") != nullptr;
    }
    std::fclose(file);
    return found;
}

int Wifi_Enable::reset_radio()
{
    int low = power_pin->write(0);
    clock_Sleep_us(400000);
    int high = power_pin->write(1);
    return low | high;
}
