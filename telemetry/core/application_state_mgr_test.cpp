// The application state over its real file in a temporary board root: the restore rule, what
// each change writes (and what it does not), the file's form and mode, a kill during a write, and
// the restored keys kept on disk by start-up.
#include "application_state_mgr.h"

#include "app_state_interactor.h"
#include "linux_fs_file.h"
#include "read_json_file.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A clock the test sets.
class Set_Time : public Current_Time_Iface {
public:
    explicit Set_Time(std::string text) : now(std::move(text)) {}
    std::string timestamp() override { return now; }
    std::string now;
};

const char FILE_PATH[] = "/mnt/data/corvatel_state.json";

class AppState : public ::testing::Test {
protected:
    void SetUp() override { make_dirs(root.path("/mnt/data")); }

    std::string file() const { return root.read(FILE_PATH); }
    nlohmann::json document() const { return nlohmann::json::parse(file()); }

    TempBoardRoot root;
    LogCapture log;
    Read_Json_File reader{FILE_PATH, ""};
    Linux_FS_File writer{"/mnt/data", LINUX_FS_ATOMIC_PRIVATE};
    Set_Time clock{"2024-05-01T12:00:00Z"};
};

// Restored only when the previous start lies at least 120 s before this one; a missing, corrupt or
// incomplete file is no state.
TEST_F(AppState, RestoresOnlyAfterTheLimit)
{
    const struct {
        const char *name;
        const char *file; // nullptr: no file
        const char *this_start;
        bool restored;
    } cases[] = {
        {"no file", nullptr, "2024-05-01T12:00:00Z", false},
        {"corrupt file", "{\"time\":{\"start_time\":\"2024-05-01T11:00", "2024-05-01T12:00:00Z", false},
        {"empty file", "", "2024-05-01T12:00:00Z", false},
        {"no time member", "{\"cmd_state\":[]}", "2024-05-01T12:00:00Z", false},
        {"start time not a text", "{\"time\":{\"start_time\":5}}", "2024-05-01T12:00:00Z", false},
        {"start time not a time", "{\"time\":{\"start_time\":\"yesterday\"}}", "2024-05-01T12:00:00Z", false},
        {"119 s", "{\"time\":{\"start_time\":\"2024-05-01T11:58:01Z\"}}", "2024-05-01T12:00:00Z", false},
        {"120 s", "{\"time\":{\"start_time\":\"2024-05-01T11:58:00Z\"}}", "2024-05-01T12:00:00Z", true},
        {"across midnight", "{\"time\":{\"start_time\":\"2024-04-30T23:59:00Z\"}}", "2024-05-01T00:01:00Z", true},
        {"previous start later (clock set back)", "{\"time\":{\"start_time\":\"2024-05-01T13:00:00Z\"}}",
         "2024-05-01T12:00:00Z", false},
        {"local stamps, offset ignored", "{\"time\":{\"start_time\":\"2024-05-01T11:00:00+0200\"}}",
         "2024-05-01T11:02:00+0200", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(root.path(FILE_PATH));
        if (c.file) {
            root.write(FILE_PATH, c.file);
        }
        clock.now = c.this_start;
        Application_State_Mgr manager(&reader, &writer, &clock);
        App_State_Interactor interactor(&manager);
        EXPECT_EQ(interactor.uptime_at_least(APP_STATE_RESTORE_SECONDS), c.restored);
    }
}

// The seconds since the previous start are logged and returned whole, however far away that start
// lies (a clock set centuries off, a file from elsewhere).
TEST_F(AppState, TheTimeSinceAStartCenturiesAwayIsLoggedWhole)
{
    const struct {
        const char *stored;
        double seconds;
        const char *logged;
    } cases[] = {
        {"2024-05-01T11:58:00Z", 120, "App state time up <120>"},
        {"1324-05-01T12:00:00Z", 22089888000, "App state time up <22089888000>"},
        {"2654-05-01T12:00:00Z", -19880812800, "App state time up <-19880812800>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        root.write(FILE_PATH, std::string("{\"time\":{\"start_time\":\"") + c.stored + "\"}}");
        log.clear();
        Application_State_Mgr manager(&reader, &writer, &clock);
        EXPECT_EQ(manager.run_time(), c.seconds);
        EXPECT_TRUE(log.contains(LOG_DEBUG, c.logged));
    }
}

TEST_F(AppState, FirstStartLogsTheMissingFileAndWritesOnlyTheTime)
{
    Application_State_Mgr manager(&reader, &writer, &clock);
    App_State_Interactor interactor(&manager);
    bool owners_asked = false;
    EXPECT_FALSE(apply_app_state_rule(interactor, manager, APP_STATE_RESTORE_SECONDS, [&] { owners_asked = true; }));
    EXPECT_FALSE(owners_asked);
    EXPECT_TRUE(log.contains(LOG_ERR, "Get state document object failed or file not found!"));
    EXPECT_TRUE(log.contains(LOG_INFO, "APPSTATE: Last app run time < 120s, discard app state."));
    // Compact, members in key order.
    EXPECT_EQ(file(), "{\"time\":{\"check_in\":\"2024-05-01T12:00:00Z\",\"start_time\":\"2024-05-01T12:00:00Z\"}}");
}

// The owners' keys of a run restored are on disk again at once, with this run's start; a run
// discarded leaves only the time.
TEST_F(AppState, StartUpKeepsTheRestoredKeysOnDisk)
{
    const std::string previous = "{\"cmd_state\":[{\"name\":\"upload_log\",\"presign\":\"https://x/y?sig=1\"}],"
                                  "\"fota_state\":{\"job\":\"7\"},\"time\":{\"check_in\":\"2024-05-01T11:50:00Z\","
                                  "\"start_time\":\"2024-05-01T11:00:00Z\"},\"twin_state\":[\"a\",\"b\"]}";
    for (bool long_enough : {true, false}) {
        SCOPED_TRACE(long_enough ? "restored" : "discarded");
        root.write(FILE_PATH, previous);
        clock.now = long_enough ? "2024-05-01T12:00:00Z" : "2024-05-01T11:01:59Z";
        Application_State_Mgr manager(&reader, &writer, &clock);
        App_State_Interactor interactor(&manager);
        std::string seen_by_owner;
        bool restored = apply_app_state_rule(interactor, manager, APP_STATE_RESTORE_SECONDS,
                                             [&] { manager.get("cmd_state", seen_by_owner); });
        EXPECT_EQ(restored, long_enough);
        nlohmann::json expected = nlohmann::json::parse(previous);
        expected["time"] = {{"check_in", clock.now}, {"start_time", clock.now}};
        if (long_enough) {
            EXPECT_EQ(seen_by_owner, "[{\"name\":\"upload_log\",\"presign\":\"https://x/y?sig=1\"}]");
            EXPECT_TRUE(log.contains(LOG_INFO, "APPSTATE: uptime was at least 120."));
        } else {
            expected = {{"time", expected["time"]}};
        }
        EXPECT_EQ(document(), expected);
    }
}

// A quick restart: the owners end what they discard after the reset, and what they store then
// (the status the cloud is still to see, the job recorded as ended) is in the start's one write,
// beside the keys always kept; they still read what the previous run stored.
TEST_F(AppState, WhatTheOwnersStoreAsTheyDiscardIsKept)
{
    root.write(FILE_PATH, "{\"cmd_state\":[\"c\"],\"fota_done\":[\"1\"],\"fota_state\":{\"doc\":{}},"
                          "\"time\":{\"start_time\":\"2024-05-01T11:59:00Z\"},\"twin_state\":[\"a\"]}");
    Application_State_Mgr manager(&reader, &writer, &clock);
    App_State_Interactor interactor(&manager);
    std::string seen_by_owner;
    EXPECT_FALSE(apply_app_state_rule(
        interactor, manager, APP_STATE_RESTORE_SECONDS, [] {},
        [&] {
            manager.get("fota_state", seen_by_owner);
            manager.set("fota_done", "[\"1\",\"2\"]");
            manager.set("twin_state", "[\"ended\"]");
        },
        {"fota_done"}));
    EXPECT_EQ(seen_by_owner, "{\"doc\":{}}");
    EXPECT_EQ(document(), nlohmann::json::parse("{\"fota_done\":[\"1\",\"2\"],\"time\":{\"check_in\":\"2024-05-01T12:00:00Z\","
                                                "\"start_time\":\"2024-05-01T12:00:00Z\"},\"twin_state\":[\"ended\"]}"));
}

// Every owner reads the previous run as the file held it at start, whatever another owner stored
// before it read, and however soon that reached the disk: in either kind of start. What the owners
// store meanwhile is in the start's write, over what was kept.
TEST_F(AppState, OwnersReadThePreviousRunAsTheFileHeldIt)
{
    const std::string previous = "{\"cmd_state\":[\"c\"],\"fota_done\":[\"1\"],\"fota_state\":{\"doc\":{}},"
                                 "\"time\":{\"start_time\":\"2024-05-01T11:00:00Z\"},\"twin_state\":[\"a\"]}";
    for (bool long_enough : {true, false}) {
        SCOPED_TRACE(long_enough ? "restored" : "discarded");
        root.write(FILE_PATH, previous);
        clock.now = long_enough ? "2024-05-01T12:00:00Z" : "2024-05-01T11:01:00Z";
        Application_State_Mgr manager(&reader, &writer, &clock);
        App_State_Interactor interactor(&manager);
        std::string job;
        std::string commands;
        const auto owners = [&] {
            EXPECT_EQ(manager.get("fota_state", job), 0);
            manager.set("fota_done", "[\"1\",\"2\"]");
            manager.set("twin_state", "[\"ended\"]");
            // Whatever was written since: a file that no longer holds the commands.
            root.write(FILE_PATH, "{\"time\":{\"start_time\":\"2024-05-01T11:00:00Z\"}}");
            EXPECT_EQ(manager.get("cmd_state", commands), 0);
        };
        EXPECT_EQ(apply_app_state_rule(interactor, manager, APP_STATE_RESTORE_SECONDS, owners, owners, {"fota_done"}),
                  long_enough);
        EXPECT_EQ(job, "{\"doc\":{}}");
        EXPECT_EQ(commands, "[\"c\"]");
        nlohmann::json expected = {{"fota_done", {"1", "2"}},
                                   {"time", {{"check_in", clock.now}, {"start_time", clock.now}}},
                                   {"twin_state", {"ended"}}};
        if (long_enough) {
            expected["cmd_state"] = {"c"};
            expected["fota_state"] = {{"doc", nlohmann::json::object()}};
        }
        EXPECT_EQ(document(), expected);
    }
}

// Records every write the manager makes.
class Recording_Disk : public FS_Writer_Iface {
public:
    explicit Recording_Disk(FS_Writer_Iface *disk) : disk(disk) {}
    int append(std::string name, std::string text) override { return disk->append(name, text); }
    int overwrite(std::string name, std::string text) override
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            texts.push_back(text);
        }
        return disk->overwrite(name, text);
    }
    std::vector<std::string> written()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return texts;
    }

