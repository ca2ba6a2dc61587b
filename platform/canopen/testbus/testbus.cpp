/*
 * Gives tests three ways to drive a CANopen stack, plus a log to wait on. In the in-process wire,
 * sends only queue frames, and a later pump hands them to the other nodes, so the test decides
 * when traffic moves. The bus probe fills a queue from its receive thread, which waiting calls
 * drain under one mutex and condition variable. The child process is reached through pipes and
 * signals, and it counts as ready once its first line says so. Waits work against deadlines and
 * report failure through their return values.
 */
#include "testbus.h"

#include "boardroot.h"
#include "conode.h"
#include "cotimer.h"
#include "testsupport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

cocan_Frame_t testbus_Frame(uint16_t cob_id, std::initializer_list<uint8_t> data)
{
    // Starts zeroed, so data bytes not given stay 0. A ninth and later byte is dropped, which
    // keeps len at 8 or less.
    cocan_Frame_t frame{};
    frame.cob_id = cob_id;
    for (uint8_t byte : data) {
        if (frame.len < 8) {
            frame.data[frame.len++] = byte;
        }
    }
    return frame;
}

std::string testbus_Text(const cocan_Frame_t &frame)
{
    // A three-digit id with eight bytes needs 7 + 8 * 3 = 31 characters and the terminator. The
    // loop stops at 8 even if len is larger, though the brackets show len as it stands.
    char text[64];
    int used = std::snprintf(text, sizeof(text), "%03X [%u]", frame.cob_id, frame.len);
    for (unsigned i = 0; i < frame.len && i < 8; i++) {
        used += std::snprintf(text + used, sizeof(text) - used, " %02X", frame.data[i]);
    }
    return text;
}

// ---- LoopBus

struct LoopBus::Port {
    // The context pointer registered with the stack. It lets the static callbacks find both the
    // bus and the node that is calling.
    LoopBus *bus;
    conode_Node_t *node;
};

LoopBus::LoopBus() = default;

LoopBus::~LoopBus()
{
    // Unhooks every node before the Port objects it points to are freed, so attached nodes must
    // outlive the bus.
    std::lock_guard<std::mutex> lock(cotimer_Mutex());
    for (auto &port : ports_) {
        conode_Port_Set(port->node, nullptr, nullptr, nullptr);
    }
}

void LoopBus::attach(conode_Node_t *node)
{
    // Each Port is allocated separately because the stack keeps its address, which must not move
    // when the vector grows.
    ports_.push_back(std::unique_ptr<Port>(new Port{this, node}));
    std::lock_guard<std::mutex> lock(cotimer_Mutex());
    conode_Port_Set(node, send, ports_.back().get(), frame_pending);
}

uint8_t LoopBus::send(void *port, const cocan_Frame_t *frame)
{
    Port *p = static_cast<Port *>(port);
    std::lock_guard<std::mutex> lock(p->bus->mutex_);
    // A failed send leaves no trace: the frame is neither queued nor recorded in sent_.
    if (p->bus->fail_) {
        return 1;
    }
    p->bus->queue_.emplace_back(p->node, *frame);
    p->bus->sent_.push_back(testbus_Text(*frame));
    return 0;
}

uint8_t LoopBus::frame_pending(void *port)
{
    Port *p = static_cast<Port *>(port);
    std::lock_guard<std::mutex> lock(p->bus->mutex_);
    for (const auto &item : p->bus->queue_) {
        // A node's own frames don't count as waiting for it. Injected frames carry a null sender,
        // so they count for every node.
        if (item.first != p->node) {
            return 1;
        }
    }
    return 0;
}

void LoopBus::inject(const cocan_Frame_t &frame)
{
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.emplace_back(nullptr, frame);
}

