#include "log.h"

#include "testsupport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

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
    make_dirs(root.path("/dev"));
    int listener = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = root.path("/dev/log");
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    log_Open("Kestrin");
    log_Syslog(LOG_INFO, "web service running on port %d", 8888);
    char buffer[256] = {};
    ssize_t got = recv(listener, buffer, sizeof buffer - 1, 0);
    close(listener);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "<134>Kestrin: web service running on port 8888");
}

} // namespace
