// The device twin against the machine application's real web service (started in the test process
// on an ephemeral loopback port over a temporary board root) and, for Azure_Cloud, the fake cloud
// with a real mosquitto: desired documents written item by item into the parameters, reported
// documents built from them, queued one at a time, kept under "twin_state" until the hub confirms
// them and sent again after a refusal, a time-out, a disconnect or a restart.
#include "azure_cloud.h"

#include "app_state_interactor.h"
#include "twin_manager.h"

#include "agent_fixtures.h"
#include "application_state_mgr.h"
#include "clock.h"
#include "cloud_fixture.h"
#include "curl_data_transfer.h"
#include "histomgr.h"
#include "imgmgr.h"
#include "linux_fs_file.h"
#include "observer_arg.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "read_json_file.h"
#include "report_entity.h"
#include "status_vocabulary.h"
#include "testsupport.h"
#include "wd_telem.h"
#include "webservice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <mutex>
#include <syslog.h>
#include <thread>

namespace {

using json = nlohmann::json;

const char *const DEVICE = "SC2-4711";

// The real parameter store behind the real web service, in the root's /mnt/data.
class Machine_Service {
public:
    explicit Machine_Service(TempBoardRoot &root)
    {
        for (const char *folder : {"/mnt/data", "/tmp/fotaStage", "/run"}) {
            make_dirs(root.path(folder));
        }
        EXPECT_EQ(parameter_Init(), 0);
        parameter_Set_Telemetry_Installed(true);
        histomgr_Load();
        imgmgr_Reset();
        wd_telem_Init();
        EXPECT_EQ(webservice_Start_On_Port(0), 0);
        address = Service_Address{"127.0.0.1", webservice_Port()};
    }
    ~Machine_Service()
    {
        webservice_Stop();
        imgmgr_Reset();
        parameter_Deinit();
    }
    Machine_Service(const Machine_Service &) = delete;
    Machine_Service &operator=(const Machine_Service &) = delete;

    // GET of a path: the reply's "data".
    json get(const std::string &path)
    {
        std::string reply;
        EXPECT_EQ(transfer.get(address.host + ":" + std::to_string(address.port) + path, reply), 0);
        return json::parse(reply, nullptr, false).value("data", json());
    }
    json parameters() { return get("/parameters"); }
    json parameter(const std::string &section, const std::string &key) { return parameters()[section][key]; }
    void post(const std::string &path, const std::string &body)
    {
        std::string reply;
        EXPECT_EQ(transfer.post(address.host + ":" + std::to_string(address.port) + path, reply, body), 0);
    }

    Service_Address address;
    Curl_Data_Transfer transfer;
};

bool mentions(const LogCapture &logs, const std::string &text)
{
    for (const std::string &line : logs.texts()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// ---- Desired processing, one table against the real web service ----

class Twin_Service : public ::testing::Test {
protected:
    TempBoardRoot root;
    Machine_Service machine{root};
};

struct Item {
    const char *section;
    const char *key; // "" for an entry directly under the section
    int detail;
    const char *message; // the entry's whole message
};

struct Desired_Case {
    const char *name;
    std::string desired;
    std::string fota_ack;
    int status;
    int detail;
    std::vector<Item> items; // every entry of the response tree
    const char *fota;        // the answer's "fota" text, nullptr for null
};

TEST_F(Twin_Service, DesiredItemsAreWrittenAndAnsweredWithEveryStatusAndDetail)
{
    const std::string ack = twin_fota_acceptance();
    const std::vector<Desired_Case> cases = {
        {"version only", R"({"$version":4})", "", -2, 9, {}, nullptr},
        {"top-level text skipped", R"({"$version":4,"Foo":5,"Bar":"x"})", "", -2, 9, {}, nullptr},
        {"unknown option null", R"({"$version":4,"NoSuchOption":null})", "", -2, 12,
         {{"NoSuchOption", "", 3, "Null object- no action taken."}}, nullptr},
        {"null item", R"({"General":{"A":null}})", "", -2, 12, {{"General", "A", 0, "Null value- no action taken."}},
         nullptr},
        {"mixed", R"({"Telemetry":{"ShadowUploadIntervalSeconds":30,"NoSuchKey":"abc"}})", "", 1, 13,
         {{"Telemetry", "NoSuchKey", 1,
           R"(Failed to write twin parameter. Value <abc>, WS returns <WS error: "Unknown parameter 'NoSuchKey'">)"},
          {"Telemetry", "ShadowUploadIntervalSeconds", 2, "Write successful. Value <30>, WS returns <>"}},
         nullptr},
        {"all failing", R"({"NoSuchOption":{"X":true},"Telemetry":{"Wifi":"maybe!"}})", "", -1, 11,
         {{"NoSuchOption", "X", 1,
           R"(Failed to write twin parameter. Value <true>, WS returns <WS error: "Unknown option 'NoSuchOption'">)"},
          {"Telemetry", "Wifi", 1, "Failed to write twin parameter. Value <maybe!>, WS returns <>"}},
         nullptr},
        {"value rendering", R"({"General":{"Model":{"a":1}},"Telemetry":{"Wifi":true,"WifiSSID":"abc","ShadowUploadIntervalSeconds":45}})",
         "", -2, 12,
         {{"General", "Model", 2, R"(Write successful. Value <{"a":1}>, WS returns <>)"},
          {"Telemetry", "ShadowUploadIntervalSeconds", 2, "Write successful. Value <45>, WS returns <>"},
          {"Telemetry", "Wifi", 2, "Write successful. Value <true>, WS returns <>"},
          {"Telemetry", "WifiSSID", 2, "Write successful. Value <abc>, WS returns <>"}},
         nullptr},
        {"fota acknowledged", R"({"$version":5,"fota":{"packageName":"p.zip"}})", ack, -2, 9, {},
         R"({"message":"Fota job accepted for processing.","status":"FOTA_STATUS_ACCEPTED","statusCode":1})"},
        {"fota null", R"({"fota":null})", "", -2, 12, {{"fota", "", 3, "Null object- no action taken."}}, nullptr},
        {"secret", R"({"Telemetry":{"WifiPassphrase":"s3cretPass1"}})", "", -2, 12,
         {{"Telemetry", "WifiPassphrase", 2, "Write successful. Value <<hidden>>, WS returns <>"}}, nullptr},
        {"secret refused", R"({"Telemetry":{"WifiPassphrase":"bad\"Pass2"}})", "", -1, 11,
         {{"Telemetry", "WifiPassphrase", 1,
           R"(Failed to write twin parameter. Value <<hidden>>, WS returns <WS error: "Attempted to set to '<hidden>', but value must match '^[^'\";]*$'">)"}},
         nullptr},
    };
    for (const Desired_Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const json answer = json::parse(process_desired_twin(machine.address, c.desired, 4, c.fota_ack));
        EXPECT_EQ(answer["version"], 4);
        EXPECT_EQ(answer["statusCode"], c.status);
        EXPECT_EQ(answer["status"], twin_status_name(c.status));
        EXPECT_EQ(answer["StatusDetailCode"], c.detail);
        EXPECT_EQ(answer["StatusDetail"], twin_status_detail_name(c.detail));
        EXPECT_EQ(answer["message"], twin_status_detail_message(c.detail));
        ASSERT_TRUE(answer["response_tree"].is_string());
        const json tree = json::parse(answer["response_tree"].get<std::string>());
        json expected_tree;
        for (const Item &item : c.items) {
            const json entry = {{"StatusDetail", twin_status_detail_name(item.detail)},
                                {"StatusDetailCode", item.detail},
                                {"message", item.message}};
            if (std::string(item.key).empty()) {
                expected_tree[item.section] = entry;
            } else {
                expected_tree[item.section][item.key] = entry;
            }
        }
        EXPECT_EQ(tree, expected_tree);
        EXPECT_EQ(answer["fota"], c.fota != nullptr ? json(c.fota) : json(nullptr));
        for (const char *secret : {"s3cretPass1", "Pass2"}) {
            EXPECT_EQ(answer.dump().find(secret), std::string::npos);
            EXPECT_FALSE(mentions(logs, secret));
        }
    }
    // What was accepted is in the machine's parameters; what was refused is not.
    EXPECT_EQ(machine.parameter("Telemetry", "ShadowUploadIntervalSeconds"), 45);
    EXPECT_EQ(machine.parameter("Telemetry", "Wifi"), true);
    EXPECT_EQ(machine.parameter("Telemetry", "WifiSSID"), "abc");
    EXPECT_EQ(machine.parameter("General", "Model"), R"({"a":1})");
    EXPECT_EQ(machine.parameter("Telemetry", "WifiPassphrase"), "s3cretPass1");
    EXPECT_NE(root.read("/mnt/data/parameters.json").find("s3cretPass1"), std::string::npos);
}

TEST_F(Twin_Service, UnparsableDesiredAndAcknowledgementTexts)
{
    LogCapture logs;
    const json broken = json::parse(process_desired_twin(machine.address, R"({"Telemetry":{"WifiPassphrase":"pw1)", 3, ""));
    EXPECT_EQ(broken, json::parse(R"({"version":3,"status":"TWIN_STATUS_FAIL","statusCode":-1,
        "StatusDetail":"TWIN_STATUS_DETAIL_PARSE_FAIL","StatusDetailCode":8,
        "message":"Failed to parse desired document.","response_tree":null})"));
    ASSERT_FALSE(logs.records().empty());
    EXPECT_EQ(logs.records()[0].priority, LOG_ERR);
    EXPECT_EQ(logs.records()[0].text.rfind(R"(Failed to parse desired payload <{"Telemetry":{"WifiPassphrase":"<hidden>">. Id: 101, At byte: )",
                                           0),
              0u)
        << logs.records()[0].text;

    const json answer = json::parse(process_desired_twin(machine.address, R"({"General":{"Model":"M2"}})", 3, "{nope"));
    EXPECT_EQ(answer["StatusDetailCode"], 12);
    const json fota = json::parse(answer["fota"].get<std::string>());
    EXPECT_EQ(fota["status"], "TWIN_STATUS_DETAIL_FOTA_PARSE_FAIL");
    EXPECT_EQ(fota["statusCode"], 15);
    const std::string message = fota["message"];
    EXPECT_EQ(message.rfind("Failed to parse fota status object. Doc was <{nope> Id: <101>, At byte: <3>, Message: <", 0),
              0u)
        << message;
    EXPECT_TRUE(mentions(logs, "Failed to parse fota results <{nope>. Id: 101, At byte: 3, Message: "));
    EXPECT_EQ(machine.parameter("General", "Model"), "M2");
}

// The items of one document share a deadline: once it has passed, the items left fail without a
// try. The fake clock runs the back-off waits at once; the first wait jumps past the deadline.
std::atomic<int> sleeps{0};

// The response tree is a twin string like any other: a 40-item desired patch whose per-item
// answers would take about twice the hub's 4 KB keeps the first items in document order and counts
// the rest under "$leftOut"; the whole reported document still keeps the twin format.
TEST_F(Twin_Service, ALongResponseTreeIsSummarisedWithinTheStringLimit)
{
    json desired = {{"$version", 6}};
    for (int i = 0; i < 40; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "K%02d", i);
        desired["NoSuchOption"][key] = "value " + std::to_string(i);
    }
    desired["Telemetry"]["ShadowUploadIntervalSeconds"] = 40;
    const json answer = json::parse(process_desired_twin(machine.address, desired.dump(), 6, ""));
    EXPECT_EQ(answer["statusCode"], 1) << "one written, forty failed";
    ASSERT_TRUE(answer["response_tree"].is_string());
    const std::string text = answer["response_tree"].get<std::string>();
    EXPECT_LE(json(text).dump().size() - 2, static_cast<size_t>(TWIN_STRING_LIMIT));
    const json tree = json::parse(text);
    ASSERT_TRUE(tree.contains("$leftOut")) << text;
    const int left = tree["$leftOut"]["items"];
    const size_t kept = tree["NoSuchOption"].size();
    EXPECT_GT(kept, 10u);
    EXPECT_EQ(kept + static_cast<size_t>(left), 41u);
    // The written item comes last in document order: it is among those left out, as are the
    // failures beyond the kept ones.
    EXPECT_FALSE(tree.contains("Telemetry"));
    EXPECT_EQ(tree["$leftOut"]["failed"], left - 1);
    size_t i = 0;
    for (const auto &item : tree["NoSuchOption"].items()) {
        char key[8];
        std::snprintf(key, sizeof key, "K%02zu", i++);
        EXPECT_EQ(item.key(), key);
        EXPECT_EQ(item.value()["StatusDetailCode"], 1);
    }
    const std::string reported = build_reported_twin(machine.address, answer.dump(), "");
    EXPECT_EQ(twin_format_refusal(reported), "");
    RecordProperty("response_tree_bytes", std::to_string(text.size()));
    RecordProperty("items_kept", std::to_string(kept));
    RecordProperty("reported_document_bytes", std::to_string(reported.size()));

    // A short answer keeps its whole tree.
    const json small = json::parse(process_desired_twin(machine.address, R"({"NoSuchOption":{"A":1,"B":2}})", 7, ""));
    const json whole = json::parse(small["response_tree"].get<std::string>());
    EXPECT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole["NoSuchOption"].size(), 2u);
}

