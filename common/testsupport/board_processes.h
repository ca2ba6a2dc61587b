// The fixture of the tests that run the programs as processes on a fake board: the syslog lines
// the board's programs send to the board root's /dev/log, the key device held open as the host run
// holds it, the children the test starts (ended and reaped at its end), the machine application's
// web port as its log line names it, and programs run to their end with their output collected.
//
// BoardProcesses takes the board's folder (the fake board itself lives above this library). Its
// reader thread takes every datagram off the socket at once, so no sender ever finds it full, and
// keeps each as one line without its trailing line feeds; the lines are guarded by the fixture's
// mutex, which no wait of a test holds while anything but the lines is read. Every wait ends at the
// fixture's deadline (only a broken program reaches it). Children are started with execve and an
// environment built before the fork, so the child runs nothing but the exec; they end with the test
// (SIGTERM, their orderly stop, as the parent-death signal), and the board guard ends what a killed
// test leaves on the folder otherwise.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Variables set in a child's environment over the test's own.
using Child_Environment = std::vector<std::pair<std::string, std::string>>;

// Starts program with the argument vector (argv[0] included) and the environment additions; its
// standard output goes to output_file (created or emptied) when one is named. The pid, -1 when no
// child could be made. The caller reaps it; it is sent SIGTERM when the test ends first.
pid_t spawn_child(const std::string &program, const std::vector<std::string> &argv,
                  const Child_Environment &environment = {}, const std::string &output_file = "");
// Reaps a child: its exit status, or 128 + the signal that ended it; -1 when it was no child.
int reap_child(pid_t pid);

// Runs a program with the argument vector (argv[0] included) to its end, with the input on its
// standard input; its exit status (as reap_child gives it) and what it printed.
struct Program_Output {
    int status;
    std::string text;
};
Program_Output run_program(const std::string &program, const std::vector<std::string> &argv,
                           const std::string &input = "", const Child_Environment &environment = {});

// Waits until holds() is true, looking again whenever something in the host folder is written,
// created or renamed into it; false when it is still false at the deadline.
bool wait_in_folder(const std::string &folder, const std::function<bool()> &holds, int wait_ms);

// A program driven line by line through its standard input, whose first output line is "ready"
// once it is; the rest of its output is read and dropped, so it never fills up. The end of its input
// ends it: the destructor closes that and reaps it.
class Ready_Child {
public:
    Ready_Child(const std::vector<std::string> &argv, int wait_ms);
    ~Ready_Child();
    Ready_Child(const Ready_Child &) = delete;
    Ready_Child &operator=(const Ready_Child &) = delete;

    bool ready() const { return ready_; }
    // One line to its input (the line feed added).
    bool say(const std::string &line);

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    bool ready_ = false;
    std::thread drain_;
};

class BoardProcesses {
public:
    BoardProcesses(std::string board_folder, int wait_ms);
    // Ends the children still kept, then the log reader.
    ~BoardProcesses();
    BoardProcesses(const BoardProcesses &) = delete;
    BoardProcesses &operator=(const BoardProcesses &) = delete;

    // Binds the board's /dev/log and starts reading it; false when the socket cannot be bound.
    bool open_log();
    // Lays the key device /dev/input/event0 as a pipe that this fixture holds open, so that a read
    // waits until a key goes down; false when it cannot.
    bool hold_key_device();

    // Starts a child (see spawn_child) and keeps it, to be ended at the end; -1 when none started.
    pid_t start(const std::string &program, const std::vector<std::string> &argv,
                const Child_Environment &environment = {});
    // The machine application from the program file on a web port the system picks (the
    // KESTRIN_WEB_PORT of 0), with the environment additions, kept.
    pid_t start_kestrin(const std::string &program, const Child_Environment &environment = {});
    // Keeps a child started otherwise, to be ended at the end.
    void keep(pid_t pid) { children_.push_back(pid); }
    // Waits for a kept child's end and forgets it: its exit status, or 128 + the signal.
    int wait_exit(pid_t pid);
    // Kills and reaps every kept child, and ends the board guard (below) in order.
    void end_children();

    // A copy of the lines so far, in order.
    std::vector<std::string> lines() const;
    size_t line_count() const;
    void clear_lines();
    // Waits until some line from index `after` on matches; the first such line into *found and its
    // index into *index. False at the deadline.
    bool wait_line(const std::function<bool(const std::string &)> &match, std::string *found = nullptr,
                   size_t after = 0, size_t *index = nullptr);
    // Waits until done(lines) holds; false at the deadline.
    bool wait_lines(const std::function<bool(const std::vector<std::string> &)> &done);
    // The machine application's web port from its line "web service running on port <n>"; 0 when
    // none came by the deadline.
    int web_port();

    int wait_ms() const { return wait_ms_; }

private:
    // The board guard (board_guard_main.cpp) for this folder while the fixture has children or
    // reads the log: should this test process end without ending them (killed, crashed), it ends
    // every program that runs for the folder, daemons that left the test's process tree included.
    void guard_board();
    void end_guard();

    const std::string folder_;
    const int wait_ms_;
    pid_t guard_pid_ = -1;
    int guard_input_ = -1;
    int log_fd_ = -1;
    int key_fd_ = -1;
    std::thread reader_;
    std::vector<pid_t> children_;
    mutable std::mutex lines_mutex_;
    std::condition_variable lines_changed_;
    std::vector<std::string> lines_;
};

// Line tests for wait_line.
bool line_ends_with(const std::string &line, const std::string &text);
bool line_contains(const std::string &line, const std::string &text);
