#include "filesave.h"

#include "testsupport.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

mode_t mode_of(const std::string &path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// The new content replaces the old whole, in a fresh file of the mode asked, whatever stood at the
// companion's name; nothing stays beside it.
TEST(FileSave, ReplacesWholeThroughAFreshCompanion)
{
    TempBoardRoot root;
    make_dirs(root.path("/mnt/data"));
    root.write("/outside", "not ours");
    const struct {
        const char *name;
        const char *old_content; // nullptr: no file before
        bool planted_link;       // a link at the companion's name
    } cases[] = {
        {"new file", nullptr, false},
        {"longer file replaced", "old content, longer than the new", false},
        {"link planted at the companion", "old", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = root.path("/mnt/data/state.json");
        unlink(file.c_str());
        if (c.old_content != nullptr) {
            root.write("/mnt/data/state.json", c.old_content, 0666);
        }
        if (c.planted_link) {
            ASSERT_EQ(symlink(root.path("/outside").c_str(), (file + ".tmp").c_str()), 0);
        }
        ASSERT_EQ(filesave_Replace(file, "new", 3, 0600), 0);
        EXPECT_EQ(root.read("/mnt/data/state.json"), "new");
        EXPECT_EQ(mode_of(file) & 07777, 0600u);
        EXPECT_TRUE(S_ISREG(mode_of(file)));
        EXPECT_FALSE(root.exists("/mnt/data/state.json.tmp"));
        EXPECT_EQ(root.read("/outside"), "not ours");
    }
}

TEST(FileSave, FailureNamesItsCauseAndLeavesNoCompanion)
{
    TempBoardRoot root;
    make_dirs(root.path("/mnt/data/folder.json"));
    root.write("/mnt/data/folder.json/inside", "x");
    // Renaming over a folder fails after the companion was written whole.
    EXPECT_EQ(filesave_Replace(root.path("/mnt/data/folder.json"), "{}", 2, 0600), EISDIR);
    EXPECT_FALSE(root.exists("/mnt/data/folder.json.tmp"));
    EXPECT_EQ(filesave_Replace(root.path("/mnt/none/x.json"), "{}", 2, 0600), ENOENT);
}

// On a partition filled to its last byte: the file keeps its content, the failure is ENOSPC, no
// empty companion stays; with room again the same call works.
TEST(FileSave, FullPartitionKeepsTheOldFile)
{
    TempBoardRoot root;
    make_dirs(root.path("/mnt/data"));
    root.write("/mnt/data/state.json", "old");
    SmallPartition partition(root.path("/mnt/data"), 256 * 1024);
    if (!partition.ready()) {
        GTEST_SKIP() << partition.why();
    }
    ASSERT_TRUE(partition.fill()) << partition.why();
    const std::string content(5000, 'n');
    const std::string file = root.path("/mnt/data/state.json");
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(filesave_Replace(file, content.data(), content.size(), 0600), ENOSPC);
        EXPECT_EQ(root.read("/mnt/data/state.json"), "old");
        EXPECT_FALSE(root.exists("/mnt/data/state.json.tmp"));
    }
    partition.release();
    EXPECT_EQ(filesave_Replace(file, content.data(), content.size(), 0600), 0);
    EXPECT_EQ(root.read("/mnt/data/state.json"), content);
}

// A store that keeps failing: its first failure with the cause, then at most a line a minute with
// the count, one line when saving works again, and a new story after that.
TEST(FileSave, LogTellsAFailingStoreOnceThenOnceAMinute)
{
    LogCapture capture;
    filesave_Log log("parameters");
    const struct {
        int64_t at_s;
        int error; // 0: the save worked
        Texts added;
        bool failing;
    } steps[] = {
        {100, ENOSPC, {"parameters not saved: No space left on device"}, true},
        {101, ENOSPC, {}, true},
        {159, ENOSPC, {}, true},
        {160, EIO, {"parameters still not saved: 4 failures since the first, last Input/output error"}, true},
        {219, ENOSPC, {}, true},
        {220, ENOSPC, {"parameters still not saved: 6 failures since the first, last No space left on device"}, true},
        {221, 0, {"parameters saved again after 6 failed saves"}, false},
        {222, 0, {}, false},
        {223, ENOSPC, {"parameters not saved: No space left on device"}, true},
    };
    size_t seen = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.at_s);
        if (step.error != 0) {
            log.failed(step.error, step.at_s);
        } else {
            log.saved();
        }
        const Texts texts = capture.texts();
        EXPECT_EQ(Texts(texts.begin() + static_cast<long>(seen), texts.end()), step.added);
        seen = texts.size();
        EXPECT_EQ(log.failing(), step.failing);
    }
    for (const LogRecord &record : capture.records()) {
        EXPECT_EQ(record.priority, record.text.find("saved again") != std::string::npos ? LOG_NOTICE : LOG_ERR);
    }
}

} // namespace
