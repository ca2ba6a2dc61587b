// The fake cloud: the hub's and the provisioning service's side of our hub client, for tests and
// host runs. It connects to the same broker as the devices (Mqtt_Broker, with the fake hub's
// plugin that logs devices in, tells it who sent a request and lets it answer one client) as the
// broker's cloud client, and serves provisioning over HTTPS (https_server.h) with its test CA.
//
// What it does:
// - Records every device-to-cloud message ("devices/<id>/messages/events/<property bag>") with its
//   device, its properties in topic order (URL-decoded) and its body; the report inside a body
//   {"data": "<text>"} is taken out: base64 and zlib decoded when the property "compressed" is
//   "true", else with each \" back to ".
// - Keeps a twin per device: desired properties with "$version" (1 at first, one up at every
//   desired patch it sends) and reported properties merged from the device's patches (JSON merge
//   patch) with a "$version" one up at every patch it takes. It answers twin requests with the
//   full twin {"desired": ..., "reported": ...} (status 200) and reported patches with 204 and the
//   new version, or with the status set by refuse_reported. A patch that breaks the hub's rules
//   for twins is answered 400 with the reason (also among the refusals) and not taken: not a JSON
//   object, an array, a string over 4 KB, a key over 1 KB or holding '.', '$', a blank or a
//   control character, objects nested deeper than 10, reported properties over 32 KB.
// - Sends desired patches and direct-method calls (whose answer it waits for), and keeps
//   cloud-to-device messages as the hub does: each device has a queue of at most 50 messages (a
//   51st is refused, "DeviceMaximumQueueDepthExceeded"); a message waits there while the device is
//   away or not subscribed to "devices/<id>/messages/devicebound/#" and goes to it, in order, with
//   the hub's "$.mid" and "$.to" beside the caller's properties, at QoS 1 as soon as it is; the
//   device's PUBACK completes it (a device over MQTT can neither reject nor abandon one). A
//   message whose connection ends before its PUBACK waits again and goes at the next
//   subscription, up to the hub's maximum delivery count (10) after which it is dead-lettered; one
//   that waits past its time to live (the hub's default, one hour) expires. The broker's log
//   (Broker_Lines) tells the cloud of connections, subscriptions, each PUBLISH the broker sends
//   and each PUBACK it gets.
// - Answers provisioning as the service's REST API does for TPM attestation (api-version
//   "2019-03-31" required):
//   The ID scope must be one of the configuration's, else 401 (the service's "Unauthorized",
//   the reason printed). PUT /<ID scope>/registrations/<registration id>/register with
//   {"registrationId": <id>, "tpm": {"endorsementKey": <base64>, "storageRootKey": <base64>}}: the
//   registration id must be the URL's and belong to the endorsement key (the lower-case base32,
//   without padding, of the SHA-256 of the key's bytes), both keys must be storage keys it can wrap
//   for (tpmwrap.h), else 400 (401 for an id that is not the key's). Without an Authorization
//   header it answers 401 {"authenticationKey": <base64>, "keyName": <the configuration's key
//   name>}: the registration key (32 random bytes made at the registration's first challenge and
//   kept for it), wrapped for the endorsement key of the registration's enrollment (enroll_tpm; the
//   one sent when there is none) and the storage root key sent. With "Authorization:
//   SharedAccessSignature sr=<ID scope>%2Fregistrations%2F<id>&sig=...&se=...&skn=<key name>"
//   signed with that key and not expired, it answers 202 {"operationId", "status": "assigning"}
//   with Retry-After 1; any other authorization is 401. GET /<ID scope>/registrations/<id>/
//   operations/<operation id> with the same authorization answers 200 {"operationId", "status",
//   "registrationState"}: "assigned" with the hub's name, a device id from its configuration (the
//   registration id when none is set) and "tpm": {"authenticationKey": <base64>}, the hub key
//   (32 random bytes of the registration's, never its registration key) wrapped as the challenge's
//   key is; or the status set by set_registration_status ("disabled", "failed" ...). An assigned
//   device is written into the broker's device registry with its hub key, so that it may log in
//   to the hub with tokens of that key only. With set_hub_key(false) an assignment hands out no
//   key ("tpm" left out) and the device logs in with its registration key.
// - Records every device login the hub accepted, with its keep-alive and its token's expiry.
// - Counts everything the hub refused, with its reason ("refused <client id>: <reason>"): the
//   logins, publishes and subscriptions the broker's plugin refused, the messages it did not
//   deliver to a client that had not subscribed to them, and the reported patches refused.
// - Fault switches: refuse provisioning with a status code, stay silent (no answer to any
//   provisioning or twin request), refuse reported patches with a status, drop a device's
//   connection, refuse every device's login.
//
// Every arrival and action is also told, as one line, to the printer (the program prints them).
//
// Threads: libmosquitto's network thread of the cloud's connection runs the handlers, the web
// server's connection threads the provisioning requests, the broker's reader thread the log lines;
// every call may come from any thread. One mutex guards the records and switches; it is not held
// while the printer runs or while waiting. A second one, taken before it, keeps the hand-over of
// queued messages to the broker in queue order.
// Waits are upper bounds in real milliseconds. The device keys are secrets: they go only into the
// registry file (mode 0600) and the wrapped key, never into a printed line.
#pragma once