TEST(TwinDeadline, ItemsLeftAfterTheDeadlineFailWithoutATry)
{
    Dead_Port dead;
    const Service_Address nowhere{"127.0.0.1", dead.port()};
    Fake_Clock fake;
    sleeps = 0;
    clock_Fake_Sleep_Hook_Set([] {
        ++sleeps;
        clock_Fake_Advance_ns(61ull * 1000000000ull);
    });
    LogCapture logs;
    const json answer = json::parse(process_desired_twin(
        nowhere, R"({"General":{"A":"1","B":"2","C":"3","D":"4"}})", 6, ""));
    clock_Fake_Sleep_Hook_Set(nullptr);
    EXPECT_EQ(answer["StatusDetailCode"], 11);
    const json tree = json::parse(answer["response_tree"].get<std::string>());
    const std::string unwritten = "not written: the document's deadline passed";
    // Item A is tried (its tries fail at the dead port); the last one is certainly past the deadline
    // and, once one item is past it, so is every later one.
    EXPECT_EQ(tree["General"]["A"]["message"], "Failed to write twin parameter. Value <1>, WS returns <>");
    EXPECT_EQ(tree["General"]["D"]["message"], "Failed to write twin parameter. Value <4>, WS returns <" + unwritten + ">");
    bool past = false;
    for (const char *key : {"A", "B", "C", "D"}) {
        const bool cut = tree["General"][key]["message"].get<std::string>().find(unwritten) != std::string::npos;
        EXPECT_TRUE(cut || !past) << key;
        past = past || cut;
    }
    EXPECT_TRUE(mentions(logs, "Desired document version <6> not written within <60> s: <"));

    // A deadline of 0 lets no item be tried.
    const int before = sleeps;
    const json none = json::parse(process_desired_twin(nowhere, R"({"General":{"A":"1"}})", 7, "", 0));
    EXPECT_EQ(none["StatusDetailCode"], 11);
    EXPECT_EQ(sleeps.load(), before);
}

// ---- Reported documents and the match against the real parameters ----

TEST_F(Twin_Service, ReportedDocumentMirrorsTheParametersWithItsAnswers)
{
    const json parameters = machine.parameters();
    EXPECT_EQ(json::parse(build_reported_twin(machine.address, "", "")), parameters);

    const json with_status = json::parse(build_reported_twin(machine.address, R"({"version":3,"status":"x"})", ""));
    ASSERT_TRUE(with_status.contains("desiredStatus"));
    EXPECT_EQ(with_status["desiredStatus"]["version"], 3);
    const std::string stamp = with_status["desiredStatus"]["message_timestamp"];
    EXPECT_EQ(stamp.size(), 20u) << stamp; // 2026-12-14T20:00:00Z
    EXPECT_EQ(stamp.back(), 'Z');
    json rest = with_status;
    rest.erase("desiredStatus");
    EXPECT_EQ(rest, parameters);

    const struct {
        const char *fota_status;
        bool carried;
    } fota_cases[] = {{"", false}, {"null", false}, {"{}", false}, {"[]", false}, {R"({"fotaLog":"x"})", true}};
    for (const auto &c : fota_cases) {
        SCOPED_TRACE(c.fota_status);
        const json document = json::parse(build_reported_twin(machine.address, "", c.fota_status));
        EXPECT_EQ(document.contains("fotaStatus"), c.carried);
    }

    LogCapture logs;
    EXPECT_EQ(json::parse(build_reported_twin(machine.address, "not json", "{bad")), parameters);
    EXPECT_TRUE(mentions(logs, "Failed to parse desired status <not json>. Id: 101, At byte: 2, Message: "));
    EXPECT_TRUE(mentions(logs, "Failed to parse fota status <{bad>. Id: 101, At byte: 2, Message: "));
}

