/*
 * Implements the device client's C functions: they look a handle up in a registry and pass the
 * call to a Hub_Client, which sits on an MQTT link. Events, reported patches, twin requests and
 * method answers become Outgoing items in one queue, and on_work publishes them when the link is
 * ready. Published items wait in a map, events by MQTT message id and twin requests by request id,
 * until an answer, a time-out or the end of the client concludes them. User callbacks are posted
 * to callbacks_ and not called under the mutex, so they may call back into the client. Registering
 * a callback or queuing an item opens the connection, so options meant for the first login have to
 * be set before that.
 */
#include "iothub_device_client.h"

#include "clock.h"
#include "handle_registry.h"
#include "iothub.h"
#include "log.h"
#include "mqtt_link.h"
#include "sas_token.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace {

const char *const API_VERSION = "2021-04-12";
// These filters end in the MQTT wildcard "#", while on_message and payload_limit compare with the
// same text without it. A filter and its prefixes there have to change together.
const char *const TWIN_RESPONSES = "$iothub/twin/res/#";
const char *const DESIRED_PATCHES = "$iothub/twin/PATCH/properties/desired/#";
const char *const METHOD_CALLS = "$iothub/methods/POST/#";
// The device SDK's token lifetime when none is set, and the share of it after which its MQTT
// transport logs in again with a new token.
const size_t DEFAULT_TOKEN_LIFETIME_S = 3600;
const double TOKEN_RENEWAL_SHARE = 0.8;
// The longest lifetime taken: ten years.
const size_t MAX_TOKEN_LIFETIME_S = 10UL * 365 * 24 * 3600;

// The hub's own limits on what it sends a device. Twin sizes are counted by the hub on keys and
// values (numbers as 8 bytes, booleans as 4), 32 KB a side; the JSON text around them (quotes,
// colons, commas, brackets) is at most about eight times that for the smallest members, which
// bounds the text of a patch (one side) and of a full twin (both sides).
const size_t HUB_MESSAGE_LIMIT = 64 * 1024;
const size_t HUB_METHOD_LIMIT = 128 * 1024;
const size_t HUB_TWIN_SIDE_LIMIT = 32 * 1024;
const size_t HUB_TWIN_TEXT_FACTOR = 8;

// One thing to publish, or published and waiting for its answer.
struct Outgoing {
    // The kind decides which fields count, which map the item waits in after publishing, whether
    // it survives a lost connection and what conclude_locked posts for it.
    enum Kind { EVENT, REPORTED, TWIN_GET, TWIN_REFRESH, METHOD_RESPONSE } kind = EVENT;
    // Given once in queue_locked and kept when the item is sent again, so items gathered from the
    // queue and both maps can be put back in their first order.
    uint64_t seq = 0;
    std::string topic; // events and method responses; the others are built from the request id
    std::string payload;
    // Request id, set for the twin kinds and for reported patches; the hub's answer carries it in
    // its topic and twin_answer finds the item by it.
    std::string rid;
    // On the now_ms() clock; -1 means the item never expires.
    int64_t deadline = -1;
    // Of the three callbacks, the one that fits the kind is set. A TWIN_REFRESH has none of its
    // own and uses the client's twin callback instead.
    IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK confirmation = nullptr;
    IOTHUB_CLIENT_REPORTED_STATE_CALLBACK reported = nullptr;
    IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK twin = nullptr;
    void *context = nullptr;
};

// How an outgoing item ended.
enum Outcome { ANSWERED, TIMED_OUT, DESTROYED, NOT_SENT };

IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason_of(Link_Failure failure)
{
    switch (failure) {
    case LINK_NO_NETWORK:
        return IOTHUB_CLIENT_CONNECTION_NO_NETWORK;
    case LINK_REFUSED:
        return IOTHUB_CLIENT_CONNECTION_BAD_CREDENTIAL;
    case LINK_NO_PING:
        return IOTHUB_CLIENT_CONNECTION_NO_PING_RESPONSE;
    case LINK_RETRY_EXPIRED:
        return IOTHUB_CLIENT_CONNECTION_RETRY_EXPIRED;
    case LINK_NO_CREDENTIAL:
        return IOTHUB_CLIENT_CONNECTION_BAD_CREDENTIAL;
    case LINK_RENEWING:
        return IOTHUB_CLIENT_CONNECTION_EXPIRED_SAS_TOKEN;
    case LINK_LOST:
        break;
    }
    // Reached by LINK_LOST and by a value outside the cases, so there is a reason to report either
    // way.
    return IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR;
}

