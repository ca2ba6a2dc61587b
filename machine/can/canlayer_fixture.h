// Test fixture for the CAN layer over the virtual bus: the real layer (canopen_Start) in this
// process on the fake clock, simulated nodes as canopen_sim child processes heartbeating every
// 20 ms of real time, a probe participant that sends and watches raw frames, the parameter store
// and syslog capture in a temporary board root, and the process's standard error read line by line.
//
// The layer keeps process-wide state and starts once per process, as on the board; CTest runs
// every test in a process of its own. Waiting: tests wait on events (a log line, a standard-error
// line, a frame the master received, a callback) with a deadline that only a broken test
// reaches; they never sleep. Time that the layer measures (the start-up grace, the request
// timeout, heartbeat supervision, the stack's SDO timeout) moves only when a test advances the fake
// clock.
#pragma once

#include "canmgr.h"
#include "canopen.h"
#include "composition.h"
#include "cotimer.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "sdomgr.h"
#include "testbus.h"
#include "testsupport.h"

#include "clock.h"
#include "log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace canlayer_test {

enum { WAIT_MS = TESTBUS_WAIT_MS };

// A simulator description: node id, heartbeat period and the entries (a JSON array's members).
inline std::string sim_json(int node, const std::string &entries, int heartbeat_ms = 20) {
    return "{\"node_id\": " + std::to_string(node) + ", \"heartbeat_ms\": " + std::to_string(heartbeat_ms) +
           ", \"entries\": [" + entries + "]}";
}

// The process's standard error, line by line, while the object lives; every byte is also passed
// on to the original stream (sanitizer reports stay visible).
class StderrLines {
public:
    StderrLines() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fds[2];
        if (saved_ < 0 || pipe(fds) != 0)
            return;
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        read_end_ = fds[0];
        reader_ = std::thread([this] { read_loop(); });
    }
    ~StderrLines() {
        std::fflush(stderr);
        if (saved_ >= 0)
            dup2(saved_, STDERR_FILENO); // the last write end held by this process goes away
        if (reader_.joinable())
            reader_.join(); // the reader sees the end once the child processes are gone too
        if (saved_ >= 0)
            close(saved_);
        if (read_end_ >= 0)
            close(read_end_);
    }
    StderrLines(const StderrLines &) = delete;
    StderrLines &operator=(const StderrLines &) = delete;

    bool wait_for(const std::string &line, int wait_ms = WAIT_MS) { return wait_count(line, 1, wait_ms); }
    // Waits until the line has been written at least `count` times.
    bool wait_count(const std::string &line, size_t count, int wait_ms = WAIT_MS) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
            return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= count;
        });
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    void read_loop() {
        std::string partial;
        char buffer[512];
        for (;;) {
            const ssize_t got = read(read_end_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            if (write(saved_, buffer, static_cast<size_t>(got)) < 0) {
                // the original stream is gone; the lines are still collected
            }
            partial.append(buffer, static_cast<size_t>(got));
            size_t end;
            while ((end = partial.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(partial.substr(0, end));
                partial.erase(0, end + 1);
                changed_.notify_all();
            }
        }
    }
    int saved_ = -1;
    int read_end_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Every frame the master received, in order, as seen by the driver's raw-frame hook just before
// the stack dispatches it. A frame seen here means every frame the master received before it has
// been dispatched.
class FrameWatch {
public:
    static FrameWatch &instance() {
        static FrameWatch watch;
        return watch;
    }
    static void hook(uint16_t cob_id, uint8_t flags, const uint8_t *data, int len) {
        instance().add(cob_id);
        canmgr_Raw_Frame_Hook(cob_id, flags, data, len);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return cobs_.size();
    }
    // Waits until more than `seen` frames have arrived.
    bool wait_beyond(size_t seen, int wait_ms = WAIT_MS) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return cobs_.size() > seen; });
    }
    // Waits until a frame with the COB-ID arrived at position `from` or later and another frame
    // followed it (so it has been dispatched).
    bool wait_dispatched(uint16_t cob_id, size_t from, int wait_ms = WAIT_MS) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
            for (size_t i = from; i + 1 < cobs_.size(); ++i)
                if (cobs_[i] == cob_id)
                    return true;
            return false;
        });
    }

    // Waits until a frame with the COB-ID arrived at position `from` or later.
    bool wait_seen(uint16_t cob_id, size_t from, int wait_ms = WAIT_MS) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
            return std::find(cobs_.begin() + static_cast<std::ptrdiff_t>(std::min(from, cobs_.size())), cobs_.end(),
                             cob_id) != cobs_.end();
        });
    }

    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string t;
        for (uint16_t c : cobs_)
            t += " " + std::to_string(c);
        return t;
    }

