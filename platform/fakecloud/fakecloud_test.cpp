// The fake cloud on its own: its decoders, what its provisioning service answers a device that
// speaks the REST API by hand (with the board's software TPM), what it answers a device that
// speaks MQTT by hand (a plain libmosquitto client), what the broker's plugin lets a device
// address, and the fakecloud program as a whole with our provisioning and device clients.
#include "clock.h"
#include "cloud_fixture.h"
#include "https_request.h"
#include "iothub_device_client.h"
#include "prov_device_client.h"
#include "sas_token.h"

#include <gtest/gtest.h>

#include <csignal>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <functional>
#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace {

TEST(FakeCloudDecoders, Base64)
{
    const struct {
        const char *text;
        bool valid;
        std::string bytes;
    } cases[] = {
        {"", true, ""},
        {"Zg==", true, "f"},
        {"Zm8=", true, "fo"},
        {"Zm9v", true, "foo"},
        {"ZW5kb3JzZW1lbnQga2V5", true, "endorsement key"},
        {"AP8=", true, std::string("\0\xff", 2)},
        {"Zm9", false, ""},      // not a multiple of four
        {"Zm=v", false, ""},     // padding inside
        {"Z===", false, ""},     // three padding characters
        {"Zm9v\n", false, ""},   // a line break
        {"Zm-_", false, ""},     // the URL alphabet is not this one
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string bytes;
        EXPECT_EQ(fakecloud_Base64_Decode(c.text, &bytes), c.valid);
        if (c.valid) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

TEST(FakeCloudDecoders, InflateAndRegistrationId)
{
    const std::string report(100000, 'x');
    uLongf size = compressBound(report.size());
    std::string deflated(size, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef *>(&deflated[0]), &size, reinterpret_cast<const Bytef *>(report.data()),
                       report.size()),
              Z_OK);
    deflated.resize(size);
    std::string inflated;
    ASSERT_TRUE(fakecloud_Inflate(deflated, &inflated));
    EXPECT_EQ(inflated, report);
    EXPECT_FALSE(fakecloud_Inflate(deflated.substr(0, deflated.size() - 1), &inflated)) << "cut short";
    EXPECT_FALSE(fakecloud_Inflate(deflated + "x", &inflated)) << "bytes after the stream";
    EXPECT_FALSE(fakecloud_Inflate("not zlib", &inflated));

    // The lower-case base32 of the key's SHA-256, without padding: 52 characters.
    EXPECT_EQ(fakecloud_Registration_Id(""), "4oymiquy7qobjgx36tejs35zeqt24qpemsnzgtfeswmrw6csxbkq");
    EXPECT_EQ(fakecloud_Registration_Id("endorsement key"), "s7yqxqrnyrvlfdnbcy2f5mq3r7lvd6333uzwt6rzlfolyekwhumq");
}

// A device that speaks MQTT by hand: what reaches it, by topic.
class Raw_Device {
public:
    // Logs in as the device with a token signed by the board's TPM (which must hold its key), or
    // without any credentials.
    Raw_Device(const std::string &client_id, int port, bool credentials = true, int keep_alive = 60)
    {
        mosq_ = mosquitto_new(client_id.c_str(), true, this);
        if (credentials) {
            const std::string user = "vorlund-hub.azure-devices.net/" + client_id + "/?api-version=2021-04-12";
            const std::string token =
                sas_Token("vorlund-hub.azure-devices.net/devices/" + client_id, clock_Realtime_s() + 3600);
            mosquitto_username_pw_set(mosq_, user.c_str(), token.c_str());
        }
        mosquitto_connect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
            auto *device = static_cast<Raw_Device *>(self);
            std::lock_guard<std::mutex> guard(device->mutex_);
            device->connected_ = rc == 0;
            device->changed_.notify_all();
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int count, const int *granted) {
            auto *device = static_cast<Raw_Device *>(self);
            std::lock_guard<std::mutex> guard(device->mutex_);
            device->subscriptions_++;
            device->granted_ = count > 0 ? granted[0] : -1;
            device->changed_.notify_all();
        });
        mosquitto_disconnect_callback_set(mosq_, [](mosquitto *mosq, void *self, int rc) {
            auto *device = static_cast<Raw_Device *>(self);
            if (rc != 0) {
                // A dropped connection stays dropped (no reconnect, nothing sent again): what
                // closed it is what the test looks at.
                mosquitto_disconnect(mosq);
            }
            std::lock_guard<std::mutex> guard(device->mutex_);
            device->connected_ = false;
            device->dropped_ = true;
            device->changed_.notify_all();
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *message) {
            auto *device = static_cast<Raw_Device *>(self);
            std::lock_guard<std::mutex> guard(device->mutex_);
            device->received_.push_back(
                {message->topic, std::string(static_cast<const char *>(message->payload),
                                             static_cast<size_t>(message->payloadlen))});
            device->changed_.notify_all();
        });
        mosquitto_connect(mosq_, "127.0.0.1", port, keep_alive);
        mosquitto_loop_start(mosq_);
    }

    ~Raw_Device()
    {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false); // the disconnect ends the loop; no cancelling
        mosquitto_destroy(mosq_);
    }

    // Connected and subscribed to the topic.
    bool subscribe(const std::string &topic) { return granted(topic) >= 0; }

    // Connected, asked for the topic at QoS 1 and answered: the QoS granted (0x80: refused); -1
    // without an answer.
    int granted(const std::string &topic)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return connected_; })) {
            return -1;
        }
        const int before = subscriptions_;
        lock.unlock();
        mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
        lock.lock();
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return subscriptions_ > before; })) {
            return -1;
        }
        return granted_;
    }

    void publish(const std::string &topic, const std::string &payload, int qos = 1)
    {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false);
    }

    // Connected first, then dropped (within wait_ms).
    bool wait_dropped(int wait_ms = 20000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return dropped_; });
    }

    bool wait_connected()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return connected_; });
    }

    // The n-th message received (from 1); false when it did not come within wait_ms.
    bool received(size_t n, std::pair<std::string, std::string> *message, int wait_ms = 20000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return received_.size() >= n; })) {
            return false;
        }
        *message = received_[n - 1];
        return true;
    }

    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_.size();
    }

