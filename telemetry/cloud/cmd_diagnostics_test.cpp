/*
 * Checks the diagnostic commands and the endpoint switch at two levels. Some tests call a command
 * topic directly: scripts laid under a temporary board root take the place of ls, ip, cat, ping
 * and ps and log the arguments they were given. Others go the whole way: a fake cloud sends a
 * command through a broker, the cloud object runs it on its worker, and the test waits for what
 * comes back. A fixed clock gives the replies one timestamp, so they can be compared as whole
 * strings. Those tests wait for the connection to be reported before they send anything.
 */
#include "cmd_diagnostics.h"

#include "azure_cloud.h"
#include "cloud_fixture.h"
#include "command_frame.h"
#include "command_response.h"
#include "command_table.h"
#include "connect_interactor.h"
#include "observer_arg.h"
#include "status_vocabulary.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

namespace {

const char *const STAMP = "2026-12-14T19:00:00Z";
const char *const UUID = "0a1b2c3d-0000-1111-2222-333344445555";
const char *const DEVICE = "SC2-4711";

// The expected and the tested reply both take their stamp from this clock, so two replies differ
// only where status, detail, text or UUID differ.
class Fixed_Time : public Current_Time_Iface {
public:
    std::string timestamp() override { return STAMP; }
};

std::string command(const std::string &name, const std::string &uuid = UUID)
{
    // The doubled braces around message_UUID make metadata an object with one member; single
    // braces would make it an array of two strings.
    return nlohmann::json{{"command", name}, {"metadata", {{"message_UUID", uuid}}}}.dump();
}

// Builds the expected answer with the library's own function. In the calls below status 0 goes
// with success, 1 with the acknowledgement sent ahead of the answer and -1 with failure; detail 17
// goes with answers that carry no special detail.
std::string reply(int status, int detail, const std::string &text, const std::string &uuid = UUID)
{
    Fixed_Time time;
    Timestamp_Holder holder(&time);
    return make_command_response(&holder, status, detail, text, uuid);
}

// A folder's names as a set, to compare two listings.
std::set<std::string> name_set(const std::string &folder)
{
    const std::vector<std::string> names = names_in(folder);
    return std::set<std::string>(names.begin(), names.end());
}

// Records a program's argument vector in /tmp/argv.log (one line, each argument in angle
// brackets), writes something on its error output, then runs body.
void lay_program(TempBoardRoot &root, const std::string &board_path, const std::string &body)
{
    // "/bin/ls" gives "ls"; a path without a slash would be kept whole, since npos + 1 is 0.
    const std::string name = board_path.substr(board_path.rfind('/') + 1);
    // The log line is written before body, because a body may exec another program and never
    // return. The brackets show where an argument ends: "ls <-lash> </x/>" is two arguments, "ls
    // <-lash /x/>" would be one.
    root.script(board_path, "line='" + name +
                                "'\nfor a in \"$@\"; do line=\"$line <$a>\"; done\n"
                                "echo \"$line\" >> \"$BOARD_ROOT/tmp/argv.log\"\n"
                                "echo \"" + name + ": error output\" >&2\n" + body);
}

// The declaration order matters: holder keeps a pointer to time and topic one to holder, so each
// must be built after, and destroyed before, the one it points to.
struct Diagnostics : ::testing::Test {
    TempBoardRoot root;
    Fixed_Time time;
    Timestamp_Holder holder{&time};
    Cmd_Topic topic{&holder};