#include "https_server.h"
#include "hub_topics.h"
#include "mqtt_broker.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

struct Fake_Cloud_Config {
    std::string hub_host = "vorlund-hub.azure-devices.net"; // assigned by provisioning
    std::string device_id;                                   // assigned; empty: the registration id
    int message_ttl_ms = 3600 * 1000;                        // of a cloud-to-device message
    // The provisioning service's ID scopes (by default those the tests' endpoint files name) and
    // the key name of its challenges.
    std::set<std::string> id_scopes = {"0ne00ABCDEF", "0ne0000000A", "0ne0000000B"};
    std::string key_name = "registration";
};

struct Cloud_Message {
    std::string device;
    Hub_Properties properties; // the application's
    Hub_Properties system;     // the hub's ("$.mid", "$.cid", "$.ct", "$.ce"), in topic order
    std::string body;
    std::string data; // the report taken out of the body (the body itself when it has no "data")
    bool decoded = false;

    // The property's value (an application or system property); "" when missing.
    std::string property(const std::string &name) const;
};

struct Cloud_Registration {
    std::string registration_id;
    std::string endorsement_key;  // base64, as sent
    std::string storage_root_key; // base64, as sent
    bool key_matches = false;     // the registration id belongs to the endorsement key
    bool signed_request = false;  // the request carried a valid token
    int status = 0;               // what the request was answered; 0: not answered
    std::string device_id;        // assigned
    bool hub_key_given = false;   // the assignment handed out a hub key
};

// A device's login the hub accepted: its keep-alive (seconds) and its token's expiry (seconds since
// the epoch).
struct Cloud_Login {
    std::string device;
    int keep_alive = 0;
    long long expiry = 0;
};

struct Method_Answer {
    bool answered = false;
    int status = 0;
    std::string payload;
};

class Fake_Cloud {
public:
    explicit Fake_Cloud(const Fake_Cloud_Config &config = Fake_Cloud_Config());
    ~Fake_Cloud();
    Fake_Cloud(const Fake_Cloud &) = delete;
    Fake_Cloud &operator=(const Fake_Cloud &) = delete;

    // Connects to the broker (with its secret) and subscribes; true once subscribed (within
    // wait_ms). After a broker restart the cloud connects again by itself; wait_ready waits for
    // that. Devices assigned from then on go into the broker's registry.
    bool connect(const Mqtt_Broker &broker, int wait_ms = 20000);
    bool wait_ready(int wait_ms = 20000);
    void set_printer(std::function<void(const std::string &)> printer);

    std::vector<Cloud_Message> messages() const;
    bool wait_messages(size_t count, int wait_ms = 20000) const;

