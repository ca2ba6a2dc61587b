// Test support shared by every folder's tests: a temporary board root, a syslog capture and small
// file helpers. Linked into test programs only.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <syslog.h>
#include <vector>

// Points BOARD_ROOT at a fresh temporary folder for the lifetime of the object and removes the
// folder afterwards. path("/mnt/data/x") gives the host path of a board path. The folder is made
// in $TMPDIR (else /tmp), or in the parent folder given.
class TempBoardRoot {
public:
    TempBoardRoot();
    explicit TempBoardRoot(const std::string &parent);
    ~TempBoardRoot();
    TempBoardRoot(const TempBoardRoot &) = delete;
    TempBoardRoot &operator=(const TempBoardRoot &) = delete;

    const std::string &root() const { return root_; }
    std::string path(const std::string &board_path) const { return root_ + board_path; }

    // Writes a file (creating its folders) at a board path.
    void write(const std::string &board_path, const std::string &content, int mode = 0644) const;
    // Writes an executable shell script at a board path.
    void script(const std::string &board_path, const std::string &body) const;
    // Reads a file at a board path; "" when missing.
    std::string read(const std::string &board_path) const;
    bool exists(const std::string &board_path) const;

private:
    std::string root_;
    std::string saved_;
    bool had_saved_ = false;
};

// Sets the time zone (the environment variable TZ) for the lifetime of the object and gives the
// process its earlier zone back afterwards.
class ScopedZone {
public:
    explicit ScopedZone(const char *zone);
    ~ScopedZone();
    ScopedZone(const ScopedZone &) = delete;
    ScopedZone &operator=(const ScopedZone &) = delete;

private:
    std::string saved_;
    bool had_saved_ = false;
};

// Captures every message sent through the log layer while it lives.
struct LogRecord {
    int priority;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogRecord> records() const;
    std::vector<std::string> texts() const;
    bool contains(int priority, const std::string &text) const;
    // Waits until such a message has been captured (a message logged by another thread); false
    // when none came within wait_ms.
    bool wait_for(int priority, const std::string &text, int wait_ms = 10000) const;
    // The same for a message that begins with the prefix.
    bool wait_for_prefix(int priority, const std::string &prefix, int wait_ms = 10000) const;
    void clear();

private:
    static void sink(int priority, const char *text);
};

// Creates the folders of a host path.
void make_dirs(const std::string &path);
// The names in a host folder, without "." and ".." (none when it cannot be read), in the order
// the folder gives them.
std::vector<std::string> names_in(const std::string &folder);
// Copies a host file to a host path (creating its folders), with the mode given: a program put
// into a board root is the board's own file, never a link to the host's. Throws
// std::runtime_error when it cannot.
void copy_file(const std::string &from, const std::string &to, int mode = 0755);
// A child that a test starts ends with the test, also when the test is killed: the kernel sends it
// a signal when the thread that forked it ends (the parent-death signal). Read parent_link() in the
// parent before fork(), call end_with_parent() in the child before its exec (async-signal-safe).
// The signal goes only to children forked on the process's main thread: a thread of a test that
// ends before the child would end it early. (A daemon that forks away from its first process, or
// a program run through a set-user-id file, loses the signal; the process fixture's board guard
// ends those.)
struct Parent_Link {
    pid_t parent;
    bool main_thread;
};
Parent_Link parent_link();
// signal: SIGTERM for a program whose orderly stop that is, SIGKILL for one that has none. A child
// whose parent already ended before the call ends at once.
void end_with_parent(const Parent_Link &link, int signal);

// Starts a program (argv[0] its path) with the test's standard streams and returns its pid once it
// runs that program (not before its exec: its /proc entries name it); -1 when it could not start.
// The caller ends and reaps it.
int start_program(const std::vector<std::string> &argv);
// A process running a copy of the host's sleep at a path (its command name is the file's name), for
// tests of what signals processes by name or by pid: ended (SIGKILL) and reaped with the object.
// pid is -1 when it could not start.
struct NamedProcess {
    explicit NamedProcess(const std::string &program);
    ~NamedProcess();
    NamedProcess(const NamedProcess &) = delete;
    NamedProcess &operator=(const NamedProcess &) = delete;
    // The signal that ended it (-1 when it exited), 0 while it runs; waits up to wait_ms for its end.
    int ended_by(int wait_ms = 0);
    pid_t pid = -1;
};
// A small file system of the test's own at a host path (a board root's data partition,
// "/mnt/data"): a tmpfs of the size given, in a mount namespace the calling thread makes for
// itself, which the threads and programs it starts afterwards share, so nothing of it reaches the
// host's mounts. What the folder held is copied into it. Mounting needs root: otherwise ready()
// is false and why() says why, for the test's skip. fill() takes every free byte with a filler
// file (".filler"), so that the next write of a byte fails with ENOSPC; release() gives them back.
// The mount goes with the object (declare it after the TempBoardRoot that holds it).
class SmallPartition {
public:
    SmallPartition(const std::string &path, size_t bytes);
    ~SmallPartition();
    SmallPartition(const SmallPartition &) = delete;
    SmallPartition &operator=(const SmallPartition &) = delete;

    bool ready() const { return mounted_; }
    const std::string &why() const { return why_; }
    // Fills the file system to 0 bytes free; false (why() says why) when it could not.
    bool fill();
    // Removes the filler.
    void release();
    // Bytes free for an unprivileged writer now.
    unsigned long long free_bytes() const;

private:
    std::string path_;
    std::string why_;
    bool mounted_ = false;
};

// Removes a host path recursively.
void remove_tree(const std::string &path);
// Reads a descriptor until its end (a pipe: until every writer has closed it); what came.
std::string read_to_end(int fd);

// A forked child for code that ends its process: body runs in the child with every log line sent
// back through a pipe; a body that returns ends the child with status 42. The parent reads the
// lines until the child's end and reaps it.
struct ChildRun {
    int status; // as waitpid reports it; -1 when no child could be started
    std::string log; // the child's log lines, each ended by a newline
};
ChildRun run_logged_child(const std::function<void()> &body);
