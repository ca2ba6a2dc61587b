#include "testsupport.h"

#include "boardroot.h"
#include "log.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ftw.h>

namespace {

std::mutex capture_mutex;
std::condition_variable capture_changed;
std::vector<LogRecord> captured;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    return 0;
}

} // namespace

void make_dirs(const std::string &path)
{
    std::string partial;
    std::stringstream parts(path);
    std::string item;
    if (!path.empty() && path[0] == '/') {
        partial = "";
    }
    while (std::getline(parts, item, '/')) {
        if (item.empty()) {
            continue;
        }
        partial += "/" + item;
        mkdir(partial.c_str(), 0755);
    }
}

std::vector<std::string> names_in(const std::string &folder)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(folder.c_str()), closedir);
    while (listing) {
        const dirent *entry = readdir(listing.get());
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    return names;
}

void remove_tree(const std::string &path)
{
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void copy_file(const std::string &from, const std::string &to, int mode)
{
    make_dirs(to.substr(0, to.rfind('/')));
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    // A fresh file: whatever was at its place goes, and nothing is written through a link.
    unlink(to.c_str());
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    bool copied = in >= 0 && out >= 0;
    struct stat info {};
    if (copied && fstat(in, &info) == 0) {
        for (off_t left = info.st_size; left > 0 && copied;) {
            ssize_t moved = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
            copied = moved > 0;
            left -= moved > 0 ? moved : 0;
        }
    }
    copied = copied && fchmod(out, static_cast<mode_t>(mode)) == 0;
    if (in >= 0) {
        close(in);
    }
    if (out >= 0) {
        close(out);
    }
    if (!copied) {
        throw std::runtime_error("cannot copy " + from + " to " + to);
    }
}

Parent_Link parent_link()
{
    return Parent_Link{getpid(), static_cast<pid_t>(syscall(SYS_gettid)) == getpid()};
}

void end_with_parent(const Parent_Link &link, int signal)
{
    if (link.main_thread) {
        prctl(PR_SET_PDEATHSIG, signal);
    }
    if (getppid() != link.parent) {
        _exit(127); // the test is gone already
    }
}

NamedProcess::NamedProcess(const std::string &program)
{
    copy_file("/bin/sleep", program);
    pid = start_program({program, "1000"});
}

NamedProcess::~NamedProcess()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

int NamedProcess::ended_by(int wait_ms)
{
    if (pid <= 0) {
        return 0;
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd p{pidfd, POLLIN, 0};
    bool ended = pidfd >= 0 && poll(&p, 1, wait_ms) == 1;
    if (pidfd >= 0) {
        close(pidfd);
    }
    int status = 0;
    if (!ended || waitpid(pid, &status, 0) != pid) {
        return 0;
    }
    pid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

int start_program(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    // The pipe's writing end closes with the exec (or the child's end): then the program runs.
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) {
        return -1;
    }
    const Parent_Link link = parent_link();
    pid_t pid = fork();
    if (pid == 0) {
        end_with_parent(link, SIGTERM);
        close(started[0]);
        execv(args[0], args.data());
        char failed = 'x';
        ssize_t wrote = write(started[1], &failed, 1);
        (void)wrote;
        _exit(127);
    }
    close(started[1]);
    char failed = 0;
    ssize_t got;
    do {
        got = pid > 0 ? read(started[0], &failed, 1) : 0;
    } while (got < 0 && errno == EINTR);
    close(started[0]);
    if (pid > 0 && got == 1) {
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

namespace {

std::string temporary_folder()
{
    const char *tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

} // namespace

TempBoardRoot::TempBoardRoot() : TempBoardRoot(temporary_folder()) {}

TempBoardRoot::TempBoardRoot(const std::string &parent)
{
    std::string pattern = parent + "/boardroot.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = buffer.data();
    const char *old = std::getenv("BOARD_ROOT");
    if (old) {
        saved_ = old;
        had_saved_ = true;
    }
    setenv("BOARD_ROOT", root_.c_str(), 1);
    boardroot_Reload();
}

TempBoardRoot::~TempBoardRoot()
{
    if (had_saved_) {
        setenv("BOARD_ROOT", saved_.c_str(), 1);
    } else {
        unsetenv("BOARD_ROOT");
    }
    boardroot_Reload();
    remove_tree(root_);
}

ScopedZone::ScopedZone(const char *zone)
{
    const char *saved = std::getenv("TZ");
    had_saved_ = saved != nullptr;
    saved_ = had_saved_ ? saved : "";
    setenv("TZ", zone, 1);
    tzset();
}

ScopedZone::~ScopedZone()
{
    if (had_saved_) {
        setenv("TZ", saved_.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

void TempBoardRoot::write(const std::string &board_path, const std::string &content, int mode) const
{
    std::string host = path(board_path);
    make_dirs(host.substr(0, host.rfind('/')));
    {
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(host.c_str(), static_cast<mode_t>(mode));
}

void TempBoardRoot::script(const std::string &board_path, const std::string &body) const
{
    write(board_path, "#!/bin/sh\n" + body, 0755);
}

std::string TempBoardRoot::read(const std::string &board_path) const
{
    std::ifstream in(path(board_path), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

bool TempBoardRoot::exists(const std::string &board_path) const
{
    return access(path(board_path).c_str(), F_OK) == 0;
}

LogCapture::LogCapture()
{
    clear();
    log_Set_Sink(&LogCapture::sink);
}

LogCapture::~LogCapture()
{
    log_Set_Sink(nullptr);
}

void LogCapture::sink(int priority, const char *text)
{
    std::lock_guard<std::mutex> guard(capture_mutex);
    captured.push_back({priority, text});
    capture_changed.notify_all();
}

bool LogCapture::wait_for(int priority, const std::string &text, int wait_ms) const
{
    std::unique_lock<std::mutex> lock(capture_mutex);
    return capture_changed.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
        for (const LogRecord &record : captured) {
            if (record.priority == priority && record.text == text) {
                return true;
            }
        }
        return false;
    });
}

bool LogCapture::wait_for_prefix(int priority, const std::string &prefix, int wait_ms) const
{
    std::unique_lock<std::mutex> lock(capture_mutex);
    return capture_changed.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
        for (const LogRecord &record : captured) {
            if (record.priority == priority && record.text.compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        return false;
    });
}

std::vector<LogRecord> LogCapture::records() const
{
    std::lock_guard<std::mutex> guard(capture_mutex);
    return captured;
}

std::vector<std::string> LogCapture::texts() const
{
    std::vector<std::string> out;
    for (const LogRecord &record : records()) {
        out.push_back(record.text);
    }
    return out;
}

bool LogCapture::contains(int priority, const std::string &text) const
{
    for (const LogRecord &record : records()) {
        if (record.priority == priority && record.text == text) {
            return true;
        }
    }
    return false;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> guard(capture_mutex);
    captured.clear();
}

std::string read_to_end(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            text.append(chunk, static_cast<size_t>(got));
        }
    }
    return text;
}

namespace {

int child_log_fd = -1;

void child_log_sink(int, const char *text)
{
    std::string line = std::string(text) + "\n";
    ssize_t ignored = write(child_log_fd, line.data(), line.size());
    (void)ignored;
}

} // namespace

ChildRun run_logged_child(const std::function<void()> &body)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return {-1, ""};
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {-1, ""};
    }
    if (pid == 0) {
        close(fds[0]);
        child_log_fd = fds[1];
        log_Set_Sink(child_log_sink);
        body();
        _exit(42);
    }
    close(fds[1]);
    std::string text = read_to_end(fds[0]);
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return {-1, text};
    }
    return {status, text};
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's suppressions for every test program (the tsan preset). GLib, loaded with the TPM
// resource manager's TCTI (libtss2-tcti-tabrmd), hands memory between its D-Bus worker thread and
// the caller under its own locks, some taken inside GLib and released by the TCTI, which
// ThreadSanitizer cannot follow through uninstrumented libraries: every report there is about
// their internals, none about our code.
extern "C" const char *__tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so\n"
           "called_from_lib:libgobject-2.0.so\n"
           "called_from_lib:libgio-2.0.so\n"
           "called_from_lib:libtss2-tcti-tabrmd.so\n"
           "race:libglib-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libtss2-tcti-tabrmd.so\n"
           "mutex:libtss2-tcti-tabrmd.so\n";
}
#endif

SmallPartition::SmallPartition(const std::string &path, size_t bytes) : path_(path)
{
    if (unshare(CLONE_NEWNS) != 0) {
        why_ = std::string("no mount namespace of the test's own (needs root): ") + std::strerror(errno);
        return;
    }
    // Nothing mounted from here on is seen outside, nor comes in.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_ = std::string("mounts not made private: ") + std::strerror(errno);
        return;
    }
    make_dirs(path_);
    const std::string side = path_ + ".small";
    make_dirs(side);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", side.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_ = std::string("tmpfs not mounted: ") + std::strerror(errno);
        rmdir(side.c_str());
        return;
    }
    std::error_code error;
    std::filesystem::copy(path_, side, std::filesystem::copy_options::recursive, error);
    if (error || mount(side.c_str(), path_.c_str(), nullptr, MS_MOVE, nullptr) != 0) {
        why_ = "folder not moved onto the tmpfs: " + (error ? error.message() : std::string(std::strerror(errno)));
        umount2(side.c_str(), MNT_DETACH);
        rmdir(side.c_str());
        return;
    }
    rmdir(side.c_str());
    mounted_ = true;
}

SmallPartition::~SmallPartition()
{
    if (mounted_) {
        umount2(path_.c_str(), MNT_DETACH);
    }
}

bool SmallPartition::fill()
{
    const std::string filler = path_ + "/.filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        why_ = std::string("filler not made: ") + std::strerror(errno);
        return false;
    }
    static const char zeros[65536] = {};
    for (;;) {
        ssize_t written = write(fd, zeros, sizeof zeros);
        if (written > 0) {
            continue;
        }
        const int error = written < 0 ? errno : ENOSPC;
        if (error == EINTR) {
            continue;
        }
        close(fd);
        if (error != ENOSPC) {
            why_ = std::string("filler not written: ") + std::strerror(error);
            return false;
        }
        return free_bytes() == 0;
    }
}

void SmallPartition::release()
{
    unlink((path_ + "/.filler").c_str());
}

unsigned long long SmallPartition::free_bytes() const
{
    struct statvfs info {};
    if (statvfs(path_.c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
}
