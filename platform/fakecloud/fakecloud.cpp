/*
 * Plays the cloud side of a device hub on the host: device messages, twins, direct methods and
 * queued commands run over MQTT through a mosquitto broker, and TPM registration runs over HTTPS.
 * What devices publish comes in through received(), and answers leave under
 * "$fakehub/to/<client>/". The broker's log lines, read by broker_line(), tell of logins,
 * subscriptions and acknowledgements and so drive the command queues. A registration goes from
 * challenge to signed request to status poll, and its end puts the device's key in the broker's
 * registry file. Shared state is guarded by mutex_, which callers of the functions ending in
 * _locked must already hold, and changed_ wakes the waiting methods.
 */
#include "fakecloud.h"

#include "provauth.h"
#include "tpmwrap.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mosquitto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// The "+" stands for the device id and the "#" for the property bag that ends the topic.
const char *const EVENTS = "devices/+/messages/events/#";
// Requests and method answers of the devices arrive here with the URL-encoded client id as the
// next level, followed by the topic the device used.
const char *const FROM_DEVICES = "$fakehub/from/#";
const char *const REFUSED = "$fakehub/refused/";
const char *const API_VERSION = "2019-03-31";
const size_t DEVICE_KEY_SIZE = 32;
// The longest time, in seconds, that a provisioning request is held while the cloud is silent;
// after it the request gets a 503.
const int SILENT_HOLD_S = 120;
const size_t QUEUE_LIMIT = 50;  // cloud-to-device messages per device
const int MAX_DELIVERIES = 10;  // the hub's default maximum delivery count

// Whether the MQTT topic filter (with "+" and "#") takes the topic.
bool filter_takes(const std::string &filter, const std::string &topic)
{
    // f and t are the starts of the current level in the filter and in the topic. Both move on one
    // level per round until a level differs, a "#" is met or one of the texts ends.
    size_t f = 0;
    size_t t = 0;
    for (;;) {
        // find() gives npos on the last level, which min() turns into the text's end.
        const size_t f_end = std::min(filter.find('/', f), filter.size());
        const size_t t_end = std::min(topic.find('/', t), topic.size());
        const std::string level = filter.substr(f, f_end - f);
        if (level == "#") {
            return true;
        }
        if (t > topic.size() || (level != "+" && level != topic.substr(t, t_end - t))) {
            return false;
        }
        // At least one text ends with this level. When both do, the filter matches. When just the
        // topic does, it matches if "/#" is all that is left, since "a/#" takes "a" as well. When
        // just the filter does, the topic is too long.
        if (f_end == filter.size() || t_end == topic.size()) {
            return f_end == filter.size() ? t_end == topic.size() : filter.substr(f_end) == "/#";
        }
        f = f_end + 1;
        t = t_end + 1;
    }
}

bool starts_with(const std::string &text, const std::string &prefix)
{
    // compare() stops at the text's end, so a text shorter than the prefix is simply unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The report inside a body {"data": "<text>"}.
bool take_data(const std::string &body, bool compressed, std::string *data)
{
    // The wrapping is compared byte for byte and not parsed as JSON, so a body with other spacing,
    // such as {"data":"x"}, is not taken.
    const std::string head = "{\"data\": \"";
    const std::string tail = "\"}";
    // The size check keeps head and tail from sharing a quote: the 11 bytes {"data": "} begin with
    // the head and end with the tail, but hold no closed text, and 11 is less than 10 + 2.
    if (body.size() < head.size() + tail.size() || !starts_with(body, head) ||
        body.compare(body.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string inner = body.substr(head.size(), body.size() - head.size() - tail.size());
    // Compressed reports are a zlib stream in base64. Its alphabet has no quote or backslash, so
    // there is nothing to unescape on this path.
    if (compressed) {
        std::string deflated;
        return fakecloud_Base64_Decode(inner, &deflated) && fakecloud_Inflate(deflated, data);
    }
    data->clear();
    for (size_t i = 0; i < inner.size(); i++) {
        // Just the escaped quote is undone. Any other backslash stays as it came, so \n remains
        // two characters.
        if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') {
            i++;
        }
        *data += inner[i];
    }
    return true;
}

// Gives the properties as "a=1 b=2" for the printed lines; nothing is escaped, so the text is for
// reading and not for parsing back.
std::string property_line(const Hub_Properties &properties)
{
    std::string line;
    for (const auto &property : properties) {
        line += (line.empty() ? "" : " ") + property.first + "=" + property.second;
    }
    return line;
}

std::string base64(const std::string &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to uint8_t are needed because char may be signed: a byte of 0x80 or more would
        // otherwise be sign-extended and spoil the bits of its neighbours.
        const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        text += {alphabet[n >> 18 & 63], alphabet[n >> 12 & 63], alphabet[n >> 6 & 63], alphabet[n & 63]};
    }
    // One byte left gives two characters and two "=". For "M" (0x4D), n is 0x4D0000, the top six
    // bits are 19 (T) and the next six are 16 (Q), so the text is "TQ==".
    if (i + 1 == bytes.size()) {
        const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        text += {alphabet[n >> 18 & 63], alphabet[n >> 12 & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        // Two bytes left give three characters and one "=", as "Ma" gives "TWE=".
        const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8;
        text += {alphabet[n >> 18 & 63], alphabet[n >> 12 & 63], alphabet[n >> 6 & 63], '='};
    }
    return text;
}

// Builds the HTTP answers that carry JSON; error_answer() goes through it too, so both have the
// same content type.
Http_Response json_answer(int status, const nlohmann::json &body)
{
    Http_Response response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    response.body = body.dump();
    return response;
}

// The service's error answer.
Http_Response error_answer(int status, const std::string &message)
{
    // The error code is the status with three zeros, for example 401000 for a 401.
    return json_answer(status, {{"errorCode", status * 1000}, {"message", message}});
}

// Why the hub refuses a reported patch by its rules for twins; "" when it takes it. Keys: at most
// 1 KB, no '.', '$', blank or control character (C0 or C1); values: no arrays, strings at most
// 4 KB; objects nested at most ten below the reported properties.
std::string twin_rule_breach(const nlohmann::json &patch)
{
    // A payload that was not JSON ends here too: the caller parses without exceptions, and the
    // discarded value this gives is not an object.
    if (!patch.is_object()) {
        return "the reported patch is not a JSON object";
    }
    // One object still to be checked. The pointer leads into the patch, which outlives the loop;
    // the path is there for the message.
    struct Level {
        const nlohmann::json *object;
        std::string path;
        int depth; // objects between it and the reported properties, itself counted
    };
    // A stack of its own takes the place of recursion. The object pushed last is checked first, so
    // with several breaches the one reported need not be the first in the document.
    std::vector<Level> pending{{&patch, "", 0}};
    while (!pending.empty()) {
        const Level level = pending.back();
        pending.pop_back();
        for (auto member = level.object->begin(); member != level.object->end(); ++member) {
            const std::string &key = member.key();
            const std::string path = level.path + "/" + key;
            if (key.size() > 1024) {
                return "key " + path + ": longer than 1 KB";
            }
            for (size_t i = 0; i < key.size(); i++) {
                const unsigned char c = static_cast<unsigned char>(key[i]);
                // In UTF-8 the C1 control characters U+0080 to U+009F are C2 80 to C2 9F. A C2
                // followed by A0 or more is an ordinary character and passes.
                const bool c1 = c == 0xC2 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) < 0xA0;
                if (c == '.' || c == '$' || c == ' ' || c < 0x20 || c == 0x7F || c1) {
                    return "key " + path + ": '.', '$', blanks and control characters are not allowed";
                }
            }
            const nlohmann::json &value = member.value();
            if (value.is_array()) {
                return "value " + path + ": arrays are not allowed";
            }
            // size() counts bytes, so a text with multi-byte characters reaches the limit with
            // fewer than 4096 characters.
            if (value.is_string() && value.get_ref<const std::string &>().size() > 4096) {
                return "value " + path + ": a string longer than 4 KB";
            }
            if (value.is_object()) {
                // An object directly in the patch has depth 1. The tenth level still passes, and
                // an object inside it would be the eleventh and is refused.
                if (level.depth + 1 > 10) {
                    return "value " + path + ": objects nested deeper than 10";
                }
                pending.push_back({&value, path, level.depth + 1});
            }
        }
    }
    return "";
}

} // namespace

// Leaves the output untouched on failure. The decoder hands over a buffer that has to be deleted
// here once its bytes are copied.
bool fakecloud_Base64_Decode(const std::string &text, std::string *bytes)
{
    BUFFER_HANDLE decoded = Azure_Base64_Decode(text.c_str());
    if (decoded == nullptr) {
        return false;
    }
    bytes->assign(reinterpret_cast<const char *>(BUFFER_u_char(decoded)), BUFFER_length(decoded));
    BUFFER_delete(decoded);
    return true;
}

// Unpacks one whole zlib stream. On failure the output may already hold the part that could be
// unpacked, so callers must go by the result.
bool fakecloud_Inflate(const std::string &stream, std::string *bytes)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        return false;
    }
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    bytes->clear();
    int rc;
    // Each round empties one 16 KB chunk. The loop ends at the end of the stream or on an error; a
    // stream cut short ends it as well, since inflate() then reports that it cannot go on.
    do {
        char chunk[16384];
        z.next_out = reinterpret_cast<Bytef *>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        bytes->append(chunk, sizeof chunk - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    // Bytes after the end of the stream count as a failure, not just a stream cut short.
    return rc == Z_STREAM_END && z.avail_in == 0;
}

// Derives the id from the key: its SHA-256 digest in lower-case base32 without padding. The 256
// bits give 51 characters of five bits and one for the last bit, 52 in all.
std::string fakecloud_Registration_Id(const std::string &endorsement_key_bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(endorsement_key_bytes.data()), endorsement_key_bytes.size(),
           digest);
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string id;
    uint32_t bits = 0;
    int count = 0;
    for (unsigned char byte : digest) {
        // Old bits run out at the top of the 32-bit word. That does no harm, as at most four bits
        // are left over when the next eight come in.
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 5) {
            count -= 5;
            id += alphabet[(bits >> count) & 31];
        }
    }
    if (count > 0) {
        // The one bit left is moved up to the top of a group of five, so the last character is "a"
        // or "q".
        id += alphabet[(bits << (5 - count)) & 31];
    }
    return id;
}

