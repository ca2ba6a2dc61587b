#include "fakecloud.h"

#include <chrono>
#include <mosquitto.h>
#include <openssl/sha.h>
#include <zlib.h>

namespace {

const char *const EVENTS = "devices/+/messages/events/#";
const char *const FROM_DEVICES = "$fakehub/from/#";

bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The report inside a body {"data": "<text>"}.
bool take_data(const std::string &body, bool compressed, std::string *data)
{
    const std::string head = "{\"data\": \"";
    const std::string tail = "\"}";
    if (body.size() < head.size() + tail.size() || !starts_with(body, head) ||
        body.compare(body.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string inner = body.substr(head.size(), body.size() - head.size() - tail.size());
    if (compressed) {
        std::string deflated;
        return fakecloud_Base64_Decode(inner, &deflated) && fakecloud_Inflate(deflated, data);
    }
    data->clear();
    for (size_t i = 0; i < inner.size(); i++) {
        if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') {
            i++;
        }
        *data += inner[i];
    }
    return true;
}

std::string property_line(const Hub_Properties &properties)
{
    std::string line;
    for (const auto &property : properties) {
        line += (line.empty() ? "" : " ") + property.first + "=" + property.second;
    }
    return line;
}

} // namespace

bool fakecloud_Base64_Decode(const std::string &text, std::string *bytes)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) {
        return false;
    }
    bytes->clear();
    uint32_t bits = 0;
    int count = 0;
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '=') {
            if (i + 2 < text.size()) {
                return false; // only at the end, at most two
            }
            padding++;
            continue;
        }
        const size_t value = alphabet.find(text[i]);
        if (value == std::string::npos || padding > 0) {
            return false;
        }
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            *bytes += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return true;
}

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
    do {
        char chunk[16384];
        z.next_out = reinterpret_cast<Bytef *>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        bytes->append(chunk, sizeof chunk - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    return rc == Z_STREAM_END && z.avail_in == 0;
}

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
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 5) {
            count -= 5;
            id += alphabet[(bits >> count) & 31];
        }
    }
    if (count > 0) {
        id += alphabet[(bits << (5 - count)) & 31];
    }
    return id;
}

std::string Cloud_Message::property(const std::string &name) const
{
    for (const auto &p : properties) {
        if (p.first == name) {
            return p.second;
        }
    }
    return "";
}

Fake_Cloud::Fake_Cloud(const Fake_Cloud_Config &config) : config_(config)
{
    mosquitto_lib_init();
}

Fake_Cloud::~Fake_Cloud()
{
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

template <class Predicate> bool Fake_Cloud::wait(int wait_ms, Predicate predicate) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), predicate);
}

