// The image manager on a temporary board root: real staged files, the real queue file, recording
// init scripts, and a real child process named corvatel that receives the notifications.
#include "imgmgr.h"

#include "boot.h"

#include "agent_child.h"
#include "canlayer_fixture.h"
#include "log.h"
#include "power.h"
#include "telemetry.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// An installer the test holds: it records its start, waits until the test lets it end, then sets
// the status the test chose.
struct HeldInstaller {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> started;
    unsigned releases = 0;
    int32_t end_status = IMG_STATUS_OK;

    void release()
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++releases;
        changed.notify_all();
    }

    bool wait_started(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return started.size() >= count; });
    }
};

HeldInstaller g_installer;

int held_apply(const char *name)
{
    int32_t status;
    {
        std::unique_lock<std::mutex> lock(g_installer.mutex);
        g_installer.started.push_back(name);
        size_t mine = g_installer.started.size();
        g_installer.changed.notify_all();
        g_installer.changed.wait(lock, [&] { return g_installer.releases >= mine; });
        status = g_installer.end_status;
    }
    imgmgr_Set_Status(name, status);
    return 0;
}

class ImageManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(root.path("/tmp"));
        ASSERT_EQ(imgmgr_Stage_Prepare(), 0);
        make_dirs(root.path("/run"));
        imgmgr_Reset();
    }

    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> guard(g_installer.mutex);
            g_installer.releases = 1000;
            g_installer.changed.notify_all();
        }
        imgmgr_Reset();
        std::lock_guard<std::mutex> guard(g_installer.mutex);
        g_installer.started.clear();
        g_installer.releases = 0;
        g_installer.end_status = IMG_STATUS_OK;
    }

    // A staged file; its board path.
    std::string stage(const std::string &name)
    {
        root.write("/tmp/fotaStage/" + name, "image bytes");
        return "/tmp/fotaStage/" + name;
    }

    // The image in status ok, then queued with a staged file.
    void queue(const char *name, const std::string &file)
    {
        imgmgr_Set_Status(name, IMG_STATUS_OK);
        ASSERT_EQ(imgmgr_Queue_Update(name, stage(file).c_str()), IMGMGR_UPDATE_QUEUED) << name;
    }

    void agent_is(const NamedChild &agent)
    {
        root.write("/run/corvatel.pid", std::to_string(agent.pid()) + "\n");
    }

    std::string transition(const char *name, const char *from, const char *to)
    {
        return std::string("image '") + name + "' transition from '" + from + "' to '" + to + "'";
    }

    TempBoardRoot root;
    LogCapture log;
};

TEST(ImageTable, NamesInOrderAndStatusTexts)
{
    const char *const names[] = {"UIBoardRootfs", "UIBoardMachineApp", "UIBoardCorvatel", "UIBoardGUI",
                                 "IonyxWater",    "ScrubController",   "BatteryWatering", "CellModem"};
    for (unsigned i = 0; i < IMGMGR_IMAGE_COUNT; ++i) {
        EXPECT_STREQ(imgmgr_Image_Table[i].name, names[i]);
    }
    EXPECT_EQ(imgmgr_Image_Table[IMGMGR_IMAGE_GUI].reboot, nullptr);
    const struct {
        int32_t status;
        const char *text;
    } texts[] = {{0, "ok"},      {1, "queued"}, {2, "applying"}, {3, "pending keycycle"},
                 {4, "offline"}, {5, "error"},  {6, "unknown"},  {-1, "unknown"}};
    for (const auto &t : texts) {
        EXPECT_STREQ(imgmgr_Status_Text(t.status), t.text) << t.status;
    }
}

