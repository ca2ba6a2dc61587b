/*
 * Runs one MQTT session at a time over a non-blocking socket, with or without TLS, and reconnects
 * after failures. A network thread in run() does the polling and calls the on_ hooks, while a
 * detached connector thread makes the login, looks up the address and starts the connect, then
 * hands the result back through a shared Connector and an eventfd. Outgoing packets pass from
 * plain_out_ through encrypt_pending() to wire_out_ and flush(); incoming bytes pass from
 * receive() through take_plain() to handle(). Settings and acknowledgements from other threads go
 * under mutex_, but connection state has no lock, so publish(), subscribe() and renew_login()
 * belong on the network thread. Callback_Thread is a separate queue that runs closures one after
 * another.
 */
#include "mqtt_link.h"

#include "iothub.h"
#include "log.h"
#include "mqtt_codec.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

// ---- Callback_Thread ----

struct Callback_Thread::State {
    // Guards the queue and the ending flag. The state is shared between the object and its thread,
    // so it survives whichever of them goes first.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    bool ending = false;
};

Callback_Thread::Callback_Thread() : state_(std::make_shared<State>())
{
    // The thread captures this copy and not the object, because finish() may detach it and let the
    // object be destroyed while a closure is still running.
    std::shared_ptr<State> state = state_;
    thread_ = std::thread([state] {
        std::unique_lock<std::mutex> lock(state->mutex);
        for (;;) {
            state->changed.wait(lock, [&] { return !state->queue.empty() || state->ending; });
            // Ending counts only once the queue is empty: with three closures queued when finish()
            // is called, the three still run before the thread returns.
            if (state->queue.empty()) {
                return;
            }
            std::function<void()> closure = std::move(state->queue.front());
            state->queue.pop_front();
            // Run without the lock, so that a closure may itself call post() or finish(), which
            // both take it.
            lock.unlock();
            closure();
            closure = nullptr; // whatever it captured goes before the lock is taken again
            lock.lock();
        }
    });
}

Callback_Thread::~Callback_Thread()
{
    finish();
}

void Callback_Thread::post(std::function<void()> closure)
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    // After finish() has begun, a new closure is dropped without notice to the caller.
    if (state_->ending) {
        return;
    }
    state_->queue.push_back(std::move(closure));
    state_->changed.notify_one();
}

bool Callback_Thread::on_this_thread() const
{
    // Once the thread is detached, thread_ holds no id, so this answers false even on that thread.
    return std::this_thread::get_id() == thread_.get_id();
}

void Callback_Thread::finish()
{
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->ending = true;
        state_->changed.notify_one();
    }
    // Already joined or detached: this lets the destructor call finish() again after an explicit
    // call.
    if (!thread_.joinable()) {
        return;
    }
    // A thread cannot join itself, which is what would happen when a closure destroys the object
    // that runs it.
    if (on_this_thread()) {
        thread_.detach(); // the thread holds its own state and ends after the running closure
    } else {
        thread_.join();
    }
}

// ---- Mqtt_Link ----

namespace {

// The broker's answer to a CONNECT: the network's and the broker's time, like the keep-alive, so
// not scaled.
const int64_t CONNECT_WAIT_MS = 30000;
// Ceiling of the doubling delay in fail(), before any random spread and scaling.
const int64_t MAX_RETRY_DELAY_MS = 60000;
// The largest packet other than a publication that a broker sends this client (a SUBACK of a few
// topics); anything longer is no packet of ours.
const uint32_t MAX_CONTROL_PACKET = 1024;
// Size of the stack buffers for socket and TLS reads; longer data takes more rounds of the loops,
// so this limits no packet.
const size_t READ_CHUNK = 16384;

// clear() alone only sets the length to 0; assigning zeros of the same length first writes over
// the characters in the existing buffer.
void wipe(std::string *secret)
{
    secret->assign(secret->size(), '\0');
    secret->clear();
}

bool ip_literal(const std::string &address)
{
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, address.c_str(), buffer) == 1 || inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

// OpenSSL's text of the last error in this thread's queue; "" when it holds none.
std::string openssl_error_text()
{
    // Only peeks, so the error stays queued; this is why the TLS calls in this code are preceded
    // by ERR_clear_error(), or an old error would be reported for a new failure.
    const unsigned long error = ERR_peek_last_error();
    if (error == 0) {
        return "";
    }
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return text;
}

// Why a TLS call on the connection failed (ssl_error: SSL_get_error's answer): the verdict on the
// server's certificate when it was refused, else OpenSSL's error.
std::string tls_failure(SSL *ssl, int ssl_error)
{
    // Asked first because the verdict names the cause, such as an expired certificate, where the
    // error queue would only say that verification failed.
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
        return std::string("the server's certificate was refused: ") + X509_verify_cert_error_string(verdict);
    }
    const std::string text = openssl_error_text();
    if (!text.empty()) {
        return text;
    }
    if (ssl_error == SSL_ERROR_ZERO_RETURN || ssl_error == SSL_ERROR_SYSCALL) {
        return "the server ended the connection";
    }
    return "TLS error " + std::to_string(ssl_error);
}