bool Fake_Cloud::connect(const std::string &address, int port, int wait_ms)
{
    // A session of its own, kept by the broker across a restart (see mqtt_broker.h).
    mosq_ = mosquitto_new(config_.client_id.c_str(), false, this);
    if (mosq_ == nullptr) {
        return false;
    }
    mosquitto_connect_callback_set(mosq_, connect_callback);
    mosquitto_subscribe_callback_set(mosq_, subscribe_callback);
    mosquitto_disconnect_callback_set(mosq_, disconnect_callback);
    mosquitto_message_callback_set(mosq_, message_callback);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    if (mosquitto_connect(mosq_, address.c_str(), port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    return wait_ready(wait_ms);
}

bool Fake_Cloud::wait_ready(int wait_ms)
{
    return wait(wait_ms, [this] { return ready_; });
}

void Fake_Cloud::connect_callback(mosquitto *mosq, void *self, int rc)
{
    auto *cloud = static_cast<Fake_Cloud *>(self);
    if (rc != 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(cloud->mutex_);
        cloud->pending_subscriptions_ = 2;
    }
    mosquitto_subscribe(mosq, nullptr, EVENTS, 1);
    mosquitto_subscribe(mosq, nullptr, FROM_DEVICES, 1);
}

void Fake_Cloud::subscribe_callback(mosquitto *, void *self, int, int, const int *)
{
    auto *cloud = static_cast<Fake_Cloud *>(self);
    std::lock_guard<std::mutex> guard(cloud->mutex_);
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

void Fake_Cloud::message_callback(mosquitto *, void *self, const mosquitto_message *message)
{
    const std::string payload(static_cast<const char *>(message->payload), static_cast<size_t>(message->payloadlen));
    static_cast<Fake_Cloud *>(self)->received(message->topic, payload);
}

void Fake_Cloud::received(const std::string &topic, const std::string &payload)
{
    if (starts_with(topic, "devices/")) {
        device_message(topic, payload);
        return;
    }
    const std::string from = "$fakehub/from/";
    if (!starts_with(topic, from)) {
        return;
    }
    const size_t slash = topic.find('/', from.size());
    if (slash == std::string::npos) {
        return;
    }
    const std::string client = hub_Url_Decode(topic.substr(from.size(), slash - from.size()));
    const std::string request = topic.substr(slash + 1);
    if (starts_with(request, "$dps/")) {
        provisioning(client, request, payload);
    } else {
        device_request(client, request, payload);
    }
}

void Fake_Cloud::device_message(const std::string &topic, const std::string &payload)
{
    // devices/<id>/messages/events/<bag>
    const std::vector<std::string> levels = hub_Topic_Levels(topic);
    const std::string head = "devices/" + (levels.size() > 1 ? levels[1] : "") + "/messages/events/";
    if (levels.size() < 4 || levels[2] != "messages" || levels[3] != "events" || !starts_with(topic, head)) {
        return;
    }
    Cloud_Message message;
    message.device = levels[1];
    message.properties = hub_Parse_Property_Bag(topic.substr(head.size()));
    message.body = payload;
    message.decoded = take_data(payload, message.property("compressed") == "true", &message.data);
    if (!message.decoded) {
        message.data = payload;
    }
    const std::string line = message.device + ": message [" + property_line(message.properties) + "] " +
                             (message.decoded ? message.data : payload);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        messages_.push_back(std::move(message));
        changed_.notify_all();
    }
    print(line);
}

void Fake_Cloud::device_request(const std::string &client, const std::string &topic, const std::string &payload)
{
    const std::vector<std::string> levels = hub_Topic_Levels(topic);
    std::string rid;
    hub_Topic_Query(topic, "$rid", &rid);
    if (starts_with(topic, "$iothub/methods/res/") && levels.size() >= 5) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            Method_Answer &answer = method_answers_[rid];
            answer.answered = true;
            answer.status = std::atoi(levels[3].c_str());
            answer.payload = payload;
            changed_.notify_all();
        }
        print(client + ": method answer " + levels[3] + " " + payload);
        return;
    }
    if (starts_with(topic, "$iothub/twin/GET/")) {
        std::string twin;
        bool silent;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            Twin &t = twins_[client];
            t.requests++;
            silent = silent_;
            twin = nlohmann::json{{"desired", t.desired}, {"reported", t.reported}}.dump();
            changed_.notify_all();
        }
        print(client + ": twin requested" + (silent ? " (not answered)" : ""));
        if (!silent) {
            answer(client, "$iothub/twin/res/200/?$rid=" + rid, twin);
        }
        return;
    }
    if (starts_with(topic, "$iothub/twin/PATCH/properties/reported/")) {
        int status = 204;
        bool silent;
        int version = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            Twin &t = twins_[client];
            t.patches.push_back(payload);
            silent = silent_;
            nlohmann::json patch = nlohmann::json::parse(payload, nullptr, false);
            if (reported_refusal_ != 0) {
                status = reported_refusal_;
            } else if (!patch.is_object()) {
                status = 400;
            } else {
                patch.erase("$version");
                t.reported.merge_patch(patch);
                version = t.reported["$version"].get<int>() + 1;
                t.reported["$version"] = version;
            }
            changed_.notify_all();
        }
        print(client + ": reported " + payload +
              (silent ? " (not answered)" : " (answered " + std::to_string(status) + ")"));
        if (!silent) {
            answer(client,
                   "$iothub/twin/res/" + std::to_string(status) + "/?$rid=" + rid +
                       (status == 204 ? "&$version=" + std::to_string(version) : ""),
                   "");
        }
    }
}

