// The CANopen master over the virtual bus with simulated nodes.
#include "canlayer_fixture.h"

#include "od.h"
#include "option.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

// Exercises the CANopen master end to end: simulated nodes run as separate processes on a virtual
// bus, and the tests compare the frames sent, the local dictionary, the log records and the state
// lines on stderr. Fixture tests call bring_up before they start nodes, because detection,
// auto-start and supervision depend on a running stack. Time-dependent behaviour is reached by
// advancing a clock rather than by sleeping. The final test needs a process whose loader cannot
// find the driver, so it runs this same program again as a child.
extern char **environ;

using namespace canlayer_test;

namespace {

const char *const kScrubEntries = R"(
    {"index": "0x3037", "subindex": 1, "type": "u16", "value": "0x1234"},
    {"index": "0x2000", "subindex": 1, "type": "string", "size": 112, "value": "text channel"})";

// The size must not exceed 4. Starting from zero makes a 2-byte entry read as its plain value, and
// makes a refused lock or an absent entry read as 0.
uint32_t local_u32(uint16_t index, uint8_t subindex, uint32_t size) {
    uint32_t value = 0;
    canopen_Local_Read(index, subindex, size, &value);
    return value;
}

// Returns lines.size() when the line is absent, so a caller has to check the result against the
// size before relying on the order.
size_t position(const std::vector<std::string> &lines, const std::string &line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

TEST_F(CanLayer, BringUpRunsTheLinkCommandsReachesOperationalAndConfiguresHeartbeats) {
    make_dirs(root.path("/tmp"));
    root.script("/sbin/ip", "echo \"$@\" >> \"$BOARD_ROOT/tmp/ip.log\"\n");
    bring_up();
    const std::vector<std::string> lines = err.lines();
    const size_t init = position(lines, "CAN1 State: Initialization");
    const size_t pre = position(lines, "CAN1 State: PreOperational");
    const size_t op = position(lines, "CAN1 State: Operational");
    // This one bound is enough: with init < pre < op < size, the other two lines are proved
    // present as well.
    ASSERT_LT(op, lines.size());
    EXPECT_LT(init, pre);
    EXPECT_LT(pre, op);
    EXPECT_EQ(root.read("/tmp/ip.log"), "link set can0 down\nlink set can0 up type can bitrate 125000\n");

    // A consumer heartbeat entry holds the node id from bit 16 up and the time in milliseconds in
    // the low 16 bits: node 2 with 3000 ms gives 0x00020BB8, node 10 with 6000 ms gives
    // 0x000A1770.
    EXPECT_EQ(local_u32(0x1016, 1, 4), (2u << 16) | 3000u);
    EXPECT_EQ(local_u32(0x1016, 2, 4), (10u << 16) | 6000u);
    EXPECT_EQ(local_u32(0x1016, 3, 4), (11u << 16) | 3000u);
    EXPECT_EQ(local_u32(0x1016, 4, 4), (13u << 16) | 3000u);
    EXPECT_EQ(local_u32(0x1017, 0, 2), 1000u);
    EXPECT_EQ(canopen_Node_State(1), 5);

    // A second bring-up only installs the hook and callbacks again.
    EXPECT_EQ(canopen_Init(canmgr_Activity, CANOPEN_BAUD_125K), 0);
    // Still just two lines: the repeated call did not take the link down and up again, which would
    // have interrupted a running bus.
    EXPECT_EQ(root.read("/tmp/ip.log"), "link set can0 down\nlink set can0 up type can bitrate 125000\n");
    EXPECT_EQ(canopen_Node_State(1), 5);
}

TEST_F(CanLayer, BootingNodeIsDetectedStartedOnceAndReportedOperational) {
    bring_up();
    // Establishes that the option starts out unset, so that finding it set below is evidence of
    // detection.
    ASSERT_FALSE(parameter_Get_ScrubController_Installed());
    start_node(2, kScrubEntries);
    EXPECT_TRUE(log.wait_for(LOG_INFO, "CAN Slave Bootup: 0x02\n"));
    EXPECT_TRUE(log.contains(LOG_INFO, "scrub controller (R6x) detected"));
    EXPECT_TRUE(parameter_Get_ScrubController_Installed());
    // Frame text is the identifier, the length in brackets, then the bytes. Here that is command
    // specifier 01 (start) for node 02.
    EXPECT_EQ(next_frame(0x000), "000 [2] 01 02");
    settle();
    EXPECT_EQ(event_count("operational 2"), 0u); // reported once, when start_node saw it
    EXPECT_EQ(canmgr_Node_State(2), 5);
    EXPECT_EQ(canopen_Any_Node_Active(), 1);
}

TEST_F(CanLayer, WithAutoStartOffABootedNodeStaysPreOperational) {
    bring_up();
    // Must precede the node's start, since the boot-up message is what triggers the automatic
    // start command.
    canopen_Auto_Start_Set(0);
    // Started directly rather than through start_node, which looks for the operational report that
    // must not appear in this test.
    SimProcess node13(sim_json(13, ""));
    ASSERT_TRUE(node13.ready());
    ASSERT_TRUE(log.wait_for(LOG_INFO, "CAN Slave Bootup: 0x0d\n"));
    // Counted after the boot-up line, so that frames seen earlier cannot satisfy the wait.
    // Heartbeats of node 13 carry identifier 0x700 + 13 = 0x70D.
    const size_t from = FrameWatch::instance().count();
    // Two more heartbeats of the node have been dispatched: it still reports pre-operational.
    ASSERT_TRUE(FrameWatch::instance().wait_dispatched(0x70D, from));
    ASSERT_TRUE(FrameWatch::instance().wait_dispatched(0x70D, FrameWatch::instance().count()));
    EXPECT_EQ(canmgr_Node_State(13), 127);
    EXPECT_FALSE(has_event("operational 13"));
    // Option detection does not depend on auto-start: the node is recognised although it is left
    // pre-operational.
    EXPECT_TRUE(parameter_Get_BatteryWatering_Installed());
    EXPECT_EQ(node13.stop(), 0);
}

TEST_F(CanLayer, HeartbeatLossIsLoggedAndRecordsTheNodeDisconnected) {
    bring_up();
    start_node(11, "");
    kill_node(11);
    flush(); // the node's last heartbeat is dispatched: supervision runs from now
    // Node 11 is supervised with 3000 ms. Stopping at 2999 and then adding 1 pins the limit to the
    // millisecond.
    advance(2999);
    EXPECT_FALSE(log.contains(LOG_ERR, "Heartbeat error: NodeID 0b"));
    EXPECT_EQ(canmgr_Node_State(11), 5);
    advance(1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Heartbeat error: NodeID 0b"));
    EXPECT_EQ(canmgr_Node_State(11), 1);
    EXPECT_EQ(canmgr_Offline_Check(11), 0); // still inside the start-up grace
    // Brings the time advanced here to 3000 + 2000 = 5000 ms, after which the recorded
    // disconnection counts as offline.
    advance(2000);
    EXPECT_EQ(canmgr_Offline_Check(11), 1);
}

TEST_F(CanLayer, NmtCommandsGoOutAsTheirCommandSpecifiers) {
    bring_up();
    const struct {
        uint8_t node;
        int state;
        const char *frame;
    } cases[] = {
        {0, 5, "000 [2] 01 00"},   {0, 129, "000 [2] 81 00"}, {3, 127, "000 [2] 80 03"},
        {3, 4, "000 [2] 02 03"},   {3, 130, "000 [2] 82 03"}, {3, 1, "000 [2] 01 03"},
    };
    // States are translated on the way out: 127 becomes 80, 4 becomes 02 and 5 becomes 01, while
    // 129, 130 and 1 pass through as 81, 82 and 01. Node 0 addresses every node.
    for (const auto &c : cases) {
        canmgr_NMT_Send(c.node, c.state);
        EXPECT_EQ(next_frame(0x000), c.frame) << int(c.node) << " " << c.state;
    }
    canmgr_NMT_Reset(0);
    EXPECT_EQ(next_frame(0x000), "000 [2] 81 00");
}

TEST_F(CanLayer, OwnNodeStatesFollowTheNmtOperations) {
    bring_up();
    canmgr_Enter_Preoperational();
    // Entering pre-operational also switches auto-start off, which is why it has to be turned on
    // again before the restart below.
    EXPECT_EQ(canopen_Auto_Start(), 0);
    EXPECT_EQ(canmgr_Node_State(1), 127);
    // Waits for the second occurrence because the bring-up has already printed this line once.
    EXPECT_TRUE(err.wait_count("CAN1 State: PreOperational", 2));
    canmgr_NMT_Send(1, 5);
    EXPECT_EQ(canmgr_Node_State(1), 5);
    canmgr_NMT_Send(1, 4);
    EXPECT_TRUE(err.wait_for("CAN1 State: Stopped"));
    EXPECT_EQ(canmgr_Node_State(1), 4);
    // Leaving standby: auto-start on, then the start sequence runs again and ends operational.
    canmgr_Auto_Start_Set(1);
    canopen_Reinitialise();
    EXPECT_EQ(canmgr_Node_State(1), 5);
    EXPECT_TRUE(err.wait_count("CAN1 State: Initialization", 2));
    // The three are the bring-up, the NMT command with state 5 and the restarted sequence.
    EXPECT_TRUE(err.wait_count("CAN1 State: Operational", 3));
    // A reset of this board's own node is announced (the reboot itself belongs to start-up).
    canmgr_NMT_Send(1, 129);
    EXPECT_TRUE(err.wait_for("CAN1 State: Node Reset"));
}

TEST_F(CanLayer, ReceivePdosWriteTheMirrorInFrameOrder) {
    bring_up();
    // Filled with ones beforehand because the second frame has seven bytes and supplies just the
    // low byte of this 16-bit entry. The expected 0x0077 shows that the high byte is cleared, not
    // left at FF.
    const uint16_t all_ones = 0xFFFF;
    canmgr_Object_Write_Local(221, &all_ones); // 0x3201/10
    ASSERT_EQ(probe->send(testbus_Frame(0x182, {1, 2, 3, 4, 5, 6, 7, 8})), 0);
    ASSERT_EQ(probe->send(testbus_Frame(0x20B, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77})), 0);
    flush();
    // The first two bytes of each frame go to ids in reverse order (byte 1 to id 13, byte 2 to id
    // 12). Later pairs are little-endian: bytes 03 04 read as 0x0403.
    const struct {
        int id;
        uint32_t value;
    } cases[] = {{13, 1}, {12, 2}, {14, 0x0403}, {18, 0x0605}, {22, 0x0807},
                 {213, 0x11}, {212, 0x22}, {214, 0x4433}, {218, 0x6655}, {221, 0x0077}};
    for (const auto &c : cases) {
        uint32_t value = 0;
        canmgr_Object_Read(c.id, &value);
        EXPECT_EQ(value, c.value) << c.id;
    }
}

TEST_F(CanLayer, TransmitPdosCarryTheBatteryPackMirror) {
    bring_up();
    const uint16_t voltage = 0x1234, current = 0x0102;
    const uint8_t soc = 6, high = 0xF9, low = 8;
    canmgr_Object_Write_Local(615, &voltage); // 0x5411/4
    canmgr_Object_Write_Local(612, &current); // 0x5411/1
    canmgr_Object_Write_Local(617, &soc);     // 0x5411/6
    canmgr_Object_Write_Local(618, &high);    // 0x5411/7
    canmgr_Object_Write_Local(619, &low);     // 0x5411/8
    // Local writes only change the dictionary; this step sends the changed PDOs. Running it after
    // the last write puts the new values into one frame.
    CAN_Task();
    // Mapping order differs from subindex order: voltage (34 12) precedes current (02 01). The
    // fifth byte is one this test does not write, followed by 06, F9 and 08.
    EXPECT_EQ(next_frame(0x401), "401 [8] 34 12 02 01 00 06 F9 08");
    EXPECT_EQ(next_frame(0x381), "381 [8] 01 00 00 00 00 00 00 00"); // operate flag starts at 1
    // Nothing changed: the next one goes out on the event timer.
    advance(1000);
    EXPECT_EQ(next_frame(0x381), "381 [8] 01 00 00 00 00 00 00 00");
}

TEST_F(CanLayer, UploadFromTheBatteryPackGoesOutUnderItsOwnIndexAndIsStoredUnderTheLocalOne) {
    bring_up();
    start_node(45, R"({"index": "0x6000", "type": "u8", "value": "0x5a"},
                      {"index": "0x3050", "type": "u8", "value": "0x21"},
                      {"index": "0x3301", "type": "u8", "access": "wo", "value": 0})");
    // With no destination given, the uploaded value is picked up from the local dictionary
    // afterwards.
    ASSERT_EQ(canmgr_Object_Request_Callback(323, nullptr, record_done), 1); // 0x5000
    ASSERT_TRUE(run_until([&] { return has_event("done 5000/0 0"); }));
    // A request to node 45 uses identifier 0x600 + 45 = 0x62D. Byte 40 asks for an upload and 00
    // 60 is index 0x6000 in little-endian, although the completion reports the local 0x5000.
    EXPECT_EQ(next_frame(0x62D), "62D [8] 40 00 60 00 00 00 00 00");
    uint8_t status = 0;
    canmgr_Object_Read(323, &status);
    EXPECT_EQ(status, 0x5A);

    ASSERT_EQ(canmgr_Object_Request_Callback(577, nullptr, record_done), 1); // 0x5350/5
    ASSERT_TRUE(run_until([&] { return has_event("done 5350/5 0"); }));
    // Here the subindex is translated too: local 0x5350/5 goes out as 0x3050/0.
    EXPECT_EQ(next_frame(0x62D), "62D [8] 40 50 30 00 00 00 00 00");
    int8_t temperature = 0;
    canmgr_Object_Read(577, &temperature);
    EXPECT_EQ(temperature, 0x21);

    // The keep-alive leaves as 0x3301/0; the pack's index names nothing locally, so nothing is
    // stored (0x3301 is not in the board's dictionary, and 0x3001 and the like would be
    // another node's mirror).
    const uint8_t zero = 0;
    ASSERT_EQ(canmgr_Object_Write_Callback(CANMGR_ID_LION_PACK_KEEP_ALIVE, &zero, record_done), 1);
    ASSERT_TRUE(run_until([&] { return has_event("done 5100/2 0"); }));
    // 2F announces an expedited download of one byte; 01 33 00 is 0x3301/0, and the completion
    // still names the local 0x5100/2.
    EXPECT_EQ(next_frame(0x62D), "62D [8] 2F 01 33 00 00 00 00 00");
}

TEST_F(CanLayer, UploadWithoutLocalEntryCompletesAndStoresNothing) {
    bring_up();
    start_node(2, R"({"index": "0x100A", "type": "u32", "value": "0x31323334"})");
    uint32_t version = 0;
    ASSERT_EQ(canmgr_Object_Request_Callback(635, &version, record_done), 1); // 0x100A of node 2
    ASSERT_TRUE(run_until([&] { return has_event("done 100a/0 0"); }));
    EXPECT_EQ(version, 0x31323334u);
    // A recognisable pattern instead of zero, so that a read which copies nothing can be told from
    // one that returns 0.
    uint32_t local = 0xAAAAAAAA;
    canmgr_Object_Read(635, &local);
    EXPECT_EQ(local, 0xAAAAAAAAu);
}

TEST_F(CanLayer, SdoTransfersAreLoggedForTheChosenNodes) {
    bring_up();
    start_node(2, kScrubEntries);
    ASSERT_EQ(parameter_Set_LogCANSDOData(true), PARAMETER_OK);
    // Node 0 acts as no filter: transfers with node 2 are logged under it, but not once the
    // setting is 10.
    ASSERT_EQ(parameter_Set_LogCANSDONode(0), PARAMETER_OK);
    log.clear();
    ASSERT_EQ(canmgr_Object_Request_Callback(57, nullptr, record_done), 1); // 0x3037/1, 2 bytes
    ASSERT_TRUE(run_until([&] { return has_event("done 3037/1 0"); }));
    // Gathers the debug records in order, as the exact sequence matters: a header, one record per
    // data byte and a closing newline. The value 0x1234 appears as 34, then 12.
    std::vector<std::string> sdo;
    for (const LogRecord &r : log.records())
        if (r.priority == LOG_DEBUG)
            sdo.push_back(r.text);
    EXPECT_EQ(sdo, (std::vector<std::string>{"SDO Node=0x02 Index=0x3037 SubIndex=0x01 R size=2 data:", "34", "12",
                                             "\n"}));

    const uint16_t value = 0x0506;
    log.clear();
    ASSERT_EQ(canmgr_Object_Write_Callback(57, &value, record_done), 1);
    // The read's completion is still recorded with the same text, so only the count of 2 shows
    // that the write has finished.
    ASSERT_TRUE(run_until([&] { return has_event("done 3037/1 0") && event_count("done 3037/1 0") == 2; }));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "SDO Node=0x02 Index=0x3037 SubIndex=0x01 W size=2 data:"));

    ASSERT_EQ(parameter_Set_LogCANSDONode(10), PARAMETER_OK);
    log.clear();
    ASSERT_EQ(canmgr_Object_Request_Callback(57, nullptr, record_done), 1);
    // Waiting for the third completion gives the check below its meaning: the transfer has run, so
    // a missing log line is due to the filter.
    ASSERT_TRUE(run_until([&] { return event_count("done 3037/1 0") == 3; }));
    for (const std::string &text : log.texts())
        EXPECT_EQ(text.find("SDO Node="), std::string::npos) << text;
}