private:
    FS_Writer_Iface *disk;
    std::mutex mutex;
    std::vector<std::string> texts;
};

// From the reset to the start's write the file keeps the previous run: a start that ends before
// its write (killed or not) leaves the previous run whole for the next, and the start writes
// once. A flush or commit after a reset writes what is due.
TEST_F(AppState, TheFileKeepsThePreviousRunUntilTheStartsWrite)
{
    const std::string previous = "{\"cmd_state\":[\"c\"],\"fota_state\":{\"doc\":{}},"
                                 "\"time\":{\"start_time\":\"2024-05-01T11:59:00Z\"}}";
    root.write(FILE_PATH, previous);
    Recording_Disk disk(&writer);
    {
        Application_State_Mgr manager(&reader, &disk, &clock);
        App_State_Interactor interactor(&manager);
        EXPECT_FALSE(interactor.uptime_at_least(APP_STATE_RESTORE_SECONDS));
        interactor.reset();
        manager.set("twin_state", "[\"ended\"]");
        manager.set("cmd_state", "[\"c discarded\"]");
    }
    EXPECT_TRUE(disk.written().empty());
    EXPECT_EQ(file(), previous);

    Application_State_Mgr manager(&reader, &disk, &clock);
    App_State_Interactor interactor(&manager);
    EXPECT_FALSE(apply_app_state_rule(
        interactor, manager, APP_STATE_RESTORE_SECONDS, [] {},
        [&] {
            manager.set("twin_state", "[\"ended\"]");
            manager.set("cmd_state", "[\"c discarded\"]");
        }));
    const std::string start = "{\"cmd_state\":[\"c discarded\"],\"time\":{\"check_in\":\"2024-05-01T12:00:00Z\","
                              "\"start_time\":\"2024-05-01T12:00:00Z\"},\"twin_state\":[\"ended\"]}";
    EXPECT_EQ(disk.written(), std::vector<std::string>{start});

    manager.reset();
    manager.set("cmd_state", "[]");
    EXPECT_EQ(manager.flush(), 0);
    EXPECT_EQ(disk.written().size(), 2u);
    EXPECT_EQ(document()["cmd_state"], nlohmann::json::array());
}