// A TLS client over memory buffers, checking the server against the CA file (or the system's
// trusted certificates) and the address; null when it cannot be set up, with the reason.
SSL *tls_client(const Hub_Endpoint &endpoint, std::string *why)
{
    ERR_clear_error();
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        *why = "no TLS context: " + openssl_error_text();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // For a client this makes the handshake itself fail when the certificate does not verify, so
    // no CONNECT is sent to such a server.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    const int loaded = endpoint.ca_file.empty()
                           ? SSL_CTX_set_default_verify_paths(context)
                           : SSL_CTX_load_verify_locations(context, endpoint.ca_file.c_str(), nullptr);
    if (loaded != 1) {
        *why = "the trusted certificates " +
               (endpoint.ca_file.empty() ? std::string("of the system") : "of \"" + endpoint.ca_file + "\"") +
               " cannot be loaded: " + openssl_error_text();
    }
    SSL *ssl = loaded == 1 ? SSL_new(context) : nullptr;
    SSL_CTX_free(context); // the connection holds its own reference
    if (ssl == nullptr) {
        // A reason already set by the failed certificate load is kept. This needs the caller to
        // pass an empty string.
        if (why->empty()) {
            *why = "no TLS connection: " + openssl_error_text();
        }
        return nullptr;
    }
    bool named;
    // An address is matched against the certificate's IP entries. A name is matched as a host name
    // and also sent as SNI, which does not allow IP literals.
    if (ip_literal(endpoint.address)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint.address.c_str()) == 1;
    } else {
        named = SSL_set1_host(ssl, endpoint.address.c_str()) == 1 &&
                SSL_set_tlsext_host_name(ssl, endpoint.address.c_str()) == 1;
    }
    BIO *from_wire = BIO_new(BIO_s_mem());
    BIO *to_wire = BIO_new(BIO_s_mem());
    if (!named || from_wire == nullptr || to_wire == nullptr) {
        *why = named ? "no memory for the TLS buffers" : "the address \"" + endpoint.address + "\" cannot be checked";
        // The buffers belong to this function until SSL_set_bio() gives them to the connection, so
        // on this path SSL_free() would not release them.
        BIO_free(from_wire);
        BIO_free(to_wire);
        SSL_free(ssl);
        return nullptr;
    }
    BIO_set_mem_eof_return(from_wire, -1); // empty: "try again", not the end
    SSL_set_bio(ssl, from_wire, to_wire);
    SSL_set_connect_state(ssl);
    return ssl;
}

} // namespace

// One attempt between its start and its hand-over: shared by the network thread and the connector
// thread, which may outlive the link. Whoever holds the last reference closes what is left: the
// connection when the network thread never took it, and the connector's own copy of the eventfd.
struct Mqtt_Link::Connector {
    std::mutex mutex; // guards fd, ssl, connect, failure, login_made and done after the start
    int fd = -1;
    SSL *ssl = nullptr;
    std::string connect; // the CONNECT packet, with the password
    bool failed = false;
    // Read only when failed is set.
    Link_Failure failure = LINK_NO_NETWORK;
    bool login_made = false; // the maker has returned
    bool done = false;
    // A duplicate of the link's eventfd, so that a connector finishing after the link has closed
    // its own still writes to a valid descriptor.
    int wake_fd = -1;
    std::function<void()> gate;
    Mqtt_Connect login;
    Login_Maker maker;
    Hub_Endpoint endpoint;
    std::string peer; // how log lines name the server

    // Runs when no other reference is left, so it needs no lock. The TLS object works on memory
    // buffers and does not own the socket, which is why the two are released separately.
    ~Connector()
    {
        if (ssl != nullptr) {
            SSL_free(ssl);
        }
        if (fd >= 0) {
            close(fd);
        }
        if (wake_fd >= 0) {
            close(wake_fd);
        }
        wipe(&connect);
        wipe(&login.password);
    }

    // A socket with its connect started (non-blocking), or -1.
    static int start_connect(const Hub_Endpoint &endpoint)
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        if (getaddrinfo(endpoint.address.c_str(), std::to_string(endpoint.port).c_str(), &hints, &found) != 0) {
            return -1;
        }
        int fd = -1;
        // Stops at the first address whose connect is under way. EINPROGRESS counts as started;
        // whether it succeeds shows later, in tcp_connected().
        for (addrinfo *each = found; each != nullptr && fd < 0; each = each->ai_next) {
            fd = socket(each->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // The leading :: is needed, since the struct has a member named connect that would
            // hide the system call.
            if (fd >= 0 && ::connect(fd, each->ai_addr, each->ai_addrlen) != 0 && errno != EINPROGRESS) {
                close(fd);
                fd = -1;
            }
        }
        freeaddrinfo(found);
        return fd;
    }

