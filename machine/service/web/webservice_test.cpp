// The web service as its clients meet it: the real server on an ephemeral loopback port, asked
// with libcurl (the HTTP client the telemetry agent uses), over the real parameter store, image
// manager, event log, histograms and agent supervision in a temporary board root.
#include "webservice.h"

#include "agent_child.h"
#include "composition.h"
#include "eventmgr.h"
#include "histomgr.h"
#include "imgmgr.h"
#include "log.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "parameter_test_support.h"
#include "power.h"
#include "telemetry.h"
#include "testsupport.h"
#include "wd_telem.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <dirent.h>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Reply {
    long status;
    std::string body;
    std::string content_type;
};

const char *const JSON = "application/json";
const char *const NO_HEADER = nullptr; // no Content-Type header at all

size_t collect(char *data, size_t size, size_t count, void *target)
{
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

// One client connection kept alive between requests, as the agent's client does.
class Client {
public:
    explicit Client(uint16_t port) : base_("http://127.0.0.1:" + std::to_string(port))
    {
        static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
        EXPECT_EQ(global, CURLE_OK);
        curl_ = curl_easy_init();
    }
    ~Client() { curl_easy_cleanup(curl_); }

    // content_type nullptr: the request carries no Content-Type; body nullptr: no body.
    Reply request(const std::string &method, const std::string &path, const char *content_type = NO_HEADER,
                  const char *body = nullptr, size_t body_size = SIZE_MAX)
    {
        Reply reply{0, "", ""};
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, (base_ + path).c_str());
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
        // A service that holds a request fails the test with the reason instead of hanging it.
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
        curl_slist *headers = curl_slist_append(nullptr, "Expect:");
        headers = curl_slist_append(headers, content_type ? ("Content-Type: " + std::string(content_type)).c_str()
                                                          : "Content-Type:");
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        if (body != nullptr) {
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body);
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body_size == SIZE_MAX ? std::strlen(body) : body_size));
        }
        if (method != "GET" || body != nullptr) {
            curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        CURLcode result = curl_easy_perform(curl_);
        EXPECT_EQ(result, CURLE_OK) << method << " " << path << ": " << curl_easy_strerror(result);
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        char *type = nullptr;
        curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &type);
        reply.content_type = type ? type : "";
        curl_slist_free_all(headers);
        return reply;
    }

    Reply get(const std::string &path) { return request("GET", path); }
    Reply post(const std::string &path, const char *body) { return request("POST", path, JSON, body); }

private:
    std::string base_;
    CURL *curl_ = nullptr;
};

class WebService : public ::testing::Test {
protected:
    void SetUp() override
    {
        composition_Hooks_Register(); // the lower rooms' calls into the service rooms
        for (const char *folder : {"/mnt/data", "/run", "/tmp"}) {
            make_dirs(root.path(folder));
        }
        ASSERT_EQ(imgmgr_Stage_Prepare(), 0);
        ASSERT_EQ(parameter_Init(), 0);
        histomgr_Load();
        imgmgr_Reset();
        wd_telem_Init();
        ASSERT_EQ(webservice_Start_On_Port(0), 0);
        ASSERT_NE(webservice_Port(), 0);
        client.reset(new Client(webservice_Port()));
    }

    void TearDown() override
    {
        client.reset();
        webservice_Stop();
        imgmgr_Reset();
        parameter_Deinit();
    }

    // The spool files left in the board's /tmp.
    std::vector<std::string> spool_files()
    {
        std::vector<std::string> names;
        DIR *folder = opendir(root.path("/tmp").c_str());
        if (folder == nullptr) {
            return names;
        }
        while (dirent *entry = readdir(folder)) {
            if (std::string(entry->d_name).compare(0, 3, "ws.") == 0) {
                names.push_back(entry->d_name);
            }
        }
        closedir(folder);
        return names;
    }

    // Waits until no spool file is left (the requests of connections that the server has shut
    // down end when the library next looks at them); the files left after the given time.
    std::vector<std::string> spool_files_once_gone(int wait_ms)
    {
        int watch = inotify_init1(IN_CLOEXEC);
        EXPECT_GE(inotify_add_watch(watch, root.path("/tmp").c_str(), IN_DELETE), 0);
        pollfd ready{watch, POLLIN, 0};
        std::vector<std::string> left = spool_files();
        while (!left.empty() && poll(&ready, 1, wait_ms) == 1) {
            char events[4096];
            EXPECT_GT(read(watch, events, sizeof events), 0);
            left = spool_files();
        }
        close(watch);
        return left;
    }

    TempBoardRoot root;
    LogCapture log;
    std::unique_ptr<Client> client;
};

std::string error_reply(const std::string &text)
{
    return "{\"error\":\"" + text + "\",\"data\":null}";
}

const std::string OK = "{\"error\":null,\"data\":\"OK\"}";
const std::string PIPE_ALL_FALSE = "{\"telem_watchdog\":{\"azure_sdk\":false,\"fota\":false,\"main\":false,"
                                   "\"net_mgr\":false,\"sig_hdlr\":false,\"worker\":false}}";

