#include "device_fota.h"

#include "agent_fixtures.h"
#include "curl_data_transfer.h"
#include "exp_backoff.h"
#include "fota_fixtures.h"
#include "status_vocabulary.h"
#include "web_stub.h"
#include "ws_parameters.h"

#include "testsupport.h"

#include <gtest/gtest.h>

namespace {

const char *const image_list =
    R"([{"name":"ScrubController","status":"ok","substatus":"","version":"1.23"},{"name":"CellModem","status":"offline","substatus":"","version":""}])";

struct Status_Fixture : ::testing::Test {
    Fixed_Time time;
    Fixed_Reader images;
    Memory_State state;
    Status_Recorder recorder;
    Device_FOTA fota{nullptr, nullptr, &time, &images, &state};

    Status_Fixture() { images.answer(0, image_list); }
};

TEST_F(Status_Fixture, ResetThenTheFirstDocumentOfAJob)
{
    const std::string job = R"({"packageName":"pkg.zip"})";
    fota.reset_status(&recorder);
    fota.report_status(FOTA_STATUS_CHECKING, FOTA_STATUS_DETAIL_CHECK_DOC, &recorder, "jobId <72>", job);

    std::vector<std::string> sent = recorder.raw();
    ASSERT_EQ(sent.size(), 2u); // the reset request itself sends nothing
    EXPECT_EQ(sent[0], R"({"Document":null,"DownloadProgress":null,"DownloadRetries":null,"Status":null,)"
                       R"("StatusCode":null,"StatusDetail":null,"StatusDetailCode":null,"fotaLog":null,"images":null})");
    EXPECT_EQ(sent[1],
              R"({"Document":"{\"packageName\":\"pkg.zip\"}",)"
              R"("Status":"FOTA_STATUS_CHECKING","StatusCode":2,"StatusDetail":"FOTA_STATUS_DETAIL_CHECK_DOC",)"
              R"("StatusDetailCode":0,"fotaLog":{"0":"2026-12-14T21:00:00Z Checking job document.jobId <72>"},)"
              R"("images":{"0":{"name":"ScrubController","status":"ok","substatus":"","version":"1.23"},)"
              R"("1":{"name":"CellModem","status":"offline","substatus":"","version":""}}})");
    for (Observable_Iface *source : recorder.sources) {
        EXPECT_EQ(source, nullptr);
    }
}

TEST_F(Status_Fixture, RetryAndProgressAddNoLogLine)
{
    fota.report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_DOWNLOAD, &recorder, "", "");
    fota.report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_PKG_RETRY, &recorder,
                       "Retry download, 149 attempts remain. Curl code <7>", "");
    fota.report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_DOWNLOAD_PROGRESS, &recorder, "<%40> <400 bytes>",
                       "");
    nlohmann::json last = recorder.last();
    EXPECT_EQ(fota.log_count, 1);
    EXPECT_EQ(last["fotaLog"].size(), 1u);
    EXPECT_EQ(last["DownloadRetries"], "Retry download, 149 attempts remain. Curl code <7>");
    EXPECT_EQ(last["DownloadProgress"], "<%40> <400 bytes>");
    EXPECT_EQ(last["StatusDetail"], "FOTA_STATUS_DETAIL_DOWNLOAD_PROGRESS");
    EXPECT_EQ(last["StatusDetailCode"], 80);
    EXPECT_FALSE(last.contains("Document"));
}

TEST_F(Status_Fixture, LogLinesAreNamedByNumberAndSortAsText)
{
    for (int line = 0; line < 11; ++line) {
        fota.report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_RM_STAGE, &recorder,
                           " " + std::to_string(line) + " files.", "");
    }
    const std::string text = recorder.raw().back();
    size_t one = text.find(R"("1":)");
    size_t ten = text.find(R"("10":)");
    size_t two = text.find(R"("2":)");
    ASSERT_NE(ten, std::string::npos);
    EXPECT_LT(one, ten);
    EXPECT_LT(ten, two);
    EXPECT_EQ(recorder.last()["fotaLog"]["10"], "2026-12-14T21:00:00Z Removed files from stage. 10 files.");

    // A new job's reset starts the count again.
    fota.reset_status(&recorder);
    fota.report_status(FOTA_STATUS_CHECKING, FOTA_STATUS_DETAIL_CHECK_DOC, &recorder, "", "");
    EXPECT_EQ(recorder.last()["fotaLog"].size(), 1u);
    EXPECT_TRUE(recorder.last()["fotaLog"].contains("0"));
}

TEST(Status, LastImagesKeptWhileTheServiceIsDown)
{
    LogCapture log;
    Fake_Clock clock; // the reader's back-off between its tries
    Web_Stub service;
    service.set_default(Stub_Answer::reply(200, std::string(R"({"error":null,"data":{"image":)") + image_list + "}}"));
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff(1, 16, BACKOFF_CAP_AT_MAX);
    WS_Parameters images("127.0.0.1", service.port(), &transfer, WS_RESOURCE_IMAGES,
                         "/data/image", &backoff, WS_NO_SPLIT);
    Fixed_Time time;
    Memory_State state;
    Status_Recorder recorder;
    Device_FOTA fota(nullptr, nullptr, &time, &images, &state);

    fota.report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_DOWNLOAD, &recorder, "", "");
    ASSERT_EQ(recorder.last()["images"]["0"]["name"], "ScrubController");

    service.set_default(Stub_Answer::drop());
    fota.report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_DOWNLOAD_CERT, &recorder, "", "");
    nlohmann::json last = recorder.last();
    EXPECT_EQ(last["StatusDetailCode"], FOTA_STATUS_DETAIL_DOWNLOAD_CERT);
    EXPECT_EQ(last["images"]["1"]["name"], "CellModem");

    // A list that is not JSON leaves it too, after its log line; so does an empty list.
    service.set_default(Stub_Answer::reply(200, R"({"error":null,"data":{"image":"[oops"}})"));
    fota.report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_CERT_COMPLETE, &recorder, "", "");
    EXPECT_EQ(recorder.last()["images"]["0"]["name"], "ScrubController");
    EXPECT_TRUE(log.contains(LOG_ERR, "Exception when trying to parse job ws images <[oops>. Id: 101, At byte: 2, "
                                      "Message: [json.exception.parse_error.101] parse error at line 1, column 2: "
                                      "syntax error while parsing value - invalid literal; last read: '[o'"));
    service.set_default(Stub_Answer::reply(200, R"({"error":null,"data":{"image":[]}})"));
    fota.report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_DOWNLOAD_PKG, &recorder, "", "");
    EXPECT_EQ(recorder.last()["images"].size(), 2u);
}

} // namespace
