// The MQTT connection under our hub clients (device client and provisioning client): our own MQTT
// 3.1.1 client (mqtt_codec.h) over TLS (OpenSSL) or plain TCP, and the callback thread that runs a
// client's user callbacks.
//
// Mqtt_Link owns one network thread. It connects in the background, subscribes the owner's topics
// and then tells the owner it is ready; when the connection is lost or an attempt fails it tells
// the owner why and tries again after a delay, without end unless the retry settings say
// otherwise. Every attempt is a fresh connection with a clean session, so nothing of a lost
// connection (packets in flight, subscriptions, unacknowledged deliveries) survives into the next:
// the owner sends again what it still holds, and the broker delivers again what the link did not
// acknowledge. The thread waits in poll() on the socket and an eventfd, never longer than the next
// timer of the owner, the attempt's deadline or the keep-alive's next ping; wake() interrupts the
// wait.
//
// Connecting never holds the network thread: each attempt's login password, name lookup, TCP
// connect start and TLS set-up (loading the trusted certificates) run on a short connector thread
// of their own, which hands the connection back through the eventfd; the end of the TCP connect,
// the TLS handshake (through memory buffers: the socket is the network thread's alone, written with
// MSG_NOSIGNAL) and the CONNECT then go on in the network thread's poll(). An attempt that has no
// CONNACK by its deadline fails; at that deadline, or at stop(), an attempt still in the connector
// is abandoned without waiting for it (the connector closes it when its lookup returns). So stop()
// and the owner's timers never wait for a dead or black-holed host. A failure before the TCP
// connection stood is LINK_NO_NETWORK.
//
// TLS: with a CA file the server's certificate must chain to it, else to the system's trusted
// certificates; it must name the endpoint's address (a host name, sent as SNI too, or an IP
// address); TLS 1.2 at least. A handshake that fails is LINK_LOST. Every TLS failure (the set-up,
// the handshake, a record that cannot be read or written) is logged at error priority, once per
// attempt, with its reason: OpenSSL's verdict on the server's certificate (X509_verify_cert_error_
// string, e.g. "unable to get local issuer certificate", "hostname mismatch") or OpenSSL's error,
// naming the hub and the address it was reached at.
//
// What the broker sends is read strictly (mqtt_codec.h): a malformed packet, one no broker sends
// a client, a first packet other than CONNACK, a PUBACK or SUBACK of nothing the link sent, ends
// the connection as LINK_LOST.
//
// Inbound acknowledgement: a QoS 1 publication reaches on_message with a delivery (0 for QoS 0,
// nothing to acknowledge). The link sends its PUBACK only when the owner calls acknowledge() with
// that delivery, from any thread, once it has disposed of the message (stored it, say): a power
// loss before that leaves the message to the broker, which delivers it again. A delivery of a
// connection that has ended is acknowledged no more (the broker delivers it again on the next).
// A connection the link ends itself (stop, a new login, a failure) first sends the PUBACKs already
// asked for, so a clean stop right after an acknowledgement does not make the broker deliver again.
//
// The owner's hooks run on the network thread, one at a time, without any lock of the link. The
// owner's own queues are guarded by the owner's mutex: other threads add to them and call wake().
//
// Callback_Thread runs posted closures one at a time, in order, on a thread of its own, with no
// lock held while a closure runs; a closure may call back into the client. finish() runs what is
// queued and ends the thread (joined, or left to end by itself when finish() is called from a
// closure on that very thread).
//
// Inbound size: the owner names the largest payload it takes on a topic (payload_limit, none by
// default); a larger one is handed to on_oversized with its size only: the link reads its topic,
// drops its payload as it arrives, never holding it, and acknowledges it itself.
//
// Logging in: at every attempt the owner is asked for a maker of the password (login_maker; none
// by default), which the attempt's connector thread runs before its lookup, so a slow signer (a
// TPM that does not answer) holds up neither the network thread nor stop(), and the attempt's
// deadline covers it. When the maker gives no password the attempt fails as LINK_NO_CREDENTIAL, and
// so does an attempt whose maker has not returned by the deadline. The owner may end a connection
// to log in again at once with a new password (renew_login), which is no failure: the owner hears
// of it as LINK_RENEWING and the next attempt starts without delay.
//
// Keep-alive: a PINGREQ goes when the link has sent nothing for the keep-alive (at least 5 s, at
// most 65535 s; 0: none); when its PINGRESP has not come a keep-alive later the connection ends as
// LINK_NO_PING.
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

struct ssl_st;
struct Mqtt_Packet;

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