TEST_F(Twin_Service, MatchIgnoresVersionAndStatusMembersOnly)
{
    const json parameters = machine.parameters();
    json cached = parameters;
    cached["$version"] = 12;
    cached["desiredStatus"] = {{"version", 3}};
    cached["fotaStatus"] = {{"fotaLog", ""}};
    json extra = parameters;
    extra["Extra"] = {{"a", 1}};
    json changed = parameters;
    changed["Telemetry"]["ShadowUploadIntervalSeconds"] = 1;
    const struct {
        const char *name;
        std::string cached;
        bool matches;
    } cases[] = {
        {"equal", parameters.dump(), true},
        {"with its own members", cached.dump(), true},
        {"one more section", extra.dump(), false},
        {"one value changed", changed.dump(), false},
        {"not an object", "[1]", false},
        {"empty", "", false},
        {"not JSON", "{x", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(twin_state_matches(machine.address, c.cached), c.matches);
    }
    LogCapture logs;
    EXPECT_FALSE(twin_state_matches(machine.address, ""));
    EXPECT_TRUE(mentions(logs, "Failed to parse cached cloud state <>. Id: 101, At byte: 1, Message: "));
}

TEST(TwinNoService, UnreadableParametersGiveNoDocumentAndNoMatch)
{
    Dead_Port dead;
    const Service_Address nowhere{"127.0.0.1", dead.port()};
    Fake_Clock fake;
    EXPECT_EQ(build_reported_twin(nowhere, R"({"version":1})", ""), "");
    EXPECT_FALSE(twin_state_matches(nowhere, "{}"));
}

// ---- Azure_Cloud's twin through the fake cloud ----

// The application state in memory, with every value stored under a key in order.
class Recording_State : public Application_State_Iface {
public:
    int set(const std::string &key, const std::string &json_text) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        values[key] = json_text;
        stored[key].push_back(json_text);
        changed.notify_all();
        return 0;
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
    int commit() override { return 0; }
    double run_time() override { return 0; }
    int stamp_start() override { return 0; }

    bool wait_value(const std::string &key, const std::string &value)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] {
            const auto found = values.find(key);
            return found != values.end() && found->second == value;
        });
    }
    // Until the key was stored count times in all.
    bool wait_count(const std::string &key, size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return stored[key].size() >= count; });
    }
    std::vector<std::string> history(const std::string &key)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return stored[key];
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> values;
    std::map<std::string, std::vector<std::string>> stored;
};

class Accepting_Writer : public Settings_Writer_Iface {
public:
    int write(std::string &, const std::string &, const std::string &) override { return 0; }
};

class Registrar : public Register_TPM_Iface {
public:
    int run_register(const std::string &) override { return 0; }
};

std::string cloud_config()
{
    return json{{"iothub_endpoint_primary", "hub-a.azure-devices.net"},
                {"id_scope_primary", "0ne0000000A"},
                {"stage_name_primary", "dev-a"},
                {"device_id", DEVICE}}
        .dump();
}

// A firmware status document that is queued on its own (empty firmware log) with a mark.
std::string fota_status(const std::string &mark) { return json{{"fotaLog", ""}, {"mark", mark}}.dump(); }

std::string mark_of(const std::string &document)
{
    const json parsed = json::parse(document, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("fotaStatus") || !parsed["fotaStatus"].contains("mark")) {
        return "-";
    }
    return parsed["fotaStatus"]["mark"];
}

std::vector<std::string> marks(const std::vector<std::string> &documents, size_t from = 0)
{
    std::vector<std::string> found;
    for (size_t i = from; i < documents.size(); ++i) {
        const std::string mark = mark_of(documents[i]);
        if (mark != "-") {
            found.push_back(mark);
        }
    }
    return found;
}

std::vector<std::string> stored_marks(const std::string &stored)
{
    std::vector<std::string> found;
    const json array = json::parse(stored);
    for (const json &document : array.is_array() ? array : json::array()) {
        found.push_back(mark_of(document.dump()));
    }
    return found;
}

void update_with(Azure_Cloud &cloud, const std::string &text)
{
    Observer_Arg arg;
    arg.value = text;
    cloud.update(nullptr, &arg);
}

class Twin_Cloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fixture.started);
        ASSERT_TRUE(fixture.connected);
        ASSERT_TRUE(fixture.enroll(DEVICE));
        fixture.root.write(AZURE_CLOUD_CONFIG_PATH, cloud_config());
        cloud = make_cloud(&state);
        connect_and_settle();
    }

    void TearDown() override
    {
        if (cloud) {
            cloud->disconnect();
        }
    }

    std::unique_ptr<Azure_Cloud> make_cloud(Application_State_Iface *with_state)
    {
        return std::unique_ptr<Azure_Cloud>(
            new Azure_Cloud(with_state, nullptr, nullptr, nullptr, nullptr,
                            Azure_Cloud_Links{&writer, nullptr, &registrar, &machine.address}));
    }

    // Connects and waits until the twin's work of the connect is done: the full twin of the
    // client's own refresh and of the twin request both handled (a direct method, answered on the
    // same callback thread after them, shows it) and every reported document confirmed.
    void connect_and_settle()
    {
        // Both full twins are the cloud's twin as it stands before the connect.
        const std::string size = std::to_string(fixture.cloud.twin(DEVICE).dump().size());
        LogCapture logs;
        auto logged = [&logs] {
            std::string all;
            for (const std::string &text : logs.texts()) {
                all += text;
            }
            return all;
        };
        ASSERT_EQ(cloud->connect(0), 0);
        ASSERT_TRUE(logs.wait_for(
            LOG_DEBUG, "Device Twin GET received (state=DEVICE_TWIN_UPDATE_COMPLETE (0), size=" + size + ")\r\n", 20000))
            << logged();
        ASSERT_TRUE(logs.wait_for(
            LOG_DEBUG, "Device Twin Update received (state=DEVICE_TWIN_UPDATE_COMPLETE (0), size=" + size + ")\r\n",
            20000))
            << logged();
        ASSERT_TRUE(fixture.cloud.call_method(DEVICE, "test", "{}").answered);
        ASSERT_TRUE(state.wait_value("twin_state", "null"));
    }

    // Waits for a reported patch, from index on, that the predicate accepts; its index or -1.
    int wait_patch(size_t from, const std::function<bool(const json &)> &accept)
    {
        for (;;) {
            const std::vector<std::string> patches = fixture.cloud.reported_patches(DEVICE);
            for (size_t i = from; i < patches.size(); ++i) {
                if (accept(json::parse(patches[i], nullptr, false))) {
                    return static_cast<int>(i);
                }
            }
            if (!fixture.cloud.wait_reported(DEVICE, patches.size() + 1)) {
                return -1;
            }
        }
    }

    size_t patch_count() { return fixture.cloud.reported_patches(DEVICE).size(); }

    Cloud_Fixture fixture;
    Machine_Service machine{fixture.root};
    Recording_State state;
    Accepting_Writer writer;
    Registrar registrar;
    std::unique_ptr<Azure_Cloud> cloud;
};

// A member of a member, null when either is missing.
json member(const json &document, const std::string &outer, const std::string &inner)
{
    if (!document.is_object() || !document.contains(outer) || !document[outer].is_object() ||
        !document[outer].contains(inner)) {
        return json();
    }
    return document[outer][inner];
}

bool desired_status_is(const json &patch, int detail, const std::string &message)
{
    return member(patch, "desiredStatus", "StatusDetailCode") == detail &&
           member(patch, "desiredStatus", "message") == message;
}

