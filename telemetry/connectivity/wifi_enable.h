// The board's wifi module for the network manager: its power pin (GPIO 28), its kernel driver
// (wilc-spi), wpa_supplicant as a client or as an access point on wlan0, the addressing (the DHCP
// client, or 192.168.0.1 with the board's DHCP server for the hotspot), transmit power and power
// save. The kernel's "/sys/class/net/wlan0/operstate" says whether the link reached the state
// asked for: "up" when connecting, "dormant" with the radio on and no network.
//
// A restart (power cycle, driver reload, new configuration, wpa_supplicant started again) happens
// on the first radio-on request of the process, when the radio comes back on, and when the request
// changes (connect on or off; while connecting, client <-> hotspot, SSID or passphrase). Between
// restarts a call only looks at the operstate and configures the link once it is seen as asked.
// Transmit power and power save are applied with the next configuration of the link.
//
// The configuration "wpa.conf" is written through the file writer given (the agent's own folder,
// mode 0600: it holds the passphrase). An SSID or passphrase with a double quote, a backslash or a
// control character is refused before anything changes, so it never enters the configuration.
// Every board command runs through the command runner as an argument vector, through sudo except
// wpa_passphrase, which gets the SSID as its argument and the passphrase on its standard input.
//
// Only the network manager's thread calls it; the module's state is this object's (one per
// process). Blocks for seconds: 5 s for a driver load or a power-down, up to 10 s waiting for the
// link, through the clock seam.
#pragma once

#include "interfaces.h"

#include <string>

class Wifi_Enable : public Wifi_Device_Iface {
public:
    // The configuration file's name in tmp_dir, and its board path as wpa_supplicant is told it.
    static const char *const config_name;
    static std::string config_path();

    Wifi_Enable(Hw_Iface *power_pin, FS_Writer_Iface *tmp_dir);

    // 1 when wlan0's operstate is "up" (connect) or "dormant" (not connect) afterwards, else 0.
    int enable(bool connect, bool hotspot, std::string ssid, std::string passphrase, int tx_power_dbm,
               bool power_save, bool radio) override;
    // Power-cycles the module (400 ms low); 0 when both pin writes succeeded.
    int reset_radio() override;

    // True when the request calls for a restart; remembers it when it does.
    bool needs_restart(bool connect, bool hotspot, const std::string &ssid, const std::string &passphrase, bool radio,
                       bool radio_is_on);

private:
    bool operstate_differs(const std::string &expected);
    void configure_link(int tx_power_dbm, bool power_save, bool hotspot, bool connect);
    void tear_down();
    void ensure_unloaded();
    bool module_stays_loaded();
    bool module_loaded();

    Hw_Iface *power_pin;
    FS_Writer_Iface *tmp_dir;
    const std::string state_up = "up\n";
    const std::string state_dormant = "dormant\n";

    bool radio_on = false;
    bool link_configured = false;
    // The last request that restarted the module.
    bool first_call = true;
    bool last_connect = false;
    bool last_hotspot = false;
    std::string last_ssid;
    std::string last_passphrase;
};

// True when the text may enter the wpa configuration: no double quote, backslash or control
// character.
bool wifi_text_acceptable(const std::string &text);
