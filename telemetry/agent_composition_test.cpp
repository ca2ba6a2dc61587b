// The agent's object graph as main builds it, against the machine application's real web service
// in this process and the fake cloud on a broker of its own: the hub client's callback thread and
// the command worker run at once (a command that keeps answering WAIT holds the worker in its
// drain while commands, malformed messages, a desired patch and an endpoint switch arrive), and
// every command still ends once. Run under ThreadSanitizer by tools/test, where a client, back-off
// or timestamp source shared between those threads is reported.
#include "agent_composition.h"

#include "cloud_fixture.h"
#include "cloud_test_links.h"
#include "command_table.h"
#include "fakeboard.h"
#include "fakecloud.h"
#include "imgmgr.h"
#include "iothub.h"
#include "log.h"
#include "mqtt_broker.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "testsupport.h"
#include "wd_telem.h"
#include "webservice.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <syslog.h>

using nlohmann::json;

namespace {

const char *const DEVICE = "SC2-4711";

// Drops every log line: the log layer's lock would otherwise order the threads' steps for the
// race detector wherever both log, and hide what they share without a lock of their own.
void discard_log(int, const char *) {}

std::string uuid(int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "0a1b2c3d-0000-1111-2222-%012d", n);
    return text;
}

std::string command(const std::string &name, const std::string &id, const json &extra = json::object())
{
    json document = {{"command", name}, {"metadata", {{"message_UUID", id}}}};
    document.update(extra);
    return document.dump();
}

class AgentGraph : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_Set_Sink(discard_log);
        make_dirs(root.path("/mnt/data"));
        ASSERT_EQ(parameter_Init(), 0);
        parameter_Set_Telemetry_Installed(true);
        imgmgr_Reset();
        wd_telem_Init();
        ASSERT_EQ(webservice_Start_On_Port(0), 0);
        service = Service_Address{"127.0.0.1", webservice_Port()};
        // What builds its own clients of the machine application finds the service here too.
        setenv("KESTRIN_WEB_PORT", std::to_string(service.port).c_str(), 1);

        hubclient_Set_Time_Scale(100);
        IoTHub_Init();
        prov_dev_security_init(SECURE_DEVICE_TYPE_TPM);
        broker.reset(new Mqtt_Broker(root.path("/tmp/broker")));
        ASSERT_TRUE(broker->start());
        ASSERT_TRUE(hub_Map_Hosts(root.root(), broker->port()));
        ASSERT_TRUE(cloud.connect(*broker));
        // The device logs in with a token signed by the board's TPM.
        tpm.reset(new SwtpmProcess(root.root()));
        tpm->export_environment();
        ASSERT_TRUE(enroll_device(DEVICE, {&cloud}));
        // Two endpoints on the one broker, so that SWITCH_ENDPOINT has somewhere to go.
        root.write(AZURE_CLOUD_CONFIG_PATH, json{{"iothub_endpoint_primary", "hub-a.azure-devices.net"},
                                                 {"id_scope_primary", "0ne0000000A"},
                                                 {"stage_name_primary", "dev-a"},
                                                 {"iothub_endpoint_secondary", "hub-b.azure-devices.net"},
                                                 {"id_scope_secondary", "0ne0000000B"},
                                                 {"stage_name_secondary", "dev-b"},
                                                 {"device_id", DEVICE}}
                                                .dump());
    }

    void TearDown() override
    {
        if (agent && agent->cloud) {
            agent->cloud->disconnect();
        }
        agent.reset();
        unsetenv("KESTRIN_WEB_PORT");
        unsetenv("BOARD_TPM_TCTI");
        prov_dev_security_deinit();
        IoTHub_Deinit();
        webservice_Stop();
        imgmgr_Reset();
        parameter_Deinit();
        log_Set_Sink(nullptr);
    }

    // The replies to the command, in arrival order (the commands' own texts taken out of the data).
    std::vector<json> replies_to(const std::string &id)
    {
        std::vector<json> out;
        for (const Cloud_Message &message : cloud.messages()) {
            const json reply = json::parse(message.data, nullptr, false);
            if (reply.is_object() && reply.contains("metadata") && reply["metadata"].is_object() &&
                reply["metadata"].value("message_UUID", json()) == id) {
                out.push_back(reply);
            }
        }
        return out;
    }

    // Waits until the command has a reply with the status, through the growing message list.
    bool wait_reply(const std::string &id, const std::string &status)
    {
        for (size_t count = cloud.messages().size();; ++count) {
            for (const json &reply : replies_to(id)) {
                if (reply["status"] == status) {
                    return true;
                }
            }
            if (!cloud.wait_messages(count + 1)) {
                return false;
            }
        }
    }

    // Waits until a message from the device satisfies the test, through the growing message list.
    bool wait_for(const std::function<bool(const json &)> &test)
    {
        for (size_t count = cloud.messages().size();; ++count) {
            for (const Cloud_Message &message : cloud.messages()) {
                const json reply = json::parse(message.data, nullptr, false);
                if (reply.is_object() && test(reply)) {
                    return true;
                }
            }
            if (!cloud.wait_messages(count + 1)) {
                return false;
            }
        }
    }

    bool start_agent();
    void run_until_job_and_command_stored(const json &job, const std::string &id);
    void connect_and_expect_both_ended(const std::string &id);

    FakeBoard board;
    TempBoardRoot &root = board.root();
    Service_Address service;
    std::unique_ptr<Mqtt_Broker> broker;
    Fake_Cloud cloud;
    std::unique_ptr<SwtpmProcess> tpm;
    Accepting_Registrar registrar;
    std::unique_ptr<Agent_Composition> agent;
};