// Looks among the application properties first and then among the system ones. The result is ""
// both for a missing property and for an empty one.
std::string Cloud_Message::property(const std::string &name) const
{
    for (const Hub_Properties *list : {&properties, &system}) {
        for (const auto &p : *list) {
            if (p.first == name) {
                return p.second;
            }
        }
    }
    return "";
}

// The mosquitto library has to be initialised before any other call to it, and connect() makes the
// first one.
Fake_Cloud::Fake_Cloud(const Fake_Cloud_Config &config) : config_(config)
{
    mosquitto_lib_init();
}

// Takes things down in the order of their use: first the log lines, whose handler may publish,
// then the web server, whose requests may be held, and the MQTT client last.
Fake_Cloud::~Fake_Cloud()
{
    if (broker_lines_) {
        broker_lines_->listen(nullptr); // returns once no line is being handled
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Wakes requests held in hold_while_silent(). Without it the web server's end would have
        // to wait for their time-out.
        stopping_ = true;
        changed_.notify_all();
    }
    provisioning_server_.reset(); // waits for its requests, which no longer hold
    if (mosq_ != nullptr) {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false); // the disconnect ends the loop; no cancelling
        mosquitto_destroy(mosq_);
    }
}

void Fake_Cloud::set_printer(std::function<void(const std::string &)> printer)
{
    std::lock_guard<std::mutex> guard(mutex_);
    printer_ = std::move(printer);
}

// Copies the printer under the lock and calls it after the lock is released, so a printer may use
// methods that take mutex_. For the same reason print() must not be called with mutex_ held.
void Fake_Cloud::print(const std::string &line)
{
    std::function<void(const std::string &)> printer;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        printer = printer_;
    }
    if (printer) {
        printer(line);
    }
}

// The predicate runs with mutex_ held, so it must read the members directly: a public getter would
// lock the same mutex again. The result is what the predicate says at the end, so a condition met
// just at the time-out still counts.
template <class Predicate> bool Fake_Cloud::wait(int wait_ms, Predicate predicate) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), predicate);
}

// Writes the registry, starts the MQTT client with its thread and waits for both subscriptions. A
// false result can also mean that the client runs but was not ready in time.
bool Fake_Cloud::connect(const Mqtt_Broker &broker, int wait_ms)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        registry_file_ = broker.registry_file();
        // Devices added before connect() are so far only in memory, because there was no file name
        // yet; this writes them out.
        if (!write_registry_locked()) {
            return false;
        }
    }
    // A session of its own, kept by the broker across a restart (see mqtt_broker.h).
    mosq_ = mosquitto_new(broker.cloud_id().c_str(), false, this);
    if (mosq_ == nullptr) {
        return false;
    }
    mosquitto_username_pw_set(mosq_, broker.cloud_id().c_str(), broker.cloud_secret().c_str());
    // The callbacks are set before the loop thread starts, so that the first connection is not
    // missed.
    mosquitto_connect_callback_set(mosq_, connect_callback);
    mosquitto_subscribe_callback_set(mosq_, subscribe_callback);
    mosquitto_disconnect_callback_set(mosq_, disconnect_callback);
    mosquitto_message_callback_set(mosq_, message_callback);
    // Retries at a steady one second, without growing delays, so a restarted broker is soon found
    // again.
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    if (mosquitto_connect(mosq_, "127.0.0.1", broker.port(), 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    broker_lines_ = broker.lines();
    broker_lines_->listen([this](const std::string &line) { broker_line(line); });
    return wait_ready(wait_ms);
}

// Also serves after a broker restart: disconnect_callback() clears ready_ and the renewed
// subscriptions set it again.
bool Fake_Cloud::wait_ready(int wait_ms)
{
    return wait(wait_ms, [this] { return ready_; });
}

// Runs on every connection, the automatic reconnects included, and subscribes anew each time.
// Mosquitto passes back the object given to mosquitto_new(), here the Fake_Cloud.
void Fake_Cloud::connect_callback(mosquitto *mosq, void *self, int rc)
{
    auto *cloud = static_cast<Fake_Cloud *>(self);
    if (rc != 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(cloud->mutex_);
        // Set before subscribing, so that both acknowledgements are counted down from 2.
        cloud->pending_subscriptions_ = 2;
    }
    mosquitto_subscribe(mosq, nullptr, EVENTS, 1);
    mosquitto_subscribe(mosq, nullptr, FROM_DEVICES, 1);
}

void Fake_Cloud::subscribe_callback(mosquitto *, void *self, int, int, const int *)
{
    auto *cloud = static_cast<Fake_Cloud *>(self);
    std::lock_guard<std::mutex> guard(cloud->mutex_);
    // Ready means that both subscriptions are acknowledged; before that, something a device sends
    // could pass unseen.
    if (--cloud->pending_subscriptions_ == 0) {
        cloud->ready_ = true;
        cloud->changed_.notify_all();
    }
}

void Fake_Cloud::disconnect_callback(mosquitto *, void *self, int)
{
    auto *cloud = static_cast<Fake_Cloud *>(self);
    std::lock_guard<std::mutex> guard(cloud->mutex_);
    cloud->ready_ = false;
    cloud->changed_.notify_all();
}

// The payload is copied by its length, as it may hold zero bytes and is not ended by one.
void Fake_Cloud::message_callback(mosquitto *, void *self, const mosquitto_message *message)
{
    const std::string payload(static_cast<const char *>(message->payload), static_cast<size_t>(message->payloadlen));
    static_cast<Fake_Cloud *>(self)->received(message->topic, payload);
}

// Sorts what arrives into device messages, refusals by the broker's side and device requests;
// other topics are dropped.
void Fake_Cloud::received(const std::string &topic, const std::string &payload)
{
    if (starts_with(topic, "devices/")) {
        device_message(topic, payload);
        return;
    }
    if (starts_with(topic, REFUSED)) {
        if (starts_with(payload, "not delivered devices/")) {
            // A queued message handed over as its connection ended: it waits for the next one
            // (broker_line), as the hub keeps it; nothing the hub would refuse.
            return;
        }
        // What follows the prefix is the encoded client id, so the line reads "<client>:
        // <reason>".
        const std::string line = hub_Url_Decode(topic.substr(std::strlen(REFUSED))) + ": " + payload;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            refusals_.push_back(line);
            changed_.notify_all();
        }
        print("refused " + line);
        return;
    }
    const std::string from = "$fakehub/from/";
    if (!starts_with(topic, from)) {
        return;
    }
    // The client id is one URL-encoded level, so the first slash ends it.
    // "$fakehub/from/dev1/$iothub/twin/GET/?$rid=7" gives the client "dev1" and the topic
    // "$iothub/twin/GET/?$rid=7".
    const size_t slash = topic.find('/', from.size());
    if (slash == std::string::npos) {
        return;
    }
    const std::string client = hub_Url_Decode(topic.substr(from.size(), slash - from.size()));
    device_request(client, topic.substr(slash + 1), payload);
}