TEST_F(WebService, RequestsAndReplies)
{
    const std::string images_all_offline =
        "{\"error\":null,\"data\":{\"image\":["
        "{\"name\":\"UIBoardRootfs\",\"version\":\"\",\"status\":\"offline\",\"substatus\":\"\"},"
        "{\"name\":\"UIBoardMachineApp\",\"version\":\"\",\"status\":\"offline\",\"substatus\":\"\"},"
        "{\"name\":\"UIBoardCorvatel\",\"version\":\"\",\"status\":\"offline\",\"substatus\":\"\"},"
        "{\"name\":\"UIBoardGUI\",\"version\":\"\",\"status\":\"offline\",\"substatus\":\"\"},"
        "{\"name\":\"IonyxWater\",\"version\":\"\",\"status\":\"offline\",\"substatus\":\"\"},"
        "{\"name\":\"ScrubController\",\"version\":\"\",\"status\":\"offline\",\"substatus\":\"\"},"
        "{\"name\":\"BatteryWatering\",\"version\":\"\",\"status\":\"offline\",\"substatus\":\"\"},"
        "{\"name\":\"CellModem\",\"version\":\"\",\"status\":\"offline\",\"substatus\":\"\"}]}}";
    const std::string uuid = "01234567-89ab-cdef-0123-456789ABCDEF";
    const struct {
        const char *method;
        std::string path;
        const char *content_type;
        const char *body;
        long status;
        std::string reply;
    } cases[] = {
        // Parameters: GET finds option and key in any letter case, POST only as defined.
        {"GET", "/parameters/general/serial", NO_HEADER, nullptr, 200, "{\"error\":null,\"data\":{\"value\":\"Not Set\"}}"},
        {"GET", "/parameters/General/Serial", NO_HEADER, nullptr, 200, "{\"error\":null,\"data\":{\"value\":\"Not Set\"}}"},
        {"POST", "/parameters/general/serial/update", JSON, "{\"value\":\"SN1\"}", 404, error_reply("Unknown option 'general'")},
        {"POST", "/parameters/General/serial/update", JSON, "{\"value\":\"SN1\"}", 404, error_reply("Unknown parameter 'serial'")},
        // Stored integers keep their print width; true comes without the file's blank.
        {"GET", "/parameters/General/USBPID", NO_HEADER, nullptr, 200, "{\"error\":null,\"data\":{\"value\":792  }}"},
        {"GET", "/parameters/General/SyslogToSerialEnable", NO_HEADER, nullptr, 200, "{\"error\":null,\"data\":{\"value\":true}}"},
        {"GET", "/parameters/General/Nope", NO_HEADER, nullptr, 404, error_reply("parameter not found")},
        {"GET", "/parameters/Nope/Serial", NO_HEADER, nullptr, 404, error_reply("parameter not found")},
        // An option that is not installed shows only its Installed.
        {"GET", "/parameters/Telemetry/Wifi", NO_HEADER, nullptr, 404, error_reply("parameter not found")},
        {"GET", "/parameters/Telemetry/Installed", NO_HEADER, nullptr, 200, "{\"error\":null,\"data\":{\"value\":false}}"},
        {"POST", "/parameters/Telemetry/Wifi/update", JSON, "{\"value\":true}", 404,
         error_reply("Option 'Telemetry' not installed, parameter 'Wifi' not available")},
        {"POST", "/parameters/General/Serial/update", JSON, "{\"other\":1}", 404, error_reply("'value' field missing from request")},
        {"POST", "/parameters/General/Serial/update", JSON, "[1,2]", 404, error_reply("'value' field missing from request")},
        {"POST", "/parameters/General/Serial/update", JSON, "{\"value\":null}", 404, error_reply("expected value, got 'null'")},
        {"POST", "/parameters/General/Serial/update", JSON, "{\"value\":5}", 404, error_reply("'Serial' expected string")},
        {"POST", "/parameters/General/MachineAppVersion/update", JSON, "{\"value\":\"9\"}", 404,
         error_reply("'MachineAppVersion' is read-only")},
        // Content types: JSON in any letter case, with parameters, a charset only UTF-8; or none.
        {"POST", "/parameters/General/Serial/update", "text/plain", "{\"value\":\"SN1\"}", 404,
         error_reply("unsupported content type")},
        {"POST", "/parameters/General/Serial/update", "application/json; charset=latin1", "{\"value\":\"SN1\"}", 404,
         error_reply("unsupported content type")},
        {"POST", "/parameters/General/Serial/update", "application/jsonx", "{\"value\":\"SN1\"}", 404,
         error_reply("unsupported content type")},
        {"POST", "/parameters/General/Serial/update", "application/json; charset", "{\"value\":\"SN1\"}", 404,
         error_reply("unsupported content type")},
        {"POST", "/parameters/General/Serial/update", "application/json, text/plain", "{\"value\":\"SN1\"}", 404,
         error_reply("unsupported content type")},
        {"POST", "/nothing", "text/plain", "{}", 404, error_reply("unsupported content type")},
        // Bodies that do not parse, or hold more than one JSON value, are refused like the rest.
        {"POST", "/parameters/General/Serial/update", JSON, "", 404, error_reply("error parsing request")},
        {"POST", "/parameters/General/Serial/update", JSON, "{\"value\"", 404, error_reply("error parsing request")},
        {"POST", "/parameters/General/Serial/update", NO_HEADER, "not json", 404, error_reply("error parsing request")},
        {"POST", "/parameters/General/Serial/update", JSON, "{\"value\":\"SN1\"} trailing", 404,
         error_reply("error parsing request")},
        {"POST", "/parameters/General/Serial/update", JSON, "{\"value\":\"SN1\"}{}", 404,
         error_reply("error parsing request")},
        // No route: unknown paths, other methods, known paths with the wrong method.
        {"GET", "/parameters/A_b/B", NO_HEADER, nullptr, 404, error_reply("unsupported request")},
        {"GET", "/parameters/A-b/B", NO_HEADER, nullptr, 404, error_reply("unsupported request")},
        {"GET", "/parameters/A/B/C", NO_HEADER, nullptr, 404, error_reply("unsupported request")},
        {"GET", "/parameters/", NO_HEADER, nullptr, 404, error_reply("unsupported request")},
        {"PUT", "/parameters", NO_HEADER, nullptr, 404, error_reply("unsupported request")},
        {"DELETE", "/events", NO_HEADER, nullptr, 404, error_reply("unsupported request")},
        {"get", "/parameters/General/Serial", NO_HEADER, nullptr, 404, error_reply("unsupported request")},
        {"Post", "/sarnith", JSON, "{}", 404, error_reply("unsupported request")},
        {"POST", "/parameters", JSON, "{}", 404, error_reply("unsupported request")},
        {"GET", "/parameters/General/Serial/update", NO_HEADER, nullptr, 404, error_reply("unsupported request")},
        {"GET", "/nothing", NO_HEADER, nullptr, 404, error_reply("unsupported request")},
        {"GET", "/Parameters", NO_HEADER, nullptr, 404, error_reply("unsupported request")},
        // Images.
        {"GET", "/images", NO_HEADER, nullptr, 200, images_all_offline},
        {"POST", "/images/Toaster/update", JSON, "{\"filename\":\"/tmp/fotaStage/x\"}", 404, error_reply("image not found")},
        {"POST", "/images/uiboardgui/update", JSON, "{\"filename\":\"/tmp/fotaStage/x\"}", 404, error_reply("image not found")},
        {"POST", "/images/UIBoardGUI/update", JSON, "{\"filename\":\"/tmp/fotaStage/x\"}", 404, error_reply("cannot queue update")},
        {"POST", "/images/UI_Board/update", JSON, "{}", 404, error_reply("unsupported request")},
        {"POST", "/images/Toaster/reboot", JSON, "{}", 404, error_reply("image not found")},
        {"POST", "/images/UIBoardGUI/reboot", JSON, "{}", 404, error_reply("could not reboot image")},
        {"POST", "/images/UIBoardRootfs/reboot", JSON, "", 404, error_reply("error parsing request")},
        // Events and histograms.
        {"GET", "/events", NO_HEADER, nullptr, 200, "{\"error\":null,\"data\":{\"RecordedEvents\":[]}}"},
        {"POST", "/events/" + uuid + "/update", JSON, "{}", 404, error_reply("could not delete event")},
        {"POST", "/events/0123456-89ab-cdef-0123-456789abcdef/update", JSON, "{}", 404, error_reply("unsupported request")},
        {"GET", "/histograms", NO_HEADER, nullptr, 200, "{\"error\":null,\"data\":[]}"},
        {"POST", "/histograms/reset", JSON, "{}", 200, OK},
        // The id store.
        {"POST", "/sarnith", JSON, "{\"data\":[1,2,3]}", 404, error_reply("expected 64 integers")},
        {"POST", "/sarnith", JSON, "{\"data\":\"1\"}", 404, error_reply("expected 64 integers")},
        {"POST", "/sarnith", JSON, "{}", 404, error_reply("expected 64 integers")},
        // Thread flags.
        {"GET", "/pipe", NO_HEADER, nullptr, 200, "{\"error\":null,\"data\":{\"pipe\":" + PIPE_ALL_FALSE + "}}"},
        {"GET", "/pipe/telem_watchdog/sig_hdlr", NO_HEADER, nullptr, 200, "{\"error\":null,\"data\":{\"value\":false}}"},
        {"GET", "/pipe/TELEM_WATCHDOG/Net_Mgr", NO_HEADER, nullptr, 200, "{\"error\":null,\"data\":{\"value\":false}}"},
        {"GET", "/pipe/telem_watchdog/nope", NO_HEADER, nullptr, 404, error_reply("item not found")},
        {"GET", "/pipe/x/main", NO_HEADER, nullptr, 404, error_reply("item not found")},
        {"GET", "/pipe/a.b/main", NO_HEADER, nullptr, 404, error_reply("unsupported request")},
        {"POST", "/pipe/telem_watchdog/MAIN/update", JSON, "{\"value\":\"TRUE\"}", 404, error_reply("item not found")},
        {"POST", "/pipe/telem_watchdog/nosuch/update", JSON, "{\"value\":true}", 404, error_reply("item not found")},
        {"POST", "/pipe/x/main/update", JSON, "{\"value\":true}", 404, error_reply("item not found")},
        {"POST", "/pipe/telem_watchdog/main/update", JSON, "{\"value\":\"yes\"}", 404, error_reply("expected boolean")},
        {"POST", "/pipe/telem_watchdog/main/update", JSON, "{\"value\":[true]}", 404, error_reply("expected boolean")},
        {"POST", "/pipe/x/main/update", JSON, "{\"flag\":true}", 404, error_reply("'value' field missing from request")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + (c.content_type ? c.content_type : "(none)") + " " +
                     (c.body ? c.body : "(no body)"));
        Reply reply = client->request(c.method, c.path, c.content_type, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(reply.content_type, JSON);
    }
    // Failed requests changed nothing.
    EXPECT_EQ(parameter_Get_Serial(), "Not Set");
    EXPECT_FALSE(imgmgr_Rootfs_Reboot_Requested());
    EXPECT_EQ(spool_files(), std::vector<std::string>{});
}

// Bound to 127.0.0.1 alone: another address of the host (here the loopback's 127.0.0.2, which a
// listener on every address would take too) finds nothing on the port.
TEST_F(WebService, ListensOn127001Only)
{
    const struct {
        const char *address;
        bool answers;
    } cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false}};
    for (const auto &c : cases) {
        int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(webservice_Port());
        ASSERT_EQ(inet_pton(AF_INET, c.address, &server.sin_addr), 1);
        int result = connect(connection, reinterpret_cast<sockaddr *>(&server), sizeof server);
        int error = errno;
        close(connection);
        EXPECT_EQ(result == 0, c.answers) << c.address;
        if (!c.answers) {
            EXPECT_EQ(error, ECONNREFUSED) << c.address;
        }
    }
    EXPECT_TRUE(log.contains(LOG_INFO, "web service running on port " + std::to_string(webservice_Port())));
}