TEST_F(AgentGraph, CallbackThreadAndWorkerAtOnceEndEveryCommandOnce)
{
    agent.reset(new Agent_Composition(service));
    agent->build_cloud(&registrar);
    ASSERT_EQ(agent->connector->connect_with_retry(), 0);
    ASSERT_TRUE(cloud.wait_twin_requests(DEVICE, 1));

    // A forced upload that nothing takes answers WAIT at every drain: the worker stays busy in
    // its handler from now on.
    const std::string forced = uuid(100);
    ASSERT_TRUE(cloud.send_command(DEVICE, command("UPLOAD_HOURS", forced)));
    ASSERT_TRUE(wait_reply(forced, "COMMAND_STATUS_RECEIVED"));

    const int count = 12;
    for (int n = 1; n <= count; ++n) {
        ASSERT_TRUE(cloud.send_command(DEVICE, command("TEST", uuid(n))));
        // A message without metadata is answered on the callback thread alone.
        ASSERT_TRUE(cloud.send_command(DEVICE, R"({"command":"TEST"})"));
        if (n == count / 2) {
            ASSERT_GT(cloud.desire(DEVICE, {{"General", {{"LockMode", "2"}}}}), 0);
        }
        ASSERT_TRUE(wait_reply(uuid(n), "COMMAND_STATUS_SUCCESS")) << n;
    }

    // The switch: the worker disconnects and connects while the new client's status callback runs.
    const std::string switched = uuid(200);
    ASSERT_TRUE(cloud.send_command(DEVICE, command("SWITCH_ENDPOINT", switched)));
    ASSERT_TRUE(wait_reply(switched, "COMMAND_STATUS_SUCCESS"));
    ASSERT_TRUE(cloud.wait_twin_requests(DEVICE, 2));
    const std::string after = uuid(300);
    ASSERT_TRUE(cloud.send_command(DEVICE, command("TEST", after)));
    ASSERT_TRUE(wait_reply(after, "COMMAND_STATUS_SUCCESS"));

    for (int n = 1; n <= count; ++n) {
        std::map<std::string, int> statuses;
        for (const json &reply : replies_to(uuid(n))) {
            statuses[reply["status"]]++;
        }
        EXPECT_EQ(statuses, (std::map<std::string, int>{{"COMMAND_STATUS_RECEIVED", 1}, {"COMMAND_STATUS_SUCCESS", 1}}))
            << n;
    }
    int refused = 0;
    for (const Cloud_Message &message : cloud.messages()) {
        const json reply = json::parse(message.data, nullptr, false);
        refused += reply.is_object() && reply.value("StatusDetail", "") == "COMMAND_STATUS_DETAIL_NO_METADATA" ? 1 : 0;
    }
    EXPECT_EQ(refused, count);
    EXPECT_EQ(replies_to(forced).size(), 1u);
    EXPECT_EQ(replies_to(switched).size(), 2u);
    EXPECT_EQ(agent->cloud->current_host(), "hub-b.azure-devices.net");
}