TEST_F(AppState, SetWritesOnlyChangesAndRefusesBadJson)
{
    Application_State_Mgr manager(&reader, &writer, &clock);
    EXPECT_EQ(manager.set("cmd_state", "[1,2]"), 0);
    EXPECT_EQ(manager.flush(), 0);
    const std::string first = file();
    EXPECT_EQ(first, "{\"cmd_state\":[1,2],\"time\":{\"check_in\":\"2024-05-01T12:00:00Z\"}}");

    // An equal value (whatever its spacing) writes nothing: check_in stays.
    clock.now = "2024-05-01T12:05:00Z";
    EXPECT_EQ(manager.set("cmd_state", " [ 1, 2 ] "), 0);
    EXPECT_EQ(manager.flush(), 0);
    EXPECT_EQ(file(), first);

    // Text that is not JSON: refused, the document and the file as they were.
    log.clear();
    EXPECT_EQ(manager.set("twin_state", "[1,"), -1);
    EXPECT_EQ(manager.flush(), 0);
    EXPECT_EQ(file(), first);
    // The key and the size, never the value (it may be a credential).
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].text,
              "Exception when trying to parse application state shard <twin_state> (3 bytes). Id: 101, At byte: 4");

    EXPECT_EQ(manager.set("twin_state", "\"x\""), 0);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "APPSTATE queued for disk. Added: twin_state : <3 bytes>"));
    EXPECT_EQ(manager.flush(), 0);
    EXPECT_EQ(file(), "{\"cmd_state\":[1,2],\"time\":{\"check_in\":\"2024-05-01T12:05:00Z\"},\"twin_state\":\"x\"}");
    // The next run reads it back.
    Application_State_Mgr next(&reader, &writer, &clock);
    std::string value;
    EXPECT_EQ(next.get("twin_state", value), 0);
    EXPECT_EQ(value, "\"x\"");
}