// The lock refusal belongs to the thread inside the stack's callback: another thread that reads a
// node state meanwhile waits for the stack mutex and then gets the real state, never the refused
// answer 15.
std::atomic<int> g_seen_inside{-1};
std::atomic<int> g_seen_outside{-1};
std::thread *g_outside = nullptr;
std::mutex g_outside_mutex;
std::condition_variable g_outside_done;
bool g_outside_finished = false;

// Runs on a stack thread with the stack mutex held. The first call performs the experiment and
// later ones only record the event. A plain function pointer cannot capture anything, hence the
// globals.
void operational_with_reader(uint8_t node) {
    if (g_outside != nullptr) {
        events().add("operational " + std::to_string(node));
        return;
    }
    g_seen_inside.store(canmgr_Node_State(node));
    // Kept on the heap so that it outlives this callback. Joining it here would deadlock, because
    // the thread waits for the mutex that is released only after the callback returns.
    g_outside = new std::thread([] {
        const int state = canmgr_Node_State(1);
        g_seen_outside.store(state);
        std::lock_guard<std::mutex> lock(g_outside_mutex);
        g_outside_finished = true;
        g_outside_done.notify_all();
    });
    // A refused read would finish at once; the stack mutex held here keeps a correct one waiting.
    // The wait only bounds how long a faulty refusal has to show itself.
    {
        std::unique_lock<std::mutex> lock(g_outside_mutex);
        g_outside_done.wait_for(lock, std::chrono::milliseconds(200), [] { return g_outside_finished; });
    }
    // Added last, so the test that waits for this event finds g_outside set and the inside reading
    // stored.
    events().add("operational " + std::to_string(node));
}