    // Makes the login, then the packet, then the socket, then the TLS object. Results stay in
    // local variables until the end, so the lock is not held during a slow lookup and the network
    // thread can check on the attempt at any time.
    static void run(std::shared_ptr<Connector> self)
    {
        // Only this thread uses the attempt's fields until it is marked done.
        const bool credential = !self->maker || self->maker(&self->login.password);
        self->login.has_password = credential && !self->login.password.empty();
        {
            // Set before the attempt is done, so that when the deadline passes the network thread
            // can tell a slow login from a slow network.
            std::lock_guard<std::mutex> guard(self->mutex);
            self->login_made = true;
        }
        // A maker that returns false ends the attempt here, before any lookup, and is reported as
        // LINK_NO_CREDENTIAL.
        bool failed = !credential;
        Link_Failure failure = LINK_NO_CREDENTIAL;
        int fd = -1;
        SSL *ssl = nullptr;
        std::string packet;
        if (!failed) {
            if (self->gate) {
                self->gate();
            }
            packet = mqtt_Encode_Connect(self->login);
            // The encoded packet now carries the password, so the separate copy is no longer
            // needed.
            wipe(&self->login.password);
            fd = packet.empty() ? -1 : start_connect(self->endpoint);
            failed = fd < 0;
            failure = LINK_NO_NETWORK;
        }
        // When the set-up fails, the open socket is still handed over; fail() closes it on the
        // network thread.
        if (!failed && self->endpoint.tls) {
            std::string why;
            ssl = tls_client(self->endpoint, &why);
            failed = ssl == nullptr;
            failure = LINK_LOST;
            if (failed) {
                log_Syslog(LOG_ERR, "%s: TLS set-up failed: %s", self->peer.c_str(), why.c_str());
            }
        }
        {
            // Socket, TLS object, packet and outcome become visible together with done, so the
            // network thread cannot take half a result.
            std::lock_guard<std::mutex> guard(self->mutex);
            self->fd = fd;
            self->ssl = ssl;
            self->connect.swap(packet);
            self->failed = failed;
            self->failure = failure;
            self->done = true;
        }
        wipe(&packet);
        // An eventfd takes exactly eight bytes. The write comes after done is set, so the thread
        // it wakes finds the result.
        const uint64_t one = 1;
        if (write(self->wake_fd, &one, sizeof one) < 0) {
            // The counter is already due to wake the network thread.
        }
    }
};

// Non-blocking, so that neither wake() nor the read in run() can stall its thread.
Mqtt_Link::Mqtt_Link() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Mqtt_Link::~Mqtt_Link()
{
    // The owner stops the link before its own members go; here only what the link owns is left.
    if (thread_.joinable()) {
        std::terminate();
    }
    if (wake_fd_ >= 0) {
        close(wake_fd_);
    }
}

// A steady clock, so that setting the system time does not move deadlines, retries or pings.
int64_t Mqtt_Link::now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The settings are stored before the thread exists, which is why run() may read them without the
// lock. Starting again while the thread is joinable would end the program.
void Mqtt_Link::start(const Settings &settings)
{
    settings_ = settings;
    thread_ = std::thread([this] { run(); });
}

// Returns after the connection has been dropped and on_stopped() has run. Must not be called from
// a hook, since the network thread would then join itself.
void Mqtt_Link::stop()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Mqtt_Link::wake()
{
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
        // The counter is already due to wake the thread.
    }
}

void Mqtt_Link::acknowledge(uint64_t delivery)
{
    // 0 is the token on_message() gives for a QoS 0 message, which has nothing to acknowledge.
    if (delivery == 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        acknowledgements_.push_back(delivery);
    }
    wake();
}

// Read when the next attempt starts; a session already running keeps the value it sent in its
// CONNECT.
void Mqtt_Link::set_keepalive(int seconds)
{
    std::lock_guard<std::mutex> guard(mutex_);
    keepalive_ = seconds;
}

// Read by fail(), so a change applies from the next failure. A limit of 0 sets no end to the
// retries.
void Mqtt_Link::set_retry(IOTHUB_CLIENT_RETRY_POLICY policy, size_t limit_seconds)
{
    std::lock_guard<std::mutex> guard(mutex_);
    policy_ = policy;
    retry_limit_s_ = limit_seconds;
}

// Walks through 1 to 65535 and then back to 1, since MQTT does not allow the id 0. Ids still
// waiting for a PUBACK or SUBACK are skipped, or an answer could be matched to the wrong packet; 0
// means that none is free.
uint16_t Mqtt_Link::new_id()
{
    for (int tries = 0; tries < 65535; ++tries) {
        next_id_ = static_cast<uint16_t>(next_id_ == 65535 ? 1 : next_id_ + 1);
        const bool taken =
            std::find(outbound_.begin(), outbound_.end(), next_id_) != outbound_.end() ||
            std::any_of(pending_subscriptions_.begin(), pending_subscriptions_.end(),
                        [this](const std::pair<uint16_t, size_t> &pending) { return pending.first == next_id_; });
        if (!taken) {
            return next_id_;
        }
    }
    return 0;
}

// Only queues the bytes; flush() sends them later. The time noted here is what keep_alive()
// measures silence from.
void Mqtt_Link::send_packet(const std::string &bytes)
{
    plain_out_ += bytes;
    last_out_ = now_ms();
}

// LINK_PUBLISHED means queued, not delivered: the id in mid is confirmed by on_acknowledged(). If
// the connection ends first, the id is forgotten without a call of its own, and the owner has to
// send the message again.
Link_Publish Mqtt_Link::publish(const std::string &topic, const std::string &payload, int *mid)
{
    if (fd_ < 0 || !ready_) {
        return LINK_NOT_CONNECTED;
    }
    const uint16_t id = new_id();
    if (id == 0) {
        return LINK_NOT_CONNECTED; // every id in flight: the connection is stuck, its loss sends it again
    }
    const std::string packet = mqtt_Encode_Publish(topic, payload, 1, id);
    // The codec refused the topic or payload, so trying again with the same message would not
    // help.
    if (packet.empty()) {
        return LINK_NOT_SENDABLE;
    }
    outbound_.push_back(id);
    send_packet(packet);
    *mid = id;
    return LINK_PUBLISHED;
}