// A writer whose disk is stuck until the test lets it go.
class Stuck_Disk : public FS_Writer_Iface {
public:
    explicit Stuck_Disk(FS_Writer_Iface *disk) : disk(disk) {}
    int append(std::string name, std::string text) override { return disk->append(name, text); }
    int overwrite(std::string name, std::string text) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++entered;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        lock.unlock();
        return disk->overwrite(name, text);
    }
    void wait_entered(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return entered >= count; });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(mutex);
        open = true;
        changed.notify_all();
    }

private:
    FS_Writer_Iface *disk;
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool open = false;
};

// The owners never wait for the disk: while a write hangs, set and erase return on every thread,
// and what changed meanwhile reaches the file in the next write.
TEST_F(AppState, SetsReturnWhileTheDiskHangs)
{
    Stuck_Disk disk(&writer);
    Application_State_Mgr manager(&reader, &disk, &clock);
    ASSERT_EQ(manager.set("cmd_state", "[1]"), 0);
    disk.wait_entered(1);
    std::thread other([&] { EXPECT_EQ(manager.set("twin_state", "[2]"), 0); });
    other.join();
    EXPECT_EQ(manager.set("fota_state", "{}"), 0);
    EXPECT_EQ(manager.erase("fota_state"), 0);
    EXPECT_FALSE(root.exists(FILE_PATH));
    disk.release();
    EXPECT_EQ(manager.flush(), 0);
    EXPECT_EQ(file(), "{\"cmd_state\":[1],\"time\":{\"check_in\":\"2024-05-01T12:00:00Z\"},\"twin_state\":[2]}");
}

