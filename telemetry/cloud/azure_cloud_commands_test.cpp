#include "azure_cloud.h"

#include "app_state_interactor.h"
#include "application_state_mgr.h"
#include "cloud_fixture.h"
#include "cloud_test_links.h"
#include "command_response.h"
#include "linux_fs_file.h"
#include "read_json_file.h"
#include "status_vocabulary.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <syslog.h>

namespace {

const char *const DEVICE = "SC2-4711";
const char *const STAMP = "2026-12-14T19:00:00.000Z";
const char *const UUID_A = "0a1b2c3d-0000-1111-2222-333344445555";
const char *const UUID_B = "0a1b2c3d-0000-1111-2222-333344446666";
const char *const UUID_C = "0a1b2c3d-0000-1111-2222-333344447777";

class Fixed_Time : public Current_Time_Iface {
public:
    std::string timestamp() override { return STAMP; }
};

class Memory_State : public Application_State_Iface {
public:
    int set(const std::string &key, const std::string &json_text) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        values[key] = json_text;
        ++sets[key];
        changed.notify_all();
        return 0;
    }
    // Until the key holds the text (a worker stores after it publishes).
    bool wait_value(const std::string &key, const std::string &text)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] {
            const auto found = values.find(key);
            return found != values.end() && found->second == text;
        });
    }
    int set_count(const std::string &key)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return sets[key];
    }
    int erase(const std::string &key) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        return values.erase(key) > 0 ? 0 : -1;
    }
    int get(const std::string &key, std::string &out) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        const auto found = values.find(key);
        if (found == values.end()) {
            return -1;
        }
        out = found->second;
        return 0;
    }
    void reset() override {}
    int commit() override
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (failing) {
            return -1; // a full disk: nothing reaches it
        }
        ++committed;
        committed_queues.push_back(values["cmd_state"]);
        return 0;
    }
    void set_failing(bool fail)
    {
        std::lock_guard<std::mutex> guard(mutex);
        failing = fail;
    }
    // The stored command queue at each commit.
    std::vector<std::string> committed_queues;
    std::string last_committed_queue()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return committed_queues.empty() ? "" : committed_queues.back();
    }
    int commits()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return committed;
    }
    double run_time() override { return 0; }
    int stamp_start() override { return 0; }

    std::string value(const std::string &key)
    {
        std::string out;
        get(key, out);
        return out;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> values;
    std::map<std::string, int> sets;
    int committed = 0;
    bool failing = false;
};

std::string command(const std::string &name, const std::string &uuid)
{
    return nlohmann::json{{"command", name}, {"metadata", {{"message_UUID", uuid}}}}.dump();
}

std::string reply(int status, int detail, const std::string &text, const std::string &uuid)
{
    Fixed_Time time;
    Timestamp_Holder holder(&time);
    return make_command_response(&holder, status, detail, text, uuid);
}

// Cloud object on the fake cloud's broker; the command table is set by each test before connect.
class Commands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fixture.started);
        ASSERT_TRUE(fixture.connected);
        ASSERT_TRUE(fixture.enroll(DEVICE));
        fixture.root.write(AZURE_CLOUD_CONFIG_PATH,
                           nlohmann::json{{"iothub_endpoint_primary", "hub-a.azure-devices.net"},
                                          {"id_scope_primary", "0ne0000000A"},
                                          {"stage_name_primary", "dev-a"},
                                          {"device_id", DEVICE}}
                               .dump());
        cloud.reset(new Azure_Cloud(&state, nullptr, nullptr, nullptr, &timestamp, {&writer, nullptr, &registrar}));
    }

    void connect()
    {
        ASSERT_EQ(cloud->connect(0), 0);
        ASSERT_TRUE(writer.wait_connected());
    }

    void TearDown() override
    {
        if (cloud) {
            cloud->disconnect();
            cloud.reset();
        }
    }

    // The replies so far: (data, is an acknowledgement with the commandack properties).
    std::vector<std::pair<std::string, bool>> replies()
    {
        std::vector<std::pair<std::string, bool>> out;
        for (const Cloud_Message &message : fixture.cloud.messages()) {
            const bool ack = message.property("type") == "commandack" && message.property("version") == "v2" &&
                             message.property("compressed") == "false" && message.property("stage") == "dev-a";
            out.emplace_back(message.data, ack);
        }
        return out;
    }

    Cloud_Fixture fixture;
    Fixed_Time time;
    Timestamp_Holder timestamp{&time};
    Memory_State state;
    Accepting_Registrar registrar;
    Connected_Writer writer;
    std::unique_ptr<Azure_Cloud> cloud;
};

