#include "device_fota.h"

#include "agent_fixtures.h"
#include "exp_backoff.h"
#include "fota_fixtures.h"
#include "status_vocabulary.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sys/stat.h>

namespace {

std::string bytes_of(size_t count)
{
    std::string data;
    for (size_t i = 0; i < count; ++i) {
        data += static_cast<char>('a' + i % 26);
    }
    return data;
}

int count_of(const std::vector<int> &details, int detail)
{
    return static_cast<int>(std::count(details.begin(), details.end(), detail));
}

struct Download_Fixture : ::testing::Test {
    TempBoardRoot root;
    LogCapture log;
    Fake_Clock clock; // the pauses between attempts pass on it
    Exp_Backoff pauses{FOTA_RETRY_INITIAL_S, FOTA_RETRY_MAX_S, BACKOFF_CAP_AT_MAX}; // 2, 4, 8 ... 120 s
    Fota_File_Server server;
    Fixed_Time time;
    Fixed_Reader images; // the machine application is not asked here: every read fails at once
    Memory_State state;
    Status_Recorder recorder;
    Device_FOTA fota{nullptr, nullptr, &time, &images, &state};
    const std::string content = bytes_of(1000);
    const std::string package = "/tmp/fotaStage/pkg.zip";

    Download_Fixture()
    {
        fota.download_backoff = &pauses;
        server.trust(root);
        make_dirs(root.path(FOTA_STAGE));
        chmod(root.path(FOTA_STAGE).c_str(), 0700);
        server.put("/pkg.zip", content);
        server.put("/signing.crt", "certificate");
    }