    // The laid scripts append to /tmp/argv.log under the board root, and a shell redirection does
    // not create a missing folder.
    void SetUp() override { make_dirs(root.path("/tmp")); }
};

TEST_F(Diagnostics, DirStatListsEachFolderUnderItsHeaderAndLeavesNoFile)
{
    root.write("/opt/vrd/Kestrin", "program");
    root.write("/dev/ttyS0", "");
    root.write("/mnt/media/log/kestrin.log", "log lines\n");
    root.write("/mnt/data/parameters.json", "{}");
    root.write("/tmp/images.json", "[]");
    // /dev/pts/ is missing: its header alone.
    lay_program(root, "/bin/ls", "exec /bin/ls \"$@\"\n");
    // Taken after the test's own files are laid and before the command runs, so a difference later
    // can come only from the command or its programs.
    const std::set<std::string> tmp_before = name_set(root.path("/tmp"));

    std::string message = command("DIR_STAT");
    const nlohmann::json answer = nlohmann::json::parse(topic.dir_stat(message, nullptr, nullptr));
    EXPECT_EQ(answer["status"], "COMMAND_STATUS_SUCCESS");
    EXPECT_EQ(answer["StatusDetailCode"], COMMAND_STATUS_DETAIL_NONE);
    EXPECT_EQ(answer["metadata"]["message_UUID"], UUID);
    const std::string text = answer["message"];
    // The answer's text opens with the four characters "NT. ", which is why the walk over the
    // sections below starts at offset 4.
    ASSERT_EQ(text.compare(0, 4, "NT. "), 0);

    struct Section {
        const char *folder;
        const char *holds;
    };
    // The rows stand in the order in which the headers must follow each other; a null second
    // column marks the folder that does not exist.
    const Section sections[] = {
        {"/opt/vrd/", "Kestrin"},  {"/dev/", "ttyS0"},          {"/dev/pts/", nullptr},
        {"/mnt/media/log/", "kestrin.log"}, {"/mnt/data/", "parameters.json"}, {"/tmp/", "images.json"},
    };
    size_t at = 4;
    for (size_t i = 0; i < sizeof sections / sizeof sections[0]; ++i) {
        SCOPED_TRACE(sections[i].folder);
        const std::string header = std::string("# ls -lash ") + sections[i].folder + "\n";
        ASSERT_EQ(text.compare(at, header.size(), header), 0) << text;
        at += header.size();
        // A section ends where the next header begins, or at the end of the text for the last row.
        // The search starts behind the present header so that it does not find that one again.
        const size_t next = i + 1 < sizeof sections / sizeof sections[0] ? text.find("# ls -lash ", at) : text.size();
        const std::string listing = text.substr(at, next - at);
        if (sections[i].holds == nullptr) {
            // The complaint of ls about the missing folder goes to its error output and its exit
            // status is not looked at, so nothing follows the header.
            EXPECT_EQ(listing, "");
        } else {
            EXPECT_NE(listing.find(sections[i].holds), std::string::npos) << listing;
            // The header names the board path while ls receives the path under the board root;
            // given a folder, ls prints the names inside it, so the temporary root must not
            // appear.
            EXPECT_EQ(listing.find(root.root()), std::string::npos) << "the host's folder shows";
        }
        at = next;
    }
    // Each laid program writes these words on its error output, so finding them would mean that
    // the two streams were merged.
    EXPECT_EQ(text.find("error output"), std::string::npos);
    // Each folder as its own argument, resolved under the board root.
    EXPECT_NE(root.read("/tmp/argv.log").find("ls <-lash> <" + root.path("/mnt/media/log/") + ">"), std::string::npos);
    std::set<std::string> tmp_after = name_set(root.path("/tmp"));
    // The argument log is made by the laid script, not by the command, so it is taken out before
    // the folders are compared.
    tmp_after.erase("argv.log");
    EXPECT_EQ(tmp_after, tmp_before);
}

TEST_F(Diagnostics, NetStatPingsItsLoopbackTargetsAsArguments)
{
    // The script repeats its arguments, so the outputs of "ip link" and "ip route" can be told
    // apart in the answer.
    lay_program(root, "/sbin/ip", "echo \"1: lo: <LOOPBACK,UP> ($*)\"\n");
    lay_program(root, "/bin/cat", "exec /bin/cat \"$@\"\n");
    // The arguments are -c, 1 and the target, so $3 is the target.
    lay_program(root, "/bin/ping", "echo \"PING $3: 1 packets transmitted, 1 received\"\n");
    root.write("/etc/resolv.conf", "nameserver 127.0.0.53\n");
    root.write(AZURE_CLOUD_CONFIG_PATH,
               R"({"net_stat_ping_host": "localhost", "net_stat_ping_address": "127.0.0.1"})");
    // Fills the topic's two ping targets from the configuration file; net_stat reads them from
    // there, so this has to come first.
    topic.load_net_stat_settings();
    EXPECT_EQ(topic.net_stat_ping_host, "localhost");
    EXPECT_EQ(topic.net_stat_ping_address, "127.0.0.1");

    std::string message = command("NET_STAT");
    // Comparing the whole text also pins the layout: the first header alone has "# " before it,
    // and the cat header shows the board path, not the one under the board root.
    EXPECT_EQ(topic.net_stat(message, nullptr, nullptr),
              reply(0, 17,
                    "# ip link\n1: lo: <LOOPBACK,UP> (link)\n"
                    "ip route\n1: lo: <LOOPBACK,UP> (route)\n"
                    "cat /etc/resolv.conf\nnameserver 127.0.0.53\n"
                    "ping -c 1 localhost\nPING localhost: 1 packets transmitted, 1 received\n"
                    "ping -c 1 127.0.0.1\nPING 127.0.0.1: 1 packets transmitted, 1 received\n"));
    // Pins the order of the runs as well as the split into arguments; here the file handed to cat
    // is the one under the board root.
    EXPECT_EQ(root.read("/tmp/argv.log"), "ip <link>\nip <route>\ncat <" + root.path("/etc/resolv.conf") +
                                              ">\nping <-c> <1> <localhost>\nping <-c> <1> <127.0.0.1>\n");
}

TEST_F(Diagnostics, NetStatLeavesOutTargetsThatAreNoHostNorAddress)
{
    lay_program(root, "/bin/ping", "echo pinged\n");
    // Ping would take "-f" as an option. The second value begins like an address but has blanks
    // and more words behind it, so it is no IPv4 address as a whole.
    root.write(AZURE_CLOUD_CONFIG_PATH, R"({"net_stat_ping_host": "-f", "net_stat_ping_address": "1.2.3.4 -i 0"})");
    topic.load_net_stat_settings();
    // The capture begins after the settings were loaded, so the message expected below has to come
    // from net_stat itself.
    LogCapture logs;
    std::string message = command("NET_STAT");
    const std::string text = nlohmann::json::parse(topic.net_stat(message, nullptr, nullptr))["message"];
    // Searching for "ping" covers both the header and the script's output "pinged": the whole line
    // must be gone, not just its result.
    EXPECT_EQ(text.find("ping"), std::string::npos) << text;
    EXPECT_EQ(root.read("/tmp/argv.log").find("ping"), std::string::npos);
    EXPECT_TRUE(logs.contains(LOG_ERR, "Net stat ping target <-f> is neither a host name nor an IPv4 address, not pinged"));
}

TEST(NetStatTarget, HostNamesAndAddressesOnly)
{
    const std::pair<const char *, bool> rows[] = {
        {"localhost", true},       {"127.0.0.1", true},        {"www.example.com", true},
        {"a-b.example.com.", true}, {"8.8.8.8", true},          {"", false},
        {"-f", false},             {"--help", false},          {"-127.0.0.1", false},
        {"a b", false},            {"host;reboot", false},     {"$(reboot)", false},
        {"a..b", false},           {"-a.example.com", false},  {"a-.example.com", false},
        {"host\n", false},
    };
    // Among the rows, one dot at the end of a name is accepted, while an empty label inside it
    // ("a..b") and a label with a hyphen at either end are refused.
    for (const auto &row : rows) {
        EXPECT_EQ(net_stat_target_usable(row.first), row.second) << row.first;
    }
    // A label may have 63 characters: two of them with the dot make 127 and pass, while 64 in one
    // label, on the next line, do not.
    EXPECT_TRUE(net_stat_target_usable(std::string(63, 'a') + "." + std::string(63, 'b')));
    EXPECT_FALSE(net_stat_target_usable(std::string(64, 'a')));
    // 127 + 1 + 127 is 255 characters, beyond the 253 allowed for a name; the labels are beyond 63
    // as well.
    EXPECT_FALSE(net_stat_target_usable(std::string(127, 'a') + "." + std::string(127, 'b')));
}

TEST_F(Diagnostics, PsStatReplacesBytesThatAreNotUtf8)
{
    // The shell's printf turns \377 into the byte 0xFF, which cannot occur in UTF-8. JSON text has
    // to be UTF-8, so the answer carries U+FFFD in its place, the bytes EF BF BD.
    lay_program(root, "/bin/ps", "printf '  PID CMD\\n    1 init\\377\\n'\n");
    std::string message = command("PS_STAT");
    EXPECT_EQ(topic.ps_stat(message, nullptr, nullptr), reply(0, 17, "# ps\n  PID CMD\n    1 init\xEF\xBF\xBD\n"));
}

TEST_F(Diagnostics, MissingProgramsGiveTheirHeadersOnly)
{
    // No script is laid for ps, so there is nothing to run under the board root; the command still
    // answers success.
    std::string message = command("PS_STAT");
    EXPECT_EQ(topic.ps_stat(message, nullptr, nullptr), reply(0, 17, "# ps\n"));
}

// ---- Through the hub: a large reply still goes out; SWITCH_ENDPOINT between two brokers ----

// Registers every ID scope but the refused one.
class Scope_Registrar : public Register_TPM_Iface {
public:
    // A test sets refused before it connects; a registration for that scope then fails with -1 and
    // the endpoint behind it cannot be used.
    int run_register(const std::string &scope) override { return scope == refused ? -1 : 0; }
    std::string refused;
};

// Counts the device client's reports of a connected endpoint.
class Connected_Writer : public Settings_Writer_Iface {
public:
    // May be called from a thread other than the test's, hence the lock. Other paths are accepted
    // with 0 and not recorded.
    int write(std::string &, const std::string &path, const std::string &value) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (path == "/parameters/Telemetry/EndpointConnected" && !value.empty()) {
            hosts.push_back(value);
            changed.notify_all();
        }
        return 0;
    }
    bool wait_connected(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is tested before the first wait, so a report that came earlier counts too.
        // The count is the total since the writer was made, not the number of new reports.
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return hosts.size() >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> hosts;
};

TEST(DiagnosticsThroughTheHub, AReplyPastTheLimitIsCutAndStillGoesOut)
{
    Cloud_Fixture fixture;
    ASSERT_TRUE(fixture.started && fixture.connected);
    ASSERT_TRUE(fixture.enroll(DEVICE));
    fixture.root.write(AZURE_CLOUD_CONFIG_PATH, nlohmann::json{{"iothub_endpoint_primary", "hub-a.azure-devices.net"},
                                                               {"id_scope_primary", "0ne0000000A"},
                                                               {"stage_name_primary", "dev-a"},
                                                               {"device_id", DEVICE}}
                                                    .dump());
    // A listing of about 400 kB with quotes and backslashes, which the reply escapes twice.
    fixture.root.script("/bin/ls", "i=0\nwhile [ $i -lt 8000 ]; do\n"
                                   "  echo '-rw-r--r-- 1 root root 12 \"file\\\\name\" 0123456789'\n"
                                   "  i=$((i+1))\ndone\n");
    Fixed_Time time;
    Timestamp_Holder holder(&time);
    Scope_Registrar registrar;
    Connected_Writer writer;
    Cmd_Topic topic(&holder);
    Azure_Cloud cloud(nullptr, nullptr, nullptr, nullptr, &holder, {&writer, nullptr, &registrar});
    // Set before the connect, so that a command arriving on the new connection already finds its
    // handler.
    cloud.set_command_map(make_command_map(&topic, nullptr, nullptr));
    ASSERT_EQ(cloud.connect(0), 0);
    ASSERT_TRUE(writer.wait_connected(1));
    // The laid ls ignores its arguments, so each of the six folders yields the full listing of
    // 8000 lines, far more than one message can take.
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("DIR_STAT")));
    // The reply is escaped, sized and published whole several times over: under ThreadSanitizer,
    // with the other suites running beside it, that alone has taken more than 20 s.
    ASSERT_TRUE(fixture.cloud.wait_messages(2, 90000));
    const std::vector<Cloud_Message> messages = fixture.cloud.messages();
    cloud.disconnect();
    // Two messages arrive for a command: first the acknowledgement with an empty text, then the
    // answer itself.
    EXPECT_EQ(messages[0].data, reply(1, 17, ""));
    // The body as the hub takes it: {"data": "<the reply>"}.
    const nlohmann::json final_reply =
        nlohmann::json::parse(nlohmann::json::parse(messages[1].body)["data"].get<std::string>());
    EXPECT_EQ(final_reply["status"], "COMMAND_STATUS_SUCCESS");
    EXPECT_EQ(messages[1].property("type"), "commandack");
    EXPECT_LT(messages[1].body.size(), static_cast<size_t>(AZURE_CLOUD_BODY_LIMIT));
    // With the line before, this puts the body less than 64 bytes under the limit: the text is cut
    // to fit, but no shorter than needed.
    EXPECT_GT(messages[1].body.size(), static_cast<size_t>(AZURE_CLOUD_BODY_LIMIT) - 64);
    const std::string text = final_reply["message"];
    const std::string mark = COMMAND_TEXT_CUT_MARK;
    EXPECT_EQ(text.substr(text.size() - mark.size()), mark);
    // "NT. " has 4 characters, "# ls -lash " 11 and "/opt/vrd/" 9, together 24: the cut takes the
    // end of the text and leaves its beginning alone.
    EXPECT_EQ(text.compare(0, 24, "NT. # ls -lash /opt/vrd/"), 0);
}