TEST_F(Commands, IntakeTableAnswersEachRow)
{
    Cmd_Topic topic(&timestamp);
    cloud->set_command_map(make_command_map(&topic, nullptr, nullptr));
    connect();
    const std::string letters = "ghijklmn-opqr-stuv-wxyz-ghijklmnopqr";
    struct Row {
        const char *name;
        std::string body;
        std::string expected;
    };
    const Row rows[] = {
        {"empty body", "", reply(-1, 3, "", "")},
        {"not an object", "[1,2]", reply(-1, 4, "", "")},
        {"a number beyond a double",
         std::string("{\"command\":\"TEST\",\"n\":1e999,\"metadata\":{\"message_UUID\":\"") + UUID_A + "\"}}",
         reply(-1, 4, "", "")},
        {"no metadata", "{\"command\":\"TEST\"}", reply(-1, 1, "", "")},
        {"metadata not an object", "{\"command\":\"TEST\",\"metadata\":5}", reply(-1, 1, "", "")},
        {"no uuid", "{\"command\":\"TEST\",\"metadata\":{}}", reply(-1, 2, "", "")},
        {"short uuid", command("TEST", "0a1b2c3-0000-1111-2222-333344445555"),
         reply(-1, 14, "Failed to validate UUID for message.", "")},
        {"malformed uuid, no command", "{\"metadata\":{\"message_UUID\":\"bad\"}}", reply(-1, 3, "", "bad")},
        {"name in another case", command("test", UUID_A), reply(-1, 0, "", UUID_A)},
        {"good, letters g to z", command("TEST", letters), reply(1, 17, "", letters)},
    };
    size_t count = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(fixture.cloud.send_command(DEVICE, row.body));
        ASSERT_TRUE(fixture.cloud.wait_messages(++count));
        // Every answer, a malformed command's too, as an acknowledgement with its properties.
        EXPECT_EQ(replies()[count - 1], std::make_pair(row.expected, true));
    }
    ASSERT_TRUE(fixture.cloud.wait_messages(++count));
    EXPECT_EQ(replies()[count - 1], std::make_pair(reply(0, 13, "", letters), true));
    EXPECT_EQ(replies().size(), count);
    EXPECT_EQ(reply(0, 13, "", letters),
              "{\"StatusCode\":0,\"StatusDetail\":\"COMMAND_STATUS_DETAIL_HELLO_WORLD\",\"StatusDetailCode\":13,"
              "\"message\":\"HELLO WORLD\",\"message_timestamp\":\"2026-12-14T19:00:00.000Z\",\"metadata\":{"
              "\"message_UUID\":\"" +
                  letters + "\"},\"status\":\"COMMAND_STATUS_SUCCESS\"}");
    EXPECT_EQ(reply(-1, 3, "", ""),
              "{\"StatusCode\":-1,\"StatusDetail\":\"COMMAND_STATUS_DETAIL_NO_COMMAND\",\"StatusDetailCode\":3,"
              "\"message\":\"" + command_status_detail_message(3) +
                  "\",\"message_timestamp\":\"2026-12-14T19:00:00.000Z\",\"metadata\":{\"message_UUID\":null},"
                  "\"status\":\"COMMAND_STATUS_FAILURE\"}");
}

// A handler that answers from a script and can be held while it runs.
struct Scripted {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    std::vector<std::string> answers; // status names, in run order; SUCCESS after them
    bool hold = false;
    bool running = false;

    Command_Handler handler(Timestamp_Holder *timestamp)
    {
        return [this, timestamp](std::string &message, Observable_Iface *) {
            std::unique_lock<std::mutex> lock(mutex);
            seen.push_back(message);
            running = true;
            changed.notify_all();
            changed.wait(lock, [this] { return !hold; });
            running = false;
            nlohmann::json document = nlohmann::json::parse(message);
            const std::string uuid = document["metadata"]["message_UUID"];
            const size_t run = seen.size();
            document[".workerThread"] = "run " + std::to_string(run);
            message = document.dump();
            const bool wait = run <= answers.size() && answers[run - 1] == "WAIT";
            return make_command_response(timestamp, wait ? COMMAND_STATUS_WAIT : COMMAND_STATUS_SUCCESS,
                                         COMMAND_STATUS_DETAIL_NONE, "run " + std::to_string(run), uuid);
        };
    }

    bool wait_seen(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= count; });
    }

    void release()
    {
        std::lock_guard<std::mutex> guard(mutex);
        hold = false;
        changed.notify_all();
    }
};

TEST_F(Commands, WaitWaitSuccessRunsThreeTimesAndRepliesOnce)
{
    Scripted script;
    script.answers = {"WAIT", "WAIT"};
    cloud->set_command_map({{"TEST", script.handler(&timestamp)}});
    connect();
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", UUID_A)));
    ASSERT_TRUE(script.wait_seen(3));
    ASSERT_TRUE(fixture.cloud.wait_messages(2));
    // A second command's replies follow, so nothing else came from the first.
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", UUID_B)));
    ASSERT_TRUE(fixture.cloud.wait_messages(4));
    const std::vector<std::pair<std::string, bool>> expected = {
        {reply(1, 17, "", UUID_A), true},
        {reply(0, 17, "run 3", UUID_A), true},
        {reply(1, 17, "", UUID_B), true},
        {reply(0, 17, "run 4", UUID_B), true},
    };
    EXPECT_EQ(replies(), expected);
    // The requeued document is the one the handler changed.
    EXPECT_EQ(nlohmann::json::parse(script.seen[1])[".workerThread"], "run 1");
    EXPECT_EQ(nlohmann::json::parse(script.seen[2])[".workerThread"], "run 2");
    // The answer goes out before the queue without the command is stored.
    EXPECT_TRUE(state.wait_value("cmd_state", "[]")) << state.value("cmd_state");
}