void Fake_Cloud::device_message(const std::string &topic, const std::string &payload)
{
    // devices/<id>/messages/events/<bag>
    const std::vector<std::string> levels = hub_Topic_Levels(topic);
    // The head is put together again from the id as it stands in the topic, so that its length is
    // where the property bag begins.
    const std::string head = "devices/" + (levels.size() > 1 ? levels[1] : "") + "/messages/events/";
    if (levels.size() < 4 || levels[2] != "messages" || levels[3] != "events" || !starts_with(topic, head)) {
        return;
    }
    Cloud_Message message;
    message.device = levels[1];
    for (auto &property : hub_Parse_Property_Bag(topic.substr(head.size()))) {
        (starts_with(property.first, "$.") ? message.system : message.properties).push_back(std::move(property));
    }
    message.body = payload;
    // The property "compressed" has to be read before this, which is why the bag is sorted into
    // the message first.
    message.decoded = take_data(payload, message.property("compressed") == "true", &message.data);
    // A body that is not a wrapped report is kept as it came, and decoded tells the two cases
    // apart.
    if (!message.decoded) {
        message.data = payload;
    }
    // The line is built before the message is moved into the list, which leaves its members
    // unusable.
    const std::string line = message.device + ": message [" + property_line(message.properties) + "] " +
                             (message.decoded ? message.data : payload);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        messages_.push_back(std::move(message));
        changed_.notify_all();
    }
    print(line);
}

// Handles method answers, twin reads and reported patches. Each request carries a "$rid" that has
// to go back in the answer, since the device matches the two by it.
void Fake_Cloud::device_request(const std::string &client, const std::string &topic, const std::string &payload)
{
    const std::vector<std::string> levels = hub_Topic_Levels(topic);
    std::string rid;
    hub_Topic_Query(topic, "$rid", &rid);
    // "$iothub/methods/res/200/?$rid=m5" has five levels, and the fourth is the status the
    // device's method returned.
    if (starts_with(topic, "$iothub/methods/res/") && levels.size() >= 5) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Setting answered under the lock lets the call_method() that waits for this id go on.
            Method_Answer &answer = method_answers_[rid];
            answer.answered = true;
            answer.status = std::atoi(levels[3].c_str());
            answer.payload = payload;
            changed_.notify_all();
        }
        print(client + ": method answer " + levels[3] + " " + payload);
        return;
    }
    // What a test can see of a request (its count, the patch, the twin it changed, the line) comes
    // after the request's answer is on its way: the answer and anything the test then sends the
    // device leave on the one connection in that order, so the device has the answer first.
    if (starts_with(topic, "$iothub/twin/GET/")) {
        std::string twin;
        bool silent;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            const Twin &t = twins_[client];
            silent = silent_;
            twin = nlohmann::json{{"desired", t.desired}, {"reported", t.reported}}.dump();
        }
        // While silent, the request goes unanswered but is still counted below, so a test can wait
        // for the request itself.
        if (!silent) {
            answer(client, "$iothub/twin/res/200/?$rid=" + rid, twin);
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            twins_[client].requests++;
            changed_.notify_all();
        }
        print(client + ": twin requested" + (silent ? " (not answered)" : ""));
        return;
    }
    if (starts_with(topic, "$iothub/twin/PATCH/properties/reported/")) {
        int status = 204;
        bool silent;
        int version = 0;
        std::string breach;
        bool refused_for_breach = false;
        nlohmann::json merged;
        {
            // Only this thread changes what the twin reports, so what is worked out here still
            // holds when it is put in below.
            std::lock_guard<std::mutex> guard(mutex_);
            const Twin &t = twins_[client];
            silent = silent_;
            // Parsing without exceptions matters here, as this runs in a callback from the
            // mosquitto C library; bad JSON becomes a value that twin_rule_breach() refuses.
            const nlohmann::json patch = nlohmann::json::parse(payload, nullptr, false);
            breach = twin_rule_breach(patch);
            merged = t.reported;
            if (breach.empty()) {
                // The hub's own "$version" is taken out before the merge, so it does not count
                // towards the size. In a merge patch a null removes the member.
                merged.erase("$version");
                merged.merge_patch(patch);
                const size_t size = merged.dump().size();
                if (size > 32 * 1024) {
                    breach = "the reported properties would take " + std::to_string(size) + " bytes, more than 32 KB";
                }
            }
            // A refusal set by refuse_reported() goes before the rules. A positive count runs down
            // to 0 and then switches it off; a negative count is not run down, so the refusal
            // stays until it is changed.
            if (reported_refusal_ != 0) {
                status = reported_refusal_;
                if (reported_refusals_left_ > 0 && --reported_refusals_left_ == 0) {
                    reported_refusal_ = 0;
                }
            } else if (!breach.empty()) {
                status = 400;
                refused_for_breach = true;
            } else {
                // The version grows by one with each patch taken; a refused patch leaves it as it
                // was.
                version = t.reported["$version"].get<int>() + 1;
                merged["$version"] = version;
            }
        }
        if (!silent) {
            answer(client,
                   "$iothub/twin/res/" + std::to_string(status) + "/?$rid=" + rid +
                       (status == 204 ? "&$version=" + std::to_string(version) : ""),
                   status == 400 ? nlohmann::json{{"errorCode", 400000}, {"message", breach}}.dump() : "");
        }
        {
            // The payload is recorded even when the patch is refused. A silent cloud still takes a
            // good patch into the twin, and just the answer is missing, as when it is lost on its
            // way.
            std::lock_guard<std::mutex> guard(mutex_);
            Twin &t = twins_[client];
            t.patches.push_back(payload);
            if (status == 204) {
                t.reported = merged;
            } else if (refused_for_breach) {
                refusals_.push_back(client + ": " + breach);
            }
            changed_.notify_all();
        }
        if (status == 400 && !breach.empty()) {
            print("refused " + client + ": " + breach);
        }
        print(client + ": reported " + payload +
              (silent ? " (not answered)" : " (answered " + std::to_string(status) + ")"));
    }
}

