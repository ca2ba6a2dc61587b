// A Debian mosquitto broker for tests and host runs, with the fake hub's plugin (fakehub_plugin.cpp).
//
// Mqtt_Broker writes its configuration into a folder of its own (mosquitto.conf, the TLS files,
// mosquitto.log with everything the broker printed, the device registry "devices.registry" that
// the plugin logs devices in with) and runs mosquitto as a child process on loopback ports chosen
// free by the system: one plain MQTT listener and, when given a CA (test_ca.h), one TLS listener
// whose server certificate (for 127.0.0.1 and localhost) that CA issues. The plugin refuses every
// login but a device's with a valid token and the fake cloud's own with the broker's secret
// (cloud_secret(), random for each broker). start() waits until the broker says it is running;
// a port taken meanwhile by someone else makes it try other ports (the first start only: later
// starts keep the ports, so clients find the broker where it was); it ends with its owner, also a
// killed one (the parent-death signal, SIGTERM). stop() ends it (SIGTERM) and
// waits; pause() and resume() stop and continue it (SIGSTOP, SIGCONT), a broker that takes
// connections into the kernel's queue but answers nothing. The broker keeps the sessions of clients
// that ask for one (the fake cloud) across a restart, in the folder, so what devices send while
// the cloud reconnects waits for it; devices use clean sessions and must subscribe again.
//
// hub_Map_Hosts writes a board root's host map (platform/hubclient/hub_hosts.h) that points every
// hub name at the MQTT listener and every HTTPS service name at the fake cloud's web server.
//
// The broker logs everything, its packets too (what it sends whom, with the packet ids, and which
// acknowledgements come back), so that the fake cloud can follow its cloud-to-device messages to
// the device's PUBACK: lines() hands each line to one listener, in the broker's order.
//
// Threads: one reader thread per running broker copies its output into the log, tells the lines'
// listener and notices the running line; every other call comes from the owner's thread. The
// broker runs as the calling user (also as root, which mosquitto otherwise leaves).
#pragma once

#include "test_ca.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

// The broker's output, line by line without the time stamp, for one listener. Shared, so that the
// listener may go before or after the broker. The listener runs on the broker's reader thread with
// the link's lock held (so that once listen() returns, the previous listener is not running and
// never runs again); it must not wait.
class Broker_Lines {
public:
    void listen(std::function<void(const std::string &)> listener);
    void tell(const std::string &line);

private:
    std::mutex mutex_;
    std::function<void(const std::string &)> listener_;
};

class Mqtt_Broker {
public:
    // folder: created when missing; ca: also a TLS listener with a server identity of that CA (the
    // CA must outlive the constructor only); plugin: the fake hub's plugin.
    Mqtt_Broker(const std::string &folder, const Test_Ca *ca = nullptr,
                const std::string &plugin = FAKEHUB_PLUGIN_PATH, const std::string &cloud_id = "fakecloud");
    ~Mqtt_Broker();
    Mqtt_Broker(const Mqtt_Broker &) = delete;
    Mqtt_Broker &operator=(const Mqtt_Broker &) = delete;

    // True once the broker is running (within wait_ms).
    bool start(int wait_ms = 20000);
    void stop();
    void pause();
    void resume();
    bool running() const { return pid_ > 0; }

    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    const std::string &folder() const { return folder_; }
    // What the fake cloud logs in with, and the file it registers devices in.
    const std::string &cloud_id() const { return cloud_id_; }
    const std::string &cloud_secret() const { return cloud_secret_; }
    std::string registry_file() const { return folder_ + "/devices.registry"; }
    // What the broker printed so far.
    std::string log() const;
    // True once the broker has printed text (within wait_ms of real time). The plugin's verdicts
    // reach the broker's output and its own channel separately, so a test that saw one awaits
    // the other.
    bool wait_log(const std::string &text, int wait_ms = 10000) const;

    // Sets the first plain port to try (the program's --port); 0: any.
    void prefer_port(int port) { preferred_port_ = port; }

    std::shared_ptr<Broker_Lines> lines() const { return lines_; }

private:
    bool launch(int wait_ms);
    void write_config() const;

    std::string folder_;
    bool tls_;
    std::string plugin_;
    std::string cloud_id_;
    std::string cloud_secret_;
    int preferred_port_ = 0;
    int port_ = 0;
    int tls_port_ = 0;
    pid_t pid_ = -1;
    bool paused_ = false;
    std::thread reader_;
    std::shared_ptr<Broker_Lines> lines_ = std::make_shared<Broker_Lines>();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string output_;
    bool ended_ = false;
};

// A loopback port that was free a moment ago (the system's pick), for a server that a test or host
// run starts; 0 when none could be had.
int loopback_Free_Port();

// Writes <board_root>/etc/hubclient/hosts: every hub name to 127.0.0.1:<port>, over TLS with the CA
// at ca_board_path (a board path) when it is given, and, with an https_port, every HTTPS service
// name to 127.0.0.1:<https_port> with the CA at https_ca_board_path. False when it could not, also
// when "/etc" or "/etc/hubclient" of the board is not a folder of its own (a link is not followed).
bool hub_Map_Hosts(const std::string &board_root, int port, const std::string &ca_board_path = "",
                   int https_port = 0, const std::string &https_ca_board_path = "");
