// The wifi radio on a temporary board root: the board's tools are recorders run through the
// board's sudo (their argument vectors in /tmp/argv.log), the driver's load and unload show in the
// board's /proc/modules, and wpa_supplicant brings wlan0's operstate to "up" when its configuration
// holds a network and to "dormant" otherwise. Sleeps run on the fake clock.
#include "wifi_enable.h"

#include "agent_fixtures.h"
#include "agent_folder.h"
#include "connectivity_fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <vector>

namespace {

// The power pin's writes, in order.
class Recording_Pin : public Hw_Iface {
public:
    int write(int value) override
    {
        writes.push_back(value);
        return 0;
    }
    int read() override { return writes.empty() ? -1 : writes.back(); }
    int setup(int) override { return 0; }

    std::vector<int> writes;
};

const char *const restart_commands = "sudo </sbin/dhclient> <-r> <wlan0>\n"
                                     "dhclient <-r> <wlan0>\n"
                                     "sudo </etc/init.d/S80dhcp-server> <stop>\n"
                                     "S80dhcp-server <stop>\n"
                                     "sudo </sbin/rmmod> <wilc-spi>\n"
                                     "rmmod <wilc-spi>\n"
                                     "sudo </sbin/wpa_cli> <terminate>\n"
                                     "wpa_cli <terminate>\n"
                                     "sudo </sbin/modprobe> <wilc-spi>\n"
                                     "modprobe <wilc-spi>\n";

const char *const supplicant = "sudo </sbin/wpa_supplicant> <-B> <-i> <wlan0> <-c> </tmp/corvatel/wpa.conf>\n"
                               "wpa_supplicant <-B> <-i> <wlan0> <-c> </tmp/corvatel/wpa.conf>\n";

std::string link_commands(const std::string &txpower, const std::string &power_save)
{
    return "sudo </sbin/iw> <dev> <wlan0> <set> <txpower> <fixed> <" + txpower + ">\n" + "iw <dev> <wlan0> <set> <txpower> <fixed> <" +
           txpower + ">\n" + "sudo </sbin/iw> <dev> <wlan0> <set> <power_save> <" + power_save + ">\n" +
           "iw <dev> <wlan0> <set> <power_save> <" + power_save + ">\n";
}

const char *const client_addressing = "sudo </sbin/dhclient> <wlan0>\ndhclient <wlan0>\n";
const char *const hotspot_addressing = "sudo </usr/sbin/ifconfig> <wlan0> <192.168.0.1>\n"
                                       "ifconfig <wlan0> <192.168.0.1>\n"
                                       "sudo </etc/init.d/S80dhcp-server> <restart>\n"
                                       "S80dhcp-server <restart>\n";

const char *const config_head = "ctrl_interface=/run/wpa_supplicant\nupdate_config=1\n";

class WifiEnableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(root.path("/tmp"));
        make_dirs(root.path("/proc"));
        make_dirs(root.path("/sys/class/net/wlan0"));
        root.write("/proc/modules", "ppp_generic 40960 0 - Live 0x0\n");
        lay_sudo(root);
        for (const char *tool : {"/sbin/dhclient", "/etc/init.d/S80dhcp-server", "/sbin/wpa_cli", "/sbin/iw",
                                 "/usr/sbin/ifconfig"}) {
            lay_recorder(root, tool);
        }
        lay_recorder(root, "/sbin/modprobe", "echo 'wilc_spi 200704 0 - Live 0x0' >> \"$BOARD_ROOT/proc/modules\"\n");
        // A driver that stays loaded while /tmp/stuck exists.
        lay_recorder(root, "/sbin/rmmod",
                     "[ -e \"$BOARD_ROOT/tmp/stuck\" ] && exit 1\n"
                     "grep -v wilc_spi \"$BOARD_ROOT/proc/modules\" > \"$BOARD_ROOT/tmp/modules\"\n"
                     "cat \"$BOARD_ROOT/tmp/modules\" > \"$BOARD_ROOT/proc/modules\"\n");
        // The link comes up unless /tmp/no-link exists.
        lay_recorder(root, "/sbin/wpa_supplicant",
                     "[ -e \"$BOARD_ROOT/tmp/no-link\" ] && exit 0\n"
                     "if grep -q 'network=' \"$BOARD_ROOT$5\"; then s=up; else s=dormant; fi\n"
                     "echo $s > \"$BOARD_ROOT/sys/class/net/wlan0/operstate\"\n");
        // As the real tool: the passphrase from standard input when only the SSID is given, and
        // refused outside 8..63 characters.
        lay_recorder(root, "/usr/bin/wpa_passphrase",
                     "if [ $# -ge 2 ]; then pass=$2; else echo '# reading passphrase from stdin'; IFS= read -r pass; fi\n"
                     "if [ ${#pass} -lt 8 ] || [ ${#pass} -gt 63 ]; then\n"
                     "  echo 'Passphrase must be 8..63 characters'; exit 1\n"
                     "fi\n"
                     "echo 'network={'\n"
                     "echo \"\tssid=\\\"$1\\\"\"\n"
                     "echo \"\t#psk=\\\"$pass\\\"\"\n"
                     "echo '\tpsk=0123abcd'\n"
                     "echo '}'\n");
    }

    std::string commands() { return root.read("/tmp/argv.log"); }
    void forget_commands() { root.write("/tmp/argv.log", ""); }
    std::string config() { return root.read("/tmp/corvatel/wpa.conf"); }
    void set_operstate(const char *state) { root.write("/sys/class/net/wlan0/operstate", state); }

    int client(const std::string &ssid = "Depot", const std::string &passphrase = "secret99")
    {
        return wifi.enable(true, false, ssid, passphrase, 18, false, true);
    }
    int hotspot(const std::string &ssid = "SN-4711")
    {
        return wifi.enable(true, true, ssid, "qlmvtrek", 18, true, true);
    }

    TempBoardRoot root;
    Fake_Clock clock;
    LogCapture log;
    Recording_Pin pin;
    Agent_Folder_Files folder;
    Wifi_Enable wifi{&pin, &folder};
};

