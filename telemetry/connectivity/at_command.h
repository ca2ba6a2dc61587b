// The agent's one AT command port of the cellular modem: a channel of the modem multiplexer
// ("/dev/chn/2", a board path, placed under the board root).
//
// Main builds one At_Command right after the daemon set-up and hands it as an AT_Drv_Iface to every
// user: the modem queries, the cell scan and the network manager, on the main thread and on the
// network manager's thread. One exchange is one command written as the caller gives it (with its
// "\r") and one reply read and returned as read, line breaks included.
//
// A reply is read until its final result line ("OK", "ERROR", "+CME ERROR: ...", "+CMS ERROR: ...")
// has arrived whole, or until the line stays silent for the silence time (0.5 s) after some data,
// so a reply that arrives in pieces is one reply and never the answer to the next command. A reply
// keeps at most 1023 bytes; what follows is read and dropped up to the reply's end, and whatever is
// left on the line (late bytes, unsolicited codes) is discarded before the next command is written.
// A modem that sends nothing for the answer time (ten silence times unless given, 5 s) fails the
// exchange (-1) and closes the port; that wait goes in ten equal parts.
//
// Opening: read-write, no controlling terminal, synchronous writes; up to 11 tries one second apart
// through the clock seam (one while held); then raw 8N1 at 115200 baud. A closed port is opened
// again by the next exchange. The line is held with an exclusive flock on the opened descriptor,
// taken without waiting: an open whose lock is taken by another holder is a failed try (errno
// EWOULDBLOCK) and closed again. The lock belongs to the descriptor, not to the line, which the
// multiplexer (here the simulator) keeps open: the kernel drops it at every close and with the
// process however it ends (a crash, the watchdog's SIGKILL), so the agent started again can open
// the line at once. (The terminal's exclusive mode, TIOCEXCL, belongs to the line and outlives a
// killed holder: it is not used.)
//
// Results: 0, -1 failure, -2 (AT_HOLD) the port is held for a modem reset. set_hold(true) closes
// the port (after a running exchange, whose read loop ends within one silence time, or a tenth of
// the answer time while no byte has come); while held
// an exchange still makes one open attempt, writes, reads once and returns -2.
//
// Threads: the channel is taken by one exchange (or close) at a time: a caller waits on a condition
// until it is free, and the state mutex is held only to take and free it, never across the line's
// I/O or a wait; the descriptor belongs to whoever has taken the channel. hold is an atomic read by
// a running exchange. Tests give a shorter silence time (a time scale for the line's timeouts); the flush pause
// after a dead exchange scales with it. The answer time can be given apart from it: a line whose
// replies come late but whole (a test's modem behind a busy machine) wants a short silence time and
// a long answer time.
#pragma once

#include "interfaces.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <termios.h>

enum { AT_HOLD = -2 };

class At_Command : public AT_Drv_Iface {
public:
    explicit At_Command(const std::string &device, int silence_ms = 500);
    // The same with a silence time finer than a millisecond (the fuzz program's line).
    At_Command(const std::string &device, std::chrono::microseconds silence);
    // The same with the time a modem has for the first byte of its answer given apart.
    At_Command(const std::string &device, std::chrono::microseconds silence, std::chrono::microseconds answer_time);
    ~At_Command() override;
    At_Command(const At_Command &) = delete;
    At_Command &operator=(const At_Command &) = delete;

    int send(const std::string &command, std::string &reply) override;
    void set_hold(bool held) override;

    bool port_open();

private:
    // The channel, taken for the life of the object.
    class Channel_Use {
    public:
        explicit Channel_Use(At_Command &port);
        ~Channel_Use();

    private:
        At_Command &port;
    };

    // Channel taken.
    void open_port();
    // The line opened and locked, or -1 with errno set.
    int open_locked(const std::string &path);
    int setup_termios(int port, speed_t speed);
    void set_read_timeout(int port, bool block);
    void close_line();
    // Reads one reply into buffer (at most 1023 bytes kept); 0 or -1.
    int read_reply(std::string &buffer);

    int fd = -1;
    std::mutex state_mutex;
    std::condition_variable channel_freed;
    bool channel_taken = false;
    std::string device;
    bool is_open = false;
    std::atomic<bool> hold{false};
    std::chrono::microseconds silence;
    // A tenth of the answer time: one wait for the first byte.
    std::chrono::microseconds answer_part;
};