std::string utc_text(time_t when)
{
    std::tm fields{};
    gmtime_r(&when, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return text;
}

// A TEST command of exactly the size, padded in a member the handler does not read.
std::string command_of_size(const std::string &id, size_t size)
{
    const std::string head = command("TEST", id, {{"pad", ""}});
    std::string text = head;
    text.insert(text.find("\"pad\":\"") + 7, std::string(size - head.size(), 'x'));
    return text;
}

std::string host_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the cloud may send that must not harm the board: each row through the agent's real paths,
// answered with its reason where the cloud can see one, and the agent still answering after it.
TEST_F(AgentGraph, HostileInputIsRefusedWithItsReason)
{
    agent.reset(new Agent_Composition(service));
    agent->build_cloud(&registrar);
    ASSERT_EQ(agent->connector->connect_with_retry(), 0);
    ASSERT_TRUE(cloud.wait_twin_requests(DEVICE, 1));
    ASSERT_TRUE(cloud.wait_reported(DEVICE, 1)); // the answer to the desired document at connect

    // Commands. expected_uuid empty: a raw reply without the command's UUID.
    const std::string outside = root.root() + "-outside";
    {
        std::ofstream(outside) << "untouched";
    }
    const time_t now = time(nullptr);
    const json window = json::array({{{"validStart", utc_text(now - 3600)}, {"validEnd", utc_text(now + 3600)}}});
    struct Command_Row {
        const char *name;
        std::string body;
        std::string uuid;            // the reply's UUID; "" for a raw reply, "-" for no reply at all
        const char *status;
        const char *detail;
        std::string message;
    };
    const Command_Row commands[] = {
        {"an upload to a file address",
         command("UPLOAD_LOG", uuid(1), {{"uploadDestination", {{"presign", "file://" + outside + "?sv=1"}}}}),
         uuid(1), "COMMAND_STATUS_FAILURE", "COMMAND_STATUS_DETAIL_NO_UPLOAD_DEST",
         "Upload destination not found.. Not an https address."},
        {"an upload over plain http",
         command("UPLOAD_LOG", uuid(2), {{"uploadDestination", {{"presign", "http://127.0.0.1:9/share/?sv=1"}}}}),
         uuid(2), "COMMAND_STATUS_FAILURE", "COMMAND_STATUS_DETAIL_NO_UPLOAD_DEST",
         "Upload destination not found.. Not an https address."},
        // Thirty thousand levels fit in the hub's size limit.
        {"a command nested thirty thousand levels",
         R"({"command":"TEST","metadata":{"message_UUID":")" + uuid(3) + R"("},"x":)" + std::string(30000, '[') +
             std::string(30000, ']') + "}",
         "", "COMMAND_STATUS_FAILURE", "COMMAND_STATUS_DETAIL_PARSE_FAIL",
         "Failed to parse command payload.. Nested deeper than 64 levels."},
        {"a command nested 64 levels", command("TEST", uuid(4), {{"x", json::parse(std::string(63, '[') + std::string(63, ']'))}}),
         uuid(4), "COMMAND_STATUS_SUCCESS", nullptr, ""},
        {"a command at the hub's size limit", command_of_size(uuid(5), 64 * 1024), uuid(5), "COMMAND_STATUS_SUCCESS",
         nullptr, ""},
        {"a command a byte past it", command_of_size(uuid(6), 64 * 1024 + 1), "-", nullptr, nullptr, ""},
        {"a command of ten megabytes", command_of_size(uuid(7), 10 * 1024 * 1024), "-", nullptr, nullptr, ""},
        {"a reboot naming no image",
         command("REMOTE_REBOOT", uuid(8), {{"rebootResources", {"NoSuchImage"}}, {"parameters", window}}), uuid(8),
         "COMMAND_STATUS_FAILURE", "COMMAND_STATUS_DETAIL_REBOOT_FAIL_SEND",
         "Reboot command(s) failed.. No image named <NoSuchImage>."},
    };
    int next = 100;
    for (const Command_Row &row : commands) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(cloud.send_command(DEVICE, row.body));
        if (row.uuid == "-") {
            // Commands are taken in order: the next one's answer shows this one was dropped.
            const std::string after = uuid(next++);
            ASSERT_TRUE(cloud.send_command(DEVICE, command("TEST", after)));
            ASSERT_TRUE(wait_reply(after, "COMMAND_STATUS_SUCCESS"));
            continue;
        }
        ASSERT_TRUE(wait_for([&](const json &reply) {
            const json id = reply.contains("metadata") && reply["metadata"].is_object()
                                ? reply["metadata"].value("message_UUID", json())
                                : json();
            return reply.value("status", "") == row.status &&
                   (row.uuid.empty() ? id.is_null() : id == row.uuid) &&
                   (row.detail == nullptr || (reply.value("StatusDetail", "") == row.detail &&
                                              reply.value("message", "") == row.message));
        }));
    }
    EXPECT_EQ(host_file(outside), "untouched");
    for (int n : {6, 7}) {
        EXPECT_TRUE(replies_to(uuid(n)).empty()) << n;
    }
    unlink(outside.c_str());

    // Desired documents: each row's answer in the reported "desiredStatus".
    std::string deep = std::string(70, '[') + std::string(70, ']');
    struct Desired_Row {
        const char *name;
        json patch;
        const char *status;
        const char *detail;
        const char *item;          // "<section>/<key>" whose answer is looked at, or null
        const char *item_detail;
        const char *item_reason;   // a text the item's message holds
    };
    const Desired_Row rows[] = {
        {"a number given as letters", {{"Telemetry", {{"OperationalDataUploadIntervalSeconds", "abc"}}}},
         "TWIN_STATUS_FAIL", "TWIN_STATUS_DETAIL_ALL_FAIL", "Telemetry/OperationalDataUploadIntervalSeconds",
         "TWIN_STATUS_DETAIL_WRITE_FAILED", "expected integer"},
        {"a yes for a boolean", {{"Telemetry", {{"CellEnable", "yes"}}}}, "TWIN_STATUS_FAIL",
         "TWIN_STATUS_DETAIL_ALL_FAIL", "Telemetry/CellEnable", "TWIN_STATUS_DETAIL_WRITE_FAILED", "expected boolean"},
        {"a right value beside a wrong one",
         {{"Telemetry", {{"OperationalDataUploadIntervalSeconds", 600}, {"CellEnable", 3.5}}}}, "TWIN_STATUS_PARTIAL",
         "TWIN_STATUS_DETAIL_SOME_ITEMS", "Telemetry/OperationalDataUploadIntervalSeconds",
         "TWIN_STATUS_DETAIL_WRITE_SUCCESS", "Write successful."},
        {"a document nested 70 levels", {{"General", {{"x", json::parse(deep)}}}}, "TWIN_STATUS_FAIL",
         "TWIN_STATUS_DETAIL_PARSE_FAIL", nullptr, nullptr, nullptr},
    };
    for (const Desired_Row &row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = cloud.reported_patches(DEVICE).size();
        const int version = cloud.desire(DEVICE, row.patch);
        ASSERT_GT(version, 0);
        ASSERT_TRUE(cloud.wait_reported(DEVICE, before + 1));
        const json answer = cloud.twin(DEVICE)["reported"]["desiredStatus"];
        EXPECT_EQ(answer.value("status", ""), row.status) << answer.dump();
        EXPECT_EQ(answer.value("StatusDetail", ""), row.detail) << answer.dump();
        if (row.item == nullptr) {
            EXPECT_NE(answer.value("message", "").find("Nested deeper than 64 levels."), std::string::npos);
            continue;
        }
        EXPECT_EQ(answer.value("version", -1), version);
        const json tree = json::parse(answer.value("response_tree", "null"), nullptr, false);
        const std::string item = row.item;
        const json entry = tree.value(json::json_pointer("/" + item), json());
        EXPECT_EQ(entry.value("StatusDetail", ""), row.item_detail) << tree.dump();
        EXPECT_NE(entry.value("message", "").find(row.item_reason), std::string::npos) << tree.dump();
    }
    // Nothing wrong reached the machine; the right value did.
    EXPECT_EQ(parameter_Get_CellEnable(), true);
    EXPECT_EQ(parameter_Get_OperationalDataUploadIntervalSeconds(), 600);
}

} // namespace

