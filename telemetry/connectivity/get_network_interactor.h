// The network manager: keeps the agent's uplink and publishes its state.
//
// Every 5 s, on a thread of its own (watchdog flag "net_mgr"), one pass: feed the flag; the
// connect step; a signal scan or a registration check (in turn); every 50 minutes the wifi region
// update; a pending modem reset. The connect step reads the machine's Telemetry parameters and
// prefers, in this order: a USB tether (used as it is, nothing else touched), a connected wifi
// client (the PPP link is stopped), the cellular PPP link; in hotspot mode the wifi serves local
// clients and PPP is the uplink. The cell radio follows Telemetry/CellEnable (AT+CFUN, asked only
// when the remembered state differs). Eleven failed PPP starts or registration checks in a row
// hold the AT port, stop PPP, restart the modem's multiplexer ("/etc/init.d/S60cmux.sh restart")
// and release the port.
//
// Published: the connected flag (atomic; main waits on it at start-up), the connection type text
// ("WiFi", "Cell", "Other", "None"; empty before the first step) and the latest signal report
// with its result code, both replaced under the manager's mutex and copied out under it by the
// report sources on the main thread. Everything else belongs to the manager's thread. Collaborators
// are not owned. Time and sleeps go through the clock seam: pass() is one pass, run() the loop.
#pragma once

#include "interfaces.h"
#include "report_entity.h"
#include "set_watchdog.h"
#include "wifi_region_update.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

enum { CELL_RADIO_UNKNOWN = -1 };

// The hotspot's WPA-PSK passphrase when the agent's settings give none.
extern const char *const default_hotspot_passphrase;

// The agent's hotspot_passphrase setting: the member "hotspot_passphrase" of
// "/mnt/data/ZenloConfig.json"; the default when it is missing, empty or not a text. (The wifi
// control refuses a passphrase it cannot place in its configuration.)
std::string read_hotspot_passphrase_setting();

class Get_Network_Interactor {
public:
    Get_Network_Interactor(Settings_Reader_Iface *reader, Settings_Writer_Iface *writer, Wifi_Device_Iface *wifi,
                           Cell_Device_Iface *cell, AT_Drv_Iface *at, Tower_Reg_Iface *registration,
                           Signal_Strength_Iface *signal, Reg_Scan_Iface *regulatory, Set_Watchdog *watchdog,
                           std::string hotspot_passphrase = default_hotspot_passphrase);
    Get_Network_Interactor(const Get_Network_Interactor &) = delete;
    Get_Network_Interactor &operator=(const Get_Network_Interactor &) = delete;

    // The thread body: start(), then a pass every 5 s; never returns.
    [[noreturn]] void run();
    // The loop's start: counts and phase cleared, the region update's clock started now.
    void start();
    // One pass of the loop, without its 5 s sleep.
    void pass();

    bool connected() const { return is_connected.load(); }
    std::string network_type();
    // The latest signal report text ("null" after a failed scan, "" before the first), rc its
    // scan's result.
    std::string signal_report(int &rc);

    // 0 or 1 connected, -1 not.
    int connect_step();
    // 1 client up, 2 hotspot up, 0 not up or disconnected mode, -1 settings missing or mode invalid.
    int apply_wifi_mode(int mode);
    bool usb_tether_up();
    // 1 on, 0 off, -1 failed.
    int set_cell_radio(bool on);
    void scan_signal();
    void update_region();
    void set_connected(bool value) { is_connected.store(value); }

    int read_wifi_enabled();
    int read_cell_enabled();
    int read_wifi_mode();
    int read_ssid(std::string &out);
    int read_passphrase(std::string &out);
    int read_power_save();
    int read_tx_power();
    int read_serial(std::string &out);

    bool reset_pending() const { return resetting; }

private:
    // The parameter at the pointer: 0 and its text, or -1 with the reader's text.
    int read_parameter(const char *pointer, std::string &value);
    // 1 for "true", else 0; -1 after the message when it does not read.
    int read_flag(const char *pointer, const char *message);
    void set_type(const char *text);
    void begin_reset(const char *message);

    Settings_Reader_Iface *params_reader;
    [[maybe_unused]] Settings_Writer_Iface *params_writer;
    Wifi_Device_Iface *wifi;
    Cell_Device_Iface *cell;
    std::atomic<bool> is_connected{false};
    bool resetting = false;
    AT_Drv_Iface *at;
    Tower_Reg_Iface *registration;
    Signal_Strength_Iface *signal;
    std::string type_text;
    Report_Entity signal_entity;
    Wifi_Region_Update region_updater;
    Set_Watchdog *watchdog;
    int signal_result = 0;
    std::string hotspot_passphrase;
    std::mutex published;

    // Across connect steps.
    bool wifi_connected = false;
    bool hotspot_up = false;
    bool cell_connected = false;
    int failed_ppp_starts = 0;
    int cell_radio_state = CELL_RADIO_UNKNOWN;

    // The loop's.
    int phase = 0;
    int failed_checks = 0;
    uint64_t last_region_ns = 0;
    std::string registration_text;
};
