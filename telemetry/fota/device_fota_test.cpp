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

#include <algorithm>
#include <sys/statvfs.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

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
    std::string package_signature;
    const std::string node10 = "node 10 firmware";
    const std::string node2 = "node 2 firmware";

    Job_Fixture()
    {
        server.trust(root);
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
        package_signature = fota_test_sign(pki.signer_key, package); // one signature: one job identity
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
                {"signature", {{"presign", {{"signature", package_signature}}}}},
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

    // A file of the fixture's job in its folder of the stage (a board path).
    std::string staged(const std::string &name) { return fota_job_stage(job()) + "/" + name; }
    // The machine application's image list as the agent reads it: every image "ok" but those given.
    void images_are(const std::map<std::string, std::string> &statuses)
    {
        nlohmann::json list = nlohmann::json::array();
        for (const char *name : {"UIBoardRootfs", "UIBoardMachineApp", "UIBoardCorvatel", "UIBoardGUI", "IonyxWater",
                                 "ScrubController", "BatteryWatering", "CellModem"}) {
            auto status = statuses.find(name);
            list.push_back({{"name", name},
                            {"version", "1.0"},
                            {"status", status == statuses.end() ? "ok" : status->second},
                            {"substatus", ""}});
        }
        images.answer(0, list.dump());
    }
    // The folders of jobs in the stage.
    std::vector<std::string> job_folders()
    {
        std::vector<std::string> folders;
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(root.path(FOTA_STAGE), error)) {
            if (entry.is_directory() && entry.path().filename().string().rfind("job-", 0) == 0) {
                folders.push_back(entry.path().filename().string());
            }
        }
        std::sort(folders.begin(), folders.end());
        return folders;
    }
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
    // The store held the job as the twin took it in: nothing of a bad document is left to resume,
    // and nothing else was written.
    EXPECT_EQ(state.keys.count(FOTA_STATE_KEY), 0u);
    EXPECT_EQ(state.keys.size(), 0u);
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
    EXPECT_EQ(state.keys.size(), 0u);
}