bool starts_with(const std::string &text, const std::string &prefix)
{
    // compare() clamps the length to the text, so a text shorter than the prefix compares unequal
    // instead of reading past its end.
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// One client behind a handle. Methods ending in _locked expect the caller to hold mutex_, which
// isn't recursive, so they must not call those that lock it themselves. The class shares ownership
// of itself so that posted callbacks can carry a weak pointer and notice that the client has gone.
class Hub_Client : public Mqtt_Link, public std::enable_shared_from_this<Hub_Client> {
public:
    Hub_Client(const std::string &host, const std::string &device_id) : host_(host), device_id_(device_id) {}
    // close() must run here, while the Hub_Client part still exists, because stopping the link can
    // still involve the overrides below. After an explicit close() it returns at once.
    ~Hub_Client() override { close(); }

    // Ends the client once; a second call returns at the closed_ test. The order matters: first
    // refuse new items, then stop the link and give pending items their end, then finish the
    // callbacks, and last free the messages still held.
    void close()
    {
        bool started;
        {
            // Both flags are handled under one lock, so open_locked either started the link before
            // this point, and it is stopped below, or sees closed_ and doesn't start it. The lock
            // is released before stop(), since the overrides running on the network thread take
            // the same mutex.
            std::lock_guard<std::mutex> guard(mutex_);
            if (closed_) {
                return;
            }
            closed_ = true;
            started = started_;
        }
        if (started) {
            stop();
        } else {
            on_stopped(); // never connected: nothing can be pending, but each item would get its end
        }
        // Comes after the pending items were concluded, since their last callbacks are posted
        // there. Held messages are freed after it because a posted message callback can still add
        // one through hold().
        callbacks_.finish();
        free_held();
    }

    // The name decides the type that value must point to: int for the keep-alive, tickcounter_ms_t
    // for the message time-out, size_t for both token options. A pointer to another type would be
    // read wrongly without any error; an unknown name is refused.
    IOTHUB_CLIENT_RESULT set_option(const std::string &name, const void *value)
    {
        if (value == nullptr) {
            return IOTHUB_CLIENT_INVALID_ARG;
        }
        if (name == OPTION_KEEP_ALIVE) {
            set_keepalive(*static_cast<const int *>(value));
        } else if (name == OPTION_MESSAGE_TIMEOUT) {
            std::lock_guard<std::mutex> guard(mutex_);
            // Applies to items queued from now on, because queue() fixes the deadline when an item
            // enters. 0 means no deadline.
            message_timeout_ms_ = static_cast<int64_t>(*static_cast<const tickcounter_ms_t *>(value));
        } else if (name == OPTION_SAS_TOKEN_LIFETIME || name == OPTION_SAS_TOKEN_REFRESH_TIME) {
            return set_token_option(name, *static_cast<const size_t *>(value));
        } else {
            return IOTHUB_CLIENT_INVALID_ARG;
        }
        return IOTHUB_CLIENT_OK;
    }

    // Registering opens the connection, even with a null callback. If a status was already
    // reported, the new callback gets the current one straight away, so a late registration
    // doesn't have to wait for the next change.
    IOTHUB_CLIENT_RESULT set_status_callback(IOTHUB_CLIENT_CONNECTION_STATUS_CALLBACK callback, void *context)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        status_callback_ = {callback, context};
        open_locked();
        if (callback != nullptr && status_known_) {
            const auto status = status_;
            const auto reason = reason_;
            callbacks_.post([callback, status, reason, context] { callback(status, reason, context); });
        }
        return IOTHUB_CLIENT_OK;
    }

    // wake() makes on_work compare the wanted topics with the subscribed ones and subscribe to the
    // new one on a standing connection. Clearing the callback doesn't unsubscribe; messages that
    // still arrive are acknowledged and dropped in received_message.
    IOTHUB_CLIENT_RESULT set_message_callback(IOTHUB_CLIENT_MESSAGE_CALLBACK_ASYNC callback, void *context)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        message_callback_ = {callback, context};
        open_locked();
        wake();
        return IOTHUB_CLIENT_OK;
    }

    // Works like the message callback, except that calls arriving after it was cleared are still
    // answered, with status 501.
    IOTHUB_CLIENT_RESULT set_method_callback(IOTHUB_CLIENT_DEVICE_METHOD_CALLBACK_ASYNC callback, void *context)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        method_callback_ = {callback, context};
        open_locked();
        wake();
        return IOTHUB_CLIENT_OK;
    }

    IOTHUB_CLIENT_RESULT set_twin_callback(IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK callback, void *context)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Going from no callback to one on a standing connection asks for the full twin. Replacing
        // one callback by another doesn't, and without a connection on_ready asks for it after the
        // login.
        const bool newly = twin_callback_.function == nullptr && callback != nullptr;
        twin_callback_ = {callback, context};
        if (newly && connected_) {
            Outgoing refresh;
            refresh.kind = Outgoing::TWIN_REFRESH;
            // Queued directly and not through queue(), which would lock the mutex again. The
            // refresh therefore has no deadline.
            queue_locked(std::move(refresh));
        }
        open_locked();
        wake();
        return IOTHUB_CLIENT_OK;
    }

    // Builds the topic, with the message's properties in it, at once, so nothing of the message is
    // needed later. OK means queued; whether the hub took the event comes through the confirmation
    // callback.
    IOTHUB_CLIENT_RESULT send_event(const hubclient_Message_Data &message,
                                    IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK callback, void *context)
    {
        Outgoing event;
        event.kind = Outgoing::EVENT;
        event.topic = hub_Events_Topic(device_id_, message.properties,
                                       Hub_Properties(message.system.begin(), message.system.end()));
        event.payload = message.body;
        event.confirmation = callback;
        event.context = context;
        return queue(std::move(event));
    }

    // The request id, and with it the topic, comes later: queue_locked gives the id and on_work
    // builds the topic from it.
    IOTHUB_CLIENT_RESULT get_twin(IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK callback, void *context)
    {
        Outgoing request;
        request.kind = Outgoing::TWIN_GET;
        request.twin = callback;
        request.context = context;
        return queue(std::move(request));
    }

    IOTHUB_CLIENT_RESULT send_reported(const unsigned char *bytes, size_t size,
                                       IOTHUB_CLIENT_REPORTED_STATE_CALLBACK callback, void *context)
    {
        Outgoing patch;
        patch.kind = Outgoing::REPORTED;
        // Copies the bytes, so the caller's buffer is free again when the call returns.
        patch.payload.assign(reinterpret_cast<const char *>(bytes), size);
        patch.reported = callback;
        patch.context = context;
        return queue(std::move(patch));
    }