// Starts the HTTPS server with a certificate from the test CA and returns the port it listens on.
// Each request is passed to provisioning().
int Fake_Cloud::start_provisioning(const Test_Ca &ca)
{
    const Tls_Identity identity = ca.issue_server();
    provisioning_server_.reset(
        new Https_Server([this](const Http_Request &request) { return provisioning(request); }, &identity));
    return provisioning_server_->port();
}

// Gives 0 as long as start_provisioning() has not been called.
int Fake_Cloud::provisioning_port() const
{
    return provisioning_server_ ? provisioning_server_->port() : 0;
}

Http_Response Fake_Cloud::provisioning(const Http_Request &request)
{
    // /<scope>/registrations/<id>/register or /<scope>/registrations/<id>/operations/<operation>
    const std::vector<std::string> levels = hub_Topic_Levels(request.path.substr(request.path.empty() ? 0 : 1));
    // The checks go from general to particular: resource, API version, ID scope, then method and
    // path. An unsupported version is thus a 400 even when the scope is unknown as well.
    auto version = request.query.find("api-version");
    if (levels.size() < 4 || levels[1] != "registrations") {
        return error_answer(404, "Unknown resource.");
    }
    if (version == request.query.end() || version->second != API_VERSION) {
        return error_answer(400, "The api-version is missing or not supported.");
    }
    const std::string scope = hub_Url_Decode(levels[0]);
    const std::string registration_id = hub_Url_Decode(levels[2]);
    // The body is not looked at for an unknown scope, so the record holds just the id from the URL
    // and the 401.
    if (config_.id_scopes.count(scope) == 0) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            Cloud_Registration refused;
            refused.registration_id = registration_id;
            refused.status = 401;
            registrations_.push_back(refused);
            changed_.notify_all();
        }
        print("registration " + registration_id + ": unknown ID scope " + scope + ", refused 401");
        return error_answer(401, "Unauthorized");
    }
    if (levels.size() == 4 && levels[3] == "register" && request.method == "PUT") {
        return register_device(scope, registration_id, request);
    }
    if (levels.size() == 5 && levels[3] == "operations" && request.method == "GET") {
        return operation_status(scope, registration_id, hub_Url_Decode(levels[4]), request);
    }
    return error_answer(404, "Unknown resource.");
}

// Blocks the request until the cloud speaks again, which gives true. It gives false on the
// time-out or when the object is being destroyed, and the caller then answers 503.
bool Fake_Cloud::hold_while_silent()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(SILENT_HOLD_S), [this] { return !silent_ || stopping_; });
    return !silent_ && !stopping_;
}

// Serves both register requests of a device. The first has no Authorization header and gets a 401
// with the wrapped registration key; the second is signed with that key and gets a 202 with an
// operation to poll.
Http_Response Fake_Cloud::register_device(const std::string &scope, const std::string &registration_id,
                                          const Http_Request &request)
{
    Cloud_Registration registration;
    // Fields that are missing or of the wrong type stay empty and are refused further down, so a
    // malformed body ends in an answer and not in an exception.
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("registrationId") && body["registrationId"].is_string()) {
        registration.registration_id = body["registrationId"];
    }
    if (body.is_object() && body.contains("tpm") && body["tpm"].is_object()) {
        const nlohmann::json &tpm = body["tpm"];
        if (tpm.contains("endorsementKey") && tpm["endorsementKey"].is_string()) {
            registration.endorsement_key = tpm["endorsementKey"];
        }
        if (tpm.contains("storageRootKey") && tpm["storageRootKey"].is_string()) {
            registration.storage_root_key = tpm["storageRootKey"];
        }
    }
    std::string endorsement;
    std::string storage_root;
    // The id has to be the one derived from the endorsement key. An empty key is ruled out first,
    // because the digest of no bytes would also give an id.
    registration.key_matches = !registration.registration_id.empty() &&
                               fakecloud_Base64_Decode(registration.endorsement_key, &endorsement) &&
                               !endorsement.empty() &&
                               fakecloud_Registration_Id(endorsement) == registration.registration_id;
    const std::string authorization = request.header("authorization");
    std::string line = "registration " + registration.registration_id;
    Http_Response response;
    bool silent;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The flag is copied and the lock released, because hold_while_silent() takes the same
        // mutex.
        silent = silent_;
    }
    if (silent) {
        print(line + ": not answered");
        if (!hold_while_silent()) {
            return error_answer(503, "The service is not answering.");
        }
    }
    {
        // One lock covers the decision, the new operation and the record, so that a waiting test
        // sees the three together.
        std::lock_guard<std::mutex> guard(mutex_);
        std::string key_problem;
        if (!fakecloud_Base64_Decode(registration.storage_root_key, &storage_root)) {
            key_problem = "the storage root key is not base64";
        } else if (!(key_problem = tpmwrap_Check_Storage_Key(storage_root)).empty()) {
            key_problem = "storage root key: " + key_problem;
        } else if (!(key_problem = tpmwrap_Check_Storage_Key(endorsement)).empty()) {
            key_problem = "endorsement key: " + key_problem;
        }
        // The first case that applies gives the answer. A refusal set by refuse_provisioning()
        // comes before the others, so even a faultless request gets it.
        if (provisioning_refusal_ != 0) {
            registration.status = provisioning_refusal_;
            line += ": refused " + std::to_string(registration.status);
            response = error_answer(registration.status, "Registration refused.");
        } else if (registration.registration_id != registration_id) {
            registration.status = 400;
            line += ": the body's registration id is not the URL's, refused 400";
            response = error_answer(400, "The registration id of the body and of the URL differ.");
        } else if (!registration.key_matches) {
            registration.status = 401;
            line += ": the registration id does not belong to the key, refused 401";
            response = error_answer(401, "Registration id and key differ.");
        } else if (!key_problem.empty()) {
            registration.status = 400;
            line += ": " + key_problem + ", refused 400";
            response = error_answer(400, "The TPM keys cannot be used: " + key_problem + ".");
        } else if (authorization.empty()) {
            // The challenge: the registration key, wrapped for the TPM of the enrollment.
            std::string wrapped;
            std::string error;
            // device_key_locked() makes the key at the first challenge and gives the same one
            // afterwards, so a device that asks again can still use a key it already has.
            if (!wrap_locked(registration_id, registration.endorsement_key, registration.storage_root_key,
                             device_key_locked(registration_id), &wrapped, &error)) {
                registration.status = 400;
                line += ": " + error + ", refused 400";
                response = error_answer(400, "The key cannot be wrapped: " + error + ".");
            } else {
                // This 401 is a step of the protocol and not a refusal: the body has the key with
                // which the device signs its next request.
                registration.status = 401;
                line += ": challenged with the key wrapped for its TPM (401)";
                response = json_answer(401, {{"authenticationKey", base64(wrapped)}, {"keyName", config_.key_name}});
            }
        } else {
            // The token is checked against the key handed out in the challenge, so a device that
            // was not challenged first is refused.
            const std::string refusal = token_refusal_locked(scope, registration_id, authorization);
            if (!refusal.empty()) {
                registration.status = 401;
                line += ": " + refusal + ", refused 401";
                response = error_answer(401, "The request is unauthorized.");
            } else {
                registration.signed_request = true;
                registration.status = 202;
                registration.device_id = config_.device_id.empty() ? registration.registration_id : config_.device_id;
                const std::string operation = "op-" + std::to_string(++next_id_);
                // The operation refers to its record by index, and that record is added at the end
                // of this block under the same lock. With two records present the index is 2, the
                // place the new one takes. Records are not removed, so the index stays valid.
                operations_[operation] = registrations_.size();
                line += ": assigning (" + operation + ")";
                response = json_answer(202, {{"operationId", operation}, {"status", "assigning"}});
                response.headers.push_back({"Retry-After", "1"});
            }
        }
        registrations_.push_back(registration);
        changed_.notify_all();
    }
    print(line);
    return response;
}

