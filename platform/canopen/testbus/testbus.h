// Test support for the CANopen stack and the layers above it: an in-process wire that a test
// pumps by hand, a raw participant of the virtual bus, a simulated node run as a child process,
// and an event log that stack callbacks write and tests wait on. Linked into test programs only.
//
// Threads: LoopBus runs everything in the test's thread; BusProbe has a receive thread of its own;
// EventLog may be written from any thread. Tests never sleep: they pump, or wait on the log or the
// probe with a generous deadline that only a broken test reaches.
#pragma once

#include "cocan.h"
#include "codriver.h"

#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct conode_Node_t;

enum { TESTBUS_WAIT_MS = 10000 };

// A frame made from a COB-ID and its data bytes.
cocan_Frame_t testbus_Frame(uint16_t cob_id, std::initializer_list<uint8_t> data);

// Frame as text: "182 [3] 01 02 03".
std::string testbus_Text(const cocan_Frame_t &frame);

// In-process wire: frames sent by attached nodes (and injected frames) are queued and delivered
// to every other attached node by pump(), with the stack mutex held, in sending order. A queued
// frame counts as waiting at the port of every node it is for (conode_Frame_Pending_t), as a frame
// in a driver's socket does, until pump() delivers it.
class LoopBus {
public:
    LoopBus();
    ~LoopBus();
    LoopBus(const LoopBus &) = delete;
    LoopBus &operator=(const LoopBus &) = delete;

    void attach(conode_Node_t *node);
    // Queues a frame from outside every attached node.
    void inject(const cocan_Frame_t &frame);
    // Delivers until nothing is queued; returns the number of frames delivered.
    size_t pump();
    // Every frame sent by attached nodes so far, as text, and forgetting them.
    std::vector<std::string> take_sent();
    // Makes the sends of attached nodes fail (driver result 1) while set.
    void fail_sends(bool fail);

private:
    struct Port;
    static uint8_t send(void *port, const cocan_Frame_t *frame);
    static uint8_t frame_pending(void *port);
    std::mutex mutex_;
    std::vector<std::unique_ptr<Port>> ports_;
    std::deque<std::pair<conode_Node_t *, cocan_Frame_t>> queue_;
    std::vector<std::string> sent_;
    bool fail_ = false;
};

// A raw participant of the virtual bus (the driver library found by name, as the stack finds it).
class BusProbe {
public:
    explicit BusProbe(const char *busname = "0");
    ~BusProbe();
    BusProbe(const BusProbe &) = delete;
    BusProbe &operator=(const BusProbe &) = delete;

    bool ok() const { return handle_ != nullptr; }
    uint8_t send(const cocan_Frame_t &frame);
    // The next frame not yet taken whose COB-ID is cob_id (any when -1); frames passed over are
    // taken too. False when none came within the wait.
    bool next(cocan_Frame_t *frame, int cob_id = -1, int wait_ms = TESTBUS_WAIT_MS);
    // The first frame not yet taken whose COB-ID is cob_id; only that frame is taken, the others
    // stay for next() in their order. False when none came within the wait.
    bool take(cocan_Frame_t *frame, uint16_t cob_id, int wait_ms = TESTBUS_WAIT_MS);
    // Takes every frame up to and including the next frame with marker_cob; returns them as text
    // without the marker, or {"no marker"} when it did not come.
    std::vector<std::string> until(uint16_t marker_cob, int wait_ms = TESTBUS_WAIT_MS);

private:
    void receive_loop();
    codriver_Library_t library_{};
    void *handle_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<cocan_Frame_t> frames_;
};

// The canopen_sim program run as a child process with a description written under the board
// root (a TempBoardRoot must be in place); the child inherits the environment (BOARD_ROOT,
// LD_LIBRARY_PATH). With TALK the test keeps the child's standard input (its commands) and
// standard output (answers and reports); otherwise both are closed once the child is ready.
class SimProcess {
public:
    enum Io { QUIET, TALK };
    SimProcess(const std::string &config_json, std::vector<std::string> extra_args = {},
               Io io = QUIET);
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // The child printed "ready" (it is on the bus).
    bool ready() const { return ready_; }
    // TALK: writes one line to the child's standard input.
    bool send(const std::string &line);
    // TALK: ends the child's standard input.
    void close_input();
    // TALK: the next line the child printed; false when none came within the wait.
    bool line(std::string *text, int wait_ms = TESTBUS_WAIT_MS);
    // TALK: the lines up to the next one equal to marker, without it, or {"no <marker>"}.
    std::vector<std::string> until(const std::string &marker, int wait_ms = TESTBUS_WAIT_MS);
    // SIGTERM and wait: the exit status, or -1. A child that has not ended TESTBUS_WAIT_MS after
    // the signal is said on the standard error stream, killed, and gives -1.
    int stop();
    // The child's process id (for signals of a test's own), -1 once it ended.
    pid_t pid() const { return pid_; }
    // SIGKILL and wait: the node vanishes without leaving the bus.
    void kill();

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    int input_ = -1;
    int output_ = -1;
    std::string seen_; // printed and not yet taken as a line
};

// A list of events as texts ("bootup 2", "state 2 127" ...), written by callbacks in any thread.
class EventLog {
public:
    void add(const std::string &event);
    // Waits until the event is in the log.
    bool wait_for(const std::string &event, int wait_ms = TESTBUS_WAIT_MS);
    std::vector<std::string> events();
    void clear();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};