TEST_F(WebService, ParameterPostReachesTheFileAndTheAgent)
{
    NamedChild agent(root.path("/usr/sbin/corvatel"));
    root.write("/run/corvatel.pid", std::to_string(agent.pid()) + "\n");
    EXPECT_EQ(client->post("/parameters/General/Serial/update", "{\"VALUE\":\"SN-42\"}").body, OK);
    EXPECT_NE(root.read("/mnt/data/parameters.json").find("\"Serial\":\"SN-42\""), std::string::npos);
    EXPECT_EQ(agent.pending_code(), TELEMETRY_NOTIFY_PARAMETERS);
    EXPECT_EQ(client->get("/parameters/General/Serial").body, "{\"error\":null,\"data\":{\"value\":\"SN-42\"}}");
    // The same value again: success without a save.
    EXPECT_EQ(client->post("/parameters/General/Serial/update", "{\"value\":\"SN-42\"}").body, OK);
    EXPECT_EQ(agent.pending_code(), -1);
    // A rejected typed write of a changed value still saves and notifies (as the store does).
    Reply rejected = client->post("/parameters/General/PresetSelected/update", "{\"value\":5}");
    EXPECT_EQ(rejected.status, 404);
    EXPECT_EQ(rejected.body, error_reply("Attempted to set to 5, but maximum value is 4"));
    EXPECT_EQ(agent.pending_code(), TELEMETRY_NOTIFY_PARAMETERS);
    EXPECT_EQ(parameter_Get_PresetSelected(), 0);
    // A POST without a Content-Type is taken.
    EXPECT_EQ(client->request("POST", "/parameters/General/PresetSelected/update", NO_HEADER, "{\"value\":\"2\"}").body,
              OK);
    EXPECT_EQ(parameter_Get_PresetSelected(), 2);
}

// The cases met on the machine: each wrong value is refused with its reason and nothing is stored
// or saved; the right ones in each form are taken.
TEST_F(WebService, ValuesOfTheWrongKindAreRefused)
{
    NamedChild agent(root.path("/usr/sbin/corvatel"));
    root.write("/run/corvatel.pid", std::to_string(agent.pid()) + "\n");
    const struct {
        const char *path;
        std::string body;
        std::string reply;
    } cases[] = {
        {"/parameters/General/USBPID/update", "{\"value\":\"abc\"}", error_reply("'USBPID' expected integer")},
        {"/parameters/General/USBPID/update", "{\"value\":\"12abc\"}", error_reply("'USBPID' expected integer")},
        {"/parameters/General/USBPID/update", "{\"value\":[7]}", error_reply("'USBPID' expected integer")},
        {"/parameters/General/USBPID/update", "{\"value\":{}}", error_reply("'USBPID' expected integer")},
        {"/parameters/General/USBPID/update", "{\"value\":true}", error_reply("'USBPID' expected integer")},
        {"/parameters/General/USBPID/update", "{\"value\":1.5}", error_reply("'USBPID' expected integer")},
        {"/parameters/General/USBPID/update", "{\"value\":\"1.5\"}", error_reply("'USBPID' expected integer")},
        {"/parameters/General/SyslogToSerialEnable/update", "{\"value\":\"yes\"}",
         error_reply("'SyslogToSerialEnable' expected boolean")},
        {"/parameters/General/SyslogToSerialEnable/update", "{\"value\":5}",
         error_reply("'SyslogToSerialEnable' expected boolean")},
        {"/parameters/General/SyslogToSerialEnable/update", "{\"value\":[true]}",
         error_reply("'SyslogToSerialEnable' expected boolean")},
        {"/parameters/General/Serial/update", "{\"value\":\"bad\xff\xfe\"}",
         error_reply("'Serial' expected UTF-8 text without NUL")},
        {"/parameters/General/Serial/update", "{\"value\":\"ab\\u0000cd\"}", error_reply("error parsing request")},
        {"/parameters/General/Serial/update", "{\"value\":\"" + std::string(54, 's') + "\"}",
         error_reply("'Serial' parameter with 'sarnithId' cannot exceed 53 characters")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        Reply reply = client->post(c.path, c.body.c_str());
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(agent.pending_code(), -1) << "nothing saved, no notification";
    }
    EXPECT_EQ(parameter_Get_USBPID(), 792);
    EXPECT_TRUE(parameter_Get_SyslogToSerialEnable());
    EXPECT_EQ(parameter_Get_Serial(), "Not Set");
    EXPECT_FALSE(root.exists("/mnt/data/parameters.json")) << "never saved";

    const struct {
        const char *path;
        const char *body;
        int32_t stored;
    } taken[] = {
        {"/parameters/General/USBPID/update", "{\"value\":\"800\"}", 800},
        {"/parameters/General/USBPID/update", "{\"value\":801}", 801},
        {"/parameters/General/USBPID/update", "{\"value\":\"8.02e2\"}", 802},
        {"/parameters/General/SyslogToSerialEnable/update", "{\"value\":\"false\"}", 0},
        {"/parameters/General/SyslogToSerialEnable/update", "{\"value\":1}", 1},
        {"/parameters/General/SyslogToSerialEnable/update", "{\"value\":\"0\"}", 0},
        {"/parameters/General/SyslogToSerialEnable/update", "{\"value\":true}", 1},
    };
    for (const auto &c : taken) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        EXPECT_EQ(client->post(c.path, c.body).body, OK);
        EXPECT_EQ(agent.pending_code(), TELEMETRY_NOTIFY_PARAMETERS);
        EXPECT_EQ(std::strstr(c.path, "USBPID") ? parameter_Get_USBPID() : int32_t{parameter_Get_SyslogToSerialEnable()},
                  c.stored);
    }
    // A stored text goes out as it came in.
    EXPECT_EQ(client->post("/parameters/General/Serial/update", "{\"value\":\"Gr\xc3\xbc\xc3\x9f" "e\"}").body, OK);
    EXPECT_EQ(client->get("/parameters/General/Serial").body,
              "{\"error\":null,\"data\":{\"value\":\"Gr\xc3\xbc\xc3\x9f" "e\"}}");
}

