#include "device_fota.h"

#include "archive_fixtures.h"
#include "curl_data_transfer.h"
#include "exp_backoff.h"
#include "fota_fixtures.h"
#include "fota_server.h"
#include "status_vocabulary.h"
#include "web_stub.h"
#include "ws_images.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace {

std::string read_host_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

const char *const saved_state = R"({"doc":{"packageName":"old.zip","partialFile":"/tmp/fotaStage/old.zip"}})";

// A board with the trusted CA, a file server with the job's certificate and package, and the
// machine application's image route (a stub that records the hand-overs).
struct Job_Fixture : ::testing::Test {
    TempBoardRoot root;
    LogCapture log;
    Fota_Test_PKI pki;
    Fota_File_Server server;
    Web_Stub service;
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff{1, 16, BACKOFF_CAP_AT_MAX};
    WS_Images image_writer{"127.0.0.1", service.port(), &transfer, &backoff, "update"};
    Fixed_Time time;
    Fixed_Reader images;
    Memory_State state;
    Status_Recorder recorder;
    Device_FOTA fota{nullptr, &image_writer, &time, &images, &state};
    std::string package;
    const std::string node10 = "node 10 firmware";
    const std::string node2 = "node 2 firmware";

    Job_Fixture()
    {
        root.write(FOTA_DEFAULT_CA_FILE, fota_test_pem(pki.ca));
        make_dirs(root.path("/tmp"));
        server.put("/signing.crt", fota_test_pem(pki.signer));
        make_package({{"fw/node10.bin", node10}, {"node2.bin", node2}});
        state.keys[FOTA_STATE_KEY] = saved_state;
    }

    void make_package(const std::vector<std::pair<std::string, std::string>> &entries)
    {
        const std::string zip = root.path("/pkg-build.zip");
        ASSERT_TRUE(write_zip(zip, entries));
        package = read_host_file(zip);
        server.put("/pkg.zip", package);
    }

    nlohmann::json job()
    {
        return {{"packageName", "pkg.zip"},
                {"certName", "signing.crt"},
                {"files",
                 {{"2",
                   {{"fileName", "node2.bin"},
                    {"checksum", {{"inline", {{"value", fota_test_sha256(node2)}}}}},
                    {"imageModule", "IonyxWater"}}},
                  {"10",
                   {{"fileName", "node10.bin"},
                    {"checksum", {{"inline", {{"value", fota_test_sha256(node10)}}}}},
                    {"imageModule", "ScrubController"}}}}},
                {"fileSource", {{"presign", server.url("/pkg.zip") + "?sig=pkg-secret"}, {"size", package.size()}}},
                {"signature", {{"presign", {{"signature", fota_test_sign(pki.signer_key, package)}}}}},
                {"certSource", {{"presign", server.url("/signing.crt") + "?sig=cert-secret"}}}};
    }

    std::vector<std::string> handed_over()
    {
        std::vector<std::string> posts;
        for (const Stub_Request &request : service.requests()) {
            posts.push_back(request.path() + " " + request.body);
        }
        return posts;
    }

    void run(const nlohmann::json &document) { fota.run_job(document.dump(), &recorder); }
};