// Two hubs, each on a broker of its own with a fake cloud watching it, and the device made in both
// with the key of the board's software TPM.
struct TwoHubs : ::testing::Test {
    void SetUp() override
    {
        hubclient_Set_Time_Scale(100);
        IoTHub_Init();
        ASSERT_EQ(prov_dev_security_init(SECURE_DEVICE_TYPE_TPM), 0);
        broker_a.reset(new Mqtt_Broker(root.path("/tmp/broker-a")));
        broker_b.reset(new Mqtt_Broker(root.path("/tmp/broker-b")));
        ASSERT_TRUE(broker_a->start());
        ASSERT_TRUE(broker_b->start());
        // Both hub names lead to this machine and are told apart by port. The ports are asked for
        // after the brokers have started.
        root.write("/etc/hubclient/hosts", "hub-a.azure-devices.net 127.0.0.1 " + std::to_string(broker_a->port()) +
                                               "\nhub-b.azure-devices.net 127.0.0.1 " +
                                               std::to_string(broker_b->port()) + "\n");
        ASSERT_TRUE(cloud_a.connect(*broker_a));
        ASSERT_TRUE(cloud_b.connect(*broker_b));
        tpm.reset(new SwtpmProcess(root.root()));
        tpm->export_environment();
        // Needs both fake clouds connected and the TPM running, since the device's key comes from
        // it.
        ASSERT_TRUE(enroll_device(DEVICE, {&cloud_a, &cloud_b}));
    }
    void TearDown() override
    {
        // Runs even when SetUp stopped half-way, so cloud may still be null. The connection is
        // closed before the client library is shut down below.
        if (cloud) {
            cloud->disconnect();
            cloud.reset();
        }
        // The environment belongs to the whole process; left in place, the variable would still be
        // there for the next test.
        unsetenv("BOARD_TPM_TCTI");
        prov_dev_security_deinit();
        IoTHub_Deinit();
    }