TEST_F(WebService, ParametersDocumentsKeepTheirShape)
{
    parameter_Save(); // the file as the store writes it
    const std::string file = root.read("/mnt/data/parameters.json");
    Reply values = client->get("/parameters");
    EXPECT_EQ(values.status, 200);
    const std::string values_head = "{\"error\":null,\"data\":{\"General\":{\"Installed\":true,";
    EXPECT_EQ(values.body.compare(0, values_head.size(), values_head), 0) << values.body.substr(0, 60);
    EXPECT_NE(values.body.find("\"USBPID\":792  ,"), std::string::npos);
    // Booleans come without the blank that gives them their fixed length in the file, where they
    // keep it; numbers keep their widths in both.
    EXPECT_EQ(values.body.find("true "), std::string::npos);
    EXPECT_NE(values.body.find("\"SyslogToSerialEnable\":true,"), std::string::npos);
    EXPECT_NE(file.find("\"SyslogToSerialEnable\":true ,"), std::string::npos);
    EXPECT_EQ(root.read("/mnt/data/parameters.json"), file);
    EXPECT_NE(values.body.find("\"Telemetry\":{\"Installed\":false}"), std::string::npos);
    EXPECT_EQ(values.body.find("\"Wifi\""), std::string::npos);
    Reply definitions = client->get("/parameterdefinitions");
    EXPECT_EQ(definitions.status, 200);
    const std::string head = "{\"error\":null,\"data\":{\"$schema\":\"http://json-schema.org/draft-04/schema#\","
                             "\"type\":\"object\",\"properties\":{\"General\":";
    EXPECT_EQ(definitions.body.compare(0, head.size(), head), 0) << definitions.body.substr(0, head.size());
    EXPECT_EQ(definitions.body.substr(definitions.body.size() - 3), "}}}");
}

TEST_F(WebService, ImageUpdateTakesOnlyAStagedFile)
{
    root.write("/etc/secret", "x");
    root.write("/tmp/fotaStage/gui.tar", "image");
    make_dirs(root.path("/tmp/fotaStage/folder"));
    ASSERT_EQ(symlink(root.path("/etc/secret").c_str(), root.path("/tmp/fotaStage/link.tar").c_str()), 0);
    ASSERT_EQ(symlink(root.path("/etc").c_str(), root.path("/tmp/fotaStage/etc").c_str()), 0);
    ASSERT_EQ(link(root.path("/etc/secret").c_str(), root.path("/tmp/fotaStage/hard.tar").c_str()), 0);
    imgmgr_Set_Status("UIBoardGUI", IMG_STATUS_OK);
    const struct {
        const char *name;
        const char *body;
        std::string reply;
    } refused[] = {
        {"symbolic link", "{\"filename\":\"/tmp/fotaStage/link.tar\"}", error_reply("invalid image file")},
        {"directory", "{\"filename\":\"/tmp/fotaStage/folder\"}", error_reply("invalid image file")},
        {"missing", "{\"filename\":\"/tmp/fotaStage/missing.tar\"}", error_reply("invalid image file")},
        {"outside the stage", "{\"filename\":\"/etc/secret\"}", error_reply("invalid image file")},
        {"../ escape", "{\"filename\":\"/tmp/fotaStage/../../etc/secret\"}", error_reply("invalid image file")},
        {"a link in a parent folder", "{\"filename\":\"/tmp/fotaStage/etc/secret\"}", error_reply("invalid image file")},
        {"a hard link to a file elsewhere", "{\"filename\":\"/tmp/fotaStage/hard.tar\"}", error_reply("invalid image file")},
        {"no file name", "{\"file\":\"/tmp/fotaStage/gui.tar\"}", error_reply("'filename' field missing from request")},
        {"file name not a text", "{\"filename\":7}", error_reply("'filename' field missing from request")},
    };
    for (const auto &c : refused) {
        Reply reply = client->post("/images/UIBoardGUI/update", c.body);
        EXPECT_EQ(reply.status, 404) << c.name;
        EXPECT_EQ(reply.body, c.reply) << c.name;
        EXPECT_EQ(imgmgr_Get_Status("UIBoardGUI"), IMG_STATUS_OK) << c.name;
        EXPECT_FALSE(root.exists(IMGMGR_QUEUE_FILE)) << c.name;
    }
    NamedChild agent(root.path("/usr/sbin/corvatel"));
    root.write("/run/corvatel.pid", std::to_string(agent.pid()) + "\n");
    EXPECT_EQ(client->post("/images/UIBoardGUI/update", "{\"FileName\":\"/tmp/fotaStage/gui.tar\"}").body, OK);
    EXPECT_EQ(imgmgr_Get_Status("UIBoardGUI"), IMG_STATUS_QUEUED);
    EXPECT_EQ(agent.pending_code(), TELEMETRY_NOTIFY_IMAGES);
    EXPECT_EQ(root.read(IMGMGR_QUEUE_FILE),
              "[{\"name\":\"UIBoardGUI\",\"status\":\"queued\",\"filename\":\"/tmp/fotaStage/gui.tar\"}]");
    EXPECT_NE(client->get("/images").body.find("{\"name\":\"UIBoardGUI\",\"version\":\"\",\"status\":\"queued\""),
              std::string::npos);
    EXPECT_EQ(client->post("/images/UIBoardGUI/update", "{\"filename\":\"/tmp/fotaStage/gui.tar\"}").body,
              error_reply("cannot queue update"));
}

// Once a reboot of the board is decided, an update that comes late is refused with that reason,
// which the agent logs and reports as the job's failure; an image that is not ready keeps its own
// answer. Nothing of either is queued: /tmp, and the staged file with it, goes with the reboot.
TEST_F(WebService, ALateUpdateIsToldTheBoardIsRebooting)
{
    root.write("/tmp/fotaStage/gui.tar", "image");
    imgmgr_Set_Status("UIBoardGUI", IMG_STATUS_OK);
    ASSERT_TRUE(imgmgr_Reboot_Claim(true));
    const struct {
        const char *name;
        const char *path;
        const char *body;
        std::string reply;
    } cases[] = {
        {"a ready image", "/images/UIBoardGUI/update", "{\"filename\":\"/tmp/fotaStage/gui.tar\"}",
         error_reply("the board is rebooting")},
        {"an image not ready", "/images/ScrubController/update", "{\"filename\":\"/tmp/fotaStage/gui.tar\"}",
         error_reply("cannot queue update")},
        {"a file not staged", "/images/UIBoardGUI/update", "{\"filename\":\"/tmp/fotaStage/none.tar\"}",
         error_reply("invalid image file")},
        {"an unknown image", "/images/Toaster/update", "{\"filename\":\"/tmp/fotaStage/gui.tar\"}",
         error_reply("image not found")},
    };
    for (const auto &c : cases) {
        Reply reply = client->post(c.path, c.body);
        EXPECT_EQ(reply.status, 404) << c.name;
        EXPECT_EQ(reply.body, c.reply) << c.name;
    }
    EXPECT_EQ(imgmgr_Get_Status("UIBoardGUI"), IMG_STATUS_OK);
    EXPECT_FALSE(root.exists(IMGMGR_QUEUE_FILE));
    int told = 0;
    for (const LogRecord &record : log.records()) {
        told += record.text.find("refused: the board is rebooting") != std::string::npos;
    }
    EXPECT_EQ(told, 1) << "one line, for the ready image only";
    EXPECT_TRUE(log.contains(LOG_WARNING, "update of image 'UIBoardGUI' refused: the board is rebooting"));
}