TEST_F(Job_Fixture, BadDocumentsEndAtTheirCheck)
{
    struct Row {
        const char *name;
        std::function<void(nlohmann::json &)> change;
        int detail;
        std::string message; // "" when not checked
    };
    const Row rows[] = {
        {"no package name", [](nlohmann::json &j) { j.erase("packageName"); }, FOTA_STATUS_DETAIL_NO_PACKAGENAME, ""},
        {"package name with a slash", [](nlohmann::json &j) { j["packageName"] = "a/pkg.zip"; },
         FOTA_STATUS_DETAIL_NO_PACKAGENAME, ""},
        {"package name two dots", [](nlohmann::json &j) { j["packageName"] = ".."; },
         FOTA_STATUS_DETAIL_NO_PACKAGENAME, ""},
        {"package name a number", [](nlohmann::json &j) { j["packageName"] = 7; }, FOTA_STATUS_DETAIL_NO_PACKAGENAME,
         ""},
        {"no cert name", [](nlohmann::json &j) { j.erase("certName"); }, FOTA_STATUS_DETAIL_NO_CERTNAME, ""},
        {"cert name empty", [](nlohmann::json &j) { j["certName"] = ""; }, FOTA_STATUS_DETAIL_NO_CERTNAME, ""},
        {"files an array", [](nlohmann::json &j) { j["files"] = nlohmann::json::array({1}); },
         FOTA_STATUS_DETAIL_NO_FILES, ""},
        {"files empty", [](nlohmann::json &j) { j["files"] = nlohmann::json::object(); }, FOTA_STATUS_DETAIL_NO_FILES,
         ""},
        {"no file source", [](nlohmann::json &j) { j.erase("fileSource"); }, FOTA_STATUS_DETAIL_NO_FILESSOURCE, ""},
        {"file source a text", [](nlohmann::json &j) { j["fileSource"] = "pkg.zip"; },
         FOTA_STATUS_DETAIL_NO_PRESIGNED, ""},
        {"url of another package", [](nlohmann::json &j) { j["fileSource"]["presign"] = "http://h/other.zip?s=1"; },
         FOTA_STATUS_DETAIL_BAD_PACKAGE_URL, "Package name and presign url do not match"},
        {"no signature", [](nlohmann::json &j) { j["signature"]["presign"].erase("signature"); },
         FOTA_STATUS_DETAIL_NO_SIGNATURE, ""},
        {"no cert url", [](nlohmann::json &j) { j["certSource"] = nlohmann::json::object(); },
         FOTA_STATUS_DETAIL_NO_CERTURL, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        nlohmann::json document = job();
        row.change(document);
        Status_Recorder reports;
        fota.run_job(document.dump(), &reports);
        nlohmann::json last = reports.last();
        EXPECT_EQ(last["Status"], "FOTA_STATUS_FAILED");
        EXPECT_EQ(last["StatusDetailCode"], row.detail);
        if (!row.message.empty()) {
            const nlohmann::json &lines = last["fotaLog"];
            EXPECT_EQ(lines[std::to_string(lines.size() - 1)],
                      "2026-12-14T21:00:00Z " + fota_status_detail_message(row.detail) + row.message);
        }
    }
    EXPECT_FALSE(root.exists(FOTA_STAGE));
    EXPECT_EQ(state.keys.at(FOTA_STATE_KEY), saved_state);
    EXPECT_EQ(state.writes, 0);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "fota: Failed, packageName and presign do not match"));
}

TEST_F(Job_Fixture, TextThatIsNotJson)
{
    fota.run_job("{not json", &recorder);
    nlohmann::json last = recorder.last();
    EXPECT_EQ(last["StatusDetail"], "FOTA_STATUS_DETAIL_PARSE_FAIL");
    EXPECT_EQ(last["fotaLog"]["1"],
              "2026-12-14T21:00:00Z Exception when trying to parse job document.Id: 101, At byte: 3, Message: "
              "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing object key "
              "- invalid literal; last read: '{no'; expected string literal");
    EXPECT_EQ(last["Document"], "{not json");
    EXPECT_FALSE(root.exists(FOTA_STAGE));
    EXPECT_EQ(state.writes, 0);
}

