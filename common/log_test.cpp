#include "log.h"

#include "testsupport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// A datagram socket bound at the board root's /dev/log, where the log lines are sent.
void bind_log_listener(TempBoardRoot &root, int flags, int *listener)
{
    make_dirs(root.path("/dev"));
    *listener = socket(AF_UNIX, SOCK_DGRAM | flags, 0);
    ASSERT_GE(*listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = root.path("/dev/log");
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(*listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
}

TEST(Log, SinkReceivesFormattedTextAndPriority)
{
    LogCapture capture;
    log_Syslog(LOG_ERR, "could not signal corvatel: %s", "No such process");
    log_Syslog(LOG_DEBUG, "SDO Node=0x%02x %c", 0x2a, 'R');
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_TRUE(capture.contains(LOG_ERR, "could not signal corvatel: No such process"));
    EXPECT_TRUE(capture.contains(LOG_DEBUG, "SDO Node=0x2a R"));
}

TEST(Log, LongMessagesAreKeptWhole)
{
    LogCapture capture;
    std::string long_text(3000, 'x');
    log_Syslog(LOG_INFO, "%s|", long_text.c_str());
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], long_text + "|");
}

TEST(Log, UnderABoardRootMessagesGoToTheRootsLogSocket)
{
    TempBoardRoot root;
    int listener = -1;
    ASSERT_NO_FATAL_FAILURE(bind_log_listener(root, 0, &listener));
    log_Open("Kestrin");
    log_Syslog(LOG_INFO, "web service running on port %d", 8888);
    char buffer[256] = {};
    ssize_t got = recv(listener, buffer, sizeof buffer - 1, 0);
    close(listener);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "<134>Kestrin: web service running on port 8888");
}

// The default delivery sends only lines at or above the limit; a sink still gets every line.
TEST(Log, LinesBelowThePriorityLimitAreNotSent)
{
    TempBoardRoot root;
    int listener = -1;
    ASSERT_NO_FATAL_FAILURE(bind_log_listener(root, SOCK_NONBLOCK, &listener));
    log_Open("Kestrin");
    const struct {
        int limit;
        std::vector<std::string> sent; // of a debug, an info and an error line, in order
    } cases[] = {
        {LOG_DEBUG, {"<135>Kestrin: d", "<134>Kestrin: i", "<131>Kestrin: e"}},
        {LOG_INFO, {"<134>Kestrin: i", "<131>Kestrin: e"}},
        {LOG_ERR, {"<131>Kestrin: e"}},
        {-1, {}},
    };
    for (const auto &c : cases) {
        log_Set_Priority_Limit(c.limit);
        log_Syslog(LOG_DEBUG, "d");
        log_Syslog(LOG_INFO, "i");
        log_Syslog(LOG_ERR, "e");
        log_Set_Priority_Limit(LOG_DEBUG);
        log_Syslog(LOG_EMERG, "end"); // a marker: everything before it has arrived
        std::vector<std::string> got;
        for (;;) {
            pollfd ready{listener, POLLIN, 0};
            ASSERT_EQ(poll(&ready, 1, 10000), 1);
            char buffer[256] = {};
            ssize_t n = recv(listener, buffer, sizeof buffer - 1, 0);
            ASSERT_GT(n, 0);
            std::string line(buffer, static_cast<size_t>(n));
            if (line == "<128>Kestrin: end") {
                break;
            }
            got.push_back(line);
        }
        EXPECT_EQ(got, c.sent) << "limit " << c.limit;
        // A capture sees every line whatever the limit.
        log_Set_Priority_Limit(c.limit);
        {
            LogCapture capture;
            log_Syslog(LOG_DEBUG, "d");
            EXPECT_TRUE(capture.contains(LOG_DEBUG, "d"));
        }
        log_Set_Priority_Limit(LOG_DEBUG);
    }
    close(listener);
}

} // namespace