// The cloud learns that a command arrived only once the queue holding it is on disk: an
// acknowledged command is never lost to a power loss.
TEST_F(Commands, AnArrivingCommandIsOnDiskBeforeItIsAcknowledged)
{
    Scripted script;
    script.hold = true;
    cloud->set_command_map({{"TEST", script.handler(&timestamp)}});
    connect();
    const struct {
        const char *uuid;
        std::vector<std::string> committed; // the queue on disk when the acknowledgement arrives
    } arrivals[] = {
        {UUID_A, {command("TEST", UUID_A)}},
        {UUID_B, {command("TEST", UUID_A), command("TEST", UUID_B)}}, // A runs, held
    };
    size_t received = 0;
    for (const auto &arrival : arrivals) {
        SCOPED_TRACE(arrival.uuid);
        ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", arrival.uuid)));
        ASSERT_TRUE(fixture.cloud.wait_messages(++received));
        EXPECT_EQ(replies().back().first, reply(1, 17, "", arrival.uuid));
        std::vector<std::string> last;
        work_queue_from_json(state.last_committed_queue(), last);
        EXPECT_EQ(last, arrival.committed);
        if (received == 1) {
            ASSERT_TRUE(script.wait_seen(1));
        }
    }
    script.release();
    ASSERT_TRUE(fixture.cloud.wait_messages(4));
}

// A command whose store fails is not acknowledged, not queued and not accepted at the hub, and the
// stored queue goes back to what it was (here: the command running before it); the hub delivers it
// again at the next connection, and then it is stored, acknowledged and run once.
TEST_F(Commands, ACommandThatCouldNotBeStoredIsLeftToTheHub)
{
    LogCapture log;
    Scripted script;
    script.hold = true;
    // The worker is let go however the test ends, so that the cloud object can end.
    struct Release {
        Scripted &script;
        ~Release() { script.release(); }
    } release_at_end{script};
    cloud->set_command_map({{"TEST", script.handler(&timestamp)}});
    connect();
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", UUID_A)));
    ASSERT_TRUE(script.wait_seen(1));
    ASSERT_TRUE(fixture.cloud.wait_queue_empty(DEVICE));
    const std::string running = state.value("cmd_state");
    state.set_failing(true);
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", UUID_B)));
    ASSERT_TRUE(log.wait_for(LOG_ERR, std::string("APPSTATE: command <") + UUID_B +
                                          "> could not be stored: not accepted, the hub delivers it again"));
    EXPECT_EQ(state.value("cmd_state"), running);
    EXPECT_TRUE(cloud->command_queue_copy().empty());
    const std::vector<std::string> waiting = fixture.cloud.queued(DEVICE);
    ASSERT_EQ(waiting.size(), 1u);
    // Answered without a store and accepted at once: its PUBACK follows any earlier one.
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, "{}"));
    ASSERT_TRUE(fixture.cloud.wait_messages(2));
    EXPECT_TRUE(fixture.cloud.wait_queued(DEVICE, waiting)) << testing::PrintToString(fixture.cloud.queued(DEVICE));

    state.set_failing(false);
    ASSERT_TRUE(fixture.cloud.drop_device(DEVICE));
    ASSERT_TRUE(fixture.cloud.wait_messages(3));
    script.release();
    ASSERT_TRUE(fixture.cloud.wait_messages(5));
    ASSERT_TRUE(fixture.cloud.wait_queue_empty(DEVICE));
    const std::vector<std::pair<std::string, bool>> expected = {
        {reply(1, 17, "", UUID_A), true},
        {reply(-1, 1, "", ""), true},
        {reply(1, 17, "", UUID_B), true},
        {reply(0, 17, "run 1", UUID_A), true},
        {reply(0, 17, "run 2", UUID_B), true},
    };
    EXPECT_EQ(replies(), expected);
}