TEST_F(Twin_Cloud, UpdateCallbackAnswersEveryKindOfDocument)
{
    struct Case {
        const char *name;
        DEVICE_TWIN_UPDATE_STATE state;
        const char *payload; // nullptr: no payload
        std::function<bool(const json &)> answer;
    };
    const Case cases[] = {
        {"empty", DEVICE_TWIN_UPDATE_PARTIAL, nullptr,
         [](const json &p) { return desired_status_is(p, 14, "Desired document empty. Empty payload."); }},
        {"invalid", DEVICE_TWIN_UPDATE_COMPLETE, "[1,2]",
         [](const json &p) { return desired_status_is(p, 5, "Invalid twin object."); }},
        {"no reported object", DEVICE_TWIN_UPDATE_COMPLETE, R"({"desired":{"$version":3}})",
         [](const json &p) { return desired_status_is(p, 5, "Invalid twin object."); }},
        {"no $version", DEVICE_TWIN_UPDATE_PARTIAL, R"({"General":{"Model":"NoVersion"}})",
         [](const json &p) { return desired_status_is(p, 4, "Invalid desired object- no version."); }},
        // A "$version" is a whole number that fits: past the range, a fraction or below zero is none.
        {"version past the range", DEVICE_TWIN_UPDATE_PARTIAL, R"({"$version":4294967296,"General":{"Model":"Huge"}})",
         [](const json &p) { return desired_status_is(p, 4, "Invalid desired object- no version."); }},
        {"version beyond any integer", DEVICE_TWIN_UPDATE_PARTIAL, R"({"$version":1e300,"General":{"Model":"Huge"}})",
         [](const json &p) { return desired_status_is(p, 4, "Invalid desired object- no version."); }},
        {"negative version", DEVICE_TWIN_UPDATE_PARTIAL, R"({"$version":-3,"General":{"Model":"Huge"}})",
         [](const json &p) { return desired_status_is(p, 4, "Invalid desired object- no version."); }},
        // A version outside int is no version: never converted (a wrap, or undefined for a float).
        {"$version beyond int", DEVICE_TWIN_UPDATE_PARTIAL, R"({"$version":3000000000,"General":{"Model":"Wrapped"}})",
         [](const json &p) { return desired_status_is(p, 4, "Invalid desired object- no version."); }},
        {"$version a float beyond int", DEVICE_TWIN_UPDATE_PARTIAL, R"({"$version":1e10,"General":{"Model":"Float"}})",
         [](const json &p) { return desired_status_is(p, 4, "Invalid desired object- no version."); }},
        {"$version a fraction", DEVICE_TWIN_UPDATE_PARTIAL, R"({"$version":7.5,"General":{"Model":"Half"}})",
         [](const json &p) { return desired_status_is(p, 4, "Invalid desired object- no version."); }},
        {"$version below int", DEVICE_TWIN_UPDATE_PARTIAL, R"({"$version":-3000000000,"General":{"Model":"Low"}})",
         [](const json &p) { return desired_status_is(p, 4, "Invalid desired object- no version."); }},
        {"inferior version", DEVICE_TWIN_UPDATE_COMPLETE,
         R"({"desired":{"$version":5,"General":{"Model":"Inferior"}},"reported":{"desiredStatus":{"version":7}}})",
         [](const json &p) { return desired_status_is(p, 6, "Desired document- inferior version."); }},
        {"answered version beyond int", DEVICE_TWIN_UPDATE_COMPLETE,
         R"({"desired":{"$version":7,"General":{"Model":"Inferior"}},"reported":{"desiredStatus":{"version":1e300}}})",
         [](const json &p) {
             return desired_status_is(p, 12, "All items succeeded.") && member(p, "desiredStatus", "version") == 7;
         }},
        {"bad state", static_cast<DEVICE_TWIN_UPDATE_STATE>(5), "{}",
         [](const json &p) {
             return member(p, "desiredStatus", "status") == json{{"response", "Bad twin state. <5>"}};
         }},
        {"partial with a newer version", DEVICE_TWIN_UPDATE_PARTIAL, R"({"$version":7,"General":{"Model":"Partial7"}})",
         [](const json &p) {
             return desired_status_is(p, 12, "All items succeeded.") && member(p, "desiredStatus", "version") == 7 &&
                    member(p, "General", "Model") == "Partial7";
         }},
        {"full twin with a newer version", DEVICE_TWIN_UPDATE_COMPLETE,
         R"({"desired":{"$version":9,"General":{"Model":"Full9"}},"reported":{"desiredStatus":{"version":7}}})",
         [](const json &p) {
             return desired_status_is(p, 12, "All items succeeded.") && member(p, "desiredStatus", "version") == 9 &&
                    member(p, "General", "Model") == "Full9";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = patch_count();
        const std::string payload = c.payload != nullptr ? c.payload : "";
        Azure_Cloud::twin_update_callback(c.state,
                                          c.payload != nullptr ? reinterpret_cast<const unsigned char *>(payload.data())
                                                               : nullptr,
                                          payload.size(), cloud.get());
        EXPECT_GE(wait_patch(from, c.answer), 0);
    }
    EXPECT_EQ(machine.parameter("General", "Model"), "Full9");
    EXPECT_TRUE(state.wait_value("twin_state", "null"));

    // A full twin of the version the hub holds the answer to is left as it is, by both callbacks:
    // no failure replaces the answer.
    for (auto callback : {&Azure_Cloud::twin_get_callback, &Azure_Cloud::twin_update_callback}) {
        LogCapture logs;
        const std::string answered =
            R"({"desired":{"$version":9,"General":{"Model":"Again"}},"reported":{"desiredStatus":{"version":9}}})";
        callback(DEVICE_TWIN_UPDATE_COMPLETE, reinterpret_cast<const unsigned char *>(answered.data()),
                 answered.size(), cloud.get());
        cloud->drain_link();
        EXPECT_TRUE(logs.contains(LOG_DEBUG, "Desired document version <9> applied already"));
        EXPECT_TRUE(cloud->unconfirmed_twins().empty());
    }
    // The version applied last, delivered again while the hub lacks its answer: not applied again,
    // its answer goes again.
    const size_t from = patch_count();
    const std::string stale =
        R"({"desired":{"$version":9,"General":{"Model":"Again"}},"reported":{"desiredStatus":{"version":7}}})";
    Azure_Cloud::twin_get_callback(DEVICE_TWIN_UPDATE_COMPLETE, reinterpret_cast<const unsigned char *>(stale.data()),
                                   stale.size(), cloud.get());
    EXPECT_GE(wait_patch(from,
                         [](const json &p) {
                             return desired_status_is(p, 12, "All items succeeded.") &&
                                    member(p, "desiredStatus", "version") == 9;
                         }),
              0);
    EXPECT_EQ(machine.parameter("General", "Model"), "Full9");
}

TEST_F(Twin_Cloud, DesiredPatchFromTheCloudChangesParametersAndIsAnswered)
{
    const size_t from = patch_count();
    const int version =
        fixture.cloud.desire(DEVICE, {{"Telemetry", {{"ShadowUploadIntervalSeconds", 30}}}, {"General", {{"LockMode", "2"}}}});
    ASSERT_GT(version, 1);
    ASSERT_GE(wait_patch(from,
                         [&](const json &p) {
                             return member(p, "desiredStatus", "version") == version;
                         }),
              0);
    EXPECT_EQ(machine.parameter("Telemetry", "ShadowUploadIntervalSeconds"), 30);
    EXPECT_EQ(machine.parameter("General", "LockMode"), "2");
    ASSERT_TRUE(state.wait_value("twin_state", "null"));
    const json reported = fixture.cloud.twin(DEVICE)["reported"];
    EXPECT_EQ(reported["desiredStatus"]["status"], "TWIN_STATUS_SUCCESS");
    EXPECT_EQ(reported["desiredStatus"]["StatusDetailCode"], 12);
    EXPECT_EQ(reported["Telemetry"]["ShadowUploadIntervalSeconds"], 30);
    const json tree = json::parse(reported["desiredStatus"]["response_tree"].get<std::string>());
    EXPECT_EQ(tree["General"]["LockMode"]["message"], "Write successful. Value <2>, WS returns <>");
}

TEST_F(Twin_Cloud, FirmwareJobWakesOneWaiterAndIsAcknowledged)
{
    std::mutex job_mutex;
    std::string pending_job;
    std::condition_variable job_ready;
    cloud->set_fota_job_slot(Fota_Job_Slot{&job_mutex, &pending_job, &job_ready, {}});
    std::vector<std::string> taken;
    std::condition_variable taken_changed;
    auto waiter = [&] {
        std::unique_lock<std::mutex> lock(job_mutex);
        job_ready.wait(lock, [&] { return !pending_job.empty(); });
        taken.push_back(pending_job);
        pending_job.clear();
        taken_changed.notify_all();
    };
    std::thread first(waiter);
    std::thread second(waiter);

    const json job = {{"packageName", "p.zip"}, {"fileSource", {{"presign", "https://store/p.zip?sig=abc"}}}};
    const size_t from = patch_count();
    const int version = fixture.cloud.desire(DEVICE, {{"fota", job}});
    ASSERT_GE(wait_patch(from,
                         [&](const json &p) {
                             return member(p, "desiredStatus", "version") == version;
                         }),
              0);
    {
        std::unique_lock<std::mutex> lock(job_mutex);
        ASSERT_TRUE(taken_changed.wait_for(lock, std::chrono::seconds(20), [&] { return !taken.empty(); }));
        EXPECT_EQ(taken, std::vector<std::string>{job.dump()});
    }
    const json status = fixture.cloud.twin(DEVICE)["reported"]["desiredStatus"];
    EXPECT_EQ(json::parse(status["fota"].get<std::string>()),
              json::parse(R"({"message":"Fota job accepted for processing.","statusCode":1,"status":"FOTA_STATUS_ACCEPTED"})"));

    // The second waiter takes the next job only.
    const json next = {{"packageName", "q.zip"}};
    fixture.cloud.desire(DEVICE, {{"fota", next}});
    {
        std::unique_lock<std::mutex> lock(job_mutex);
        ASSERT_TRUE(taken_changed.wait_for(lock, std::chrono::seconds(20), [&] { return taken.size() == 2; }));
        EXPECT_EQ(taken[1], next.dump());
    }
    first.join();
    second.join();
    // The link's thread is done with the slot (its wake-up) before the slot's members go.
    cloud->drain_link();
}

TEST_F(Twin_Cloud, FirmwareJobWithoutAnExecutorIsNotAcknowledged)
{
    LogCapture logs;
    const size_t from = patch_count();
    const int version = fixture.cloud.desire(DEVICE, {{"fota", {{"packageName", "p.zip"}}}});
    const int found = wait_patch(from, [&](const json &p) {
        return member(p, "desiredStatus", "version") == version;
    });
    ASSERT_GE(found, 0);
    EXPECT_TRUE(json::parse(fixture.cloud.reported_patches(DEVICE)[found])["desiredStatus"]["fota"].is_null());
    EXPECT_TRUE(mentions(logs, "No firmware executor for fota job <{\"packageName\":\"p.zip\"}>"));
}

// Three documents queued while one is in flight go out one at a time, each after the previous
// confirmation; "twin_state" holds exactly the documents not yet confirmed; a document whose patch
// timed out stays at the front and goes again with the next one.
TEST_F(Twin_Cloud, QueuedDocumentsGoOneAtATimeAndATimedOutOneGoesAgain)
{
    const size_t from = patch_count();
    const size_t stored_from = state.history("twin_state").size();
    LogCapture logs;
    fixture.cloud.set_silent(true);
    for (const char *mark : {"A", "B", "C", "D"}) {
        update_with(*cloud, fota_status(mark));
    }
    EXPECT_TRUE(cloud->twin_in_flight());
    std::vector<std::string> unconfirmed;
    for (const std::string &document : cloud->unconfirmed_twins()) {
        unconfirmed.push_back(mark_of(document));
    }
    EXPECT_EQ(unconfirmed, (std::vector<std::string>{"A", "B", "C", "D"}));
    std::string stored;
    ASSERT_EQ(state.get("twin_state", stored), 0);
    EXPECT_EQ(stored_marks(stored), (std::vector<std::string>{"A", "B", "C", "D"}));

    ASSERT_TRUE(logs.wait_for(LOG_INFO, "Reported twin not confirmed <408>, kept for the next send", 20000));
    EXPECT_FALSE(cloud->twin_in_flight());
    fixture.cloud.set_silent(false);
    update_with(*cloud, fota_status("E"));
    ASSERT_TRUE(state.wait_value("twin_state", "null"));

    EXPECT_EQ(marks(fixture.cloud.reported_patches(DEVICE), from),
              (std::vector<std::string>{"A", "A", "B", "C", "D", "E"}));
    std::vector<std::vector<std::string>> history;
    const std::vector<std::string> all = state.history("twin_state");
    for (size_t i = stored_from; i < all.size(); ++i) {
        history.push_back(stored_marks(all[i]));
    }
    const std::vector<std::vector<std::string>> expected = {
        {"A"}, {"A", "B"}, {"A", "B", "C"}, {"A", "B", "C", "D"}, {"A", "B", "C", "D"},
        {"A", "B", "C", "D", "E"}, {"B", "C", "D", "E"}, {"C", "D", "E"}, {"D", "E"}, {"E"}, {}};
    EXPECT_EQ(history, expected);
}

TEST_F(Twin_Cloud, RefusedDocumentIsSentAgainWithTheNext)
{
    const size_t from = patch_count();
    LogCapture logs;
    fixture.cloud.refuse_reported(400);
    update_with(*cloud, fota_status("A"));
    ASSERT_TRUE(logs.wait_for(LOG_ERR, "Reported twin refused <400> (1 of 3), kept for the next send", 20000));
    std::string stored;
    ASSERT_EQ(state.get("twin_state", stored), 0);
    EXPECT_EQ(stored_marks(stored), std::vector<std::string>{"A"});
    fixture.cloud.refuse_reported(0);
    update_with(*cloud, fota_status("B"));
    ASSERT_TRUE(state.wait_value("twin_state", "null"));
    EXPECT_EQ(marks(fixture.cloud.reported_patches(DEVICE), from), (std::vector<std::string>{"A", "A", "B"}));
    EXPECT_EQ(fixture.cloud.twin(DEVICE)["reported"]["fotaStatus"]["mark"], "B");
}

// A kept document goes again on its own once its retry is due, with no other document, twin report
// or connect: not at once, at the latest after the back-off's cap. A confirmed one leaves nothing to
// retry.
TEST_F(Twin_Cloud, AKeptDocumentGoesAgainWhenItsRetryIsDue)
{
    const struct {
        const char *mark;
        int status; // 0: no answer (the client's time-out)
        int priority;
        const char *line;
    } cases[] = {
        {"no answer", 0, LOG_INFO, "Reported twin not confirmed <408>, kept for the next send"},
        {"throttled", 429, LOG_INFO, "Reported twin not confirmed <429>, kept for the next send"},
        {"hub failing", 503, LOG_INFO, "Reported twin not confirmed <503>, kept for the next send"},
        {"refused", 400, LOG_ERR, "Reported twin refused <400> (1 of 3), kept for the next send"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mark);
        const size_t from = patch_count();
        const size_t stored_from = state.history("twin_state").size();
        LogCapture logs;
        if (c.status == 0) {
            fixture.cloud.set_silent(true);
        } else {
            fixture.cloud.refuse_reported(c.status, 1);
        }
        const uint64_t before_send = clock_Monotonic_ns();
        update_with(*cloud, fota_status(c.mark));
        // Queued, then kept: stored twice.
        ASSERT_TRUE(state.wait_count("twin_state", stored_from + 2));
        EXPECT_TRUE(logs.contains(c.priority, c.line));
        EXPECT_FALSE(cloud->twin_in_flight());
        fixture.cloud.set_silent(false);
        // The wait is at least a second from the answer.
        EXPECT_FALSE(cloud->retry_reported_twin(before_send));
        EXPECT_FALSE(cloud->twin_in_flight());
        ASSERT_TRUE(cloud->retry_reported_twin(clock_Monotonic_ns() + (AZURE_CLOUD_TWIN_RETRY_CAP_S + 1) * 1000000000ull));
        ASSERT_TRUE(state.wait_value("twin_state", "null"));
        EXPECT_EQ(marks(fixture.cloud.reported_patches(DEVICE), from), (std::vector<std::string>{c.mark, c.mark}));
        EXPECT_FALSE(cloud->retry_reported_twin(clock_Monotonic_ns() + 10 * AZURE_CLOUD_TWIN_RETRY_CAP_S * 1000000000ull));
    }
}

// A document the hub refuses (a 4xx status but the client's 408 and 410 and the hub's throttling
// 429) goes again with the next documents, takes in none of them, and is dropped at its third
// refusal, from the queue and from "twin_state", so that what waited behind it goes on at once.
// One that failed for a passing reason stays however often it fails.
TEST_F(Twin_Cloud, ADocumentTheHubRefusesIsDroppedAtItsThirdRefusal)
{
    const struct {
        const char *name;
        int status;
        bool dropped;
    } cases[] = {
        {"bad request", 400, true},
        {"forbidden", 403, true},
        {"throttled", 429, false},
        {"hub failing", 503, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = patch_count();
        const size_t stored_from = state.history("twin_state").size();
        const std::string code = std::to_string(c.status);
        auto refusal = [&](int n) {
            return c.dropped ? "Reported twin refused <" + code + "> (" + std::to_string(n) + " of 3), kept for the next send"
                             : "Reported twin not confirmed <" + code + ">, kept for the next send";
        };
        const int priority = c.dropped ? LOG_ERR : LOG_INFO;
        LogCapture logs;
        fixture.cloud.refuse_reported(c.status, 3);
        // Each document queued and each answer taken is stored once: two stores per round.
        update_with(*cloud, fota_status("A"));
        ASSERT_TRUE(state.wait_count("twin_state", stored_from + 2));
        EXPECT_TRUE(logs.contains(priority, refusal(1)));
        update_with(*cloud, fota_status("B"));
        ASSERT_TRUE(state.wait_count("twin_state", stored_from + 4));
        EXPECT_TRUE(logs.contains(priority, refusal(2)));
        update_with(*cloud, fota_status("C"));
        std::vector<std::vector<std::string>> expected;
        if (c.dropped) {
            ASSERT_TRUE(state.wait_value("twin_state", "null"));
            EXPECT_EQ(marks(fixture.cloud.reported_patches(DEVICE), from),
                      (std::vector<std::string>{"A", "A", "A", "B", "C"}));
            EXPECT_TRUE(mentions(logs, "Reported twin refused <" + code + "> 3 times, dropped <"));
            expected = {{"A"}, {"A"}, {"A", "B"}, {"A", "B"}, {"A", "B", "C"}, {"B", "C"}, {"C"}, {}};
        } else {
            ASSERT_TRUE(state.wait_count("twin_state", stored_from + 6));
            update_with(*cloud, fota_status("D"));
            ASSERT_TRUE(state.wait_value("twin_state", "null"));
            EXPECT_EQ(marks(fixture.cloud.reported_patches(DEVICE), from),
                      (std::vector<std::string>{"A", "A", "A", "A", "B", "C", "D"}));
            EXPECT_FALSE(mentions(logs, "dropped"));
            expected = {{"A"}, {"A"}, {"A", "B"}, {"A", "B"}, {"A", "B", "C"}, {"A", "B", "C"},
                        {"A", "B", "C", "D"}, {"B", "C", "D"}, {"C", "D"}, {"D"}, {}};
        }
        std::vector<std::vector<std::string>> history;
        const std::vector<std::string> all = state.history("twin_state");
        for (size_t i = stored_from; i < all.size(); ++i) {
            history.push_back(stored_marks(all[i]));
        }
        EXPECT_EQ(history, expected);
    }
}

// What the hub's twin format refuses is never queued nor sent, and a stored document from before
// the check is dropped at the restore, from the state too.
TEST_F(Twin_Cloud, DocumentsThatBreakTheTwinFormatAreNeitherQueuedNorKept)
{
    const size_t from = patch_count();
    LogCapture logs;
    update_with(*cloud, json{{"fotaLog", ""}, {"mark", "X"}, {"steps", json::array({1, 2})}}.dump());
    EXPECT_TRUE(mentions(logs, "Reported twin breaks the hub's twin format (fotaStatus/steps is an array), not queued <"));
    EXPECT_TRUE(cloud->unconfirmed_twins().empty());
    update_with(*cloud, fota_status("Y"));
    ASSERT_TRUE(state.wait_value("twin_state", "null"));
    EXPECT_EQ(marks(fixture.cloud.reported_patches(DEVICE), from), std::vector<std::string>{"Y"});

    Recording_State stored;
    const std::string good = json{{"fotaStatus", {{"mark", "G"}}}}.dump();
    stored.set("twin_state", "[" + good + R"(,{"image":[{"name":"Rootfs"}]},{"fotaStatus":{"mark":"H"}}])");
    std::unique_ptr<Azure_Cloud> restarted = make_cloud(&stored);
    restarted->restore_twin_state();
    std::vector<std::string> restored;
    for (const std::string &document : restarted->unconfirmed_twins()) {
        restored.push_back(mark_of(document));
    }
    EXPECT_EQ(restored, (std::vector<std::string>{"G", "H"}));
    EXPECT_TRUE(mentions(logs, "Stored twin breaks the hub's twin format (image is an array), dropped <"));
    std::string kept;
    ASSERT_EQ(stored.get("twin_state", kept), 0);
    EXPECT_EQ(stored_marks(kept), (std::vector<std::string>{"G", "H"}));
}

TEST_F(Twin_Cloud, DocumentInFlightAtADisconnectGoesAfterTheReconnect)
{
    const size_t from = patch_count();
    fixture.cloud.set_silent(true);
    update_with(*cloud, fota_status("A"));
    ASSERT_TRUE(cloud->twin_in_flight());
    // The hub has it and does not answer.
    ASSERT_TRUE(fixture.cloud.wait_reported(DEVICE, from + 1));
    cloud->disconnect();
    EXPECT_FALSE(cloud->twin_in_flight());
    ASSERT_EQ(cloud->unconfirmed_twins().size(), 1u);
    EXPECT_EQ(mark_of(cloud->unconfirmed_twins().front()), "A");
    std::string stored;
    ASSERT_EQ(state.get("twin_state", stored), 0);
    EXPECT_EQ(stored_marks(stored), std::vector<std::string>{"A"});

    fixture.cloud.set_silent(false);
    ASSERT_EQ(cloud->connect(0), 0);
    const int again = wait_patch(from + 1, [](const json &p) { return mark_of(p.dump()) == "A"; });
    EXPECT_GT(again, static_cast<int>(from));
    ASSERT_TRUE(state.wait_value("twin_state", "null"));
    EXPECT_EQ(fixture.cloud.twin(DEVICE)["reported"]["fotaStatus"]["mark"], "A");
}

TEST_F(Twin_Cloud, UpdatesWithoutATextQueueNothing)
{
    const size_t stored = state.history("twin_state").size();
    LogCapture logs;
    Observer_Arg empty;
    cloud->update(nullptr, &empty);
    cloud->update(nullptr, nullptr);
    Observer_Arg number;
    number.value = 5;
    cloud->update(nullptr, &number);
    EXPECT_TRUE(cloud->unconfirmed_twins().empty());
    EXPECT_EQ(state.history("twin_state").size(), stored);
    EXPECT_TRUE(mentions(logs, "Failed to get string argument twin observable <"));
    EXPECT_FALSE(mentions(logs, "APPSTATE: Parameter changes found"));
}

// The periodic twin report: sent when nothing is cached or the parameters changed, not when they
// match; a report that fails validation goes all the same.
class Tree_Generator : public Report_Generator_Iface {
public:
    explicit Tree_Generator(Machine_Service &machine) : machine(machine) {}
    std::string generate(int *rc) override
    {
        *rc = 0;
        return machine.parameters().dump();
    }
    Machine_Service &machine;
};

class Fixed_Validator : public Report_Validation_Iface {
public:
    int validate(std::string) override { return result; }
    int result = 0;
};

TEST_F(Twin_Cloud, TwinReportGoesOnlyWhenTheParametersDiffer)
{
    Tree_Generator generator(machine);
    Fixed_Validator validator;
    Report_Entity report;
    report.set_generator(&generator);
    report.set_validator(&validator);

    LogCapture logs;
    size_t from = patch_count();
    cloud->sync_reported_twin(report); // the cache holds the hub's reported side of the connect
    EXPECT_TRUE(logs.contains(LOG_INFO, "Twin doesn't match, updating cloud."));
    ASSERT_GE(wait_patch(from, [&](const json &p) { return p == machine.parameters(); }), 0);
    ASSERT_TRUE(state.wait_value("twin_state", "null"));

    from = patch_count();
    cloud->sync_reported_twin(report);
    EXPECT_TRUE(logs.contains(LOG_INFO, "Twin matches, skipping update"));
    EXPECT_TRUE(cloud->unconfirmed_twins().empty());

    machine.post("/parameters/Telemetry/ShadowUploadIntervalSeconds/update", R"({"value":"120"})");
    validator.result = -1;
    logs.clear();
    cloud->sync_reported_twin(report);
    EXPECT_TRUE(logs.contains(LOG_INFO, "Twin doesn't match, updating cloud."));
    EXPECT_TRUE(logs.contains(LOG_ERR, "Device twin validation failed"));
    ASSERT_GE(wait_patch(from, [](const json &p) { return member(p, "Telemetry", "ShadowUploadIntervalSeconds") == 120; }),
              0);
    EXPECT_EQ(json::parse(cloud->cloud_twin_cache()), machine.parameters());
}

// A report generator that reads the parameters and then waits until it is let go: a periodic
// report whose read came before something else the agent queues.
class Held_Generator : public Report_Generator_Iface {
public:
    explicit Held_Generator(Machine_Service &machine) : machine(machine) {}
    std::string generate(int *rc) override
    {
        *rc = 0;
        const std::string tree = machine.parameters().dump();
        std::unique_lock<std::mutex> lock(mutex);
        read = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
        return tree;
    }
    bool wait_read()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return read; });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(mutex);
        released = true;
        changed.notify_all();
    }

private:
    Machine_Service &machine;
    std::mutex mutex;
    std::condition_variable changed;
    bool read = false;
    bool released = false;
};

