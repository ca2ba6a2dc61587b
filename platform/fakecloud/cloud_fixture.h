// Test support: a temporary board root whose host map points every hub name at a broker of the
// test's own (with the fake hub's plugin, plain or TLS), the fake cloud connected to it, the hub
// client's life cycle and a time scale of 100, so that a 120 s message time-out takes 1.2 s.
// Recorder collects what callbacks report (as texts, with the threads they ran on) and waits for
// it. Dead_Hub is a hub address that never answers. Linked into test programs only.
#pragma once

#include "fakecloud.h"
#include "iothub.h"
#include "mqtt_broker.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class Recorder {
public:
    void add(const std::string &event)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(event);
        threads_.insert(std::this_thread::get_id());
        changed_.notify_all();
    }

    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }

    // The events that begin with the prefix, in their order.
    std::vector<std::string> with_prefix(const std::string &prefix) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> found;
        for (const std::string &event : events_) {
            if (event.compare(0, prefix.size(), prefix) == 0) {
                found.push_back(event);
            }
        }
        return found;
    }

    bool wait_count(const std::string &prefix, size_t count, int wait_ms = 20000) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
            size_t n = 0;
            for (const std::string &event : events_) {
                n += event.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
            }
            return n >= count;
        });
    }

    bool wait_event(const std::string &event, int wait_ms = 20000) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
            for (const std::string &e : events_) {
                if (e == event) {
                    return true;
                }
            }
            return false;
        });
    }

    std::set<std::thread::id> threads() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
    std::set<std::thread::id> threads_;
};

class Cloud_Fixture {
public:
    explicit Cloud_Fixture(bool tls = false, const Fake_Cloud_Config &config = Fake_Cloud_Config())
        : cloud(config)
    {
        hubclient_Set_Time_Scale(100);
        IoTHub_Init();
        broker.reset(new Mqtt_Broker(root.path("/tmp/broker"), tls));
        started = broker->start();
        if (started) {
            if (tls) {
                make_dirs(root.path("/etc/hubclient"));
                // The test CA as the board would have it: a board path under the root.
                copy_file(broker->ca_file(), root.path("/etc/hubclient/ca.pem"));
                hub_Map_Hosts(root.root(), broker->tls_port(), "/etc/hubclient/ca.pem");
            } else {
                hub_Map_Hosts(root.root(), broker->port());
            }
            connected = cloud.connect("127.0.0.1", broker->port());
        }
    }

    ~Cloud_Fixture() { IoTHub_Deinit(); }

    static void copy_file(const std::string &from, const std::string &to)
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
    }

    TempBoardRoot root;
    std::unique_ptr<Mqtt_Broker> broker;
    Fake_Cloud cloud;
    bool started = false;
    bool connected = false;
};

// A hub that never answers, as a black-holed address: a loopback listener whose one-place queue is
// already taken by a connection of its own, so the kernel drops every further SYN and a connect to
// it stays pending for the host's whole SYN retry time (about two minutes).
class Dead_Hub {
public:
    Dead_Hub()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ok_ = listener_ >= 0 && filler_ >= 0 &&
              bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
              listen(listener_, 0) == 0 && getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) == 0 &&
              connect(filler_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        port_ = ntohs(address.sin_port);
    }

    ~Dead_Hub()
    {
        for (int fd : {filler_, listener_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    Dead_Hub(const Dead_Hub &) = delete;
    Dead_Hub &operator=(const Dead_Hub &) = delete;

    bool ok() const { return ok_; }
    int port() const { return port_; }

    // Whether the kernel lists a connect to this hub that waits for its answer (SYN_SENT).
    bool connect_pending() const
    {
        FILE *table = std::fopen("/proc/net/tcp", "r");
        if (table == nullptr) {
            return false;
        }
        bool found = false;
        char line[512];
        while (!found && std::fgets(line, sizeof line, table) != nullptr) {
            unsigned local_address, local_port, remote_address, remote_port, state;
            found = std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X", &local_address, &local_port, &remote_address,
                                &remote_port, &state) == 5 &&
                    static_cast<int>(remote_port) == port_ && state == 0x02;
        }
        std::fclose(table);
        return found;
    }

    // Waits until a connect to this hub is pending (or, with false, until none is); false when that
    // did not come within wait_ms. The kernel announces no such change, so its table is read every
    // 10 ms.
    bool wait_connect_pending(bool pending = true, int wait_ms = 20000) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (connect_pending() != pending) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
    bool ok_ = false;
};