// Answers the poll for an operation. Once the status is "assigned", this is where the device gets
// its hub, id and key, and where the key enters the registry.
Http_Response Fake_Cloud::operation_status(const std::string &scope, const std::string &registration_id,
                                           const std::string &operation, const Http_Request &request)
{
    std::string line;
    Http_Response response;
    bool silent;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        silent = silent_;
    }
    if (silent) {
        print("registration status " + operation + ": not answered");
        if (!hold_while_silent()) {
            return error_answer(503, "The service is not answering.");
        }
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = operations_.find(operation);
        // The poll has to carry a valid token too, and this is checked first, so an unsigned poll
        // does not learn whether the operation exists.
        const std::string refusal = token_refusal_locked(scope, registration_id, request.header("authorization"));
        if (!refusal.empty()) {
            line = "registration status " + operation + ": " + refusal + ", refused 401";
            response = error_answer(401, "The request is unauthorized.");
        } else if (found == operations_.end() ||
                   registrations_[found->second].registration_id != registration_id) {
            line = "registration status " + operation + ": unknown, 404";
            response = error_answer(404, "Unknown operation.");
        } else {
            Cloud_Registration &registration = registrations_[found->second];
            // This is the HTTP status of the poll and is set for other registration states too,
            // not just for "assigned".
            registration.status = 200;
            nlohmann::json state = {{"registrationId", registration.registration_id},
                                    {"status", registration_status_}};
            std::string wrap_error;
            if (registration_status_ == "assigned") {
                state["assignedHub"] = config_.hub_host;
                state["deviceId"] = registration.device_id;
                // The hub key, wrapped for the TPM the registration's challenge was wrapped for.
                std::string wrapped;
                // The hub key counts as given when set_hub_key() allows it and the wrapping works.
                // Otherwise the device is to log in with its registration key, and the printed
                // line adds the reason for a failed wrapping.
                registration.hub_key_given =
                    hub_key_given_ && wrap_locked(registration.registration_id, registration.endorsement_key,
                                                  registration.storage_root_key,
                                                  hub_key_locked(registration.registration_id), &wrapped, &wrap_error);
                if (registration.hub_key_given) {
                    state["tpm"] = {{"authenticationKey", base64(wrapped)}};
                }
                // The registry gets the very key the device was told to use. It is written before
                // the answer leaves, so the device can log in at once.
                device_keys_[registration.device_id] = registration.hub_key_given
                                                           ? hub_key_locked(registration.registration_id)
                                                           : device_key_locked(registration.registration_id);
                write_registry_locked();
            }
            line = "registration " + registration.registration_id + ": " + registration_status_ +
                   (registration_status_ == "assigned"
                        ? " as " + registration.device_id + " on " + config_.hub_host +
                              (registration.hub_key_given ? " with a hub key of its own"
                                                          : " with its registration key" +
                                                                (wrap_error.empty() ? "" : " (" + wrap_error + ")"))
                        : "");
            response = json_answer(
                200, {{"operationId", operation}, {"status", registration_status_}, {"registrationState", state}});
            changed_.notify_all();
        }
    }
    print(line);
    return response;
}

// Checks a token of the form "SharedAccessSignature sr=...&sig=...&se=...&skn=..." and returns the
// reason for refusing it, or "" when it holds. The order of the items does not matter.
std::string Fake_Cloud::token_refusal_locked(const std::string &scope, const std::string &registration_id,
                                             const std::string &authorization) const
{
    const std::string prefix = "SharedAccessSignature ";
    if (authorization.compare(0, prefix.size(), prefix) != 0) {
        return "no shared access signature";
    }
    std::map<std::string, std::string> items;
    std::string rest = authorization.substr(prefix.size());
    // start is set one past each "&". After the last item it is size + 1, which ends the loop; an
    // item without "=" gets an empty value.
    for (size_t start = 0; start <= rest.size();) {
        const size_t end = std::min(rest.find('&', start), rest.size());
        const std::string item = rest.substr(start, end - start);
        const size_t equals = item.find('=');
        items[item.substr(0, equals)] = equals == std::string::npos ? "" : item.substr(equals + 1);
        start = end + 1;
    }
    const std::string resource = scope + "/registrations/" + registration_id;
    if (hub_Url_Decode(items["sr"]) != resource) {
        return "the token is not for " + resource;
    }
    if (hub_Url_Decode(items["skn"]) != config_.key_name) {
        return "the token's key name is not " + config_.key_name;
    }
    char *end = nullptr;
    const long long expiry = std::strtoll(items["se"].c_str(), &end, 10);
    // The expiry is in seconds since 1970. It has to be a whole number and later than now; one
    // equal to the present second has already expired.
    if (items["se"].empty() || *end != '\0' || expiry <= static_cast<long long>(std::time(nullptr))) {
        return "the token has expired";
    }
    // The signature covers the resource as it was sent, still URL-encoded, then a newline and the
    // expiry. Decoding the resource first would give a different HMAC.
    auto key = registration_keys_.find(registration_id);
    if (key == registration_keys_.end() ||
        hub_Url_Decode(items["sig"]) != base64(tpmwrap_Hmac(key->second, items["sr"] + "\n" + items["se"]))) {
        return "the token is not signed with the registration's key";
    }
    return "";
}

// Makes the random registration key on first use and gives the same one from then on. If the
// random source fails, the entry stays empty and the next call tries again.
std::string Fake_Cloud::device_key_locked(const std::string &registration_id)
{
    std::string &key = registration_keys_[registration_id];
    if (key.empty()) {
        key.assign(DEVICE_KEY_SIZE, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&key[0]), static_cast<int>(key.size())) != 1) {
            key.clear();
        }
    }
    return key;
}

std::string Fake_Cloud::hub_key_locked(const std::string &registration_id)
{
    std::string &key = hub_keys_[registration_id];
    // Never the registration key: a device that signs with the wrong one is refused.
    while (key.empty() || key == device_key_locked(registration_id)) {
        key.assign(DEVICE_KEY_SIZE, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&key[0]), static_cast<int>(key.size())) != 1) {
            key.clear();
            // Without this break a failing random source would keep the loop going for ever.
            break;
        }
    }
    return key;
}

// Wraps a key so that a particular TPM can open it. An endorsement key set by enroll_tpm() goes
// before the one the device sent, so a device with another TPM gets a key it cannot unwrap.
bool Fake_Cloud::wrap_locked(const std::string &registration_id, const std::string &endorsement_key,
                             const std::string &storage_root_key, const std::string &key, std::string *wrapped,
                             std::string *error) const
{
    auto enrolled = enrollments_.find(registration_id);
    std::string endorsement;
    std::string storage_root;
    if (!fakecloud_Base64_Decode(enrolled != enrollments_.end() ? enrolled->second : endorsement_key, &endorsement)) {
        // Text that cannot be decoded goes on as an empty key, and tpmwrap_Wrap_Key() decides the
        // result and the error text.
        endorsement.clear();
    }
    if (!fakecloud_Base64_Decode(storage_root_key, &storage_root)) {
        storage_root.clear();
    }
    return tpmwrap_Wrap_Key(endorsement, storage_root, key, wrapped, error);
}