protected:
    // Besides naming the topics, this resets subscribed_ to exactly what it returns. on_work then
    // subscribes only to topics wanted since; without the record it would subscribe to them all
    // again.
    std::vector<std::string> topics() override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        subscribed_.clear();
        for (const std::string &topic : wanted_topics_locked()) {
            subscribed_.insert(topic);
        }
        return std::vector<std::string>(subscribed_.begin(), subscribed_.end());
    }

    // Sets the time of the next token renewal from this login and queues a full twin request if a
    // twin callback is set, so the callback doesn't depend on desired patches sent while the
    // client was away.
    void on_ready() override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        connected_ = true;
        renew_at_ = now_ms() + renewal_delay_ms_locked();
        report_locked(IOTHUB_CLIENT_CONNECTION_AUTHENTICATED, IOTHUB_CLIENT_CONNECTION_OK);
        if (twin_callback_.function != nullptr) {
            Outgoing refresh;
            refresh.kind = Outgoing::TWIN_REFRESH;
            queue_locked(std::move(refresh));
        }
    }

    // Rebuilds the queue for the next connection. Items keep their sequence number, request id and
    // deadline, so time spent offline counts towards their time-out. An event whose PUBACK was
    // lost is published again, so the hub may receive it twice.
    void on_failed(Link_Failure failure, bool) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        connected_ = false;
        subscribed_.clear();
        // What the lost connection carried goes out again on the next one, in its first order; a
        // method's answer and a twin refresh belong to the lost connection.
        std::vector<Outgoing> again;
        for (auto &entry : unacknowledged_) {
            again.push_back(std::move(entry.second));
        }
        for (auto &entry : requests_) {
            if (entry.second.kind != Outgoing::TWIN_REFRESH) {
                again.push_back(std::move(entry.second));
            }
        }
        unacknowledged_.clear();
        requests_.clear();
        for (auto &item : queue_) {
            if (item.kind != Outgoing::METHOD_RESPONSE && item.kind != Outgoing::TWIN_REFRESH) {
                again.push_back(std::move(item));
            }
        }
        // Needed because the maps have their own order: requests_ sorts its ids as text, so "10"
        // comes before "9".
        std::sort(again.begin(), again.end(), [](const Outgoing &a, const Outgoing &b) { return a.seq < b.seq; });
        queue_.assign(std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
        report_locked(IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED, reason_of(failure));
    }

    Login_Maker login_maker() override { return token_maker(); }

    // Sorts incoming messages by topic. Cloud-to-device messages are tested first because they
    // must not be acknowledged yet; received_message decides when that happens.
    void on_message(const std::string &topic, const std::string &payload, uint64_t delivery) override
    {
        const std::string devicebound = hub_Devicebound_Prefix(device_id_);
        if (starts_with(topic, devicebound)) {
            // What follows the prefix is the message's property bag, which
            // hubclient_Message_From_Bytes reads later.
            received_message(topic.substr(devicebound.size()), payload, delivery);
            return;
        }
        // Answers, method calls and desired patches are taken as they arrive.
        acknowledge(delivery);
        if (starts_with(topic, "$iothub/methods/POST/")) {
            method_call(topic, payload);
        } else if (starts_with(topic, "$iothub/twin/res/")) {
            twin_answer(topic, payload);
        } else if (starts_with(topic, "$iothub/twin/PATCH/properties/desired/")) {
            std::lock_guard<std::mutex> guard(mutex_);
            const auto callback = twin_callback_.function;
            void *const context = twin_callback_.context;
            if (callback != nullptr) {
                // The payload is copied into the closure, since the reference ends with this call.
                // The pointer the callback gets is valid only while the callback runs.
                callbacks_.post([callback, payload, context] {
                    callback(DEVICE_TWIN_UPDATE_PARTIAL, reinterpret_cast<const unsigned char *>(payload.c_str()),
                             payload.size(), context);
                });
            }
        }
    }

    // The largest payload accepted on a topic: 128 KB for a method call, 8 * 32 KB = 256 KB for a
    // desired patch, 8 * 2 * 32 KB = 512 KB for a twin answer with both sides, and 64 KB for the
    // rest.
    size_t payload_limit(const std::string &topic) override
    {
        if (starts_with(topic, "$iothub/methods/POST/")) {
            return HUB_METHOD_LIMIT;
        }
        if (starts_with(topic, "$iothub/twin/PATCH/properties/desired/")) {
            return HUB_TWIN_TEXT_FACTOR * HUB_TWIN_SIDE_LIMIT;
        }
        if (starts_with(topic, "$iothub/twin/res/")) {
            return HUB_TWIN_TEXT_FACTOR * 2 * HUB_TWIN_SIDE_LIMIT;
        }
        return HUB_MESSAGE_LIMIT;
    }

    void on_oversized(const std::string &topic, size_t size) override
    {
        log_Syslog(LOG_ERR, "Hub message of %zu bytes on <%s> is above the hub's limit of %zu bytes, refused", size,
                   topic.substr(0, topic.find('?')).c_str(), payload_limit(topic));
        // A twin request still gets its one answer: none.
        if (starts_with(topic, "$iothub/twin/res/")) {
            // The request id and status are in the topic, so the waiting request can still be
            // found and concluded without the text. Otherwise it would stay in requests_ until its
            // deadline, if it has one.
            twin_answer(topic, std::string());
        }
    }

    void on_acknowledged(int mid) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = unacknowledged_.find(mid);
        // An unknown id is normal: method answers aren't recorded, and an event that timed out has
        // already left the map.
        if (found != unacknowledged_.end()) {
            conclude_locked(std::move(found->second), ANSWERED);
            unacknowledged_.erase(found);
        }
    }

    // One round of the client's work: expire, subscribe, publish. Returns the now_ms() time of the
    // next thing due, a deadline or the token renewal, or -1 when there is none. Subscribing and
    // publishing happen without the mutex, so callers aren't blocked meanwhile.
    int64_t on_work(int64_t now) override
    {
        // Comes before any sending, since renewing replaces the login. The next on_ready then sets
        // a new renewal time.
        if (renewal_due(now)) {
            renew_login();
            return -1;
        }
        std::vector<std::string> new_topics;
        std::deque<Outgoing> sending;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Runs without a connection too, so items time out while offline, and before the queue
            // is taken, so an expired item is not published.
            expire_locked(now);
            if (ready()) {
                for (const std::string &topic : wanted_topics_locked()) {
                    // insert() reports true only for a topic not yet in the set, so each is
                    // subscribed once per connection.
                    if (subscribed_.insert(topic).second) {
                        new_topics.push_back(topic);
                    }
                }
                // Takes the whole queue in one step. Items that other threads queue from here on
                // collect in the emptied queue_ and wait for the next round.
                sending.swap(queue_);
            }
        }
        // Subscriptions go out before the items. When a twin callback was just set, the desired
        // patches are thus subscribed to before the full twin is asked for, leaving no gap between
        // the two.
        for (const std::string &topic : new_topics) {
            subscribe(topic);
        }
        while (!sending.empty()) {
            Outgoing &item = sending.front();
            std::string topic = item.topic;
            if (item.kind == Outgoing::REPORTED) {
                topic = "$iothub/twin/PATCH/properties/reported/?$rid=" + item.rid;
            } else if (item.kind == Outgoing::TWIN_GET || item.kind == Outgoing::TWIN_REFRESH) {
                topic = "$iothub/twin/GET/?$rid=" + item.rid;
            }
            int mid = 0;
            // Published without the mutex; it is taken below, afresh for each item, to record the
            // result.
            const Link_Publish rc = publish(topic, item.payload, &mid);
            std::lock_guard<std::mutex> guard(mutex_);
            if (rc == LINK_NOT_CONNECTED) {
                // The connection is going: what is left waits for the next one, ahead of newer items.
                queue_.insert(queue_.begin(), std::make_move_iterator(sending.begin()),
                              std::make_move_iterator(sending.end()));
                // The item that failed goes back as well, since it is popped only at the end of a
                // round.
                break;
            }
            if (rc != LINK_PUBLISHED) {
                // Any other failure ends the item now and isn't tried again, so one that can't be
                // published doesn't block those behind it.
                conclude_locked(std::move(item), NOT_SENT);
            } else if (item.kind == Outgoing::EVENT) {
                // From here the event waits for on_acknowledged with this message id or for its
                // deadline.
                unacknowledged_[mid] = std::move(item);
            } else if (item.kind != Outgoing::METHOD_RESPONSE) {
                // Twin requests and reported patches wait for the hub's answer with this id, not
                // for a PUBACK. A method answer is recorded nowhere, as nothing is owed for it.
                const std::string rid = item.rid;
                requests_[rid] = std::move(item);
            }
            sending.pop_front();
        }
        std::lock_guard<std::mutex> guard(mutex_);
        const int64_t next = next_deadline_locked();
        // The earlier of the two times, the renewal counting only while connected. With a deadline
        // at 5000 and the renewal at 3000 the result is 3000; disconnected it is 5000;
        // disconnected with no deadline it is -1.
        return connected_ && (next < 0 || renew_at_ < next) ? renew_at_ : next;
    }

    // Gives everything still pending its end as DESTROYED, in the order it was queued. Refreshes
    // and method answers are dropped silently by conclude_locked.
    void on_stopped() override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Outgoing> pending;
        for (auto &item : queue_) {
            pending.push_back(std::move(item));
        }
        for (auto &entry : unacknowledged_) {
            pending.push_back(std::move(entry.second));
        }
        for (auto &entry : requests_) {
            pending.push_back(std::move(entry.second));
        }
        queue_.clear();
        unacknowledged_.clear();
        requests_.clear();
        std::sort(pending.begin(), pending.end(), [](const Outgoing &a, const Outgoing &b) { return a.seq < b.seq; });
        for (auto &item : pending) {
            conclude_locked(std::move(item), DESTROYED);
        }
    }