// The periodic report read the parameters before a desired change and is queued after the
// change's answer: the hub keeps the changed value (the older read neither follows the answer nor
// is merged into it).
TEST_F(Twin_Cloud, AReportReadBeforeADesiredChangeDoesNotUndoIt)
{
    Held_Generator generator(machine);
    Fixed_Validator validator;
    Report_Entity report;
    report.set_generator(&generator);
    report.set_validator(&validator);
    const json before = machine.parameter("Telemetry", "ShadowUploadIntervalSeconds");
    ASSERT_NE(before, 30);

    std::thread sync([&] { cloud->sync_reported_twin(report); });
    const bool read = generator.wait_read();
    const size_t from = patch_count();
    int answer = -1;
    int version = 0;
    if (read) {
        version = fixture.cloud.desire(DEVICE, {{"Telemetry", {{"ShadowUploadIntervalSeconds", 30}}}});
        answer = wait_patch(from, [&](const json &p) { return member(p, "desiredStatus", "version") == version; });
    }
    generator.release();
    sync.join();
    ASSERT_TRUE(read);
    ASSERT_GE(answer, 0);
    ASSERT_TRUE(state.wait_value("twin_state", "null"));

    EXPECT_EQ(machine.parameter("Telemetry", "ShadowUploadIntervalSeconds"), 30);
    const json reported = fixture.cloud.twin(DEVICE)["reported"];
    EXPECT_EQ(reported["Telemetry"]["ShadowUploadIntervalSeconds"], 30);
    EXPECT_EQ(reported["desiredStatus"]["version"], version);
}