private:
    mosquitto *mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    bool dropped_ = false;
    int subscriptions_ = 0;
    int granted_ = -1;
    std::vector<std::pair<std::string, std::string>> received_;
};

// A board's identity as the TPM layer reads it: the registration id and both public keys (base64).
struct Board_Identity {
    std::string registration_id;
    std::string endorsement_key;
    std::string storage_root_key;
};

Board_Identity board_identity()
{
    Board_Identity identity;
    PROV_AUTH_HANDLE auth = prov_auth_create();
    BUFFER_HANDLE ek = prov_auth_get_endorsement_key(auth);
    BUFFER_HANDLE srk = prov_auth_get_storage_key(auth);
    char *id = prov_auth_get_registration_id(auth);
    STRING_HANDLE ek_text = Azure_Base64_Encode(ek);
    STRING_HANDLE srk_text = Azure_Base64_Encode(srk);
    identity.registration_id = id != nullptr ? id : "";
    identity.endorsement_key = ek_text != nullptr ? STRING_c_str(ek_text) : "";
    identity.storage_root_key = srk_text != nullptr ? STRING_c_str(srk_text) : "";
    STRING_delete(srk_text);
    STRING_delete(ek_text);
    std::free(id);
    BUFFER_delete(srk);
    BUFFER_delete(ek);
    prov_auth_destroy(auth);
    return identity;
}

// Provisioning as the service answers it over HTTPS: the registration id must be the URL's and
// belong to the endorsement key, both keys must be storage keys; the first PUT is challenged with
// the device's key wrapped for the TPM, which the TPM takes in; only a token signed with that key,
// for that registration and not expired, gets "assigning" and then, at the poll, "assigned" with
// the hub and the device id of the configuration.
TEST(FakeCloudProvisioning, TheServicesRulesAndItsChallenge)
{
    Cloud_Fixture fixture(false, Fake_Cloud_Config{"hub.example", "SC2-1"});
    ASSERT_TRUE(fixture.started && fixture.connected) << fixture.broker->log();
    fixture.start_tpm();
    const Board_Identity board = board_identity();
    ASSERT_EQ(board.registration_id.size(), 52u);
    const std::string scope = "0ne00ABCDEF";
    const std::string resource = scope + "/registrations/" + board.registration_id;
    const std::string base = "https://127.0.0.1:" + std::to_string(fixture.cloud.provisioning_port()) + "/" + scope +
                             "/registrations/" + board.registration_id;
    auto request = [&](const std::string &method, const std::string &path, const std::string &body,
                       const std::string &token) {
        Https_Call call;
        call.method = method;
        call.url = base + path;
        call.body = body;
        call.ca_file = fixture.root.path(Cloud_Fixture::CA_BOARD_PATH);
        call.headers = {"Content-Type: application/json; charset=utf-8"};
        if (!token.empty()) {
            call.headers.push_back("Authorization: " + token);
        }
        return https_Request(call);
    };
    auto registration = [&](const std::string &id, const std::string &ek, const std::string &srk) {
        return nlohmann::json{{"registrationId", id}, {"tpm", {{"endorsementKey", ek}, {"storageRootKey", srk}}}}
            .dump();
    };
    const std::string body = registration(board.registration_id, board.endorsement_key, board.storage_root_key);
    const std::string register_path = "/register?api-version=2019-03-31";
    const struct {
        const char *name;
        std::string path;
        std::string body;
        int status;
    } refused[] = {
        {"no api version", "/register", body, 400},
        {"another id in the body", register_path,
         registration(fakecloud_Registration_Id("another key"), board.endorsement_key, board.storage_root_key), 400},
        {"an id that is not the key's", register_path,
         registration(board.registration_id, "ZW5kb3JzZW1lbnQga2V5", board.storage_root_key), 401},
        {"no storage root key", register_path, registration(board.registration_id, board.endorsement_key, ""), 400},
        {"a storage root key that is not one", register_path,
         registration(board.registration_id, board.endorsement_key, "ZW5kb3JzZW1lbnQga2V5"), 400},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        const Https_Answer answer = request("PUT", c.path, c.body, "");
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.body.find("authenticationKey"), std::string::npos) << "no key for a refused registration";
    }
    // An ID scope the service does not have is refused, with the reason printed.
    std::vector<std::string> printed;
    std::mutex printed_mutex;
    fixture.cloud.set_printer([&](const std::string &line) {
        std::lock_guard<std::mutex> guard(printed_mutex);
        printed.push_back(line);
    });
    Https_Call unknown;
    unknown.method = "PUT";
    unknown.url = "https://127.0.0.1:" + std::to_string(fixture.cloud.provisioning_port()) +
                  "/0ne00FFFFFF/registrations/" + board.registration_id + register_path;
    unknown.body = body;
    unknown.ca_file = fixture.root.path(Cloud_Fixture::CA_BOARD_PATH);
    const Https_Answer unknown_answer = https_Request(unknown);
    EXPECT_EQ(unknown_answer.status, 401);
    EXPECT_EQ(unknown_answer.body.find("authenticationKey"), std::string::npos);
    {
        std::lock_guard<std::mutex> guard(printed_mutex);
        EXPECT_EQ(printed, std::vector<std::string>{"registration " + board.registration_id +
                                                    ": unknown ID scope 0ne00FFFFFF, refused 401"});
    }
    fixture.cloud.set_printer(nullptr);

    // The challenge with its key name, and the key taken into the TPM.
    const Https_Answer challenge = request("PUT", register_path, body, "");
    ASSERT_EQ(challenge.status, 401) << challenge.error;
    const nlohmann::json wrapped = nlohmann::json::parse(challenge.body, nullptr, false);
    ASSERT_TRUE(wrapped.is_object() && wrapped.contains("authenticationKey")) << challenge.body;
    EXPECT_EQ(wrapped.value("keyName", ""), "registration");
    std::string key;
    ASSERT_TRUE(fakecloud_Base64_Decode(wrapped["authenticationKey"], &key));
    PROV_AUTH_HANDLE auth = prov_auth_create();
    ASSERT_EQ(prov_auth_import_storage_key(auth, reinterpret_cast<const unsigned char *>(key.data()), key.size()), 0);
    prov_auth_destroy(auth);

    // Only a valid token of this registration gets further.
    const int64_t hour = clock_Realtime_s() + 3600;
    const std::string valid = sas_Registration_Token(resource, hour, "registration");
    std::string tampered = valid;
    tampered[tampered.find("sig=") + 4] ^= 0x01;
    const struct {
        const char *name;
        std::string token;
    } bad_tokens[] = {
        {"not a token", "Basic dXNlcjpwYXNz"},
        {"a tampered signature", tampered},
        {"expired", sas_Registration_Token(resource, clock_Realtime_s() - 10, "registration")},
        {"another registration", sas_Registration_Token(scope + "/registrations/other", hour, "registration")},
        {"no key name", sas_Registration_Token(resource, hour, "")},
    };
    for (const auto &c : bad_tokens) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request("PUT", register_path, body, c.token).status, 401);
    }
    const Https_Answer assigning = request("PUT", register_path, body, valid);
    ASSERT_EQ(assigning.status, 202) << assigning.body;
    EXPECT_EQ(assigning.headers.at("retry-after"), "1");
    const nlohmann::json operation = nlohmann::json::parse(assigning.body);
    EXPECT_EQ(operation["status"], "assigning");
    const std::string poll = "/operations/" + operation["operationId"].get<std::string>() + "?api-version=2019-03-31";
    EXPECT_EQ(request("GET", poll, "", "").status, 401) << "a poll without the token";
    EXPECT_EQ(request("GET", "/operations/op-999?api-version=2019-03-31", "", valid).status, 404);
    const Https_Answer assigned = request("GET", poll, "", valid);
    ASSERT_EQ(assigned.status, 200) << assigned.body;
    const nlohmann::json state = nlohmann::json::parse(assigned.body);
    EXPECT_EQ(state["status"], "assigned");
    EXPECT_EQ(state["registrationState"]["assignedHub"], "hub.example");
    EXPECT_EQ(state["registrationState"]["deviceId"], "SC2-1");
    // The assignment hands out a hub key of the device's own, wrapped for the same TPM, which takes
    // it in; the hub's registry holds that key, not the registration key.
    std::string hub_key;
    ASSERT_TRUE(fakecloud_Base64_Decode(state["registrationState"]["tpm"].value("authenticationKey", ""), &hub_key))
        << assigned.body;
    auth = prov_auth_create();
    ASSERT_EQ(prov_auth_import_hub_key(auth, reinterpret_cast<const unsigned char *>(hub_key.data()), hub_key.size()),
              0);
    prov_auth_destroy(auth);
    const std::string registration_key = fixture.cloud.registration_key(board.registration_id);
    ASSERT_EQ(registration_key.size(), 32u);
    ASSERT_EQ(fixture.cloud.hub_key("SC2-1").size(), 32u);
    EXPECT_NE(fixture.cloud.hub_key("SC2-1"), registration_key);
    EXPECT_NE(fixture.root.read("/tmp/broker/devices.registry").find("SC2-1 "), std::string::npos);
    {
        // The hub takes the hub's tokens the TPM signs with that key.
        Raw_Device device("SC2-1", fixture.broker->port());
        EXPECT_TRUE(device.wait_connected());
    }
    const std::vector<Cloud_Registration> seen = fixture.cloud.registrations();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().signed_request);
    EXPECT_TRUE(seen.back().hub_key_given);
    EXPECT_EQ(seen.back().device_id, "SC2-1");

    // Without a hub key handed out the device logs in with its registration key.
    fixture.cloud.set_hub_key(false);
    const Https_Answer keyless = request("GET", poll, "", valid);
    ASSERT_EQ(keyless.status, 200) << keyless.body;
    EXPECT_FALSE(nlohmann::json::parse(keyless.body)["registrationState"].contains("tpm")) << keyless.body;
    EXPECT_EQ(fixture.cloud.hub_key("SC2-1"), registration_key);
    EXPECT_FALSE(fixture.cloud.registrations().back().hub_key_given);
    {
        // Tokens of the hub key the TPM still holds are refused now, with the reason.
        const size_t refusals = fixture.cloud.refusals().size();
        Raw_Device device("SC2-1", fixture.broker->port());
        ASSERT_TRUE(fixture.cloud.wait_refusals(refusals + 1));
        EXPECT_EQ(fixture.cloud.refusals().back(), "SC2-1: the token's signature is not made with the device's key");
    }
    auth = prov_auth_create();
    EXPECT_EQ(prov_auth_remove_hub_key(auth), 0);
    prov_auth_destroy(auth);
    Raw_Device device("SC2-1", fixture.broker->port());
    EXPECT_TRUE(device.wait_connected()) << "signed with the registration key";
}