private:
    // ---- The login's token ----

    IOTHUB_CLIENT_RESULT set_token_option(const std::string &name, size_t seconds)
    {
        // Accepts 1 to 315,360,000 seconds. The limit also keeps the later sums in milliseconds
        // well within 64 bits.
        if (seconds == 0 || seconds > MAX_TOKEN_LIFETIME_S) {
            return IOTHUB_CLIENT_INVALID_ARG;
        }
        // While connected, a new value doesn't move the renewal already set: renew_at_ is worked
        // out in on_ready, so it counts from the next login.
        std::lock_guard<std::mutex> guard(mutex_);
        if (name == OPTION_SAS_TOKEN_LIFETIME) {
            token_lifetime_s_ = seconds;
        } else {
            token_refresh_s_ = seconds;
        }
        return IOTHUB_CLIENT_OK;
    }

    // The maker of the next login's password: a token for "<hub>/devices/<device id>" that lives
    // the token lifetime from its making (the board's clock), signed in the TPM; false when none
    // can be made. It holds copies of what it needs, since the connector thread that runs it may
    // outlive this client.
    Login_Maker token_maker()
    {
        size_t lifetime;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // The lifetime is fixed when the maker is built, but the expiry is counted when the
            // maker runs, so a delay between the two doesn't shorten the token's life.
            lifetime = token_lifetime_s_;
        }
        const std::string resource = host_ + "/devices/" + device_id_;
        return [resource, lifetime](std::string *password) {
            *password = sas_Token(resource, clock_Realtime_s() + static_cast<int64_t>(lifetime));
            return !password->empty();
        };
    }

    // A new token is due after the refresh time or 80 % of the lifetime, whichever comes first
    // (the client's time scale applies).
    int64_t renewal_delay_ms_locked() const
    {
        // With the default 3600 s this gives 2880 s. A refresh time of 600 s then wins, while one
        // of 3000 s is ignored as later. A lifetime of 1 s would round down to 0, which the max()
        // below raises to 1 s.
        size_t seconds = static_cast<size_t>(static_cast<double>(token_lifetime_s_) * TOKEN_RENEWAL_SHARE);
        if (token_refresh_s_ > 0 && token_refresh_s_ < seconds) {
            seconds = token_refresh_s_;
        }
        return hubclient_Scaled_ms(static_cast<int64_t>(std::max<size_t>(seconds, 1)) * 1000);
    }

    bool renewal_due(int64_t now)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // False while disconnected, when renew_at_ still belongs to the previous login.
        return connected_ && now >= renew_at_;
    }

    // ---- Outgoing items ----

    IOTHUB_CLIENT_RESULT queue(Outgoing item)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // After close() has begun, an item would miss the final clearing and never get its end.
        // The caller gets the error instead, and no callback follows.
        if (closed_) {
            return IOTHUB_CLIENT_ERROR;
        }
        // The time-out counts from queuing, not from publishing. With 120,000 ms and a time scale
        // of 100, the deadline is 1201 ms from now. Method answers have none; they go out or are
        // lost with the connection.
        if (message_timeout_ms_ > 0 && item.kind != Outgoing::METHOD_RESPONSE) {
            // now_ms() drops the part of a millisecond already gone; one more keeps a message from
            // timing out up to a millisecond before its whole time.
            item.deadline = now_ms() + hubclient_Scaled_ms(message_timeout_ms_) + 1;
        }
        queue_locked(std::move(item));
        open_locked();
        wake();
        return IOTHUB_CLIENT_OK;
    }

    // The connection starts at the first need of it (a callback registered, something to send),
    // as the device SDK's client starts its worker: every option set before then, right after the
    // creation, applies to the first login. Caller holds the mutex; the network thread it starts
    // waits for it at its first look at the client.
    void open_locked()
    {
        // Starts the link at most once in the client's life, as started_ is never reset;
        // reconnecting is left to the link.
        if (started_ || closed_) {
            return;
        }
        started_ = true;
        // The third text names hub, device and API version: for host "hub" and device "cam1" it is
        // "hub/cam1/?api-version=2021-04-12".
        start({host_, device_id_, host_ + "/" + device_id_ + "/?api-version=" + API_VERSION});
    }

    // Numbers the item and appends it. It neither sets a deadline nor wakes the link; the caller
    // does so where needed. Request ids have a counter of their own and start at "1".
    void queue_locked(Outgoing item)
    {
        item.seq = ++next_seq_;
        if (item.kind == Outgoing::REPORTED || item.kind == Outgoing::TWIN_GET || item.kind == Outgoing::TWIN_REFRESH) {
            item.rid = std::to_string(++next_rid_);
        }
        queue_.push_back(std::move(item));
    }

    std::vector<std::string> wanted_topics_locked() const
    {
        // Wanted even with no callback registered, because answers to get_twin and send_reported
        // arrive on it.
        std::vector<std::string> topics = {TWIN_RESPONSES};
        if (message_callback_.function != nullptr) {
            topics.push_back(hub_Devicebound_Prefix(device_id_) + "#");
        }
        if (method_callback_.function != nullptr) {
            topics.push_back(METHOD_CALLS);
        }
        if (twin_callback_.function != nullptr) {
            topics.push_back(DESIRED_PATCHES);
        }
        return topics;
    }

    // A change of state or of its reason is reported once: failed attempts for the same reason in a
    // row are not reported again.
    void report_locked(IOTHUB_CLIENT_CONNECTION_STATUS status, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason)
    {
        if (status_known_ && status == status_ && reason == reason_) {
            return;
        }
        // Kept even when no callback is set, so set_status_callback can pass it on later.
        // status_known_ lets the first report through whatever the initial values of status_ and
        // reason_ are.
        status_known_ = true;
        status_ = status;
        reason_ = reason;
        const auto callback = status_callback_.function;
        void *const context = status_callback_.context;
        if (callback != nullptr) {
            callbacks_.post([callback, status, reason, context] { callback(status, reason, context); });
        }
    }

    // Posts the one callback an outgoing item is owed.
    void conclude_locked(Outgoing item, Outcome outcome, int status = 0, const std::string &payload = "")
    {
        // status and payload mean something only for ANSWERED. Callers remove the item from its
        // container as they conclude it, which keeps it to one callback. The closures hold copies,
        // since the item ends with this call.
        void *const context = item.context;
        switch (item.kind) {
        case Outgoing::EVENT: {
            const auto callback = item.confirmation;
            if (callback == nullptr) {
                return;
            }
            IOTHUB_CLIENT_CONFIRMATION_RESULT result = IOTHUB_CLIENT_CONFIRMATION_OK;
            if (outcome == TIMED_OUT) {
                result = IOTHUB_CLIENT_CONFIRMATION_MESSAGE_TIMEOUT;
            } else if (outcome == DESTROYED) {
                result = IOTHUB_CLIENT_CONFIRMATION_BECAUSE_DESTROY;
            } else if (outcome == NOT_SENT) {
                result = IOTHUB_CLIENT_CONFIRMATION_ERROR;
            }
            callbacks_.post([callback, result, context] { callback(result, context); });
            return;
        }
        case Outgoing::REPORTED: {
            const auto callback = item.reported;
            if (callback == nullptr) {
                return;
            }
            // The hub's own status is passed on as it is; the other outcomes are replaced by the
            // client's codes.
            int code = status;
            if (outcome == TIMED_OUT) {
                code = HUBCLIENT_REPORTED_STATE_TIMEOUT;
            } else if (outcome == DESTROYED) {
                code = HUBCLIENT_REPORTED_STATE_DESTROYED;
            } else if (outcome == NOT_SENT) {
                code = HUBCLIENT_REPORTED_STATE_NOT_SENT;
            }
            callbacks_.post([callback, code, context] { callback(code, context); });
            return;
        }
        case Outgoing::TWIN_GET: {
            const auto callback = item.twin;
            if (callback == nullptr) {
                return;
            }
            if (outcome == ANSWERED && status == 200) {
                callbacks_.post([callback, payload, context] {
                    callback(DEVICE_TWIN_UPDATE_COMPLETE, reinterpret_cast<const unsigned char *>(payload.c_str()),
                             payload.size(), context);
                });
            } else {
                // A failure of whatever sort is told by a null text of size 0, still marked
                // COMPLETE, so the callback must test for null before reading.
                callbacks_.post([callback, context] { callback(DEVICE_TWIN_UPDATE_COMPLETE, nullptr, 0, context); });
            }
            return;
        }
        case Outgoing::TWIN_REFRESH: {
            // Uses the callback registered when the answer comes, which may differ from the one
            // set when the request was queued. A failed refresh is silent, as no caller asked for
            // it.
            const auto callback = twin_callback_.function;
            void *const twin_context = twin_callback_.context;
            if (callback != nullptr && outcome == ANSWERED && status == 200) {
                callbacks_.post([callback, payload, twin_context] {
                    callback(DEVICE_TWIN_UPDATE_COMPLETE, reinterpret_cast<const unsigned char *>(payload.c_str()),
                             payload.size(), twin_context);
                });
            }
            return;
        }
        case Outgoing::METHOD_RESPONSE:
            return;
        }
    }

    // Collects expired items from all three containers before concluding them, so their callbacks
    // come in queuing order. A timed-out event may already have been published, so a time-out
    // doesn't prove that the hub didn't get it.
    void expire_locked(int64_t now)
    {
        // The deadline itself counts as expired. on_work returns that very time as its next one,
        // so a call at that moment must find the item due.
        auto expired = [now](const Outgoing &item) { return item.deadline >= 0 && item.deadline <= now; };
        std::vector<Outgoing> ended;
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (expired(*it)) {
                ended.push_back(std::move(*it));
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = unacknowledged_.begin(); it != unacknowledged_.end();) {
            if (expired(it->second)) {
                ended.push_back(std::move(it->second));
                it = unacknowledged_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = requests_.begin(); it != requests_.end();) {
            if (expired(it->second)) {
                ended.push_back(std::move(it->second));
                it = requests_.erase(it);
            } else {
                ++it;
            }
        }
        std::sort(ended.begin(), ended.end(), [](const Outgoing &a, const Outgoing &b) { return a.seq < b.seq; });
        for (auto &item : ended) {
            conclude_locked(std::move(item), TIMED_OUT);
        }
    }

    // The earliest deadline among the queued and published items, or -1 if none has one: deadlines
    // of -1, 900 and 700 give 700.
    int64_t next_deadline_locked() const
    {
        int64_t next = -1;
        auto consider = [&next](const Outgoing &item) {
            if (item.deadline >= 0 && (next < 0 || item.deadline < next)) {
                next = item.deadline;
            }
        };
        for (const auto &item : queue_) {
            consider(item);
        }
        for (const auto &entry : unacknowledged_) {
            consider(entry.second);
        }
        for (const auto &entry : requests_) {
            consider(entry.second);
        }
        return next;
    }

    // A cloud-to-device message goes to the message callback; its PUBACK goes once the callback
    // has returned, or, when it returned IOTHUBMESSAGE_ASYNC_ACK, once its owner accepts it
    // (dispose). Held until then, registered before the callback runs, since the owner may dispose
    // of it from within.
    void received_message(const std::string &bag, const std::string &payload, uint64_t delivery)
    {
        User_Callback<IOTHUB_CLIENT_MESSAGE_CALLBACK_ASYNC> user;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            user = message_callback_;
        }
        if (user.function == nullptr) {
            // With no callback the message is taken and dropped; left unacknowledged, the hub
            // would deliver it again.
            acknowledge(delivery);
            return;
        }
        // A weak pointer, so a callback still waiting to run doesn't keep a destroyed client
        // alive.
        std::weak_ptr<Hub_Client> self = weak_from_this();
        callbacks_.post([self, user, payload, bag, delivery] {
            IOTHUB_MESSAGE_HANDLE message = hubclient_Message_From_Bytes(payload, bag);
            auto client = self.lock();
            // If the client has gone or no message could be made, the callback is skipped and no
            // PUBACK goes out.
            if (!client || message == nullptr) {
                IoTHubMessage_Destroy(message);
                return;
            }
            client->hold(message, delivery);
            // Gives up the strong reference before the user's code, so that a long callback, or
            // one that destroys the client, doesn't run while this closure owns it.
            client.reset();
            const IOTHUBMESSAGE_DISPOSITION_RESULT result = user.function(message, user.context);
            // The message now belongs to the owner until dispose(). It stays in held_, so the
            // client frees it at its end if that call never comes.
            if (result == IOTHUBMESSAGE_ASYNC_ACK) {
                return;
            }
            // Taken as it is, whatever the answer: MQTT has no rejection or abandonment.
            client = self.lock();
            if (client && client->release(message, nullptr)) {
                client->acknowledge(delivery);
            }
            IoTHubMessage_Destroy(message);
        });
    }

    void hold(IOTHUB_MESSAGE_HANDLE message, uint64_t delivery)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        held_[message] = delivery;
    }

    // Takes a held message back; false when this client holds no such message.
    bool release(IOTHUB_MESSAGE_HANDLE message, uint64_t *delivery)
    {
        // Finding and erasing happen under one lock, so of two attempts to take the same message
        // only one succeeds.
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = held_.find(message);
        if (found == held_.end()) {
            return false;
        }
        if (delivery != nullptr) {
            *delivery = found->second;
        }
        held_.erase(found);
        return true;
    }