TEST(WifiEnableRestart, NeedsRestartTable)
{
    // One object through a sequence of requests: (connect, hotspot, ssid, passphrase, radio,
    // radio_on) -> restart.
    struct Row {
        const char *name;
        bool connect, hotspot;
        const char *ssid, *passphrase;
        bool radio, radio_on, restart;
    };
    const Row rows[] = {
        {"first call of the process", false, false, "", "", true, true, true},
        {"the same again", false, false, "", "", true, true, false},
        {"ssid changed while not connecting", false, false, "Other", "x", true, true, false},
        {"radio back on", false, false, "", "", true, false, true},
        {"radio off", true, false, "Depot", "pass", false, true, false},
        {"connect as client", true, false, "Depot", "pass", true, true, true},
        {"same client", true, false, "Depot", "pass", true, true, false},
        {"new passphrase", true, false, "Depot", "pass2", true, true, true},
        {"new ssid", true, false, "Yard", "pass2", true, true, true},
        {"client to hotspot", true, true, "Yard", "pass2", true, true, true},
        {"same hotspot", true, true, "Yard", "pass2", true, true, false},
        {"stop connecting", false, true, "Yard", "pass2", true, true, true},
    };
    Recording_Pin pin;
    Agent_Folder_Files folder;
    Wifi_Enable wifi(&pin, &folder);
    for (const Row &row : rows) {
        EXPECT_EQ(wifi.needs_restart(row.connect, row.hotspot, row.ssid, row.passphrase, row.radio, row.radio_on),
                  row.restart)
            << row.name;
    }
}

TEST_F(WifiEnableTest, FirstRadioOnRestartsEvenWhenTheLinkIsUp)
{
    set_operstate("dormant\n");
    uint64_t before = clock.seconds();
    EXPECT_EQ(wifi.enable(false, false, "", "", 15, false, true), 1);
    EXPECT_EQ(commands(), std::string(restart_commands) + supplicant + link_commands("1500", "off"));
    EXPECT_EQ(pin.writes, (std::vector<int>{0, 1}));
    EXPECT_EQ(clock.seconds() - before, 5u); // the driver's load
    EXPECT_EQ(config(), config_head);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Enabling wifi radio."));
}

