#include "ws_images.h"

#include "agent_fixtures.h"
#include "curl_data_transfer.h"
#include "exp_backoff.h"
#include "testsupport.h"
#include "web_stub.h"
#include "ws_request.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

class WsImagesStub : public ::testing::Test {
protected:
    WS_Images writer(const std::string &suffix)
    {
        return WS_Images("127.0.0.1", stub.port(), &transfer, &backoff, suffix);
    }

    TempBoardRoot root;
    Fake_Clock fake;
    Web_Stub stub;
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff{1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER};
};

TEST_F(WsImagesStub, PostsTheFileNameToThePathAndSuffix)
{
    // The machine's refusal is no hand-over (its text for the caller, no second try), and neither is
    // a text that is no JSON object (whatever answered, it was not the machine application).
    stub.script({Stub_Answer::reply(404, R"({"error":"cannot queue update","data":null})"),
                 Stub_Answer::reply(404, "<html>"), Stub_Answer::reply(200, R"({"error":null,"data":"OK"})")});
    LogCapture log;
    WS_Images update = writer("update");
    WS_Images reboot = writer("reboot");
    std::string err = "caller's";
    EXPECT_EQ(update.write(err, "/images/UIBoardApp", "/tmp/fotaStage/app-1.2.bin"), -1);
    EXPECT_EQ(err, "cannot queue update");
    EXPECT_TRUE(log.contains(LOG_ERR, "Image request </images/UIBoardApp/update> refused: <cannot queue update>"));
    err = "caller's";
    EXPECT_EQ(reboot.write(err, "/images/UIBoardRootfs", "x"), -1);
    EXPECT_EQ(err, "Caught json::parse_error");
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to parse json response <<html>> at </images/UIBoardRootfs/reboot>"));
    err = "caller's";
    EXPECT_EQ(update.write(err, "/images/UIBoardApp", "/tmp/fotaStage/app-1.2.bin"), 0);
    EXPECT_EQ(err, "caller's");
    EXPECT_TRUE(log.contains(LOG_DEBUG, R"(JSON to write image: {"filename":"/tmp/fotaStage/app-1.2.bin"})"));
    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/images/UIBoardApp/update");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"filename":"/tmp/fotaStage/app-1.2.bin"})");
    EXPECT_EQ(requests[1].target, "/images/UIBoardRootfs/reboot");
}

// The file name and the path (which the firmware hand-over builds from a cloud job's module name)
// are both checked before anything goes on the wire.
TEST_F(WsImagesStub, RefusedFileNamesAndPathsMakeNoRequest)
{
    const struct {
        const char *path;
        const char *file_name;
        const char *printed;
        bool path_refused;
    } cases[] = {
        {"/images/UIBoardApp", "", "Regex fail: value\n", false},
        {"/images/UIBoardApp", "/tmp/fotaStage/a b.bin", "Regex fail: value\n", false},
        {"/images/UIBoardApp", "/tmp/x;reboot", "Regex fail: value\n", false},
        {"/images/../parameters/General/Serial", "/tmp/fotaStage/a.bin", "Regex fail: address\n", true},
        {"/images/App?x=1", "/tmp/fotaStage/a.bin", "Regex fail: address\n", true},
        {"/images/App name", "/tmp/fotaStage/a.bin", "Regex fail: address\n", true},
        {"images/App", "/tmp/fotaStage/a.bin", "Regex fail: address\n", true},
        {"", "/tmp/fotaStage/a.bin", "Regex fail: address\n", true},
    };
    WS_Images update = writer("update");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.file_name);
        LogCapture log;
        std::string err;
        testing::internal::CaptureStdout();
        EXPECT_EQ(update.write(err, c.path, c.file_name), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        std::string line = c.path_refused ? std::string("WS_Images write failed regex <") + ws_path_pattern +
                                                "> on path <" + c.path + ">"
                                          : std::string("WS_Images write failed regex <") + ws_file_name_pattern +
                                                "> on value <" + c.file_name + ">";
        EXPECT_TRUE(log.contains(LOG_ERR, line));
    }
    EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(WsImagesStub, EveryTryFailing)
{
    stub.set_default(Stub_Answer::drop());
    LogCapture log;
    WS_Images update = writer("update");
    std::string err;
    EXPECT_EQ(update.write(err, "/images/UIBoardApp", "/tmp/fotaStage/a.bin"), CURLE_GOT_NOTHING);
    EXPECT_EQ(err, "");
    EXPECT_EQ(stub.request_count(), 5u);
    std::string port = std::to_string(stub.port());
    std::string nothing = curl_easy_strerror(CURLE_GOT_NOTHING);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Failed to write image value at <127.0.0.1:" + port + "/update>, message <" +
                                            nothing + ">. Retries <4>"));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Image data transfer post returned error <52> getting </images/UIBoardApp:" +
                                            port + "/update>, message <" + nothing + ">. Retries exhausted"));
}

} // namespace