TEST_F(ImageManager, StatusTransitions)
{
    const char *image = "IonyxWater";
    const struct {
        const char *name;
        int32_t from;
        int32_t requested;
        int32_t result;
        bool announced; // logged and notified with code 2
    } cases[] = {
        {"offline to ok (start-up, node back)", IMG_STATUS_OFFLINE, IMG_STATUS_OK, IMG_STATUS_OK, true},
        {"ok unchanged", IMG_STATUS_OK, IMG_STATUS_OK, IMG_STATUS_OK, false},
        {"ok to offline (node gone)", IMG_STATUS_OK, IMG_STATUS_OFFLINE, IMG_STATUS_OFFLINE, true},
        {"error to offline", IMG_STATUS_ERROR, IMG_STATUS_OFFLINE, IMG_STATUS_OFFLINE, true},
        {"pending keycycle to offline", IMG_STATUS_PENDING_KEYCYCLE, IMG_STATUS_OFFLINE, IMG_STATUS_OFFLINE, true},
        {"offline to queued (queue file at start)", IMG_STATUS_OFFLINE, IMG_STATUS_QUEUED, IMG_STATUS_QUEUED, true},
        {"queued ignores ok", IMG_STATUS_QUEUED, IMG_STATUS_OK, IMG_STATUS_QUEUED, false},
        {"queued ignores error", IMG_STATUS_QUEUED, IMG_STATUS_ERROR, IMG_STATUS_QUEUED, false},
        {"queued ignores offline", IMG_STATUS_QUEUED, IMG_STATUS_OFFLINE, IMG_STATUS_QUEUED, false},
        {"queued stays queued", IMG_STATUS_QUEUED, IMG_STATUS_QUEUED, IMG_STATUS_QUEUED, false},
        {"a status outside the table", IMG_STATUS_OK, 9, 9, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        imgmgr_Reset();
        if (c.from == IMG_STATUS_QUEUED) {
            queue(image, "ionyx.bin");
        } else if (c.from != IMG_STATUS_OFFLINE) {
            imgmgr_Set_Status(image, c.from);
        }
        NamedChild agent(root.path("/usr/sbin/corvatel"));
        agent_is(agent);
        log.clear();
        imgmgr_Set_Status(image, c.requested);
        EXPECT_EQ(imgmgr_Get_Status(image), c.result);
        std::string line = transition(image, imgmgr_Status_Text(c.from), imgmgr_Status_Text(c.requested));
        EXPECT_EQ(log.contains(LOG_INFO, line), c.announced) << line;
        EXPECT_EQ(agent.pending_code(), c.announced ? TELEMETRY_NOTIFY_IMAGES : -1);
    }
    // An unknown name changes nothing and reads as offline.
    imgmgr_Set_Status("Toaster", IMG_STATUS_OK);
    EXPECT_EQ(imgmgr_Get_Status("Toaster"), IMG_STATUS_OFFLINE);
    EXPECT_FALSE(imgmgr_Find("Toaster"));
    EXPECT_FALSE(imgmgr_Find("ionyxwater")); // names are exact
}

TEST_F(ImageManager, QueuedImageLeavesTheQueueFileOnlyThroughTheApplyTask)
{
    queue("IonyxWater", "ionyx.bin");
    const std::string queued = "[{\"name\":\"IonyxWater\",\"status\":\"queued\",\"filename\":\"/tmp/fotaStage/ionyx.bin\"}]";
    EXPECT_EQ(root.read(IMGMGR_QUEUE_FILE), queued);
    imgmgr_Set_Status("IonyxWater", IMG_STATUS_ERROR);
    EXPECT_EQ(root.read(IMGMGR_QUEUE_FILE), queued);
    // A second queued image joins in table order, whatever the order of the requests.
    queue("UIBoardRootfs", "rootfs.img");
    EXPECT_EQ(root.read(IMGMGR_QUEUE_FILE),
              "[{\"name\":\"UIBoardRootfs\",\"status\":\"queued\",\"filename\":\"/tmp/fotaStage/rootfs.img\"},"
              "{\"name\":\"IonyxWater\",\"status\":\"queued\",\"filename\":\"/tmp/fotaStage/ionyx.bin\"}]");
}

TEST_F(ImageManager, VersionIsAnnouncedEvenWhenUnchangedAndKeptTo255Characters)
{
    NamedChild agent(root.path("/usr/sbin/corvatel"));
    agent_is(agent);
    for (int i = 0; i < 2; ++i) {
        imgmgr_Set_Version("ScrubController", "1.03");
        EXPECT_EQ(agent.pending_code(), TELEMETRY_NOTIFY_IMAGES) << i;
    }
    std::string long_text(300, 'v');
    imgmgr_Set_Version("ScrubController", long_text.c_str());
    char version[512] = {};
    imgmgr_Get_Version("ScrubController", version, sizeof version);
    EXPECT_EQ(std::string(version), long_text.substr(0, 255));
    imgmgr_Set_Version("Toaster", "1");
    EXPECT_EQ(agent.pending_code(), TELEMETRY_NOTIFY_IMAGES); // the long one; the unknown name sent nothing
    EXPECT_EQ(agent.pending_code(), -1);
}

// Only the agent gets the signal: a stale pid file or a pid now used by another program is never
// signalled.
TEST_F(ImageManager, NotificationReachesOnlyALiveAgent)
{
    NamedChild other(root.path("/usr/sbin/sshd"));
    root.write("/run/corvatel.pid", std::to_string(other.pid()));
    imgmgr_Set_Status("UIBoardGUI", IMG_STATUS_OK);
    EXPECT_EQ(other.pending_code(), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "could not signal corvatel: process " + std::to_string(other.pid()) +
                                          " is not corvatel"));
    pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    root.write("/run/corvatel.pid", std::to_string(gone));
    imgmgr_Set_Status("UIBoardGUI", IMG_STATUS_ERROR);
    EXPECT_TRUE(log.contains(LOG_ERR, "could not signal corvatel: No such process"));
}

TEST_F(ImageManager, UpdateRequestRules)
{
    const std::string file = stage("corvatel.bin");
    EXPECT_EQ(imgmgr_Queue_Update("Toaster", file.c_str()), IMGMGR_UPDATE_NOT_FOUND);
    EXPECT_EQ(imgmgr_Queue_Update("UIBoardCorvatel", file.c_str()), IMGMGR_UPDATE_NOT_OK); // still offline
    imgmgr_Set_Status("UIBoardCorvatel", IMG_STATUS_OK);
    EXPECT_EQ(imgmgr_Queue_Update("UIBoardCorvatel", "/etc/passwd"), IMGMGR_UPDATE_BAD_FILE);
    EXPECT_EQ(imgmgr_Get_Status("UIBoardCorvatel"), IMG_STATUS_OK);
    EXPECT_FALSE(root.exists(IMGMGR_QUEUE_FILE));
    EXPECT_EQ(imgmgr_Queue_Update("UIBoardCorvatel", file.c_str()), IMGMGR_UPDATE_QUEUED);
    char stored[256] = {};
    EXPECT_EQ(imgmgr_Get_Filename("UIBoardCorvatel", stored, sizeof stored), 0);
    EXPECT_EQ(file, stored);
    EXPECT_EQ(imgmgr_Queue_Update("UIBoardCorvatel", file.c_str()), IMGMGR_UPDATE_NOT_OK); // already queued
    // CellModem never becomes ok by itself, so it cannot be queued.
    EXPECT_EQ(imgmgr_Queue_Update("CellModem", file.c_str()), IMGMGR_UPDATE_NOT_OK);
}

