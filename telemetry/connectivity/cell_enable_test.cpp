// The cellular data link on a temporary board root: the chat script made from the installed
// template with the machine application's real APN parameter, the PPP commands as recorded argument
// vectors (sudo runs the board's own stand-ins), ppp0 appearing or not on the fake clock, and the
// agent's folder that holds the script.
#include "cell_enable.h"

#include "agent_fixtures.h"
#include "agent_folder.h"
#include "connectivity_fixtures.h"
#include "mock_ports.h"
#include "web_stub.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string installed(const std::string &name)
{
    std::ifstream file(std::string(CONNECTIVITY_DATA_DIR) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The template with its PDP context line as given.
std::string chat_with(const std::string &context_line)
{
    std::string text = installed("vzw-QBG96-chat");
    const std::string original = "OK AT+CGDCONT=1,\"IPV4V6\",\"\"";
    size_t at = text.find(original);
    return text.substr(0, at) + context_line + text.substr(at + original.size());
}

const char *const start_commands = "sudo </usr/bin/poff>\n"
                                   "poff\n"
                                   "sudo </sbin/modprobe> <ppp-generic>\n"
                                   "modprobe <ppp-generic>\n"
                                   "sudo </sbin/ip> <route> <del> <default>\n"
                                   "ip <route> <del> <default>\n"
                                   "sudo </usr/bin/pon> <vzw-QBG96>\n"
                                   "pon <vzw-QBG96>\n";

class CellEnableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(root.path("/tmp"));
        root.write("/etc/ppp/peers/vzw-QBG96-chat", installed("vzw-QBG96-chat"));
        lay_sudo(root);
        lay_recorder(root, "/usr/bin/poff", "rm -rf \"$BOARD_ROOT/sys/class/net/ppp0\"\n");
        lay_recorder(root, "/sbin/modprobe");
        lay_recorder(root, "/sbin/ip");
        // pppd brings ppp0 up unless the test says the network refuses.
        lay_recorder(root, "/usr/bin/pon",
                     "[ -e \"$BOARD_ROOT/tmp/no-link\" ] && exit 0\n"
                     "mkdir -p \"$BOARD_ROOT/sys/class/net/ppp0\"\n"
                     "echo unknown > \"$BOARD_ROOT/sys/class/net/ppp0/operstate\"\n");
    }

    std::string chat_script() { return root.read("/tmp/corvatel/vzw-QBG96-chat"); }
    std::string commands() { return root.read("/tmp/argv.log"); }

    TempBoardRoot root;
    Fake_Clock clock;
    LogCapture log;
    Mock_Hw_Iface gpio58;
    Mock_Hw_Iface gpio59;
};