TEST_F(Commands, DuplicatesOfRunningAndQueuedCommandsAreRefusedAndACraftedProgressRemoved)
{
    Scripted script;
    script.hold = true;
    cloud->set_command_map({{"TEST", script.handler(&timestamp)}});
    connect();
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", UUID_A)));
    ASSERT_TRUE(script.wait_seen(1)); // A is running
    nlohmann::json crafted = nlohmann::json::parse(command("TEST", UUID_B));
    crafted[".workerThread"] = "/etc/shadow";
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, crafted.dump()));
    ASSERT_TRUE(fixture.cloud.wait_messages(2));
    cloud->drain_link();
    // The running command stands in front of the queued one.
    EXPECT_EQ(state.value("cmd_state"), "[" + command("TEST", UUID_A) + "," + command("TEST", UUID_B) + "]");
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", UUID_A)));
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", UUID_B)));
    ASSERT_TRUE(fixture.cloud.wait_messages(4));
    script.release();
    ASSERT_TRUE(fixture.cloud.wait_messages(6));
    const std::vector<std::pair<std::string, bool>> expected = {
        {reply(1, 17, "", UUID_A), true},  {reply(1, 17, "", UUID_B), true},
        {reply(-1, 31, "", UUID_A), true}, {reply(-1, 31, "", UUID_B), true},
        {reply(0, 17, "run 1", UUID_A), true}, {reply(0, 17, "run 2", UUID_B), true},
    };
    EXPECT_EQ(replies(), expected);
    ASSERT_EQ(script.seen.size(), 2u);
    EXPECT_FALSE(nlohmann::json::parse(script.seen[1]).contains(".workerThread"));
}

// The hub delivers a message again when the device's acknowledgement missed it (a kill after the
// intake stored the command, before the acknowledgement left): the command that waits or runs is
// acknowledged again and runs once. For a command taken by this run the hub's message id tells a
// delivery again from a second message of the same UUID, which stays a duplicate; for one stored
// before this start the id is not known, and the same document is the same command.
TEST_F(Commands, AMessageDeliveredAgainIsAcknowledgedAgainAndRunsOnce)
{
    state.set("cmd_state", "[" + command("TEST", UUID_A) + "]");
    cloud->restore_command_state();
    Scripted script;
    script.hold = true;
    cloud->set_command_map({{"TEST", script.handler(&timestamp)}});
    connect();
    ASSERT_TRUE(script.wait_seen(1)); // A, stored before this start, runs
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", UUID_B), {{"$.mid", "m-B"}}));
    ASSERT_TRUE(fixture.cloud.wait_messages(1));
    const std::string other_a =
        nlohmann::json{{"command", "TEST"}, {"metadata", {{"message_UUID", UUID_A}}}, {"note", 1}}.dump();
    const struct {
        const char *name;
        std::string body;
        const char *mid;
        std::string expected;
    } arrivals[] = {
        {"running, stored before this start, the same document", command("TEST", UUID_A), "m-A",
         reply(1, 17, "", UUID_A)},
        {"queued, the same message id", command("TEST", UUID_B), "m-B", reply(1, 17, "", UUID_B)},
        {"queued, another message id", command("TEST", UUID_B), "m-B2", reply(-1, 31, "", UUID_B)},
        {"running, stored before this start, another document", other_a, "m-A2", reply(-1, 31, "", UUID_A)},
    };
    size_t count = 1;
    for (const auto &arrival : arrivals) {
        SCOPED_TRACE(arrival.name);
        ASSERT_TRUE(fixture.cloud.send_command(DEVICE, arrival.body, {{"$.mid", arrival.mid}}));
        ASSERT_TRUE(fixture.cloud.wait_messages(++count));
        EXPECT_EQ(replies().back(), std::make_pair(arrival.expected, true));
    }
    script.release();
    ASSERT_TRUE(fixture.cloud.wait_messages(count + 2));
    EXPECT_EQ(replies()[count].first, reply(0, 17, "run 1", UUID_A));
    EXPECT_EQ(replies()[count + 1].first, reply(0, 17, "run 2", UUID_B));
    EXPECT_EQ(script.seen.size(), 2u);
    EXPECT_TRUE(state.wait_value("cmd_state", "[]")) << state.value("cmd_state");
}

