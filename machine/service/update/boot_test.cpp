// Boot slots and self-update on a fake board: the boot-loader tools are scripts over a text file of
// variables, every command the steps run is recorded, the copy runs the host's cp on files under
// the board root.
#include "boot.h"

#include "fakeboard.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class BootSlots : public ::testing::Test {
protected:
    void SetUp() override { board.add_update_tools(); }

    // The commands run so far, one a line, with the board root taken out of every path.
    std::vector<std::string> commands() const
    {
        std::vector<std::string> lines;
        std::istringstream text(board.get("/tmp/commands.log"));
        std::string line;
        while (std::getline(text, line)) {
            std::string::size_type at;
            while ((at = line.find(board.folder())) != std::string::npos) {
                line.erase(at, board.folder().size());
            }
            lines.push_back(line);
        }
        return lines;
    }
    void set_cmdline(const std::string &line) { board.root().write("/proc/cmdline", line + "\n"); }
    void set_environment(const std::string &variables) { board.root().write("/tmp/bootloader.env", variables); }
    void started_as(const std::string &program) { board.root().write("/proc/self/cmdline", program + '\0' + "-x"); }

    FakeBoard board;
    LogCapture log;
};

TEST_F(BootSlots, TheBootedSlotIsMarkedActiveOnlyWhenTheFlagSaysOtherwise)
{
    const std::string printenv = "/sbin/fw_printenv vrd_bootflag";
    const struct {
        const char *name;
        const char *cmdline;
        const char *environment;
        std::vector<std::string> commands; // between modprobe and rmmod
        const char *flag_after;
    } rows[] = {
        {"slot 2 tried", "console=ttyS0 root=/dev/mmcblk0p2 rw", "vrd_bootflag=try_2\n",
         {printenv, "/sbin/fw_setenv vrd_bootflag active_2"}, "vrd_bootflag=active_2\n"},
        {"slot 2 active", "root=/dev/mmcblk0p2", "vrd_bootflag=active_2\n", {printenv}, "vrd_bootflag=active_2\n"},
        {"slot 1 tried", "root=/dev/mmcblk0p1 rootwait", "vrd_bootflag=try_1\n",
         {printenv, "/sbin/fw_setenv vrd_bootflag active_1"}, "vrd_bootflag=active_1\n"},
        {"slot 1 after slot 2", "root=/dev/mmcblk0p1", "vrd_bootflag=active_2\n",
         {printenv, "/sbin/fw_setenv vrd_bootflag active_1"}, "vrd_bootflag=active_1\n"},
        {"another root", "root=/dev/sda1", "vrd_bootflag=try_2\n", {printenv}, "vrd_bootflag=try_2\n"},
        {"no flag yet", "root=/dev/mmcblk0p2", "ver=1\n", {printenv, "/sbin/fw_setenv vrd_bootflag active_2"},
         "ver=1\nvrd_bootflag=active_2\n"},
    };
    for (const auto &row : rows) {
        set_cmdline(row.cmdline);
        set_environment(row.environment);
        board.root().write("/tmp/commands.log", "");
        log.clear();
        boot_Mark_Active_Rootfs();
        std::vector<std::string> expected = {"/sbin/modprobe mtd_dataflash"};
        expected.insert(expected.end(), row.commands.begin(), row.commands.end());
        expected.push_back("/sbin/rmmod mtd_dataflash");
        EXPECT_EQ(commands(), expected) << row.name;
        EXPECT_EQ(board.get("/tmp/bootloader.env"), row.flag_after) << row.name;
    }
    // The rows' lines: the warning of the foreign root, the flag that could not be read.
    set_cmdline("root=/dev/sda1");
    log.clear();
    boot_Mark_Active_Rootfs();
    EXPECT_TRUE(log.contains(LOG_WARNING, "can't find root= in /proc/cmdline or unrecognized root partition"));
    set_cmdline("root=/dev/mmcblk0p2");
    set_environment("ver=1\n");
    log.clear();
    boot_Mark_Active_Rootfs();
    EXPECT_TRUE(log.contains(LOG_INFO, "setting active rootfs 2"));
    EXPECT_TRUE(log.contains(LOG_ERR, "could not read vrd_bootflag. fw_printenv empty output?"));
}