// Only the cloud addresses devices through the plugin, and a device sees only its own traffic: a
// device that publishes under the cloud's routing topics or another device's topics reaches
// nobody, one that subscribes to them gets nothing, and a device's hub requests reach the cloud
// under its own name.
TEST(FakeCloudPlugin, ADeviceSeesAndAddressesOnlyItself)
{
    Cloud_Fixture fixture;
    ASSERT_TRUE(fixture.started && fixture.connected) << fixture.broker->log();
    ASSERT_TRUE(fixture.enroll("victim"));
    Raw_Device victim("victim", fixture.broker->port());
    ASSERT_TRUE(fixture.enroll("intruder"));
    ASSERT_TRUE(victim.subscribe("$iothub/twin/res/#"));
    ASSERT_TRUE(victim.subscribe("devices/victim/messages/devicebound/#"));
    Raw_Device intruder("intruder", fixture.broker->port());
    for (const char *topic : {"$fakehub/#", "devices/+/messages/events/#", "devices/victim/#", "#"}) {
        ASSERT_TRUE(intruder.subscribe(topic)) << topic;
    }
    // Its own twin answers reach it only through a subscription of its own.
    ASSERT_TRUE(intruder.subscribe("$iothub/twin/res/#"));
    intruder.publish("$fakehub/to/victim/$iothub/twin/res/200/?$rid=1", "{\"forged\":true}");
    intruder.publish("$fakehub/kick/victim", "");
    intruder.publish("devices/victim/messages/devicebound/forged", "forged command");
    intruder.publish("devices/victim/messages/events/", "forged report");
    victim.publish("devices/victim/messages/events/", "report");
    // A twin request of the victim's own, answered by the cloud, comes after whatever the
    // intruder sent, so the victim's first message shows whether a forgery got through.
    victim.publish("$iothub/twin/GET/?$rid=2", "");
    std::pair<std::string, std::string> answer;
    ASSERT_TRUE(victim.received(1, &answer));
    EXPECT_EQ(answer.first, "$iothub/twin/res/200/?$rid=2");
    EXPECT_EQ(fixture.cloud.twin_requests("victim"), 1);
    EXPECT_EQ(fixture.cloud.twin_requests("intruder"), 0);
    // The cloud's answer to a request of the intruder's own is all it gets; by then the broker has
    // taken everything the intruder sent before it.
    intruder.publish("$iothub/twin/GET/?$rid=3", "");
    ASSERT_TRUE(intruder.received(1, &answer));
    EXPECT_EQ(answer.first, "$iothub/twin/res/200/?$rid=3");
    EXPECT_EQ(intruder.count(), 1u) << "the intruder saw another's traffic";
    ASSERT_TRUE(fixture.cloud.wait_messages(1));
    EXPECT_EQ(fixture.cloud.messages().size(), 1u);
    EXPECT_EQ(fixture.cloud.messages()[0].body, "report");
}