TEST_F(Job_Fixture, GoodJobHandsOverInNameOrder)
{
    root.write("/tmp/fotaStage/left-over.bin", "from an earlier job");
    run(job());

    nlohmann::json last = recorder.last();
    EXPECT_EQ(last["Status"], "FOTA_STATUS_SUCCESS");
    EXPECT_EQ(last["StatusDetail"], "FOTA_STATUS_DETAIL_FOTA_COMPLETE");
    // "10" sorts before "2".
    EXPECT_EQ(handed_over(),
              (std::vector<std::string>{R"(/images/ScrubController/update {"filename":"/tmp/fotaStage/node10.bin"})",
                                        R"(/images/IonyxWater/update {"filename":"/tmp/fotaStage/node2.bin"})"}));
    // The certificate and the files stay for the machine application; the package goes.
    EXPECT_FALSE(root.exists("/tmp/fotaStage/pkg.zip"));
    EXPECT_TRUE(root.exists("/tmp/fotaStage/signing.crt"));
    EXPECT_EQ(root.read("/tmp/fotaStage/node10.bin"), node10);
    EXPECT_EQ(root.read("/tmp/fotaStage/node2.bin"), node2);
    EXPECT_FALSE(root.exists("/tmp/fotaStage/left-over.bin"));
    struct stat info {};
    ASSERT_EQ(lstat(root.path(FOTA_STAGE).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(state.keys.count(FOTA_STATE_KEY), 0u);

    std::vector<nlohmann::json> documents = recorder.all();
    EXPECT_TRUE(documents[0]["Status"].is_null()); // the reset
    EXPECT_EQ(documents[1]["StatusDetail"], "FOTA_STATUS_DETAIL_CHECK_DOC");
    EXPECT_EQ(documents[1]["fotaLog"]["0"], "2026-12-14T21:00:00Z Checking job document.jobId <72>");
    EXPECT_EQ(last["fotaLog"]["9"], "2026-12-14T21:00:00Z Removed files from stage. 2 files.");
    // No pre-signed query reaches the log.
    for (const std::string &text : log.texts()) {
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
    EXPECT_TRUE(log.contains(LOG_INFO, "fota: Complete."));
}

TEST_F(Job_Fixture, HashFailureOfTheSecondEntryCleansUpAll)
{
    nlohmann::json document = job();
    document["files"]["2"]["checksum"]["inline"]["value"] = fota_test_sha256("something else");
    run(document);

    nlohmann::json last = recorder.last();
    EXPECT_EQ(last["Status"], "FOTA_STATUS_FAILED");
    EXPECT_EQ(last["StatusDetail"], "FOTA_STATUS_DETAIL_VERIFY_FILE_HASH_FAILED");
    EXPECT_TRUE(handed_over().empty());
    for (const char *file : {"pkg.zip", "signing.crt", "node10.bin", "node2.bin"}) {
        EXPECT_FALSE(root.exists(std::string("/tmp/fotaStage/") + file)) << file;
    }
    EXPECT_EQ(state.keys.count(FOTA_STATE_KEY), 0u);
    EXPECT_TRUE(log.contains(LOG_ERR, "fota: Hash verification for <node2.bin> failed."));
}

TEST_F(Job_Fixture, LaterFailuresEndWithTheirDetail)
{
    struct Row {
        const char *name;
        std::function<void(Job_Fixture &, nlohmann::json &)> change;
        int detail;
    };
    const Row rows[] = {
        {"tampered package",
         [](Job_Fixture &f, nlohmann::json &j) {
             f.server.put("/pkg.zip", f.package.substr(0, f.package.size() - 1) + "!");
             (void)j;
         },
         FOTA_STATUS_DETAIL_PKG_SIGNATURE_FAILED},
        {"signer from another CA",
         [](Job_Fixture &f, nlohmann::json &j) {
             f.server.put("/signing.crt", fota_test_pem(f.pki.rogue_signer));
             j["signature"]["presign"]["signature"] = fota_test_sign(f.pki.rogue_key, f.package);
         },
         FOTA_STATUS_DETAIL_PKG_SIGNATURE_FAILED},
        {"certificate not found", [](Job_Fixture &f, nlohmann::json &) { f.server.put("/signing.crt", ""); },
         FOTA_STATUS_DETAIL_PKG_SIGNATURE_FAILED},
        {"module with a slash", [](Job_Fixture &, nlohmann::json &j) { j["files"]["2"]["imageModule"] = "Ionyx/Water"; },
         FOTA_STATUS_DETAIL_IMAGE_NAME_MISSING},
        {"entry without a checksum", [](Job_Fixture &, nlohmann::json &j) { j["files"]["2"].erase("checksum"); },
         FOTA_STATUS_DETAIL_INVALID_FILES_ARRAY},
        {"package size wrong", [](Job_Fixture &, nlohmann::json &j) { j["fileSource"]["size"] = 3; },
         FOTA_STATUS_DETAIL_DOWNLOAD_FAILED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        server.put("/signing.crt", fota_test_pem(pki.signer));
        server.put("/pkg.zip", package);
        nlohmann::json document = job();
        row.change(*this, document);
        state.keys[FOTA_STATE_KEY] = saved_state;
        Status_Recorder reports;
        fota.run_job(document.dump(), &reports);
        EXPECT_EQ(reports.last()["Status"], "FOTA_STATUS_FAILED");
        EXPECT_EQ(reports.last()["StatusDetailCode"], row.detail);
        EXPECT_TRUE(handed_over().empty());
        EXPECT_FALSE(root.exists("/tmp/fotaStage/pkg.zip"));
        EXPECT_FALSE(root.exists("/tmp/fotaStage/node2.bin"));
        EXPECT_EQ(state.keys.count(FOTA_STATE_KEY), 0u);
    }
}

TEST_F(Job_Fixture, RestoredJobDownloadsOnlyTheMissingBytes)
{
    nlohmann::json document = job();
    document["partialFile"] = "/tmp/fotaStage/pkg.zip";
    root.write("/tmp/fotaStage/pkg.zip", package.substr(0, 100));
    root.write("/tmp/fotaStage/other.bin", "removed with the stage");
    fota.restore_job(document.dump());
    EXPECT_TRUE(fota.job_pending());

    std::thread runner([this] { fota.run(&recorder); });
    ASSERT_TRUE(log.wait_for(LOG_INFO, "fota: Complete."));
    fota.stop();
    runner.join();

    EXPECT_EQ(server.ranges("/pkg.zip"), (std::vector<std::string>{"bytes=100-"}));
    EXPECT_FALSE(root.exists("/tmp/fotaStage/other.bin"));
    EXPECT_EQ(handed_over().size(), 2u);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "APPSTATE: resuming file"));
}

// Blocks the first job at its first report until the test lets it go.
class Gated_Recorder : public Observer_Iface {
public:
    void update(Observable_Iface *source, Observer_Arg *arg) override
    {
        inner.update(source, arg);
        std::unique_lock<std::mutex> lock(mutex);
        reports += 1;
        ends += inner.last()["Status"] == "FOTA_STATUS_FAILED" ? 1 : 0;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void wait_reports(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return reports >= count; });
    }
    bool wait_ends(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return ends >= count; });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(mutex);
        open = true;
        changed.notify_all();
    }
    Status_Recorder inner;

