// Test support: a temporary board root whose host map points every hub name at a broker of the
// test's own (with the fake hub's plugin, plain or TLS) and the provisioning service's name at the
// fake cloud's web server, the fake cloud connected to the broker and serving provisioning over
// TLS with its test CA (which the board trusts as "/etc/hubclient/ca.pem"), the hub client's life
// cycle with the TPM security layer initialised, and a time scale of 100, so that a 120 s message
// time-out takes 1.2 s. start_tpm() gives the board a software TPM (chosen through
// BOARD_TPM_TCTI); enroll() makes a device in the hub whose key that TPM holds, as provisioning
// would, so that a device client of that id can log in. Recorder collects what callbacks report
// (as texts, with the threads they ran on) and waits for it. Dead_Hub is a hub address that never
// answers. Linked into test programs only.
#pragma once

#include "fakecloud.h"
#include "iothub.h"
#include "mqtt_broker.h"
#include "provauth.h"
#include "swtpm_fixture.h"
#include "test_ca.h"
#include "testsupport.h"
#include "tpmwrap.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <random>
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

// Makes a device key, has the board's TPM (BOARD_TPM_TCTI; the security layer initialised) take it
// in as its hub key, wrapped for it as the provisioning service wraps keys, and makes the device
// with that key in each cloud's hub; false when it could not.
inline bool enroll_device(const std::string &device_id, const std::vector<Fake_Cloud *> &clouds)
{
    std::random_device random;
    std::string key(32, '\0');
    for (char &byte : key) {
        byte = static_cast<char>(random() & 0xFF);
    }
    PROV_AUTH_HANDLE auth = prov_auth_create();
    BUFFER_HANDLE ek = auth != nullptr ? prov_auth_get_endorsement_key(auth) : nullptr;
    BUFFER_HANDLE srk = auth != nullptr ? prov_auth_get_storage_key(auth) : nullptr;
    std::string wrapped;
    std::string error;
    const bool taken =
        ek != nullptr && srk != nullptr &&
        tpmwrap_Wrap_Key(std::string(reinterpret_cast<const char *>(BUFFER_u_char(ek)), BUFFER_length(ek)),
                         std::string(reinterpret_cast<const char *>(BUFFER_u_char(srk)), BUFFER_length(srk)), key,
                         &wrapped, &error) &&
        prov_auth_import_hub_key(auth, reinterpret_cast<const unsigned char *>(wrapped.data()), wrapped.size()) == 0;
    BUFFER_delete(srk);
    BUFFER_delete(ek);
    prov_auth_destroy(auth);
    if (taken) {
        for (Fake_Cloud *cloud : clouds) {
            cloud->add_device(device_id, key);
        }
    }
    return taken;
}

class Cloud_Fixture {
public:
    static constexpr const char *CA_BOARD_PATH = "/etc/hubclient/ca.pem";

    explicit Cloud_Fixture(bool tls = false, const Fake_Cloud_Config &config = Fake_Cloud_Config())
        : cloud(config), tls_(tls)
    {
        hubclient_Set_Time_Scale(100);
        IoTHub_Init();
        prov_dev_security_init(SECURE_DEVICE_TYPE_TPM);
        ca.reset(new Test_Ca(root.path("/tmp/cloud-ca")));
        broker.reset(new Mqtt_Broker(root.path("/tmp/broker"), tls ? ca.get() : nullptr));
        started = broker->start();
        if (started) {
            make_dirs(root.path("/etc/hubclient"));
            // The test CA as the board has it: a board path under the root.
            root.write(CA_BOARD_PATH, ca->certificate_pem());
            connected = cloud.connect(*broker) && cloud.start_provisioning(*ca) > 0;
            map_hosts();
        }
    }

    ~Cloud_Fixture()
    {
        unsetenv("BOARD_TPM_TCTI");
        prov_dev_security_deinit();
        IoTHub_Deinit();
    }

    // Points the board's hub names at the broker's listener (plain or TLS, as made) and its HTTPS
    // names at the fake cloud's provisioning.
    bool map_hosts()
    {
        return hub_Map_Hosts(root.root(), tls_ ? broker->tls_port() : broker->port(), tls_ ? CA_BOARD_PATH : "",
                             cloud.provisioning_port(), CA_BOARD_PATH);
    }

    // The board's software TPM, chosen through the environment as the programs choose it.
    void start_tpm()
    {
        if (!tpm) {
            tpm.reset(new SwtpmProcess(root.root()));
            tpm->export_environment();
        }
    }

    // The device made in the hub with a key that the board's TPM (started when needed) takes in;
    // false when it could not.
    bool enroll(const std::string &device_id)
    {
        start_tpm();
        return enroll_device(device_id, {&cloud});
    }

    TempBoardRoot root;
    std::unique_ptr<Test_Ca> ca;
    std::unique_ptr<Mqtt_Broker> broker;
    Fake_Cloud cloud;
    std::unique_ptr<SwtpmProcess> tpm;
    bool started = false;
    bool connected = false;

private:
    bool tls_;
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