TEST_F(WifiEnableTest, ClientConfigurationAndAnIdenticalRequestRunsNothing)
{
    EXPECT_EQ(client(), 1);
    EXPECT_EQ(config(), std::string(config_head) + "# reading passphrase from stdin\n"
                                                   "network={\n\tssid=\"Depot\"\n\t#psk=\"secret99\"\n\tpsk=0123abcd\n}\n");
    struct stat info{};
    ASSERT_EQ(stat(root.path("/tmp/corvatel/wpa.conf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(commands(), std::string(restart_commands) + "wpa_passphrase <Depot>\n" + supplicant +
                              link_commands("1800", "off") + client_addressing);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Wifi attempting to connect to <Depot>."));

    forget_commands();
    EXPECT_EQ(client(), 1);
    EXPECT_EQ(commands(), "");
    // The result follows the operstate.
    set_operstate("down\n");
    EXPECT_EQ(client(), 0);
    EXPECT_EQ(commands(), "");
}

// A passphrase the tool refuses leaves no network block and is logged without the passphrase.
TEST_F(WifiEnableTest, APassphraseTheToolRefusesAddsNoNetworkBlock)
{
    EXPECT_EQ(client("Depot", "short"), 0);
    EXPECT_EQ(config(), config_head);
    EXPECT_TRUE(log.contains(LOG_ERR, "wpa_passphrase failed (status 1); no network block for <Depot>."));
    EXPECT_EQ(commands().find("short"), std::string::npos);
}

TEST_F(WifiEnableTest, HotspotConfigurationAndSwitchingRestarts)
{
    EXPECT_EQ(hotspot(), 1);
    EXPECT_EQ(config(), std::string(config_head) +
                            "network={\n"
                            "  ssid=\"SN-4711\"\n"
                            "  mode=2\n"
                            "  key_mgmt=WPA-PSK\n"
                            "  psk=\"qlmvtrek\"\n"
                            "  frequency=2437\n"
                            "}\n");
    EXPECT_EQ(commands(), std::string(restart_commands) + supplicant + link_commands("1800", "on") + hotspot_addressing);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Wifi attempting to set up hotspot as <SN-4711>."));

    forget_commands();
    EXPECT_EQ(client(), 1);
    EXPECT_NE(commands().find("modprobe <wilc-spi>"), std::string::npos);
    EXPECT_EQ(config().find("mode=2"), std::string::npos);

    forget_commands();
    EXPECT_EQ(hotspot(), 1);
    EXPECT_NE(commands().find("modprobe <wilc-spi>"), std::string::npos);
    EXPECT_EQ(pin.writes, (std::vector<int>{0, 1, 0, 1, 0, 1}));
}

TEST_F(WifiEnableTest, AStuckDriverPowerCyclesTheModule)
{
    root.write("/proc/modules", "wilc_spi 200704 0 - Live 0x0\n");
    root.write("/tmp/stuck", "");
    EXPECT_EQ(client(), 1);
    // 400 ms low before the restart's own power cycle.
    EXPECT_EQ(pin.writes, (std::vector<int>{0, 1, 0, 1}));
    EXPECT_FALSE(log.contains(LOG_CRIT, "Failed to reset wifi module"));
}

TEST_F(WifiEnableTest, RefusedTextsChangeNothing)
{
    for (const char *ssid : {"De\"pot", "De\\pot", "De\npot"}) {
        EXPECT_EQ(client(ssid), 0) << ssid;
        EXPECT_EQ(client("Depot", ssid), 0) << ssid;
    }
    EXPECT_EQ(commands(), "");
    EXPECT_TRUE(pin.writes.empty());
    EXPECT_FALSE(root.exists("/tmp/corvatel/wpa.conf"));
}

TEST_F(WifiEnableTest, RadioOffPowersDownOnce)
{
    EXPECT_EQ(client(), 1);
    forget_commands();
    pin.writes.clear();
    uint64_t before = clock.seconds();
    EXPECT_EQ(wifi.enable(false, false, "", "", 15, false, false), 0);
    EXPECT_EQ(commands(), "sudo </sbin/dhclient> <-r> <wlan0>\n"
                          "dhclient <-r> <wlan0>\n"
                          "sudo </etc/init.d/S80dhcp-server> <stop>\n"
                          "S80dhcp-server <stop>\n"
                          "sudo </sbin/rmmod> <wilc-spi>\n"
                          "rmmod <wilc-spi>\n"
                          "sudo </sbin/wpa_cli> <terminate>\n"
                          "wpa_cli <terminate>\n");
    EXPECT_EQ(pin.writes, (std::vector<int>{0}));
    EXPECT_EQ(clock.seconds() - before, 5u);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Wifi radio disabled."));

    forget_commands();
    EXPECT_EQ(wifi.enable(false, false, "", "", 15, false, false), 0);
    EXPECT_EQ(commands(), "");
    // On again: a restart.
    EXPECT_EQ(client(), 1);
    EXPECT_NE(commands().find("modprobe <wilc-spi>"), std::string::npos);
}

TEST_F(WifiEnableTest, ALinkThatDoesNotComeUpIsConfiguredOnceWhenItDoes)
{
    root.write("/tmp/no-link", "");
    uint64_t before = clock.seconds();
    EXPECT_EQ(client(), 0);
    EXPECT_EQ(clock.seconds() - before, 5u + 9u); // the load, then ten checks 1 s apart
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Wifi /sys/class/net/wlan0/operstate didn't come \"up\". Continuing to check."));
    EXPECT_EQ(commands().find("dhclient <wlan0>"), std::string::npos);

    forget_commands();
    EXPECT_EQ(client(), 0);
    EXPECT_EQ(commands(), "");
    set_operstate("up\n");
    EXPECT_EQ(client(), 1);
    EXPECT_EQ(commands(), link_commands("1800", "off") + client_addressing);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Wifi /sys/class/net/wlan0/operstate \"up\"."));
    forget_commands();
    EXPECT_EQ(client(), 1);
    EXPECT_EQ(commands(), "");
}

} // namespace
