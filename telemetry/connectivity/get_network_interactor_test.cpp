// The network manager with stand-ins for its devices: a wifi radio and a PPP link that record their
// requests, a modem that answers AT+CFUN, a registration and a signal query whose results the test
// sets, the machine's parameters from a table, and a temporary board root for the USB tether's
// files and the multiplexer's restart script (recorded through the board's sudo). Passes run on the
// fake clock.
#include "get_network_interactor.h"

#include "agent_fixtures.h"
#include "connectivity_fixtures.h"
#include "mock_ports.h"
#include "report_entity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

namespace {

class Table_Reader : public Settings_Reader_Iface {
public:
    int read(std::string &out) override
    {
        auto found = values.find(path);
        if (found == values.end()) {
            out = "no " + path;
            return -1;
        }
        out = found->second;
        return 0;
    }
    void set_path(const std::string &pointer) override { path = pointer; }

    std::map<std::string, std::string> values;
    std::string path;
};

class Fake_Wifi : public Wifi_Device_Iface {
public:
    int enable(bool connect, bool hotspot, std::string ssid, std::string passphrase, int tx_power_dbm,
               bool power_save, bool radio) override
    {
        calls.push_back(std::string(radio ? "radio" : "off") + (connect ? (hotspot ? " hotspot " : " client ") : " idle ") +
                        ssid + "/" + passphrase + " " + std::to_string(tx_power_dbm) + (power_save ? " ps" : ""));
        return radio ? result : 0;
    }
    int reset_radio() override { return 0; }

    int result = 1;
    std::vector<std::string> calls;
};

// A shared list of what happened, in order, across the stand-ins.
using Events = std::vector<std::string>;

class Fake_Cell : public Cell_Device_Iface {
public:
    explicit Fake_Cell(Events &list) : events(list) {}
    int enable(bool on) override
    {
        events.push_back(on ? "ppp on" : "ppp off");
        link = on && pon_works;
        return link ? 1 : 0;
    }
    int link_status() override { return link ? 1 : 0; }

    bool link = false;
    bool pon_works = true;
    Events &events;
};

class Fake_Modem : public AT_Drv_Iface {
public:
    explicit Fake_Modem(Events &list) : events(list) {}
    int send(const std::string &command, std::string &reply) override
    {
        commands.push_back(command);
        if (command == "AT+CFUN?\r") {
            reply = "+CFUN: " + std::to_string(cfun) + "\r\n\r\nOK\r\n";
        } else if (command.rfind("AT+CFUN=", 0) == 0) {
            cfun = command[8] - '0';
            reply = "OK\r\n";
        }
        return 0;
    }
    void set_hold(bool held) override { events.push_back(held ? "hold" : "release"); }

    int cfun = 1;
    std::vector<std::string> commands;
    Events &events;
};

class Fake_Registration : public Tower_Reg_Iface {
public:
    int registration(std::string &out) override
    {
        ++calls;
        out = "{\"CellRegistrationStatus\":\"Registered, home network\"}";
        return result;
    }
    int result = 0;
    int calls = 0;
};

class Fake_Signal : public Signal_Strength_Iface {
public:
    int strength(Report_Entity &out) override
    {
        ++calls;
        if (result == 0) {
            out.set_payload(document);
        }
        return result;
    }
    int result = 0;
    int calls = 0;
    std::string document = "{\"Connection\":{\"SignalStrengthDbm\":{\"Current\":-65}}}";
};

class Counting_Regulatory : public Reg_Scan_Iface {
public:
    int country_code(std::string &) override
    {
        ++calls;
        return -1;
    }
    int calls = 0;
};

class NetworkManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(root.path("/tmp"));
        lay_sudo(root);
        lay_recorder(root, "/etc/init.d/S60cmux.sh");
        ON_CALL(feed_writer, write(_, _, _)).WillByDefault(Return(0));
        params.values = {
            {"/data/Telemetry/Wifi", "true"},           {"/data/Telemetry/CellEnable", "true"},
            {"/data/Telemetry/WifiMode", "Client"},     {"/data/Telemetry/WifiSSID", "Depot"},
            {"/data/Telemetry/WifiPassphrase", "pass1"}, {"/data/Telemetry/WifiPowerSave", "false"},
            {"/data/Telemetry/WifiTransmitPower", "18"}, {"/data/General/Serial", "SN-4711"},
            {"/data/Telemetry/WifiRegion", "US"},
        };
    }

    static void lay_tether(TempBoardRoot &root)
    {
        root.write("/sys/class/udc/musb-hdrc.0.auto/state", "configured\n");
        root.write("/sys/class/net/usb0/operstate", "up\n");
        std::string route = "usb0\t00000000\t0200000A\t0003\t0\t0\t0\t00000000\t0\t0\t0";
        route.resize(127, ' ');
        root.write("/proc/net/route",
                   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT           \n" +
                       route + "\n");
    }

    TempBoardRoot root;
    Fake_Clock clock;
    LogCapture log;
    Events events;
    Table_Reader params;
    NiceMock<Mock_Settings_Writer_Iface> feed_writer;
    Set_Watchdog watchdog{&feed_writer, "net_mgr"};
    Fake_Wifi wifi;
    Fake_Cell cell{events};
    Fake_Modem modem{events};
    Fake_Registration registration;
    Fake_Signal signal;
    Counting_Regulatory regulatory;
    Get_Network_Interactor manager{&params, &feed_writer, &wifi, &cell, &modem,
                                   &registration, &signal, &regulatory, &watchdog};
};