// A "try" of the other slot survives the starts of this program in the boot whose installation set
// it, and only those: the marker names the flag and the boot; a reboot empties /tmp and brings a
// new boot id, and a "try" the boot loader fell back from is reset as always.
TEST_F(BootSlots, AnInstallationsTryIsKeptUntilTheRebootAndAFallBackIsReset)
{
    const std::string boot_1 = "8b1c6f0e-2d7a-4c55-9e3b-0a4f5d6c7b81";
    const std::string boot_2 = "d3e9a7c2-51b0-4f8e-8a26-7c1d0e9f4b35";
    const struct {
        const char *name;
        const char *cmdline;
        const char *flag_before;
        const char *marker; // "" none
        const std::string &boot_id;
        const char *flag_after;
        bool pending;
    } rows[] = {
        {"installed in this boot", "root=/dev/mmcblk0p1", "try_2", "try_2 ", boot_1, "try_2", true},
        {"installed in this boot, slot 2 running", "root=/dev/mmcblk0p2", "try_1", "try_1 ", boot_1, "try_1", true},
        {"the boot loader fell back (no marker after the reboot)", "root=/dev/mmcblk0p1", "try_2", "", boot_2,
         "active_1", false},
        {"a marker of another boot", "root=/dev/mmcblk0p1", "try_2", "try_2 ", boot_2, "active_1", false},
        {"a marker of another flag", "root=/dev/mmcblk0p1", "try_2", "try_1 ", boot_1, "active_1", false},
        {"the new slot booted", "root=/dev/mmcblk0p2", "try_2", "try_2 ", boot_1, "active_2", false},
        {"a stale marker", "root=/dev/mmcblk0p1", "active_1", "try_2 ", boot_1, "active_1", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        set_cmdline(row.cmdline);
        set_environment(std::string("vrd_bootflag=") + row.flag_before + "\n");
        // The boot id as the kernel shows it; the marker written in boot 1.
        board.root().write(BOOT_ID_FILE, row.boot_id + "\n");
        unlink(board.root().path(BOOT_PENDING_MARKER).c_str());
        if (*row.marker != '\0') {
            board.root().write(BOOT_PENDING_MARKER, row.marker + boot_1 + "\n");
        }
        log.clear();
        boot_Mark_Active_Rootfs();
        EXPECT_EQ(board.get("/tmp/bootloader.env"), std::string("vrd_bootflag=") + row.flag_after + "\n");
        EXPECT_EQ(boot_Rootfs_Update_Pending(), row.pending);
        EXPECT_EQ(board.root().exists(BOOT_PENDING_MARKER), row.pending) << "the marker goes with the try";
        const std::string keeping = std::string("keeping rootfs update pending in slot ") + row.flag_before[4];
        EXPECT_EQ(log.contains(LOG_INFO, keeping), row.pending);
        if (row.pending) {
            EXPECT_EQ(log.texts(), std::vector<std::string>{keeping}); // and nothing is set
        }
        EXPECT_EQ(log.contains(LOG_INFO, std::string("setting active rootfs ") + row.cmdline[18]),
                  std::string(row.flag_before) != row.flag_after);
    }

    // The installer's own road: the marker before the flag, then starts of this boot keep it, and
    // the reboot that falls back resets it.
    set_cmdline("root=/dev/mmcblk0p1");
    set_environment("vrd_bootflag=active_1\n");
    board.root().write(BOOT_ID_FILE, boot_1 + "\n");
    board.root().write("/tmp/commands.log", "");
    ASSERT_EQ(boot_Flag_Set_Try(2), 0);
    EXPECT_EQ(board.get(BOOT_PENDING_MARKER), "try_2 " + boot_1 + "\n");
    EXPECT_FALSE(board.root().exists(std::string(BOOT_PENDING_MARKER) + ".tmp"));
    EXPECT_EQ(commands(), std::vector<std::string>{"/sbin/fw_setenv vrd_bootflag try_2"});
    for (int start = 0; start < 3; ++start) {
        boot_Mark_Active_Rootfs();
        EXPECT_EQ(board.get("/tmp/bootloader.env"), "vrd_bootflag=try_2\n") << start;
        EXPECT_TRUE(boot_Rootfs_Update_Pending());
    }
    board.root().write(BOOT_ID_FILE, boot_2 + "\n");
    boot_Mark_Active_Rootfs();
    EXPECT_EQ(board.get("/tmp/bootloader.env"), "vrd_bootflag=active_1\n");
    EXPECT_FALSE(boot_Rootfs_Update_Pending());

    // A flag that cannot be set leaves no marker; a cleared one is gone.
    board.root().script("/sbin/fw_setenv", "exit 1");
    EXPECT_EQ(boot_Flag_Set_Try(2), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "could not set vrd_bootflag try_2"));
    EXPECT_FALSE(board.root().exists(BOOT_PENDING_MARKER));
}