// Gives the raw key bytes, or "" when the registration has not been challenged yet. It does not
// make a key, unlike device_key_locked().
std::string Fake_Cloud::registration_key(const std::string &registration_id) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = registration_keys_.find(registration_id);
    return found != registration_keys_.end() ? found->second : "";
}

// Looks up by device id, which may differ from the registration id when the configuration names a
// device.
std::string Fake_Cloud::hub_key(const std::string &device_id) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = device_keys_.find(device_id);
    return found != device_keys_.end() ? found->second : "";
}

// Writes one line per device, its id and its key in base64, and replaces the registry file as a
// whole.
bool Fake_Cloud::write_registry_locked() const
{
    // Before connect() there is no file to write. That is no failure: connect() writes the keys
    // gathered until then.
    if (registry_file_.empty()) {
        return true;
    }
    // A new file is written and renamed over the old one, so that a reader finds either the former
    // registry or the complete new one and no half-written lines.
    const std::string temporary = registry_file_ + ".new";
    unlink(temporary.c_str());
    std::ofstream file(temporary);
    // The mode is set before the first key is written, so the keys go into a file that just its
    // owner can read.
    chmod(temporary.c_str(), 0600);
    // A hub that refuses every device knows none of them.
    for (const auto &device : device_keys_) {
        if (!hub_refusing_) {
            file << device.first << " " << base64(device.second) << "\n";
        }
    }
    file.close();
    // Closing flushes the stream, so a failed write, for instance on a full disk, shows up here
    // and the old registry stays in place.
    return file.good() && rename(temporary.c_str(), registry_file_.c_str()) == 0;
}

// Ties a registration to one TPM through its endorsement key in base64; an empty key removes the
// tie, and the key the device sends is used again.
void Fake_Cloud::enroll_tpm(const std::string &registration_id, const std::string &endorsement_key)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (endorsement_key.empty()) {
        enrollments_.erase(registration_id);
    } else {
        enrollments_[registration_id] = endorsement_key;
    }
}

// Takes the raw key bytes, not base64. A device that exists already gets the new key.
void Fake_Cloud::add_device(const std::string &device_id, const std::string &key)
{
    std::lock_guard<std::mutex> guard(mutex_);
    device_keys_[device_id] = key;
    write_registry_locked();
}

// Just the file is emptied; the keys stay in memory, so calling this with false brings the devices
// back.
void Fake_Cloud::refuse_logins(bool refusing)
{
    std::lock_guard<std::mutex> guard(mutex_);
    hub_refusing_ = refusing;
    write_registry_locked();
}

std::vector<std::string> Fake_Cloud::refusals() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return refusals_;
}

std::vector<Cloud_Login> Fake_Cloud::logins() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return logins_;
}

// The count runs from the object's start, as logins are not cleared: after one login, a test that
// waits for another has to ask for 2.
bool Fake_Cloud::wait_logins(size_t count, int wait_ms) const
{
    return wait(wait_ms, [&] { return logins_.size() >= count; });
}

bool Fake_Cloud::wait_refusals(size_t count, int wait_ms) const
{
    return wait(wait_ms, [&] { return refusals_.size() >= count; });
}

// Publishes to one client with QoS 1 and not retained. The client id is encoded so that it stays
// one topic level. call_method() uses this for its requests as well.
void Fake_Cloud::answer(const std::string &client, const std::string &topic, const std::string &payload)
{
    const std::string routed = "$fakehub/to/" + hub_Url_Encode(client) + "/" + topic;
    mosquitto_publish(mosq_, nullptr, routed.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
}

std::vector<Cloud_Message> Fake_Cloud::messages() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return messages_;
}

bool Fake_Cloud::wait_messages(size_t count, int wait_ms) const
{
    return wait(wait_ms, [&] { return messages_.size() >= count; });
}

// Puts a command in the device's queue and tries to deliver it. A device that has not subscribed
// gets it later, when broker_line() sees its subscription.
bool Fake_Cloud::send_command(const std::string &device, const std::string &body, const Hub_Properties &properties,
                              const std::vector<std::string> &nulls)
{
    std::string id;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        id = "cmd-" + std::to_string(++next_id_);
    }
    // The hub's system properties first, under their own names; the caller's "$." ones among them.
    Hub_Properties system = {{"$.mid", id}, {"$.to", "/devices/" + device + "/messages/deviceBound"}};
    Hub_Properties application;
    for (const auto &property : properties) {
        if (starts_with(property.first, "$.")) {
            // A system property given by the caller replaces the default of the same name, so a
            // test can set its own "$.mid"; the others are added at the end.
            auto same = std::find_if(system.begin(), system.end(),
                                     [&](const std::pair<std::string, std::string> &p) { return p.first == property.first; });
            if (same != system.end()) {
                same->second = property.second;
            } else {
                system.push_back(property);
            }
        } else {
            application.push_back(property);
        }
    }
    std::string bag = hub_System_Property_Bag(system);
    const std::string named = hub_Property_Bag(application);
    bag += named.empty() ? "" : "&" + named;
    for (const std::string &name : nulls) {
        // A null property is a bare name without "=", which differs from an empty value.
        bag += "&" + hub_Url_Encode(name);
    }
    Queued message;
    // The search cannot fail: the list starts with "$.mid", and entries are replaced or added but
    // not removed.
    message.mid = std::find_if(system.begin(), system.end(), [](const std::pair<std::string, std::string> &p) {
                      return p.first == "$.mid";
                  })->second;
    message.topic = hub_Devicebound_Prefix(device) + bag;
    message.body = body;
    // The steady clock is used so that a change of the host's time does not expire messages early
    // or late.
    message.expiry = std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.message_ttl_ms);
    std::vector<std::string> printed;
    bool queued = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Expired messages go first, so that they take no place in the limit of 50.
        expire_locked(device, &printed);
        std::vector<Queued> &messages = queues_[device].messages;
        if (messages.size() >= QUEUE_LIMIT) {
            const std::string refusal = device + ": a message beyond the device's queue of " +
                                        std::to_string(QUEUE_LIMIT) + " (403004 DeviceMaximumQueueDepthExceeded)";
            refusals_.push_back(refusal);
            printed.push_back("refused " + refusal);
            changed_.notify_all();
        } else {
            messages.push_back(message);
            queued = true;
        }
    }
    for (const std::string &line : printed) {
        print(line);
    }
    if (!queued) {
        return false;
    }
    // Printed before the delivery, so that the line comes ahead of the one for the message's
    // completion.
    print(device + ": command sent " + body);
    deliver(device);
    // True means that the message is queued and there is an MQTT client; it does not mean that the
    // device has received it.
    return mosq_ != nullptr;
}

// Lists the message ids, oldest first. Those on their way to the device are included until they
// are acknowledged.
std::vector<std::string> Fake_Cloud::queued(const std::string &device) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> mids;
    auto found = queues_.find(device);
    if (found != queues_.end()) {
        for (const Queued &message : found->second.messages) {
            mids.push_back(message.mid);
        }
    }
    return mids;
}