// What publish() did.
enum Link_Publish {
    LINK_PUBLISHED,     // queued on the connection; on_acknowledged(id) follows the broker's PUBACK
    LINK_NOT_CONNECTED, // no ready connection: the owner keeps it for the next one
    LINK_NOT_SENDABLE,  // no MQTT packet can carry it (topic or payload too long)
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
    // their own destruction path, before their members go. A connection that stands ends with the
    // PUBACKs of the deliveries acknowledged before the call, then a DISCONNECT, neither waited for.
    void stop();
    void wake();
    // Sends the PUBACK of a delivery handed to on_message (any thread; 0: nothing to do). A
    // delivery of an ended connection, or one acknowledged already, is passed over.
    void acknowledge(uint64_t delivery);

    void set_keepalive(int seconds);
    void set_retry(IOTHUB_CLIENT_RETRY_POLICY policy, size_t limit_seconds);

    static int64_t now_ms(); // the steady clock, in milliseconds

protected:
    // Hooks, on the network thread.
    virtual std::vector<std::string> topics() = 0; // subscribed at each connection
    virtual void on_ready() = 0;
    virtual void on_failed(Link_Failure failure, bool was_ready) = 0;
    // delivery: what acknowledge() takes once the message is disposed of; 0 for QoS 0.
    virtual void on_message(const std::string &topic, const std::string &payload, uint64_t delivery) = 0;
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
    // A QoS 1 publication; *mid identifies its acknowledgement.
    Link_Publish publish(const std::string &topic, const std::string &payload, int *mid);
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
    enum Stage { TCP_CONNECTING, TLS_HANDSHAKE, MQTT_SESSION };

    void run();
    void attempt(int64_t now);
    void fail(Link_Failure failure);
    void drop_connection();
    void take_connection();
    void send_packet(const std::string &bytes);
    void send_acknowledgements();
    bool keep_alive(int64_t now);
    void on_socket(short revents);
    bool tcp_connected();
    bool tls_step();
    bool encrypt_pending();
    bool flush();
    bool receive();
    bool take_plain(const char *data, size_t size);
    bool handle(const Mqtt_Packet &packet);
    void ready_when_subscribed();
    void oversized_done();
    void subscribe_topics(const std::vector<std::string> &topics);
    uint16_t new_id();

    Settings settings_;
    std::string peer_; // "Hub <name> (<address>:<port>)" of the last attempt, for log lines (network thread)
    std::thread thread_;
    int wake_fd_ = -1;

    std::mutex mutex_; // guards the settings below, stopping_ and acknowledgements_
    bool stopping_ = false;
    int keepalive_ = 240;
    IOTHUB_CLIENT_RETRY_POLICY policy_ = IOTHUB_CLIENT_RETRY_EXPONENTIAL_BACKOFF_WITH_JITTER;
    size_t retry_limit_s_ = 0;
    int64_t attempt_wait_ms_ = -1; // -1: the default
    std::function<void()> connector_gate_;
    std::vector<uint64_t> acknowledgements_; // deliveries the owner has disposed of

    // Network thread only.
    struct Connector;
    std::shared_ptr<Connector> connector_; // the attempt still in its connector thread
    int fd_ = -1;
    ssl_st *ssl_ = nullptr;
    Stage stage_ = TCP_CONNECTING;
    uint64_t serial_ = 0;  // the connection's number, in the high bits of its deliveries
    std::string connect_;  // the CONNECT to send once the transport stands (holds the password)
    std::string plain_out_; // MQTT bytes not yet through TLS
    std::string wire_out_;  // bytes for the socket
    size_t wire_sent_ = 0;  // of wire_out_
    std::string in_;        // MQTT bytes not yet a whole packet
    uint64_t skip_left_ = 0; // payload bytes of an oversized publication still to drop
    std::string oversized_topic_;
    size_t oversized_size_ = 0;
    uint16_t oversized_id_ = 0;
    int session_keepalive_ = 0; // seconds
    int64_t last_out_ = 0;
    int64_t ping_sent_ = -1;
    uint16_t next_id_ = 0;
    std::vector<uint16_t> outbound_;                              // publications awaiting their PUBACK
    std::vector<std::pair<uint16_t, size_t>> pending_subscriptions_; // id, topics
    std::vector<uint16_t> inbound_;                               // deliveries not yet acknowledged
    bool ready_ = false;
    bool connack_ = false;
    bool reached_ = false; // the attempt's TCP connection stands
    int64_t attempt_deadline_ = 0;
    int64_t next_attempt_ = 0;
    int64_t down_since_ = -1;
    int failures_ = 0;
    bool given_up_ = false;
};
