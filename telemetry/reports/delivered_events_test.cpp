// The record of delivered events through a start and the next, over the real state manager and
// files in a temporary board root: stored in the state file while it can be, in the spare file on
// /tmp while the data partition is full, read back from both at the next start and gone from both
// once cleared.
#include "delivered_events.h"

#include "application_state_mgr.h"
#include "linux_fs_file.h"
#include "log.h"
#include "read_json_file.h"
#include "testsupport.h"

#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace {

const char *const STATE_FILE = "/mnt/data/corvatel_state.json";

// The state file's writer on a data partition that is full while `full` is set: every write then
// fails as a full file system's does (-1, ENOSPC) and leaves the file as it was.
struct Partition_Writer : FS_Writer_Iface {
    int append(std::string name, std::string text) override { return full ? fail() : files.append(name, text); }
    int overwrite(std::string name, std::string text) override
    {
        return full ? fail() : files.overwrite(name, text);
    }
    static int fail()
    {
        errno = ENOSPC;
        return -1;
    }
    Linux_FS_File files{"/mnt/data", LINUX_FS_ATOMIC_PRIVATE};
    std::atomic<bool> full{false};
};

// One run of the agent's state, started as the agent starts it: the manager reads what the run
// before left, keeps the record key and writes its start (which fails while the partition is full).
// A failed write is tried again only when the test asks.
struct Agent_Run {
    explicit Agent_Run(Partition_Writer &writer) : manager(&reader, &writer)
    {
        manager.set_retry_delays(std::chrono::milliseconds(3600000), std::chrono::milliseconds(3600000));
        manager.reset();
        manager.carry_over({DELIVERED_EVENTS_KEY});
        manager.stamp_start();
    }
    Read_Json_File reader{STATE_FILE, ""};
    Application_State_Mgr manager;
    Delivered_Events record{&manager, DELIVERED_EVENTS_SPARE};
};

nlohmann::json stored_record(const TempBoardRoot &root)
{
    const nlohmann::json state = nlohmann::json::parse(root.read(STATE_FILE), nullptr, false);
    return state.is_object() && state.contains(DELIVERED_EVENTS_KEY) ? state[DELIVERED_EVENTS_KEY] : nlohmann::json();
}

class DeliveredEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(root.path("/mnt/data"));
        make_dirs(root.path("/tmp/corvatel"));
    }
    TempBoardRoot root;
    LogCapture log;
    Partition_Writer writer;
    const std::vector<std::string> first{"uuid-1", "uuid-2"};
    const std::vector<std::string> second{"uuid-2", "uuid-3"};
};

// With room, the record is in the state file only; the next start reads it and its clear drops it.
TEST_F(DeliveredEvents, WithRoomTheStateFileHoldsTheRecord)
{
    {
        Agent_Run run(writer);
        EXPECT_EQ(run.record.record(first), 0);
        EXPECT_EQ(stored_record(root), nlohmann::json(first));
        EXPECT_FALSE(root.exists(DELIVERED_EVENTS_SPARE));
    }
    Agent_Run next(writer);
    EXPECT_EQ(next.record.previous(), first);
    next.record.clear();
    EXPECT_EQ(next.manager.commit(), 0);
    EXPECT_TRUE(stored_record(root).is_null());
}

// On a full partition the record goes to the spare file (the agent's alone), which the next start
// reads; its clear removes the spare, and the state file, once it can be written, holds no record.
TEST_F(DeliveredEvents, OnAFullPartitionTheSpareKeepsTheRecordForTheNextStart)
{
    writer.full = true;
    {
        Agent_Run run(writer);
        EXPECT_NE(run.record.record(first), 0);
        EXPECT_TRUE(log.contains(LOG_ERR, "Delivered events not stored <-1>, 2 events, kept in "
                                          "/tmp/corvatel/delivered_events until the state is saved"));
        EXPECT_EQ(nlohmann::json::parse(root.read(DELIVERED_EVENTS_SPARE), nullptr, false), nlohmann::json(first));
        struct stat info {};
        ASSERT_EQ(stat(root.path(DELIVERED_EVENTS_SPARE).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_FALSE(root.exists(STATE_FILE));
        // Killed here: no clear.
    }
    Agent_Run next(writer);
    EXPECT_EQ(next.record.previous(), first);
    next.record.clear();
    EXPECT_FALSE(root.exists(DELIVERED_EVENTS_SPARE));
    writer.full = false;
    EXPECT_EQ(next.manager.commit(), 0);
    EXPECT_TRUE(stored_record(root).is_null());
}

// A record stored on disk by one run and one the next run could only keep in the spare: the start
// after them deletes both (each event once), and its clear leaves neither.
TEST_F(DeliveredEvents, AStartReadsTheStateFileAndTheSpareTogether)
{
    {
        Agent_Run run(writer);
        EXPECT_EQ(run.record.record(first), 0);
    }
    writer.full = true;
    {
        Agent_Run run(writer);
        EXPECT_EQ(run.record.previous(), first);
        EXPECT_NE(run.record.record(second), 0);
    }
    writer.full = false;
    Agent_Run next(writer);
    EXPECT_EQ(next.record.previous(), (std::vector<std::string>{"uuid-1", "uuid-2", "uuid-3"}));
    next.record.clear();
    EXPECT_EQ(next.manager.commit(), 0);
    EXPECT_TRUE(stored_record(root).is_null());
    EXPECT_FALSE(root.exists(DELIVERED_EVENTS_SPARE));
}

// Once room returns, the state manager writes the record it kept to its place: a start then finds
// it there even without the spare.
TEST_F(DeliveredEvents, TheKeptRecordReachesTheStateFileOnceRoomReturns)
{
    writer.full = true;
    {
        Agent_Run run(writer);
        EXPECT_NE(run.record.record(first), 0);
        writer.full = false;
        EXPECT_EQ(run.manager.commit(), 0);
        EXPECT_EQ(stored_record(root), nlohmann::json(first));
    }
    remove_tree(root.path("/tmp/corvatel"));
    Agent_Run next(writer);
    EXPECT_EQ(next.record.previous(), first);
}

// Without the agent's folder the spare cannot be written either: the line says so.
TEST_F(DeliveredEvents, ASpareThatCannotBeWrittenIsNamed)
{
    remove_tree(root.path("/tmp/corvatel"));
    writer.full = true;
    Agent_Run run(writer);
    EXPECT_NE(run.record.record(first), 0);
    EXPECT_TRUE(log.contains(LOG_ERR, "Delivered events not stored <-1>, 2 events, nor kept in "
                                      "/tmp/corvatel/delivered_events: No such file or directory"));
}

} // namespace