    // extra: further rows of the command table, before the connect.
    void start(bool both, const std::function<void(Command_Map &)> &extra = nullptr)
    {
        nlohmann::json config = {{"iothub_endpoint_primary", "hub-a.azure-devices.net"},
                                 {"id_scope_primary", "0ne0000000A"},
                                 {"stage_name_primary", "dev-a"},
                                 {"device_id", DEVICE}};
        // Without these three settings there is no second endpoint, and SWITCH_ENDPOINT is
        // refused.
        if (both) {
            config["iothub_endpoint_secondary"] = "hub-b.azure-devices.net";
            config["id_scope_secondary"] = "0ne0000000B";
            config["stage_name_secondary"] = "dev-b";
        }
        root.write(AZURE_CLOUD_CONFIG_PATH, config.dump());
        cloud.reset(new Azure_Cloud(nullptr, nullptr, nullptr, nullptr, &holder, {&writer, nullptr, &registrar}));
        // The command table receives a plain pointer to the connector, so it has to exist before
        // the table is made.
        connector.reset(new Connect_Interactor(cloud.get()));
        Command_Map map = make_command_map(&topic, nullptr, connector.get());
        if (extra) {
            extra(map);
        }
        cloud->set_command_map(map);
        ASSERT_EQ(cloud->connect(0), 0);
        // The first connection counts as report 1, the base for tests that count reports later.
        ASSERT_TRUE(writer.wait_connected(1));
    }