TEST_F(BootSlots, FailuresAreLoggedAndTheStartGoesOn)
{
    unlink(board.root().path("/proc/cmdline").c_str());
    boot_Mark_Active_Rootfs();
    EXPECT_TRUE(log.contains(LOG_ERR, "could not open /proc/cmdline"));
    EXPECT_EQ(board.get("/tmp/commands.log"), ""); // nothing runs without the command line

    board.root().write("/proc/cmdline", "");
    boot_Mark_Active_Rootfs();
    EXPECT_TRUE(log.contains(LOG_ERR, "could not read /proc/cmdline"));

    set_cmdline("root=/dev/mmcblk0p2");
    set_environment("vrd_bootflag=try_2\n");
    board.root().script("/sbin/fw_setenv", "exit 1");
    boot_Mark_Active_Rootfs();
    EXPECT_TRUE(log.contains(LOG_ERR, "could not set vrd_bootflag active_2"));

    unlink(board.root().path("/sbin/fw_printenv").c_str());
    boot_Mark_Active_Rootfs();
    EXPECT_TRUE(log.contains(LOG_ERR, "fw_printenv: No such file or directory"));
}

TEST_F(BootSlots, TheBootLoadersVersionIsTheFirstLineOfVer)
{
    set_environment("vrd_bootflag=active_1\nver=U-Boot 2019.04 (vorlund)\n");
    EXPECT_STREQ(boot_Read_Bootloader_Version(), "U-Boot 2019.04 (vorlund)");
    EXPECT_EQ(commands(), (std::vector<std::string>{"/sbin/modprobe mtd_dataflash", "/sbin/fw_printenv -n ver",
                                                    "/sbin/rmmod mtd_dataflash"}));
    set_environment("vrd_bootflag=active_1\n");
    EXPECT_STREQ(boot_Read_Bootloader_Version(), "");
    EXPECT_TRUE(log.contains(LOG_ERR, "could not read ver. fw_printenv empty output?"));
}