// The documents not confirmed before the agent ended are in the state file and go out after the
// restart; a stored firmware job is handed to the executor before any firmware thread runs.
TEST(TwinRestart, UnconfirmedDocumentsSurviveARestart)
{
    Cloud_Fixture fixture;
    ASSERT_TRUE(fixture.connected);
    ASSERT_TRUE(fixture.enroll(DEVICE));
    Machine_Service machine(fixture.root);
    fixture.root.write(AZURE_CLOUD_CONFIG_PATH, cloud_config());
    Accepting_Writer writer;
    Registrar registrar;
    class Fixed_Time : public Current_Time_Iface {
    public:
        std::string timestamp() override { return "2026-12-14T20:00:00Z"; }
    } time;
    Linux_FS_File files("/mnt/data", LINUX_FS_ATOMIC_PRIVATE);
    const Azure_Cloud_Links links{&writer, nullptr, &registrar, &machine.address};
    {
        Read_Json_File reader("/mnt/data/corvatel_state.json", "");
        Application_State_Mgr state(&reader, &files, &time);
        Azure_Cloud cloud(&state, nullptr, nullptr, nullptr, nullptr, links);
        fixture.cloud.set_silent(true);
        const size_t before = fixture.cloud.reported_patches(DEVICE).size();
        ASSERT_EQ(cloud.connect(0), 0);
        update_with(cloud, fota_status("A"));
        update_with(cloud, fota_status("B"));
        state.flush();
        // The one document sent (never answered) has reached the hub before this run ends: the
        // patches counted below are the next run's alone.
        ASSERT_TRUE(fixture.cloud.wait_reported(DEVICE, before + 1));
        const json stored = json::parse(fixture.root.read("/mnt/data/corvatel_state.json"))["twin_state"];
        std::vector<std::string> found;
        for (const json &document : stored) {
            found.push_back(mark_of(document.dump()));
        }
        // The documents of the connect's twin work may stand before them.
        ASSERT_GE(found.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(found.end() - 2, found.end()), (std::vector<std::string>{"A", "B"}));
        cloud.disconnect();
    }
    fixture.cloud.set_silent(false);
    const size_t from = fixture.cloud.reported_patches(DEVICE).size();

    Read_Json_File reader("/mnt/data/corvatel_state.json", "");
    Application_State_Mgr state(&reader, &files, &time);
    Azure_Cloud cloud(&state, nullptr, nullptr, nullptr, nullptr, links);
    LogCapture logs;
    cloud.restore_twin_state();
    const std::deque<std::string> restored = cloud.unconfirmed_twins();
    ASSERT_GE(restored.size(), 2u);
    EXPECT_EQ(mark_of(restored.back()), "B");
    EXPECT_TRUE(mentions(logs, "APPSTATE recovered this twin: 1 . "));
    EXPECT_TRUE(mentions(logs, "APPSTATE recovered this twin: " + std::to_string(restored.size()) + " . "));
    EXPECT_FALSE(cloud.twin_in_flight());

    ASSERT_EQ(cloud.connect(0), 0);
    std::vector<std::string> sent;
    for (;;) {
        const std::vector<std::string> patches = fixture.cloud.reported_patches(DEVICE);
        sent = marks(patches, from);
        if (sent.size() >= 2) {
            break;
        }
        ASSERT_TRUE(fixture.cloud.wait_reported(DEVICE, patches.size() + 1));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"A", "B"}));
    cloud.disconnect();
}