public:
    // The owner's disposition of a message its callback answered IOTHUBMESSAGE_ASYNC_ACK: accepted,
    // its PUBACK goes (on the connection that delivered it, if that still stands); rejected or
    // abandoned, none goes, so the hub delivers it again. The message is destroyed either way.
    IOTHUB_CLIENT_RESULT dispose(IOTHUB_MESSAGE_HANDLE message, IOTHUBMESSAGE_DISPOSITION_RESULT disposition)
    {
        // IOTHUBMESSAGE_ASYNC_ACK is refused here like any other value. The message then stays
        // held and can still be disposed of.
        if (disposition != IOTHUBMESSAGE_ACCEPTED && disposition != IOTHUBMESSAGE_REJECTED &&
            disposition != IOTHUBMESSAGE_ABANDONED) {
            return IOTHUB_CLIENT_INVALID_ARG;
        }
        uint64_t delivery = 0;
        // Also refuses a message already disposed of, whose entry is gone from held_.
        if (!release(message, &delivery)) {
            return IOTHUB_CLIENT_INVALID_ARG;
        }
        IoTHubMessage_Destroy(message);
        if (disposition != IOTHUBMESSAGE_ACCEPTED) {
            // This error comes after the message was destroyed, so the caller must not use the
            // handle again or retry.
            return IOTHUB_CLIENT_ERROR; // MQTT can neither reject nor abandon a message
        }
        acknowledge(delivery);
        return IOTHUB_CLIENT_OK;
    }

    // Messages never disposed of go with the client (their deliveries were never acknowledged).
    void free_held()
    {
        std::map<IOTHUB_MESSAGE_HANDLE, uint64_t> held;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Swapped out under the lock and destroyed outside it, so the messages' clean-up
            // doesn't run with the mutex held.
            held.swap(held_);
        }
        for (const auto &entry : held) {
            IoTHubMessage_Destroy(entry.first);
        }
    }

