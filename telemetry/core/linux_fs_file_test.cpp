#include "linux_fs_file.h"

#include "testsupport.h"

#include <cerrno>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(LinuxFsFile, AppendAndOverwriteUnderTheBoardRoot)
{
    TempBoardRoot root;
    make_dirs(root.path("/mnt/data"));
    Linux_FS_File data("/mnt/data");
    FS_Writer_Iface *writer = &data;
    EXPECT_EQ(writer->append("state.json", "a"), 0);
    EXPECT_EQ(writer->append("state.json", "b"), 0);
    EXPECT_EQ(root.read("/mnt/data/state.json"), "ab");
    EXPECT_EQ(writer->overwrite("state.json", "c"), 0);
    EXPECT_EQ(root.read("/mnt/data/state.json"), "c");
    // Bytes go to the file as they are.
    std::string binary("x\0y\r\n", 5);
    EXPECT_EQ(writer->overwrite("state.json", binary), 0);
    EXPECT_EQ(root.read("/mnt/data/state.json"), binary);
}

TEST(LinuxFsFile, FailedOpensAndWrites)
{
    TempBoardRoot root;
    make_dirs(root.path("/dev"));
    ASSERT_EQ(symlink("/dev/full", root.path("/dev/full").c_str()), 0);
    LogCapture log;
    Linux_FS_File missing("/no/such/folder");
    Linux_FS_File devices("/dev");

    EXPECT_EQ(missing.append("x", "text"), -1);
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(missing.overwrite("x", "text"), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to open <No such file or directory>"));

    // A full disk shows when the text reaches the file: both writes report it.
    log.clear();
    EXPECT_EQ(devices.append("full", "text"), -1);
    EXPECT_EQ(devices.overwrite("full", "text"), -1);
    auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto &record : records) {
        EXPECT_EQ(record.priority, LOG_ERR);
        EXPECT_EQ(record.text.rfind("File write exception. Message: ", 0), 0u) << record.text;
    }

    std::string line = "kept";
    EXPECT_EQ(missing.read_line("x", line, 1), -1);
    EXPECT_EQ(line, "kept");
    EXPECT_EQ(missing.read_next_line("x", line), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "File failed to open. </no/such/folder/x>"));
}

TEST(LinuxFsFile, FirstLine)
{
    TempBoardRoot root;
    root.write("/sys/class/gpio/gpio28/value", "1\n");
    root.write("/tmp/empty", "");
    root.write("/tmp/two", "first\nsecond\n");
    Linux_FS_File gpio("/sys/class/gpio");
    Linux_FS_File tmp("/tmp");
    FS_Reader_Iface *reader = &gpio;
    std::string line = "old";
    EXPECT_EQ(reader->read_line("gpio28/value", line, 1), 0);
    EXPECT_EQ(line, "1");
    EXPECT_EQ(tmp.read_line("empty", line, 1), 0);
    EXPECT_EQ(line, "");
    EXPECT_EQ(tmp.read_line("two", line, 1), 0);
    EXPECT_EQ(line, "first");
}