// A NUL never reaches a path or a parameter: not escaped in the URL, where it would cut the path
// the routes see, nor as \u0000 in a body's text or key; and a body's texts hold control
// characters only escaped, as JSON has them. Each is refused and changes nothing.
TEST_F(WebService, NulsAndRawControlCharactersAreRefused)
{
    root.write("/tmp/fotaStage/abw.bin", "image");
    imgmgr_Set_Status("BatteryWatering", IMG_STATUS_OK);
    const struct {
        const char *method;
        const char *path;
        std::string body; // "" for a GET
        std::string reply;
    } cases[] = {
        {"GET", "/parameters/General/Serial%00x", "", error_reply("unsupported request")},
        {"GET", "/parameters/General%00/Serial", "", error_reply("unsupported request")},
        {"GET", "/pipe/telem_watchdog/main%00x", "", error_reply("unsupported request")},
        {"POST", "/parameters/General/Serial%00x/update", "{\"value\":\"SN-1\"}", error_reply("unsupported request")},
        {"POST", "/images/BatteryWatering/update", "{\"filename\":\"/tmp/fotaStage/abw.bin\\u0000/../../etc/passwd\"}",
         error_reply("error parsing request")},
        {"POST", "/parameters/General/Serial/update", "{\"value\":\"SN\\u0000x\"}", error_reply("error parsing request")},
        {"POST", "/parameters/General/Serial/update", "{\"value\\u0000x\":\"SN-1\"}", error_reply("error parsing request")},
        {"POST", "/pipe/telem_watchdog/main/update", "{\"value\":\"true\\u0000x\"}", error_reply("error parsing request")},
        {"POST", "/parameters/General/Serial/update", "{\"value\":\"a\x01" "b\"}", error_reply("error parsing request")},
        {"POST", "/parameters/General/Serial/update", "{\"value\":\"a\tb\"}", error_reply("error parsing request")},
        {"POST", "/parameters/General/Serial/update", "{\"value\":\"a\nb\"}", error_reply("error parsing request")},
        {"POST", "/parameters/General/Serial/update", "{\"value\":\"a\x1f\"}", error_reply("error parsing request")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        Reply reply = c.body.empty() ? client->get(c.path) : client->post(c.path, c.body.c_str());
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, c.reply);
    }
    EXPECT_EQ(parameter_Get_Serial(), "Not Set");
    EXPECT_EQ(imgmgr_Get_Status("BatteryWatering"), IMG_STATUS_OK);
    EXPECT_FALSE(root.exists(IMGMGR_QUEUE_FILE));
    EXPECT_EQ(client->get("/pipe/telem_watchdog/main").body, "{\"error\":null,\"data\":{\"value\":false}}");
    // The same texts with their control characters escaped are taken; an escaped %00 is no NUL.
    EXPECT_EQ(client->post("/parameters/General/Serial/update", "{\"value\":\"a\\tb\\u0001\"}").body, OK);
    EXPECT_EQ(parameter_Get_Serial(), "a\tb\x01");
    EXPECT_EQ(client->get("/parameters/General/Seria%6C").body, "{\"error\":null,\"data\":{\"value\":\"a\\tb\\u0001\"}}");
    EXPECT_EQ(client->post("/images/BatteryWatering/update", "{\"filename\":\"/tmp/fotaStage/abw.bin\"}").body, OK);
}

std::mutex g_apply_mutex;
std::condition_variable g_apply_changed;
bool g_apply_started = false;
bool g_apply_release = false;

int held_apply(const char *name)
{
    std::unique_lock<std::mutex> lock(g_apply_mutex);
    g_apply_started = true;
    g_apply_changed.notify_all();
    g_apply_changed.wait(lock, [] { return g_apply_release; });
    lock.unlock();
    imgmgr_Set_Status(name, IMG_STATUS_OK);
    return 0;
}

TEST_F(WebService, RebootRequests)
{
    EXPECT_EQ(client->post("/images/UIBoardRootfs/reboot", "{}").body, OK);
    EXPECT_TRUE(imgmgr_Rootfs_Reboot_Requested());
    // No reboot while the image applies.
    root.write("/tmp/fotaStage/scrub.bin", "image");
    imgmgr_Set_Status("ScrubController", IMG_STATUS_OK);
    ASSERT_EQ(imgmgr_Queue_Update("ScrubController", "/tmp/fotaStage/scrub.bin"), IMGMGR_UPDATE_QUEUED);
    imgmgr_Apply_Routine_Set("ScrubController", held_apply);
    imgmgr_Task_Step(POWER_SOURCE_CHARGER);
    {
        std::unique_lock<std::mutex> lock(g_apply_mutex);
        ASSERT_TRUE(g_apply_changed.wait_for(lock, std::chrono::seconds(30), [] { return g_apply_started; }));
    }
    EXPECT_EQ(client->post("/images/ScrubController/reboot", "[]").body,
              error_reply("could not reboot image, update currently applying"));
    {
        std::lock_guard<std::mutex> guard(g_apply_mutex);
        g_apply_release = true;
        g_apply_changed.notify_all();
    }
    imgmgr_Apply_Join();
    EXPECT_EQ(imgmgr_Get_Status("ScrubController"), IMG_STATUS_OK);
}

// 64 elements, each an integer: anything else is refused and nothing of it is stored.
std::string sarnith_body(int count, int odd_at = -1, const char *odd = "")
{
    std::string body = "{\"Data\":[";
    for (int i = 0; i < count; ++i) {
        body += i == odd_at ? std::string(odd) : std::to_string(i * 1000 - 7);
        body += i < count - 1 ? "," : "";
    }
    return body + "]}";
}

TEST_F(WebService, SarnithStoresExactly64Integers)
{
    EXPECT_EQ(client->post("/sarnith", sarnith_body(64).c_str()).body, "{\"error\":null,\"data\":[]}");
    int32_t ids[WEBSERVICE_SARNITH_COUNT];
    webservice_Sarnith_Ids_Copy(ids);
    EXPECT_EQ(ids[0], -7);
    EXPECT_EQ(ids[5], 4993);
    EXPECT_EQ(ids[63], 62993);
    const struct {
        const char *name;
        std::string body;
    } refused[] = {
        {"63 elements", sarnith_body(63)},
        {"65 elements", sarnith_body(65)},
        {"a text", sarnith_body(64, 5, "\"text\"")},
        {"a number as text", sarnith_body(64, 5, "\"5\"")},
        {"a fraction", sarnith_body(64, 5, "1.5")},
        {"beyond 32 bits", sarnith_body(64, 5, "3000000000")},
        {"null", sarnith_body(64, 63, "null")},
        {"64 texts", [] {
             std::string body = "{\"data\":[";
             for (int i = 0; i < 64; ++i) {
                 body += i < 63 ? "\"a\"," : "\"a\"]}";
             }
             return body;
         }()},
    };
    for (const auto &c : refused) {
        Reply reply = client->post("/sarnith", c.body.c_str());
        EXPECT_EQ(reply.status, 404) << c.name;
        EXPECT_EQ(reply.body, error_reply("expected 64 integers")) << c.name;
    }
    int32_t after[WEBSERVICE_SARNITH_COUNT];
    webservice_Sarnith_Ids_Copy(after);
    EXPECT_EQ(std::vector<int32_t>(after, after + WEBSERVICE_SARNITH_COUNT),
              std::vector<int32_t>(ids, ids + WEBSERVICE_SARNITH_COUNT));
}

TEST_F(WebService, PipePostsSetTheNamedThreadsFlag)
{
    const struct {
        const char *path;
        const char *body;
        bool flag;
    } cases[] = {
        {"/pipe/telem_watchdog/main/update", "{\"value\":\"TRUE\"}", true},
        {"/pipe/telem_watchdog/main/update", "{\"value\":0}", false},
        {"/pipe/TELEM_WATCHDOG/main/update", "{\"value\":\"1\"}", true},
        {"/pipe/telem_watchdog/main/update", "{\"Value\":\"false\"}", false},
        {"/pipe/telem_watchdog/main/update", "{\"value\":true}", true},
        {"/pipe/telem_watchdog/main/update", "{\"value\":\"0\"}", false},
        {"/pipe/telem_watchdog/main/update", "{\"value\":1}", true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(client->post(c.path, c.body).body, OK) << c.path << " " << c.body;
        EXPECT_EQ(client->get("/pipe/telem_watchdog/main").body,
                  std::string("{\"error\":null,\"data\":{\"value\":") + (c.flag ? "true" : "false") + "}}")
            << c.body;
    }
}

TEST_F(WebService, EventsAreServedAndDeletedOnceInactive)
{
    ASSERT_TRUE(eventmgr_Start_Battery_Watering());
    Reply events = client->get("/events");
    size_t at = events.body.find("\"UUID\":\"");
    ASSERT_NE(at, std::string::npos) << events.body;
    std::string uuid = events.body.substr(at + 8, 36);
    EXPECT_NE(events.body.find("\"EventType\":\"BatteryWatering\""), std::string::npos);
    EXPECT_EQ(client->post("/events/" + uuid + "/update", "{}").body, error_reply("could not delete event"))
        << "an active event stays";
    ASSERT_TRUE(eventmgr_Stop_Battery_Watering());
    NamedChild agent(root.path("/usr/sbin/corvatel"));
    root.write("/run/corvatel.pid", std::to_string(agent.pid()) + "\n");
    EXPECT_EQ(client->post("/events/" + uuid + "/update", "{}").body, OK);
    EXPECT_EQ(agent.pending_code(), TELEMETRY_NOTIFY_EVENTS);
    EXPECT_EQ(client->post("/events/" + uuid + "/update", "{}").body, error_reply("could not delete event"));
    EXPECT_EQ(client->get("/events").body, "{\"error\":null,\"data\":{\"RecordedEvents\":[]}}");
}

// A JSON body of exactly the given size: {"value":"SN-big"} and blanks.
std::string body_of_size(size_t size)
{
    std::string body = "{\"value\":\"SN-big\"}";
    body.resize(size, ' ');
    return body;
}

TEST_F(WebService, BodyLimitIsOneMebibyte)
{
    std::string largest = body_of_size(WEBSERVICE_BODY_MAX);
    Reply taken = client->request("POST", "/parameters/General/Serial/update", JSON, largest.c_str(), largest.size());
    EXPECT_EQ(taken.body, OK);
    EXPECT_EQ(parameter_Get_Serial(), "SN-big");

    std::string over = body_of_size(WEBSERVICE_BODY_MAX + 1);
    over[10] = 'X'; // would read "SX-big" if anything of it were taken
    Reply refused = client->request("POST", "/parameters/General/Serial/update", JSON, over.c_str(), over.size());
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, error_reply("request too large"));
    EXPECT_EQ(parameter_Get_Serial(), "SN-big");
    EXPECT_EQ(spool_files(), std::vector<std::string>{});
    // The connection and the server carry on.
    EXPECT_EQ(client->get("/parameters/General/Serial").body, "{\"error\":null,\"data\":{\"value\":\"SN-big\"}}");
}

