// Reading the machine's identity from a scripted web service: the board id upper-cased, the serial
// unchanged, a failed value retried every 2 s (fake clock) and the process ended with 1 at its
// 11th failure.
#include "device_identity.h"

#include "agent_fixtures.h"
#include "testsupport.h"
#include "web_stub.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace {

std::string parameters(const std::string &telemetry)
{
    return "{\"error\":null,\"data\":{\"General\":{\"Serial\":\"sn-4711a\"},\"Telemetry\":" + telemetry + "}}";
}

TEST(DeviceIdentity, UpperCasesTheBoardIdOnly)
{
    Web_Stub stub;
    stub.set_default(Stub_Answer::reply(200, parameters("{\"BoardID\":\"00ab3fe9c0ffee\"}")));
    Device_Identity identity = read_device_identity(Service_Address{"127.0.0.1", stub.port()});
    EXPECT_EQ(identity.app_name(), "zenloApp");
    EXPECT_EQ(identity.serial(), "sn-4711a");
    EXPECT_EQ(identity.board_id(), "00AB3FE9C0FFEE");
    // One GET per value.
    EXPECT_EQ(stub.request_count(), 2u);
}

// A failed read is logged with what the read left, retried after 2 s, and a value that came late
// counts from zero for the next one.
TEST(DeviceIdentity, RetriesAFailedReadEveryTwoSeconds)
{
    Fake_Clock clock;
    LogCapture log;
    Web_Stub stub;
    std::vector<Stub_Answer> script;
    // Two failed serial reads (an error reply fails a read at its first try), then the values.
    for (int i = 0; i < 2; ++i) {
        script.push_back(Stub_Answer::reply(200, "{\"error\":\"busy\",\"data\":null}"));
    }
    stub.script(script);
    stub.set_default(Stub_Answer::reply(200, parameters("{\"BoardID\":\"ab\"}")));
    uint64_t start = clock.seconds();
    Device_Identity identity = read_device_identity(Service_Address{"127.0.0.1", stub.port()});
    EXPECT_EQ(identity.board_id(), "AB");
    int failed = 0;
    for (const LogRecord &record : log.records()) {
        if (record.text == "Failed to get serial number! <WS error: \"busy\">") {
            EXPECT_EQ(record.priority, LOG_ERR);
            failed += 1;
        }
    }
    EXPECT_EQ(failed, 2);
    // Two 2 s waits and nothing else.
    EXPECT_EQ(clock.seconds() - start, 4u);
}

// The 11th failed read of one value ends the process with 1; the serial is read first.
TEST(DeviceIdentity, ExitsAfterTheEleventhFailure)
{
    const struct {
        const char *name;
        std::string answer;
        const char *failed;
        const char *giving_up;
    } cases[] = {
        {"serial, service down", "", "Failed to get serial number! <>", "Unable to get serial number. Exiting app <>"},
        {"board id missing", parameters("{}"), "Failed to get boardID! <JSON pointer path not found: BoardID>",
         "Unable to get boardID. Exiting app <JSON pointer path not found: BoardID>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The service is made inside the child: a process with threads must not fork.
        const std::string answer = c.answer;
        ChildRun child = run_logged_child([answer] {
            Fake_Clock clock;
            Dead_Port dead;
            Web_Stub stub;
            stub.set_default(Stub_Answer::reply(200, answer));
            read_device_identity(Service_Address{"127.0.0.1", answer.empty() ? dead.port() : stub.port()});
        });
        ASSERT_TRUE(WIFEXITED(child.status));
        EXPECT_EQ(WEXITSTATUS(child.status), 1);
        size_t failures = 0;
        for (size_t at = child.log.find(std::string(c.failed) + "\n"); at != std::string::npos;
             at = child.log.find(std::string(c.failed) + "\n", at + 1)) {
            failures += 1;
        }
        EXPECT_EQ(failures, 11u);
        EXPECT_NE(child.log.find(std::string(c.giving_up) + "\n"), std::string::npos);
        // Nothing after the last words.
        EXPECT_EQ(child.log.substr(child.log.size() - std::string(c.giving_up).size() - 1), std::string(c.giving_up) + "\n");
    }
}

} // namespace