    // Members are destroyed in reverse order: root goes last because the brokers and the TPM use
    // folders under it, while connector and cloud go first because they point to the members above
    // them.
    TempBoardRoot root;
    std::unique_ptr<Mqtt_Broker> broker_a;
    std::unique_ptr<Mqtt_Broker> broker_b;
    Fake_Cloud cloud_a;
    Fake_Cloud cloud_b;
    std::unique_ptr<SwtpmProcess> tpm;
    Fixed_Time time;
    Timestamp_Holder holder{&time};
    Cmd_Topic topic{&holder};
    Scope_Registrar registrar;
    Connected_Writer writer;
    std::unique_ptr<Azure_Cloud> cloud;
    std::unique_ptr<Connect_Interactor> connector;
};

// For a second command in the same test, so that its reply cannot be mistaken for the first one's.
const char *const UUID_2 = "0a1b2c3d-0000-1111-2222-333344446666";

// Waits until the cloud has received the data; false when it did not come within each wait.
bool wait_data(Fake_Cloud &hub, const std::string &data)
{
    // Each round asks for one more message than the last and then looks through the whole list
    // again. If the data is the second message, round 1 finds nothing, round 2 waits for two and
    // returns true. The wait starts afresh with each round, so the total time grows with the
    // number of messages.
    for (size_t count = 1; hub.wait_messages(count); ++count) {
        for (const Cloud_Message &message : hub.messages()) {
            if (message.data == data) {
                return true;
            }
        }
    }
    return false;
}