// The hub keeps the commands it sends while the agent is away and delivers them right after the
// connect, and it delivers at least once: a command whose PUBACK it missed comes again, also after
// the command ended. Each waiting command runs once, in order, at the first start and after a
// restart; one that comes again after it ended is not run again, its answer goes again.
TEST_F(AgentGraph, CommandsSentWhileAwayRunOnceAndARedeliveryIsNotRunAgain)
{
    const auto start = [this] {
        agent.reset(new Agent_Composition(service));
        agent->build_cloud(&registrar);
        // As main starts the link when it restores.
        agent->cloud->restore_ended_commands();
        agent->cloud->restore_command_state();
        return agent->connector->connect_with_retry() == 0;
    };
    const auto statuses = [this](const std::string &id) {
        std::vector<std::string> out;
        for (const json &reply : replies_to(id)) {
            out.push_back(reply["status"]);
        }
        return out;
    };
    const std::vector<std::string> ran_once = {"COMMAND_STATUS_RECEIVED", "COMMAND_STATUS_SUCCESS"};
    const std::vector<std::string> answered_again = {"COMMAND_STATUS_RECEIVED", "COMMAND_STATUS_SUCCESS",
                                                     "COMMAND_STATUS_SUCCESS"};

    ASSERT_TRUE(cloud.send_command(DEVICE, command("TEST", uuid(1))));
    ASSERT_TRUE(cloud.send_command(DEVICE, command("TEST", uuid(2))));
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_reply(uuid(2), "COMMAND_STATUS_SUCCESS"));
    ASSERT_TRUE(cloud.wait_queue_empty(DEVICE));
    EXPECT_EQ(statuses(uuid(1)), ran_once);
    EXPECT_EQ(statuses(uuid(2)), ran_once);

    // Away: the agent stops; a new command and one delivered again wait for the next start.
    agent->cloud->disconnect();
    agent.reset();
    ASSERT_TRUE(cloud.send_command(DEVICE, command("TEST", uuid(3))));
    ASSERT_TRUE(cloud.send_command(DEVICE, command("TEST", uuid(1))));
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_reply(uuid(3), "COMMAND_STATUS_SUCCESS"));
    ASSERT_TRUE(cloud.wait_queue_empty(DEVICE));
    // Delivered again while connected; a command after it shows that everything before it is in.
    ASSERT_TRUE(cloud.send_command(DEVICE, command("TEST", uuid(2))));
    ASSERT_TRUE(cloud.send_command(DEVICE, command("TEST", uuid(4))));
    ASSERT_TRUE(wait_reply(uuid(4), "COMMAND_STATUS_SUCCESS"));

    EXPECT_EQ(statuses(uuid(3)), ran_once);
    EXPECT_EQ(statuses(uuid(4)), ran_once);
    for (const std::string &id : {uuid(1), uuid(2)}) {
        ASSERT_EQ(statuses(id), answered_again) << id;
        EXPECT_EQ(replies_to(id)[2], replies_to(id)[1]) << "the answer sent again is the command's own";
    }
}

