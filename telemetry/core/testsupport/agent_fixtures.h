// Small fixtures of the agent's tests: a loopback port that refuses connections and the fake clock
// for the length of a test.
#pragma once

#include "clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A TCP port on 127.0.0.1 that is bound but never listens: a connection to it is refused at once,
// and no other process can take the port while the object lives.
class Dead_Port {
public:
    Dead_Port()
    {
        socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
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