void Mqtt_Link::subscribe_topics(const std::vector<std::string> &topics)
{
    for (const std::string &topic : topics) {
        const uint16_t id = new_id();
        const std::string packet = id == 0 ? std::string() : mqtt_Encode_Subscribe(id, {topic}, 1);
        if (!packet.empty()) {
            // Each topic goes in its own SUBSCRIBE, so its SUBACK must carry exactly one code;
            // handle() checks that count. A topic that cannot be encoded is not sent and so not
            // waited for.
            pending_subscriptions_.emplace_back(id, 1);
            send_packet(packet);
        }
    }
}

void Mqtt_Link::subscribe(const std::string &topic)
{
    // On a connection that is already ready, this does not take the readiness away while the
    // SUBACK is due.
    if (fd_ >= 0 && ready_) {
        subscribe_topics({topic});
    }
}

// A negative value selects CONNECT_WAIT_MS; 0 or more replaces it from the next attempt on.
void Mqtt_Link::set_attempt_wait_ms(int64_t milliseconds)
{
    std::lock_guard<std::mutex> guard(mutex_);
    attempt_wait_ms_ = milliseconds;
}

void Mqtt_Link::set_connector_gate(std::function<void()> gate)
{
    std::lock_guard<std::mutex> guard(mutex_);
    connector_gate_ = std::move(gate);
}

// Without a maker the CONNECT goes out with no password unless the hook is replaced. A maker runs
// on the connector thread, which may outlive the link, so it must own whatever it uses.
Mqtt_Link::Login_Maker Mqtt_Link::login_maker()
{
    return nullptr;
}

// Ends the connection on purpose and lets run() start a new attempt at once, with a login made
// afresh. It does not count as a failure, so no back-off applies.
void Mqtt_Link::renew_login()
{
    if (fd_ < 0) {
        return;
    }
    // Saved first, because drop_connection() clears it.
    const bool was_ready = ready_;
    drop_connection();
    next_attempt_ = now_ms();
    on_failed(LINK_RENEWING, was_ready);
}

size_t Mqtt_Link::payload_limit(const std::string &)
{
    // No payload size can exceed this, so by default nothing is skipped.
    return SIZE_MAX;
}

void Mqtt_Link::on_oversized(const std::string &, size_t) {}

// Returns the link to its unconnected state, clearing what belongs to one connection but not the
// retry count or the start of the outage. The farewell needs the socket, the TLS object and the
// queues, so it comes before they are released.
void Mqtt_Link::drop_connection()
{
    connector_.reset(); // an attempt still connecting is left to its connector to close
    if (fd_ >= 0) {
        if (connack_) {
            // The deliveries the owner disposed of before the end are acknowledged ahead of the
            // goodbye, behind whatever is still on its way, so that the broker does not deliver
            // them again. Never waited for: what the socket does not take at once is dropped.
            send_acknowledgements();
            send_packet(mqtt_Encode_Disconnect());
            if (!flush()) {
                // The connection is going anyway.
            }
        }
        close(fd_);
        // Also the signal by which receive() and take_plain() notice that a hook has ended the
        // connection beneath them.
        fd_ = -1;
    }
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    wipe(&connect_);
    plain_out_.clear();
    wire_out_.clear();
    wire_sent_ = 0;
    in_.clear();
    skip_left_ = 0;
    outbound_.clear();
    pending_subscriptions_.clear();
    inbound_.clear();
    ping_sent_ = -1;
    ready_ = false;
    connack_ = false;
    reached_ = false;
}

void Mqtt_Link::take_connection()
{
    bool failed;
    Link_Failure failure;
    {
        std::lock_guard<std::mutex> guard(connector_->mutex);
        // The wake-up was for something else, such as an acknowledgement; the attempt goes on.
        if (!connector_->done) {
            return;
        }
        fd_ = connector_->fd;
        // Ownership moves here: with -1 and null left behind, the Connector's destructor will not
        // close what the link now uses.
        connector_->fd = -1;
        ssl_ = connector_->ssl;
        connector_->ssl = nullptr;
        connect_.swap(connector_->connect);
        failed = connector_->failed;
        failure = connector_->failure;
    }
    // Released outside the block above, since this may destroy the mutex that the guard was
    // holding.
    connector_.reset();
    // The connect may still be in progress, so the loop now waits for the socket to become
    // writable.
    stage_ = TCP_CONNECTING;
    if (failed) {
        fail(failure);
    }
}

