#include "mqtt_link.h"

#include "iothub.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

// ---- Callback_Thread ----

struct Callback_Thread::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    bool ending = false;
};

Callback_Thread::Callback_Thread() : state_(std::make_shared<State>())
{
    std::shared_ptr<State> state = state_;
    thread_ = std::thread([state] {
        std::unique_lock<std::mutex> lock(state->mutex);
        for (;;) {
            state->changed.wait(lock, [&] { return !state->queue.empty() || state->ending; });
            if (state->queue.empty()) {
                return;
            }
            std::function<void()> closure = std::move(state->queue.front());
            state->queue.pop_front();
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
    if (state_->ending) {
        return;
    }
    state_->queue.push_back(std::move(closure));
    state_->changed.notify_one();
}

bool Callback_Thread::on_this_thread() const
{
    return std::this_thread::get_id() == thread_.get_id();
}

void Callback_Thread::finish()
{
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->ending = true;
        state_->changed.notify_one();
    }
    if (!thread_.joinable()) {
        return;
    }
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
const int64_t MAX_RETRY_DELAY_MS = 60000;

} // namespace

// One attempt between its start and its hand-over: shared by the network thread and the connector
// thread, which may outlive the link. Whoever holds the last reference closes what is left: the
// connection when the network thread never took it, and the connector's own copy of the eventfd.
struct Mqtt_Link::Connector {
    std::mutex mutex; // guards mosq after the start, rc, login_made, no_credential and done
    mosquitto *mosq = nullptr;
    int rc = MOSQ_ERR_SUCCESS;
    bool login_made = false;    // the maker has returned
    bool no_credential = false; // and gave no password
    bool done = false;
    int wake_fd = -1;
    std::function<void()> gate;
    std::string username;
    Login_Maker maker;

    ~Connector()
    {
        if (mosq != nullptr) {
            mosquitto_destroy(mosq);
        }
        if (wake_fd >= 0) {
            close(wake_fd);
        }
    }

    static void run(std::shared_ptr<Connector> self, std::string address, int port, int keepalive)
    {
        // Only this thread uses the connection until it is marked done.
        std::string password;
        const bool credential = !self->maker || self->maker(&password);
        if (credential) {
            mosquitto_username_pw_set(self->mosq, self->username.c_str(),
                                      password.empty() ? nullptr : password.c_str());
        }
        password.assign(password.size(), '\0');
        {
            std::lock_guard<std::mutex> guard(self->mutex);
            self->login_made = true;
        }
        if (credential && self->gate) {
            self->gate();
        }
        const int rc = credential ? mosquitto_connect_async(self->mosq, address.c_str(), port, keepalive)
                                  : MOSQ_ERR_AUTH;
        {
            std::lock_guard<std::mutex> guard(self->mutex);
            self->rc = rc;
            self->no_credential = !credential;
            self->done = true;
        }
        const uint64_t one = 1;
        if (write(self->wake_fd, &one, sizeof one) < 0) {
            // The counter is already due to wake the network thread.
        }
    }
};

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

int64_t Mqtt_Link::now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Mqtt_Link::start(const Settings &settings)
{
    settings_ = settings;
    thread_ = std::thread([this] { run(); });
}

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

void Mqtt_Link::set_keepalive(int seconds)
{
    std::lock_guard<std::mutex> guard(mutex_);
    keepalive_ = seconds;
}

void Mqtt_Link::set_retry(IOTHUB_CLIENT_RETRY_POLICY policy, size_t limit_seconds)
{
    std::lock_guard<std::mutex> guard(mutex_);
    policy_ = policy;
    retry_limit_s_ = limit_seconds;
}

int Mqtt_Link::publish(const std::string &topic, const std::string &payload, int *mid)
{
    if (mosq_ == nullptr || !ready_) {
        return MOSQ_ERR_NO_CONN;
    }
    return mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
}

void Mqtt_Link::subscribe(const std::string &topic)
{
    if (mosq_ != nullptr && ready_) {
        mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
    }
}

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

Mqtt_Link::Login_Maker Mqtt_Link::login_maker()
{
    return nullptr;
}

void Mqtt_Link::renew_login()
{
    if (mosq_ == nullptr) {
        return;
    }
    const bool was_ready = ready_;
    drop_connection();
    next_attempt_ = now_ms();
    on_failed(LINK_RENEWING, was_ready);
}

void Mqtt_Link::connect_callback(mosquitto *, void *self, int rc)
{
    static_cast<Mqtt_Link *>(self)->connected(rc);
}

void Mqtt_Link::subscribe_callback(mosquitto *, void *self, int mid, int, const int *)
{
    static_cast<Mqtt_Link *>(self)->subscribed(mid);
}

void Mqtt_Link::publish_callback(mosquitto *, void *self, int mid)
{
    static_cast<Mqtt_Link *>(self)->on_acknowledged(mid);
}

size_t Mqtt_Link::payload_limit(const std::string &)
{
    return SIZE_MAX;
}

void Mqtt_Link::on_oversized(const std::string &, size_t) {}

void Mqtt_Link::message_callback(mosquitto *, void *self, const mosquitto_message *message)
{
    Mqtt_Link *link = static_cast<Mqtt_Link *>(self);
    const std::string topic = message->topic;
    const size_t size = message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0;
    if (size > link->payload_limit(topic)) {
        link->on_oversized(topic, size);
        return;
    }
    const std::string payload(static_cast<const char *>(message->payload), size);
    link->on_message(topic, payload);
}

void Mqtt_Link::connected(int rc)
{
    if (rc != 0) {
        refused_ = true;
        return;
    }
    connack_ = true;
    for (const std::string &topic : topics()) {
        int mid = 0;
        if (mosquitto_subscribe(mosq_, &mid, topic.c_str(), 1) == MOSQ_ERR_SUCCESS) {
            pending_subscriptions_.push_back(mid);
        }
    }
    subscribed(-1);
}

void Mqtt_Link::subscribed(int mid)
{
    pending_subscriptions_.erase(std::remove(pending_subscriptions_.begin(), pending_subscriptions_.end(), mid),
                                 pending_subscriptions_.end());
    if (connack_ && !ready_ && pending_subscriptions_.empty()) {
        ready_ = true;
        failures_ = 0;
        down_since_ = -1;
        on_ready();
    }
}

void Mqtt_Link::drop_connection()
{
    connector_.reset(); // an attempt still connecting is left to its connector to close
    if (mosq_ != nullptr) {
        mosquitto_disconnect(mosq_);
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    ready_ = false;
    connack_ = false;
    refused_ = false;
    reached_ = false;
    pending_subscriptions_.clear();
}

void Mqtt_Link::take_connection()
{
    int rc;
    bool no_credential;
    {
        std::lock_guard<std::mutex> guard(connector_->mutex);
        if (!connector_->done) {
            return;
        }
        mosq_ = connector_->mosq;
        connector_->mosq = nullptr;
        rc = connector_->rc;
        no_credential = connector_->no_credential;
    }
    connector_.reset();
    if (no_credential) {
        fail(LINK_NO_CREDENTIAL);
    } else if (rc != MOSQ_ERR_SUCCESS) {
        fail(rc == MOSQ_ERR_TLS ? LINK_LOST : LINK_NO_NETWORK);
    }
}

bool Mqtt_Link::connection_stands()
{
    if (!reached_ && mosq_ != nullptr) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = mosquitto_socket(mosq_);
        reached_ = fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) == 0;
    }
    return reached_;
}

void Mqtt_Link::fail(Link_Failure failure)
{
    const bool was_ready = ready_;
    drop_connection();
    const int64_t now = now_ms();
    failures_++;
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
        given_up_ = true;
    } else if (limit_s > 0 && now - down_since_ >= hubclient_Scaled_ms(static_cast<int64_t>(limit_s) * 1000)) {
        given_up_ = true;
        failure = LINK_RETRY_EXPIRED;
    } else {
        int64_t delay = MAX_RETRY_DELAY_MS;
        if (failures_ <= 7) {
            delay = std::min<int64_t>(MAX_RETRY_DELAY_MS, int64_t{1000} << (failures_ - 1));
        }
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
    const Hub_Endpoint endpoint = hub_Resolve(settings_.host_name);
    int keepalive;
    int64_t wait_ms;
    std::function<void()> gate;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        keepalive = keepalive_;
        wait_ms = attempt_wait_ms_;
        gate = connector_gate_;
    }
    // libmosquitto takes no keep-alive below 5 s (0: none).
    keepalive = keepalive <= 0 ? 0 : std::max(5, std::min(keepalive, 65535));
    mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
    if (mosq_ == nullptr) {
        fail(LINK_NO_NETWORK);
        return;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, connect_callback);
    mosquitto_subscribe_callback_set(mosq_, subscribe_callback);
    mosquitto_publish_callback_set(mosq_, publish_callback);
    mosquitto_message_callback_set(mosq_, message_callback);
    if (endpoint.tls) {
        int rc = endpoint.ca_file.empty() ? mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                                          : mosquitto_tls_set(mosq_, endpoint.ca_file.c_str(), nullptr, nullptr,
                                                              nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
            fail(LINK_LOST);
            return;
        }
    }
    auto connector = std::make_shared<Connector>();
    connector->mosq = mosq_;
    mosq_ = nullptr;
    connector->gate = std::move(gate);
    connector->username = settings_.username;
    connector->maker = login_maker();
    connector->login_made = !connector->maker; // nothing to make: only the lookup can hold it up
    connector->wake_fd = fcntl(wake_fd_, F_DUPFD_CLOEXEC, 0);
    if (connector->wake_fd < 0) {
        fail(LINK_NO_NETWORK);
        return;
    }
    try {
        std::thread(Connector::run, connector, endpoint.address, endpoint.port, keepalive).detach();
    } catch (const std::system_error &) {
        fail(LINK_NO_NETWORK);
        return;
    }
    connector_ = std::move(connector);
    attempt_deadline_ = now + (wait_ms >= 0 ? wait_ms : CONNECT_WAIT_MS);
}

