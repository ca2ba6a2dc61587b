#include "swtpm_fixture.h"

#include "testsupport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A listening Unix socket at path (replacing what is there); its descriptor, without
// close-on-exec so that swtpm inherits it.
int listen_at(const std::string &path)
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

} // namespace

SwtpmProcess::SwtpmProcess(const std::string &board_root) : root_(board_root)
{
    const std::string state = root_ + "/var/lib/swtpm";
    make_dirs(state);
    make_dirs(root_ + "/run/swtpm");
    make_dirs(root_ + "/tmp");
    socket_ = root_ + "/run/swtpm/tpm.sock";
    tcti_ = "swtpm:path=" + socket_;
    const int server = listen_at(socket_);
    const int control = listen_at(socket_ + ".ctrl");
    const std::string log = root_ + "/tmp/swtpm.log";
    // Everything the child needs is made before the fork: it only opens, duplicates and executes.
    const std::string server_option = "type=unixio,fd=" + std::to_string(server);
    const std::string control_option = "type=unixio,fd=" + std::to_string(control);
    const std::string state_option = "dir=" + state;
    pid_ = fork();
    if (pid_ == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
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
}

SwtpmProcess::~SwtpmProcess()
{
    stop();
}

void SwtpmProcess::stop()
{
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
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
    pid_t pid = fork();
    if (pid == 0) {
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