// The agent's application state over its file, with a wait for a stored value.
class Watched_State : public Application_State_Iface {
public:
    int set(const std::string &key, const std::string &json_text) override
    {
        const int rc = manager.set(key, json_text);
        std::lock_guard<std::mutex> guard(mutex);
        values[key] = json_text;
        changed.notify_all();
        return rc;
    }
    int erase(const std::string &key) override { return manager.erase(key); }
    int get(const std::string &key, std::string &out) override { return manager.get(key, out); }
    void reset() override { manager.reset(); }
    int commit() override { return manager.commit(); }
    double run_time() override { return manager.run_time(); }
    int stamp_start() override { return manager.stamp_start(); }

    bool wait_value(const std::string &key, const std::string &value)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] {
            const auto found = values.find(key);
            return found != values.end() && found->second == value;
        });
    }
    std::string value(const std::string &key)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return values.count(key) ? values[key] : "(none)";
    }

    Read_Json_File reader{"/mnt/data/corvatel_state.json", ""};
    Linux_FS_File files{"/mnt/data", LINUX_FS_ATOMIC_PRIVATE};
    Application_State_Mgr manager{&reader, &files};

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> values;
};

// The desired version applied keeps its answer: a reconnect delivers it again in the full twin,
// and so does the start after a restart (the version remembered in the state file, also when the
// restart is too quick to restore anything else); neither applies it again nor answers it failed.
TEST(TwinRestart, AnAppliedVersionKeepsItsAnswerAcrossReconnectsAndRestarts)
{
    Cloud_Fixture fixture;
    ASSERT_TRUE(fixture.connected);
    ASSERT_TRUE(fixture.enroll(DEVICE));
    Machine_Service machine(fixture.root);
    fixture.root.write(AZURE_CLOUD_CONFIG_PATH, cloud_config());
    Accepting_Writer writer;
    Registrar registrar;
    const Azure_Cloud_Links links{&writer, nullptr, &registrar, &machine.address};
    const auto answer = [&] { return fixture.cloud.twin(DEVICE)["reported"]["desiredStatus"]; };
    // Settled: the full twins asked for so far answered by the cloud and handled by the agent (the
    // method is answered after them on the same threads), every reported document confirmed.
    // A settle that expects no reported document waits for nothing more than the twins.
    const auto settle = [&](Azure_Cloud &cloud, Watched_State &state, int requests, bool reported = true) {
        ASSERT_TRUE(fixture.cloud.wait_twin_requests(DEVICE, requests));
        ASSERT_TRUE(fixture.cloud.call_method(DEVICE, "test", "{}").answered);
        cloud.drain_link();
        if (reported) {
            ASSERT_TRUE(state.wait_value("twin_state", "null")) << state.value("twin_state");
        }
        state.manager.flush();
    };
    int version = 0;
    {
        Watched_State state;
        Azure_Cloud cloud(&state, nullptr, nullptr, nullptr, nullptr, links);
        ASSERT_EQ(cloud.connect(0), 0);
        // The twin request of the connect and the client's own.
        settle(cloud, state, 2);
        const size_t before = fixture.cloud.reported_patches(DEVICE).size();
        version = fixture.cloud.desire(DEVICE, {{"Telemetry", {{"ShadowUploadIntervalSeconds", 30}}}});
        ASSERT_GT(version, 1);
        ASSERT_TRUE(fixture.cloud.wait_reported(DEVICE, before + 1));
        settle(cloud, state, 2);
        ASSERT_EQ(answer().value("version", -1), version);
        ASSERT_EQ(answer().value("status", ""), "TWIN_STATUS_SUCCESS");

        // A reconnect: the full twin brings the applied version again.
        const int requests = fixture.cloud.twin_requests(DEVICE);
        ASSERT_TRUE(fixture.cloud.drop_device(DEVICE));
        settle(cloud, state, requests + 1);
        EXPECT_EQ(answer().value("version", -1), version);
        EXPECT_EQ(answer().value("status", ""), "TWIN_STATUS_SUCCESS") << answer().dump();
        cloud.disconnect();
        ASSERT_NE(json::parse(fixture.root.read("/mnt/data/corvatel_state.json"))[DESIRED_STATE_KEY]["version"],
                  nullptr);
    }
    // The machine's value changes by another road; applying the document again would undo it.
    machine.post("/parameters/Telemetry/ShadowUploadIntervalSeconds/update", R"({"value":45})");

    // A restart: the state file is read back (the rule of a quick restart keeps this key).
    Watched_State state;
    Azure_Cloud cloud(&state, nullptr, nullptr, nullptr, nullptr, links);
    App_State_Interactor interactor(&state.manager);
    LogCapture logs;
    cloud.restore_desired_state();
    EXPECT_FALSE(apply_app_state_rule(interactor, state.manager, APP_STATE_RESTORE_SECONDS, [] {}, [] {},
                                      {DESIRED_STATE_KEY}));
    EXPECT_TRUE(logs.contains(LOG_INFO, "Desired version <" + std::to_string(version) + "> applied before this start"));
    const int requests = fixture.cloud.twin_requests(DEVICE);
    ASSERT_EQ(cloud.connect(0), 0);
    settle(cloud, state, requests + 2, false);
    EXPECT_TRUE(cloud.unconfirmed_twins().empty());
    EXPECT_TRUE(mentions(logs, "Desired document version <" + std::to_string(version) + "> applied already"));
    EXPECT_EQ(answer().value("version", -1), version);
    EXPECT_EQ(answer().value("status", ""), "TWIN_STATUS_SUCCESS") << answer().dump();
    EXPECT_EQ(machine.parameter("Telemetry", "ShadowUploadIntervalSeconds"), 45);
    EXPECT_EQ(json::parse(fixture.root.read("/mnt/data/corvatel_state.json"))[DESIRED_STATE_KEY]["version"], version);
    cloud.disconnect();
}