namespace {

// A firmware job as the twin hands it over (its checks never run here).
json firmware_job(const std::string &package)
{
    return {{"packageName", package},
            {"fileSource", {{"url", "https://files.example/" + package}, {"size", 10}, {"sha256", std::string(64, 'a')}}}};
}

// The agent as main starts it, up to its connect; whether the previous run's state was restored.
bool AgentGraph::start_agent()
{
    agent.reset(new Agent_Composition(service));
    agent->build_cloud(&registrar);
    return agent->restore_state();
}

// A run that took the firmware job over and acknowledged the command (stored before its
// RECEIVED went out), then ended before either ended.
void AgentGraph::run_until_job_and_command_stored(const json &job, const std::string &id)
{
    start_agent();
    agent->device_fota->keep_job(job.dump());
    ASSERT_EQ(agent->state_manager->set("cmd_state", "[" + command("TEST", id) + "]"), 0);
    ASSERT_EQ(agent->state_manager->flush(), 0);
    agent.reset();
}

// Connects as main does and waits until the cloud has the command's reply and the twin the
// firmware status; then, with the link settled, what the twin got and still gets of the job.
void AgentGraph::connect_and_expect_both_ended(const std::string &id)
{
    const size_t from = cloud.reported_patches(DEVICE).size();
    ASSERT_EQ(agent->connector->connect_with_retry(), 0);
    agent->device_fota->start(agent->cloud.get());
    ASSERT_TRUE(wait_reply(id, "COMMAND_STATUS_FAILURE"));
    const auto fota_statuses = [&] {
        std::vector<std::string> statuses;
        const std::vector<std::string> patches = cloud.reported_patches(DEVICE);
        for (size_t n = from; n < patches.size(); ++n) {
            const json patch = json::parse(patches[n], nullptr, false);
            if (patch.is_object() && patch.contains("fotaStatus") && patch["fotaStatus"].is_object() &&
                patch["fotaStatus"].contains("Status")) {
                statuses.push_back(patch["fotaStatus"]["Status"].is_string() ? patch["fotaStatus"]["Status"] : "null");
            }
        }
        return statuses;
    };
    for (size_t count = cloud.reported_patches(DEVICE).size();; ++count) {
        const std::vector<std::string> statuses = fota_statuses();
        if (std::find(statuses.begin(), statuses.end(), "FOTA_STATUS_FAILED") != statuses.end()) {
            break;
        }
        ASSERT_TRUE(cloud.wait_reported(DEVICE, count + 1)) << "the job's end never reached the twin";
    }
    // A method answered after everything the hub had sent, and the link's tasks done: a report
    // still to go is in the agent's queue.
    ASSERT_TRUE(cloud.call_method(DEVICE, "test", "{}").answered);
    agent->cloud->drain_link();
    std::vector<std::string> statuses = fota_statuses();
    for (const std::string &document : agent->cloud->unconfirmed_twins()) {
        const json pending = json::parse(document, nullptr, false);
        if (pending.is_object() && pending.contains("/fotaStatus/Status"_json_pointer)) {
            statuses.push_back(pending["fotaStatus"]["Status"].is_string() ? pending["fotaStatus"]["Status"] : "null");
        }
    }
    // Ended once, never checked or run again.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "FOTA_STATUS_FAILED"), 1) << json(statuses).dump();
    for (const std::string &status : statuses) {
        EXPECT_TRUE(status == "FOTA_STATUS_FAILED" || status == "null") << json(statuses).dump();
    }
    EXPECT_EQ(cloud.twin(DEVICE)["reported"]["fotaStatus"]["StatusDetail"], "FOTA_STATUS_DETAIL_DISCARDED_AT_RESTART");
    const std::vector<json> replies = replies_to(id);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["StatusDetail"], "COMMAND_STATUS_DETAIL_DISCARDED_AT_RESTART") << replies[0].dump();
}

} // namespace