// The hub's rules for a connected device, kept by the fake cloud: each row does what the hub
// refuses, and the refusal is told with its reason (and printed by the program); a row beside it
// at the boundary is taken. A device closed by a refusal sends nothing more.
// The hub takes a keep-alive of at most 1177 s; a login asking more is refused with the reason.
TEST(FakeCloudPlugin, AKeepAliveAboveTheHubsLongestIsRefused)
{
    Cloud_Fixture fixture;
    ASSERT_TRUE(fixture.started && fixture.connected) << fixture.broker->log();
    ASSERT_TRUE(fixture.enroll("SC2-9"));
    const struct {
        int keep_alive;
        bool taken;
    } cases[] = {{300, true}, {1177, true}, {1178, false}, {65535, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keep_alive);
        const size_t refusals = fixture.cloud.refusals().size();
        Raw_Device device("SC2-9", fixture.broker->port(), true, c.keep_alive);
        if (c.taken) {
            EXPECT_TRUE(device.wait_connected());
            continue;
        }
        ASSERT_TRUE(fixture.cloud.wait_refusals(refusals + 1));
        EXPECT_EQ(fixture.cloud.refusals()[refusals], "SC2-9: a keep-alive of " + std::to_string(c.keep_alive) +
                                                          " s, above the hub's 1177 s");
        EXPECT_TRUE(fixture.broker->wait_log("fakecloud: refused SC2-9: a keep-alive of " +
                                             std::to_string(c.keep_alive) + " s, above the hub's 1177 s"));
    }
}