int connect_loopback(uint16_t port)
{
    int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(connection, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
    return connection;
}

// Waits until the server has closed the connection (end of file); false when it is still open
// after the given time or was reset instead.
bool closed_by_server(int connection, int wait_ms)
{
    pollfd ready{connection, POLLIN, 0};
    if (poll(&ready, 1, wait_ms) != 1) {
        return false;
    }
    char byte;
    return recv(connection, &byte, 1, 0) == 0;
}

// Silent clients and clients stopped in the middle of a header: 16 of them leave room for the
// rest, and each is closed once it has been idle for the time-out, so even a full house of them
// keeps nobody out for longer than that.
TEST_F(WebService, IdleConnectionsKeepNobodyOut)
{
    const std::string half_header = "GET /parameters HTTP/1.1\r\nHost: 127.0.0.1\r\nAcc";
    const int bound_ms = 3 * WEBSERVICE_CONNECTION_TIMEOUT_S * 1000;
    const struct {
        const char *name;
        unsigned count;
    } cases[] = {{"16 idle sockets", 16}, {"as many idle sockets as the limit", WEBSERVICE_CONNECTION_LIMIT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> idle;
        for (unsigned i = 0; i < c.count; ++i) {
            idle.push_back(connect_loopback(webservice_Port()));
            if (i % 2 == 1) {
                ASSERT_EQ(send(idle.back(), half_header.data(), half_header.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(half_header.size()));
            }
        }
        {
            // Answered while they are open (with the limit reached, the first of them makes room).
            Client other(webservice_Port());
            EXPECT_EQ(other.get("/parameters/General/Serial").body, "{\"error\":null,\"data\":{\"value\":\"Not Set\"}}");
        }
        for (int connection : idle) {
            EXPECT_TRUE(closed_by_server(connection, bound_ms));
            close(connection);
        }
        Client after(webservice_Port());
        EXPECT_EQ(after.get("/parameters/General/Serial").status, 200);
    }
}

using Clock = std::chrono::steady_clock;

long ms_between(Clock::time_point from, Clock::time_point to)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Reads one HTTP reply (the head, then Content-Length bytes) within the given time; "" when none
// came whole.
std::string read_reply(int connection, int wait_ms)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(wait_ms);
    std::string text;
    for (;;) {
        size_t head_end = text.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            size_t length_at = text.find("Content-Length: ");
            if (length_at != std::string::npos && length_at < head_end &&
                text.size() >= head_end + 4 + std::stoul(text.substr(length_at + 16))) {
                return text;
            }
        }
        long left = ms_between(Clock::now(), end);
        pollfd ready{connection, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) != 1) {
            return "";
        }
        char buffer[4096];
        ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return "";
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

// Clients that send one byte of their text every 2 s (a tick), on a thread of their own that also
// notes when the server ends each of them; a request sent in pieces takes one piece a tick.
class Slow_Senders {
public:
    struct Slow {
        int fd;
        Clock::time_point before_connect;
        std::string text;
        size_t sent;
        bool ended;
        Clock::time_point ended_at;
    };

    Slow_Senders() : stop_(eventfd(0, EFD_CLOEXEC)) {}
    ~Slow_Senders()
    {
        if (thread_.joinable()) {
            eventfd_write(stop_, 1);
            thread_.join();
        }
        close(stop_);
        for (const Slow &one : slow_) {
            close(one.fd);
        }
        if (in_pieces_ >= 0) {
            close(in_pieces_);
        }
    }

    void add(int fd, Clock::time_point before_connect, const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slow_.push_back(Slow{fd, before_connect, text, 0, false, {}});
    }
    // The connection's first piece goes now, the others one a tick.
    void add_in_pieces(int fd, const std::vector<std::string> &pieces)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        in_pieces_ = fd;
        pieces_ = pieces;
        send_piece();
    }
    void start()
    {
        thread_ = std::thread([this] { run(); });
    }
    // Waits for the tick after the next one starts (at least one whole tick from now).
    bool await_next_tick()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const int wanted = ticks_ + 1;
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ticks_ >= wanted; });
    }
    // Waits until the first `count` have been ended by the server; false at the deadline.
    bool await_ended(size_t count, Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] {
            for (size_t i = 0; i < count && i < slow_.size(); ++i) {
                if (!slow_[i].ended) {
                    return false;
                }
            }
            return true;
        });
    }
    std::vector<Slow> slow()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return slow_;
    }

private:
    void send_piece()
    {
        if (pieces_sent_ < pieces_.size()) {
            const std::string &piece = pieces_[pieces_sent_++];
            send(in_pieces_, piece.data(), piece.size(), MSG_NOSIGNAL);
        }
    }
    void run()
    {
        for (;;) {
            Clock::time_point next_tick = Clock::now() + std::chrono::seconds(2);
            std::vector<pollfd> ready{{stop_, POLLIN, 0}};
            std::vector<size_t> which;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (size_t i = 0; i < slow_.size(); ++i) {
                    Slow &one = slow_[i];
                    if (one.ended) {
                        continue;
                    }
                    if (one.sent < one.text.size() &&
                        send(one.fd, one.text.data() + one.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                        ++one.sent;
                    }
                    ready.push_back(pollfd{one.fd, POLLIN, 0});
                    which.push_back(i);
                }
                if (in_pieces_ >= 0) {
                    send_piece();
                }
                ++ticks_;
                changed_.notify_all();
            }
            for (long left = ms_between(Clock::now(), next_tick); left > 0; left = ms_between(Clock::now(), next_tick)) {
                if (poll(ready.data(), ready.size(), static_cast<int>(left)) < 0) {
                    continue;
                }
                if (ready[0].revents != 0) {
                    return;
                }
                for (size_t r = 1; r < ready.size(); ++r) {
                    if (ready[r].revents == 0) {
                        continue;
                    }
                    char byte;
                    ssize_t got = recv(ready[r].fd, &byte, 1, MSG_DONTWAIT);
                    if (got == 0 || (got < 0 && errno != EAGAIN)) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        slow_[which[r - 1]].ended = true;
                        slow_[which[r - 1]].ended_at = Clock::now();
                        changed_.notify_all();
                        ready[r].fd = -1; // watched no more
                    }
                }
            }
        }
    }

    const int stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int ticks_ = 0;
    std::vector<Slow> slow_;
    int in_pieces_ = -1;
    std::vector<std::string> pieces_;
    size_t pieces_sent_ = 0;
    std::thread thread_;
};

