// The upload commands end to end: sent by the fake cloud over the broker to a connected
// Azure_Cloud, run by its command worker on a Cmd_Topic whose clients read the machine
// application's real web service (started in the test process on an ephemeral port), uploaded by
// the real HTTP transport into the file-share stub, whose reassembled archive the test opens.
#include "azure_cloud.h"

#include "cloud_fixture.h"
#include "cloud_test_links.h"
#include "command_response.h"
#include "curl_data_transfer.h"
#include "exp_backoff.h"
#include "histomgr.h"
#include "parameter.h"
#include "share_stub.h"
#include "testsupport.h"
#include "un_zip.h"
#include "webservice.h"
#include "ws_images.h"
#include "ws_parameters.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace {

const char *const DEVICE = "SC2-4711";
const char *const UUID_LOG = "0a1b2c3d-0000-1111-2222-33334444aaaa";
const char *const UUID_HISTO = "0a1b2c3d-0000-1111-2222-33334444bbbb";

class Fixed_Time : public Current_Time_Iface {
public:
    std::string timestamp() override { return "2026-12-14T19:00:00.000Z"; }
};

// A web-service client as the command table makes them: its own transfer and back-off.
struct Service_Client {
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff{1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER};
};

class UploadService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fixture.started);
        ASSERT_TRUE(fixture.connected);
        ASSERT_TRUE(fixture.enroll(DEVICE));
        const char *old = getenv("TZ");
        had_tz = old != nullptr;
        saved_tz = had_tz ? old : "";
        setenv("TZ", "EST5", 1);
        tzset();
        for (const char *folder : {"/mnt/data/histograms/runtimedata", "/mnt/media/log", "/tmp/fotaStage", "/run"}) {
            make_dirs(fixture.root.path(folder));
        }
        ASSERT_EQ(parameter_Init(), 0);
        histomgr_Load();
        ASSERT_EQ(webservice_Start_On_Port(0), 0);
        port = webservice_Port();
        ASSERT_NE(port, 0);

        parameters.reset(new WS_Parameters("127.0.0.1", port, &parameters_client.transfer, WS_RESOURCE_PARAMETERS,
                                           "/data", &parameters_client.backoff, WS_NO_SPLIT));
        histograms.reset(new WS_Parameters("127.0.0.1", port, &histograms_client.transfer, WS_RESOURCE_HISTOGRAMS,
                                           "/data", &histograms_client.backoff, WS_NO_SPLIT));
        reset.reset(new WS_Images("127.0.0.1", port, &reset_client.transfer, &reset_client.backoff, "reset"));
        topic.params_reader = parameters.get();
        topic.histograms_reader = histograms.get();
        topic.reset_writer = reset.get();

        const nlohmann::json config = {{"iothub_endpoint_primary", "hub-a.azure-devices.net"},
                                       {"id_scope_primary", "0ne0000000A"},
                                       {"stage_name_primary", "dev-a"},
                                       {"device_id", DEVICE}};
        fixture.root.write(AZURE_CLOUD_CONFIG_PATH, config.dump());
        cloud.reset(new Azure_Cloud(nullptr, nullptr, nullptr, nullptr, &timestamp, {&writer, nullptr, &registrar}));
        cloud->set_command_map(make_command_map(&topic, nullptr, nullptr));
        ASSERT_EQ(cloud->connect(0), 0);
        ASSERT_TRUE(writer.wait_connected());
    }

    void TearDown() override
    {
        if (cloud) {
            cloud->disconnect();
            cloud.reset();
        }
        EXPECT_TRUE(topic.upload_mutex.wait_free(20000));
        webservice_Stop();
        histomgr_Unload();
        parameter_Deinit();
        if (had_tz) {
            setenv("TZ", saved_tz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // Sends the command and waits for its two replies (received, then final); the final one.
    nlohmann::json run_command(const std::string &name, const std::string &uuid, const nlohmann::json &extra)
    {
        nlohmann::json document = {{"command", name},
                                   {"metadata", {{"message_UUID", uuid}}},
                                   {"uploadDestination", {{"presign", share.directory_url()}}}};
        document.update(extra);
        const size_t before = fixture.cloud.messages().size();
        EXPECT_TRUE(fixture.cloud.send_command(DEVICE, document.dump()));
        EXPECT_TRUE(fixture.cloud.wait_messages(before + 2, 60000));
        const std::vector<Cloud_Message> messages = fixture.cloud.messages();
        if (messages.size() < before + 2) {
            return nullptr;
        }
        EXPECT_EQ(nlohmann::json::parse(messages[before].data)["status"], "COMMAND_STATUS_RECEIVED");
        return nlohmann::json::parse(messages[before + 1].data);
    }

    // The one entry of the archive the share holds under the reply's file name.
    std::pair<std::string, std::string> uploaded(const nlohmann::json &final_reply)
    {
        const std::string message = final_reply.value("message", "");
        // The detail text ends with its own full stop, then ". " and the file name.
        const std::string prefix = "Payload data uploaded.. ";
        if (message.compare(0, prefix.size(), prefix) != 0) {
            ADD_FAILURE() << message;
            return {};
        }
        const std::string share_path = std::string(Share_Stub::directory) + "testlog/" + message.substr(prefix.size());
        EXPECT_TRUE(share.has_file(share_path)) << share_path;
        fixture.root.write("/tmp/received.zip", share.file(share_path));
        un_zip reader;
        std::vector<std::string> names;
        if (reader.list_entries("/tmp/received.zip", names) != 1) {
            ADD_FAILURE() << "not a one-entry archive";
            return {};
        }
        std::string content(static_cast<size_t>(reader.entry_size(names[0]) - 1), '\0');
        if (!content.empty()) {
            EXPECT_EQ(reader.read_entry(names[0], &content[0], static_cast<int>(content.size())),
                      static_cast<int>(content.size()));
        }
        return {names[0], content};
    }

    Cloud_Fixture fixture;
    bool had_tz = false;
    std::string saved_tz;
    int port = 0;
    Share_Stub share{fixture.root};
    Fixed_Time time;
    Timestamp_Holder timestamp{&time};
    Service_Client parameters_client, histograms_client, reset_client;
    std::unique_ptr<WS_Parameters> parameters, histograms;
    std::unique_ptr<WS_Images> reset;
    Cmd_Topic topic{&timestamp};
    Accepting_Registrar registrar;
    Connected_Writer writer;
    std::unique_ptr<Azure_Cloud> cloud;
};

TEST_F(UploadService, LogWindowReachesTheShare)
{
    // Local time is EST5: the UTC day of 1 March 2021 runs from 19:00 on 28 February to 18:59:59.
    fixture.root.write("/mnt/media/log/kestrin.log.1",
                       "2021-02-28T18:59:59.000 Kestrin: the day before\n"
                       "2021-02-28T19:00:00.000 Kestrin: first of the day\n");
    fixture.root.write("/mnt/media/log/kestrin.log",
                       "2021-03-01T12:00:00.000 corvatel: noon\n"
                       "  continuation without a time\n"
                       "2021-03-01T19:00:00.000 Kestrin: last of the day\n"
                       "2021-03-01T19:00:01.000 Kestrin: the day after\n");
    const nlohmann::json answer =
        run_command("UPLOAD_LOG", UUID_LOG,
                    {{"parameters", {{{"start", "2021-03-01T00:00:00Z"}}, {{"end", "2021-03-02T00:00:00Z"}}}}});
    ASSERT_EQ(answer["status"], "COMMAND_STATUS_SUCCESS") << answer.dump();
    EXPECT_EQ(answer["metadata"]["message_UUID"], UUID_LOG);
    const auto entry = uploaded(answer);
    EXPECT_EQ(entry.first.compare(0, 5, "/Log-"), 0) << entry.first;
    EXPECT_EQ(entry.second, "2021-02-28T19:00:00.000 Kestrin: first of the day\r\n"
                            "2021-03-01T12:00:00.000 corvatel: noon\r\n"
                            "2021-03-01T19:00:00.000 Kestrin: last of the day\r\n");
    // The archive name: the serial as the machine application has it, the command's UUID.
    const std::string name = answer["message"].get<std::string>().substr(24);
    EXPECT_EQ(name.compare(0, 12, "log_Not_Set_"), 0) << name;
    EXPECT_NE(name.find(std::string("_") + UUID_LOG + ".zip"), std::string::npos) << name;
    EXPECT_FALSE(fixture.root.exists("/tmp/corvatel/" + name));
}

TEST_F(UploadService, HistogramsAreUploadedAndReset)
{
    for (int value : {20, 21, 40}) {
        histomgr_Increment_Temperature(value);
    }
    std::string before;
    ASSERT_EQ(histograms->read(before), 0);
    nlohmann::json exported = nlohmann::json::parse(before);
    ASSERT_EQ(exported.size(), 1u) << before;

    const nlohmann::json answer = run_command("UPLOAD_HISTOGRAMS", UUID_HISTO, nlohmann::json::object());
    ASSERT_EQ(answer["status"], "COMMAND_STATUS_SUCCESS") << answer.dump();
    const auto entry = uploaded(answer);
    EXPECT_EQ(entry.first.compare(0, 7, "/Histo-"), 0) << entry.first;
    nlohmann::json sent = nlohmann::json::parse(entry.second);
    ASSERT_EQ(sent.size(), 1u);
    // The service stamps its export with the time of reading.
    for (nlohmann::json *document : {&sent[0], &exported[0]}) {
        (*document)["time"].erase("end-time");
        (*document)["time"].erase("end-hour-meter");
    }
    EXPECT_EQ(sent, exported);

    // Reset before the final reply went out.
    std::string after;
    ASSERT_EQ(histograms->read(after), 0);
    EXPECT_EQ(after, "[]");
}

} // namespace