// The RECEIVED acknowledgement goes out through the old connection, which the switch destroys
// only once what it sent has been confirmed: the acknowledgement is always there, alone.
void expect_the_acknowledgement(const std::vector<Cloud_Message> &messages)
{
    // Stops here when the list is empty, before element 0 is read.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].data, reply(1, 17, ""));
}

TEST_F(TwoHubs, SwitchMovesTheConnectionAndTheReplyToTheSecondary)
{
    start(true);
    ASSERT_TRUE(cloud_a.send_command(DEVICE, command("SWITCH_ENDPOINT")));
    // The first message the second hub receives is the answer to the switch, since the
    // acknowledgement went to the first hub.
    ASSERT_TRUE(cloud_b.wait_messages(1));
    const Cloud_Message answer = cloud_b.messages()[0];
    EXPECT_EQ(answer.data, reply(0, 17, "Endpoint switch to <1> succeeded."));
    EXPECT_EQ(answer.property("stage"), "dev-b");
    EXPECT_EQ(answer.property("type"), "commandack");
    EXPECT_EQ(cloud->current_host(), "hub-b.azure-devices.net");
    // The next command comes and goes through the secondary, on the new connection's worker.
    ASSERT_TRUE(cloud_b.send_command(DEVICE, command("TEST", UUID_2)));
    // Three messages in total: the answer to the switch, the acknowledgement of TEST and the
    // answer to TEST, which is at index 2.
    ASSERT_TRUE(cloud_b.wait_messages(3));
    EXPECT_EQ(cloud_b.messages()[2].data, reply(0, 13, "", UUID_2));
    // Looked at last, so that anything sent to the first hub after the switch would show up as a
    // second message.
    expect_the_acknowledgement(cloud_a.messages());
}

TEST_F(TwoHubs, AFailedSwitchReconnectsThePrimaryBeforeItAnswers)
{
    // Refuses the scope of the secondary alone: the first connect to the primary and the return to
    // it still register.
    registrar.refused = "0ne0000000B";
    start(true);
    ASSERT_TRUE(cloud_a.send_command(DEVICE, command("SWITCH_ENDPOINT")));
    const std::string failed = reply(-1, 17, "Failed to switch endpoints, failing back to standard connection logic");
    ASSERT_TRUE(wait_data(cloud_a, failed));
    std::vector<Cloud_Message> before;
    // Sets the failure answer aside; what is left must be exactly the acknowledgement, wherever it
    // stood in the order.
    for (const Cloud_Message &message : cloud_a.messages()) {
        if (message.data != failed) {
            before.push_back(message);
        }
    }
    expect_the_acknowledgement(before);
    EXPECT_EQ(cloud->current_host(), "hub-a.azure-devices.net");
    // The answer went out through the restored primary, and nothing reached the second hub.
    EXPECT_TRUE(cloud_b.messages().empty());
}