private:
    std::mutex mutex;
    std::condition_variable changed;
    int reports = 0;
    int ends = 0;
    bool open = false;
};

TEST_F(Job_Fixture, OneJobAtATimeTheNewestWaiting)
{
    Gated_Recorder gate;
    // Two threads, as if started twice: the run lock still lets one job run at a time.
    std::thread first([&] { fota.run(&gate); });
    std::thread second([&] { fota.run(&gate); });
    auto failing = [](const char *name) { return nlohmann::json{{"packageName", name}}.dump(); };

    fota.hand_over(failing("one.zip"));
    gate.wait_reports(1); // the first job is held at its reset
    fota.hand_over(failing("two.zip"));
    {
        std::lock_guard<std::mutex> guard(fota.job_mutex);
        EXPECT_EQ(fota.pending_job, failing("two.zip")); // waits
    }
    fota.hand_over(failing("three.zip"));
    {
        std::lock_guard<std::mutex> guard(fota.job_mutex);
        EXPECT_EQ(fota.pending_job, failing("three.zip")); // replaced
    }
    gate.release();
    ASSERT_TRUE(gate.wait_ends(2));
    fota.stop();
    first.join();
    second.join();

    // Each job runs from its reset to its end before the next one's reset.
    std::vector<std::string> order;
    for (const nlohmann::json &document : gate.inner.all()) {
        if (document["Status"].is_null()) {
            order.push_back("reset");
        } else if (document["StatusDetail"] == "FOTA_STATUS_DETAIL_CHECK_DOC") {
            order.push_back(document["Document"].get<std::string>());
        } else if (document["Status"] == "FOTA_STATUS_FAILED") {
            order.push_back("end");
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"reset", failing("one.zip"), "end", "reset", failing("three.zip"),
                                               "end"}));
}

TEST_F(Job_Fixture, StartedOnce)
{
    EXPECT_TRUE(fota.start(&recorder));
    EXPECT_FALSE(fota.start(&recorder));
    fota.hand_over(job().dump());
    ASSERT_TRUE(log.wait_for(LOG_INFO, "fota: Complete."));
    // The destructor stops and joins the thread.
}

} // namespace

namespace {

TEST_F(Job_Fixture, NoDownloadWithoutAPrivateStage)
{
    remove_tree(root.path("/tmp")); // the stage cannot be made
    run(job());
    EXPECT_EQ(recorder.last()["Status"], "FOTA_STATUS_FAILED");
    EXPECT_EQ(recorder.last()["StatusDetail"], "FOTA_STATUS_DETAIL_MK_STAGE_FAIL");
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(state.keys.count(FOTA_STATE_KEY), 0u);
    EXPECT_TRUE(log.contains(LOG_ERR, "fota: Failed to created fota staging directory </tmp/fotaStage>!"));
}

} // namespace

namespace {

// The fake cloud's firmware jobs (the host run's) are what the agent takes.
TEST(FakeCloudJob, SignedPackageHandedOverTamperedOneNot)
{
    TempBoardRoot root;
    LogCapture log;
    make_dirs(root.path("/tmp"));
    Fota_Server cloud_files(root.path("/cloud"));
    root.write(FOTA_DEFAULT_CA_FILE, read_host_file(cloud_files.ca_file()));
    root.write("/cloud/node2.bin", "scrub controller firmware");

    Web_Stub service;
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff(1, 16, BACKOFF_CAP_AT_MAX);
    WS_Images writer("127.0.0.1", service.port(), &transfer, &backoff, "update");
    Fixed_Time time;
    Fixed_Reader images;
    Memory_State state;
    Device_FOTA fota(nullptr, &writer, &time, &images, &state);

    std::string error;
    Status_Recorder good;
    fota.run_job(cloud_files.make_job(root.path("/cloud/node2.bin"), "ScrubController", false, &error).dump(), &good);
    EXPECT_EQ(good.last()["Status"], "FOTA_STATUS_SUCCESS");
    ASSERT_EQ(service.request_count(), 1u);
    EXPECT_EQ(service.requests()[0].body, R"({"filename":"/tmp/fotaStage/node2.bin"})");
    EXPECT_EQ(root.read("/tmp/fotaStage/node2.bin"), "scrub controller firmware");

    Status_Recorder tampered;
    fota.run_job(cloud_files.make_job(root.path("/cloud/node2.bin"), "ScrubController", true, &error).dump(),
                 &tampered);
    EXPECT_EQ(tampered.last()["StatusDetail"], "FOTA_STATUS_DETAIL_PKG_SIGNATURE_FAILED");
    EXPECT_EQ(service.request_count(), 1u);
}

} // namespace