// Line by line: (file content, the results of successive calls).
TEST(LinuxFsFile, LineByLine)
{
    struct Step {
        int index;
        const char *line;
    };
    const struct {
        const char *name;
        const char *content;
        std::vector<Step> steps;
    } cases[] = {
        {"two lines, each ended", "x\ny\n", {{0, "x"}, {1, "y"}, {-1, ""}, {0, "x"}, {1, "y"}}},
        {"last line without its end is a line too", "x\ny", {{0, "x"}, {1, "y"}, {-1, ""}, {0, "x"}}},
        {"empty lines count", "\n\nz\n", {{0, ""}, {1, ""}, {2, "z"}, {-1, ""}}},
        {"empty file", "", {{-1, ""}, {-1, ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempBoardRoot root;
        root.write("/var/log/messages", c.content);
        Linux_FS_File logs("/var/log");
        for (size_t i = 0; i < c.steps.size(); ++i) {
            std::string line;
            EXPECT_EQ(logs.read_next_line("messages", line), c.steps[i].index) << "call " << i;
            EXPECT_EQ(line, c.steps[i].line) << "call " << i;
        }
    }
}

TEST(LinuxFsFile, InstancesReadInTurnsAndCloseStartsAnotherFile)
{
    TempBoardRoot root;
    root.write("/var/log/a", "a0\na1\na2\n");
    root.write("/var/log/b", "b0\nb1\nb2\n");
    Linux_FS_File first("/var/log");
    Linux_FS_File second("/var/log");
    std::string line;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(first.read_next_line("a", line), i);
        EXPECT_EQ(line, "a" + std::to_string(i));
        EXPECT_EQ(second.read_next_line("b", line), i);
        EXPECT_EQ(line, "b" + std::to_string(i));
    }

    // While a file is read, the name of later calls is not looked at; close ends that reading.
    Linux_FS_File logs("/var/log");
    EXPECT_EQ(logs.read_next_line("a", line), 0);
    EXPECT_EQ(logs.read_next_line("b", line), 1);
    EXPECT_EQ(line, "a1");
    EXPECT_EQ(logs.close(), 1);
    EXPECT_EQ(logs.read_next_line("b", line), 0);
    EXPECT_EQ(line, "b0");

    Linux_FS_File missing("/var/log");
    EXPECT_EQ(missing.read_next_line("none", line), -1);
    EXPECT_EQ(missing.close(), 0);
}

TEST(LinuxFsFile, WholeFile)
{
    TempBoardRoot root;
    root.write("/tmp/wpa.conf", "network={\n ssid=\"x\"\n}\n");
    root.write("/etc/absolute", "abs");
    Linux_FS_File tmp("/tmp");
    Linux_FS_File any("");
    std::string text = "old";
    EXPECT_EQ(tmp.read_all("wpa.conf", text), 0);
    EXPECT_EQ(text, "network={\n ssid=\"x\"\n}\n");
    EXPECT_EQ(tmp.read_all("missing", text), 0);
    EXPECT_EQ(text, "");
    // The empty base takes absolute names, still under the board root.
    EXPECT_EQ(any.read_all("/etc/absolute", text), 0);
    EXPECT_EQ(text, "abs");
}

// The atomic private form: the whole file replaced through a fresh 0600 companion, whatever the
// process's mask, the old mode or a companion left behind; a companion that is a link is never
// written through.
TEST(LinuxFsFile, AtomicPrivateOverwrite)
{
    TempBoardRoot root;
    LogCapture log;
    make_dirs(root.path("/mnt/data"));
    root.write("/mnt/data/state.json", "old content, longer than the new", 0666);
    root.write("/outside", "not ours");
    ASSERT_EQ(symlink(root.path("/outside").c_str(), root.path("/mnt/data/state.json.tmp").c_str()), 0);
    Linux_FS_File data("/mnt/data", LINUX_FS_ATOMIC_PRIVATE);
    mode_t old_mask = umask(0);
    int rc = data.overwrite("state.json", "new");
    umask(old_mask);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(root.read("/mnt/data/state.json"), "new");
    EXPECT_EQ(root.read("/outside"), "not ours");
    EXPECT_FALSE(root.exists("/mnt/data/state.json.tmp"));
    struct stat info {};
    ASSERT_EQ(stat(root.path("/mnt/data/state.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Append stays an append.
    EXPECT_EQ(data.append("state.json", "+"), 0);
    EXPECT_EQ(root.read("/mnt/data/state.json"), "new+");

    // A folder that is not there: -1 with the cause in errno, and no line (the caller tells it).
    Linux_FS_File missing("/mnt/missing", LINUX_FS_ATOMIC_PRIVATE);
    errno = 0;
    EXPECT_EQ(missing.overwrite("state.json", "x"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(log.texts(), std::vector<std::string>{});
}

} // namespace