// Two switches in one drain: the one worker of the cloud object runs both (there and back) and the
// command behind them; no second worker is started, none is left waiting.
TEST_F(TwoHubs, TwoSwitchesInOneDrainKeepOneWorker)
{
    // Captures from before the connect, so that the start of the first worker is counted too.
    LogCapture logs;
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    // HOLD keeps the worker inside its handler until the test releases it, so the commands sent
    // meanwhile pile up behind it and are then run in one go.
    start(true, [&](Command_Map &map) {
        map["HOLD"] = [&](std::string &message, Observable_Iface *) {
            std::unique_lock<std::mutex> lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            return reply(0, 17, "held", nlohmann::json::parse(message)["metadata"]["message_UUID"]);
        };
    });
    const std::string first = "0a1b2c3d-0000-1111-2222-333344440001";
    const std::string second = "0a1b2c3d-0000-1111-2222-333344440002";
    ASSERT_TRUE(cloud_a.send_command(DEVICE, command("HOLD", UUID_2)));
    {
        // Waits until the worker is really inside HOLD; otherwise a switch could be run before the
        // others have queued up.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return holding; }));
    }
    ASSERT_TRUE(cloud_a.send_command(DEVICE, command("SWITCH_ENDPOINT", first)));
    ASSERT_TRUE(cloud_a.send_command(DEVICE, command("SWITCH_ENDPOINT", second)));
    ASSERT_TRUE(cloud_a.send_command(DEVICE, command("TEST")));
    // They arrive while HOLD still blocks the worker, so an acknowledgement does not wait for the
    // commands ahead of it. Once all four are here, the queue is known to be filled.
    ASSERT_TRUE(cloud_a.wait_messages(4)); // the four acknowledgements
    {
        // The flag changes under the same mutex as the handler's check, so the wake-up cannot fall
        // between its check and its wait.
        std::lock_guard<std::mutex> guard(mutex);
        released = true;
        changed.notify_all();
    }
    // The answers show the path: the first switch answers through endpoint 1, the second through
    // endpoint 0, and TEST behind them also through the first hub.
    ASSERT_TRUE(wait_data(cloud_b, reply(0, 17, "Endpoint switch to <1> succeeded.", first)));
    ASSERT_TRUE(wait_data(cloud_a, reply(0, 17, "Endpoint switch to <0> succeeded.", second)));
    ASSERT_TRUE(wait_data(cloud_a, reply(0, 13, "")));
    EXPECT_EQ(cloud->current_host(), "hub-a.azure-devices.net");
    int started = 0;
    for (const std::string &text : logs.texts()) {
        // rfind with position 0 tests for the beginning of the text only; a message counts when it
        // also holds "> started".
        started += text.rfind("Worker thread <", 0) == 0 && text.find("> started") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(started, 1);
}

TEST_F(TwoHubs, OneEndpointRefusesTheSwitchAndKeepsTheConnection)
{
    start(false);
    ASSERT_TRUE(cloud_a.send_command(DEVICE, command("SWITCH_ENDPOINT")));
    // The acknowledgement and the refusal, both through the connection that stayed.
    ASSERT_TRUE(cloud_a.wait_messages(2));
    EXPECT_EQ(cloud_a.messages()[1].data,
              reply(-1, 17, "Single endpoint or hard-coded endpoints in use, switching disabled."));
    ASSERT_TRUE(cloud_a.send_command(DEVICE, command("TEST", UUID_2)));
    // Two messages from the switch and two from TEST; the last, at index 3, is the answer.
    ASSERT_TRUE(cloud_a.wait_messages(4));
    EXPECT_EQ(cloud_a.messages()[3].data, reply(0, 13, "", UUID_2));
    // Still the one report made by start(): a refused switch must not drop the connection and
    // build it again.
    EXPECT_EQ(writer.hosts.size(), 1u);
}

TEST(SwitchEndpoint, AnObserverThatLeavesNoTextGivesTheBareDetail)
{
    struct Silent : Observer_Iface {
        // Marks the switch as successful but hands over no text, which is the case under test.
        void update(Observable_Iface *source, Observer_Arg *) override { source->success = true; }
    } silent;
    struct Source : Observable_Iface {
        void notify(int) override {}
    } source;
    Fixed_Time time;
    Timestamp_Holder holder(&time);
    Cmd_Topic topic(&holder);
    LogCapture logs;
    std::string message = command("SWITCH_ENDPOINT");
    // The missing text does not turn the success into a failure: the status stays 0 and the text
    // is empty, with an error in the log.
    EXPECT_EQ(topic.switch_endpoint(message, &silent, &source), reply(0, 17, ""));
    bool logged = false;
    for (const std::string &text : logs.texts()) {
        // Compares the beginning alone, so the value inside the brackets is left open.
        logged = logged || text.rfind("Failed to get string argument from connect interactor <", 0) == 0;
    }
    EXPECT_TRUE(logged);
}

} // namespace