TEST(FakeCloudPlugin, TheHubsRulesRefuseWithTheirReasons)
{
    Cloud_Fixture fixture;
    ASSERT_TRUE(fixture.started && fixture.connected) << fixture.broker->log();
    ASSERT_TRUE(fixture.enroll("SC2-9"));
    const std::string events = "devices/SC2-9/messages/events/";
    const std::string patch = "$iothub/twin/PATCH/properties/reported/?$rid=";
    enum Outcome { TAKEN, ANSWERED_400, CLOSED, NOT_DELIVERED, SUBSCRIPTION_REFUSED };
    const struct {
        const char *name;
        std::function<void(Raw_Device &, Fake_Cloud &)> act;
        Outcome outcome;
        std::string reason; // the refusal told, after "SC2-9: "
    } cases[] = {
        {"a reported patch in the twin format",
         [&](Raw_Device &d, Fake_Cloud &) { d.publish(patch + "1", R"({"image":{"0":{"name":"Rootfs"}}})"); }, TAKEN,
         ""},
        {"a reported patch with an array",
         [&](Raw_Device &d, Fake_Cloud &) { d.publish(patch + "1", R"({"image":[{"name":"Rootfs"}]})"); },
         ANSWERED_400, "value /image: arrays are not allowed"},
        {"a reported patch with a key holding '.'",
         [&](Raw_Device &d, Fake_Cloud &) { d.publish(patch + "1", R"({"General":{"a.b":1}})"); }, ANSWERED_400,
         "key /General/a.b: '.', '$', blanks and control characters are not allowed"},
        {"a reported patch with a string over 4 KB",
         [&](Raw_Device &d, Fake_Cloud &) {
             d.publish(patch + "1", nlohmann::json{{"s", std::string(4097, 'x')}}.dump());
         },
         ANSWERED_400, "value /s: a string longer than 4 KB"},
        {"a publish with QoS 2", [&](Raw_Device &d, Fake_Cloud &) { d.publish(events, "report", 2); }, CLOSED,
         "a publish with QoS 2 on " + events + " (the hub takes QoS 0 and 1); connection closed"},
        {"a twin answer to a device that did not subscribe",
         [&](Raw_Device &d, Fake_Cloud &) { d.publish("$iothub/twin/GET/?$rid=1", ""); }, NOT_DELIVERED,
         "not delivered $iothub/twin/res/200/ (not subscribed to it)"},
        {"a method call to a device that did not subscribe",
         [&](Raw_Device &, Fake_Cloud &cloud) { EXPECT_FALSE(cloud.call_method("SC2-9", "test", "{}", 0).answered); },
         NOT_DELIVERED, "not delivered $iothub/methods/POST/test/ (not subscribed to it)"},
        {"a sixth subscription", [&](Raw_Device &, Fake_Cloud &) {}, SUBSCRIPTION_REFUSED,
         "a subscription to $iothub/methods/POST/# beyond the hub's 5"},
        {"a property that is not ASCII",
         [&](Raw_Device &d, Fake_Cloud &) { d.publish(events + "serial=K%C3%A4rcher", "report"); }, CLOSED,
         "the property \"serial\" is not printable ASCII; connection closed"},
        {"256 KB with the properties",
         [&](Raw_Device &d, Fake_Cloud &) { d.publish(events + "serial=SN-12", std::string(256 * 1024 - 11, 'r')); },
         TAKEN, ""},
        {"a byte more than 256 KB",
         [&](Raw_Device &d, Fake_Cloud &) { d.publish(events + "serial=SN-12", std::string(256 * 1024 - 10, 'r')); },
         CLOSED, "the message takes 262145 bytes with its properties, more than 256 KB; connection closed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t refusals = fixture.cloud.refusals().size();
        const size_t messages = fixture.cloud.messages().size();
        Raw_Device device("SC2-9", fixture.broker->port());
        ASSERT_TRUE(device.wait_connected());
        if (c.outcome == SUBSCRIPTION_REFUSED) {
            for (const char *topic : {"$iothub/twin/res/#", "$iothub/twin/PATCH/properties/desired/#",
                                      "devices/SC2-9/messages/devicebound/#", "devices/SC2-9/modules/#",
                                      "devices/SC2-9/messages/events/#"}) {
                EXPECT_EQ(device.granted(topic), 1) << topic;
            }
            EXPECT_EQ(device.granted("$iothub/twin/res/#"), 1) << "the same subscription again";
            EXPECT_EQ(device.granted("$iothub/methods/POST/#"), 0x80);
        } else if (c.outcome != NOT_DELIVERED) {
            ASSERT_TRUE(device.subscribe("$iothub/twin/res/#"));
        }
        c.act(device, fixture.cloud);
        std::pair<std::string, std::string> answer;
        switch (c.outcome) {
        case TAKEN:
        case ANSWERED_400:
            if (c.act && std::string(c.name).find("patch") != std::string::npos) {
                ASSERT_TRUE(device.received(1, &answer));
                EXPECT_EQ(answer.first.rfind(c.outcome == TAKEN ? "$iothub/twin/res/204/?$rid=1"
                                                                : "$iothub/twin/res/400/?$rid=1",
                                             0),
                          0u)
                    << answer.first;
            } else {
                ASSERT_TRUE(fixture.cloud.wait_messages(messages + 1));
            }
            break;
        case CLOSED:
            EXPECT_TRUE(device.wait_dropped());
            break;
        case NOT_DELIVERED:
            // Subscribed now, a second request is answered, and it is the first thing to arrive.
            ASSERT_TRUE(fixture.cloud.wait_refusals(refusals + 1));
            ASSERT_TRUE(device.subscribe("$iothub/twin/res/#"));
            device.publish("$iothub/twin/GET/?$rid=2", "");
            ASSERT_TRUE(device.received(1, &answer));
            EXPECT_EQ(answer.first, "$iothub/twin/res/200/?$rid=2");
            break;
        case SUBSCRIPTION_REFUSED:
            break;
        }
        if (c.reason.empty()) {
            EXPECT_EQ(fixture.cloud.refusals().size(), refusals);
        } else {
            ASSERT_TRUE(fixture.cloud.wait_refusals(refusals + 1));
            EXPECT_EQ(fixture.cloud.refusals()[refusals], "SC2-9: " + c.reason);
        }
        if (c.outcome == CLOSED) {
            EXPECT_EQ(fixture.cloud.messages().size(), messages) << "a refused message reached the cloud";
        }
    }
}

// A device that speaks MQTT by hand so that it can leave a message unacknowledged: it logs in
// with a token of the board's TPM, subscribes to its cloud-to-device topic, takes the first
// PUBLISH and closes its connection without a PUBACK. Reads are bounded by 20 s.
class No_Ack_Device {
public:
    No_Ack_Device(const std::string &device, int port) : device_(device)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval limit{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~No_Ack_Device() { close(fd_); }

    // Logged in and subscribed; false when the broker refused or did not answer.
    bool subscribe()
    {
        const std::string user = "vorlund-hub.azure-devices.net/" + device_ + "/?api-version=2021-04-12";
        const std::string token =
            sas_Token("vorlund-hub.azure-devices.net/devices/" + device_, clock_Realtime_s() + 3600);
        // CONNECT: MQTT 3.1.1, user name and password, clean session, keep-alive 60 s.
        const std::string login = text("MQTT") + std::string("\x04\xC2\x00\x3C", 4) + text(device_) + text(user) +
                                  text(token);
        uint8_t type = 0;
        std::string body;
        if (!connected_ || !send_packet(0x10, login) || !read_packet(&type, &body) || type != 0x20 ||
            body.size() != 2 || body[1] != 0) {
            return false;
        }
        const std::string filter = "devices/" + device_ + "/messages/devicebound/#";
        return send_packet(0x82, std::string("\x00\x01", 2) + text(filter) + std::string("\x01", 1)) &&
               read_packet(&type, &body) && type == 0x90 && body.size() == 3 && body[2] == 1;
    }

    // The topic of the first message (a QoS 1 PUBLISH), unacknowledged; "" when none came.
    std::string take_unacknowledged()
    {
        uint8_t type = 0;
        std::string body;
        if (!read_packet(&type, &body) || (type & 0xF0) != 0x30 || body.size() < 2) {
            return "";
        }
        const size_t length = static_cast<uint8_t>(body[0]) << 8 | static_cast<uint8_t>(body[1]);
        return body.substr(2, length);
    }

private:
    static std::string text(const std::string &value)
    {
        return std::string{static_cast<char>(value.size() >> 8), static_cast<char>(value.size() & 0xFF)} + value;
    }

    bool send_packet(uint8_t type, const std::string &body)
    {
        std::string packet(1, static_cast<char>(type));
        size_t length = body.size();
        do {
            const uint8_t digit = static_cast<uint8_t>(length % 128);
            length /= 128;
            packet += static_cast<char>(length > 0 ? digit | 0x80 : digit);
        } while (length > 0);
        packet += body;
        return write(fd_, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
    }

    bool read_all(char *data, size_t size)
    {
        for (size_t got = 0; got < size;) {
            const ssize_t n = read(fd_, data + got, size - got);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }

    bool read_packet(uint8_t *type, std::string *body)
    {
        char byte;
        if (!read_all(&byte, 1)) {
            return false;
        }
        *type = static_cast<uint8_t>(byte);
        size_t length = 0;
        for (int shift = 0; shift < 28; shift += 7) {
            if (!read_all(&byte, 1)) {
                return false;
            }
            length |= static_cast<size_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        body->assign(length, '\0');
        return length == 0 || read_all(&(*body)[0], length);
    }

    std::string device_;
    int fd_ = -1;
    bool connected_ = false;
};

// Cloud-to-device messages as the hub keeps them: sent while the device is away, they wait in its
// queue and reach it in their order once it subscribes, with the hub's properties; its PUBACKs
// complete them, and a message sent while it is subscribed goes at once.
TEST(FakeCloudHub, MessagesWaitForTheDeviceAndGoInOrder)
{
    Cloud_Fixture fixture;
    ASSERT_TRUE(fixture.started && fixture.connected) << fixture.broker->log();
    ASSERT_TRUE(fixture.enroll("SC2-7"));
    for (const char *body : {"first", "second", "third"}) {
        ASSERT_TRUE(fixture.cloud.send_command("SC2-7", body, {{"kind", body}}));
    }
    EXPECT_EQ(fixture.cloud.queued("SC2-7").size(), 3u);
    Raw_Device device("SC2-7", fixture.broker->port());
    ASSERT_TRUE(device.subscribe("devices/SC2-7/messages/devicebound/#"));
    std::pair<std::string, std::string> message;
    for (size_t n = 1; n <= 3; n++) {
        const std::string body = n == 1 ? "first" : n == 2 ? "second" : "third";
        ASSERT_TRUE(device.received(n, &message)) << n;
        EXPECT_EQ(message.second, body);
        EXPECT_EQ(message.first.rfind("devices/SC2-7/messages/devicebound/$.mid=cmd-", 0), 0u) << message.first;
        EXPECT_NE(message.first.find("&kind=" + body), std::string::npos) << message.first;
    }
    ASSERT_TRUE(fixture.cloud.wait_queue_empty("SC2-7"));
    ASSERT_TRUE(fixture.cloud.send_command("SC2-7", "fourth"));
    ASSERT_TRUE(device.received(4, &message));
    EXPECT_EQ(message.second, "fourth");
    ASSERT_TRUE(fixture.cloud.wait_queue_empty("SC2-7"));
    EXPECT_EQ(device.count(), 4u) << "a completed message went again";
    EXPECT_TRUE(fixture.cloud.refusals().empty());
}

// Once a test sees a twin request at the cloud (the patch, the request count), the request's answer
// is already on its way: a method the test calls next reaches the device after that answer, as a
// device's answer and the cloud's next request share its one connection.
TEST(FakeCloudHub, ATwinRequestSeenAtTheCloudIsAnsweredBeforeWhatTheTestSendsNext)
{
    Cloud_Fixture fixture;
    ASSERT_TRUE(fixture.started && fixture.connected) << fixture.broker->log();
    ASSERT_TRUE(fixture.enroll("SC2-8"));
    Raw_Device device("SC2-8", fixture.broker->port());
    ASSERT_TRUE(device.subscribe("$iothub/twin/res/#"));
    ASSERT_TRUE(device.subscribe("$iothub/methods/POST/#"));
    std::pair<std::string, std::string> message;
    size_t received = 0;
    for (int round = 1; round <= 40; round++) {
        const std::string rid = std::to_string(round);
        std::string answer_prefix;
        if (round % 2 == 1) {
            device.publish("$iothub/twin/PATCH/properties/reported/?$rid=" + rid, "{\"round\":" + rid + "}");
            ASSERT_TRUE(fixture.cloud.wait_reported("SC2-8", static_cast<size_t>(round / 2 + 1))) << round;
            answer_prefix = "$iothub/twin/res/204/?$rid=" + rid + "&";
        } else {
            device.publish("$iothub/twin/GET/?$rid=" + rid, "");
            ASSERT_TRUE(fixture.cloud.wait_twin_requests("SC2-8", round / 2)) << round;
            answer_prefix = "$iothub/twin/res/200/?$rid=" + rid;
        }
        // Not waiting for the method's answer: the device never gives one.
        fixture.cloud.call_method("SC2-8", "ping", "{}", 0);
        ASSERT_TRUE(device.received(received + 2, &message)) << round;
        ASSERT_TRUE(device.received(received + 1, &message));
        EXPECT_EQ(message.first.rfind(answer_prefix, 0), 0u) << round << ": " << message.first;
        received += 2;
    }
    EXPECT_TRUE(fixture.cloud.refusals().empty());
}

// A message that reached a connection which ended without its PUBACK waits again and goes to the
// next one; after the hub's ten deliveries without a PUBACK it is dead-lettered.
TEST(FakeCloudHub, AMessageNotAcknowledgedGoesAgainUpToTenTimes)
{
    Cloud_Fixture fixture;
    ASSERT_TRUE(fixture.started && fixture.connected) << fixture.broker->log();
    ASSERT_TRUE(fixture.enroll("SC2-7"));
    ASSERT_TRUE(fixture.cloud.send_command("SC2-7", "kept"));
    const std::vector<std::string> queued = fixture.cloud.queued("SC2-7");
    ASSERT_EQ(queued.size(), 1u);
    const std::string topic = "devices/SC2-7/messages/devicebound/$.mid=" + queued[0];
    {
        No_Ack_Device device("SC2-7", fixture.broker->port());
        ASSERT_TRUE(device.subscribe());
        EXPECT_EQ(device.take_unacknowledged().rfind(topic, 0), 0u);
    }
    {
        Raw_Device device("SC2-7", fixture.broker->port());
        ASSERT_TRUE(device.subscribe("devices/SC2-7/messages/devicebound/#"));
        std::pair<std::string, std::string> message;
        ASSERT_TRUE(device.received(1, &message));
        EXPECT_EQ(message.first.rfind(topic, 0), 0u) << message.first;
        EXPECT_EQ(message.second, "kept");
        ASSERT_TRUE(fixture.cloud.wait_queue_empty("SC2-7"));
    }
    ASSERT_TRUE(fixture.cloud.send_command("SC2-7", "never acknowledged"));
    for (int delivery = 1; delivery <= 10; delivery++) {
        EXPECT_EQ(fixture.cloud.queued("SC2-7").size(), 1u) << delivery;
        No_Ack_Device device("SC2-7", fixture.broker->port());
        ASSERT_TRUE(device.subscribe()) << delivery;
        ASSERT_NE(device.take_unacknowledged(), "") << delivery;
    }
    EXPECT_TRUE(fixture.cloud.wait_queue_empty("SC2-7")) << "dead-lettered after the tenth delivery";
    EXPECT_TRUE(fixture.cloud.refusals().empty());
}

// The queue's bounds: 50 messages wait for a device and a 51st is refused with the hub's reason
// (taken again once the device has taken the others); a message that waited past its time to live
// never reaches the device.
TEST(FakeCloudHub, TheDeviceQueueHoldsFiftyAndMessagesExpire)
{
    Cloud_Fixture fixture;
    ASSERT_TRUE(fixture.started && fixture.connected) << fixture.broker->log();
    ASSERT_TRUE(fixture.enroll("SC2-7"));
    for (int n = 1; n <= 50; n++) {
        ASSERT_TRUE(fixture.cloud.send_command("SC2-7", "message " + std::to_string(n))) << n;
    }
    EXPECT_FALSE(fixture.cloud.send_command("SC2-7", "message 51"));
    ASSERT_EQ(fixture.cloud.refusals().size(), 1u);
    EXPECT_EQ(fixture.cloud.refusals()[0],
              "SC2-7: a message beyond the device's queue of 50 (403004 DeviceMaximumQueueDepthExceeded)");
    EXPECT_EQ(fixture.cloud.queued("SC2-7").size(), 50u);
    Raw_Device device("SC2-7", fixture.broker->port());
    ASSERT_TRUE(device.subscribe("devices/SC2-7/messages/devicebound/#"));
    std::pair<std::string, std::string> message;
    ASSERT_TRUE(device.received(50, &message));
    EXPECT_EQ(message.second, "message 50");
    ASSERT_TRUE(fixture.cloud.wait_queue_empty("SC2-7"));
    EXPECT_TRUE(fixture.cloud.send_command("SC2-7", "message 51"));
    ASSERT_TRUE(device.received(51, &message));
    EXPECT_EQ(message.second, "message 51");

    Fake_Cloud_Config expiring;
    expiring.message_ttl_ms = 0;
    Cloud_Fixture short_lived(false, expiring);
    ASSERT_TRUE(short_lived.started && short_lived.connected) << short_lived.broker->log();
    ASSERT_TRUE(short_lived.enroll("SC2-8"));
    ASSERT_TRUE(short_lived.cloud.send_command("SC2-8", "too late"));
    EXPECT_TRUE(short_lived.cloud.queued("SC2-8").empty()) << "a message past its time to live still waits";
    Raw_Device late("SC2-8", short_lived.broker->port());
    ASSERT_TRUE(late.subscribe("devices/SC2-8/messages/devicebound/#"));
    ASSERT_TRUE(late.subscribe("$iothub/twin/res/#"));
    // The twin's answer comes after whatever the queue would have given at the subscription.
    ASSERT_TRUE(short_lived.broker->wait_log("fakecloud: subscribed SC2-8 devices/SC2-8/messages/devicebound/#"));
    late.publish("$iothub/twin/GET/?$rid=1", "");
    ASSERT_TRUE(late.received(1, &message));
    EXPECT_EQ(message.first, "$iothub/twin/res/200/?$rid=1");
    EXPECT_TRUE(short_lived.cloud.queued("SC2-8").empty());
}

// A line of the program's output within wait_ms (upper bound), without its newline; false at the
// end of the output or when none came.
class Line_Reader {
public:
    explicit Line_Reader(int fd) : fd_(fd) {}

    bool next(std::string *line, int wait_ms = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                *line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd = {fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got <= 0) {
                return false;
            }
            pending_.append(buffer, static_cast<size_t>(got));
        }
    }

    // Reads lines until one equals the text; the lines read before it go to *skipped.
    bool until(const std::string &text, std::vector<std::string> *skipped = nullptr)
    {
        std::string line;
        while (next(&line)) {
            if (line == text) {
                return true;
            }
            if (skipped != nullptr) {
                skipped->push_back(line);
            }
        }
        return false;
    }

private:
    int fd_;
    std::string pending_;
};

IOTHUBMESSAGE_DISPOSITION_RESULT program_message(IOTHUB_MESSAGE_HANDLE message, void *context)
{
    const unsigned char *bytes = nullptr;
    size_t size = 0;
    IoTHubMessage_GetByteArray(message, &bytes, &size);
    static_cast<Recorder *>(context)->add("command " + std::string(reinterpret_cast<const char *>(bytes), size));
    return IOTHUBMESSAGE_ACCEPTED;
}

void program_status(IOTHUB_CLIENT_CONNECTION_STATUS status, IOTHUB_CLIENT_CONNECTION_STATUS_REASON, void *context)
{
    static_cast<Recorder *>(context)->add(std::string("status ") + IOTHUB_CLIENT_CONNECTION_STATUSStrings(status));
}

// The program for the host run: it maps the board's hub names to its broker and its provisioning
// name to its HTTPS service with its CA, provisions the board's TPM, refuses and prints a login
// without a token, prints what a device sends with its properties and decoded report, and takes
// its control lines.
TEST(FakeCloudProgram, ShowsADevicesMessagesAndTakesControlLines)
{
    TempBoardRoot root;
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execl(FAKECLOUD_PROGRAM, "fakecloud", root.root().c_str(), "--work", root.path("/work").c_str(), "--device-id",
              "SC2-4711", "--tls", "--id-scope", "0ne00A1B2C3", "--id-scope", "0ne00D4E5F6", nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    Line_Reader output(out[0]);
    auto control = [&](const std::string &line) {
        const std::string text = line + "\n";
        return write(in[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    std::string line;
    ASSERT_TRUE(output.next(&line));
    EXPECT_EQ(line.rfind("fakecloud: broker on 127.0.0.1:", 0), 0u) << line;
    std::string tls_line;
    ASSERT_TRUE(output.next(&tls_line));
    EXPECT_EQ(tls_line.rfind("fakecloud: TLS on 127.0.0.1:", 0), 0u) << tls_line;
    const std::string tls_port = tls_line.substr(tls_line.rfind(':') + 1);
    ASSERT_TRUE(output.until("fakecloud: ready"));
    // The hubs over TLS, with the cloud's CA, as the board reaches them on 8883.
    EXPECT_NE(root.read("/etc/hubclient/hosts").find("* 127.0.0.1 " + tls_port + " /etc/hubclient/ca.pem\n"),
              std::string::npos)
        << root.read("/etc/hubclient/hosts");

    EXPECT_NE(root.read("/etc/hubclient/hosts").find("https://* 127.0.0.1 "), std::string::npos);
    EXPECT_EQ(root.read("/etc/hubclient/ca.pem"), root.read("/work/ca/ca.pem"));

    // The board registers its TPM over HTTPS and is assigned the device id of the command line.
    SwtpmProcess tpm(root.root());
    tpm.export_environment();
    hubclient_Set_Time_Scale(10);
    IoTHub_Init();
    ASSERT_EQ(prov_dev_security_init(SECURE_DEVICE_TYPE_TPM), 0);
    Recorder recorder;
    // One registration under the ID scope: what its callback got.
    auto register_under = [&recorder](const char *scope) {
        const size_t before = recorder.with_prefix("registered").size();
        PROV_DEVICE_HANDLE registration =
            Prov_Device_Create("global.azure-devices-provisioning.net", scope, Prov_Device_AMQP_Protocol);
        if (registration == nullptr ||
            Prov_Device_Register_Device(
                registration,
                [](PROV_DEVICE_RESULT result, const char *, const char *device, void *context) {
                    static_cast<Recorder *>(context)->add(std::string("registered ") +
                                                          PROV_DEVICE_RESULTStrings(result) + " " +
                                                          (device != nullptr ? device : "null"));
                },
                &recorder, nullptr, nullptr) != PROV_DEVICE_RESULT_OK ||
            !recorder.wait_count("registered", before + 1)) {
            Prov_Device_Destroy(registration);
            return std::string("no result");
        }
        Prov_Device_Destroy(registration);
        return recorder.with_prefix("registered")[before];
    };
    EXPECT_EQ(register_under("0ne00A1B2C3"), "registered PROV_DEVICE_RESULT_OK SC2-4711");
    const std::string registration_id = board_identity().registration_id;
    EXPECT_TRUE(output.until("registration " + registration_id +
                             ": assigned as SC2-4711 on vorlund-hub.azure-devices.net with a hub key of its own"));
    // An ID scope the service does not have is refused, with the reason printed.
    EXPECT_EQ(register_under("0ne00ABCDEF"), "registered PROV_DEVICE_RESULT_UNAUTHORIZED null");
    EXPECT_TRUE(output.until("registration " + registration_id + ": unknown ID scope 0ne00ABCDEF, refused 401"));

    // A login without a token is refused, and the refusal printed.
    Raw_Device anonymous("SC2-4711", std::stoi(line.substr(line.rfind(':') + 1)), false);
    EXPECT_TRUE(output.until("fakecloud: refused SC2-4711: no user name (an anonymous login)"));

    IOTHUB_DEVICE_CLIENT_HANDLE client =
        IoTHubDeviceClient_CreateFromDeviceAuth("vorlund-hub.azure-devices.net", "SC2-4711", MQTT_Protocol);
    ASSERT_NE(client, nullptr);
    IoTHubDeviceClient_SetConnectionStatusCallback(client, program_status, &recorder);
    IoTHubDeviceClient_SetMessageCallback(client, program_message, &recorder);
    ASSERT_TRUE(recorder.wait_event("status IOTHUB_CLIENT_CONNECTION_AUTHENTICATED"));
    IOTHUB_MESSAGE_HANDLE message = IoTHubMessage_CreateFromString("{\"data\": \"{\\\"Hours\\\":12}\"}");
    IoTHubMessage_SetProperty(message, "version", "v2");
    IoTHubMessage_SetProperty(message, "type", "recorded");
    IoTHubMessage_SetProperty(message, "stage", "dev");
    ASSERT_EQ(IoTHubDeviceClient_SendEventAsync(client, message, nullptr, nullptr), IOTHUB_CLIENT_OK);
    IoTHubMessage_Destroy(message);
    std::vector<std::string> before;
    EXPECT_TRUE(output.until("SC2-4711: message [version=v2 type=recorded stage=dev] {\"Hours\":12}", &before));

    ASSERT_TRUE(control("# a comment"));
    ASSERT_TRUE(control("command SC2-4711 {\"command\":\"TEST\"}"));
    EXPECT_TRUE(output.until("fakecloud: command SC2-4711 {\"command\":\"TEST\"}: ok"));
    EXPECT_TRUE(recorder.wait_event("command {\"command\":\"TEST\"}"));
    ASSERT_TRUE(control("silent maybe"));
    EXPECT_TRUE(output.until("fakecloud: silent maybe: expected on or off"));
    ASSERT_TRUE(control("desire SC2-4711 [1]"));
    EXPECT_TRUE(output.until("fakecloud: desire SC2-4711 [1]: expected a JSON object"));
    ASSERT_TRUE(control("twin SC2-4711"));
    EXPECT_TRUE(output.until("SC2-4711: twin {\"desired\":{\"$version\":1},\"reported\":{\"$version\":1}}"));
    ASSERT_TRUE(control("fly away"));
    EXPECT_TRUE(output.until("fakecloud: fly away: unknown action"));
    IoTHubDeviceClient_Destroy(client);
    prov_dev_security_deinit();
    IoTHub_Deinit();
    unsetenv("BOARD_TPM_TCTI");

    ASSERT_TRUE(control("quit"));
    EXPECT_TRUE(output.until("fakecloud: quit: ok"));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(in[1]);
    close(out[0]);
    // The broker's output is kept in the work folder.
    const std::string log = root.read("/work/mosquitto.log");
    EXPECT_NE(log.find("running"), std::string::npos) << log;
    // The device client came in on the TLS listener.
    EXPECT_NE(log.find(" on port " + tls_port + "."), std::string::npos) << log;
}

// A board folder whose "/etc" leads elsewhere gets no host map written through it.
TEST(FakeCloudProgram, NoHostMapThroughALink)
{
    TempBoardRoot root;
    TempBoardRoot elsewhere;
    make_dirs(elsewhere.path("/etc"));
    ASSERT_EQ(symlink(elsewhere.path("/etc").c_str(), root.path("/etc").c_str()), 0);
    EXPECT_FALSE(hub_Map_Hosts(root.root(), 1883));
    EXPECT_FALSE(elsewhere.exists("/etc/hubclient/hosts"));
    EXPECT_FALSE(elsewhere.exists("/etc/hubclient"));
}

} // namespace