TEST_F(BootSlots, AStartFromANewCopyInstallsItAndRemovesTheCopy)
{
    // Started by its board path, or (a host run, whose process table is the host's) by the path
    // of the same file inside the board root.
    for (const std::string &program : {std::string("/tmp/Kestrin.new"), board.folder() + "/tmp/Kestrin.new"}) {
        board.root().write("/tmp/commands.log", "");
        board.root().write("/opt/vrd/Kestrin", "old program", 0755);
        board.root().write("/tmp/Kestrin.new", "new program", 0600);
        started_as(program);
        boot_Apply_Self_Update();
        EXPECT_EQ(board.get("/opt/vrd/Kestrin"), "new program") << program;
        struct stat info {};
        ASSERT_EQ(stat(board.root().path("/opt/vrd/Kestrin").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u) << program;
        EXPECT_FALSE(board.root().exists("/tmp/Kestrin.new")) << program;
        EXPECT_FALSE(board.root().exists(BOOT_PROGRAM_COPY)) << program;
        EXPECT_TRUE(log.contains(LOG_NOTICE, "machine app update applied")) << program;
        // Read-write for the copy, read-only again afterwards.
        EXPECT_EQ(commands(), (std::vector<std::string>{"/bin/mount -o remount,rw /", "/bin/mount -o remount,ro /"}))
            << program;
    }
}

TEST_F(BootSlots, AnOrdinaryStartChangesNothing)
{
    for (const char *program : {"/opt/vrd/Kestrin", "/tmp/Kestrin.new.old", "/tmp/Kestrin.newer", "/tmp/Kestrin",
                                "Kestrin.NEW", ""}) {
        started_as(program);
        boot_Apply_Self_Update();
        EXPECT_EQ(board.get("/tmp/commands.log"), "") << program;
    }
    unlink(board.root().path("/proc/self/cmdline").c_str());
    boot_Apply_Self_Update();
    EXPECT_TRUE(log.contains(LOG_ERR, "could not read cmdline"));
    EXPECT_EQ(board.get("/tmp/commands.log"), "");
}

// A self-update cut short left its copy beside the installed program: an ordinary start removes
// it, the root writable only for that. (The staged program it came from is started again by the
// start script, and its self-update writes the copy anew.)
TEST_F(BootSlots, AnOrdinaryStartRemovesTheCopyOfASelfUpdateCutShort)
{
    board.root().write("/opt/vrd/Kestrin", "old program", 0755);
    board.root().write(BOOT_PROGRAM_COPY, "half a new program", 0755);
    started_as("/opt/vrd/Kestrin");
    boot_Apply_Self_Update();
    EXPECT_FALSE(board.root().exists(BOOT_PROGRAM_COPY));
    EXPECT_EQ(board.get("/opt/vrd/Kestrin"), "old program");
    EXPECT_TRUE(log.contains(LOG_INFO, "removed /opt/vrd/Kestrin.new of a self-update cut short"));
    EXPECT_EQ(commands(), (std::vector<std::string>{"/bin/mount -o remount,rw /", "/bin/mount -o remount,ro /"}));
}

// A kept program is taken only as this program wrote it: its own regular file with one link that
// nobody else may write. Anything else is refused and says why; a file or a link goes (the name
// only: a link's target stays). Nothing is staged and the start goes on.
TEST_F(BootSlots, AKeptProgramThatIsNotThisProgramsOwnFileIsRefused)
{
    board.root().write("/elsewhere/program", "somebody's program", 0755);
    const struct {
        const char *name;
        std::function<void()> lay;
        const char *why;
    } rows[] = {
        {"a link", [&] { ASSERT_EQ(symlink(board.root().path("/elsewhere/program").c_str(),
                                           board.root().path(BOOT_PROGRAM_KEPT).c_str()), 0); }, "a link"},
        {"a second link", [&] { ASSERT_EQ(link(board.root().path("/elsewhere/program").c_str(),
                                               board.root().path(BOOT_PROGRAM_KEPT).c_str()), 0); },
         "a file of more than one link"},
        {"writable by others", [&] { board.root().write(BOOT_PROGRAM_KEPT, "program", 0722); }, "writable by others"},
        {"a folder", [&] { make_dirs(board.root().path(BOOT_PROGRAM_KEPT)); }, "not a regular file"},
    };
    make_dirs(board.root().path("/mnt/data"));
    started_as("/opt/vrd/Kestrin");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        log.clear();
        row.lay();
        boot_Apply_Self_Update(); // returns: nothing was staged
        EXPECT_TRUE(log.contains(LOG_ERR, std::string("kept machine app update /mnt/data/Kestrin.next refused: ") + row.why));
        struct stat info {};
        EXPECT_EQ(lstat(board.root().path(BOOT_PROGRAM_KEPT).c_str(), &info) == 0, std::string(row.name) == "a folder");
        EXPECT_FALSE(board.root().exists(BOOT_PROGRAM_STAGED));
        EXPECT_EQ(board.get("/elsewhere/program"), "somebody's program");
        remove_tree(board.root().path(BOOT_PROGRAM_KEPT));
    }
}

// The self-update installs the newest program taken: one kept over a reboot before it is dropped.
TEST_F(BootSlots, ASelfUpdateDropsAnOlderKeptProgram)
{
    board.root().write("/opt/vrd/Kestrin", "old program", 0755);
    board.root().write(BOOT_PROGRAM_STAGED, "new program", 0755);
    board.root().write(BOOT_PROGRAM_KEPT, "older program", 0700);
    started_as(BOOT_PROGRAM_STAGED);
    boot_Apply_Self_Update();
    EXPECT_EQ(board.get("/opt/vrd/Kestrin"), "new program");
    EXPECT_FALSE(board.root().exists(BOOT_PROGRAM_KEPT));
}