// A failed erase (key missing) leaves the lock free: later sets and erases go through.
TEST_F(AppState, FailedEraseKeepsTheStateUsable)
{
    Application_State_Mgr manager(&reader, &writer, &clock);
    EXPECT_EQ(manager.erase("fota_state"), -1);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "APPSTATE failed to find key <fota_state> from state file <null>"));
    EXPECT_EQ(manager.set("fota_state", "{}"), 0);
    EXPECT_EQ(manager.erase("cmd_state"), -1);
    EXPECT_EQ(manager.erase("fota_state"), 0);
    EXPECT_EQ(manager.flush(), 0);
    EXPECT_EQ(file(), "{\"time\":{\"check_in\":\"2024-05-01T12:00:00Z\"}}");
    EXPECT_TRUE(log.contains(LOG_DEBUG, "APPSTATE queued for disk after erase fota_state"));
}

// A write that fails keeps the change in memory only: get reads the file and does not see it.
TEST_F(AppState, GetReadsTheFileNotTheMemory)
{
    Application_State_Mgr manager(&reader, &writer, &clock);
    ASSERT_EQ(manager.set("cmd_state", "[1]"), 0);
    ASSERT_EQ(manager.flush(), 0);
    Linux_FS_File nowhere{"/mnt/missing", LINUX_FS_ATOMIC_PRIVATE};
    Application_State_Mgr failing(&reader, &nowhere, &clock);
    EXPECT_EQ(failing.set("cmd_state", "[2]"), 0);
    EXPECT_EQ(failing.flush(), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "agent state not saved: No such file or directory"));
    std::string value;
    EXPECT_EQ(failing.get("cmd_state", value), 0);
    EXPECT_EQ(value, "[1]");
    EXPECT_EQ(failing.get("twin_state", value), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Get state key not found <twin_state>"));
}

// A write that fails is answered as failed and tried again with no further change: once the
// partition has room, the file holds the document (here the folder appears, as space returns).
TEST_F(AppState, FailedWriteIsWrittenAgainUntilStored)
{
    remove_tree(root.path("/mnt/data"));
    Application_State_Mgr manager(&reader, &writer, &clock);
    manager.set_retry_delays(std::chrono::milliseconds(5), std::chrono::milliseconds(20));
    ASSERT_EQ(manager.set("cmd_state", "[7]"), 0);
    EXPECT_EQ(manager.flush(), -1);
    EXPECT_TRUE(manager.unsaved());
    // Several tries fail meanwhile; one line tells them.
    ASSERT_TRUE(log.wait_for(LOG_ERR, "agent state not saved: No such file or directory"));
    make_dirs(root.path("/mnt/data"));
    ASSERT_TRUE(log.wait_for_prefix(LOG_NOTICE, "agent state saved again after "));
    EXPECT_FALSE(manager.unsaved());
    EXPECT_EQ(document()["cmd_state"], nlohmann::json::parse("[7]"));
    size_t failure_lines = 0;
    for (const LogRecord &record : log.records()) {
        failure_lines += record.text.find("agent state") != std::string::npos && record.priority == LOG_ERR;
    }
    EXPECT_EQ(failure_lines, 1u);
    EXPECT_FALSE(root.exists("/mnt/data/corvatel_state.json.tmp"));
}

