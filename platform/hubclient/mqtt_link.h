// The MQTT connection under our hub clients (device client and provisioning client), over
// libmosquitto, and the callback thread that runs a client's user callbacks.
//
// Mqtt_Link owns one network thread. It connects in the background, subscribes the owner's topics
// and then tells the owner it is ready; when the connection is lost or an attempt fails it tells
// the owner why and tries again after a delay, without end unless the retry settings say
// otherwise. Every attempt uses a fresh libmosquitto object, so nothing of a lost connection
// (packets in flight, subscriptions) survives into the next: the owner sends again what it still
// holds. The thread waits in poll() on the socket and an eventfd, never longer than the next timer
// of the owner, the attempt's deadline or half the keep-alive; wake() interrupts the wait.
//
// Connecting never holds the network thread: each attempt's login password, name lookup and
// connect start run on a short connector thread of their own (libmosquitto's asynchronous
// connect), which hands the connection back through the eventfd; the TCP connect, TLS handshake and CONNECT then go on in
// the network thread's poll(). An attempt that has no CONNACK by its deadline fails; at that
// deadline, or at stop(), an attempt still in the connector is abandoned without waiting for it
// (the connector closes it when its lookup returns). So stop() and the owner's timers never wait
// for a dead or black-holed host. A failure before the TCP connection stood is LINK_NO_NETWORK.
//
// The owner's hooks run on the network thread, one at a time, without any lock of the link;
// libmosquitto is called there, and on a connector thread for an attempt it has not handed back. The owner's own queues are guarded by the owner's mutex: other
// threads add to them and call wake().
//
// Callback_Thread runs posted closures one at a time, in order, on a thread of its own, with no
// lock held while a closure runs; a closure may call back into the client. finish() runs what is
// queued and ends the thread (joined, or left to end by itself when finish() is called from a
// closure on that very thread).
//
// Inbound size: the owner names the largest payload it takes on a topic (payload_limit, none by
// default); a larger one is handed to on_oversized with its size only, never copied out of
// libmosquitto's buffer.
//
// Logging in: at every attempt the owner is asked for a maker of the password (login_maker; none
// by default), which the attempt's connector thread runs before its lookup, so a slow signer (a
// TPM that does not answer) holds up neither the network thread nor stop(), and the attempt's
// deadline covers it. When the maker gives no password the attempt fails as LINK_NO_CREDENTIAL, and
// so does an attempt whose maker has not returned by the deadline. The owner may end a connection
// to log in again at once with a new password (renew_login), which is no failure: the owner hears
// of it as LINK_RENEWING and the next attempt starts without delay.
//
// Retries: after the n-th failure in a row the next attempt waits min(2^(n-1), 60) seconds (scaled
// by the time scale); the random policies (IOTHUB_CLIENT_RETRY_RANDOM and the jittered
// exponential back-off) wait a random time between half of that and all of it, the others that
// time. IOTHUB_CLIENT_RETRY_NONE makes no further attempt; a time limit above 0 (seconds) ends the
// attempts once the connection has been down that long. A connection attempt that gets no answer
// to its CONNECT within 30 s counts as a failure (real seconds, like the keep-alive: the time scale
// does not shorten the broker's and the network's time to answer).
#pragma once

#include "hub_hosts.h"
#include "iothub_types.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

class Callback_Thread {
public:
    Callback_Thread();
    ~Callback_Thread();
    Callback_Thread(const Callback_Thread &) = delete;
    Callback_Thread &operator=(const Callback_Thread &) = delete;

    // Queues a closure; dropped once finish() has begun.
    void post(std::function<void()> closure);
    bool on_this_thread() const;
    void finish();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// A user callback with the context its caller registered it with. The client keeps it under its
// own lock and copies it whole before posting the call to its Callback_Thread.
template <class Function> struct User_Callback {
    Function function = nullptr;
    void *context = nullptr;
};

// Why a link is not (or no longer) connected.
enum Link_Failure {
    LINK_NO_NETWORK,    // the broker could not be reached
    LINK_REFUSED,       // the broker refused the connection (CONNACK other than 0)
    LINK_LOST,          // a connection or its set-up broke (also TLS failures)
    LINK_NO_PING,       // the keep-alive went unanswered
    LINK_RETRY_EXPIRED, // no further attempts
    LINK_NO_CREDENTIAL, // the owner had no password to log in with
    LINK_RENEWING,      // the owner ended the connection to log in again (renew_login)
};

class Mqtt_Link {
public:
    struct Settings {
        std::string host_name; // resolved through the host map
        std::string client_id;
        std::string username;
    };