// A device without a queue counts as empty, so the wait also succeeds at once for an id that was
// not used before.
bool Fake_Cloud::wait_queue_empty(const std::string &device, int wait_ms) const
{
    return wait(wait_ms, [&] {
        auto found = queues_.find(device);
        return found == queues_.end() || found->second.messages.empty();
    });
}

// Waits for exactly these ids in this order; one more or one fewer does not match.
bool Fake_Cloud::wait_queued(const std::string &device, const std::vector<std::string> &mids, int wait_ms) const
{
    return wait(wait_ms, [&] {
        std::vector<std::string> now;
        auto found = queues_.find(device);
        if (found != queues_.end()) {
            for (const Queued &message : found->second.messages) {
                now.push_back(message.mid);
            }
        }
        return now == mids;
    });
}

// Removes messages whose time is up, but leaves those already handed to the broker or sent to the
// device. No timer runs this: a message past its time stays listed until the next send or delivery
// for the device.
void Fake_Cloud::expire_locked(const std::string &device, std::vector<std::string> *printed)
{
    std::vector<Queued> &messages = queues_[device].messages;
    const auto now = std::chrono::steady_clock::now();
    for (auto message = messages.begin(); message != messages.end();) {
        if (!message->handed && message->packet_id < 0 && message->expiry <= now) {
            printed->push_back(device + ": message " + message->mid + " expired");
            message = messages.erase(message);
            changed_.notify_all();
        } else {
            ++message;
        }
    }
}

// Puts the messages that were on their way back in the queue when a connection ends, for the next
// subscription to deliver again.
void Fake_Cloud::connection_ended_locked(const std::string &device, std::vector<std::string> *printed)
{
    Device_Queue &queue = queues_[device];
    queue.subscribed = false;
    for (auto message = queue.messages.begin(); message != queue.messages.end();) {
        // A packet id means that the message was sent but not acknowledged, and this alone counts
        // as a delivery. With a limit of 10, the tenth connection lost in this way drops the
        // message; one that was just handed to the broker is not counted.
        if (message->packet_id >= 0 && ++message->deliveries >= MAX_DELIVERIES) {
            printed->push_back(device + ": message " + message->mid + " dead-lettered after " +
                               std::to_string(MAX_DELIVERIES) + " deliveries");
            message = queue.messages.erase(message);
            changed_.notify_all();
            continue;
        }
        message->handed = false;
        message->packet_id = -1;
        ++message;
    }
}

// Publishes the waiting messages of a subscribed device. A message waits with handed false and
// packet_id -1, is handed once published here, and has a packet id after the broker has sent it.
void Fake_Cloud::deliver(const std::string &device)
{
    // Held until the publishing is done, so that two threads cannot mix up the order of a device's
    // messages. It is taken before mutex_, and this order has to be kept.
    std::lock_guard<std::mutex> order(delivery_mutex_);
    std::vector<std::pair<std::string, std::string>> out; // routed topic, body
    std::vector<std::string> printed;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        expire_locked(device, &printed);
        Device_Queue &queue = queues_[device];
        for (Queued &message : queue.messages) {
            if (queue.subscribed && !message.handed && message.packet_id < 0) {
                // Marked before it is published, because the broker's line about sending it can
                // arrive before the publish call returns.
                message.handed = true;
                out.push_back({"$fakehub/to/" + hub_Url_Encode(device) + "/" + message.topic, message.body});
            }
        }
    }
    // delivery_mutex_ is still held here, so a printer must not lead back to deliver(), as
    // send_command() would.
    for (const std::string &line : printed) {
        print(line);
    }
    for (const auto &message : out) {
        mosquitto_publish(mosq_, nullptr, message.first.c_str(), static_cast<int>(message.second.size()),
                          message.second.data(), 1, false);
    }
}

// Reads one line of the broker's log and updates the queues and logins from it. Printing and
// delivering wait until mutex_ is released, since both take it again.
void Fake_Cloud::broker_line(const std::string &line)
{
    static const std::string STARTING = "mosquitto version ";
    static const std::string LOGIN = "fakecloud: login ";
    static const std::string CONNECTED = "fakecloud: connected ";
    static const std::string GONE = "fakecloud: gone ";
    static const std::string SUBSCRIBED = "fakecloud: subscribed ";
    static const std::string UNSUBSCRIBED = "fakecloud: unsubscribed ";
    static const std::string REFUSED_LINE = "fakecloud: refused ";
    static const std::string NOT_DELIVERED = ": not delivered ";
    static const std::string SENDING = "Sending PUBLISH to ";
    static const std::string PUBACK = "Received PUBACK from ";
    std::vector<std::string> printed;
    std::string subscribed_device;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (starts_with(line, STARTING) && line.find(" starting") != std::string::npos) {
            // A broker started again: every connection of the one before has ended.
            for (auto &queue : queues_) {
                connection_ended_locked(queue.first, &printed);
            }
        } else if (starts_with(line, LOGIN)) {
            // "<client id> keep-alive <seconds> expiry <se>"
            std::istringstream words(line.substr(LOGIN.size()));
            std::string client, keep_alive_word, expiry_word;
            Cloud_Login login;
            // The login is recorded only when all five words are there and both numbers can be
            // read.
            if (words >> client >> keep_alive_word >> login.keep_alive >> expiry_word >> login.expiry) {
                login.device = hub_Url_Decode(client);
                logins_.push_back(login);
                changed_.notify_all();
            }
        } else if (starts_with(line, CONNECTED) || starts_with(line, GONE)) {
            const size_t from = starts_with(line, GONE) ? GONE.size() : CONNECTED.size();
            // A new connection also ends the one before it, as a client that logs in again under
            // its id may do so before the old one is reported gone.
            connection_ended_locked(hub_Url_Decode(line.substr(from)), &printed);
        } else if (starts_with(line, SUBSCRIBED) || starts_with(line, UNSUBSCRIBED)) {
            const bool subscribing = starts_with(line, SUBSCRIBED);
            const std::string rest = line.substr(subscribing ? SUBSCRIBED.size() : UNSUBSCRIBED.size());
            const size_t blank = rest.find(' ');
            const std::string device = hub_Url_Decode(rest.substr(0, blank));
            // The filter is tried against a sample topic below the device-bound prefix, so a
            // subscription with wildcards counts too, while one to twin or method topics changes
            // nothing here.
            if (blank != std::string::npos &&
                filter_takes(rest.substr(blank + 1), hub_Devicebound_Prefix(device) + "message")) {
                queues_[device].subscribed = subscribing;
                subscribed_device = subscribing ? device : "";
            }
        } else if (starts_with(line, SENDING)) {
            // "<client> (d0, q1, r0, m<packet id>, '<topic>', ... (<n> bytes))"
            const std::string rest = line.substr(SENDING.size());
            const size_t head = rest.find(" (d");
            const size_t packet = rest.find(", m", head);
            const size_t topic = rest.find(", '", head);
            // Searched from the end, so that a topic containing the same characters is not cut
            // short.
            const size_t tail = rest.rfind("', ... (");
            auto queue = head == std::string::npos ? queues_.end() : queues_.find(rest.substr(0, head));
            if (queue != queues_.end() && packet != std::string::npos && topic != std::string::npos &&
                tail != std::string::npos && tail > topic) {
                // The 3 skips the comma, blank and quote before the topic. In "dev1 (d0, q1, r0,
                // m5, 'a/b', ... (3 bytes))" this gives "a/b", and the packet id below is 5.
                const std::string sent_topic = rest.substr(topic + 3, tail - topic - 3);
                for (Queued &message : queue->second.messages) {
                    // The topic contains the message id and so tells the messages apart; of
                    // several with the same topic, the oldest still handed one is taken.
                    if (message.handed && message.packet_id < 0 && message.topic == sent_topic) {
                        message.packet_id = std::atoi(rest.c_str() + packet + 3);
                        message.handed = false;
                        break;
                    }
                }
            }
        } else if (starts_with(line, PUBACK)) {
            // "<client> (Mid: <packet id>, RC:<code>)"
            const std::string rest = line.substr(PUBACK.size());
            const size_t head = rest.rfind(" (Mid: ");
            auto queue = head == std::string::npos ? queues_.end() : queues_.find(rest.substr(0, head));
            if (queue != queues_.end()) {
                // The 7 skips " (Mid: ", and atoi() stops at the comma after the number.
                const int packet = std::atoi(rest.c_str() + head + 7);
                std::vector<Queued> &messages = queue->second.messages;
                for (auto message = messages.begin(); message != messages.end(); ++message) {
                    // The device has acknowledged this packet, so the message is complete and
                    // leaves the queue. Packet ids are reset when a connection ends, so an id from
                    // an older connection does not match here.
                    if (message->packet_id == packet) {
                        printed.push_back(queue->first + ": message " + message->mid + " completed");
                        messages.erase(message);
                        changed_.notify_all();
                        break;
                    }
                }
            }
        } else if (starts_with(line, REFUSED_LINE) && line.find(NOT_DELIVERED) != std::string::npos) {
            // Handed to a connection that had ended: it waits for the next one.
            const size_t reason = line.find(NOT_DELIVERED);
            const size_t end = line.rfind(" (not subscribed");
            auto queue = queues_.find(line.substr(REFUSED_LINE.size(), reason - REFUSED_LINE.size()));
            if (queue != queues_.end() && end != std::string::npos && end > reason) {
                // Cuts out the topic between the two markers, to find the message that was handed
                // over; clearing handed makes it eligible for the next delivery.
                const std::string topic = line.substr(reason + NOT_DELIVERED.size(), end - reason - NOT_DELIVERED.size());
                for (Queued &message : queue->second.messages) {
                    if (message.handed && message.packet_id < 0 && message.topic == topic) {
                        message.handed = false;
                        break;
                    }
                }
            }
        }
    }
    for (const std::string &printed_line : printed) {
        print(printed_line);
    }
    // Done after the lock is released, since deliver() takes mutex_ itself.
    if (!subscribed_device.empty()) {
        deliver(subscribed_device);
    }
}

