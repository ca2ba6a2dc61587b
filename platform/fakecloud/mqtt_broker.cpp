#include "mqtt_broker.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

void make_dirs(const std::string &path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos) {
            return;
        }
    }
}


// In a child about to run a program: the signals as a program expects them, whatever its parent
// blocked or ignored (a parent that waits for SIGTERM on a signalfd blocks it).
void default_signals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
}

void copy_text(const std::string &text, const std::string &path)
{
    unlink(path.c_str());
    std::ofstream(path) << text;
}

// A random text for the fake cloud's login.
std::string random_secret()
{
    std::ifstream source("/dev/urandom", std::ios::binary);
    unsigned char bytes[16] = {};
    source.read(reinterpret_cast<char *>(bytes), sizeof bytes);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    if (!source) {
        throw std::runtime_error("no random bytes for the broker's secret");
    }
    return text;
}

} // namespace

int loopback_Free_Port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

bool hub_Map_Hosts(const std::string &board_root, int port, const std::string &ca_board_path, int https_port,
                   const std::string &https_ca_board_path)
{
    // Written only inside the board folder: never through a link that leads out of it.
    for (const char *folder : {"/etc", "/etc/hubclient"}) {
        struct stat info{};
        if (lstat((board_root + folder).c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
            return false;
        }
    }
    make_dirs(board_root + "/etc/hubclient");
    const std::string path = board_root + "/etc/hubclient/hosts";
    unlink(path.c_str());
    std::ofstream map(path);
    map << "# every hub name: the fake cloud's broker\n"
        << "* 127.0.0.1 " << port << (ca_board_path.empty() ? "" : " " + ca_board_path) << "\n";
    if (https_port > 0) {
        map << "# every HTTPS service (the provisioning service): the fake cloud's web server\n"
            << "https://* 127.0.0.1 " << https_port
            << (https_ca_board_path.empty() ? "" : " " + https_ca_board_path) << "\n";
    }
    map.close();
    return map.good();
}

void Broker_Lines::listen(std::function<void(const std::string &)> listener)
{
    std::lock_guard<std::mutex> guard(mutex_);
    listener_ = std::move(listener);
}

void Broker_Lines::tell(const std::string &line)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (listener_) {
        listener_(line);
    }
}

Mqtt_Broker::Mqtt_Broker(const std::string &folder, const Test_Ca *ca, const std::string &plugin,
                         const std::string &cloud_id)
    : folder_(folder), tls_(ca != nullptr), plugin_(plugin), cloud_id_(cloud_id), cloud_secret_(random_secret())
{
    make_dirs(folder_);
    unlink((folder_ + "/mosquitto.db").c_str()); // sessions of an earlier broker in the folder
    unlink(registry_file().c_str());             // devices of an earlier broker
    std::ofstream(registry_file()).close();
    chmod(registry_file().c_str(), 0600);
    if (tls_) {
        copy_text(ca->certificate_pem(), folder_ + "/ca.pem");
        if (!Test_Ca::write_identity(ca->issue_server(), folder_ + "/server")) {
            throw std::runtime_error("the broker's certificate could not be written in " + folder_);
        }
    }
}

Mqtt_Broker::~Mqtt_Broker()
{
    stop();
}

std::string Mqtt_Broker::log() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return output_;
}

bool Mqtt_Broker::wait_log(const std::string &text, int wait_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                             [&] { return output_.find(text) != std::string::npos; });
}

void Mqtt_Broker::write_config() const
{
    // It holds the cloud's secret: the owner's alone. Every login is the plugin's to judge, the
    // anonymous ones too.
    const std::string path = folder_ + "/mosquitto.conf";
    unlink(path.c_str());
    close(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    std::ofstream config(path);
    config << "# written by the fake cloud's broker fixture\n"
           << "per_listener_settings false\nallow_anonymous true\n"
           << "persistence true\npersistence_location " << folder_ << "/\n"
           << "log_dest stderr\nlog_type all\n"
           << "plugin " << plugin_ << "\nplugin_opt_cloud_id " << cloud_id_ << "\nplugin_opt_cloud_secret "
           << cloud_secret_ << "\nplugin_opt_registry " << registry_file() << "\n"
           << "listener " << port_ << " 127.0.0.1\n";
    if (tls_) {
        config << "listener " << tls_port_ << " 127.0.0.1\n"
               << "cafile " << folder_ << "/ca.pem\ncertfile " << folder_ << "/server.pem\nkeyfile " << folder_
               << "/server.key\n";
    }
    if (geteuid() == 0) {
        config << "user root\n";
    }
}

bool Mqtt_Broker::start(int wait_ms)
{
    if (pid_ > 0) {
        return true;
    }
    if (port_ != 0) {
        return launch(wait_ms);
    }
    for (int attempt = 0; attempt < 10; attempt++) {
        port_ = attempt == 0 && preferred_port_ != 0 ? preferred_port_ : loopback_Free_Port();
        tls_port_ = tls_ ? loopback_Free_Port() : 0;
        if (port_ != 0 && launch(wait_ms)) {
            return true;
        }
    }
    port_ = 0;
    return false;
}

bool Mqtt_Broker::launch(int wait_ms)
{
    write_config();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    const std::string config = folder_ + "/mosquitto.conf";
    // This run's "running" line comes after what earlier runs printed.
    size_t from;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        from = output_.size();
        ended_ = false;
    }
    // The broker ends with its owner, also a killed one (SIGTERM, its orderly stop), when the
    // owner's main thread forked it: the signal comes when the forking thread ends.
    const pid_t owner = getpid();
    const bool main_thread = static_cast<pid_t>(syscall(SYS_gettid)) == owner;
    pid_ = fork();
    if (pid_ == 0) {
        if (main_thread) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
        }
        if (getppid() != owner) {
            _exit(127);
        }
        default_signals();
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        execlp("mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        return false;
    }
    const std::string log_path = folder_ + "/mosquitto.log";
    const int read_fd = out[0];
    reader_ = std::thread([this, read_fd, log_path] {
        std::ofstream log(log_path, std::ios::app);
        std::string partial; // a line not ended yet
        char buffer[4096];
        for (;;) {
            ssize_t n = read(read_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (n <= 0) {
                    ended_ = true;
                    changed_.notify_all();
                    break;
                }
                output_.append(buffer, static_cast<size_t>(n));
                log.write(buffer, n);
                log.flush();
                changed_.notify_all();
            }
            partial.append(buffer, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
                // "<seconds>: <text>"
                const size_t stamp = partial.find(": ", start);
                const size_t text = stamp != std::string::npos && stamp < end ? stamp + 2 : start;
                lines_->tell(partial.substr(text, end - text));
            }
            partial.erase(0, start);
        }
        close(read_fd);
    });
    std::unique_lock<std::mutex> lock(mutex_);
    const bool up = changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
        return ended_ || output_.find(" running", from) != std::string::npos;
    });
    const bool running = up && output_.find(" running", from) != std::string::npos;
    lock.unlock();
    if (!running) {
        stop();
    }
    return running;
}

void Mqtt_Broker::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (paused_) {
            kill(pid_, SIGCONT);
            paused_ = false;
        }
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

void Mqtt_Broker::pause()
{
    if (pid_ > 0 && !paused_) {
        kill(pid_, SIGSTOP);
        paused_ = true;
    }
}

void Mqtt_Broker::resume()
{
    if (pid_ > 0 && paused_) {
        kill(pid_, SIGCONT);
        paused_ = false;
    }
}