// A quick restart ends what the previous run stored, the firmware job and the acknowledged
// command, each with a failure the cloud sees, and runs neither. Each reads the previous run as
// the file held it, whatever the other stored first (the job's end is stored before the commands
// are read).
TEST_F(AgentGraph, AQuickRestartEndsTheStoredJobAndCommandWithFailures)
{
    run_until_job_and_command_stored(firmware_job("kestrin-2.1.zip"), uuid(1));
    EXPECT_FALSE(start_agent());
    connect_and_expect_both_ended(uuid(1));
}

// The job's end is stored as a report to the twin; a second quick restart before it left drops
// the stored reports but not the firmware status: the twin still gets the end, once.
TEST_F(AgentGraph, AJobsEndNotYetReportedGoesAfterAnotherQuickRestart)
{
    run_until_job_and_command_stored(firmware_job("kestrin-2.2.zip"), uuid(2));
    EXPECT_FALSE(start_agent());
    agent.reset();
    EXPECT_FALSE(start_agent());
    connect_and_expect_both_ended(uuid(2));
}

// A command the state file does not take is not accepted at the hub: it is neither acknowledged
// nor queued, the hub keeps it and delivers it again at the next connection, once the disk takes
// it, and it runs once. (The writer cannot put its new copy down while a folder stands at that
// name, whatever the test's rights.)
TEST_F(AgentGraph, ACommandTheDiskDidNotTakeIsLeftToTheHubAndRunsOnceWhenItComesAgain)
{
    LogCapture log;
    agent.reset(new Agent_Composition(service));
    agent->build_cloud(&registrar);
    ASSERT_EQ(agent->connector->connect_with_retry(), 0);
    ASSERT_TRUE(cloud.wait_twin_requests(DEVICE, 1));
    const std::string blocked = root.path("/mnt/data/corvatel_state.json.tmp");
    make_dirs(blocked + "/in-the-way");

    const std::string id = uuid(1);
    ASSERT_TRUE(cloud.send_command(DEVICE, command("TEST", id)));
    ASSERT_TRUE(log.wait_for(LOG_ERR, "APPSTATE: command <" + id +
                                          "> could not be stored: not accepted, the hub delivers it again"));
    const std::vector<std::string> waiting = cloud.queued(DEVICE);
    ASSERT_EQ(waiting.size(), 1u);
    // A message answered without a store is accepted at once; its PUBACK follows any earlier one
    // on the connection, so the hub has seen every acknowledgement of the command's delivery.
    ASSERT_TRUE(cloud.send_command(DEVICE, R"({"command":"TEST"})"));
    ASSERT_TRUE(wait_for([](const json &reply) {
        return reply.value("StatusDetail", "") == "COMMAND_STATUS_DETAIL_NO_METADATA";
    }));
    EXPECT_TRUE(cloud.wait_queued(DEVICE, waiting)) << testing::PrintToString(cloud.queued(DEVICE));
    EXPECT_TRUE(replies_to(id).empty());
    EXPECT_TRUE(agent->cloud->command_queue_copy().empty());

    // The disk takes it again; the next connection brings the command again.
    ASSERT_EQ(std::remove((blocked + "/in-the-way").c_str()), 0);
    ASSERT_EQ(std::remove(blocked.c_str()), 0);
    ASSERT_TRUE(cloud.drop_device(DEVICE));
    ASSERT_TRUE(wait_reply(id, "COMMAND_STATUS_SUCCESS"));
    ASSERT_TRUE(cloud.wait_queue_empty(DEVICE));
    std::vector<std::string> statuses;
    for (const json &reply : replies_to(id)) {
        statuses.push_back(reply["status"]);
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"COMMAND_STATUS_RECEIVED", "COMMAND_STATUS_SUCCESS"}));
}