// What a handler stored of its command stays stored while it runs: a command arriving meanwhile
// (stored behind it before its acknowledgement) and the hub's confirmation of an earlier answer
// store the queue again, each with the running command as its handler stored it.
TEST_F(Commands, AStoreWhileACommandRunsKeepsItsStoredProgress)
{
    // Shared with the handlers, which the worker may still run when the test's body has ended.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool stored = false;
        bool go_on = false;
        void open()
        {
            std::lock_guard<std::mutex> guard(mutex);
            go_on = true;
            changed.notify_all();
        }
    };
    const auto gate = std::make_shared<Gate>();
    struct Open_At_End {
        std::shared_ptr<Gate> gate;
        ~Open_At_End() { gate->open(); }
    } open_at_end{gate};
    const auto answer = [this](const nlohmann::json &document) {
        return make_command_response(&timestamp, COMMAND_STATUS_SUCCESS, COMMAND_STATUS_DETAIL_NONE, "",
                                     document["metadata"]["message_UUID"]);
    };
    cloud->set_command_map({{"TEST", [answer](std::string &message, Observable_Iface *) {
                                 return answer(nlohmann::json::parse(message));
                             }},
                            {"STEP", [this, gate, answer](std::string &message, Observable_Iface *) {
                                 nlohmann::json document = nlohmann::json::parse(message);
                                 document[".workerThread"] = {{"commandSent", true}};
                                 message = document.dump();
                                 EXPECT_EQ(cloud->store_running_command(message), 0);
                                 std::unique_lock<std::mutex> lock(gate->mutex);
                                 gate->stored = true;
                                 gate->changed.notify_all();
                                 gate->changed.wait(lock, [&] { return gate->go_on; });
                                 return answer(document);
                             }}});
    connect();
    // A ends first; its answer's confirmation may come while B runs.
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", UUID_A)));
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("STEP", UUID_B)));
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->stored; }));
    }
    nlohmann::json step = nlohmann::json::parse(command("STEP", UUID_B));
    step[".workerThread"] = {{"commandSent", true}};
    const nlohmann::json expected = nlohmann::json::array({step, nlohmann::json::parse(command("TEST", UUID_C))});
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", UUID_C)));
    ASSERT_TRUE(fixture.cloud.wait_messages(4)); // A's two answers, B's and C's acknowledgements
    // C's store before its acknowledgement; A's answer, once confirmed, leaves the front.
    nlohmann::json at_arrival = nlohmann::json::parse(state.last_committed_queue());
    if (at_arrival.is_array() && !at_arrival.empty() && at_arrival[0].contains(".workerThread") &&
        at_arrival[0][".workerThread"].contains("answer")) {
        at_arrival.erase(0);
    }
    EXPECT_EQ(at_arrival, expected) << state.last_committed_queue();
    // Stored again once the hub confirmed A's answer.
    EXPECT_TRUE(state.wait_value("cmd_state", expected.dump())) << state.value("cmd_state");
    gate->open();
    ASSERT_TRUE(fixture.cloud.wait_messages(6));
}

// A handler stores its progress before a step that must not be repeated: the running command, as
// the handler changed it, stands in front of the commands queued behind it, and the state has
// been committed when the call returns.
TEST_F(Commands, ProgressOfTheRunningCommandIsStoredInFrontOfTheQueue)
{
    Scripted script;
    script.hold = true;
    std::mutex stored_mutex;
    std::string stored_during_run;
    cloud->set_command_map({{"TEST", script.handler(&timestamp)},
                            {"STEP", [&](std::string &message, Observable_Iface *) {
                                 nlohmann::json document = nlohmann::json::parse(message);
                                 document[".workerThread"] = {{"commandSent", true}};
                                 message = document.dump();
                                 EXPECT_EQ(cloud->store_running_command(message), 0);
                                 std::lock_guard<std::mutex> guard(stored_mutex);
                                 stored_during_run = state.value("cmd_state");
                                 return make_command_response(&timestamp, COMMAND_STATUS_SUCCESS,
                                                              COMMAND_STATUS_DETAIL_NONE, "",
                                                              document["metadata"]["message_UUID"]);
                             }}});
    connect();
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", UUID_A)));
    ASSERT_TRUE(script.wait_seen(1)); // A holds the worker
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("STEP", UUID_B)));
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", UUID_C)));
    ASSERT_TRUE(fixture.cloud.wait_messages(3));
    cloud->drain_link();
    script.release();
    ASSERT_TRUE(fixture.cloud.wait_messages(6));
    nlohmann::json step = nlohmann::json::parse(command("STEP", UUID_B));
    step[".workerThread"] = {{"commandSent", true}};
    std::lock_guard<std::mutex> guard(stored_mutex);
    nlohmann::json stored = nlohmann::json::parse(stored_during_run);
    // A's answer stays stored before them until the hub confirms it, which may come first.
    nlohmann::json answered_a = nlohmann::json::parse(command("TEST", UUID_A));
    answered_a[".workerThread"] = {{"answer", reply(0, 17, "run 1", UUID_A)}};
    if (stored.is_array() && !stored.empty() && stored[0] == answered_a) {
        stored.erase(0);
    }
    EXPECT_EQ(stored, nlohmann::json::array({step, nlohmann::json::parse(command("TEST", UUID_C))}))
        << stored_during_run;
    // One for each arrival (before its acknowledgement), the handler's, and one for each command
    // that ended (its answer stored).
    EXPECT_EQ(state.commits(), 7);
}