// The common way down after an error: drops the connection, then either gives up or sets the time
// of the next attempt, and tells the owner last, when the state is settled.
void Mqtt_Link::fail(Link_Failure failure)
{
    const bool was_ready = ready_;
    drop_connection();
    const int64_t now = now_ms();
    failures_++;
    // Marks the first failure of an outage and stays until the link is ready again, so the retry
    // limit covers the whole outage and not a single attempt.
    if (down_since_ < 0) {
        down_since_ = now;
    }
    IOTHUB_CLIENT_RETRY_POLICY policy;
    size_t limit_s;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        policy = policy_;
        limit_s = retry_limit_s_;
    }
    if (policy == IOTHUB_CLIENT_RETRY_NONE) {
        // No further attempt is started once this is set, though the loop keeps running for the
        // owner's work until stop().
        given_up_ = true;
    } else if (limit_s > 0 && now - down_since_ >= hubclient_Scaled_ms(static_cast<int64_t>(limit_s) * 1000)) {
        given_up_ = true;
        failure = LINK_RETRY_EXPIRED;
    } else {
        int64_t delay = MAX_RETRY_DELAY_MS;
        // The delay doubles from one second: failure 1 waits 1000 ms, failure 6 waits 32000, and
        // failure 7 would wait 64000 but is cut to 60000. Stopping the shift at 7 also keeps it
        // from overflowing after many failures.
        if (failures_ <= 7) {
            delay = std::min<int64_t>(MAX_RETRY_DELAY_MS, int64_t{1000} << (failures_ - 1));
        }
        // Spreads clients that lost the same server: a delay of 32000 ms becomes a random one from
        // 16000 to 32000.
        if (policy == IOTHUB_CLIENT_RETRY_RANDOM || policy == IOTHUB_CLIENT_RETRY_EXPONENTIAL_BACKOFF_WITH_JITTER) {
            static thread_local std::mt19937_64 random{std::random_device{}()};
            delay = std::uniform_int_distribution<int64_t>(delay / 2, delay)(random);
        }
        next_attempt_ = now + hubclient_Scaled_ms(delay);
    }
    on_failed(failure, was_ready);
}

void Mqtt_Link::attempt(int64_t now)
{
    int keepalive;
    int64_t wait_ms;
    std::function<void()> gate;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        keepalive = keepalive_;
        wait_ms = attempt_wait_ms_;
        gate = connector_gate_;
    }
    // No keep-alive below 5 s (0: none).
    session_keepalive_ = keepalive <= 0 ? 0 : std::max(5, std::min(keepalive, 65535));
    // Numbers the connection. It is built into delivery tokens, so that an acknowledgement for an
    // earlier connection can be recognised.
    ++serial_;
    // No id is in flight on a new connection, so counting starts over and the first id is 1.
    next_id_ = 0;
    auto connector = std::make_shared<Connector>();
    connector->gate = std::move(gate);
    connector->endpoint = hub_Resolve(settings_.host_name);
    peer_ = "Hub " + settings_.host_name + " (" + connector->endpoint.address + ":" +
            std::to_string(connector->endpoint.port) + ")";
    connector->peer = peer_;
    connector->login.client_id = settings_.client_id;
    connector->login.username = settings_.username;
    // Fits the 16 bits of the CONNECT field because it was clamped above: 2 becomes 5, 100000
    // becomes 65535, and 0 or less becomes 0.
    connector->login.keepalive = static_cast<uint16_t>(session_keepalive_);
    connector->maker = login_maker();
    connector->login_made = !connector->maker; // nothing to make: only the lookup can hold it up
    connector->wake_fd = fcntl(wake_fd_, F_DUPFD_CLOEXEC, 0);
    if (connector->wake_fd < 0) {
        fail(LINK_NO_NETWORK);
        return;
    }
    // Counted until the attempt's last reference on that thread is gone, since that may be the
    // one that frees the TLS connection.
    hubclient_Worker_Started();
    try {
        std::thread(
            [](std::shared_ptr<Connector> attempt) {
                // Moved rather than copied, so this thread's reference is gone when run() returns,
                // before the worker is counted as ended.
                Connector::run(std::move(attempt));
                hubclient_Worker_Ended();
            },
            connector)
            .detach();
    } catch (const std::system_error &) {
        // The thread did not start, so the count taken above has to be given back here.
        hubclient_Worker_Ended();
        fail(LINK_NO_NETWORK);
        return;
    }
    connector_ = std::move(connector);
    // One deadline for the whole way to readiness: login, lookup, TCP, TLS, CONNACK and
    // subscriptions.
    attempt_deadline_ = now + (wait_ms >= 0 ? wait_ms : CONNECT_WAIT_MS);
}

// The TCP connect has ended: on to TLS or to the CONNECT.
bool Mqtt_Link::tcp_connected()
{
    // A non-blocking connect leaves its result in SO_ERROR; that the socket became writable does
    // not yet mean success.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        return false;
    }
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    // Succeeds only on a connected socket, which confirms what the absence of an error suggests.
    if (getpeername(fd_, reinterpret_cast<sockaddr *>(&peer), &peer_size) != 0) {
        return false;
    }
    // From here on a failure is reported as LINK_LOST rather than LINK_NO_NETWORK.
    reached_ = true;
    if (ssl_ != nullptr) {
        stage_ = TLS_HANDSHAKE;
        // Nothing has arrived yet; this first step is what produces the client's opening message.
        return tls_step();
    }
    stage_ = MQTT_SESSION;
    send_packet(connect_);
    wipe(&connect_);
    return true;
}

// Drives the handshake with what has arrived; false when it failed.
bool Mqtt_Link::tls_step()
{
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
        stage_ = MQTT_SESSION;
        // Queued only now, so that the password travels inside the finished TLS session.
        send_packet(connect_);
        wipe(&connect_);
        return encrypt_pending();
    }
    const int error = SSL_get_error(ssl_, rc);
    // Wanting more input is the normal state between the server's messages, not a failure.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        log_Syslog(LOG_ERR, "%s: TLS handshake failed: %s", peer_.c_str(), tls_failure(ssl_, error).c_str());
        return false;
    }
    return encrypt_pending();
}