void Mqtt_Link::run()
{
    for (;;) {
        int keepalive;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) {
                break;
            }
            keepalive = keepalive_;
        }
        int64_t now = now_ms();
        if (mosq_ == nullptr && connector_ == nullptr && !given_up_ && now >= next_attempt_) {
            attempt(now);
        }
        int64_t wait_until = on_work(now_ms());
        auto earlier = [&wait_until](int64_t deadline) {
            wait_until = wait_until < 0 ? deadline : std::min(wait_until, deadline);
        };
        if (connector_ != nullptr) {
            earlier(attempt_deadline_);
        } else if (mosq_ != nullptr) {
            if (!ready_) {
                earlier(attempt_deadline_);
            }
            if (keepalive > 0) {
                earlier(now + std::max(keepalive, 5) * int64_t{500});
            }
        } else if (!given_up_) {
            earlier(next_attempt_);
        }
        now = now_ms();
        const int timeout = wait_until < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, wait_until - now));

        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
        if (mosq_ != nullptr) {
            fds[1].fd = mosquitto_socket(mosq_);
            fds[1].events = static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0));
        }
        if (poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout) < 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            if (read(wake_fd_, &count, sizeof count) < 0) {
                // Nothing to take: another read emptied it.
            }
        }
        if (connector_ != nullptr) {
            take_connection();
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
        if (mosq_ == nullptr) {
            continue;
        }
        if (fds[1].revents != 0) {
            connection_stands(); // seen before a failure closes the socket
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            rc = mosquitto_loop_read(mosq_, 1);
            // TLS may hold decrypted bytes that poll() cannot see.
            for (SSL *ssl = static_cast<SSL *>(mosquitto_ssl_get(mosq_));
                 rc == MOSQ_ERR_SUCCESS && !refused_ && ssl != nullptr && SSL_pending(ssl) > 0;) {
                rc = mosquitto_loop_read(mosq_, 1);
            }
        }
        if (rc == MOSQ_ERR_SUCCESS && !refused_ && (fds[1].revents & POLLOUT)) {
            rc = mosquitto_loop_write(mosq_, 1);
        }
        if (rc == MOSQ_ERR_SUCCESS && !refused_) {
            rc = mosquitto_loop_misc(mosq_);
        }
        if (refused_) {
            fail(LINK_REFUSED);
        } else if (rc != MOSQ_ERR_SUCCESS) {
            fail(!reached_ ? LINK_NO_NETWORK : rc == MOSQ_ERR_KEEPALIVE ? LINK_NO_PING : LINK_LOST);
        } else if (!ready_ && now_ms() >= attempt_deadline_) {
            fail(connection_stands() ? LINK_LOST : LINK_NO_NETWORK);
        }
    }
    drop_connection();
    on_stopped();
}