// Frames sent while one is being processed join the queue and go out in the same call. If an
// injected frame makes one node answer once, the result is 2, however many nodes received each
// frame.
size_t LoopBus::pump()
{
    size_t delivered = 0;
    for (;;) {
        std::pair<conode_Node_t *, cocan_Frame_t> item;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) {
                return delivered;
            }
            item = queue_.front();
            queue_.pop_front();
        }
        // mutex_ is already released here, because a node that answers from within
        // conode_Process_Frame comes back into send(), which locks it. Holding it would deadlock.
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        for (auto &port : ports_) {
            if (port->node != item.first) {
                conode_Process_Frame(port->node, &item.second);
            }
        }
        delivered++;
    }
}

std::vector<std::string> LoopBus::take_sent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> sent;
    sent.swap(sent_);
    return sent;
}

void LoopBus::fail_sends(bool fail)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fail_ = fail;
}

// ---- BusProbe

BusProbe::BusProbe(const char *busname)
{
    char error[256];
    // On failure handle_ stays null, so ok() is false, send() returns 1 and no receive thread
    // starts.
    if (codriver_Load(COCAN_DRIVER_LIBRARY, &library_, error, sizeof(error)) != 0) {
        std::fprintf(stderr, "BusProbe: %s\n", error);
        return;
    }
    cocan_Board_t board{busname, "125K"};
    handle_ = library_.open(&board, nullptr, nullptr);
    if (handle_ != nullptr) {
        thread_ = std::thread(&BusProbe::receive_loop, this);
    }
}

BusProbe::~BusProbe()
{
    if (handle_ != nullptr) {
        // The close must come before the join, since the receive loop ends only when receive
        // returns non-zero. The library is unloaded last because that thread runs its code.
        library_.close(handle_);
        thread_.join();
    }
    codriver_Unload(&library_);
}

void BusProbe::receive_loop()
{
    cocan_Frame_t frame;
    while (library_.receive(handle_, &frame) == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(frame);
        arrived_.notify_all();
    }
}

uint8_t BusProbe::send(const cocan_Frame_t &frame)
{
    return handle_ != nullptr ? library_.send(handle_, &frame) : 1;
}

bool BusProbe::next(cocan_Frame_t *frame, int cob_id, int wait_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // One deadline covers the whole call, so frames that don't match can't prolong the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        while (!frames_.empty()) {
            cocan_Frame_t front = frames_.front();
            frames_.pop_front();
            if (cob_id < 0 || front.cob_id == cob_id) {
                *frame = front;
                return true;
            }
        }
        // A frame may arrive just as the wait times out, so the queue is looked at once more
        // before giving up.
        if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && frames_.empty()) {
            return false;
        }
    }
}

bool BusProbe::take(cocan_Frame_t *frame, uint16_t cob_id, int wait_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = frames_.end();
    // The lock is held again when the wait returns, so the iterator found by the predicate stays
    // valid until the erase.
    bool came = arrived_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
        found = std::find_if(frames_.begin(), frames_.end(),
                             [cob_id](const cocan_Frame_t &f) { return f.cob_id == cob_id; });
        return found != frames_.end();
    });
    if (!came) {
        return false;
    }
    *frame = *found;
    frames_.erase(found);
    return true;
}

std::vector<std::string> BusProbe::until(uint16_t marker_cob, int wait_ms)
{
    std::vector<std::string> seen;
    cocan_Frame_t frame;
    // The wait applies to each frame in turn, not to the whole collection.
    while (next(&frame, -1, wait_ms)) {
        if (frame.cob_id == marker_cob) {
            return seen;
        }
        seen.push_back(testbus_Text(frame));
    }
    return {"no marker"};
}

// ---- SimProcess