TEST_F(Commands, RestoredQueueRunsInOrderBeforeNewCommandsAndUnknownOnesAreDropped)
{
    state.set("cmd_state", "[" + command("TEST", UUID_A) + "," + command("GONE", UUID_B) + "," +
                               command("TEST", UUID_B) + "]");
    LogCapture logs;
    cloud->restore_command_state();
    EXPECT_TRUE(logs.contains(LOG_ERR, "APPSTATE recovered this command: 3 . " + command("TEST", UUID_A)));
    EXPECT_TRUE(logs.contains(LOG_ERR, "APPSTATE recovered this command: 1 . " + command("TEST", UUID_B)));
    Scripted script;
    cloud->set_command_map({{"TEST", script.handler(&timestamp)}});
    const std::string later = "0a1b2c3d-0000-1111-2222-333344447777";
    connect();
    ASSERT_TRUE(script.wait_seen(2));
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", later)));
    ASSERT_TRUE(fixture.cloud.wait_messages(4));
    const std::vector<std::pair<std::string, bool>> expected = {
        {reply(0, 17, "run 1", UUID_A), true},
        {reply(0, 17, "run 2", UUID_B), true},
        {reply(1, 17, "", later), true},
        {reply(0, 17, "run 3", later), true},
    };
    EXPECT_EQ(replies(), expected);
    bool dropped = false;
    for (const std::string &text : logs.texts()) {
        dropped = dropped || text.find("has no handler for queued command <GONE>, dropped.") != std::string::npos;
    }
    EXPECT_TRUE(dropped);
}

// Commands that keep answering WAIT without a change cost neither a write of the state nor a log
// line; each runs again when something changes (a wake-up, an arriving command).
TEST_F(Commands, WaitingCommandsStoreNothingAndRunAgainWhenWoken)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> runs;
    cloud->set_command_map({{"HOLD", [&](std::string &message, Observable_Iface *) {
                                 const std::string uuid = nlohmann::json::parse(message)["metadata"]["message_UUID"];
                                 std::lock_guard<std::mutex> guard(mutex);
                                 runs[uuid]++;
                                 changed.notify_all();
                                 return make_command_response(&timestamp, COMMAND_STATUS_WAIT,
                                                              COMMAND_STATUS_DETAIL_NONE, "", uuid);
                             }}});
    const auto wait_runs = [&](const std::string &uuid, int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return runs[uuid] >= count; });
    };
    connect();
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("HOLD", UUID_A)));
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("HOLD", UUID_B)));
    ASSERT_TRUE(wait_runs(UUID_A, 1));
    ASSERT_TRUE(wait_runs(UUID_B, 1));
    cloud->drain_link();
    const int stored = state.set_count("cmd_state");
    LogCapture logs;
    for (int pass = 2; pass <= 6; ++pass) {
        cloud->wake_commands();
        ASSERT_TRUE(wait_runs(UUID_A, pass));
        ASSERT_TRUE(wait_runs(UUID_B, pass));
    }
    EXPECT_EQ(state.set_count("cmd_state"), stored);
    for (const std::string &text : logs.texts()) {
        EXPECT_EQ(text.find("APPSTATE"), std::string::npos) << text;
    }
    EXPECT_EQ(nlohmann::json::parse(state.value("cmd_state")),
              nlohmann::json::parse("[" + command("HOLD", UUID_A) + "," + command("HOLD", UUID_B) + "]"));
    // The worker still runs the handler, which uses this test's locals.
    cloud->disconnect();
    cloud.reset();
}

// After a quick restart the stored commands are not run, but each ends with a failure the cloud
// sees, in the stored order and before newer commands.
TEST_F(Commands, DiscardedCommandsEndWithAFailureAndAreNotRun)
{
    state.set("cmd_state", "[" + command("TEST", UUID_A) + "," + command("TEST", UUID_B) + "]");
    LogCapture logs;
    cloud->discard_command_state();
    EXPECT_TRUE(logs.contains(LOG_ERR, "APPSTATE discarded this command: " + command("TEST", UUID_A)));
    Scripted script;
    cloud->set_command_map({{"TEST", script.handler(&timestamp)}});
    connect();
    ASSERT_TRUE(fixture.cloud.wait_messages(2));
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", UUID_C)));
    ASSERT_TRUE(fixture.cloud.wait_messages(4));
    const std::vector<std::pair<std::string, bool>> expected = {
        {reply(-1, 33, "", UUID_A), true},
        {reply(-1, 33, "", UUID_B), true},
        {reply(1, 17, "", UUID_C), true},
        {reply(0, 17, "run 1", UUID_C), true},
    };
    EXPECT_EQ(replies(), expected);
    EXPECT_EQ(script.seen.size(), 1u);
    EXPECT_NE(reply(-1, 33, "", UUID_A).find("Command discarded: the agent started again soon after its previous start."),
              std::string::npos);
}