TEST_F(CellEnableTest, StartWithTheMachinesApn)
{
    Machine_Service service(root);
    Cell_Enable link(&gpio58, &gpio59, "", service.address());
    Cell_Device_Iface *cell = &link;
    EXPECT_EQ(cell->link_status(), 0);
    uint64_t start = clock.seconds();
    EXPECT_EQ(cell->enable(true), 1);
    EXPECT_EQ(clock.seconds() - start, 1u);
    EXPECT_EQ(cell->link_status(), 1);
    EXPECT_EQ(commands(), start_commands);
    EXPECT_EQ(chat_script(), chat_with("OK AT+CGDCONT=1,\"IP\",\"iot.carrier-apn.net\""));

    // The script is the agent's alone, in a folder only the agent may enter.
    struct stat info{};
    ASSERT_EQ(stat(root.path("/tmp/corvatel/vzw-QBG96-chat").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(root.path("/tmp/corvatel").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(root.exists("/tmp/vzw-QBG96-chat"));
    EXPECT_FALSE(log.contains(LOG_ERR, "Could not get ppp0 operstate"));
}

// A running link is left alone: no script, no command.
TEST_F(CellEnableTest, RunningLinkLeftAlone)
{
    root.write("/sys/class/net/ppp0/operstate", "unknown\n");
    Dead_Port dead;
    Cell_Enable link(&gpio58, &gpio59, "", Service_Address{"127.0.0.1", dead.port()});
    EXPECT_EQ(link.enable(true), 1);
    EXPECT_EQ(commands(), "");
    EXPECT_FALSE(root.exists("/tmp/corvatel/vzw-QBG96-chat"));
}

// Off runs poff whether or not there is a link, and always answers 0.
TEST_F(CellEnableTest, Off)
{
    Cell_Enable link(&gpio58, &gpio59);
    EXPECT_EQ(link.enable(false), 0);
    EXPECT_EQ(commands(), "sudo </usr/bin/poff>\npoff\n");
    root.write("/sys/class/net/ppp0/operstate", "unknown\n");
    EXPECT_EQ(link.link_status(), 1);
    EXPECT_EQ(link.enable(false), 0);
    EXPECT_EQ(link.link_status(), 0);
    EXPECT_FALSE(root.exists("/tmp/corvatel/vzw-QBG96-chat"));
}

// ppp0 never comes: ten checks a second apart, then the failure.
TEST_F(CellEnableTest, LinkDoesNotComeUp)
{
    root.write("/tmp/no-link", "");
    Dead_Port dead;
    Cell_Enable link(&gpio58, &gpio59, "", Service_Address{"127.0.0.1", dead.port()});
    uint64_t start = clock.seconds();
    EXPECT_EQ(link.enable(true), 0);
    EXPECT_GE(clock.seconds() - start, 10u);
    EXPECT_TRUE(log.contains(LOG_ERR, "Could not get ppp0 operstate"));
    EXPECT_EQ(commands(), start_commands);
}

// The APNServer parameter as the machine application holds it, set through its store.
TEST_F(CellEnableTest, ApnTable)
{
    Machine_Service service(root);
    // The store keeps texts with an id to 53 bytes: 44 for the name between the quotes.
    const std::string longest_apn(44, 'a');
    const std::string defaults = "OK AT+CGDCONT=1,\"IPV4V6\",\"fallback.apn\"";
    const struct {
        std::string value;
        std::string line;
    } cases[] = {
        {"2,\"IP\",\"internet.example\"", "OK AT+CGDCONT=2,\"IP\",\"internet.example\""},
        {"0x10,\"IPV6\",\"apn\"", "OK AT+CGDCONT=16,\"IPV6\",\"apn\""},
        {"010,\"IP\",\"apn\"", "OK AT+CGDCONT=8,\"IP\",\"apn\""},
        {"3,\"IP\",\"apn\" and more", "OK AT+CGDCONT=3,\"IP\",\"apn\""},
        {"1,\"IP\",\"" + longest_apn + "\"", "OK AT+CGDCONT=1,\"IP\",\"" + longest_apn + "\""},
        // The reading stops at a backslash or a line break's escape: neither reaches the script.
        {"1,\"IP\",\"ab\\cd\"", "OK AT+CGDCONT=1,\"IP\",\"ab\""},
        {"1,\"IP\",\"ab\ncd\"", "OK AT+CGDCONT=1,\"IP\",\"ab\""},
        {"", defaults},
        {"1,\"IP\"", defaults},
        {"1,\"IP\",\"\"", defaults},
        {"1,IP,apn", defaults},
        {"x,\"IP\",\"apn\"", defaults},
        {"1,\"\",\"apn\"", defaults},
        {"99999999999,\"IP\",\"apn\"", defaults},
    };
    Cell_Enable link(&gpio58, &gpio59, "fallback.apn", service.address());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(parameter_Set_APNServer(c.value.c_str()), PARAMETER_OK);
        ASSERT_EQ(parameter_Get_APNServer(), c.value);
        ASSERT_EQ(link.enable(false), 0);
        ASSERT_EQ(link.enable(true), 1);
        EXPECT_EQ(chat_script(), chat_with(c.line));
    }
}

// The parameters are read once for each context line, never for a template without one; a
// missing template gives an empty script and the link is still started.
TEST_F(CellEnableTest, Templates)
{
    Web_Stub stub;
    stub.set_default(Stub_Answer::reply(
        200, R"({"error":null,"data":{"Telemetry":{"APNServer":"5,\"IP\",\"stub.apn\""}}})"));
    Cell_Enable link(&gpio58, &gpio59, "", Service_Address{"127.0.0.1", stub.port()});

    root.write("/etc/ppp/peers/vzw-QBG96-chat", "TIMEOUT 30\n\"\" AT\nOK ATD*99#");
    ASSERT_EQ(link.enable(true), 1);
    EXPECT_EQ(chat_script(), "TIMEOUT 30\n\"\" AT\nOK ATD*99#\n");
    EXPECT_EQ(stub.request_count(), 0u);

    root.write("/etc/ppp/peers/vzw-QBG96-chat", "OK AT+CGDCONT=1\nOK AT+CGDCONT=1,\"IP\",\"x\"\n");
    ASSERT_EQ(link.enable(false), 0);
    ASSERT_EQ(link.enable(true), 1);
    EXPECT_EQ(chat_script(), "OK AT+CGDCONT=5,\"IP\",\"stub.apn\"\nOK AT+CGDCONT=5,\"IP\",\"stub.apn\"\n");
    ASSERT_EQ(stub.request_count(), 2u);
    EXPECT_EQ(stub.requests()[0].method, "GET");
    EXPECT_EQ(stub.requests()[0].target, "/parameters");

    unlink(root.path("/etc/ppp/peers/vzw-QBG96-chat").c_str());
    ASSERT_EQ(link.enable(false), 0);
    root.write("/tmp/argv.log", "");
    EXPECT_EQ(link.enable(true), 1);
    EXPECT_EQ(chat_script(), "");
    EXPECT_EQ(commands(), start_commands);

    // Unreadable parameters: the defaults.
    stub.set_default(Stub_Answer::reply(200, "{not json"));
    root.write("/etc/ppp/peers/vzw-QBG96-chat", "OK AT+CGDCONT=1\n");
    ASSERT_EQ(link.enable(false), 0);
    ASSERT_EQ(link.enable(true), 1);
    EXPECT_EQ(chat_script(), "OK AT+CGDCONT=1,\"IPV4V6\",\"\"\n");
}