// Moves the MQTT bytes through TLS (or as they are) to the socket's queue.
bool Mqtt_Link::encrypt_pending()
{
    // Everything queued has been sent, so the buffer can start afresh; with a part unsent, new
    // bytes are added behind it.
    if (wire_sent_ > 0 && wire_sent_ == wire_out_.size()) {
        wire_out_.clear();
        wire_sent_ = 0;
    }
    if (ssl_ == nullptr) {
        if (stage_ == MQTT_SESSION) {
            wire_out_ += plain_out_;
            wipe(&plain_out_);
        }
        return true;
    }
    if (stage_ == MQTT_SESSION && !plain_out_.empty()) {
        ERR_clear_error();
        // Memory buffers take everything at once.
        const int rc = SSL_write(ssl_, plain_out_.data(), static_cast<int>(plain_out_.size()));
        if (rc <= 0) {
            log_Syslog(LOG_ERR, "%s: TLS write failed: %s", peer_.c_str(),
                       tls_failure(ssl_, SSL_get_error(ssl_, rc)).c_str());
            return false;
        }
        wipe(&plain_out_);
    }
    // Collected in the handshake stage too, since the handshake's own messages come out through
    // this buffer.
    BIO *to_wire = SSL_get_wbio(ssl_);
    char buffer[READ_CHUNK];
    for (;;) {
        const int got = BIO_read(to_wire, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        wire_out_.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

// Writes what the socket takes; false when the connection broke.
bool Mqtt_Link::flush()
{
    if (stage_ == TCP_CONNECTING) {
        return true;
    }
    if (!encrypt_pending()) {
        return false;
    }
    while (wire_sent_ < wire_out_.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE, which by default would end the process.
        const ssize_t sent =
            send(fd_, wire_out_.data() + wire_sent_, wire_out_.size() - wire_sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            // A full socket is no failure: the unsent rest stays queued, and run() then polls for
            // POLLOUT.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        wire_sent_ += static_cast<size_t>(sent);
    }
    wire_out_.clear();
    wire_sent_ = 0;
    return true;
}

// Reads what the socket holds and takes it in; false when the connection ended or broke.
bool Mqtt_Link::receive()
{
    char buffer[READ_CHUNK];
    for (;;) {
        const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) {
            if (ssl_ != nullptr && stage_ == TLS_HANDSHAKE) {
                log_Syslog(LOG_ERR, "%s: TLS handshake failed: the server ended the connection", peer_.c_str());
            }
            return false;
        }
        if (got < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        if (ssl_ == nullptr) {
            if (!take_plain(buffer, static_cast<size_t>(got))) {
                return false;
            }
        } else {
            if (BIO_write(SSL_get_rbio(ssl_), buffer, static_cast<int>(got)) != got) {
                return false;
            }
            // The bytes that complete the handshake may be followed by application data in the
            // same chunk, so control goes on to the read loop below.
            if (stage_ == TLS_HANDSHAKE && !tls_step()) {
                return false;
            }
            // Reads until TLS has nothing left, because one chunk may hold several records and
            // poll() does not report data that is already in the memory buffer. The socket is
            // checked each time, since a hook that drops the connection also frees ssl_.
            while (stage_ == MQTT_SESSION && fd_ >= 0) {
                ERR_clear_error();
                const int plain = SSL_read(ssl_, buffer, sizeof buffer);
                if (plain <= 0) {
                    const int error = SSL_get_error(ssl_, plain);
                    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                        if (error != SSL_ERROR_ZERO_RETURN) { // a closure the server announced is no failure
                            log_Syslog(LOG_ERR, "%s: TLS read failed: %s", peer_.c_str(),
                                       tls_failure(ssl_, error).c_str());
                        }
                        return false;
                    }
                    break;
                }
                if (!take_plain(buffer, static_cast<size_t>(plain))) {
                    return false;
                }
            }
        }
        if (fd_ < 0) {
            return true; // a hook ended the connection itself
        }
    }
}

// Takes MQTT bytes in and handles each whole packet; false for a malformed one.
bool Mqtt_Link::take_plain(const char *data, size_t size)
{
    // Bytes may end in the middle of a packet; what is left over stays in in_ and is looked at
    // again when more arrive.
    in_.append(data, size);
    size_t pos = 0;
    bool ok = true;
    while (ok && fd_ >= 0) {
        const size_t available = in_.size() - pos;
        if (skip_left_ > 0) {
            // With 100000 bytes to skip and 16384 at hand, all 16384 are dropped and 83616 remain
            // for later calls, so a refused payload is not gathered in memory.
            const size_t dropped = static_cast<size_t>(std::min<uint64_t>(skip_left_, available));
            pos += dropped;
            skip_left_ -= dropped;
            if (skip_left_ > 0) {
                break;
            }
            oversized_done();
            continue;
        }
        const auto *bytes = reinterpret_cast<const uint8_t *>(in_.data()) + pos;
        uint8_t first = 0;
        uint32_t remaining = 0;
        size_t header = 0;
        const Mqtt_Read read = mqtt_Read_Header(bytes, available, &first, &remaining, &header);
        if (read == MQTT_READ_MORE) {
            break;
        }
        if (read == MQTT_READ_MALFORMED) {
            ok = false;
            break;
        }
        // The topic and size are examined before the payload is complete, so that payload_limit()
        // can refuse it early. Before the CONNACK a publication takes the other branch, and
        // handle() refuses it.
        if ((first >> 4) == MQTT_PUBLISH && connack_) {
            Mqtt_Packet head;
            size_t head_size = 0;
            std::string why;
            const Mqtt_Read publish_read =
                mqtt_Read_Publish_Head(first, bytes + header, available - header, remaining, &head, &head_size, &why);
            if (publish_read == MQTT_READ_MORE) {
                break;
            }
            if (publish_read == MQTT_READ_MALFORMED) {
                ok = false;
                break;
            }
            // Does not go below zero, because the head is part of the remaining length: 1000007
            // less a head of 7 leaves 1000000.
            const size_t payload_size = remaining - head_size;
            if (payload_size > payload_limit(head.topic)) {
                if (head.qos == 1) {
                    inbound_.push_back(head.id);
                }
                pos += header + head_size;
                skip_left_ = payload_size;
                oversized_topic_ = head.topic;
                oversized_size_ = payload_size;
                oversized_id_ = head.qos == 1 ? head.id : 0;
                if (skip_left_ == 0) {
                    oversized_done();
                }
                continue;
            }
        } else if (remaining > MAX_CONTROL_PACKET) {
            ok = false;
            break;
        }
        // Nothing of this packet has been consumed, so the next call reads its header again from
        // the same place.
        if (available - header < remaining) {
            break;
        }
        Mqtt_Packet packet;
        std::string why;
        // Copied out, because a hook called from handle() may drop the connection and with it
        // clear in_.
        const std::string body = in_.substr(pos + header, remaining);
        pos += header + remaining;
        ok = mqtt_Parse(first, body, &packet, &why) && handle(packet);
    }
    // After a drop, pos refers to a buffer that is already cleared.
    if (fd_ >= 0) {
        in_.erase(0, pos);
    }
    return ok;
}

void Mqtt_Link::oversized_done()
{
    // Copied before the hook runs, since the hook may end the connection; the PUBACK is then left
    // out and the fields are not relied on.
    const std::string topic = oversized_topic_;
    const size_t size = oversized_size_;
    const uint16_t id = oversized_id_;
    oversized_topic_.clear();
    on_oversized(topic, size);
    if (id != 0 && fd_ >= 0) {
        // Refused by its owner: disposed of, so taken from the broker.
        inbound_.erase(std::remove(inbound_.begin(), inbound_.end(), id), inbound_.end());
        send_packet(mqtt_Encode_Puback(id));
    }
}

// Ready once the CONNACK has come and every subscription of the connection is answered.
void Mqtt_Link::ready_when_subscribed()
{
    if (connack_ && pending_subscriptions_.empty() && !ready_) {
        // Set before on_ready(), so that the hook can already publish.
        ready_ = true;
        // The back-off ends here and not at the CONNACK, so a broker that accepts logins but drops
        // the client before its subscriptions are answered still meets growing delays.
        failures_ = 0;
        down_since_ = -1;
        on_ready();
    }
}

// One whole packet from the broker; false for one that breaks the session's rules.
bool Mqtt_Link::handle(const Mqtt_Packet &packet)
{
    // The first packet of a session has to be the CONNACK.
    if (!connack_) {
        if (packet.type != MQTT_CONNACK) {
            return false;
        }
        if (packet.return_code != 0) {
            fail(LINK_REFUSED);
            // True although the login was refused: fail() has already dropped the connection and
            // reported the reason, and the callers stop when they see the closed socket.
            return true;
        }
        if (packet.session_present) {
            return false; // a clean session was asked for
        }
        connack_ = true;
        subscribe_topics(topics());
        // With no topics to wait for, the link is ready at once.
        ready_when_subscribed();
        return true;
    }
    switch (packet.type) {
    case MQTT_CONNACK:
        return false;
    case MQTT_PUBLISH: {
        uint64_t delivery = 0;
        if (packet.qos == 1) {
            // A redelivered id is listed once, so that one acknowledgement clears it; the message
            // itself is still passed on.
            if (std::find(inbound_.begin(), inbound_.end(), packet.id) == inbound_.end()) {
                inbound_.push_back(packet.id);
            }
            // The token joins connection and packet id: connection 3 and id 42 give 3 * 65536 + 42
            // = 196650.
            delivery = (serial_ << 16) | packet.id;
        }
        on_message(packet.topic, packet.payload, delivery);
        return true;
    }
    case MQTT_PUBACK: {
        const auto found = std::find(outbound_.begin(), outbound_.end(), packet.id);
        // An acknowledgement for an id that is not in flight breaks the protocol and ends the
        // connection.
        if (found == outbound_.end()) {
            return false;
        }
        outbound_.erase(found);
        on_acknowledged(packet.id);
        return true;
    }
    case MQTT_SUBACK: {
        const auto found = std::find_if(
            pending_subscriptions_.begin(), pending_subscriptions_.end(),
            [&packet](const std::pair<uint16_t, size_t> &pending) { return pending.first == packet.id; });
        if (found == pending_subscriptions_.end() || found->second != packet.granted.size()) {
            return false;
        }
        pending_subscriptions_.erase(found);
        ready_when_subscribed();
        return true;
    }
    case MQTT_PINGRESP:
        ping_sent_ = -1;
        return true;
    default:
        return false;
    }
}

void Mqtt_Link::send_acknowledgements()
{
    std::vector<uint64_t> deliveries;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Taken out in one step, so other threads are not held up while the packets are made.
        deliveries.swap(acknowledgements_);
    }
    for (const uint64_t delivery : deliveries) {
        const auto id = static_cast<uint16_t>(delivery & 0xffff);
        if (fd_ < 0 || !connack_ || (delivery >> 16) != serial_) {
            continue; // its connection has ended: the broker delivers it again
        }
        // A second acknowledgement of the same delivery finds no entry and sends nothing.
        const auto found = std::find(inbound_.begin(), inbound_.end(), id);
        if (found != inbound_.end()) {
            inbound_.erase(found);
            send_packet(mqtt_Encode_Puback(id));
        }
    }
}

// Sends a PINGREQ when due; false when the last one went unanswered.
bool Mqtt_Link::keep_alive(int64_t now)
{
    if (fd_ < 0 || !connack_ || session_keepalive_ == 0) {
        return true;
    }
    const int64_t period = int64_t{session_keepalive_} * 1000;
    // While a ping is open no other is sent. With a keep-alive of 300, it goes out after 300 s
    // without a packet sent, and the connection fails when no answer comes within another 300 s.
    if (ping_sent_ >= 0) {
        return now - ping_sent_ < period;
    }
    if (now - last_out_ >= period) {
        send_packet(mqtt_Encode_Pingreq());
        ping_sent_ = now;
    }
    return true;
}

void Mqtt_Link::on_socket(short revents)
{
    if (stage_ == TCP_CONNECTING) {
        // A failed connect may show up as an error or hang-up rather than as writable, and
        // tcp_connected() then finds the cause.
        if (revents & (POLLOUT | POLLERR | POLLHUP)) {
            if (!tcp_connected()) {
                fail(reached_ ? LINK_LOST : LINK_NO_NETWORK);
            }
        }
        return;
    }
    // A hang-up is read too, because the broker's last packets may still be waiting in the socket.
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!receive()) {
            // A hook may have dropped the connection already; failing again would count one loss
            // twice.
            if (fd_ >= 0) {
                fail(LINK_LOST);
            }
            return;
        }
    }
}