private:

    void method_call(const std::string &topic, const std::string &payload)
    {
        const std::vector<std::string> levels = hub_Topic_Levels(topic);
        std::string rid;
        // For "$iothub/methods/POST/reboot/?$rid=7" the method name is level 3, "reboot", and the
        // request id is "7". Without an id there is nothing to answer to, so the call is dropped.
        if (levels.size() < 5 || !hub_Topic_Query(topic, "$rid", &rid)) {
            return;
        }
        const std::string name = levels[3];
        std::lock_guard<std::mutex> guard(mutex_);
        const auto callback = method_callback_.function;
        void *const context = method_callback_.context;
        std::weak_ptr<Hub_Client> self = weak_from_this();
        // The callback is chosen when the call arrives but runs later without the mutex, so a slow
        // method holds up neither the link nor other callers.
        callbacks_.post([self, callback, context, name, payload, rid] {
            unsigned char *response = nullptr;
            size_t response_size = 0;
            int status = 501; // no method callback: not implemented
            if (callback != nullptr) {
                // The callback hands over its response buffer, which is released with free()
                // below, so it must come from malloc().
                status = callback(name.c_str(), reinterpret_cast<const unsigned char *>(payload.data()), payload.size(),
                                  &response, &response_size, context);
            }
            Outgoing answer;
            answer.kind = Outgoing::METHOD_RESPONSE;
            // Status 200 and request id "7" give "$iothub/methods/res/200/?$rid=7".
            answer.topic = "$iothub/methods/res/" + std::to_string(status) + "/?$rid=" + rid;
            if (response != nullptr) {
                answer.payload.assign(reinterpret_cast<const char *>(response), response_size);
                std::free(response);
            }
            // Goes through the queue, so the publishing stays in on_work. If the client has gone
            // the answer is dropped, though the buffer was already freed above.
            if (auto client = self.lock()) {
                client->queue(std::move(answer));
            }
        });
    }

    // Matches an answer such as "$iothub/twin/res/200/?$rid=5" to the request with id "5" and
    // concludes it with status 200. An id no longer in requests_, for instance after a time-out,
    // is ignored.
    void twin_answer(const std::string &topic, const std::string &payload)
    {
        const std::vector<std::string> levels = hub_Topic_Levels(topic);
        std::string rid;
        if (levels.size() < 5 || !hub_Topic_Query(topic, "$rid", &rid)) {
            return;
        }
        const int status = hub_Topic_Status(levels[3]);
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = requests_.find(rid);
        if (found != requests_.end()) {
            conclude_locked(std::move(found->second), ANSWERED, status, payload);
            requests_.erase(found);
        }
    }

    const std::string host_;
    const std::string device_id_;
    Callback_Thread callbacks_;

    std::mutex mutex_; // guards everything below
    bool closed_ = false;
    bool started_ = false; // the network thread runs (open_locked)
    bool connected_ = false;
    // 0: items don't time out.
    int64_t message_timeout_ms_ = 0;
    size_t token_lifetime_s_ = DEFAULT_TOKEN_LIFETIME_S;
    size_t token_refresh_s_ = 0; // 0: not set
    int64_t renew_at_ = 0;       // now_ms() clock
    // False until the first report; the two values below mean nothing before that.
    bool status_known_ = false;
    IOTHUB_CLIENT_CONNECTION_STATUS status_ = IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED;
    IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason_ = IOTHUB_CLIENT_CONNECTION_OK;
    User_Callback<IOTHUB_CLIENT_CONNECTION_STATUS_CALLBACK> status_callback_;
    User_Callback<IOTHUB_CLIENT_MESSAGE_CALLBACK_ASYNC> message_callback_;
    User_Callback<IOTHUB_CLIENT_DEVICE_METHOD_CALLBACK_ASYNC> method_callback_;
    User_Callback<IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK> twin_callback_;
    // Topics subscribed on the current connection; reset by topics() and emptied when the
    // connection fails.
    std::set<std::string> subscribed_;
    // Waiting to be published, oldest first.
    std::deque<Outgoing> queue_;
    std::map<int, Outgoing> unacknowledged_;      // events published, by their MQTT message id
    std::map<std::string, Outgoing> requests_;    // twin requests and patches published, by request id
    std::map<IOTHUB_MESSAGE_HANDLE, uint64_t> held_; // messages awaiting their owner's disposition
    uint64_t next_seq_ = 0;
    uint64_t next_rid_ = 0;
};