// A link planted under the folder's name: the link is not started and nothing is written through
// it.
TEST_F(CellEnableTest, FolderNotTheAgents)
{
    make_dirs(root.path("/elsewhere"));
    ASSERT_EQ(symlink(root.path("/elsewhere").c_str(), root.path("/tmp/corvatel").c_str()), 0);
    Dead_Port dead;
    Cell_Enable link(&gpio58, &gpio59, "", Service_Address{"127.0.0.1", dead.port()});
    EXPECT_EQ(link.enable(true), 0);
    EXPECT_EQ(commands(), "");
    EXPECT_TRUE(log.contains(LOG_ERR, "Agent folder </tmp/corvatel> is not the agent's own directory"));
    EXPECT_FALSE(root.exists("/elsewhere/vzw-QBG96-chat"));
}

TEST_F(CellEnableTest, DefaultApnSetting)
{
    const struct {
        const char *config; // nullptr: no file
        const char *apn;
    } cases[] = {
        {nullptr, ""},
        {R"({"default_apn":"fleet.apn"})", "fleet.apn"},
        {R"({"default_apn":""})", ""},
        {R"({"other":1})", ""},
        {R"({"default_apn":7})", ""},
        {R"({"default_apn":"a\"b"})", ""},
        {"not json", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config ? c.config : "no file");
        unlink(root.path("/mnt/data/ZenloConfig.json").c_str());
        if (c.config) {
            root.write("/mnt/data/ZenloConfig.json", c.config);
        }
        EXPECT_EQ(read_default_apn_setting(), c.apn);
    }
    EXPECT_TRUE(log.contains(LOG_ERR, "default_apn setting refused <a\"b>"));
}

} // namespace