// A command that ends is on disk with its answer before the answer goes out. A start that finds
// such a command (restored, or after a quick restart) sends the same answer and does not run it
// again.
TEST_F(Commands, AnEndedCommandIsStoredWithItsAnswerAndNeverRunAgain)
{
    Scripted script;
    cloud->set_command_map({{"TEST", script.handler(&timestamp)}});
    connect();
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", UUID_A)));
    ASSERT_TRUE(fixture.cloud.wait_messages(2));
    const std::string answer = reply(0, 17, "run 1", UUID_A);
    ASSERT_EQ(replies()[1].first, answer);
    cloud->disconnect();
    cloud.reset();
    std::string ended;
    for (const std::string &queue : state.committed_queues) {
        const nlohmann::json stored = nlohmann::json::parse(queue, nullptr, false);
        if (stored.is_array() && !stored.empty()) {
            const nlohmann::json &first = stored[0];
            if (first.is_object() && first.contains(".workerThread")) {
                ended = first.dump();
                EXPECT_EQ(first[".workerThread"]["answer"], answer);
            }
        }
    }
    ASSERT_FALSE(ended.empty()) << "no committed queue held the answer";
    EXPECT_EQ(state.value("cmd_state"), "[]");

    // The agent stopped after the answer was stored, before the queue was stored without it.
    for (bool quick : {false, true}) {
        SCOPED_TRACE(quick ? "quick restart" : "restored");
        state.set("cmd_state", nlohmann::json::array({nlohmann::json::parse(ended)}).dump());
        cloud.reset(new Azure_Cloud(&state, nullptr, nullptr, nullptr, &timestamp, {&writer, nullptr, &registrar}));
        if (quick) {
            cloud->discard_command_state();
        } else {
            cloud->restore_command_state();
        }
        Scripted again;
        cloud->set_command_map({{"TEST", again.handler(&timestamp)}});
        const size_t before = fixture.cloud.messages().size();
        connect();
        ASSERT_TRUE(fixture.cloud.wait_messages(before + 1));
        EXPECT_EQ(fixture.cloud.messages()[before].data, answer);
        cloud->disconnect();
        EXPECT_TRUE(again.seen.empty());
        EXPECT_TRUE(state.wait_value("cmd_state", "[]")) << state.value("cmd_state");
        cloud.reset();
    }
}

// An answer counts as sent once the hub confirms it. Until then the stored queue keeps the command
// with its answer, so an agent killed before the confirmation sends the answer again at its next
// start instead of losing it. The stopped broker holds the confirmation back.
TEST_F(Commands, AnAnswerStaysStoredUntilTheHubConfirmsIt)
{
    Scripted script;
    script.hold = true;
    cloud->set_command_map({{"TEST", script.handler(&timestamp)}});
    connect();
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", UUID_A)));
    ASSERT_TRUE(script.wait_seen(1));
    ASSERT_TRUE(fixture.cloud.wait_messages(1));
    fixture.broker->pause();
    script.release();
    const std::string answer = reply(0, 17, "run 1", UUID_A);
    // The answer is published: the command is remembered as ended.
    ASSERT_TRUE(state.wait_value(COMMANDS_DONE_KEY,
                                 nlohmann::json::array({{{"uuid", UUID_A}, {"answer", answer}}}).dump()))
        << state.value(COMMANDS_DONE_KEY);
    nlohmann::json answered = nlohmann::json::parse(command("TEST", UUID_A));
    answered[".workerThread"] = {{"answer", answer}};
    EXPECT_EQ(nlohmann::json::parse(state.value("cmd_state")), nlohmann::json::array({answered}));
    fixture.broker->resume();
    ASSERT_TRUE(fixture.cloud.wait_messages(2));
    EXPECT_EQ(replies()[1].first, answer);
    EXPECT_TRUE(state.wait_value("cmd_state", "[]")) << state.value("cmd_state");
    EXPECT_EQ(script.seen.size(), 1u);
}

// The hub delivers at least once: a command that comes again after it ended is not run again and
// its own answer goes again, also after a restart. The last 16 ended commands are remembered under
// "cmd_done"; a 17th pushes the oldest out, which would run again.
TEST_F(Commands, TheLastSixteenEndedCommandsAreNotRunAgainWhenDeliveredAgain)
{
    const auto uuid = [](int n) {
        char text[40];
        std::snprintf(text, sizeof text, "0a1b2c3d-0000-1111-2222-%012d", n);
        return std::string(text);
    };
    Scripted script;
    cloud->set_command_map({{"TEST", script.handler(&timestamp)}});
    connect();
    for (int n = 1; n <= 17; n++) {
        ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", uuid(n))));
    }
    ASSERT_TRUE(fixture.cloud.wait_messages(34));
    ASSERT_TRUE(state.wait_value("cmd_state", "[]"));
    cloud->disconnect();
    cloud.reset();
    const nlohmann::json done = nlohmann::json::parse(state.value("cmd_done"), nullptr, false);
    ASSERT_TRUE(done.is_array()) << state.value("cmd_done");
    ASSERT_EQ(done.size(), 16u);
    EXPECT_EQ(done[0]["uuid"], uuid(2));
    EXPECT_EQ(done[15]["uuid"], uuid(17));
    EXPECT_EQ(done[15]["answer"], reply(0, 17, "run 17", uuid(17)));

    cloud.reset(new Azure_Cloud(&state, nullptr, nullptr, nullptr, &timestamp, {&writer, nullptr, &registrar}));
    cloud->restore_ended_commands();
    Scripted again;
    cloud->set_command_map({{"TEST", again.handler(&timestamp)}});
    connect();
    const size_t before = fixture.cloud.messages().size();
    for (int n : {17, 2, 1}) {
        ASSERT_TRUE(fixture.cloud.send_command(DEVICE, command("TEST", uuid(n))));
    }
    // Two answers sent again, then the forgotten one acknowledged and run.
    ASSERT_TRUE(fixture.cloud.wait_messages(before + 4));
    const std::vector<std::pair<std::string, bool>> all = replies();
    EXPECT_EQ(all[before].first, reply(0, 17, "run 17", uuid(17)));
    EXPECT_EQ(all[before + 1].first, reply(0, 17, "run 2", uuid(2)));
    EXPECT_EQ(all[before + 2].first, reply(1, 17, "", uuid(1)));
    EXPECT_EQ(all[before + 3].first, reply(0, 17, "run 1", uuid(1)));
    ASSERT_TRUE(again.wait_seen(1));
    EXPECT_EQ(again.seen.size(), 1u);
}

