// The agent's own folder on a temporary board root: made private, put right, refused when it is
// not the agent's; files written fresh with mode 0600, never through a planted link.
#include "agent_folder.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t mode_of(const std::string &path)
{
    struct stat info{};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

TEST(AgentFolder, MadePrivate)
{
    TempBoardRoot root;
    make_dirs(root.path("/tmp"));
    EXPECT_EQ(agent_folder_ready(), 0);
    EXPECT_EQ(mode_of(root.path("/tmp/corvatel")) & 07777, 0700u);
    // Opened to others meanwhile: put right.
    ASSERT_EQ(chmod(root.path("/tmp/corvatel").c_str(), 0777), 0);
    EXPECT_EQ(agent_folder_ready(), 0);
    EXPECT_EQ(mode_of(root.path("/tmp/corvatel")) & 07777, 0700u);
    EXPECT_EQ(agent_folder_file("x"), "/tmp/corvatel/x");
}

TEST(AgentFolder, RefusedWhenNotADirectoryOfItsOwn)
{
    TempBoardRoot root;
    make_dirs(root.path("/elsewhere"));
    LogCapture log;
    const struct {
        const char *name;
        bool link; // a link to /elsewhere, else a plain file
    } cases[] = {{"link", true}, {"file", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(root.path("/tmp"));
        make_dirs(root.path("/tmp"));
        if (c.link) {
            ASSERT_EQ(symlink(root.path("/elsewhere").c_str(), root.path("/tmp/corvatel").c_str()), 0);
        } else {
            root.write("/tmp/corvatel", "");
        }
        log.clear();
        EXPECT_EQ(agent_folder_ready(), -1);
        EXPECT_EQ(agent_folder_write("script", "text"), -1);
        EXPECT_TRUE(log.contains(LOG_ERR, "Agent folder </tmp/corvatel> is not the agent's own directory"));
        EXPECT_FALSE(root.exists("/elsewhere/script"));
    }
}

TEST(AgentFolder, FilesWrittenFresh)
{
    TempBoardRoot root;
    make_dirs(root.path("/tmp"));
    ASSERT_EQ(agent_folder_write("script", "first"), 0);
    EXPECT_EQ(root.read("/tmp/corvatel/script"), "first");
    EXPECT_EQ(mode_of(root.path("/tmp/corvatel/script")) & 07777, 0600u);
    ASSERT_EQ(agent_folder_write("script", "2nd"), 0);
    EXPECT_EQ(root.read("/tmp/corvatel/script"), "2nd");

    // A link in its place is replaced, its target untouched.
    root.write("/victim", "keep");
    ASSERT_EQ(unlink(root.path("/tmp/corvatel/script").c_str()), 0);
    ASSERT_EQ(symlink(root.path("/victim").c_str(), root.path("/tmp/corvatel/script").c_str()), 0);
    ASSERT_EQ(agent_folder_write("script", "third"), 0);
    EXPECT_EQ(root.read("/victim"), "keep");
    EXPECT_TRUE(S_ISREG(mode_of(root.path("/tmp/corvatel/script"))));
    EXPECT_EQ(root.read("/tmp/corvatel/script"), "third");

    LogCapture log;
    for (const char *name : {"", "../escape", "a/b", ".", ".."}) {
        EXPECT_EQ(agent_folder_write(name, "x"), -1) << name;
    }
    EXPECT_TRUE(log.contains(LOG_ERR, "Agent file name refused <../escape>"));
    EXPECT_FALSE(root.exists("/tmp/escape"));
}

} // namespace