    nlohmann::json job(const std::string &package_url, nlohmann::json size)
    {
        return {{"packageName", "pkg.zip"},
                {"certName", "signing.crt"},
                {"fileSource", {{"presign", package_url}, {"size", size}}},
                {"certSource", {{"presign", server.url("/signing.crt") + "?sig=cert-secret"}}}};
    }
    nlohmann::json job() { return job(server.url("/pkg.zip") + "?sig=secret", content.size()); }
};

TEST_F(Download_Fixture, CertificateDownloadsWithoutResumeState)
{
    EXPECT_EQ(fota.download(FOTA_STAGE, job(), &recorder, "cert"), 0);
    EXPECT_EQ(root.read("/tmp/fotaStage/signing.crt"), "certificate");
    std::vector<int> details = recorder.details();
    details.erase(std::remove(details.begin(), details.end(), FOTA_STATUS_DETAIL_DOWNLOAD_PROGRESS), details.end());
    EXPECT_EQ(details, (std::vector<int>{FOTA_STATUS_DETAIL_DOWNLOAD_CERT, FOTA_STATUS_DETAIL_CERT_COMPLETE}));
    EXPECT_EQ(recorder.last()["fotaLog"]["1"], "2026-12-14T21:00:00Z Cert download completed. 11 bytes");
    EXPECT_EQ(state.writes, 0);
    EXPECT_TRUE(log.contains(LOG_INFO, "fota: cert Downloaded 11 bytes"));
}

TEST_F(Download_Fixture, CutAt40PercentResumesWithARange)
{
    server.cut_next("/pkg.zip", 400);
    EXPECT_EQ(fota.download(FOTA_STAGE, job(), &recorder, "package"), 0);
    EXPECT_EQ(root.read(package), content);
    EXPECT_EQ(server.ranges("/pkg.zip"), (std::vector<std::string>{"", "bytes=400-"}));
    std::vector<int> details = recorder.details();
    EXPECT_EQ(count_of(details, FOTA_STATUS_DETAIL_PKG_RETRY), 1);
    EXPECT_EQ(details.back(), FOTA_STATUS_DETAIL_PKG_DOWNLOADED);
    EXPECT_TRUE(log.contains(LOG_ERR, "Retry download, 149 attempts remain. Curl code 18."));

    // Saved before each transfer, with the partial file named, for a restart.
    nlohmann::json saved = nlohmann::json::parse(state.keys.at(FOTA_STATE_KEY));
    EXPECT_EQ(saved["doc"]["partialFile"], package);
    EXPECT_EQ(saved["doc"]["packageName"], "pkg.zip");
    EXPECT_EQ(state.writes, 2);
}

TEST_F(Download_Fixture, StartsFromTheBytesOnDisk)
{
    struct Row {
        const char *name;
        size_t on_disk;
        std::string range;
    };
    const Row rows[] = {
        {"a part", 600, "bytes=600-"},
        {"the whole file (416)", 1000, "bytes=1000-"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        root.write(package, content.substr(0, row.on_disk));
        size_t before = server.ranges("/pkg.zip").size();
        Status_Recorder reports;
        EXPECT_EQ(fota.download(FOTA_STAGE, job(), &reports, "package"), 0);
        EXPECT_EQ(root.read(package), content);
        std::vector<std::string> ranges = server.ranges("/pkg.zip");
        ASSERT_EQ(ranges.size(), before + 1);
        EXPECT_EQ(ranges.back(), row.range);
    }
}

TEST_F(Download_Fixture, NonSuccessStatusFailsTheAttemptAndWritesNothing)
{
    server.script("/pkg.zip", Fota_File_Server::reply(503, "service busy, try later"));
    EXPECT_EQ(fota.download(FOTA_STAGE, job(), &recorder, "package"), 0);
    EXPECT_EQ(root.read(package), content);
    std::vector<int> details = recorder.details();
    EXPECT_EQ(count_of(details, FOTA_STATUS_DETAIL_HTTP_CODE), 1);
    EXPECT_EQ(count_of(details, FOTA_STATUS_DETAIL_PKG_RETRY), 1);
    EXPECT_TRUE(log.contains(LOG_INFO, "fota: Received non 2XX http code 503"));
    nlohmann::json last = recorder.last();
    EXPECT_EQ(last["fotaLog"]["1"], "2026-12-14T21:00:00Z Received non 2XX http code. Http code <503>");
}

TEST_F(Download_Fixture, NonSuccessWhileResumingKeepsThePart)
{
    root.write(package, content.substr(0, 300));
    server.script("/pkg.zip", Fota_File_Server::reply(500, "oops"));
    EXPECT_EQ(fota.download(FOTA_STAGE, job(), &recorder, "package"), 0);
    EXPECT_EQ(root.read(package), content);
    EXPECT_EQ(server.ranges("/pkg.zip"), (std::vector<std::string>{"bytes=300-", "bytes=300-"}));
}

TEST_F(Download_Fixture, WholeAnswerToARangeStartsTheFileAgain)
{
    root.write(package, std::string(300, 'X')); // not even the right bytes
    server.ignore_ranges("/pkg.zip");
    EXPECT_EQ(fota.download(FOTA_STAGE, job(), &recorder, "package"), 0);
    EXPECT_EQ(root.read(package), content);
    EXPECT_EQ(server.ranges("/pkg.zip"), (std::vector<std::string>{"bytes=300-", ""}));
}

TEST_F(Download_Fixture, MalformedOrPlainUrlsAreNotRetried)
{
    // Only HTTPS is taken: a plain URL never reaches its server, however good the file behind it.
    const std::string plain = "http" + server.base_url().substr(5) + "/pkg.zip";
    const struct {
        const char *name;
        std::string url;
        std::string shown;
    } rows[] = {
        {"malformed", "https://bad host/pkg.zip?sig=secret", "https://bad host/pkg.zip"},
        {"plain HTTP", plain + "?sig=secret", plain},
        {"another protocol", "ftp://127.0.0.1/pkg.zip?sig=secret", "ftp://127.0.0.1/pkg.zip"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Status_Recorder reports;
        EXPECT_EQ(fota.download(FOTA_STAGE, job(row.url, 1000), &reports, "package"), -1);
        EXPECT_EQ(count_of(reports.details(), FOTA_STATUS_DETAIL_PKG_RETRY), 0);
        EXPECT_EQ(reports.details().back(), FOTA_STATUS_DETAIL_BAD_PACKAGE_URL);
        const nlohmann::json lines = reports.last()["fotaLog"];
        EXPECT_EQ(lines[std::to_string(lines.size() - 1)],
                  "2026-12-14T21:00:00Z Curl reports bad url for package. URL <" + row.shown + ">");
        EXPECT_TRUE(log.contains(LOG_INFO, "fota: Bad package url <" + row.shown + ">."));
    }
    EXPECT_EQ(server.request_count(), 0u);
    for (const std::string &text : log.texts()) {
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

TEST_F(Download_Fixture, EveryFailedAttemptIsFollowedByAPause)
{
    // One failed attempt, then the file: a pause of the back-off's first step (2 s) between them.
    const struct {
        const char *name;
        std::function<void()> fail_once;
    } rows[] = {
        {"forbidden", [&] { server.script("/pkg.zip", Fota_File_Server::reply(403, "signature expired")); }},
        {"server error", [&] { server.script("/pkg.zip", Fota_File_Server::reply(503, "busy")); }},
        {"a transfer cut short", [&] { server.cut_next("/pkg.zip", 300); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(root.path(package).c_str());
        row.fail_once();
        const uint64_t start = clock.seconds();
        Status_Recorder reports;
        EXPECT_EQ(fota.download(FOTA_STAGE, job(), &reports, "package"), 0);
        EXPECT_EQ(count_of(reports.details(), FOTA_STATUS_DETAIL_PKG_RETRY), 1);
        EXPECT_EQ(clock.seconds() - start, 2u);
        EXPECT_EQ(root.read(package), content);
    }
}

TEST_F(Download_Fixture, AServerTheBoardDoesNotTrustIsNeverRead)
{
    Fota_File_Server stranger; // its CA is not among the board's
    stranger.put("/pkg.zip", content);
    EXPECT_EQ(fota.download(FOTA_STAGE, job(stranger.url("/pkg.zip"), content.size()), &recorder, "package"), -1);
    EXPECT_EQ(recorder.details().back(), FOTA_STATUS_DETAIL_PKG_RETRY_FAILED);
    EXPECT_TRUE(log.contains(LOG_ERR, "Retry download, 149 attempts remain. Curl code 60."));
    EXPECT_EQ(root.read(package), "");
}

TEST_F(Download_Fixture, ADownloadStopsWhenItPassesItsCap)
{
    const std::string larger = bytes_of(1500);
    root.write("/mnt/data/ZenloConfig.json", R"({"fota_download_max_bytes": 100})");
    const struct {
        const char *name;
        std::string kind;
        std::string served;   // what the server has
        size_t on_disk;       // what the file held before
        int64_t declared;     // the package's size
        int result;
        size_t requests;
        std::string limit;    // the cap in the report, "" when it passed
    } rows[] = {
        {"a package larger than declared, its length announced", "package", larger, 0, 1000, -1, 1, "1000"},
        {"a resumed package whose rest passes the declared size", "package", larger, 600, 1000, -1, 1, "1000"},
        {"a package of exactly the declared size", "package", content, 0, 1000, 0, 1, ""},
        {"a certificate beyond the setting", "cert", bytes_of(101), 0, 0, -1, 1, "100"},
        {"a certificate of exactly the setting", "cert", bytes_of(100), 0, 0, 0, 1, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = row.kind == "cert" ? "/tmp/fotaStage/signing.crt" : package;
        const std::string served_path = row.kind == "cert" ? "/signing.crt" : "/pkg.zip";
        root.write(file, larger.substr(0, row.on_disk));
        server.put(served_path, row.served);
        size_t before = server.request_count();
        Status_Recorder reports;
        EXPECT_EQ(fota.download(FOTA_STAGE, job(server.url("/pkg.zip"), row.declared), &reports, row.kind), row.result);
        EXPECT_EQ(server.request_count() - before, row.requests); // never tried again
        if (row.result != 0) {
            EXPECT_EQ(reports.details().back(), FOTA_STATUS_DETAIL_PKG_SIZE_MISMATCH);
            EXPECT_EQ(reports.last()["fotaLog"][std::to_string(reports.last()["fotaLog"].size() - 1)],
                      "2026-12-14T21:00:00Z " + fota_status_detail_message(FOTA_STATUS_DETAIL_PKG_SIZE_MISMATCH) +
                          " Download passed its limit of " + row.limit + " bytes");
            EXPECT_LE(root.read(file).size(), static_cast<size_t>(std::stoll(row.limit)));
        } else {
            EXPECT_EQ(root.read(file), row.served);
        }
    }
    server.put("/pkg.zip", content);
    server.put("/signing.crt", "certificate");
}

TEST_F(Download_Fixture, UnreachableHostSpendsTheBudget)
{
    const uint64_t start = clock.seconds();
    Dead_Port dead;
    const std::string url = "https://127.0.0.1:" + std::to_string(dead.port()) + "/pkg.zip";
    EXPECT_EQ(fota.download(FOTA_STAGE, job(url, 1000), &recorder, "package"), -1);

    std::vector<int> details = recorder.details();
    EXPECT_EQ(count_of(details, FOTA_STATUS_DETAIL_PKG_RETRY), 149);
    EXPECT_EQ(details.back(), FOTA_STATUS_DETAIL_PKG_RETRY_FAILED);
    // A pause after every failed attempt but the last: 2, 4 ... 64 s, then 120 s for the other 143.
    EXPECT_EQ(clock.seconds() - start, 2u + 4 + 8 + 16 + 32 + 64 + 143u * 120u);
    EXPECT_EQ(state.writes, 150);
    EXPECT_TRUE(log.contains(LOG_ERR, "Retry download, 149 attempts remain. Curl code 7."));
    EXPECT_TRUE(log.contains(LOG_ERR, "Retry download, 1 attempts remain. Curl code 7."));
    EXPECT_TRUE(log.contains(LOG_ERR, "fota: Package download; curl error: Couldn't connect to server. Curl code 7 "));
    nlohmann::json last = recorder.last();
    EXPECT_EQ(last["DownloadRetries"], "Retry download, 1 attempts remain. Curl code <7>");
    EXPECT_EQ(last["StatusDetail"], "FOTA_STATUS_DETAIL_PKG_RETRY_FAILED");
}

TEST_F(Download_Fixture, SizeChecks)
{
    struct Row {
        const char *name;
        nlohmann::json size;
        int result;
        int last_detail;
        size_t requests;
    };
    const Row rows[] = {
        {"one byte more expected", 1001, -1, FOTA_STATUS_DETAIL_PKG_SIZE_MISMATCH, 1},
        {"size as text", "1000", -1, FOTA_STATUS_DETAIL_NO_PKG_SIZE, 0},
        {"size as a floating number", 1000.0, 0, FOTA_STATUS_DETAIL_PKG_DOWNLOADED, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(root.path(package).c_str());
        size_t before = server.ranges("/pkg.zip").size();
        Status_Recorder reports;
        EXPECT_EQ(fota.download(FOTA_STAGE, job(server.url("/pkg.zip"), row.size), &reports, "package"), row.result);
        EXPECT_EQ(reports.details().back(), row.last_detail);
        EXPECT_EQ(server.ranges("/pkg.zip").size() - before, row.requests);
    }
    EXPECT_TRUE(log.contains(LOG_INFO, "fota: Package size mismatch. Downloaded 1000 bytes, expected 1001 bytes"));
    EXPECT_TRUE(log.contains(LOG_ERR, "fota: download package failed, no package size"));
}

TEST_F(Download_Fixture, MissingSourceOrUnwritableFile)
{
    nlohmann::json no_presign = job();
    no_presign["certSource"].erase("presign");
    EXPECT_EQ(fota.download(FOTA_STAGE, no_presign, &recorder, "cert"), -1);
    EXPECT_EQ(recorder.details().back(), FOTA_STATUS_DETAIL_CERT_URL);

    // A link planted in the stage is not written through.
    symlink(root.path("/etc/target").c_str(), root.path("/tmp/fotaStage/signing.crt").c_str());
    EXPECT_EQ(fota.download(FOTA_STAGE, job(), &recorder, "cert"), -1);
    EXPECT_EQ(recorder.details().back(), FOTA_STATUS_DETAIL_CERT_FILE_PTR);
    EXPECT_FALSE(root.exists("/etc/target"));
    EXPECT_TRUE(log.contains(LOG_ERR, "Couldn't create a file pointer"));
}

// libcurl's transfer information of a download cut at 40 % and resumed, on the fake clock.
TEST(Progress, ThrottledAndCountingAcrossTransfers)
{
    LogCapture log;
    Fake_Clock clock(1000);
    std::vector<std::string> reported;
    std::function<void(const std::string &)> reporter = [&](const std::string &text) { reported.push_back(text); };
    fota_progress_reset();

    fota_progress_callback(&reporter, 0, 0, 0, 0);
    fota_progress_callback(&reporter, 1000, 100, 0, 0); // the first report, 10 %
    fota_progress_callback(&reporter, 1000, 200, 0, 0); // too soon
    clock_Fake_Advance_ns(31ull * 1000000000ull);
    fota_progress_callback(&reporter, 1000, 400, 0, 0); // 40 %, 31 s later
    // The second transfer asks for the rest: its own total and counts from 0.
    fota_progress_callback(&reporter, 0, 0, 0, 0);
    fota_progress_callback(&reporter, 600, 100, 0, 0);
    clock_Fake_Advance_ns(31ull * 1000000000ull);
    fota_progress_callback(&reporter, 600, 300, 0, 0);
    clock_Fake_Advance_ns(31ull * 1000000000ull);
    fota_progress_callback(&reporter, 600, 300, 0, 0); // no higher percentage
    clock_Fake_Advance_ns(301ull * 1000000000ull);
    fota_progress_callback(&reporter, 600, 300, 0, 0); // but after 300 s it is told again

    EXPECT_EQ(reported, (std::vector<std::string>{"<%10> <100 bytes>", "<%40> <400 bytes>", "<%70> <700 bytes>",
                                                  "<%70> <700 bytes>"}));
    EXPECT_TRUE(log.contains(LOG_ERR, "fota: progress %70 callback says externalTotal <1000>, dl_so_far <700>, "
                                      "ultotal <0>, ulnow <0>"));
}

TEST(Progress, NoLengthNoReport)
{
    Fake_Clock clock(1000);
    int reports = 0;
    std::function<void(const std::string &)> reporter = [&](const std::string &) { reports += 1; };
    fota_progress_reset();
    for (int i = 0; i < 5; ++i) {
        fota_progress_callback(&reporter, 0, 100 * i, 0, 0);
        clock_Fake_Advance_ns(400ull * 1000000000ull);
    }
    EXPECT_EQ(reports, 0);
}

} // namespace