TEST_F(CanLayer, LockRefusalInsideTheStateChangeCallbackIsForThatThreadOnly) {
    bring_up();
    canmgr_Node_Operational_Callback_Set(operational_with_reader);
    SimProcess node2(sim_json(2, kScrubEntries));
    ASSERT_TRUE(node2.ready());
    ASSERT_TRUE(events().wait_for("operational 2"));
    ASSERT_NE(g_outside, nullptr);
    // The join guarantees that the outside reading has been stored before it is compared.
    g_outside->join();
    delete g_outside;
    EXPECT_EQ(g_seen_inside.load(), 15);
    EXPECT_EQ(g_seen_outside.load(), 5);
    EXPECT_EQ(node2.stop(), 0);
}

// Without the driver library: run in a child process whose loader cannot find it.
TEST(CanLayerWithoutDriver, EmergencyLineAndEveryNodeOfflineAfterTheGraceWithoutACrash) {
    // The variable is set only for the spawned child, which takes this branch and returns before
    // the spawning code, so the program does not start itself again and again.
    if (std::getenv("CANLAYER_NO_DRIVER_CHILD")) {
        TempBoardRoot root;
        LogCapture log;
        StderrLines err;
        clock_Fake_Enable(1000ull * 1000000000ull);
        make_dirs(root.path("/mnt/data"));
        ASSERT_EQ(parameter_Init(), 0);
        canopen_Start();
        EXPECT_TRUE(log.contains(LOG_EMERG, "Could not load libcanfestival driver! CANopen stuff won't work without it"));
        EXPECT_TRUE(err.wait_for("CanOpen : Can Driver dll not loaded"));
        EXPECT_EQ(canopen_Node_State(1), 15);
        EXPECT_EQ(canopen_Init(canmgr_Activity, CANOPEN_BAUD_125K), -2);
        const uint16_t value = 7;
        EXPECT_EQ(canmgr_Object_Write(57, &value), 1); // inside the grace the request is queued
        for (int i = 0; i < 10; ++i)
            CAN_Task(); // and never started: this board is not pre-operational
        // The accepted request is still pending after ten steps.
        EXPECT_EQ(sdomgr_Is_Idle(), 0);
        // Moves 5000 ms on, past the grace. The same write that returned 1 before now returns 0,
        // since the nodes count as offline.
        clock_Fake_Advance_ns(5000ull * 1000000ull);
        for (uint8_t node : canmgr_Node_List)
            EXPECT_EQ(canmgr_Offline_Check(node), 1) << int(node);
        EXPECT_EQ(canmgr_Object_Write(57, &value), 0);
        EXPECT_EQ(canmgr_Object_Request(57, nullptr), 0);
        // The pattern must be overwritten with 0: local reads work without the stack, and the
        // queued value 7 has not reached the local entry.
        uint16_t read = 0xAAAA;
        canmgr_Object_Read(57, &read);
        EXPECT_EQ(read, 0);
        CAN_Task();
        parameter_Deinit();
        clock_Fake_Disable();
        return;
    }
    // The child: this program with the test filtered and the loader's search path cleared.
    std::vector<std::string> env;
    // The dynamic loader takes this search path from the environment at process start, so dropping
    // it requires a new process. The 16 compared characters include the equals sign.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0)
            env.push_back(*e);
    env.push_back("CANLAYER_NO_DRIVER_CHILD=1");
    // Built only once env is complete: a later push_back could move the strings and leave these
    // pointers dangling.
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=CanLayerWithoutDriver.*";
    char *argv[] = {&self[0], &filter[0], nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails here, so a crash is told apart from failed expectations,
    // which show up as a non-zero exit status below.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
