// Small fixtures of the agent's tests: a loopback port that refuses connections, a loopback server
// that takes connections and never answers, and the fake clock for the length of a test.
#pragma once

#include "clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Binds the socket to an ephemeral port of 127.0.0.1; the port, or 0 when it could not.
inline int bind_loopback(int fd)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// A TCP port on 127.0.0.1 that is bound but never listens: a connection to it is refused at once,
// and no other process can take the port while the object lives.
class Dead_Port {
public:
    Dead_Port() : socket_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bind_loopback(socket_)) {}
    ~Dead_Port()
    {
        if (socket_ >= 0) {
            ::close(socket_);
        }
    }
    Dead_Port(const Dead_Port &) = delete;
    Dead_Port &operator=(const Dead_Port &) = delete;

    int port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = 0;
};

// A server on 127.0.0.1 that takes connections and never answers (a hub that has hung): what
// connects is accepted, held, and left without a byte.
class Silent_Server {
public:
    Silent_Server() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bind_loopback(listener_))
    {
        if (port_ != 0 && listen(listener_, 8) != 0) {
            port_ = 0;
        }
    }
    ~Silent_Server()
    {
        for (int fd : taken_) {
            ::close(fd);
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }
    Silent_Server(const Silent_Server &) = delete;
    Silent_Server &operator=(const Silent_Server &) = delete;

    int port() const { return port_; }

    // Waits for a connection and takes it; false when none came within the time.
    bool take_connection(int wait_ms)
    {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1) {
            return false;
        }
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        taken_.push_back(fd);
        return true;
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> taken_;
};

// The clock seam's fake clock while the object lives: sleeps through the seam return at once and
// advance it.
class Fake_Clock {
public:
    explicit Fake_Clock(uint64_t start_seconds = 1000) { clock_Fake_Enable(start_seconds * 1000000000ull); }
    ~Fake_Clock() { clock_Fake_Disable(); }
    Fake_Clock(const Fake_Clock &) = delete;
    Fake_Clock &operator=(const Fake_Clock &) = delete;

    uint64_t seconds() const { return clock_Monotonic_ns() / 1000000000ull; }
};