    // Cloud-to-device, with the hub's "$.mid" and "$.to" (a "$." property of the caller's replaces
    // or joins them) and the application properties, then those named in nulls with a null value:
    // queued for the device (false when its queue is full, a refusal with the reason).
    bool send_command(const std::string &device, const std::string &body, const Hub_Properties &properties = {},
                      const std::vector<std::string> &nulls = {});
    // The "$.mid" of the device's messages not completed yet, in queue order; waits until none is
    // left (all completed, expired or dead-lettered).
    std::vector<std::string> queued(const std::string &device) const;
    bool wait_queue_empty(const std::string &device, int wait_ms = 20000) const;
    // Waits until the device's messages not completed yet are these, in this order.
    bool wait_queued(const std::string &device, const std::vector<std::string> &mids, int wait_ms = 20000) const;
    // Desired patch: merged into the twin's desired properties and sent with the new "$version",
    // which it returns (-1 when it could not be sent).
    int desire(const std::string &device, const nlohmann::json &patch);
    Method_Answer call_method(const std::string &device, const std::string &name, const std::string &payload,
                              int wait_ms = 20000);

    // The twin as a device's request would get it; its reported patches and twin requests so far.
    nlohmann::json twin(const std::string &device) const;
    std::vector<std::string> reported_patches(const std::string &device) const;
    int twin_requests(const std::string &device) const;
    // Waits until the device's reported patches (or twin requests) reach the count.
    bool wait_reported(const std::string &device, size_t count, int wait_ms = 20000) const;
    bool wait_twin_requests(const std::string &device, int count, int wait_ms = 20000) const;

    // Serves provisioning on a loopback port over TLS with an identity of the CA; the port, 0 when it
    // does not start.
    int start_provisioning(const Test_Ca &ca);
    int provisioning_port() const;

    std::vector<Cloud_Registration> registrations() const;
    bool wait_registrations(size_t count, int wait_ms = 20000) const;

    // An individual enrollment: registrations of the id are wrapped for this endorsement key
    // (base64 of its TPM2B_PUBLIC) whatever key they send; "" ends it.
    void enroll_tpm(const std::string &registration_id, const std::string &endorsement_key);
    // A device made in the hub with its key (bytes), as an operator makes one with a symmetric key:
    // written into the registry at once.
    void add_device(const std::string &device_id, const std::string &key);

    // The keys (bytes) of a registration and of a device in the hub's registry; "" when none.
    std::string registration_key(const std::string &registration_id) const;
    std::string hub_key(const std::string &device_id) const;

    // The device logins the hub accepted, in their order.
    std::vector<Cloud_Login> logins() const;
    bool wait_logins(size_t count, int wait_ms = 20000) const;

    // What the hub refused, each "<client id>: <reason>", in their order.
    std::vector<std::string> refusals() const;
    bool wait_refusals(size_t count, int wait_ms = 20000) const;

    // Fault switches.
    void refuse_provisioning(int status);                 // every PUT answered so; 0: accept again
    void set_registration_status(const std::string &status); // "assigned" (default), "disabled", "failed" ...
    void set_hub_key(bool given); // assignments hand out a hub key (default) or none
    void set_silent(bool silent); // provisioning requests held (up to 2 min), twin requests unanswered
    // Reported patches answered with the status (0: take them again, 204), the next count of
    // them only when count is not negative.
    void refuse_reported(int status, int count = -1);
    bool drop_device(const std::string &device);
    // The hub refuses every device's login ("the device ... is not registered") while on, also of
    // devices that provisioning assigns meanwhile; off: their keys are taken again.
    void refuse_logins(bool refusing);

private:
    struct Twin {
        nlohmann::json desired = {{"$version", 1}};
        nlohmann::json reported = {{"$version", 1}};
        std::vector<std::string> patches;
        int requests = 0;
    };

    // A cloud-to-device message in a device's queue.
    struct Queued {
        std::string mid;
        std::string topic; // "devices/<id>/messages/devicebound/<properties>"
        std::string body;
        std::chrono::steady_clock::time_point expiry;
        int deliveries = 0;    // connections it went out on without a PUBACK
        bool handed = false;   // given to the broker, not sent yet
        int packet_id = -1;    // the broker's, once sent to the connection; -1: waiting
    };
    struct Device_Queue {
        std::vector<Queued> messages;
        bool subscribed = false;
    };