TEST_F(NetworkManagerTest, ConnectStepTable)
{
    struct Row {
        const char *name;
        std::map<std::string, std::string> changes; // parameters changed ("" removes)
        bool tether, ppp_up, pon_works;
        int wifi_result;
        const char *type;
        int result;
        std::vector<std::string> wifi_calls;
        Events cell_events;
    };
    const Row rows[] = {
        {"usb tether", {}, true, false, true, 1, "Other", 0, {}, {}},
        {"client up with ppp: ppp stopped", {}, false, true, true, 1, "WiFi", 0, {"radio client Depot/pass1 18"},
         {"ppp off"}},
        {"client down: ppp started", {}, false, false, true, 0, "Cell", 1,
         {"radio client Depot/pass1 18", "radio idle / 15"}, {"ppp on"}},
        {"hotspot with ppp", {{"/data/Telemetry/WifiMode", "Hotspot"}, {"/data/Telemetry/WifiPowerSave", "true"}},
         false, false, true, 1, "Cell", 0, {"radio hotspot SN-4711/qlmvtrek 18 ps"}, {"ppp on"}},
        {"hotspot without ppp", {{"/data/Telemetry/WifiMode", "Hotspot"}}, false, false, false, 1, "None", -1,
         {"radio hotspot SN-4711/qlmvtrek 18"}, {"ppp on"}},
        {"disconnected mode is never connected", {{"/data/Telemetry/WifiMode", "Disconnected"}}, false, false, true, 1,
         "Cell", 0, {"radio idle / 15", "radio idle / 15"}, {"ppp on"}},
        {"client settings missing: wifi untouched", {{"/data/Telemetry/WifiPassphrase", ""}}, false, false, true, 1,
         "Cell", 1, {"radio idle / 15"}, {"ppp on"}},
        {"invalid mode", {{"/data/Telemetry/WifiMode", "Mesh"}}, false, false, true, 1, "Cell", 0,
         {"radio idle / 15"}, {"ppp on"}},
        {"wifi disabled", {{"/data/Telemetry/Wifi", "false"}}, false, false, true, 1, "Cell", 0, {"off idle / 15"},
         {"ppp on"}},
        {"wifi unreadable: untouched", {{"/data/Telemetry/Wifi", ""}}, false, false, true, 1, "Cell", 0, {},
         {"ppp on"}},
        {"cell disabled with ppp up", {{"/data/Telemetry/Wifi", "false"}, {"/data/Telemetry/CellEnable", "false"}},
         false, true, true, 1, "None", -1, {"off idle / 15"}, {"ppp off"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempBoardRoot board;
        if (row.tether) {
            lay_tether(board);
        }
        Table_Reader reader;
        reader.values = params.values;
        for (const auto &change : row.changes) {
            if (change.second.empty()) {
                reader.values.erase(change.first);
            } else {
                reader.values[change.first] = change.second;
            }
        }
        Events list;
        Fake_Wifi radio;
        radio.result = row.wifi_result;
        Fake_Cell link(list);
        link.link = row.ppp_up;
        link.pon_works = row.pon_works;
        Fake_Modem port(list);
        Get_Network_Interactor step_manager(&reader, &feed_writer, &radio, &link, &port, &registration, &signal,
                                            &regulatory, &watchdog);
        EXPECT_EQ(step_manager.connect_step(), row.result);
        EXPECT_EQ(step_manager.network_type(), row.type);
        EXPECT_EQ(radio.calls, row.wifi_calls);
        EXPECT_EQ(list, row.cell_events);
        if (row.tether) {
            // The cell radio is switched before the tether is looked at.
            EXPECT_EQ(port.commands, (std::vector<std::string>{"AT+CFUN?\r"}));
        }
    }
}

TEST_F(NetworkManagerTest, TheTetherLineMustMatchWhole)
{
    lay_tether(root);
    EXPECT_TRUE(manager.usb_tether_up());
    const struct {
        const char *path;
        const char *content;
    } breaks[] = {
        {"/sys/class/udc/musb-hdrc.0.auto/state", "not attached\n"},
        {"/sys/class/net/usb0/operstate", "down\n"},
        {"/proc/net/route", "usb0\t00000000\t0200000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"},
        {"/proc/net/route", "usb0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"},
    };
    for (const auto &broken : breaks) {
        lay_tether(root);
        root.write(broken.path, broken.content);
        EXPECT_FALSE(manager.usb_tether_up()) << broken.path << " " << broken.content;
    }
    // A controller state that does not open is passed over.
    lay_tether(root);
    ASSERT_EQ(remove(root.path("/sys/class/udc/musb-hdrc.0.auto/state").c_str()), 0);
    EXPECT_TRUE(manager.usb_tether_up());
}

TEST_F(NetworkManagerTest, CellDisabledAsksTheModemOnce)
{
    params.values["/data/Telemetry/CellEnable"] = "false";
    params.values["/data/Telemetry/Wifi"] = "false";
    manager.connect_step();
    EXPECT_EQ(modem.commands, (std::vector<std::string>{"AT+CFUN?\r", "AT+CFUN=0\r"}));
    EXPECT_TRUE(log.contains(LOG_INFO, "Disabling Cell radio"));
    manager.connect_step();
    manager.connect_step();
    EXPECT_EQ(modem.commands.size(), 2u);

    // On again: the modem already answers +CFUN: 1 after a reset, so only the question.
    modem.commands.clear();
    modem.cfun = 1;
    params.values["/data/Telemetry/CellEnable"] = "true";
    manager.connect_step();
    EXPECT_EQ(modem.commands, (std::vector<std::string>{"AT+CFUN?\r"}));
    EXPECT_TRUE(log.contains(LOG_INFO, "Enabling Cell radio"));
}

TEST_F(NetworkManagerTest, WifiConnectedOutsideClientModeIsABadState)
{
    params.values["/data/Telemetry/CellEnable"] = "false";
    EXPECT_EQ(manager.connect_step(), 0);
    EXPECT_EQ(manager.network_type(), "WiFi");
    // The mode no longer reads: the wifi stays as it was, but the result cannot count it.
    params.values.erase("/data/Telemetry/WifiMode");
    EXPECT_EQ(manager.connect_step(), -1);
    EXPECT_EQ(manager.network_type(), "None");
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to get Wifi mode parameter. <no /data/Telemetry/WifiMode>"));
    EXPECT_TRUE(log.contains(LOG_ERR, "Bad netmgr state. wifi mode <-1>, wifi connected <1>, cell connected <0>, "
                                      "wifi radio <1>, cell radio <0>, wifi enabled <1>."));
}

TEST_F(NetworkManagerTest, ElevenFailedRegistrationChecksResetTheModem)
{
    registration.result = -1;
    manager.start();
    // 10 failed checks, one success, 10 failures again: no reset.
    for (int pass = 0; pass < 20; ++pass) {
        manager.pass();
    }
    registration.result = 0;
    manager.pass();
    manager.pass();
    registration.result = -1;
    for (int pass = 0; pass < 20; ++pass) {
        manager.pass();
    }
    EXPECT_EQ(std::count(events.begin(), events.end(), "hold"), 0);
    manager.pass();
    events.clear();
    uint64_t before = clock.seconds();
    manager.pass(); // the 11th failed check in a row
    EXPECT_EQ(events, (Events{"hold", "ppp off", "release"}));
    EXPECT_EQ(clock.seconds() - before, 3u);
    EXPECT_EQ(root.read("/tmp/argv.log"), "sudo </etc/init.d/S60cmux.sh> <restart>\nS60cmux.sh <restart>\n");
    EXPECT_TRUE(log.contains(LOG_ERR, "Couldn't communicate with modem (AT cmds). Resetting hardware."));
    EXPECT_FALSE(manager.reset_pending());
    EXPECT_EQ(registration.calls, 10 + 1 + 11);
}

TEST_F(NetworkManagerTest, ElevenFailedPppStartsResetTheModem)
{
    params.values["/data/Telemetry/Wifi"] = "false";
    cell.pon_works = false;
    manager.start();
    for (int pass = 0; pass < 10; ++pass) {
        manager.pass();
        EXPECT_FALSE(manager.connected());
    }
    EXPECT_EQ(std::count(events.begin(), events.end(), "hold"), 0);
    events.clear();
    manager.pass();
    EXPECT_EQ(events, (Events{"ppp on", "hold", "ppp off", "release"}));
    EXPECT_TRUE(log.contains(LOG_ERR, "Couldn't establish ppp session. Resetting modem hardware."));
    EXPECT_TRUE(log.contains(LOG_INFO, "Network connect failed."));
    // A connection again.
    cell.pon_works = true;
    manager.pass();
    EXPECT_TRUE(manager.connected());
    EXPECT_EQ(manager.network_type(), "Cell");
}

TEST_F(NetworkManagerTest, RegionUpdateEveryFiftyMinutes)
{
    manager.start();
    uint64_t start = clock.seconds();
    while (clock.seconds() - start <= 50 * 60) {
        manager.pass();
        clock_Sleep_us(5 * 1000000ull);
    }
    EXPECT_EQ(regulatory.calls, 0);
    manager.pass();
    EXPECT_EQ(regulatory.calls, 1);
    uint64_t first = clock.seconds();
    while (clock.seconds() - first <= 50 * 60) {
        clock_Sleep_us(5 * 1000000ull);
        manager.pass();
    }
    EXPECT_EQ(regulatory.calls, 2);
}

TEST_F(NetworkManagerTest, SignalScansAndRegistrationChecksTakeTurns)
{
    manager.start();
    int rc = 7;
    EXPECT_EQ(manager.signal_report(rc), "");
    manager.pass();
    EXPECT_EQ(signal.calls, 1);
    EXPECT_EQ(registration.calls, 0);
    EXPECT_EQ(manager.signal_report(rc), "{\"Connection\":{\"SignalStrengthDbm\":{\"Current\":-65}}}");
    EXPECT_EQ(rc, 0);
    manager.pass();
    EXPECT_EQ(signal.calls, 1);
    EXPECT_EQ(registration.calls, 1);
    signal.result = -1;
    manager.pass();
    EXPECT_EQ(manager.signal_report(rc), "null");
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Signal strength scan did not return successfully <-1>"));
}

TEST_F(NetworkManagerTest, TheHotspotPassphraseIsASetting)
{
    EXPECT_EQ(read_hotspot_passphrase_setting(), "qlmvtrek");
    root.write("/mnt/data/ZenloConfig.json", "{\"hotspot_passphrase\":\"yard-7-key\"}");
    EXPECT_EQ(read_hotspot_passphrase_setting(), "yard-7-key");
    for (const char *config : {"{\"hotspot_passphrase\":\"\"}", "{\"hotspot_passphrase\":5}", "{", "[]"}) {
        root.write("/mnt/data/ZenloConfig.json", config);
        EXPECT_EQ(read_hotspot_passphrase_setting(), "qlmvtrek") << config;
    }
}

} // namespace