TEST_F(BootSlots, AFailedUpdateKeepsTheOldProgramAndTheRunningCopy)
{
    board.root().write("/opt/vrd/Kestrin", "old program", 0755);
    board.root().write("/tmp/Kestrin.new", "new program", 0755);
    started_as("/tmp/Kestrin.new");

    // The rename fails (a folder is in the way): the copy that runs is kept for another try.
    unlink(board.root().path("/opt/vrd/Kestrin").c_str());
    make_dirs(board.root().path("/opt/vrd/Kestrin/in-the-way"));
    boot_Apply_Self_Update();
    EXPECT_TRUE(log.contains(LOG_ERR, "rename: Is a directory"));
    EXPECT_FALSE(log.contains(LOG_NOTICE, "machine app update applied"));
    EXPECT_EQ(board.get("/tmp/Kestrin.new"), "new program");
    EXPECT_EQ(commands().back(), "/bin/mount -o remount,ro /");

    // The copy cannot be made (a folder is in its way): nothing changes and the root file system
    // is read-only again.
    remove_tree(board.root().path("/opt/vrd/Kestrin"));
    board.root().write("/opt/vrd/Kestrin", "old program", 0755);
    make_dirs(board.root().path("/opt/vrd/Kestrin.new/in-the-way"));
    board.root().write("/tmp/commands.log", "");
    boot_Apply_Self_Update();
    EXPECT_TRUE(log.contains(LOG_ERR, "could not copy file"));
    EXPECT_EQ(board.get("/opt/vrd/Kestrin"), "old program");
    EXPECT_EQ(board.get("/tmp/Kestrin.new"), "new program");
    EXPECT_EQ(commands(), (std::vector<std::string>{"/bin/mount -o remount,rw /", "/bin/mount -o remount,ro /"}));
}

TEST_F(BootSlots, ARootFileSystemThatStaysWritableIsAnError)
{
    board.root().write("/opt/vrd/Kestrin", "old program", 0755);
    board.root().write("/tmp/Kestrin.new", "new program", 0755);
    started_as("/tmp/Kestrin.new");
    board.root().script("/bin/mount", "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                                      "case \"$*\" in *remount,ro*) exit 32 ;; esac\n");
    boot_Apply_Self_Update();
    EXPECT_EQ(board.get("/opt/vrd/Kestrin"), "new program");
    EXPECT_TRUE(log.contains(LOG_ERR, "couldn't remount / ro, running rw"));
}

} // namespace

// The slot is that of the kernel's root parameter: a blank-separated "root=" naming the partition
// exactly, the last one when there are more (as the kernel takes it); a parameter that only holds
// the text (another partition's number going on, another parameter's name ending in "root") names
// none.
TEST(RootfsSlot, IsThatOfTheRootParameter)
{
    const struct {
        const char *cmdline;
        int slot;
    } cases[] = {
        {"console=ttyS0,115200 root=/dev/mmcblk0p1 rootwait", 1},
        {"root=/dev/mmcblk0p2", 2},
        {"console=ttyS0\troot=/dev/mmcblk0p2\trootwait", 2},
        {"root=/dev/mmcblk0p1 root=/dev/mmcblk0p2", 2},
        {"root=/dev/mmcblk0p12 rootwait", 0},
        {"root=/dev/mmcblk0p21", 0},
        {"nfsroot=/dev/mmcblk0p1", 0},
        {"root=/dev/mmcblk0p2 root=/dev/sda1", 0},
        {"root=", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(boot_Rootfs_Slot(c.cmdline), c.slot) << c.cmdline;
    }
}

// fw_printenv's output: the flag is the rest of a first line that starts with "vrd_bootflag=".
TEST(BootFlag, IsTheRestOfTheFirstLine)
{
    const struct {
        const char *output;
        int result;
        const char *value;
    } cases[] = {
        {"vrd_bootflag=active_1\n", 0, "active_1"},
        {"vrd_bootflag=try_2\nver=U-Boot\n", 0, "try_2"},
        {"vrd_bootflag=\n", 0, ""},
        {"## Error: \"vrd_bootflag\" not defined\n", -1, ""},
        {"ver=U-Boot\nvrd_bootflag=active_1\n", -1, ""},
        {"", -1, ""},
    };
    for (const auto &c : cases) {
        std::string value = "before";
        EXPECT_EQ(boot_Flag_From_Output(c.output, &value), c.result) << c.output;
        EXPECT_EQ(value, c.value) << c.output;
    }
}