// 64 clients that send one byte every 2 s, half of them in a request's header, half in the body
// of a POST whose header came whole, never fall silent for the idle limit. While they run, a
// normal GET is answered within 1 s: the first one takes the place of the connection that waited
// longest, and of no other. A request that arrives in pieces over some 4 to 6 s is answered.
// Every slow one is closed once its request is not whole 10 s after its connection opened, not
// before, but for those that made room for newer clients, which are the oldest.
TEST_F(WebService, SlowSendersKeepNobodyOut)
{
    const uint16_t port = webservice_Port();
    const std::string serial_reply = "{\"error\":null,\"data\":{\"value\":\"Not Set\"}}";
    const std::string get_head = "GET /parameters/General/Serial HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string post_body = "{\"value\":\"SLOW\"}";
    const std::string post_head = "POST /parameters/General/Serial/update HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(post_body.size()) + "\r\n\r\n";
    Slow_Senders senders;
    for (unsigned i = 0; i < WEBSERVICE_CONNECTION_LIMIT; ++i) {
        Clock::time_point before = Clock::now();
        int fd = connect_loopback(port);
        // Taken before the next one comes: the library's threads take connections side by side, and
        // which one waited longest is counted from the moment it was taken.
        webservice_Wait_Accepted(i + 1);
        if (i % 2 == 1) {
            EXPECT_EQ(send(fd, post_head.data(), post_head.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(post_head.size()));
        }
        senders.add(fd, before, i % 2 == 1 ? post_body : get_head);
    }
    senders.start();
    auto timed_get = [&](const char *name) {
        Client other(port);
        Clock::time_point asked = Clock::now();
        Reply reply = other.get("/parameters/General/Serial");
        const long took_ms = ms_between(asked, Clock::now());
        EXPECT_EQ(reply.body, serial_reply) << name;
        EXPECT_LT(took_ms, 1000) << name;
    };

    ASSERT_TRUE(senders.await_next_tick());
    timed_get("the first GET");
    EXPECT_TRUE(senders.await_ended(1, Clock::now() + std::chrono::seconds(1)));
    EXPECT_FALSE(senders.slow()[1].ended);

    const Clock::time_point in_pieces_opened = Clock::now();
    const int in_pieces = connect_loopback(port);
    senders.add_in_pieces(in_pieces, {"GET /parameters/General/Se", "rial HTTP/1.1\r\nHo", "st: 127.0.0.1\r\n", "\r\n"});
    const std::string in_pieces_reply = read_reply(in_pieces, 15000);
    const long in_pieces_ms = ms_between(in_pieces_opened, Clock::now());
    EXPECT_EQ(in_pieces_reply.compare(0, 12, "HTTP/1.1 200"), 0) << in_pieces_reply;
    EXPECT_EQ(in_pieces_reply.substr(in_pieces_reply.size() - std::min(in_pieces_reply.size(), serial_reply.size())),
              serial_reply);
    EXPECT_GE(in_pieces_ms, 4000 - 100); // its last piece went three ticks after its first

    ASSERT_TRUE(senders.await_next_tick());
    timed_get("a GET later on");

    // Every slow one is closed: at its request's time limit, or before it to make room for the
    // first GET (the oldest), the request in pieces and the second GET while the connections of
    // the earlier ones were still open.
    const std::vector<Slow_Senders::Slow> before = senders.slow();
    const Clock::time_point last_limit =
        before.back().before_connect + std::chrono::seconds(WEBSERVICE_REQUEST_TIME_S);
    ASSERT_TRUE(senders.await_ended(before.size(), last_limit + std::chrono::seconds(2)));
    const std::vector<Slow_Senders::Slow> slow = senders.slow();
    size_t made_room = 0;
    for (size_t i = 0; i < slow.size(); ++i) {
        const Clock::time_point limit = slow[i].before_connect + std::chrono::seconds(WEBSERVICE_REQUEST_TIME_S);
        const long after_limit_ms = ms_between(limit, slow[i].ended_at);
        if (after_limit_ms < 0) {
            EXPECT_EQ(made_room, i) << "slow sender " << i << " made room while an older one stayed";
            ++made_room;
        } else {
            EXPECT_LT(after_limit_ms, 2000) << "slow sender " << i;
        }
    }
    EXPECT_GE(made_room, 1u);
    EXPECT_LE(made_room, 3u);
    EXPECT_EQ(spool_files_once_gone(5000), std::vector<std::string>{});
    EXPECT_EQ(parameter_Get_Serial(), "Not Set");
    timed_get("a GET after them");
}

// A write is answered once its save is in the file; while the save is held, the service goes on
// answering readers (who see the new value) and takes another write, which shares a later save.
TEST_F(WebService, WritesWaitForTheirSaveReadersDoNot)
{
    SaveHold held; // the saves stop on their way to the file until released
    const uint16_t port = webservice_Port();
    auto write = [&](const char *value) {
        return std::async(std::launch::async, [port, value, this] {
            Client writer(port);
            Reply reply = writer.post("/parameters/General/Serial/update",
                                      ("{\"value\":\"" + std::string(value) + "\"}").c_str());
            // What the file holds the moment the answer came.
            return reply.body + " " + root.read("/mnt/data/parameters.json");
        });
    };
    std::future<std::string> first = write("SN-1");
    ASSERT_TRUE(held.wait_entered(1));
    EXPECT_EQ(root.read("/mnt/data/parameters.json").find("SN-1"), std::string::npos);
    EXPECT_EQ(client->get("/parameters/General/Serial").body, "{\"error\":null,\"data\":{\"value\":\"SN-1\"}}");
    EXPECT_EQ(client->get("/parameters").status, 200);
    std::future<std::string> second = write("SN-2");
    // Asked again until a reader sees the second write in the tree.
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
    while (client->get("/parameters/General/Serial").body.find("SN-2") == std::string::npos && Clock::now() < give_up) {
    }
    EXPECT_EQ(client->get("/parameters/General/Serial").body, "{\"error\":null,\"data\":{\"value\":\"SN-2\"}}");
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    held.release();
    const std::string first_answer = first.get();
    EXPECT_EQ(first_answer.compare(0, OK.size() + 1, OK + " "), 0) << first_answer;
    EXPECT_NE(first_answer.find("\"Serial\":\"SN-"), std::string::npos) << first_answer; // SN-1, or SN-2 already
    const std::string second_answer = second.get();
    EXPECT_EQ(second_answer.compare(0, OK.size() + 1, OK + " "), 0) << second_answer;
    EXPECT_NE(second_answer.find("\"Serial\":\"SN-2\""), std::string::npos) << second_answer;
}

// The parameters that the writers of the concurrent test own, one writer each: the n-th write of
// a text sets "<prefix>-<n>", of the integer n.
struct Owned_Parameter {
    const char *key; // in General
    const char *prefix; // null: the integer
};
const Owned_Parameter OWNED[] = {{"Model", "M"}, {"Serial", "S"}, {"FlashTest", "F"}, {"BailMeter", nullptr}};
const int OWNED_COUNT = sizeof OWNED / sizeof OWNED[0];

std::string owned_value_json(const Owned_Parameter &owned, int n)
{
    return owned.prefix != nullptr ? "\"" + std::string(owned.prefix) + "-" + std::to_string(n) + "\""
                                   : std::to_string(n);
}

// The write number a value shows: 0 for the parameter's default, -1 for anything no writer wrote.
int owned_write_number(const Owned_Parameter &owned, const json_Item_t *value)
{
    if (owned.prefix == nullptr) {
        return json_Is_Number(value) && value->int_value >= 0 ? value->int_value : -1;
    }
    const char *text = json_Get_String_Value(value);
    if (text == nullptr) {
        return -1;
    }
    const std::string prefix = std::string(owned.prefix) + "-";
    if (std::strncmp(text, prefix.c_str(), prefix.size()) != 0) {
        const Owned_Parameter defaults[] = {{"Model", "New R640"}, {"Serial", "Not Set"}, {"FlashTest", ""}};
        for (const Owned_Parameter &d : defaults) {
            if (std::strcmp(d.key, owned.key) == 0 && std::strcmp(d.prefix, text) == 0) {
                return 0;
            }
        }
        return -1;
    }
    char *end = nullptr;
    const long n = std::strtol(text + prefix.size(), &end, 10);
    return *end == '\0' && n > 0 ? static_cast<int>(n) : -1;
}

// The owned parameters' write numbers in a values document (General's object): -1 where a value
// is missing or was written by nobody.
std::vector<int> owned_write_numbers(const json_Item_t *general)
{
    std::vector<int> numbers;
    for (const Owned_Parameter &owned : OWNED) {
        numbers.push_back(owned_write_number(owned, json_Get_Object_Item_Case_Sensitive(general, owned.key)));
    }
    return numbers;
}

// Several kept-alive clients at once, spread over the service's threads: each writer sets its own
// parameter again and again, and once each write is answered reads its own value back; readers
// meanwhile ask for the whole document and for one parameter. Every answer is exact, no reader
// ever sees a parameter go back to an older write, and at the end the service and the file hold
// each writer's last answered write.
TEST_F(WebService, ConcurrentReadersAndWritersSeeEveryAnsweredWrite)
{
    const uint16_t port = webservice_Port();
    const int writes_each = 40;
    const int readers = 3;
    std::atomic<int> writers_left{OWNED_COUNT};
    // The writers start once every reader has been answered once.
    std::mutex mutex;
    std::condition_variable changed;
    int readers_started = 0;
    std::vector<std::thread> threads;
    for (int w = 0; w < OWNED_COUNT; ++w) {
        threads.emplace_back([&, w] {
            const Owned_Parameter &owned = OWNED[w];
            const std::string path = std::string("/parameters/General/") + owned.key;
            Client writer(port);
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return readers_started == readers; });
            }
            for (int n = 1; n <= writes_each; ++n) {
                const std::string value = owned_value_json(owned, n);
                EXPECT_EQ(writer.post(path + "/update", ("{\"value\":" + value + "}").c_str()).body, OK)
                    << owned.key << " write " << n;
                // A number keeps its print width in the reply: its value is compared, a text's
                // whole reply.
                const Reply read = writer.get(path);
                json_Item_t *tree = json_Parse(read.body.c_str());
                EXPECT_TRUE(json_Is_Null(json_Get_Object_Item_Case_Sensitive(tree, "error"))) << read.body;
                EXPECT_EQ(owned_write_number(owned, json_Get_Object_Item_Case_Sensitive(
                                                        json_Get_Object_Item_Case_Sensitive(tree, "data"), "value")),
                          n)
                    << owned.key << " after write " << n << ": " << read.body;
                json_Delete(tree);
                if (owned.prefix != nullptr) {
                    EXPECT_EQ(read.body, "{\"error\":null,\"data\":{\"value\":" + value + "}}");
                }
            }
            --writers_left;
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            Client reader(port);
            std::vector<int> seen(OWNED_COUNT, 0);
            bool seen_once = false;
            for (;;) {
                const bool last = writers_left.load() == 0; // one more read after the writers ended
                std::vector<int> now;
                if (r == 0) {
                    // The one parameter: Serial, the second owned one.
                    const Reply reply = reader.get("/parameters/General/Serial");
                    json_Item_t *tree = json_Parse(reply.body.c_str());
                    const json_Item_t *data = json_Get_Object_Item_Case_Sensitive(tree, "data");
                    EXPECT_TRUE(json_Is_Null(json_Get_Object_Item_Case_Sensitive(tree, "error"))) << reply.body;
                    now = seen;
                    now[1] = owned_write_number(OWNED[1], json_Get_Object_Item_Case_Sensitive(data, "value"));
                    EXPECT_EQ(reply.body, "{\"error\":null,\"data\":{\"value\":" +
                                              (now[1] > 0 ? owned_value_json(OWNED[1], now[1]) : "\"Not Set\"") +
                                              "}}");
                    json_Delete(tree);
                } else {
                    const Reply reply = reader.get("/parameters");
                    EXPECT_EQ(reply.status, 200);
                    json_Item_t *tree = json_Parse(reply.body.c_str());
                    EXPECT_TRUE(json_Is_Null(json_Get_Object_Item_Case_Sensitive(tree, "error"))) << reply.body;
                    now = owned_write_numbers(json_Get_Object_Item_Case_Sensitive(
                        json_Get_Object_Item_Case_Sensitive(tree, "data"), "General"));
                    json_Delete(tree);
                }
                if (!seen_once) {
                    seen_once = true;
                    std::lock_guard<std::mutex> lock(mutex);
                    ++readers_started;
                    changed.notify_all();
                }
                for (int i = 0; i < OWNED_COUNT; ++i) {
                    EXPECT_GE(now[i], seen[i]) << "reader " << r << ": " << OWNED[i].key << " went back";
                    EXPECT_LE(now[i], writes_each) << "reader " << r << ": " << OWNED[i].key;
                    seen[i] = now[i];
                }
                if (last || ::testing::Test::HasFailure()) {
                    break;
                }
            }
            if (r == 0) {
                EXPECT_EQ(seen[1], writes_each) << "the last read after the writers ended";
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }

    const std::vector<int> last(OWNED_COUNT, writes_each);
    json_Item_t *served = json_Parse(client->get("/parameters").body.c_str());
    EXPECT_EQ(owned_write_numbers(json_Get_Object_Item_Case_Sensitive(
                  json_Get_Object_Item_Case_Sensitive(served, "data"), "General")),
              last);
    json_Delete(served);
    json_Item_t *file = json_Parse(root.read("/mnt/data/parameters.json").c_str());
    EXPECT_EQ(owned_write_numbers(json_Get_Object_Item_Case_Sensitive(file, "General")), last);
    json_Delete(file);
}

// The service stopped while a write waits for its save: the stop waits for the save, and the
// value is in the file.
TEST_F(WebService, StopFinishesTheWritesWaitingForTheirSave)
{
    SaveHold held; // the saves stop on their way to the file until released
    const uint16_t port = webservice_Port();
    int connection = connect_loopback(port);
    const std::string body = "{\"value\":\"SN-S\"}";
    const std::string request = "POST /parameters/General/Serial/update HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(send(connection, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(held.wait_entered(1));
    std::future<void> stopped = std::async(std::launch::async, [] { webservice_Stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    held.release();
    stopped.get();
    EXPECT_EQ(webservice_Port(), 0);
    EXPECT_NE(root.read("/mnt/data/parameters.json").find("\"Serial\":\"SN-S\""), std::string::npos);
    close(connection);
}

// A client that goes away in the middle of its body: the request still ends and its spool file
// goes with it.
TEST_F(WebService, AbandonedRequestLeavesNoSpoolFile)
{
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, root.path("/tmp").c_str(), IN_CREATE | IN_DELETE), 0);
    int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(webservice_Port());
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(connection, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
    const std::string head = "POST /sarnith HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: 100\r\n\r\n{\"data\":[1,";
    ASSERT_EQ(send(connection, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // Wait until the spool file exists and has been removed after the close.
    bool created = false;
    bool removed = false;
    char events[4096];
    while (!removed) {
        pollfd ready{watch, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 30000), 1) << "created " << created;
        ssize_t got = read(watch, events, sizeof events);
        for (ssize_t at = 0; at < got;) {
            const inotify_event *event = reinterpret_cast<const inotify_event *>(events + at);
            std::string name = event->len ? event->name : "";
            if (name.compare(0, 3, "ws.") == 0) {
                if (event->mask & IN_CREATE) {
                    created = true;
                    close(connection); // the client goes away with its body unfinished
                    connection = -1;
                }
                removed = removed || (created && (event->mask & IN_DELETE));
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (connection >= 0) {
        close(connection);
    }
    close(watch);
    EXPECT_EQ(spool_files(), std::vector<std::string>{});
    EXPECT_EQ(client->get("/pipe/telem_watchdog/main").status, 200);
}

} // namespace
