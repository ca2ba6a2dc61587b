#include "swtpm_fixture.h"

#include "swtpm_interposer.h"
#include "testsupport.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

int swtpm_Listen(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + path);
    }
    path.copy(address.sun_path, path.size());
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
        int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("socket " + path + ": " + std::strerror(error));
    }
    return fd;
}

namespace {

// Output of a child into a log file (appended).
void output_to(const std::string &log)
{
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
    }
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream file(path, std::ios::trunc);
    file << text;
    if (!file.flush()) {
        throw std::runtime_error("could not write " + path);
    }
}

// The first line the descriptor delivers within limit_ms; "" when none came.
std::string read_line(int fd, int limit_ms)
{
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += limit_ms / 1000 + 1; // whole seconds are enough here
    std::string line;
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left_ms = (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
        pollfd ready{fd, POLLIN, 0};
        int count = poll(&ready, 1, left_ms < 0 ? 0 : static_cast<int>(left_ms));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return "";
        }
        char buffer[256];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return "";
        }
        line.append(buffer, static_cast<size_t>(got));
        std::string::size_type end = line.find('\n');
        if (end != std::string::npos) {
            return line.substr(0, end);
        }
    }
}

void end_child(pid_t *pid, int signal = SIGTERM)
{
    if (*pid > 0) {
        kill(*pid, signal);
        waitpid(*pid, nullptr, 0);
        *pid = -1;
    }
}

// The D-Bus session bus that the resource managers of this test program share: started with the
// first software TPM, ended with the program (the bus is told to end when its parent does, and an
// exit handler ends it and removes its folder).
//
// One bus for the program, not one per TPM, because the TPM stack's D-Bus library keeps its
// connection to the session bus for the life of the process.
struct Shared_Bus {
    std::string folder;
    std::string address;
    pid_t pid = -1;
    pid_t owner = -1; // the process that started it: a forked child that exits leaves it running
};

Shared_Bus g_bus;

void end_shared_bus()
{
    if (g_bus.folder.empty() || g_bus.owner != getpid()) {
        return;
    }
    end_child(&g_bus.pid);
    for (const char *name : {"/bus.sock", "/bus.conf", "/bus.log"}) {
        unlink((g_bus.folder + name).c_str());
    }
    rmdir(g_bus.folder.c_str());
    g_bus = Shared_Bus{};
}