// Changes the desired properties and sends the device the patch alone, not the whole twin. Returns
// the new version, or -1 when it could not be published; the twin has changed in that case too.
int Fake_Cloud::desire(const std::string &device, const nlohmann::json &patch)
{
    nlohmann::json sent = patch;
    int version;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Twin &t = twins_[device];
        nlohmann::json changes = patch;
        // A version in the caller's patch is ignored: the hub counts its own. Nulls stay in the
        // text that is sent, so the device learns what was removed.
        changes.erase("$version");
        t.desired.merge_patch(changes);
        version = t.desired["$version"].get<int>() + 1;
        t.desired["$version"] = version;
        sent["$version"] = version;
    }
    const std::string body = sent.dump();
    const std::string topic = "$fakehub/to/" + hub_Url_Encode(device) +
                              "/$iothub/twin/PATCH/properties/desired/?$version=" + std::to_string(version);
    if (mosq_ == nullptr ||
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(body.size()), body.data(), 1, false) !=
            MOSQ_ERR_SUCCESS) {
        return -1;
    }
    print(device + ": desired " + body);
    return version;
}

// Calls a method on the device and waits for its answer. On a time-out the result has answered
// still false.
Method_Answer Fake_Cloud::call_method(const std::string &device, const std::string &name, const std::string &payload,
                                      int wait_ms)
{
    std::string rid;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        rid = "m" + std::to_string(++next_id_);
        // The entry is there before the request leaves, so that even an immediate answer finds its
        // place.
        method_answers_[rid] = Method_Answer();
    }
    print(device + ": method " + name + " " + payload);
    answer(device, "$iothub/methods/POST/" + name + "/?$rid=" + rid, payload);
    wait(wait_ms, [&] { return method_answers_[rid].answered; });
    std::lock_guard<std::mutex> guard(mutex_);
    Method_Answer result = method_answers_[rid];
    // The result is copied first, as erasing the entry ends the life of the one in the map.
    method_answers_.erase(rid);
    return result;
}

// A device that is not known gets the twin of a new one, and no entry is made for it.
nlohmann::json Fake_Cloud::twin(const std::string &device) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = twins_.find(device);
    const Twin t = found != twins_.end() ? found->second : Twin();
    return {{"desired", t.desired}, {"reported", t.reported}};
}

// Gives the payloads as they were received, in order, with the refused and the unanswered ones.
std::vector<std::string> Fake_Cloud::reported_patches(const std::string &device) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = twins_.find(device);
    return found != twins_.end() ? found->second.patches : std::vector<std::string>();
}

int Fake_Cloud::twin_requests(const std::string &device) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = twins_.find(device);
    return found != twins_.end() ? found->second.requests : 0;
}

bool Fake_Cloud::wait_reported(const std::string &device, size_t count, int wait_ms) const
{
    return wait(wait_ms, [&] {
        auto found = twins_.find(device);
        return found != twins_.end() && found->second.patches.size() >= count;
    });
}

bool Fake_Cloud::wait_twin_requests(const std::string &device, int count, int wait_ms) const
{
    return wait(wait_ms, [&] {
        auto found = twins_.find(device);
        return found != twins_.end() && found->second.requests >= count;
    });
}

std::vector<Cloud_Registration> Fake_Cloud::registrations() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return registrations_;
}

bool Fake_Cloud::wait_registrations(size_t count, int wait_ms) const
{
    return wait(wait_ms, [&] { return registrations_.size() >= count; });
}

// The status given here goes out for each register request until 0 switches it off; polls for an
// operation are not affected.
void Fake_Cloud::refuse_provisioning(int status)
{
    std::lock_guard<std::mutex> guard(mutex_);
    provisioning_refusal_ = status;
}

// Sets what the polls report. "assigned" makes operation_status() give out hub, device and key;
// another text is passed on without them.
void Fake_Cloud::set_registration_status(const std::string &status)
{
    std::lock_guard<std::mutex> guard(mutex_);
    registration_status_ = status;
}

void Fake_Cloud::set_hub_key(bool given)
{
    std::lock_guard<std::mutex> guard(mutex_);
    hub_key_given_ = given;
}

// While silent, twin requests go unanswered and provisioning requests are held. Ending it wakes
// the held ones, but twin requests that came in meanwhile get no late answer.
void Fake_Cloud::set_silent(bool silent)
{
    std::lock_guard<std::mutex> guard(mutex_);
    silent_ = silent;
    changed_.notify_all();
}

// Refuses the next count patches with the status, or those that follow without limit when the
// count is negative; a count of 0 ends the refusing.
void Fake_Cloud::refuse_reported(int status, int count)
{
    std::lock_guard<std::mutex> guard(mutex_);
    reported_refusal_ = count == 0 ? 0 : status;
    reported_refusals_left_ = count;
}

// Asks the broker's side, through a topic of its own, to cut the device's connection. True says
// just that the request was published, so a test still has to wait for the effect.
bool Fake_Cloud::drop_device(const std::string &device)
{
    const std::string topic = "$fakehub/kick/" + hub_Url_Encode(device);
    print(device + ": connection dropped");
    return mosq_ != nullptr &&
           mosquitto_publish(mosq_, nullptr, topic.c_str(), 0, nullptr, 1, false) == MOSQ_ERR_SUCCESS;
}