// A quick restart over the real state file: the reset drops "cmd_state", and the start's own write
// (the start time) goes to disk before the agent connects. An agent killed right after that write
// finds the discarded commands again, each still to be ended with its failure.
TEST(CommandRestart, TheStartsWriteHoldsTheDiscardedCommands)
{
    TempBoardRoot root;
    make_dirs(root.path("/mnt/data"));
    const char *const path = "/mnt/data/corvatel_state.json";
    const std::string answered = [] {
        nlohmann::json document = nlohmann::json::parse(command("TEST", UUID_B));
        document[".workerThread"] = {{"answer", reply(0, 17, "", UUID_B)}};
        return document.dump();
    }();
    root.write(path, "{\"cmd_state\":[" + command("TEST", UUID_A) + "," + answered +
                         "],\"time\":{\"start_time\":\"2026-12-14T18:59:00Z\"}}");
    Fixed_Time clock;
    Read_Json_File reader{path, ""};
    Linux_FS_File writer{"/mnt/data", LINUX_FS_ATOMIC_PRIVATE};
    Application_State_Mgr manager(&reader, &writer, &clock);
    App_State_Interactor interactor(&manager);
    Azure_Cloud cloud(&manager, nullptr, nullptr, nullptr, nullptr, {});
    EXPECT_FALSE(apply_app_state_rule(interactor, manager, APP_STATE_RESTORE_SECONDS, [] {},
                                      [&cloud] { cloud.discard_command_state(); }, {COMMANDS_DONE_KEY}));
    // Killed here, before anything else is stored.
    nlohmann::json discarded = nlohmann::json::parse(command("TEST", UUID_A));
    discarded[".workerThread"] = {{"discarded", true}};
    const nlohmann::json on_disk = nlohmann::json::parse(root.read(path));
    EXPECT_EQ(on_disk.value("cmd_state", nlohmann::json()),
              nlohmann::json::array({discarded, nlohmann::json::parse(answered)}))
        << on_disk.dump();
    EXPECT_EQ(on_disk.value("/time/start_time"_json_pointer, nlohmann::json()), STAMP);
}

TEST(CommandQueue, StoredFormAndUnparsableStates)
{
    std::vector<std::string> queue;
    EXPECT_EQ(work_queue_from_json("[{\"b\":1,\"a\":2},{\"command\":\"TEST\"}]", queue), 0);
    EXPECT_EQ(queue, (std::vector<std::string>{"{\"a\":2,\"b\":1}", "{\"command\":\"TEST\"}"}));
    EXPECT_EQ(work_queue_to_json(queue), "[{\"a\":2,\"b\":1},{\"command\":\"TEST\"}]");
    EXPECT_EQ(work_queue_from_json("[{", queue), -1);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(work_queue_to_json({"{\"a\":1}", "{broken", "{\"c\":3}"}), "[{\"a\":1}]");
}

TEST(CommandLogs, UrlQueriesAreLeftOut)
{
    const std::pair<std::string, std::string> cases[] = {
        {"{\"uploadDestination\":\"https://acct.file.core.windows.net/share/dir?sv=2020&sig=SECRET\"}",
         "{\"uploadDestination\":\"https://acct.file.core.windows.net/share/dir\"}"},
        {"see http://h/p?x=1 and HTTPS://h/q?y=2.", "see http://h/p and HTTPS://h/q"},
        {"no url ? here", "no url ? here"},
        {"http://a/b \"https://c?d=1\"?e Http://f?", "http://a/b \"https://c\"?e Http://f"},
        {"http://a/http://b?q=1\tx", "http://a/http://b\tx"},
        {"https:/a?b https", "https:/a?b https"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Azure_Cloud::without_url_queries(c.first), c.second);
    }
}

} // namespace