private:
    void add(uint16_t cob_id) {
        std::lock_guard<std::mutex> lock(mutex_);
        cobs_.push_back(cob_id);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint16_t> cobs_;
};

// Events of the layer's callbacks ("operational 2", "done 3037/1 0" ...).
inline EventLog &events() {
    static EventLog log;
    return log;
}

inline void record_operational(uint8_t node) {
    events().add("operational " + std::to_string(node));
}

inline std::string hex(unsigned value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", width, value);
    return text;
}

// Upper-case hex as the probe's frame text shows it.
inline std::string upper(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Index and subindex as bytes 1 to 3 of an SDO request ("B0 30 01").
inline std::string sdo_object_bytes(uint16_t index, uint8_t subindex) {
    return upper(hex(index & 0xFF, 2) + " " + hex(index >> 8, 2) + " " + hex(subindex, 2));
}

inline void record_done(uint16_t index, uint8_t subindex, int result) {
    events().add("done " + hex(index, 4) + "/" + std::to_string(subindex) + " " + std::to_string(result));
}

// The host run's description of a simulated node, tools/nodes/node-<node>.json, read from the
// source tree (the nearest folder above the test's folder that holds it: test folders sit two or
// three levels below the root) so that tests and the host run agree on the node's objects; "" when
// it cannot be read.
inline std::string host_node_description(int node) {
    const char *source = std::getenv("TEST_SOURCE_DIR");
    if (source == nullptr)
        return "";
    const std::string name = "/tools/nodes/node-" + std::to_string(node) + ".json";
    std::string folder = source;
    for (;;) {
        std::ifstream file(folder + name);
        if (file.is_open()) {
            std::stringstream text;
            text << file.rdbuf();
            return file.good() ? text.str() : "";
        }
        const std::string::size_type slash = folder.find_last_of('/');
        if (slash == std::string::npos || folder.empty())
            return "";
        folder.erase(slash);
    }
}

class CanLayer : public ::testing::Test {
protected:
    TempBoardRoot root;
    LogCapture log;
    StderrLines err;
    std::unique_ptr<BusProbe> probe;
    std::map<int, std::unique_ptr<SimProcess>> sims;

    void SetUp() override {
        composition_Hooks_Register(); // the service rooms' functions behind the hooks
        clock_Fake_Enable(1000ull * 1000000000ull);
        make_dirs(root.path("/mnt/data"));
        ASSERT_EQ(parameter_Init(), 0);
        events().clear();
        probe.reset(new BusProbe);
        ASSERT_TRUE(probe->ok());
    }

    void TearDown() override {
        for (auto &s : sims)
            s.second->stop();
        sims.clear();
        cotimer_Stop();
        probe.reset();
        parameter_Deinit();
        clock_Fake_Disable();
    }

    // The layer's start-up step, once per process; the master is operational when it returns.
    void bring_up() {
        static bool started = false;
        if (started)
            GTEST_SKIP() << "the CAN layer starts once per process: run each test through CTest";
        started = true;
        canopen_Start();
        ASSERT_TRUE(err.wait_for("CAN1 State: Operational"));
        canopen_Raw_Frame_Hook_Set(FrameWatch::hook);
        canmgr_Node_Operational_Callback_Set(record_operational);
    }

    // Starts a simulated node and waits until the master has started it and seen it operational.
    void start_node(int node, const std::string &entries) {
        std::unique_ptr<SimProcess> sim(new SimProcess(sim_json(node, entries)));
        ASSERT_TRUE(sim->ready()) << node;
        sims[node] = std::move(sim);
        ASSERT_TRUE(events().wait_for("operational " + std::to_string(node))) << node;
        events().clear();
    }

    // Starts the host run's simulated node (host_node_description), heartbeating every 20 ms
    // instead of its own period and still (entries that follow others on the node's own clock,
    // such as node 2's head position, stay where the test puts them), and waits until the master
    // has started it and seen it operational.
    void start_host_node(int node) {
        const std::string description = host_node_description(node);
        ASSERT_FALSE(description.empty()) << "tools/nodes/node-" << node << ".json";
        std::unique_ptr<SimProcess> sim(new SimProcess(description, {"--heartbeat", "20", "--still"}));
        ASSERT_TRUE(sim->ready()) << node;
        sims[node] = std::move(sim);
        ASSERT_TRUE(events().wait_for("operational " + std::to_string(node))) << node;
    }

    void kill_node(int node) {
        sims[node]->kill();
        sims.erase(node);
    }

    // Every heartbeat that the live nodes sent so far has been dispatched: after a fresh one of
    // each node has been seen followed by another frame.
    void settle() {
        const size_t from = FrameWatch::instance().count();
        for (auto &s : sims)
            ASSERT_TRUE(FrameWatch::instance().wait_dispatched(static_cast<uint16_t>(0x700 + s.first), from))
                << s.first;
    }

    // Every frame that reached the master before a marker the probe sends now has been
    // dispatched when this returns (frames of nodes that are gone, and the probe's own), the
    // marker too, so nothing waits at the master's port. The marker is an upload request to the
    // master's own SDO server (device type): the answer goes out while the request is dispatched.
    // (A marker only seen by the raw-frame hook may still wait for its dispatch, and a time-out
    // that falls due while a frame waits at the port is held back until the fake clock moves on.)
    void flush() {
        ASSERT_EQ(probe->send(testbus_Frame(0x601, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0})), 0);
        cocan_Frame_t answer;
        ASSERT_TRUE(probe->take(&answer, 0x581));
        // The receive thread counts the dispatch under the stack mutex, after the answer was sent.
        std::lock_guard<std::mutex> stack(cotimer_Mutex());
    }

    // Moves the fake clock on in steps of at most 1000 ms; before each step the live nodes'
    // heartbeats are dispatched, so their supervision (3000 ms and more) stays renewed, and after
    // it the master's due alarms run.
    void advance(uint64_t ms) {
        while (ms > 0) {
            const uint64_t step = std::min<uint64_t>(ms, 1000);
            settle();
            clock_Fake_Advance_ns(step * 1000000ull);
            cotimer_Dispatch();
            ms -= step;
        }
    }

    // Runs CAN_Task until the condition holds, waiting for the next received frame between runs
    // (the nodes' heartbeats keep frames coming). False when the deadline passed.
    bool run_until(const std::function<bool()> &condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (std::chrono::steady_clock::now() < deadline) {
            const size_t seen = FrameWatch::instance().count();
            CAN_Task();
            if (condition())
                return true;
            FrameWatch::instance().wait_beyond(seen, 200);
        }
        return false;
    }

    bool has_event(const std::string &event) {
        const std::vector<std::string> all = events().events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }

    size_t event_count(const std::string &event) {
        const std::vector<std::string> all = events().events();
        return static_cast<size_t>(std::count(all.begin(), all.end(), event));
    }

    // The next frame the probe saw with the COB-ID, as text ("" when none came).
    std::string next_frame(uint16_t cob_id) {
        cocan_Frame_t frame;
        return probe->next(&frame, cob_id) ? testbus_Text(frame) : "";
    }

    // The next SDO request frame to the node for this index and subindex, in upper case; requests
    // for other objects (the stack's own) are passed over. "" when none came.
    std::string next_sdo_request(int node, uint16_t index, uint8_t subindex) {
        for (;;) {
            const std::string text = upper(next_frame(static_cast<uint16_t>(0x600 + node)));
            if (text.empty() || text.substr(11, 8) == sdo_object_bytes(index, subindex))
                return text;
        }
    }

    // Runs the CAN task until every queued request has finished.
    bool drain() {
        return run_until([] { return sdomgr_Is_Idle() == 1; });
    }
};

} // namespace canlayer_test