const Shared_Bus &shared_bus()
{
    if (!g_bus.address.empty()) {
        return g_bus;
    }
    char folder[] = "/tmp/tpm-bus.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    g_bus.folder = folder;
    g_bus.owner = getpid();
    static const bool ended_at_exit = std::atexit(end_shared_bus) == 0;
    (void)ended_at_exit;
    write_text(g_bus.folder + "/bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path=" + g_bus.folder + "/bus.sock</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\"/>\n"
               "    <allow receive_sender=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n");
    int address[2];
    if (pipe2(address, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    const std::string log = g_bus.folder + "/bus.log";
    const std::string config_option = "--config-file=" + g_bus.folder + "/bus.conf";
    const std::string print_option = "--print-address=" + std::to_string(address[1]);
    const Parent_Link link = parent_link();
    g_bus.pid = fork();
    if (g_bus.pid == 0) {
        end_with_parent(link, SIGTERM);
        output_to(log);
        fcntl(address[1], F_SETFD, 0); // the address goes to the bus only
        execlp("dbus-daemon", "dbus-daemon", config_option.c_str(), "--nofork", print_option.c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(address[1]);
    g_bus.address = g_bus.pid > 0 ? read_line(address[0], SwtpmProcess::START_LIMIT_MS) : "";
    close(address[0]);
    if (g_bus.address.empty()) {
        end_child(&g_bus.pid);
        throw std::runtime_error("the TPM bus did not start: see " + log);
    }
    return g_bus;
}

// A name of its own on the bus for each resource manager of this program.
std::string manager_name()
{
    static std::atomic<unsigned> count{0};
    return "org.vrd.BoardTpm.p" + std::to_string(getpid()) + ".n" + std::to_string(++count);
}

} // namespace

void swtpm_End_Bus()
{
    end_shared_bus();
}

SwtpmProcess::SwtpmProcess(const std::string &board_root, bool interposed) : root_(board_root)
{
    const std::string state = root_ + "/var/lib/swtpm";
    make_dirs(state);
    make_dirs(root_ + "/run/swtpm");
    make_dirs(root_ + "/tmp");
    socket_ = root_ + "/run/swtpm/tpm.sock";
    const int server = swtpm_Listen(socket_);
    const int control = swtpm_Listen(socket_ + ".ctrl");
    const std::string log = root_ + "/tmp/swtpm.log";
    // Everything the child needs is made before the fork: it only opens, duplicates and executes.
    const std::string server_option = "type=unixio,fd=" + std::to_string(server);
    const std::string control_option = "type=unixio,fd=" + std::to_string(control);
    const std::string state_option = "dir=" + state;
    const Parent_Link link = parent_link();
    pid_ = fork();
    if (pid_ == 0) {
        end_with_parent(link, SIGTERM);
        output_to(log);
        execlp("swtpm", "swtpm", "socket", "--tpm2", "--tpmstate", state_option.c_str(), "--server",
               server_option.c_str(), "--ctrl", control_option.c_str(), "--flags", "not-need-init,startup-clear",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(server);
    close(control);
    if (pid_ < 0) {
        throw std::runtime_error("swtpm could not be started");
    }
    try {
        if (interposed) {
            interposer_.reset(new SwtpmInterposer(root_ + "/run/swtpm/interposed.sock", socket_));
        }
        start_manager();
    } catch (...) {
        stop();
        throw;
    }
}

// The resource manager on swtpm's socket (its only client), under a name of its own on the shared
// bus; ready once the bus shows that name.
void SwtpmProcess::start_manager()
{
    const Shared_Bus &bus = shared_bus();
    bus_address_ = bus.address;
    const std::string name = manager_name();
    tcti_ = "tabrmd:bus_type=session,bus_name=" + name;
    const std::string log = root_ + "/tmp/tpm2-abrmd.log";
    const std::string name_option = "--dbus-name=" + name;
    const std::string tcti_option = "--tcti=swtpm:path=" + (interposer_ ? interposer_->socket_path() : socket_);
    const std::string bus_variable = "DBUS_SESSION_BUS_ADDRESS=" + bus.address;
    std::vector<char *> environment;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0) {
            environment.push_back(*variable);
        }
    }
    environment.push_back(const_cast<char *>(bus_variable.c_str()));
    environment.push_back(nullptr);
    const char *const argv[] = {"tpm2-abrmd", "--session", "--allow-root", name_option.c_str(), tcti_option.c_str(),
                                nullptr};
    const Parent_Link link = parent_link();
    manager_pid_ = fork();
    if (manager_pid_ == 0) {
        // Killed, as stop() does: its orderly stop can hang.
        end_with_parent(link, SIGKILL);
        output_to(log);
        execve("/usr/sbin/tpm2-abrmd", const_cast<char *const *>(argv), environment.data());
        _exit(127);
    }
    if (manager_pid_ < 0) {
        throw std::runtime_error("tpm2-abrmd could not be started");
    }
    // gdbus waits for the name (its own limit in seconds), watching the bus rather than asking again.
    if (swtpm_Tool({"gdbus", "wait", "--address", bus.address, "--timeout",
                    std::to_string(START_LIMIT_MS / 1000), name}) != 0) {
        throw std::runtime_error("the TPM's resource manager did not come up: see " + log);
    }
}

void SwtpmProcess::export_environment() const
{
    setenv("BOARD_TPM_TCTI", tcti_.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
}

SwtpmProcess::~SwtpmProcess()
{
    stop();
}

void SwtpmProcess::stop()
{
    // tpm2-abrmd can hang in its own shutdown after SIGTERM (its threads wait on each other); it
    // holds nothing that the TPM does not keep, so it is killed.
    end_child(&manager_pid_, SIGKILL);
    interposer_.reset();
    if (pid_ <= 0) {
        return;
    }
    end_child(&pid_);
    unlink(socket_.c_str());
    unlink((socket_ + ".ctrl").c_str());
}

int swtpm_Tool(const std::vector<std::string> &argv, std::string *output)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return 127;
    }
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    const Parent_Link link = parent_link();
    pid_t pid = fork();
    if (pid == 0) {
        end_with_parent(link, SIGKILL);
        dup2(out[1], STDOUT_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    close(out[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) {
        return 127;
    }
    if (output != nullptr) {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