// Each round starts an attempt if one is due, sends what is waiting, sleeps in poll() until the
// next deadline or wake-up, and then handles what came. After a failure the round starts over, so
// deadlines are worked out from the new state.
void Mqtt_Link::run()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) {
                break;
            }
        }
        int64_t now = now_ms();
        if (fd_ < 0 && connector_ == nullptr && !given_up_ && now >= next_attempt_) {
            attempt(now);
        }
        send_acknowledgements();
        if (!keep_alive(now)) {
            fail(LINK_NO_PING);
            continue;
        }
        // The owner's turn: it may queue packets, which the flush below sends in the same round.
        // It returns the time when it wants to be called next, or a negative value for none.
        int64_t wait_until = on_work(now_ms());
        if (fd_ >= 0 && !flush()) {
            fail(LINK_LOST);
            continue;
        }
        auto earlier = [&wait_until](int64_t deadline) {
            wait_until = wait_until < 0 ? deadline : std::min(wait_until, deadline);
        };
        if (connector_ != nullptr) {
            earlier(attempt_deadline_);
        } else if (fd_ >= 0) {
            if (!ready_) {
                earlier(attempt_deadline_);
            }
            if (connack_ && session_keepalive_ > 0) {
                const int64_t period = int64_t{session_keepalive_} * 1000;
                earlier(ping_sent_ >= 0 ? ping_sent_ + period : last_out_ + period);
            }
        } else if (!given_up_) {
            earlier(next_attempt_);
        }
        now = now_ms();
        // A deadline already past gives 0, so poll() returns at once; with no deadline, -1 sleeps
        // until a wake-up or socket event.
        const int timeout = wait_until < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, wait_until - now));

        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
        if (fd_ >= 0) {
            fds[1].fd = fd_;
            // POLLOUT is asked for only while bytes wait to be sent; an idle socket is usually
            // writable, and the loop would spin.
            fds[1].events = stage_ == TCP_CONNECTING
                                ? POLLOUT
                                : static_cast<short>(POLLIN | (wire_sent_ < wire_out_.size() ? POLLOUT : 0));
        }
        if (poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout) < 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            // Resets the counter, or the next poll() would return at once. What the wake-up was
            // for is looked at afterwards, so a wake-up that arrives later causes another round.
            if (read(wake_fd_, &count, sizeof count) < 0) {
                // Nothing to take: another read emptied it.
            }
        }
        if (connector_ != nullptr) {
            take_connection();
            // Out of time: fail() lets go of the attempt without waiting for its thread, which
            // cleans up when it finishes.
            if (connector_ != nullptr && now_ms() >= attempt_deadline_) {
                bool login_made;
                {
                    std::lock_guard<std::mutex> guard(connector_->mutex);
                    login_made = connector_->login_made;
                }
                fail(login_made ? LINK_NO_NETWORK : LINK_NO_CREDENTIAL);
            }
            continue; // a connection just taken is polled from the next round
        }
        if (fd_ < 0) {
            continue;
        }
        if (fds[1].revents != 0) {
            on_socket(fds[1].revents);
        }
        // Hooks called from on_socket() may have queued answers, which go out now rather than
        // after the next poll().
        if (fd_ >= 0 && !flush()) {
            fail(LINK_LOST);
        } else if (fd_ >= 0 && !ready_ && now_ms() >= attempt_deadline_) {
            fail(reached_ ? LINK_LOST : LINK_NO_NETWORK);
        }
    }
    // Sends the last acknowledgements and the DISCONNECT before on_stopped() tells the owner that
    // no more hooks will follow.
    drop_connection();
    on_stopped();
}