TEST(TwinRestart, StoredStateThatIsMissingOrBrokenRestoresNothing)
{
    TempBoardRoot root;
    Recording_State state;
    Azure_Cloud cloud(&state, nullptr, nullptr, nullptr, nullptr, {});
    LogCapture logs;
    cloud.restore_twin_state();
    EXPECT_TRUE(logs.contains(LOG_ERR, "No top level twin state key <twin_state>"));
    state.set("twin_state", "{broken");
    cloud.restore_twin_state();
    EXPECT_TRUE(cloud.unconfirmed_twins().empty());
    state.set("twin_state", "null");
    cloud.restore_twin_state();
    EXPECT_TRUE(cloud.unconfirmed_twins().empty());
}

// A quick restart drops the unconfirmed reported documents but keeps their firmware status, in
// order: applied by the hub after what it holds, the twin shows the job's end with its own log,
// and nothing else of the dropped documents.
TEST(TwinRestart, AQuickRestartKeepsOnlyTheUnconfirmedFirmwareStatus)
{
    TempBoardRoot root;
    const json progress = {{"Status", "FOTA_STATUS_IN_PROGRESS"}, {"log", {{"1", "started"}}}};
    const json cleared = {{"Status", nullptr}, {"StatusDetail", nullptr}, {"log", nullptr}};
    const json ended = {{"Status", "FOTA_STATUS_FAILED"},
                        {"StatusDetail", "FOTA_STATUS_DETAIL_DISCARDED_AT_RESTART"},
                        {"log", {{"1", "discarded"}}}};
    const json hub_holds = {{"General", {{"LockMode", "0"}}},
                            {"fotaStatus", {{"Status", "FOTA_STATUS_CHECKING"}, {"log", {{"1", "old"}, {"2", "older"}}}}}};
    const std::string progress_then_end = json::array({{{"General", {{"LockMode", "1"}}}, {"fotaStatus", progress}},
                                                       {{"General", {{"LockMode", "2"}}}},
                                                       {{"General", {{"LockMode", "2"}}}, {"fotaStatus", cleared}},
                                                       {{"fotaStatus", ended}}})
                                              .dump();
    const struct {
        const char *name;
        std::string stored; // "": no key
        json twin;          // the hub's reported twin after the kept documents; null: nothing kept
    } cases[] = {
        {"no key", "", nullptr},
        {"not JSON", "[{broken", nullptr},
        {"no firmware status", R"([{"General":{"LockMode":"1"}},{"General":{"LockMode":"2"}}])", nullptr},
        {"progress, then a job's end", progress_then_end, {{"General", {{"LockMode", "0"}}}, {"fotaStatus", ended}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recording_State state;
        const std::string &stored = c.stored;
        if (!stored.empty()) {
            state.set("twin_state", stored);
        }
        Azure_Cloud cloud(&state, nullptr, nullptr, nullptr, nullptr, {});
        cloud.discard_twin_state();
        const std::deque<std::string> kept = cloud.unconfirmed_twins();
        if (c.twin.is_null()) {
            EXPECT_TRUE(kept.empty());
            EXPECT_EQ(state.history("twin_state").size(), stored.empty() ? 0u : 1u);
            continue;
        }
        json twin = hub_holds;
        json on_disk = json::array();
        for (const std::string &document : kept) {
            const json patch = json::parse(document);
            ASSERT_EQ(patch.size(), 1u) << document;
            ASSERT_TRUE(patch.contains("fotaStatus")) << document;
            twin.merge_patch(patch);
            on_disk.push_back(patch);
        }
        EXPECT_EQ(twin, c.twin);
        ASSERT_EQ(state.history("twin_state").size(), 2u);
        EXPECT_EQ(json::parse(state.history("twin_state").back()), on_disk);
    }
}

// A firmware status while the machine's parameters cannot be read (the web service down, as at a
// start before the machine application answers) still goes, on its own; a text that is no status
// does not.
TEST(TwinNoService, AFirmwareStatusGoesWithoutTheParameters)
{
    TempBoardRoot root;
    // Each read of the parameters tries five times with the back-off's waits between: on the fake
    // clock they pass at once.
    Fake_Clock clock;
    Dead_Port dead;
    const Service_Address nowhere{"127.0.0.1", dead.port()};
    Recording_State state;
    Azure_Cloud cloud(&state, nullptr, nullptr, nullptr, nullptr, Azure_Cloud_Links{nullptr, nullptr, nullptr, &nowhere});
    const std::string ended = R"({"Status":"FOTA_STATUS_FAILED","StatusDetail":"FOTA_STATUS_DETAIL_DISCARDED_AT_RESTART"})";
    for (const char *text : {"{broken", "null", "{}"}) {
        update_with(cloud, text);
    }
    EXPECT_TRUE(cloud.unconfirmed_twins().empty());
    update_with(cloud, ended);
    const std::deque<std::string> queued = cloud.unconfirmed_twins();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(json::parse(queued[0]), json({{"fotaStatus", json::parse(ended)}}));
    EXPECT_EQ(json::parse(state.history("twin_state").back()), json::array({json({{"fotaStatus", json::parse(ended)}})}));
}

TEST(TwinRestart, StoredFirmwareJobGoesToTheExecutor)
{
    TempBoardRoot root;
    std::mutex job_mutex;
    std::string pending_job;
    std::condition_variable job_ready;
    const struct {
        const char *name;
        const char *stored; // nullptr: no key
        const char *job;    // what the executor gets, "" for nothing
        const char *logged;
    } cases[] = {
        {"resumable", R"({"doc":{"packageName":"p.zip","partialFile":"/tmp/fotaStage/p.zip"}})",
         R"({"packageName":"p.zip","partialFile":"/tmp/fotaStage/p.zip"})", nullptr},
        // Stored at its hand-over and killed before its first package transfer: it runs from its
        // start (left alone, it would stay in progress in the twin for ever).
        {"no partial file yet",
         R"({"doc":{"packageName":"p.zip","fileSource":{"presign":"https://s/p.zip?sig=SECRET"}}})",
         R"({"fileSource":{"presign":"https://s/p.zip?sig=SECRET"},"packageName":"p.zip"})", nullptr},
        {"no key", nullptr, "", "No fota state or invalid document <>"},
        {"doc not an object", R"({"doc":"p.zip"})", "", R"(No fota state or invalid document <{"doc":"p.zip"}>)"},
        {"partial file not a text", R"({"doc":{"partialFile":3}})", "",
         R"(No fota state or invalid document <{"doc":{"partialFile":3}}>)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recording_State state;
        if (c.stored != nullptr) {
            state.set("fota_state", json::parse(c.stored).dump());
        }
        pending_job.clear();
        Azure_Cloud cloud(&state, nullptr, nullptr, nullptr, nullptr, {});
        cloud.set_fota_job_slot(Fota_Job_Slot{&job_mutex, &pending_job, &job_ready, {}});
        LogCapture logs;
        cloud.restore_fota_state();
        EXPECT_EQ(pending_job, c.job);
        if (c.logged != nullptr) {
            EXPECT_TRUE(logs.contains(LOG_INFO, c.logged));
        }
        EXPECT_FALSE(mentions(logs, "SECRET"));
    }
}

} // namespace