TEST_F(Job_Fixture, GoodJobHandsOverInNameOrder)
{
    root.write(staged("left-over.bin"), "from an earlier run of this job");
    root.write("/tmp/fotaStage/other-job.bin", "not this job's");
    run(job());

    nlohmann::json last = recorder.last();
    EXPECT_EQ(last["Status"], "FOTA_STATUS_SUCCESS");
    EXPECT_EQ(last["StatusDetail"], "FOTA_STATUS_DETAIL_FOTA_COMPLETE");
    // "10" sorts before "2"; each file from the job's own folder.
    const std::string stage = fota_job_stage(job());
    EXPECT_EQ(stage.rfind("/tmp/fotaStage/job-", 0), 0u);
    EXPECT_EQ(handed_over(),
              (std::vector<std::string>{"/images/ScrubController/update {\"filename\":\"" + stage + "/node10.bin\"}",
                                        "/images/IonyxWater/update {\"filename\":\"" + stage + "/node2.bin\"}"}));
    // The files stay for the machine application; the certificate and the package go.
    EXPECT_FALSE(root.exists(staged("pkg.zip")));
    EXPECT_FALSE(root.exists(staged("signing.crt")));
    EXPECT_EQ(root.read(staged("node10.bin")), node10);
    EXPECT_EQ(root.read(staged("node2.bin")), node2);
    EXPECT_FALSE(root.exists(staged("left-over.bin")));
    EXPECT_EQ(root.read("/tmp/fotaStage/other-job.bin"), "not this job's"); // a job removes only its own
    for (const std::string &folder : {std::string(FOTA_STAGE), stage}) {
        struct stat info {};
        ASSERT_EQ(lstat(root.path(folder).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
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

// A job is known by its document: handed over again (the full twin at every connect still carries
// the last one) a job that ended is not run again, also by the executor of a later run.
TEST_F(Job_Fixture, AJobThatEndedIsNotRunAgain)
{
    run(job());
    ASSERT_EQ(recorder.last()["Status"], "FOTA_STATUS_SUCCESS");
    const size_t reports = recorder.all().size();
    const size_t posts = handed_over().size();
    run(job());
    EXPECT_EQ(recorder.all().size(), reports);
    EXPECT_EQ(handed_over().size(), posts);
    EXPECT_TRUE(log.contains(LOG_INFO, "fota: Job <" + fota_job_id(job()) +
                                           "> ended already <FOTA_STATUS_SUCCESS>, not run again"));
    EXPECT_EQ(nlohmann::json::parse(state.keys[FOTA_DONE_KEY]),
              nlohmann::json::array({{{"id", fota_job_id(job())}, {"status", "FOTA_STATUS_SUCCESS"}}}));

    Status_Recorder later;
    Device_FOTA restarted{nullptr, &image_writer, &time, &images, &state};
    restarted.run_job(job().dump(), &later);
    EXPECT_TRUE(later.all().empty());
    EXPECT_EQ(handed_over().size(), posts);

    // A failed job is an ended one too; another document is another job.
    nlohmann::json failing = job();
    failing["fileSource"]["size"] = 1;
    run(failing);
    ASSERT_NE(recorder.last()["Status"], "FOTA_STATUS_SUCCESS");
    const size_t after_failure = recorder.all().size();
    run(failing);
    EXPECT_EQ(recorder.all().size(), after_failure);
}

// After a quick restart the interrupted job is not resumed: it ends as failed where the cloud sees
// it, and is not run when the twin hands it over again.
TEST_F(Job_Fixture, AJobDiscardedAtAQuickRestartEndsFailedAndIsNotRunLater)
{
    nlohmann::json stored = {{"doc", job()}};
    stored["doc"]["partialFile"] = staged("pkg.zip");
    state.keys[FOTA_STATE_KEY] = stored.dump();
    fota.discard_stored_job(&recorder);
    EXPECT_EQ(recorder.last()["Status"], "FOTA_STATUS_FAILED");
    EXPECT_EQ(recorder.last()["StatusDetail"], "FOTA_STATUS_DETAIL_DISCARDED_AT_RESTART");
    const size_t reports = recorder.all().size();
    run(job());
    EXPECT_EQ(recorder.all().size(), reports);
    EXPECT_TRUE(handed_over().empty());
}

// A job is stored as the twin takes it in, before any step of its own: a start after a kill
// before its first transfer resumes it, a quick restart ends it where the cloud sees it. When a
// job ends, the one waiting next takes its place in the store; with none waiting, nothing is left
// to resume, also of a job handed over again after it ended.
TEST_F(Job_Fixture, AJobIsKeptFromItsHandOverToItsEnd)
{
    state.keys.erase(FOTA_STATE_KEY);
    fota.keep_job(job().dump());
    ASSERT_EQ(nlohmann::json::parse(state.keys[FOTA_STATE_KEY]), nlohmann::json({{"doc", job()}}));
    {
        Status_Recorder later;
        Device_FOTA restarted{nullptr, &image_writer, &time, &images, &state};
        restarted.discard_stored_job(&later);
        EXPECT_EQ(later.last()["StatusDetail"], "FOTA_STATUS_DETAIL_DISCARDED_AT_RESTART");
    }

    // Another job taken in while one runs keeps its record past the running one's end.
    nlohmann::json next = job();
    next.erase("packageName");
    state.keys.erase(FOTA_DONE_KEY);
    Device_FOTA executor{nullptr, &image_writer, &time, &images, &state};
    executor.keep_job(job().dump());
    executor.keep_job(next.dump());
    executor.hand_over(next.dump());
    executor.run_job(job().dump(), &recorder);
    ASSERT_EQ(recorder.last()["Status"], "FOTA_STATUS_SUCCESS");
    EXPECT_EQ(nlohmann::json::parse(state.keys[FOTA_STATE_KEY]), nlohmann::json({{"doc", next}}));
    executor.pending_job.clear();
    executor.run_job(next.dump(), &recorder); // fails its checks (no package name)
    ASSERT_EQ(recorder.last()["StatusDetail"], "FOTA_STATUS_DETAIL_NO_PACKAGENAME");
    EXPECT_EQ(state.keys.count(FOTA_STATE_KEY), 0u);

    // Handed over again after it ended: not run, and nothing left that a quick restart would end.
    executor.keep_job(job().dump());
    const size_t reports = recorder.all().size();
    executor.run_job(job().dump(), &recorder);
    EXPECT_EQ(state.keys.count(FOTA_STATE_KEY), 0u);
    state.keys[FOTA_STATE_KEY] = nlohmann::json({{"doc", job()}}).dump();
    Device_FOTA restarted{nullptr, &image_writer, &time, &images, &state};
    restarted.discard_stored_job(&recorder);
    EXPECT_EQ(recorder.all().size(), reports);
}

// A job removes only what is its own: the files of an earlier job stay while the machine
// application still has one of its images queued (or applying), and go once none waits.
TEST_F(Job_Fixture, ASecondJobLeavesTheFilesOfAnImageStillQueued)
{
    run(job());
    ASSERT_EQ(recorder.last()["Status"], "FOTA_STATUS_SUCCESS");
    const std::string first = fota_job_stage(job());
    // A job that ended before its hand-over (its folder left by a restart of the agent).
    root.write("/tmp/fotaStage/job-00000000000000aa/node.bin", "of a job cut short");

    // The second job while the first's ScrubController image waits for the charger.
    images_are({{"ScrubController", "queued"}});
    make_package({{"abw.bin", "battery watering firmware"}});
    nlohmann::json second = job();
    second["files"] = {{"0",
                        {{"fileName", "abw.bin"},
                         {"checksum", {{"inline", {{"value", fota_test_sha256("battery watering firmware")}}}}},
                         {"imageModule", "BatteryWatering"}}}};
    Status_Recorder reports;
    fota.run_job(second.dump(), &reports);
    ASSERT_EQ(reports.last()["Status"], "FOTA_STATUS_SUCCESS");
    EXPECT_EQ(root.read(first + "/node10.bin"), node10); // the queued image's file, whole
    EXPECT_EQ(root.read(first + "/node2.bin"), node2);   // the same job's: its folder stays whole
    EXPECT_FALSE(root.exists("/tmp/fotaStage/job-00000000000000aa"));
    EXPECT_EQ(root.read(fota_job_stage(second) + "/abw.bin"), "battery watering firmware");

    // Once nothing waits, the next job removes the earlier jobs' folders.
    images_are({});
    make_package({{"node2.bin", node2}});
    Status_Recorder third;
    fota.run_job(job().dump(), &third);
    EXPECT_EQ(third.last()["Status"], "FOTA_STATUS_FAILED"); // the fixture's job names two files
    EXPECT_EQ(job_folders(), std::vector<std::string>{});
}

// The names in the stage (recursively, as paths below it), sorted.
std::vector<std::string> stage_listing(TempBoardRoot &root)
{
    std::vector<std::string> names;
    std::error_code error;
    const std::string stage = root.path(FOTA_STAGE);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(stage, error)) {
        names.push_back(entry.path().lexically_relative(stage).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Of a job that ended, only what the machine application took stays, with the record of its
// images, while one of them is queued or applying; the firmware thread's sweeps (at its start, for
// what an earlier run left, and at each image change the machine application announces) remove
// the rest once none waits. Without the image list nothing is removed.
TEST_F(Job_Fixture, WhatAJobLeavesGoesOnceNoneOfItsImagesWaits)
{
    images_are({{"ScrubController", "queued"}, {"IonyxWater", "applying"}});
    run(job());
    ASSERT_EQ(recorder.last()["Status"], "FOTA_STATUS_SUCCESS");
    const std::string id = fota_job_id(job());
    std::vector<std::string> handed = {id, id + "/node10.bin", id + "/node2.bin", id + ".images"};
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ(stage_listing(root), handed);
    EXPECT_EQ(root.read("/tmp/fotaStage/" + id + ".images"), "ScrubController\nIonyxWater\n");

    const struct {
        std::map<std::string, std::string> images;
        bool readable;
    } waiting[] = {
        {{{"ScrubController", "queued"}}, true},
        {{{"IonyxWater", "applying"}}, true},
        {{{"IonyxWater", "queued"}, {"BatteryWatering", "ok"}}, true},
        {{}, false}, // the machine application does not answer
    };
    for (const auto &row : waiting) {
        images_are(row.images);
        if (!row.readable) {
            images.answer(-1, "");
        }
        fota.sweep_stage();
        EXPECT_EQ(stage_listing(root), handed) << row.images.size() << row.readable;
    }

    // What an earlier run left: a job cut short (no record), a parked package, a record alone.
    root.write("/tmp/fotaStage/job-00000000000000aa/part.bin", "cut short");
    root.write("/tmp/fotaStage/job-00000000000000bb.partial", "parked");
    root.write("/tmp/fotaStage/job-00000000000000cc.images", "CellModem\n");
    root.write("/tmp/fotaStage/abw.bin", "not a job's"); // staged by another hand: never touched
    images_are({{"ScrubController", "queued"}});
    log.clear();
    ASSERT_TRUE(fota.start(&recorder));
    ASSERT_TRUE(log.wait_for(LOG_DEBUG, "fota: Stage swept, the files of 1 jobs kept for the machine application"));
    for (const char *gone : {"job-00000000000000aa", "job-00000000000000bb", "job-00000000000000cc"}) {
        EXPECT_TRUE(log.contains(LOG_INFO, std::string("fota: Removed what job <") + gone + "> left in the stage"));
    }
    std::vector<std::string> expected = handed;
    expected.push_back("abw.bin");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stage_listing(root), expected);

    // The image is installed: the machine application announces the change.
    images_are({{"ScrubController", "pending keycycle"}});
    Fota_Stage_Sweep announce(&fota);
    announce.update(nullptr, nullptr);
    ASSERT_TRUE(log.wait_for(LOG_INFO, "fota: Removed what job <" + id + "> left in the stage"));
    ASSERT_TRUE(log.wait_for(LOG_DEBUG, "fota: Stage swept, the files of 0 jobs kept for the machine application"));
    EXPECT_EQ(stage_listing(root), std::vector<std::string>{"abw.bin"});
}

// A job that fails removes what it unpacked; a file it already handed over stays for the machine
// application, which has it queued.
TEST_F(Job_Fixture, AFailedJobRemovesWhatItUnpackedButNotWhatItHandedOver)
{
    // The machine application takes the first file and refuses the second.
    service.script({Stub_Answer::reply(200, R"({"error":null,"data":"OK"})"),
                    Stub_Answer::reply(404, R"({"error":"cannot queue update","data":null})")});
    run(job());
    EXPECT_EQ(recorder.last()["StatusDetail"], "FOTA_STATUS_DETAIL_INFORM_FAILED");
    EXPECT_EQ(root.read(staged("node10.bin")), node10);
    for (const char *file : {"node2.bin", "pkg.zip", "signing.crt"}) {
        EXPECT_FALSE(root.exists(staged(file))) << file;
    }
}

// What the archive may not hold ends the job before anything of it is handed over, with nothing
// of it left in the stage and no log line made by a name.
TEST_F(Job_Fixture, APackageThatMayNotBeUnpackedIsRefusedWhole)
{
    // Entries that each declare almost 4 GiB, enough of them to pass the free space of the stage's
    // file system (with the setting far above it).
    struct statvfs space {};
    ASSERT_EQ(statvfs(root.path("/tmp").c_str(), &space), 0);
    const uint64_t free_bytes = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
    const size_t fillers = static_cast<size_t>(free_bytes / 0xFFFFFFF0u) + 2;
    auto free_space_filler = [&] {
        Entries entries;
        for (size_t i = 0; i < fillers; ++i) {
            entries.push_back({"e" + std::to_string(i) + ".bin", "x"});
        }
        return entries;
    };
    auto free_space_patch = [&](std::string &zip) {
        for (size_t i = 0; i < fillers; ++i) {
            ASSERT_TRUE(set_declared_size(zip, "e" + std::to_string(i) + ".bin", 0xFFFFFFF0u));
        }
    };
    const struct {
        const char *name;
        Entries entries;
        std::function<void(std::string &)> patch;
        std::string settings;
        std::string logged;
    } rows[] = {
        {"a bomb of 1 GiB (beyond the default limit)", {{"node10.bin", node10}, {"node2.bin", node2}},
         [](std::string &zip) { ASSERT_TRUE(set_declared_size(zip, "node2.bin", 1u << 30)); }, "",
         "Entry <node2.bin> refused: the entries declare more than the limit of 536870912 bytes"},
        {"more than the stage's free space", free_space_filler(), free_space_patch, R"({"fota_unpack_max_bytes": 9000000000000000000})",
         "the entries declare more than the limit of"},
        {"an entry that holds more than it declares", {{"node10.bin", node10}, {"node2.bin", node2}},
         [](std::string &zip) { ASSERT_TRUE(set_declared_size(zip, "node2.bin", 5)); }, "",
         "Entry <node2.bin> holds more than its declared 5 bytes"},
        {"the same name in two folders", {{"a/node10.bin", node10}, {"b/node10.bin", node2}}, nullptr, "",
         "Entry <b/node10.bin> refused: another entry has the file name <node10.bin>"},
        {"a newline in a name", {{"node10.bin", node10}, {"node2.bin\nfota: Complete.", node2}}, nullptr, "",
         "Entry <node2.bin\\x0afota: Complete.> refused: its name holds a control character"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        root.write("/mnt/data/ZenloConfig.json", row.settings.empty() ? "{}" : row.settings);
        std::string zip = root.path("/pkg-build.zip");
        ASSERT_TRUE(write_zip(zip, row.entries));
        package = read_host_file(zip);
        if (row.patch) {
            row.patch(package);
        }
        package_signature = fota_test_sign(pki.signer_key, package);
        server.put("/pkg.zip", package);
        log.clear();
        Status_Recorder reports;
        fota.run_job(job().dump(), &reports);
        EXPECT_EQ(reports.last()["StatusDetail"], "FOTA_STATUS_DETAIL_UNZIP_PKG_FAILED");
        EXPECT_TRUE(handed_over().empty());
        EXPECT_FALSE(root.exists(fota_job_stage(job())));
        bool logged = false;
        for (const std::string &text : log.texts()) {
            logged = logged || text.find(row.logged) != std::string::npos;
            EXPECT_EQ(text.find_first_of("\n\r"), std::string::npos) << text;
            EXPECT_NE(text, "fota: Complete.");
        }
        EXPECT_TRUE(logged) << ::testing::PrintToString(log.texts());
        const nlohmann::json lines = reports.last()["fotaLog"];
        for (const auto &line : lines.items()) {
            EXPECT_EQ(line.value().get<std::string>().find('\n'), std::string::npos) << line.value();
        }
    }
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
    // Nothing of the job is left, its folder neither.
    EXPECT_FALSE(root.exists(fota_job_stage(document)));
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
        // The same document in several rows: each row is a board that has not run it yet.
        state.keys.erase(FOTA_DONE_KEY);
        Device_FOTA executor{nullptr, &image_writer, &time, &images, &state};
        Status_Recorder reports;
        executor.run_job(document.dump(), &reports);
        EXPECT_EQ(reports.last()["Status"], "FOTA_STATUS_FAILED");
        EXPECT_EQ(reports.last()["StatusDetailCode"], row.detail);
        EXPECT_TRUE(handed_over().empty());
        EXPECT_FALSE(root.exists(fota_job_stage(document)));
        EXPECT_EQ(state.keys.count(FOTA_STATE_KEY), 0u);
    }
}

TEST_F(Job_Fixture, RestoredJobDownloadsOnlyTheMissingBytes)
{
    nlohmann::json document = job();
    document["partialFile"] = staged("pkg.zip");
    root.write(staged("pkg.zip"), package.substr(0, 100));
    root.write(staged("other.bin"), "removed with the job's folder");
    fota.restore_job(document.dump());
    EXPECT_TRUE(fota.job_pending());

    std::thread runner([this] { fota.run(&recorder); });
    ASSERT_TRUE(log.wait_for(LOG_INFO, "fota: Complete."));
    fota.stop();
    runner.join();

    EXPECT_EQ(server.ranges("/pkg.zip"), (std::vector<std::string>{"bytes=100-"}));
    EXPECT_FALSE(root.exists(staged("other.bin")));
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
    EXPECT_TRUE(log.contains(LOG_ERR, "fota: Failed to created fota staging directory <" + fota_job_stage(job()) + ">!"));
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
    root.write(FOTA_TRUSTED_CAS, read_host_file(cloud_files.tls_ca_file()));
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
    const nlohmann::json job = cloud_files.make_job(root.path("/cloud/node2.bin"), "ScrubController", false, &error);
    EXPECT_EQ(job["fileSource"]["presign"].get<std::string>().rfind("https://127.0.0.1:", 0), 0u);
    fota.run_job(job.dump(), &good);
    EXPECT_EQ(good.last()["Status"], "FOTA_STATUS_SUCCESS");
    ASSERT_EQ(service.request_count(), 1u);
    EXPECT_EQ(service.requests()[0].body, "{\"filename\":\"" + fota_job_stage(job) + "/node2.bin\"}");
    EXPECT_EQ(root.read(fota_job_stage(job) + "/node2.bin"), "scrub controller firmware");

    Status_Recorder tampered;
    fota.run_job(cloud_files.make_job(root.path("/cloud/node2.bin"), "ScrubController", true, &error).dump(),
                 &tampered);
    EXPECT_EQ(tampered.last()["StatusDetail"], "FOTA_STATUS_DETAIL_PKG_SIGNATURE_FAILED");
    EXPECT_EQ(service.request_count(), 1u);
}

} // namespace