    Mqtt_Link();
    virtual ~Mqtt_Link();
    Mqtt_Link(const Mqtt_Link &) = delete;
    Mqtt_Link &operator=(const Mqtt_Link &) = delete;

    void start(const Settings &settings);
    // Ends the network thread and waits for it; its last act is on_stopped(). Owners call it from
    // their own destruction path, before their members go.
    void stop();
    void wake();

    void set_keepalive(int seconds);
    void set_retry(IOTHUB_CLIENT_RETRY_POLICY policy, size_t limit_seconds);

    static int64_t now_ms(); // the steady clock, in milliseconds

protected:
    // Hooks, on the network thread.
    virtual std::vector<std::string> topics() = 0; // subscribed at each connection
    virtual void on_ready() = 0;
    virtual void on_failed(Link_Failure failure, bool was_ready) = 0;
    virtual void on_message(const std::string &topic, const std::string &payload) = 0;
    // The largest payload taken on the topic; a larger one goes to on_oversized instead.
    virtual size_t payload_limit(const std::string &topic);
    virtual void on_oversized(const std::string &topic, size_t size);
    virtual void on_acknowledged(int mid) = 0;
    // Sends what is due and runs timers; returns the next deadline (now_ms() clock), or -1.
    virtual int64_t on_work(int64_t now) = 0;
    virtual void on_stopped() = 0;
    // Makes the password of one login; false when there is none to give. It runs on the attempt's
    // connector thread, which may outlive the link and its owner: it holds by value whatever it
    // needs and touches neither.
    using Login_Maker = std::function<bool(std::string *password)>;
    // The maker of the next login's password, asked at each attempt; an empty one: no password.
    virtual Login_Maker login_maker();

    // For the hooks (network thread only).
    bool ready() const { return ready_; }
    // A QoS 1 publication: the libmosquitto result; *mid identifies its acknowledgement.
    int publish(const std::string &topic, const std::string &payload, int *mid);
    // A further subscription on a ready connection.
    void subscribe(const std::string &topic);
    // Ends the connection (on_failed with LINK_RENEWING) and logs in again at once.
    void renew_login();

    // How long an attempt may take from its start to the broker's CONNACK (from the next attempt).
    void set_attempt_wait_ms(int64_t milliseconds);
    // Runs on each connector thread before its lookup and connect; tests stand in for a slow name
    // service with it. It may outlive the link, so it must not touch the link.
    void set_connector_gate(std::function<void()> gate);

private:
    void run();
    void attempt(int64_t now);
    void fail(Link_Failure failure);
    void drop_connection();
    void take_connection();
    bool connection_stands();
    void connected(int rc);
    void subscribed(int mid);

    static void connect_callback(mosquitto *, void *self, int rc);
    static void subscribe_callback(mosquitto *, void *self, int mid, int count, const int *granted);
    static void publish_callback(mosquitto *, void *self, int mid);
    static void message_callback(mosquitto *, void *self, const mosquitto_message *message);

    Settings settings_;
    std::thread thread_;
    int wake_fd_ = -1;

    std::mutex mutex_; // guards the settings below and stopping_
    bool stopping_ = false;
    int keepalive_ = 240;
    IOTHUB_CLIENT_RETRY_POLICY policy_ = IOTHUB_CLIENT_RETRY_EXPONENTIAL_BACKOFF_WITH_JITTER;
    size_t retry_limit_s_ = 0;
    int64_t attempt_wait_ms_ = -1; // -1: the default
    std::function<void()> connector_gate_;

    // Network thread only.
    struct Connector;
    std::shared_ptr<Connector> connector_; // the attempt still in its connector thread
    mosquitto *mosq_ = nullptr;
    bool ready_ = false;
    bool connack_ = false;
    bool refused_ = false; // the CONNACK refused the connection (seen inside libmosquitto's call)
    bool reached_ = false; // the attempt's TCP connection stands
    int64_t attempt_deadline_ = 0;
    int64_t next_attempt_ = 0;
    int64_t down_since_ = -1;
    int failures_ = 0;
    bool given_up_ = false;
    std::vector<int> pending_subscriptions_;
};