TEST_F(ImageManager, StagedFileRules)
{
    root.write("/etc/secret", "x");
    root.write("/tmp/elsewhere/file", "x");
    stage("good.img");
    make_dirs(root.path("/tmp/fotaStage/folder"));
    make_dirs(root.path("/tmp/fotaStage/sub"));
    root.write("/tmp/fotaStage/sub/inner.img", "x");
    ASSERT_EQ(symlink(root.path("/etc/secret").c_str(), root.path("/tmp/fotaStage/link.img").c_str()), 0);
    ASSERT_EQ(symlink(root.path("/tmp/fotaStage/good.img").c_str(), root.path("/tmp/fotaStage/inner-link.img").c_str()),
              0);
    ASSERT_EQ(symlink(root.path("/etc").c_str(), root.path("/tmp/fotaStage/etc").c_str()), 0);
    ASSERT_EQ(symlink(root.path("/tmp/fotaStage/sub").c_str(), root.path("/tmp/fotaStage/alias").c_str()), 0);
    ASSERT_EQ(link(root.path("/etc/secret").c_str(), root.path("/tmp/fotaStage/hard.img").c_str()), 0);
    root.write("/tmp/fotaStage/open/inner.img", "x");
    chmod(root.path("/tmp/fotaStage/open").c_str(), 0777);
    root.write("/tmp/fotaStage/job-1/inner.img", "x");
    const std::string long_name = "/tmp/fotaStage/" + std::string(250, 'a');
    const struct {
        const char *name;
        std::string path;
        bool valid;
    } cases[] = {
        {"regular staged file", "/tmp/fotaStage/good.img", true},
        {"file in a folder of the stage", "/tmp/fotaStage/sub/inner.img", true},
        {"a file in a job's folder", "/tmp/fotaStage/job-1/inner.img", true},
        {"a link in a parent folder, even one that stays in the stage", "/tmp/fotaStage/alias/inner.img", false},
        {"a hard link to a file elsewhere", "/tmp/fotaStage/hard.img", false},
        {"a file in a folder others may write", "/tmp/fotaStage/open/inner.img", false},
        {"an empty name on the way", "/tmp/fotaStage//good.img", false},
        {"a dot on the way", "/tmp/fotaStage/./good.img", false},
        {"symbolic link out of the stage", "/tmp/fotaStage/link.img", false},
        {"symbolic link within the stage", "/tmp/fotaStage/inner-link.img", false},
        {"directory", "/tmp/fotaStage/folder", false},
        {"missing file", "/tmp/fotaStage/missing.img", false},
        {"outside the stage", "/etc/secret", false},
        {"beside the stage", "/tmp/elsewhere/file", false},
        {"../ escape", "/tmp/fotaStage/../../etc/secret", false},
        {"a link in a parent folder leading out", "/tmp/fotaStage/etc/secret", false},
        {"the stage folder itself", "/tmp/fotaStage", false},
        {"relative path", "tmp/fotaStage/good.img", false},
        {"empty", "", false},
        {"longer than 255 characters", long_name, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(imgmgr_Staged_File_Valid(c.path.c_str()), c.valid) << c.name;
    }
    EXPECT_FALSE(imgmgr_Staged_File_Valid(nullptr));
}

TEST_F(ImageManager, TheStageIsTheAgentsFolderFromTheStart)
{
    root.write("/tmp/elsewhere/kept", "not the stage's");
    const struct {
        const char *name;
        std::function<void()> lay; // what lies at the stage's path before the start
        bool content_kept;
    } rows[] = {
        {"nothing", [] {}, false},
        {"the agent's folder, open to others", [&] {
             root.write("/tmp/fotaStage/queued.img", "x");
             chmod(root.path("/tmp/fotaStage").c_str(), 0777);
         },
         true},
        {"a link to another folder",
         [&] { ASSERT_EQ(symlink(root.path("/tmp/elsewhere").c_str(), root.path("/tmp/fotaStage").c_str()), 0); },
         false},
        {"a file", [&] { root.write("/tmp/fotaStage", "x"); }, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        remove_tree(root.path("/tmp/fotaStage"));
        unlink(root.path("/tmp/fotaStage").c_str());
        row.lay();
        imgmgr_Init();
        struct stat info {};
        ASSERT_EQ(lstat(root.path("/tmp/fotaStage").c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(info.st_uid, geteuid()); // no service user on this host: the agent runs as this user
        EXPECT_EQ(root.exists("/tmp/fotaStage/queued.img"), row.content_kept);
        EXPECT_EQ(root.read("/tmp/elsewhere/kept"), "not the stage's");
    }
}

TEST_F(ImageManager, AnotherUsersFileOrFolderIsNeverTaken)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    const uid_t other = 65534;
    stage("good.img");
    root.write("/tmp/fotaStage/foreign.img", "x");
    ASSERT_EQ(chown(root.path("/tmp/fotaStage/foreign.img").c_str(), other, other), 0);
    root.write("/tmp/fotaStage/foreign-job/inner.img", "x");
    ASSERT_EQ(chown(root.path("/tmp/fotaStage/foreign-job").c_str(), other, other), 0);
    EXPECT_TRUE(imgmgr_Staged_File_Valid("/tmp/fotaStage/good.img"));
    EXPECT_FALSE(imgmgr_Staged_File_Valid("/tmp/fotaStage/foreign.img"));
    EXPECT_TRUE(log.contains(LOG_ERR, "staged file '/tmp/fotaStage/foreign.img' refused: not the agent's file"));
    EXPECT_FALSE(imgmgr_Staged_File_Valid("/tmp/fotaStage/foreign-job/inner.img"));
    EXPECT_TRUE(log.contains(LOG_ERR, "staged file '/tmp/fotaStage/foreign-job/inner.img' refused: folder foreign-job "
                                      "is not the agent's alone"));
    // A stage of another user is no stage: made anew at the start, with nothing of it taken.
    ASSERT_EQ(chown(root.path("/tmp/fotaStage").c_str(), other, other), 0);
    EXPECT_FALSE(imgmgr_Staged_File_Valid("/tmp/fotaStage/good.img"));
    imgmgr_Init();
    EXPECT_TRUE(log.contains(LOG_WARNING, "/tmp/fotaStage was not the agent's folder; made anew"));
    EXPECT_FALSE(root.exists("/tmp/fotaStage/good.img"));
    // The agent's own user, when the system knows one: the stage is given to it.
    imgmgr_Agent_User_Set(true, other, other);
    imgmgr_Init();
    struct stat info {};
    ASSERT_EQ(lstat(root.path("/tmp/fotaStage").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, other);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    root.write("/tmp/fotaStage/mine.img", "x"); // written by root, not by the agent
    EXPECT_FALSE(imgmgr_Staged_File_Valid("/tmp/fotaStage/mine.img"));
    imgmgr_Agent_User_Set(false, 0, 0);
}

TEST_F(ImageManager, AnInstallationCutShortIsAnErrorAfterTheRestart)
{
    const std::string file = stage("rootfs.img");
    root.write(IMGMGR_QUEUE_FILE, "[{\"name\":\"UIBoardRootfs\",\"status\":\"applying\",\"filename\":\"" + file +
                                      "\"},{\"name\":\"IonyxWater\",\"status\":\"queued\",\"filename\":\"" +
                                      stage("ionyx.bin") + "\"}]");
    imgmgr_Init();
    EXPECT_EQ(imgmgr_Get_Status("UIBoardRootfs"), IMG_STATUS_ERROR);
    EXPECT_TRUE(log.contains(LOG_ERR, "image 'UIBoardRootfs' was being applied when the program ended; its "
                                      "installation did not finish"));
    EXPECT_EQ(imgmgr_Get_Status("IonyxWater"), IMG_STATUS_QUEUED);
    EXPECT_EQ(root.read(IMGMGR_QUEUE_FILE),
              "[{\"name\":\"IonyxWater\",\"status\":\"queued\",\"filename\":\"/tmp/fotaStage/ionyx.bin\"}]");
    // The start-up's "ok" does not cover it up; it stays an error until the next start.
    imgmgr_Set_Status("UIBoardRootfs", IMG_STATUS_OK);
    EXPECT_EQ(imgmgr_Get_Status("UIBoardRootfs"), IMG_STATUS_ERROR);
    imgmgr_Reset();
    imgmgr_Init();
    imgmgr_Set_Status("UIBoardRootfs", IMG_STATUS_OK);
    EXPECT_EQ(imgmgr_Get_Status("UIBoardRootfs"), IMG_STATUS_OK);
}

// What an installation cut short came to, as the start finds it: a root file system whose "try"
// this boot's installation set waits for the reboot, a machine application whose new program this
// start installed runs, anything else did not finish. The start-up's "ok" covers none of the first
// two up either.
TEST_F(ImageManager, AnInstallationCutShortSaysWhatItCameTo)
{
    root.write("/proc/cmdline", "root=/dev/mmcblk0p1\n");
    root.script("/sbin/fw_printenv", "echo vrd_bootflag=try_2");
    root.script("/sbin/fw_setenv", "echo \"$*\" >> \"$BOARD_ROOT/tmp/setenv.log\"");
    root.script("/bin/mount", "exit 0");
    root.write(BOOT_PENDING_MARKER, "try_2 \n"); // no boot id on this board
    root.write("/opt/vrd/Kestrin", "old program", 0755);
    root.write("/tmp/Kestrin.new", "new program", 0755);
    root.write("/proc/self/cmdline", std::string("/tmp/Kestrin.new") + '\0');
    boot_Mark_Active_Rootfs();
    boot_Apply_Self_Update();
    ASSERT_TRUE(boot_Rootfs_Update_Pending());
    ASSERT_TRUE(boot_Self_Update_Applied());
    EXPECT_FALSE(root.exists("/tmp/setenv.log")); // the "try" stays

    std::string queue = "[";
    for (const char *name : {"UIBoardRootfs", "UIBoardMachineApp", "UIBoardCorvatel", "ScrubController"}) {
        queue += std::string(queue.size() > 1 ? "," : "") + "{\"name\":\"" + name +
                 "\",\"status\":\"applying\",\"filename\":\"" + stage(std::string(name) + ".img") + "\"}";
    }
    root.write(IMGMGR_QUEUE_FILE, queue + "]");
    imgmgr_Init();
    const struct {
        const char *name;
        int32_t after_start;
        int32_t after_ok; // once the start-up's system information said "ok"
        int priority;
        const char *outcome;
    } rows[] = {
        {"UIBoardRootfs", IMG_STATUS_PENDING_KEYCYCLE, IMG_STATUS_PENDING_KEYCYCLE, LOG_NOTICE,
         "its installation had finished and takes effect at the next reboot"},
        {"UIBoardMachineApp", IMG_STATUS_OFFLINE, IMG_STATUS_OK, LOG_NOTICE, "its installation had finished"},
        {"UIBoardCorvatel", IMG_STATUS_ERROR, IMG_STATUS_ERROR, LOG_ERR, "its installation did not finish"},
        {"ScrubController", IMG_STATUS_ERROR, IMG_STATUS_ERROR, LOG_ERR, "its installation did not finish"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(imgmgr_Get_Status(row.name), row.after_start) << row.name;
        EXPECT_TRUE(log.contains(row.priority, std::string("image '") + row.name +
                                                   "' was being applied when the program ended; " + row.outcome))
            << row.name;
        imgmgr_Set_Status(row.name, IMG_STATUS_OK);
        EXPECT_EQ(imgmgr_Get_Status(row.name), row.after_ok) << row.name;
    }
    EXPECT_EQ(root.read(IMGMGR_QUEUE_FILE), "[]");

    // The next start of this boot, with nothing in the queue: the new system still waits.
    imgmgr_Reset();
    imgmgr_Init();
    imgmgr_Set_Status("UIBoardRootfs", IMG_STATUS_OK);
    EXPECT_EQ(imgmgr_Get_Status("UIBoardRootfs"), IMG_STATUS_PENDING_KEYCYCLE);
    // After the reboot (no marker in the emptied /tmp) it is the running system.
    unlink(root.path(BOOT_PENDING_MARKER).c_str());
    boot_Mark_Active_Rootfs();
    imgmgr_Reset();
    imgmgr_Init();
    imgmgr_Set_Status("UIBoardRootfs", IMG_STATUS_OK);
    EXPECT_EQ(imgmgr_Get_Status("UIBoardRootfs"), IMG_STATUS_OK);
}

// The private copies of installations cut short ("/tmp/imgmgr.XXXXXX", whatever they hold) and the
// temporary names of a new machine application go at start; nothing else in /tmp, and nothing a
// link in their place leads to.
TEST_F(ImageManager, LeftoversOfInstallationsCutShortAreRemovedAtStart)
{
    root.write("/tmp/imgmgr.Ab12Cd/corvatel", std::string(100000, 'c'), 0755);
    chmod(root.path("/tmp/imgmgr.Ab12Cd").c_str(), 0711);
    make_dirs(root.path("/tmp/imgmgr.Ef34Gh"));
    root.write("/tmp/.Kestrin.new.Ij56Kl", "half a program");
    root.write("/elsewhere/keep.txt", "not ours");
    ASSERT_EQ(symlink(root.path("/elsewhere").c_str(), root.path("/tmp/imgmgr.Mn78Op").c_str()), 0);
    const std::vector<std::string> kept = {"/tmp/imgmgr.notacopy/file", "/tmp/imgmgrXAb12Cd/file", "/tmp/Kestrin.new",
                                           "/tmp/images.json.other"};
    for (const std::string &path : kept) {
        root.write(path, "kept");
    }
    imgmgr_Init();
    for (const char *path : {"/tmp/imgmgr.Ab12Cd", "/tmp/imgmgr.Ef34Gh", "/tmp/.Kestrin.new.Ij56Kl", "/tmp/imgmgr.Mn78Op"}) {
        struct stat info {};
        EXPECT_NE(lstat(root.path(path).c_str(), &info), 0) << path;
    }
    EXPECT_TRUE(log.contains(LOG_INFO, "removed /tmp/imgmgr.Ab12Cd of an installation cut short"));
    EXPECT_EQ(root.read("/elsewhere/keep.txt"), "not ours");
    for (const std::string &path : kept) {
        EXPECT_EQ(root.read(path), "kept") << path;
    }
    EXPECT_TRUE(root.exists("/tmp/fotaStage"));
}

// A reboot is claimed only once nothing is queued or being applied (a queued image would be lost
// with /tmp, an applying one cut short); from the claim on, the apply task starts nothing and no
// update is queued. A reboot that cannot wait claims at once, and a queued image then stays queued.
TEST_F(ImageManager, ARebootIsClaimedOnceTheQueueIsEmptyAndNothingStartsAfterIt)
{
    queue("UIBoardGUI", "gui.tar");
    imgmgr_Apply_Routine_Set("UIBoardGUI", held_apply);
    EXPECT_FALSE(imgmgr_Reboot_Claim(true)); // queued
    imgmgr_Task_Step(POWER_SOURCE_CHARGER);
    ASSERT_TRUE(g_installer.wait_started(1));
    EXPECT_FALSE(imgmgr_Reboot_Claim(true)); // applying
    g_installer.release();
    imgmgr_Apply_Join();
    EXPECT_EQ(imgmgr_Get_Status("UIBoardGUI"), IMG_STATUS_OK);
    EXPECT_TRUE(imgmgr_Reboot_Claim(true));
    EXPECT_TRUE(imgmgr_Reboot_Claim(true)); // claimed already

    EXPECT_EQ(imgmgr_Queue_Update("UIBoardGUI", stage("gui2.tar").c_str()), IMGMGR_UPDATE_REBOOTING);
    EXPECT_TRUE(log.contains(LOG_WARNING, "update of image 'UIBoardGUI' refused: the board is rebooting"));
    EXPECT_EQ(imgmgr_Get_Status("UIBoardGUI"), IMG_STATUS_OK);
    EXPECT_EQ(root.read(IMGMGR_QUEUE_FILE), "[]");

    // Without waiting: claimed with an image queued, which the apply task then leaves queued.
    imgmgr_Reset();
    queue("UIBoardRootfs", "rootfs.img");
    imgmgr_Apply_Routine_Set("UIBoardRootfs", held_apply);
    EXPECT_TRUE(imgmgr_Reboot_Claim(false));
    imgmgr_Task_Step(POWER_SOURCE_CHARGER);
    imgmgr_Task_Step(POWER_SOURCE_CHARGER);
    EXPECT_EQ(imgmgr_Get_Status("UIBoardRootfs"), IMG_STATUS_QUEUED);
    EXPECT_FALSE(imgmgr_Is_Applying());
    std::lock_guard<std::mutex> guard(g_installer.mutex);
    EXPECT_EQ(g_installer.started, std::vector<std::string>{"UIBoardGUI"});
}

// The claim and the apply task's start take the same lock: a claim that succeeds while the apply
// task runs beside it never sees an image start after it.
TEST_F(ImageManager, AClaimAndTheApplyTaskNeverOverlap)
{
    for (int round = 0; round < 200; ++round) {
        imgmgr_Reset();
        queue("UIBoardGUI", "gui.tar");
        imgmgr_Apply_Routine_Set("UIBoardGUI", [](const char *name) {
            imgmgr_Set_Status(name, IMG_STATUS_OK);
            return 0;
        });
        std::atomic<bool> stop{false};
        std::thread task([&] {
            while (!stop.load()) {
                imgmgr_Task_Step(POWER_SOURCE_CHARGER);
            }
        });
        // Without waiting, so that the claim may come before, during or after the start.
        ASSERT_TRUE(imgmgr_Reboot_Claim(false));
        const int32_t at_claim = imgmgr_Get_Status("UIBoardGUI");
        stop.store(true);
        task.join();
        imgmgr_Apply_Join();
        // Queued at the claim: it never started. Started before it: it ran to its end.
        EXPECT_EQ(imgmgr_Get_Status("UIBoardGUI"), at_claim == IMG_STATUS_QUEUED ? IMG_STATUS_QUEUED : IMG_STATUS_OK)
            << round;
    }
}

// Once a reboot is claimed, a new machine application that waits in /tmp for the next start moves
// to the data partition, which the reboot keeps; without one nothing is written. A keep that fails
// leaves it where it was and says why; a file that is not the installer's (a second link to another
// file) is never kept.
TEST_F(ImageManager, AClaimedRebootKeepsTheWaitingMachineApplication)
{
    root.write("/elsewhere/program", "somebody's program", 0755);
    const struct {
        const char *name;
        bool staged;
        bool data_folder;
        bool kept;
        const char *error; // after "could not keep the machine app update /tmp/Kestrin.new over the reboot: "
    } rows[] = {
        {"staged", true, true, true, nullptr},
        {"nothing staged", false, true, false, nullptr},
        {"no data partition", true, false, false, "No such file or directory"},
        {"a second link", true, true, false, "not this program's file"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        imgmgr_Reset();
        log.clear();
        remove_tree(root.path("/mnt/data"));
        if (row.data_folder) {
            make_dirs(root.path("/mnt/data"));
            root.write("/mnt/data/.Kestrin.next.Ab12Cd", "half of a keep cut short");
        }
        if (std::string(row.name) == "a second link") {
            ASSERT_EQ(link(root.path("/elsewhere/program").c_str(), root.path(BOOT_PROGRAM_STAGED).c_str()), 0);
        } else if (row.staged) {
            root.write(BOOT_PROGRAM_STAGED, "the new program", 0755);
        }
        EXPECT_TRUE(imgmgr_Reboot_Claim(true));
        EXPECT_EQ(root.exists(BOOT_PROGRAM_KEPT), row.kept);
        EXPECT_EQ(log.contains(LOG_NOTICE, "machine app update /tmp/Kestrin.new kept over the reboot as "
                                           "/mnt/data/Kestrin.next"),
                  row.kept);
        if (row.kept) {
            EXPECT_EQ(root.read(BOOT_PROGRAM_KEPT), "the new program");
            struct stat info {};
            ASSERT_EQ(stat(root.path(BOOT_PROGRAM_KEPT).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            EXPECT_FALSE(root.exists(BOOT_PROGRAM_STAGED));
            EXPECT_FALSE(root.exists("/mnt/data/.Kestrin.next.Ab12Cd"));
        }
        EXPECT_EQ(root.exists(BOOT_PROGRAM_STAGED), row.staged && !row.kept);
        if (row.error != nullptr) {
            EXPECT_TRUE(log.contains(LOG_ERR, std::string("could not keep the machine app update /tmp/Kestrin.new "
                                                          "over the reboot: ") + row.error));
        }
        EXPECT_EQ(root.read("/elsewhere/program"), "somebody's program");
        remove_tree(root.path(BOOT_PROGRAM_STAGED));
    }
}

TEST_F(ImageManager, StageFolderThatIsALinkIsNoStage)
{
    remove_tree(root.path("/tmp/fotaStage"));
    root.write("/tmp/real/good.img", "x");
    ASSERT_EQ(symlink(root.path("/tmp/real").c_str(), root.path("/tmp/fotaStage").c_str()), 0);
    EXPECT_FALSE(imgmgr_Staged_File_Valid("/tmp/fotaStage/good.img"));
}

TEST_F(ImageManager, AppliesOnlyOnTheChargerInTableOrderOneAtATime)
{
    queue("UIBoardGUI", "gui.tar");
    queue("UIBoardRootfs", "rootfs.img");
    imgmgr_Apply_Routine_Set("UIBoardGUI", held_apply);
    imgmgr_Apply_Routine_Set("UIBoardRootfs", held_apply);
    for (int source : {POWER_SOURCE_BATTERY, POWER_SOURCE_KEYSWITCH, POWER_SOURCE_STANDBY, POWER_SOURCE_CORDED}) {
        imgmgr_Task_Step(source);
    }
    EXPECT_EQ(imgmgr_Get_Status("UIBoardRootfs"), IMG_STATUS_QUEUED);
    EXPECT_EQ(imgmgr_Get_Status("UIBoardGUI"), IMG_STATUS_QUEUED);
    EXPECT_FALSE(imgmgr_Is_Applying());

    NamedChild agent(root.path("/usr/sbin/corvatel"));
    agent_is(agent);
    imgmgr_Task_Step(POWER_SOURCE_CHARGER);
    ASSERT_TRUE(g_installer.wait_started(1));
    EXPECT_EQ(g_installer.started[0], "UIBoardRootfs");
    EXPECT_TRUE(imgmgr_Is_Applying());
    EXPECT_TRUE(log.contains(LOG_INFO, transition("UIBoardRootfs", "queued", "applying")));
    EXPECT_EQ(agent.pending_code(), -1); // queued -> applying is not announced
    // The image being applied stays in the queue file until its installation has ended.
    EXPECT_EQ(root.read(IMGMGR_QUEUE_FILE),
              "[{\"name\":\"UIBoardRootfs\",\"status\":\"applying\",\"filename\":\"/tmp/fotaStage/rootfs.img\"},"
              "{\"name\":\"UIBoardGUI\",\"status\":\"queued\",\"filename\":\"/tmp/fotaStage/gui.tar\"}]");
    // One at a time; leaving the charger does not stop it.
    imgmgr_Task_Step(POWER_SOURCE_CHARGER);
    imgmgr_Task_Step(POWER_SOURCE_BATTERY);
    EXPECT_EQ(imgmgr_Get_Status("UIBoardGUI"), IMG_STATUS_QUEUED);

    g_installer.end_status = IMG_STATUS_PENDING_KEYCYCLE;
    g_installer.release();
    imgmgr_Apply_Join();
    EXPECT_EQ(imgmgr_Get_Status("UIBoardRootfs"), IMG_STATUS_PENDING_KEYCYCLE);
    EXPECT_EQ(agent.pending_code(), TELEMETRY_NOTIFY_IMAGES);
    EXPECT_FALSE(imgmgr_Is_Applying());
    imgmgr_Task_Step(POWER_SOURCE_BATTERY);
    EXPECT_EQ(imgmgr_Get_Status("UIBoardGUI"), IMG_STATUS_QUEUED);
    imgmgr_Task_Step(POWER_SOURCE_CHARGER);
    ASSERT_TRUE(g_installer.wait_started(2));
    EXPECT_EQ(g_installer.started[1], "UIBoardGUI");
    EXPECT_EQ(root.read(IMGMGR_QUEUE_FILE),
              "[{\"name\":\"UIBoardGUI\",\"status\":\"applying\",\"filename\":\"/tmp/fotaStage/gui.tar\"}]");
    g_installer.end_status = IMG_STATUS_OK;
    g_installer.release();
    imgmgr_Apply_Join();
    EXPECT_EQ(imgmgr_Get_Status("UIBoardGUI"), IMG_STATUS_OK);
    EXPECT_EQ(root.read(IMGMGR_QUEUE_FILE), "[]");
}

// What the queue file held at the moment each transition was logged: a reader that trusts the log
// (the agent, a technician, a restart after a crash right after the line) finds the same on disk.
struct QueueAtLog {
    std::mutex mutex;
    const TempBoardRoot *root = nullptr;
    std::vector<std::pair<std::string, std::string>> seen; // line, queue file
};
QueueAtLog g_queue_at_log;

void queue_at_log_sink(int, const char *text)
{
    std::lock_guard<std::mutex> guard(g_queue_at_log.mutex);
    if (std::string(text).find("transition from") != std::string::npos) {
        g_queue_at_log.seen.emplace_back(text, g_queue_at_log.root->read(IMGMGR_QUEUE_FILE));
    }
}

TEST_F(ImageManager, ATransitionIsLoggedOnlyOnceTheQueueFileHasIt)
{
    queue("IonyxWater", "ionyx.bin");
    imgmgr_Apply_Routine_Set("IonyxWater", held_apply);
    {
        std::lock_guard<std::mutex> guard(g_queue_at_log.mutex);
        g_queue_at_log.root = &root;
        g_queue_at_log.seen.clear();
    }
    log_Set_Sink(queue_at_log_sink);
    imgmgr_Task_Step(POWER_SOURCE_CHARGER);
    ASSERT_TRUE(g_installer.wait_started(1));
    g_installer.release();
    imgmgr_Apply_Join();
    log_Set_Sink(nullptr);

    std::lock_guard<std::mutex> guard(g_queue_at_log.mutex);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {transition("IonyxWater", "queued", "applying"),
         "[{\"name\":\"IonyxWater\",\"status\":\"applying\",\"filename\":\"/tmp/fotaStage/ionyx.bin\"}]"},
        {transition("IonyxWater", "applying", "ok"), "[]"},
    };
    EXPECT_EQ(g_queue_at_log.seen, expected);
}

TEST_F(ImageManager, AFailedInstallationEndsInError)
{
    // The table's own installer, with a staged file that was rewritten after it was posted: it is
    // not installed.
    queue("ScrubController", "scrub.bin");
    root.write("/tmp/fotaStage/scrub.bin", "other bytes, written after the post");
    imgmgr_Task_Step(POWER_SOURCE_CHARGER);
    imgmgr_Apply_Join();
    EXPECT_TRUE(log.contains(LOG_ERR, "staged file '/tmp/fotaStage/scrub.bin' of image 'ScrubController' is gone or "
                                      "changed since it was posted"));
    EXPECT_TRUE(log.contains(LOG_INFO, transition("ScrubController", "applying", "error")));
    EXPECT_EQ(imgmgr_Get_Status("ScrubController"), IMG_STATUS_ERROR);
    // An image in error refuses further updates.
    EXPECT_EQ(imgmgr_Queue_Update("ScrubController", stage("again.bin").c_str()), IMGMGR_UPDATE_NOT_OK);
}

TEST_F(ImageManager, QueueSurvivesARestartOfTheProcess)
{
    queue("IonyxWater", "ionyx.bin");
    imgmgr_Reset(); // what a new process starts with; the queue file stays
    NamedChild agent(root.path("/usr/sbin/corvatel"));
    agent_is(agent);
    log.clear();
    imgmgr_Init();
    EXPECT_EQ(imgmgr_Get_Status("IonyxWater"), IMG_STATUS_QUEUED);
    char file[256] = {};
    imgmgr_Get_Filename("IonyxWater", file, sizeof file);
    EXPECT_STREQ(file, "/tmp/fotaStage/ionyx.bin");
    EXPECT_TRUE(log.contains(LOG_INFO, transition("IonyxWater", "offline", "queued")));
    EXPECT_EQ(agent.pending_code(), TELEMETRY_NOTIFY_IMAGES);
}

TEST_F(ImageManager, QueueFileEntriesAreCheckedAtLoad)
{
    stage("a.img");
    stage("b.img");
    root.write(IMGMGR_QUEUE_FILE,
               "[{\"name\":\"UIBoardRootfs\",\"status\":\"queued\",\"filename\":\"/tmp/fotaStage/a.img\"},"
               "{\"NAME\":\"IonyxWater\",\"Status\":\"queued\",\"FileName\":\"/tmp/fotaStage/b.img\"},"
               "{\"name\":\"ScrubController\",\"status\":\"ok\",\"filename\":\"/tmp/fotaStage/a.img\"},"
               "{\"name\":\"UIBoardGUI\",\"status\":\"Queued\",\"filename\":\"/tmp/fotaStage/a.img\"},"
               "{\"name\":\"Toaster\",\"status\":\"queued\",\"filename\":\"/tmp/fotaStage/a.img\"},"
               "{\"name\":\"CellModem\",\"status\":\"queued\"},"
               "{\"name\":\"UIBoardCorvatel\",\"status\":\"queued\",\"filename\":7},"
               "{\"name\":\"BatteryWatering\",\"status\":\"queued\",\"filename\":\"/etc/shadow\"},"
               "{\"name\":\"UIBoardMachineApp\",\"status\":\"queued\",\"filename\":\"/tmp/fotaStage/../x\"}]");
    root.write("/etc/shadow", "x");
    imgmgr_Init();
    const struct {
        const char *name;
        int32_t status;
    } expected[] = {
        {"UIBoardRootfs", IMG_STATUS_QUEUED},      {"UIBoardMachineApp", IMG_STATUS_OFFLINE},
        {"UIBoardCorvatel", IMG_STATUS_OFFLINE},   {"UIBoardGUI", IMG_STATUS_OFFLINE},
        {"IonyxWater", IMG_STATUS_QUEUED},         {"ScrubController", IMG_STATUS_OFFLINE},
        {"BatteryWatering", IMG_STATUS_OFFLINE},   {"CellModem", IMG_STATUS_OFFLINE},
    };
    for (const auto &e : expected) {
        EXPECT_EQ(imgmgr_Get_Status(e.name), e.status) << e.name;
    }
    const std::string bad = "bad image data, expecting 'name', 'status' and 'filename'";
    size_t bad_lines = 0;
    for (const LogRecord &r : log.records()) {
        bad_lines += r.priority == LOG_DEBUG && r.text == bad;
    }
    EXPECT_EQ(bad_lines, 2u);
    EXPECT_TRUE(log.contains(LOG_WARNING, "image 'BatteryWatering' not restored, '/etc/shadow' is not a staged file"));
    EXPECT_EQ(root.read(IMGMGR_QUEUE_FILE),
              "[{\"name\":\"UIBoardRootfs\",\"status\":\"queued\",\"filename\":\"/tmp/fotaStage/a.img\"},"
              "{\"name\":\"IonyxWater\",\"status\":\"queued\",\"filename\":\"/tmp/fotaStage/b.img\"}]");
}

TEST_F(ImageManager, PlantedLinkAtTheQueueFileIsRefused)
{
    stage("a.img");
    root.write("/etc/planted.json",
               "[{\"name\":\"UIBoardRootfs\",\"status\":\"queued\",\"filename\":\"/tmp/fotaStage/a.img\"}]");
    ASSERT_EQ(symlink(root.path("/etc/planted.json").c_str(), root.path(IMGMGR_QUEUE_FILE).c_str()), 0);
    imgmgr_Init();
    EXPECT_EQ(imgmgr_Get_Status("UIBoardRootfs"), IMG_STATUS_OFFLINE);
    // The next save replaces the link; its target stays as it was.
    const std::string planted = root.read("/etc/planted.json");
    queue("IonyxWater", "ionyx.bin");
    EXPECT_EQ(root.read("/etc/planted.json"), planted);
    struct stat info {};
    ASSERT_EQ(lstat(root.path(IMGMGR_QUEUE_FILE).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST_F(ImageManager, RebootRoutines)
{
    const char *recorder = "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n";
    root.script("/bin/killall", recorder);
    root.script("/etc/init.d/S70telemetry", recorder);
    root.script("/etc/init.d/S60cmux.sh", recorder);
    const struct {
        const char *name;
        int result;
        std::string command; // appended to the command log, "" for none
    } cases[] = {
        {"UIBoardMachineApp", 0, root.path("/bin/killall") + " Kestrin\n"},
        {"UIBoardCorvatel", 0, root.path("/etc/init.d/S70telemetry") + " restart\n"},
        {"CellModem", 0, root.path("/etc/init.d/S60cmux.sh") + " restart\n"},
        {"UIBoardGUI", 1, ""},
        {"Toaster", 1, ""},
    };
    for (const auto &c : cases) {
        remove_tree(root.path("/tmp/commands.log"));
        EXPECT_EQ(imgmgr_Reboot(c.name), c.result) << c.name;
        EXPECT_EQ(root.read("/tmp/commands.log"), c.command) << c.name;
    }
    EXPECT_FALSE(imgmgr_Rootfs_Reboot_Requested());
    EXPECT_EQ(imgmgr_Reboot("UIBoardRootfs"), 0);
    EXPECT_TRUE(imgmgr_Rootfs_Reboot_Requested());
}

} // namespace

namespace canlayer_test {
namespace {

// The node images' reboot routines reset their node by NMT.
TEST_F(CanLayer, NodeImageRebootResetsItsNode)
{
    bring_up();
    const struct {
        const char *name;
        const char *frame;
    } cases[] = {
        {"IonyxWater", "000 [2] 81 0B"},
        {"ScrubController", "000 [2] 81 02"},
        {"BatteryWatering", "000 [2] 81 0D"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(imgmgr_Reboot(c.name), 0);
        EXPECT_EQ(next_frame(0x000), c.frame) << c.name;
    }
}

} // namespace
} // namespace canlayer_test
