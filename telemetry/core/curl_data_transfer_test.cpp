/*
 * Runs the transfers against stub servers and compares what the caller gets (code, response, log
 * lines) with what the server received. A test first tells its stub how to answer, then makes the
 * calls, and then reads the recorded requests. Web_Stub stands behind the plain requests and the
 * whole-file PUT, Share_Stub behind the file share. Where a failure is planned, its position is
 * counted in requests, so the expected totals follow from the retry loop in write_share_ranges.
 */
#include "curl_data_transfer.h"

#include "agent_fixtures.h"
#include "share_stub.h"
#include "testsupport.h"
#include "web_stub.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace {

// The size is the seed, and the generator's sequence is fixed by the standard, so a failing test
// sees the same bytes on the next run.
std::string random_bytes(size_t size)
{
    std::mt19937 generator(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (auto &byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

TEST(CurlDataTransfer, GetAndPostCarryBodyAndContentType)
{
    TempBoardRoot root;
    Web_Stub stub;
    // One answer for each of the three calls below, in this order. The first two carry error
    // statuses on purpose.
    stub.script({Stub_Answer::reply(404, "not here"), Stub_Answer::reply(500, R"({"error":"x"})"),
                 Stub_Answer::reply(200, "ok")});
    Curl_Data_Transfer curl;
    std::string response;

    // The HTTP status is not read: an answer with a body is a success.
    Data_Transfer *transfer = &curl;
    EXPECT_EQ(transfer->get(stub.address() + "/parameters", response), 0);
    EXPECT_EQ(response, "not here");
    // Needed between calls: send_body appends, so the next answer would otherwise follow "not
    // here" in the same string.
    response.clear();
    EXPECT_EQ(transfer->post(stub.address() + "/parameters/General/Serial/update", response, R"({"value":"A1"})"), 0);
    EXPECT_EQ(response, R"({"error":"x"})");
    response.clear();
    dW_Upload_Transfer *octets = &curl;
    // The explicit length 3 keeps the leading zero byte, at which a plain C string would end. The
    // check at the end of the test thus shows that a binary body is sent by its size.
    EXPECT_EQ(octets->post_file(stub.base_url() + "/bin", response, std::string("\x00\x01\xff", 3)), 0);
    EXPECT_EQ(response, "ok");

    auto requests = stub.requests();
    // An assertion, not an expectation: with fewer requests the indexing below would read past the
    // end of the vector.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/parameters");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/parameters/General/Serial/update");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].body, R"({"value":"A1"})");
    EXPECT_EQ(requests[2].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(requests[2].body, std::string("\x00\x01\xff", 3));
}

TEST(CurlDataTransfer, FailuresGiveTheLibraryCodeAndText)
{
    TempBoardRoot root;
    Dead_Port dead;
    Web_Stub stub;
    stub.script({Stub_Answer::drop()});
    LogCapture log;
    Curl_Data_Transfer curl;

    // Old text in the string shows that a failure replaces the response, while a success would
    // append to it.
    std::string response = "stale";
    // The address has no scheme, so this also takes local_service_url through its guess: the
    // result is a failed connection, not a refusal of the URL.
    EXPECT_EQ(curl.get("127.0.0.1:" + std::to_string(dead.port()) + "/parameters", response), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(response, curl_easy_strerror(CURLE_COULDNT_CONNECT));
    EXPECT_TRUE(log.contains(LOG_ERR, std::string("Curl get request failed: ") + response));

    response = "stale";
    // The peer closes the connection without sending a byte, which libcurl reports differently
    // from a refused connection.
    EXPECT_EQ(curl.post(stub.address() + "/pipe/telem_watchdog/main/update", response, "{}"), CURLE_GOT_NOTHING);
    EXPECT_EQ(response, curl_easy_strerror(CURLE_GOT_NOTHING));
    EXPECT_TRUE(log.contains(LOG_ERR, std::string("Curl post request failed: ") + response));
}

// A peer that takes the request and never answers is cut by the low-speed limit.
TEST(CurlDataTransfer, StalledPeerIsCutByTheTimeLimit)
{
    TempBoardRoot root;
    Web_Stub stub;
    stub.script({Stub_Answer::stall()});
    // Five seconds to connect, then fewer than 1 byte per second for 1 second: the call ends soon
    // after the stall begins, not after the default 30 seconds.
    Curl_Data_Transfer curl(Transfer_Limits{5, 1, 1});
    std::string response;
    EXPECT_EQ(curl.get(stub.address() + "/events", response), CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(response, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
}

TEST(CurlDataTransfer, UploadPutsTheWholeFile)
{
    TempBoardRoot root;
    // More than the 65536 bytes of a share range, so the single request of 70000 bytes checked
    // below shows that upload does not split its file.
    std::string content = random_bytes(70000);
    root.write("/tmp/histograms.zip", content);
    // The stub gets the board root here: upload accepts nothing but HTTPS, and the stub's
    // certificate has to pass against the authorities file that boardroot_Path finds.
    Web_Stub stub(root);
    stub.script({Stub_Answer::reply(200, "stored"), Stub_Answer::reply(201, "created")});
    LogCapture log;
    Curl_Data_Transfer curl;
    Upload_File *upload = &curl;
    std::string response;

    EXPECT_EQ(upload->upload(stub.base_url() + "/put/here", response, "/tmp/histograms.zip"), 0);
    EXPECT_TRUE(log.contains(LOG_INFO, "Curl upload file sent and processed"));
    // Any status but 200 fails the upload.
    EXPECT_EQ(upload->upload(stub.base_url() + "/put/here", response, "/tmp/histograms.zip"), CURLE_UPLOAD_FAILED);
    EXPECT_TRUE(log.contains(LOG_ERR, "Curl upload failed <201>"));

    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/put/here");
    EXPECT_EQ(requests[0].header("Content-Length"), "70000");
    // Compared inside EXPECT_TRUE, so a mismatch does not print 70000 random bytes, as EXPECT_EQ
    // would.
    EXPECT_TRUE(requests[0].body == content);

    response = "";
    EXPECT_EQ(upload->upload(stub.base_url() + "/put/here", response, "/tmp/missing.zip"), CURLE_READ_ERROR);
    EXPECT_EQ(response, curl_easy_strerror(CURLE_READ_ERROR));
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to open file for curl data transfer."));
    // Still the two requests from before: a missing file ends the upload before a handle is made.
    EXPECT_EQ(stub.request_count(), 2u);
}

// The share's file and range addresses: the name "testlog" and the file's last path component go
// in before the query; ranges put "comp=range&" at the query's start.
TEST(CurlDataTransfer, ShareAddresses)
{
    // The second case has several directories and shows that only the last component survives:
    // "/mnt/data/uploads/log_A1.zip" becomes "testlog/log_A1.zip".
    const struct {
        const char *local;
        const char *file_path;
    } cases[] = {
        {"/tmp/a.zip", "/share/logs/testlog/a.zip"},
        {"/mnt/data/uploads/log_A1.zip", "/share/logs/testlog/log_A1.zip"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.local);
        TempBoardRoot root;
        root.write(c.local, "abc");
        Share_Stub share(root);
        Curl_Data_Transfer curl;
        Azure_File_Service *service = &curl;
        std::string response = "untouched";
        ASSERT_EQ(service->upload_log(share.directory_url(), response, c.local), 0);
        EXPECT_EQ(response, "untouched");
        auto requests = share.requests();
        // Three bytes fit into one range, so the upload is the creation followed by a single range
        // request.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].target, std::string(c.file_path) + "?" + Share_Stub::signature);
        EXPECT_EQ(requests[1].target, std::string(c.file_path) + "?comp=range&" + Share_Stub::signature);
        EXPECT_EQ(share.file(c.file_path), "abc");
    }
}

// Files of 0, one range, one range and a byte, and several ranges: the create request and every
// range request with their headers in order, reassembled byte for byte by the share.
TEST(CurlDataTransfer, ShareRangesReassembleTheFile)
{
    // The sizes lie on the edges of the 65536-byte step. For 200000 bytes, three full ranges reach
    // 196608, and the remaining 3392 bytes make the last one, ending at 199999. An empty file is
    // created and gets no range.
    const struct {
        size_t size;
        std::vector<std::string> ranges; // x-ms-range of each request
        std::vector<std::string> lengths;
    } cases[] = {
        {0, {}, {}},
        {65536, {"bytes=0-65535"}, {"65536"}},
        {65537, {"bytes=0-65535", "bytes=65536-65536"}, {"65536", "1"}},
        {200000, {"bytes=0-65535", "bytes=65536-131071", "bytes=131072-196607", "bytes=196608-199999"},
         {"65536", "65536", "65536", "3392"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        TempBoardRoot root;
        std::string content = random_bytes(c.size);
        root.write("/tmp/log.zip", content);
        Share_Stub share(root);
        LogCapture log;
        Curl_Data_Transfer curl;
        std::string response;
        ASSERT_EQ(curl.upload_log(share.directory_url(), response, "/tmp/log.zip"), 0);
        EXPECT_TRUE(share.file("/share/logs/testlog/log.zip") == content);

        auto requests = share.requests();
        // The creation comes first, so range i is found at index 1 + i.
        ASSERT_EQ(requests.size(), 1 + c.ranges.size());
        const Stub_Request &create = requests[0];
        EXPECT_EQ(create.method, "PUT");
        std::vector<std::pair<std::string, std::string>> expected = {
            {"x-ms-type", "file"},
            {"x-ms-content-length", std::to_string(c.size)},
            {"x-ms-file-permission", "inherit"},
            {"x-ms-file-attributes", "none"},
            {"x-ms-file-creation-time", "now"},
            {"x-ms-file-last-write-time", "now"},
            {"Content-Length", "0"},
        };
        std::vector<std::pair<std::string, std::string>> sent;
        for (const auto &header : create.headers) {
            // Leaves out the headers that libcurl adds on its own, such as Host. The vectors are
            // then compared element by element, so the order of the headers counts as well as
            // their values.
            if (header.first.rfind("x-ms-", 0) == 0 || header.first == "Content-Length") {
                sent.push_back(header);
            }
        }
        EXPECT_EQ(sent, expected);
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            const Stub_Request &range = requests[1 + i];
            EXPECT_EQ(range.method, "PUT");
            EXPECT_EQ(range.header("x-ms-range"), c.ranges[i]);
            EXPECT_EQ(range.header("Content-Length"), c.lengths[i]);
            EXPECT_EQ(range.header("x-ms-write"), "update");
            EXPECT_EQ(range.header("Content-Type"), "application/octet-stream");
        }
        // The progress line is written after a range succeeds. With size 0 the loop does not run,
        // so the line must be absent.
        EXPECT_EQ(log.contains(LOG_INFO, "Uploaded " + std::to_string(c.size) + "/" + std::to_string(c.size) + " bytes"),
                  c.size > 0);
    }
}

TEST(CurlDataTransfer, FailedRangesAreSentAgainAtOnce)
{
    TempBoardRoot root;
    std::string content = random_bytes(3 * 65536);
    root.write("/tmp/log.zip", content);
    Share_Stub share(root);
    // The numbers count range requests, retries included, not places in the file. Request 0 fails
    // and 1 repeats it; 2 and 3 fail on the second range and 4 sends it; 5 sends the third.
    share.fail_ranges({0, 2, 3});
    LogCapture log;
    Curl_Data_Transfer curl;
    std::string response;
    EXPECT_EQ(curl.upload_log(share.directory_url(), response, "/tmp/log.zip"), 0);
    EXPECT_TRUE(share.file("/share/logs/testlog/log.zip") == content);
    // Three ranges and three repeats. The same three failures take the budget from 150 to 147 in
    // the log line below.
    EXPECT_EQ(share.range_requests(), 6);
    EXPECT_TRUE(log.contains(LOG_ERR, "Upload failed, 147 attempts remain"));
}

// 150 failed ranges over the whole file end the upload, however many ranges succeeded between
// them: here the first range fails 75 times and then goes through, the second fails 75 times.
TEST(CurlDataTransfer, FailureBudgetCountsOverTheWholeFile)
{
    TempBoardRoot root;
    std::string content = random_bytes(3 * 65536);
    root.write("/tmp/log.zip", content);
    Share_Stub share(root);
    std::set<int> failing;
    // Requests 0 to 74 fail, 75 succeeds and 76 to 150 fail: twice 75 failures, which use up the
    // budget at request 151.
    for (int i = 0; i <= 150; ++i) {
        if (i != 75) {
            failing.insert(i);
        }
    }
    share.fail_ranges(failing, 503);
    LogCapture log;
    Curl_Data_Transfer curl;
    std::string response;
    EXPECT_EQ(curl.upload_log(share.directory_url(), response, "/tmp/log.zip"), CURLE_HTTP_RETURNED_ERROR);
    EXPECT_EQ(share.range_requests(), 151);
    std::string written = share.file("/share/logs/testlog/log.zip");
    EXPECT_TRUE(written.substr(0, 65536) == content.substr(0, 65536));
    // The share file has its full size from the creation on, so the two ranges that never arrived
    // read as zeros.
    EXPECT_EQ(written.substr(65536), std::string(2 * 65536, '\0'));
    EXPECT_TRUE(log.contains(LOG_ERR, "Upload failed, 0 attempts remain"));
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to update file in Azure file service. <22>, <" +
                                          std::string(curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR)) + ">"));
}

// A share that stops answering in the middle of an upload: the stop flag ends the held range at
// once, not at the time limit, no range is tried again, and the upload returns the stop's code.
// Until it is set the flag changes nothing: the first range goes through.
TEST(CurlDataTransfer, TheStopFlagEndsAHeldUpload)
{
    TempBoardRoot root;
    std::string content = random_bytes(3 * 65536);
    root.write("/tmp/log.zip", content);
    Share_Stub share(root);
    // Counted from 0: the first range is answered, the second and any later one are held.
    share.stall_ranges_from(1);
    LogCapture log;
    std::atomic<bool> stop{false};
    // The held range would otherwise run into the time limit: an hour.
    Curl_Data_Transfer curl(Transfer_Limits{30, 1, 3600});
    // Set before the thread starts, because the pointer itself is a plain member; only the flag
    // behind it is atomic.
    curl.stop_when(&stop);
    int rc = -1;
    // The thread writes rc through a reference. Reading it is sound only after join, which is why
    // the checks wait until then.
    std::thread upload([&] {
        std::string response;
        rc = curl.upload_log(share.directory_url(), response, "/tmp/log.zip");
    });
    // The creation, the first range and the held second range.
    const bool held = share.wait_for_requests(3, 20000);
    // The flag is set and the thread joined before held is asserted: a failed ASSERT returns from
    // the test at once, and destroying a thread not yet joined would end the whole program.
    stop.store(true);
    upload.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(rc, CURLE_ABORTED_BY_CALLBACK);
    // The answered range and the held one; the creation is not in this count, and a retry would
    // make it 3.
    EXPECT_EQ(share.range_requests(), 2);
    EXPECT_TRUE(log.contains(LOG_INFO, "Uploaded 65536/196608 bytes"));
    // The abort must not be charged to the failure budget, so the log line of a first failure has
    // to be missing.
    EXPECT_FALSE(log.contains(LOG_ERR, "Upload failed, 149 attempts remain"));
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to update file in Azure file service. <42>, <" +
                                          std::string(curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK)) + ">"));
}

TEST(CurlDataTransfer, ShareUploadFailuresBeforeTheRanges)
{
    TempBoardRoot root;
    // The file exists, so the first call below gets past stat and fopen and fails on the address
    // alone.
    root.write("/tmp/log.zip", "content");
    Share_Stub share(root);
    LogCapture log;
    Curl_Data_Transfer curl;
    std::string response;

    // No query: no request at all.
    EXPECT_EQ(curl.upload_log(share.base_url() + Share_Stub::directory, response, "/tmp/log.zip"), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to find question mark in upload address"));
    EXPECT_EQ(share.request_count(), 0u);

    // Here the address is good and stat fails; its own -1 is what comes back and what the log line
    // shows.
    EXPECT_EQ(curl.upload_log(share.directory_url(), response, "/tmp/missing.zip"), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to get log file size. <-1>, <No such file or directory>"));
    EXPECT_EQ(share.request_count(), 0u);

    // A refused creation ends the upload before any range.
    share.fail_create(403);
    EXPECT_EQ(curl.upload_log(share.directory_url(), response, "/tmp/log.zip"), CURLE_HTTP_RETURNED_ERROR);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to initialize file in Azure file service. <22>, <" +
                                          std::string(curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR)) + ">"));
    // The two calls before sent nothing, so the one request is the refused creation.
    EXPECT_EQ(share.request_count(), 1u);
    EXPECT_EQ(share.range_requests(), 0);
}

} // namespace