    static void connect_callback(mosquitto *, void *self, int rc);
    static void subscribe_callback(mosquitto *, void *self, int mid, int count, const int *granted);
    static void disconnect_callback(mosquitto *, void *self, int rc);
    static void message_callback(mosquitto *, void *self, const mosquitto_message *message);

    void received(const std::string &topic, const std::string &payload);
    void device_message(const std::string &topic, const std::string &payload);
    void device_request(const std::string &client, const std::string &topic, const std::string &payload);
    Http_Response provisioning(const Http_Request &request);
    Http_Response register_device(const std::string &scope, const std::string &registration_id,
                                  const Http_Request &request);
    Http_Response operation_status(const std::string &scope, const std::string &registration_id,
                                   const std::string &operation, const Http_Request &request);
    // Holds a provisioning answer while the cloud is silent; false when it must go unanswered.
    bool hold_while_silent();
    std::string token_refusal_locked(const std::string &scope, const std::string &registration_id,
                                     const std::string &authorization) const;
    std::string device_key_locked(const std::string &registration_id);
    std::string hub_key_locked(const std::string &registration_id);
    // The key wrapped for the registration's TPM (its enrollment's endorsement key, else the one
    // sent, and the storage root key sent, each base64); false with the reason.
    bool wrap_locked(const std::string &registration_id, const std::string &endorsement_key,
                     const std::string &storage_root_key, const std::string &key, std::string *wrapped,
                     std::string *error) const;
    bool write_registry_locked() const;
    void answer(const std::string &client, const std::string &topic, const std::string &payload);
    void broker_line(const std::string &line);
    // Takes the device's connection as ended: what went out without a PUBACK waits again.
    void connection_ended_locked(const std::string &device, std::vector<std::string> *printed);
    // Hands the waiting messages of a subscribed device to the broker, in order.
    void deliver(const std::string &device);
    void expire_locked(const std::string &device, std::vector<std::string> *printed);
    void print(const std::string &line);
    template <class Predicate> bool wait(int wait_ms, Predicate predicate) const;

    Fake_Cloud_Config config_;
    mosquitto *mosq_ = nullptr;
    std::function<void(const std::string &)> printer_;
    std::unique_ptr<Https_Server> provisioning_server_;
    std::shared_ptr<Broker_Lines> broker_lines_;
    std::mutex delivery_mutex_; // taken before mutex_

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool ready_ = false;
    int pending_subscriptions_ = 0;
    std::vector<Cloud_Message> messages_;
    std::map<std::string, Twin> twins_;
    std::map<std::string, Device_Queue> queues_; // by device id
    std::map<std::string, Method_Answer> method_answers_; // by request id
    std::vector<Cloud_Registration> registrations_;
    std::map<std::string, size_t> operations_;          // operation id -> registration index
    std::map<std::string, std::string> enrollments_;    // registration id -> endorsement key (base64)
    std::map<std::string, std::string> registration_keys_; // registration id -> registration key (bytes)
    std::map<std::string, std::string> hub_keys_;          // registration id -> hub key (bytes)
    std::map<std::string, std::string> device_keys_;    // device id -> key (bytes): the hub's registry
    std::string registry_file_;
    std::vector<std::string> refusals_;
    std::vector<Cloud_Login> logins_;
    bool stopping_ = false;
    uint64_t next_id_ = 0;
    int provisioning_refusal_ = 0;
    std::string registration_status_ = "assigned";
    bool hub_key_given_ = true;
    bool hub_refusing_ = false;
    bool silent_ = false;
    int reported_refusal_ = 0;
    int reported_refusals_left_ = -1; // negative: no end
};

// Standard base64 (RFC 4648) to bytes; false for text that is not base64.
bool fakecloud_Base64_Decode(const std::string &text, std::string *bytes);
// zlib stream (RFC 1950) to bytes; false when it does not inflate whole.
bool fakecloud_Inflate(const std::string &stream, std::string *bytes);
// The registration id that belongs to an endorsement key (its bytes).
std::string fakecloud_Registration_Id(const std::string &endorsement_key_bytes);