// Creates a client without connecting, so options can be set before the first login. Returns null
// unless the library is initialised, both texts are given and the provider yields the MQTT
// protocol, the one transport supported.
IOTHUB_DEVICE_CLIENT_HANDLE IoTHubDeviceClient_CreateFromDeviceAuth(const char *iothub_uri, const char *device_id,
                                                                    IOTHUB_CLIENT_TRANSPORT_PROVIDER protocol)
{
    if (!hubclient_Is_Initialised() || !hubclient_Text_Given(iothub_uri) || !hubclient_Text_Given(device_id) ||
        protocol == nullptr || protocol() != MQTT_Protocol()) {
        return nullptr;
    }
    auto client = std::make_shared<Hub_Client>(iothub_uri, device_id);
    return reinterpret_cast<IOTHUB_DEVICE_CLIENT_HANDLE>(handle_registry<Hub_Client>().add(client));
}

void IoTHubDeviceClient_Destroy(IOTHUB_DEVICE_CLIENT_HANDLE handle)
{
    // Removed from the registry first, so new calls with the handle fail. close() is called
    // explicitly because a call on another thread may still hold the client, which would put off
    // its destructor.
    if (auto client = handle_registry<Hub_Client>().remove(handle)) {
        client->close();
    }
}

IOTHUB_CLIENT_RESULT IoTHubDeviceClient_SetOption(IOTHUB_DEVICE_CLIENT_HANDLE handle, const char *option_name,
                                                  const void *value)
{
    // The pointer found is held for the whole call, so a Destroy on another thread can't free the
    // client in the middle of it. The functions below rely on the same.
    auto client = handle_registry<Hub_Client>().find(handle);
    if (!client || option_name == nullptr) {
        return IOTHUB_CLIENT_INVALID_ARG;
    }
    return client->set_option(option_name, value);
}