SimProcess::SimProcess(const std::string &config_json, std::vector<std::string> extra_args, Io io)
{
    static std::atomic<int> count{0};
    // The process id separates test programs running at once, and the counter separates instances
    // within one program.
    std::string path = boardroot_Path("/tmp/canopen_sim_" + std::to_string(getpid()) + "_" +
                                      std::to_string(count++) + ".json");
    make_dirs(boardroot_Path("/tmp"));
    // The temporary stream is closed at the end of this statement, so the description is complete
    // on disk before the child starts.
    std::ofstream(path) << config_json;

    int out[2];
    int in[2] = {-1, -1};
    // Close-on-exec leaves the child only the duplicated descriptors. Otherwise it would hold the
    // write end of its own input and never see it end after close_input().
    if (pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    if (io == TALK && pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    std::vector<std::string> args = {CANOPEN_SIM_PROGRAM, "--config", path};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char *> argv;
    for (std::string &arg : args) {
        // These pointers reach into args, which must stay unchanged until the spawn.
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (in[0] >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    }
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, a read reports end of file once the child
    // exits, instead of waiting out the deadline.
    close(out[1]);
    if (in[0] >= 0) {
        close(in[0]);
        input_ = in[1];
    }
    output_ = out[0];
    std::string first;
    ready_ = pid_ > 0 && line(&first) && first == "ready";
    if (io == QUIET) {
        close(output_);
        output_ = -1;
    }
}

SimProcess::~SimProcess()
{
    stop();
    close_input();
    if (output_ >= 0) {
        close(output_);
    }
}

bool SimProcess::send(const std::string &line)
{
    std::string text = line + "\n";
    return input_ >= 0 && write(input_, text.data(), text.size()) == ssize_t(text.size());
}

void SimProcess::close_input()
{
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

bool SimProcess::line(std::string *text, int wait_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    size_t end = 0;
    // Buffered text is searched first, so lines already read are returned even after the child has
    // ended. If one read brings "a\nb", the call gives "a" and keeps "b" until its newline
    // arrives.
    while ((end = seen_.find('\n')) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{output_, POLLIN, 0};
        char buffer[256];
        ssize_t got = 0;
        // The check on the remaining time also keeps a negative timeout from poll, which would
        // wait forever.
        if (output_ < 0 || left.count() <= 0 || poll(&fd, 1, int(left.count())) <= 0 ||
            (got = read(output_, buffer, sizeof(buffer))) <= 0) {
            return false;
        }
        seen_.append(buffer, static_cast<size_t>(got));
    }
    *text = seen_.substr(0, end);
    seen_.erase(0, end + 1);
    return true;
}

std::vector<std::string> SimProcess::until(const std::string &marker, int wait_ms)
{
    std::vector<std::string> lines;
    std::string text;
    while (line(&text, wait_ms)) {
        if (text == marker) {
            return lines;
        }
        lines.push_back(text);
    }
    return {"no " + marker};
}

int SimProcess::stop()
{
    if (pid_ <= 0) {
        return -1;
    }
    // A pidfd becomes readable when the process ends, which allows a wait with a time limit that
    // waitpid doesn't offer.
    int ended = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    ::kill(pid_, SIGTERM);
    pollfd fd{ended, POLLIN, 0};
    bool late = ended >= 0 && poll(&fd, 1, TESTBUS_WAIT_MS) != 1;
    if (late) {
        std::fprintf(stderr, "canopen_sim (pid %d) did not end on SIGTERM within %d ms\n",
                     static_cast<int>(pid_), static_cast<int>(TESTBUS_WAIT_MS));
        ::kill(pid_, SIGKILL);
    }
    if (ended >= 0) {
        close(ended);
    }
    int status = 0;
    // Reaps the child, starting again if a signal interrupts the wait.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // An exit with status 3 gives 3, while a child ended by a signal gives -1.
    return !late && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SimProcess::kill()
{
    // Does nothing after stop() or an earlier kill(), since both set pid_ to -1 once the child is
    // reaped.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// ---- EventLog

void EventLog::add(const std::string &event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
}

bool EventLog::wait_for(const std::string &event, int wait_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The log is checked before any waiting, so an event added earlier counts at once. Events are
    // not consumed: to wait for a repeat of the same text, call clear() first.
    return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
}

std::vector<std::string> EventLog::events()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

void EventLog::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}