// On a partition filled to its last byte: each change is answered as failed, the file keeps the
// last document stored, and once space returns the newest document is written with no change,
// within about a second whatever the back-off has grown to.
TEST_F(AppState, FullPartitionThenSpaceReturns)
{
    SmallPartition partition(root.path("/mnt/data"), 256 * 1024);
    if (!partition.ready()) {
        GTEST_SKIP() << partition.why();
    }
    Application_State_Mgr manager(&reader, &writer, &clock);
    // A back-off far beyond the test: room returning is seen by the look at the free bytes.
    manager.set_retry_delays(std::chrono::minutes(10), std::chrono::minutes(10));
    manager.watch_space(root.path("/mnt/data"));
    ASSERT_EQ(manager.set("cmd_state", "[1]"), 0);
    ASSERT_EQ(manager.flush(), 0);
    const std::string stored = file();
    ASSERT_TRUE(partition.fill()) << partition.why();
    for (int i = 2; i <= 4; ++i) {
        ASSERT_EQ(manager.set("cmd_state", "[" + std::to_string(i) + "]"), 0);
        EXPECT_EQ(manager.flush(), -1);
        EXPECT_EQ(file(), stored);
    }
    EXPECT_TRUE(log.contains(LOG_ERR, "agent state not saved: No space left on device"));
    partition.release();
    ASSERT_TRUE(log.wait_for_prefix(LOG_NOTICE, "agent state saved again after "));
    EXPECT_EQ(document()["cmd_state"], nlohmann::json::parse("[4]"));
}

TEST_F(AppState, ResetKeepsOnlyTheStartTimeUntilTheNextCommit)
{
    Application_State_Mgr manager(&reader, &writer, &clock);
    ASSERT_EQ(manager.stamp_start(), 0);
    ASSERT_EQ(manager.set("cmd_state", "[1]"), 0);
    ASSERT_EQ(manager.flush(), 0);
    const std::string before = file();
    manager.reset();
    EXPECT_EQ(file(), before);
    clock.now = "2024-05-01T12:10:00Z";
    ASSERT_EQ(manager.commit(), 0);
    EXPECT_EQ(file(), "{\"time\":{\"check_in\":\"2024-05-01T12:10:00Z\",\"start_time\":\"2024-05-01T12:00:00Z\"}}");
}

// The file holds credentials: readable by the agent only, whatever the process's mask, and written
// through a companion that does not stay behind.
TEST_F(AppState, FileIsPrivateAndReplacedWhole)
{
    mode_t old_mask = umask(0);
    root.write(FILE_PATH, "{}", 0666);
    Application_State_Mgr manager(&reader, &writer, &clock);
    int rc = manager.set("cmd_state", "[1]");
    EXPECT_EQ(manager.flush(), 0);
    umask(old_mask);
    ASSERT_EQ(rc, 0);
    struct stat info {};
    ASSERT_EQ(stat(root.path(FILE_PATH).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(root.exists(std::string(FILE_PATH) + ".tmp"));
}

// A process killed while it rewrites the file leaves the old or the new content, never a torn one.
TEST_F(AppState, SurvivesAKillDuringAWrite)
{
    // Two values large enough that many kills land inside a write.
    const std::string big_a = "\"" + std::string(400000, 'a') + "\"";
    const std::string big_b = "\"" + std::string(600000, 'b') + "\"";
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, root.path("/mnt/data").c_str(), IN_MOVED_TO | IN_CREATE), 0);
    for (int round = 0; round < 5; ++round) {
        pid_t pid = fork();
        if (pid == 0) {
            Application_State_Mgr manager(&reader, &writer, &clock);
            for (int i = 0;; ++i) {
                manager.set("cmd_state", i % 2 ? big_b : big_a);
            }
        }
        // Kill it while a later write is going on: after a companion was created (and maybe renamed).
        int created = 0;
        char events[4096];
        while (created < 3 + round) {
            ssize_t got = read(watch, events, sizeof events);
            ASSERT_GT(got, 0);
            for (char *at = events; at < events + got;) {
                auto *event = reinterpret_cast<inotify_event *>(at);
                if ((event->mask & IN_CREATE) && event->len > 0 && std::string(event->name) == "corvatel_state.json.tmp") {
                    created += 1;
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        nlohmann::json state = nlohmann::json::parse(file(), nullptr, false);
        ASSERT_FALSE(state.is_discarded()) << "round " << round;
        const std::string value = state["cmd_state"].get<std::string>();
        EXPECT_TRUE(value == big_a.substr(1, big_a.size() - 2) || value == big_b.substr(1, big_b.size() - 2));
    }
    close(watch);
}

} // namespace