void Fake_Cloud::provisioning(const std::string &client, const std::string &topic, const std::string &payload)
{
    std::string rid;
    hub_Topic_Query(topic, "$rid", &rid);
    std::string reply_topic;
    std::string reply;
    std::string line;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (starts_with(topic, "$dps/registrations/PUT/iotdps-register/")) {
            Cloud_Registration registration;
            registration.client_id = client;
            nlohmann::json request = nlohmann::json::parse(payload, nullptr, false);
            if (request.is_object()) {
                registration.registration_id = request.value("registrationId", "");
                if (request.contains("tpm") && request["tpm"].is_object()) {
                    registration.endorsement_key = request["tpm"].value("endorsementKey", "");
                }
            }
            std::string key;
            registration.key_matches = !registration.registration_id.empty() &&
                                       fakecloud_Base64_Decode(registration.endorsement_key, &key) && !key.empty() &&
                                       fakecloud_Registration_Id(key) == registration.registration_id;
            line = "registration " + registration.registration_id;
            if (silent_) {
                line += ": not answered";
            } else if (provisioning_refusal_ != 0 || !registration.key_matches) {
                registration.status = provisioning_refusal_ != 0 ? provisioning_refusal_ : 401;
                line += registration.key_matches ? ": refused " + std::to_string(registration.status)
                                                 : ": the registration id does not belong to the key, refused 401";
                reply_topic = "$dps/registrations/res/" + std::to_string(registration.status) + "/?$rid=" + rid;
                reply = nlohmann::json{{"errorCode", registration.status * 1000},
                                       {"message", registration.key_matches ? "Registration refused."
                                                                            : "Registration id and key differ."}}
                            .dump();
            } else {
                registration.status = 202;
                registration.device_id =
                    config_.device_id.empty() ? registration.registration_id : config_.device_id;
                const std::string operation = "op-" + std::to_string(++next_id_);
                operations_[operation] = registrations_.size();
                line += ": assigning (" + operation + ")";
                reply_topic = "$dps/registrations/res/202/?$rid=" + rid + "&retry-after=1";
                reply = nlohmann::json{{"operationId", operation}, {"status", "assigning"}}.dump();
            }
            registrations_.push_back(registration);
            changed_.notify_all();
        } else if (starts_with(topic, "$dps/registrations/GET/iotdps-get-operationstatus/")) {
            std::string operation;
            hub_Topic_Query(topic, "operationId", &operation);
            auto found = operations_.find(operation);
            if (silent_) {
                line = "registration status " + operation + ": not answered";
            } else if (found == operations_.end()) {
                line = "registration status " + operation + ": unknown, 404";
                reply_topic = "$dps/registrations/res/404/?$rid=" + rid;
                reply = nlohmann::json{{"errorCode", 404000}, {"message", "Unknown operation."}}.dump();
            } else {
                Cloud_Registration &registration = registrations_[found->second];
                registration.status = 200;
                nlohmann::json state = {{"registrationId", registration.registration_id},
                                        {"status", registration_status_}};
                if (registration_status_ == "assigned") {
                    state["assignedHub"] = config_.hub_host;
                    state["deviceId"] = registration.device_id;
                }
                line = "registration " + registration.registration_id + ": " + registration_status_ +
                       (registration_status_ == "assigned"
                            ? " as " + registration.device_id + " on " + config_.hub_host
                            : "");
                reply_topic = "$dps/registrations/res/200/?$rid=" + rid;
                reply = nlohmann::json{{"operationId", operation},
                                       {"status", registration_status_},
                                       {"registrationState", state}}
                            .dump();
                changed_.notify_all();
            }
        }
    }
    if (!line.empty()) {
        print(line);
    }
    if (!reply_topic.empty()) {
        answer(client, reply_topic, reply);
    }
}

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

bool Fake_Cloud::send_command(const std::string &device, const std::string &body, const Hub_Properties &properties)
{
    std::string id;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        id = "cmd-" + std::to_string(++next_id_);
    }
    Hub_Properties bag = {{"$.mid", id}, {"$.to", "/devices/" + device + "/messages/deviceBound"}};
    bag.insert(bag.end(), properties.begin(), properties.end());
    const std::string topic = hub_Devicebound_Prefix(device) + hub_Property_Bag(bag);
    const bool sent = mosq_ != nullptr && mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(body.size()),
                                                            body.data(), 1, false) == MOSQ_ERR_SUCCESS;
    print(device + ": command sent " + body);
    return sent;
}

int Fake_Cloud::desire(const std::string &device, const nlohmann::json &patch)
{
    nlohmann::json sent = patch;
    int version;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Twin &t = twins_[device];
        nlohmann::json changes = patch;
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

Method_Answer Fake_Cloud::call_method(const std::string &device, const std::string &name, const std::string &payload,
                                      int wait_ms)
{
    std::string rid;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        rid = "m" + std::to_string(++next_id_);
        method_answers_[rid] = Method_Answer();
    }
    print(device + ": method " + name + " " + payload);
    answer(device, "$iothub/methods/POST/" + name + "/?$rid=" + rid, payload);
    wait(wait_ms, [&] { return method_answers_[rid].answered; });
    std::lock_guard<std::mutex> guard(mutex_);
    Method_Answer result = method_answers_[rid];
    method_answers_.erase(rid);
    return result;
}

nlohmann::json Fake_Cloud::twin(const std::string &device) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = twins_.find(device);
    const Twin t = found != twins_.end() ? found->second : Twin();
    return {{"desired", t.desired}, {"reported", t.reported}};
}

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

void Fake_Cloud::refuse_provisioning(int status)
{
    std::lock_guard<std::mutex> guard(mutex_);
    provisioning_refusal_ = status;
}

void Fake_Cloud::set_registration_status(const std::string &status)
{
    std::lock_guard<std::mutex> guard(mutex_);
    registration_status_ = status;
}

void Fake_Cloud::set_silent(bool silent)
{
    std::lock_guard<std::mutex> guard(mutex_);
    silent_ = silent;
}

void Fake_Cloud::refuse_reported(int status)
{
    std::lock_guard<std::mutex> guard(mutex_);
    reported_refusal_ = status;
}

bool Fake_Cloud::drop_device(const std::string &device)
{
    const std::string topic = "$fakehub/kick/" + hub_Url_Encode(device);
    print(device + ": connection dropped");
    return mosq_ != nullptr &&
           mosquitto_publish(mosq_, nullptr, topic.c_str(), 0, nullptr, 1, false) == MOSQ_ERR_SUCCESS;
}
