// libFuzzer program over what the cloud sends the agent: cloud-to-device command messages through
// the cloud object's message callback (the intake's parse and checks, the queue) and each queued
// command's handler with its parameter parsing, and the device twin's documents through the twin
// callbacks (desired documents written item by item into the machine application's real parameter
// store behind its real web service, on an ephemeral loopback port).
//
// The worker's effects go to the tests' kind of ports: a recording parameter writer, an in-memory
// application state, observers that take every notice, no hub connection (what the cloud object
// publishes fails at once), and a board root without programs (the diagnostic commands start
// nothing). Handlers run one at a time on this thread, as the command worker runs them.
//
// Input: byte 0 picks the way in (modulo 5): 0 a command message, 1 a partial twin update (the
// desired document), 2 a complete twin from an update, 3 a complete twin asked for, 4 the
// application state file a previous run left ("/mnt/data/corvatel_state.json": its members are
// what the state manager hands the owners), taken back as a start does (the command queue, the
// ended commands, the unconfirmed twins, the desired version applied, a quick restart's discarded
// commands); the rest is the message or the file. A handler's reply is empty or a JSON object with
// a "status" text; every document queued for the hub parses.
#include "azure_cloud.h"
#include "command_table.h"
#include "iothub_message.h"
#include "webservice_fuzz_support.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace {

class Fixed_Time : public Current_Time_Iface {
public:
    std::string timestamp() override { return "2026-12-15T05:00:00.000Z"; }
};

class Memory_State : public Application_State_Iface {
public:
    int set(const std::string &key, const std::string &json_text) override
    {
        values[key] = json_text;
        return 0;
    }
    int erase(const std::string &key) override { return values.erase(key) > 0 ? 0 : -1; }
    int get(const std::string &key, std::string &out) override
    {
        auto found = values.find(key);
        if (found == values.end()) {
            return -1;
        }
        out = found->second;
        return 0;
    }
    void reset() override { values.clear(); }
    int commit() override { return 0; }
    double run_time() override { return 1; }
    int stamp_start() override { return 0; }

    std::map<std::string, std::string> values;
};

class Recording_Writer : public Settings_Writer_Iface {
public:
    int write(std::string &, const std::string &, const std::string &) override { return 0; }
};

class Taking_Observer : public Observer_Iface {
public:
    void update(Observable_Iface *, Observer_Arg *) override {}
};

struct Cloud_Parts {
    Fixed_Time time;
    Get_Timestamp timestamp{&time};
    Memory_State state;
    Recording_Writer writer;
    Taking_Observer scheduler;
    Taking_Observer connector;
    Service_Address machine;
    Azure_Cloud *cloud = nullptr;
    Cmd_Topic *topic = nullptr;
    Command_Map handlers;
};

Cloud_Parts &parts()
{
    static Cloud_Parts *made = nullptr;
    if (made != nullptr) {
        return *made;
    }
    made = new Cloud_Parts();
    made->machine = Service_Address{"127.0.0.1", fuzz_Machine_Service_Port()};
    Azure_Cloud_Links links;
    links.parameter_writer = &made->writer;
    links.machine_service = &made->machine;
    made->cloud = new Azure_Cloud(&made->state, nullptr, nullptr, nullptr, &made->timestamp, links);
    made->topic = new Cmd_Topic(&made->timestamp);
    made->handlers = make_command_map(made->topic, &made->scheduler, &made->connector);
    made->cloud->set_command_map(made->handlers);
    return *made;
}

void check_reply(const std::string &reply)
{
    if (reply.empty()) {
        return;
    }
    const nlohmann::json document = nlohmann::json::parse(reply, nullptr, false);
    fuzz_Check(document.is_object() && document.contains("status") && document["status"].is_string());
}

void command_message(Cloud_Parts &cloud, const std::string &body)
{
    IOTHUB_MESSAGE_HANDLE message = hubclient_Message_From_Bytes(body, {});
    fuzz_Check(message != nullptr);
    // The command is acknowledged later, on the link's thread, once stored; this harness has no hub
    // client, so that acknowledgement finds none and touches nothing.
    fuzz_Check(Azure_Cloud::message_callback(message, cloud.cloud) == IOTHUBMESSAGE_ASYNC_ACK);
    IoTHubMessage_Destroy(message);
    cloud.cloud->drain_link(); // the message taken on the link's thread before it is looked at
    for (std::string queued : cloud.cloud->command_queue_copy()) {
        const nlohmann::json document = nlohmann::json::parse(queued, nullptr, false);
        fuzz_Check(document.is_object() && document.contains("command") && document["command"].is_string());
        auto handler = cloud.handlers.find(document["command"].get<std::string>());
        fuzz_Check(handler != cloud.handlers.end());
        check_reply(handler->second(queued, cloud.cloud));
    }
    // The next input starts from an empty queue.
    cloud.state.values["cmd_state"] = "[]";
    cloud.cloud->restore_command_state();
}

// The previous run's state as the owners read it at a start, once restored and once after a quick
// restart; then the state of the next input's start (empty queues).
void state_file(Cloud_Parts &cloud, const std::string &body)
{
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    cloud.state.values.clear();
    if (document.is_object()) {
        for (auto member = document.begin(); member != document.end(); ++member) {
            cloud.state.values[member.key()] = member.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }
    cloud.cloud->restore_ended_commands();
    cloud.cloud->restore_twin_state();
    cloud.cloud->restore_desired_state();
    cloud.cloud->restore_command_state();
    for (const std::string &twin : cloud.cloud->unconfirmed_twins()) {
        fuzz_Check(nlohmann::json::accept(twin));
    }
    cloud.cloud->discard_command_state();
    for (const std::string &queued : cloud.cloud->command_queue_copy()) {
        fuzz_Check(nlohmann::json::parse(queued, nullptr, false).is_object());
    }
    cloud.state.values.clear();
    cloud.state.values["cmd_state"] = "[]";
    cloud.state.values["twin_state"] = "[]";
    cloud.cloud->restore_command_state();
    cloud.cloud->restore_twin_state();
    cloud.state.values.clear();
}

void twin_document(Cloud_Parts &cloud, unsigned way, const std::string &body)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(body.data());
    if (way == 1) {
        Azure_Cloud::twin_update_callback(DEVICE_TWIN_UPDATE_PARTIAL, bytes, body.size(), cloud.cloud);
    } else if (way == 2) {
        Azure_Cloud::twin_update_callback(DEVICE_TWIN_UPDATE_COMPLETE, bytes, body.size(), cloud.cloud);
    } else {
        Azure_Cloud::twin_get_callback(DEVICE_TWIN_UPDATE_COMPLETE, bytes, body.size(), cloud.cloud);
    }
    cloud.cloud->drain_link();
    for (const std::string &document : cloud.cloud->unconfirmed_twins()) {
        fuzz_Check(nlohmann::json::accept(document));
    }
    // The next input starts from an empty twin queue. With no hub nothing leaves the queue, so a
    // queue kept across inputs grew by a whole reported document per twin input, and every input
    // serialized and checked all of them: the program slowed down the longer it ran.
    cloud.state.values["twin_state"] = "[]";
    cloud.cloud->restore_twin_state();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    Cloud_Parts &cloud = parts();
    const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    const unsigned way = data[0] % 5;
    if (way == 0) {
        command_message(cloud, body);
    } else if (way == 4) {
        state_file(cloud, body);
    } else {
        twin_document(cloud, way, body);
    }
    // Nothing left running on the link's thread between inputs: the program may end after any
    // input, and its statics are then destroyed under a thread still at work.
    cloud.cloud->drain_link();
    return 0;
}