IOTHUB_CLIENT_RESULT IoTHubDeviceClient_SetRetryPolicy(IOTHUB_DEVICE_CLIENT_HANDLE handle,
                                                       IOTHUB_CLIENT_RETRY_POLICY retry_policy,
                                                       size_t retry_timeout_limit_in_seconds)
{
    auto client = handle_registry<Hub_Client>().find(handle);
    // The range test takes the policies' values as running without gaps from NONE to RANDOM.
    if (!client || retry_policy < IOTHUB_CLIENT_RETRY_NONE || retry_policy > IOTHUB_CLIENT_RETRY_RANDOM) {
        return IOTHUB_CLIENT_INVALID_ARG;
    }
    client->set_retry(retry_policy, retry_timeout_limit_in_seconds);
    return IOTHUB_CLIENT_OK;
}

IOTHUB_CLIENT_RESULT IoTHubDeviceClient_SetConnectionStatusCallback(
    IOTHUB_DEVICE_CLIENT_HANDLE handle, IOTHUB_CLIENT_CONNECTION_STATUS_CALLBACK callback, void *user_context)
{
    auto client = handle_registry<Hub_Client>().find(handle);
    // A null callback is allowed here, as in the other setters below, and clears the registration.
    return client ? client->set_status_callback(callback, user_context) : IOTHUB_CLIENT_INVALID_ARG;
}

IOTHUB_CLIENT_RESULT IoTHubDeviceClient_SetMessageCallback(IOTHUB_DEVICE_CLIENT_HANDLE handle,
                                                           IOTHUB_CLIENT_MESSAGE_CALLBACK_ASYNC callback,
                                                           void *user_context)
{
    auto client = handle_registry<Hub_Client>().find(handle);
    return client ? client->set_message_callback(callback, user_context) : IOTHUB_CLIENT_INVALID_ARG;
}

IOTHUB_CLIENT_RESULT IoTHubDeviceClient_SetDeviceMethodCallback(IOTHUB_DEVICE_CLIENT_HANDLE handle,
                                                                IOTHUB_CLIENT_DEVICE_METHOD_CALLBACK_ASYNC callback,
                                                                void *user_context)
{
    auto client = handle_registry<Hub_Client>().find(handle);
    return client ? client->set_method_callback(callback, user_context) : IOTHUB_CLIENT_INVALID_ARG;
}

IOTHUB_CLIENT_RESULT IoTHubDeviceClient_SendMessageDisposition(IOTHUB_DEVICE_CLIENT_HANDLE handle,
                                                               IOTHUB_MESSAGE_HANDLE message,
                                                               IOTHUBMESSAGE_DISPOSITION_RESULT disposition)
{
    auto client = handle_registry<Hub_Client>().find(handle);
    if (!client || message == nullptr) {
        return IOTHUB_CLIENT_INVALID_ARG;
    }
    return client->dispose(message, disposition);
}

IOTHUB_CLIENT_RESULT IoTHubDeviceClient_SendEventAsync(IOTHUB_DEVICE_CLIENT_HANDLE handle,
                                                       IOTHUB_MESSAGE_HANDLE message,
                                                       IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK callback,
                                                       void *user_context)
{
    auto client = handle_registry<Hub_Client>().find(handle);
    hubclient_Message_Data copy;
    // Works on a copy, so the queued event doesn't depend on the caller's message. The handle is
    // tested first, and nothing is copied for an unknown client.
    if (!client || !hubclient_Message_Copy(message, &copy)) {
        return IOTHUB_CLIENT_INVALID_ARG;
    }
    return client->send_event(copy, callback, user_context);
}

IOTHUB_CLIENT_RESULT IoTHubModuleClient_SetModuleTwinCallback(IOTHUB_MODULE_CLIENT_HANDLE handle,
                                                              IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK callback,
                                                              void *user_context)
{
    // The module twin functions search the same registry as the device functions, so they take the
    // handle that IoTHubDeviceClient_CreateFromDeviceAuth returned.
    auto client = handle_registry<Hub_Client>().find(handle);
    return client ? client->set_twin_callback(callback, user_context) : IOTHUB_CLIENT_INVALID_ARG;
}

IOTHUB_CLIENT_RESULT IoTHubModuleClient_GetTwinAsync(IOTHUB_MODULE_CLIENT_HANDLE handle,
                                                     IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK callback,
                                                     void *user_context)
{
    auto client = handle_registry<Hub_Client>().find(handle);
    // The callback is required, since the twin has no other way back to the caller.
    if (!client || callback == nullptr) {
        return IOTHUB_CLIENT_INVALID_ARG;
    }
    return client->get_twin(callback, user_context);
}

IOTHUB_CLIENT_RESULT IoTHubModuleClient_SendReportedState(IOTHUB_MODULE_CLIENT_HANDLE handle,
                                                          const unsigned char *reported_state, size_t size,
                                                          IOTHUB_CLIENT_REPORTED_STATE_CALLBACK callback,
                                                          void *user_context)
{
    auto client = handle_registry<Hub_Client>().find(handle);
    // An empty patch is refused, but the callback may be null; the patch is then sent and its
    // result isn't reported.
    if (!client || reported_state == nullptr || size == 0) {
        return IOTHUB_CLIENT_INVALID_ARG;
    }
    return client->send_reported(reported_state, size, callback, user_context);
}
