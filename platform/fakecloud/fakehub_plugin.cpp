// The fake hub's part inside the broker: a mosquitto plugin that gives the fake cloud what the
// hub knows by its connections, which a plain broker does not, and logs devices in as the hub
// does.
//
// Logins (MQTT CONNECT), as the hub's public MQTT page asks them of a device:
// - user name "<hub host>/<device id>/?api-version=<version>" (more query items may follow);
// - client identity: the device id of the user name;
// - password: a shared access signature "SharedAccessSignature sr=<resource>&sig=<signature>&
//   se=<expiry>" (items in any order, no key name) whose resource, URL-decoded, is
//   "<hub host>/devices/<device id>" of the user name, whose expiry (seconds since the epoch) is
//   still ahead, and whose signature is the base64 HMAC-SHA256, with the device's key, of the
//   resource as sent, a line feed and the expiry;
// - the device's key is its line "<device id> <base64 key>" in the device registry file (option
//   "registry"), which the fake cloud writes as provisioning assigns devices; it is read at every
//   login;
// - a keep-alive of at most 1177 s (the hub's longest).
// The fake cloud itself logs in with its client id (option "cloud_id", default "fakecloud") as
// user name and the secret of the option "cloud_secret" as password. Every other login is refused
// (CONNACK "not authorised"), and the refusal is told: the broker's log gets
// "fakecloud: refused <client id>: <reason>", and the fake cloud gets the reason as the payload of
// "$fakehub/refused/<client id>", delivered to it alone (kept in its session while it is away).
//
// What the hub takes of a connected device, as its public MQTT page states it; each refusal is
// told as a login's is:
// - no publish with QoS 2: the connection is closed;
// - at most 5 subscriptions at a time (a sixth is refused in the SUBACK, 0x80);
// - a device-to-cloud message whose properties (names and values, URL-decoded) are not all
//   printable ASCII, or whose body and properties together exceed 256 KB: the connection is
//   closed and the message goes nowhere;
// - what the cloud sends one client (twin answers, desired patches, method calls) reaches it only
//   through a subscription of its own that matches the topic; else it is dropped and told. A twin
//   answer to a request whose connection has ended (the device left, or logged in again) is lost
//   without a refusal, as the hub answers on the connection that asked.
// A client's subscriptions are forgotten when it connects and when it goes (devices use clean
// sessions).
//
// What the fake cloud needs to keep cloud-to-device messages as the hub does (queued while the
// device is away, delivered when it subscribes, completed by its PUBACK) goes into the broker's
// log, where it falls in order among the broker's own lines of what it sends and what it is
// acknowledged: "fakecloud: login <client id> keep-alive <seconds> expiry <the token's se>" and then
// "fakecloud: connected <client id>" at a device's login, "fakecloud: gone <client
// id>" when that connection ends (not when an older connection of the same id, taken over, ends),
// "fakecloud: subscribed <client id> <filter>" and "fakecloud: unsubscribed <client id> <filter>"
// (client ids percent-encoded as below). The broker tells a plugin of no acknowledgement, so the
// fake cloud reads those lines from the log (mqtt_broker.h).
//
// Routing: a device's requests on the hub's per-connection topics ("$iothub/..." twin, method
// answers) carry no device identity. The plugin moves each of them to
// "$fakehub/from/<client id>/<topic>", where the fake cloud (subscribed to "$fakehub/from/#")
// sees who sent it. The other way, the fake cloud publishes "$fakehub/to/<client id>/<topic>" and
// the plugin hands <topic> to that one client only (if it subscribed, see above), and
// "$fakehub/kick/<client id>" drops that client's connection; these routing messages themselves
// are refused (acknowledged, never delivered), so no subscriber sees what the cloud sends a device.
// The client id in these topics is percent-encoded ("/", "+", "#", "%", "$" and bytes outside
// printable ASCII as "%XX"). Only the cloud may address devices; anything a device publishes under
// "$fakehub/" is refused likewise. Device-to-cloud and cloud-to-device topics ("devices/<id>/...")
// pass unchanged; a device may read and write only its own (see on_acl_check).
//
// Configuration: "plugin <path of this library>", "plugin_opt_cloud_id <id>",
// "plugin_opt_cloud_secret <text>", "plugin_opt_registry <file>". It runs on the broker's one
// thread and keeps only the options. Built without the sanitizers of the test build, since the
// broker that loads it is not.
#include "twin_answers.h"

#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

mosquitto_plugin_id_t *plugin_id = nullptr;
std::string cloud_id = "fakecloud";
std::string cloud_secret;
std::string registry_file;

const char *const FROM = "$fakehub/from/";
const char *const TO = "$fakehub/to/";
const char *const KICK = "$fakehub/kick/";
const char *const REFUSED = "$fakehub/refused/";
const char *const TOKEN_PREFIX = "SharedAccessSignature ";
const size_t SUBSCRIPTION_LIMIT = 5;
const size_t MESSAGE_LIMIT = 256 * 1024;
const int LONGEST_KEEP_ALIVE_S = 1177;

// Which connection each device's open twin requests came on.
Twin_Answers twin_answers;
// The topic filters each connected client subscribed to, by client id.
std::map<std::string, std::set<std::string>> subscriptions;
// Each logged-in device's current connection, by client id.
std::map<std::string, const mosquitto *> connections;

bool starts_with(const std::string &text, const char *prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string encode(const std::string &text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c <= ' ' || c >= 127 || c == '/' || c == '+' || c == '#' || c == '%' || c == '$') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hex(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::string decode(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string lower(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The base64 text of the HMAC-SHA256 of the data with the key given in base64; "" when the key is
// not base64.
std::string signature(const std::string &key_base64, const std::string &data)
{
    std::string key(key_base64.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&key[0]),
                                       reinterpret_cast<const unsigned char *>(key_base64.data()),
                                       static_cast<int>(key_base64.size()));
    if (key_base64.empty() || length < 0) {
        return "";
    }
    size_t padding = 0;
    for (size_t i = key_base64.size(); i > 0 && key_base64[i - 1] == '='; i--) {
        padding++;
    }
    key.resize(static_cast<size_t>(length) - padding);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest, &digest_length) == nullptr) {
        return "";
    }
    std::string text(4 * ((digest_length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]), digest,
                                        static_cast<int>(digest_length));
    text.resize(static_cast<size_t>(written));
    return text;
}

// The device's key (base64) from the registry; "" when the device is not there.
std::string device_key(const std::string &device)
{
    std::ifstream file(registry_file);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string id, key;
        if (fields >> id >> key && id == device) {
            return key;
        }
    }
    return "";
}

// Whether the MQTT topic filter (with "+" and "#") matches the topic; a filter beginning with a
// wildcard never matches a topic beginning with "$".
bool filter_matches(const std::string &filter, const std::string &topic)
{
    if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) {
        return false;
    }
    size_t f = 0;
    size_t t = 0;
    for (;;) {
        const size_t f_end = filter.find('/', f);
        const size_t t_end = topic.find('/', t);
        const std::string level = filter.substr(f, f_end == std::string::npos ? std::string::npos : f_end - f);
        if (level == "#") {
            return true;
        }
        if (t > topic.size()) {
            return false;
        }
        const std::string part = topic.substr(t, t_end == std::string::npos ? std::string::npos : t_end - t);
        if (level != "+" && level != part) {
            return false;
        }
        if (f_end == std::string::npos || t_end == std::string::npos) {
            // Both end here, or the filter goes on with "/#" (which takes the parent level too).
            return f_end == std::string::npos ? t_end == std::string::npos : filter.substr(f_end) == "/#";
        }
        f = f_end + 1;
        t = t_end + 1;
    }
}

bool subscribed_to(const std::string &client, const std::string &topic)
{
    const auto found = subscriptions.find(client);
    if (found == subscriptions.end()) {
        return false;
    }
    for (const std::string &filter : found->second) {
        if (filter_matches(filter, topic)) {
            return true;
        }
    }
    return false;
}

// Why the hub does not take the device-to-cloud message (its topic's property bag and body);
// "" when it does.
std::string event_refusal(const std::string &bag, uint32_t body_size)
{
    size_t size = body_size;
    std::istringstream items(bag);
    std::string item;
    while (std::getline(items, item, '&')) {
        const size_t equals = item.find('=');
        const std::string name = decode(item.substr(0, equals));
        const std::string value = equals == std::string::npos ? "" : decode(item.substr(equals + 1));
        for (const std::string *text : {&name, &value}) {
            for (unsigned char c : *text) {
                if (c < 0x20 || c > 0x7E) {
                    return "the property \"" + encode(name) + "\" is not printable ASCII";
                }
            }
        }
        size += name.size() + value.size();
    }
    if (size > MESSAGE_LIMIT) {
        return "the message takes " + std::to_string(size) + " bytes with its properties, more than 256 KB";
    }
    return "";
}

// Why a device may not log in; "" when it may.
std::string login_refusal(const std::string &client, const char *username, const char *password, int keep_alive)
{
    if (username == nullptr || *username == '\0') {
        return "no user name (an anonymous login)";
    }
    // <hub>/<device>/?api-version=<version>[&...]
    const std::string user = username;
    const size_t first = user.find('/');
    const size_t second = first == std::string::npos ? std::string::npos : user.find('/', first + 1);
    const std::string hub = first == std::string::npos ? "" : user.substr(0, first);
    const std::string device = second == std::string::npos ? "" : user.substr(first + 1, second - first - 1);
    const std::string query = second == std::string::npos ? "" : user.substr(second + 1);
    const size_t version = query.find("api-version=");
    const bool version_given = starts_with(query, "?") && version != std::string::npos &&
                               (version == 1 || query[version - 1] == '&') &&
                               version + 12 < query.size() && query[version + 12] != '&';
    if (hub.empty() || device.empty() || !version_given) {
        return "the user name \"" + user + "\" is not of the form <hub>/<device id>/?api-version=<version>";
    }
    if (client != device) {
        return "the client id is not the device id \"" + device + "\" of the user name";
    }
    if (password == nullptr || *password == '\0') {
        return "no password (a shared access signature)";
    }
    const std::string token = password;
    if (!starts_with(token, TOKEN_PREFIX)) {
        return "the password is not a shared access signature";
    }
    std::string sr, sig, se, skn;
    std::istringstream items(token.substr(std::strlen(TOKEN_PREFIX)));
    std::string item;
    while (std::getline(items, item, '&')) {
        const size_t equals = item.find('=');
        const std::string name = item.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        if (name == "sr") {
            sr = value;
        } else if (name == "sig") {
            sig = value;
        } else if (name == "se") {
            se = value;
        } else if (name == "skn") {
            skn = value;
        }
    }
    if (sr.empty() || sig.empty() || se.empty()) {
        return "the token lacks sr, sig or se";
    }
    if (!skn.empty()) {
        return "the token names a policy (skn), not the device";
    }
    const std::string resource = decode(sr);
    const size_t slash = resource.find('/');
    if (slash == std::string::npos || lower(resource.substr(0, slash)) != lower(hub) ||
        resource.substr(slash) != "/devices/" + device) {
        return "the token's resource \"" + resource + "\" is not " + hub + "/devices/" + device;
    }
    char *end = nullptr;
    const long long expiry = std::strtoll(se.c_str(), &end, 10);
    if (*end != '\0' || expiry <= 0) {
        return "the token's expiry \"" + se + "\" is not a time";
    }
    if (expiry <= static_cast<long long>(std::time(nullptr))) {
        return "the token expired at " + se;
    }
    const std::string key = device_key(device);
    if (key.empty()) {
        return "the device \"" + device + "\" is not registered";
    }
    const std::string expected = signature(key, sr + "\n" + se);
    if (expected.empty() || decode(sig) != expected) {
        return "the token's signature is not made with the device's key";
    }
    if (keep_alive > LONGEST_KEEP_ALIVE_S) {
        return "a keep-alive of " + std::to_string(keep_alive) + " s, above the hub's " +
               std::to_string(LONGEST_KEEP_ALIVE_S) + " s";
    }
    return "";
}

// The expiry item (se) of an accepted login's token, as sent.
std::string token_expiry(const char *password)
{
    std::istringstream items(std::string(password).substr(std::strlen(TOKEN_PREFIX)));
    std::string item;
    while (std::getline(items, item, '&')) {
        if (item.compare(0, 3, "se=") == 0) {
            return item.substr(3);
        }
    }
    return "";
}

void refuse(const std::string &client, const std::string &reason)
{
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "fakecloud: refused %s: %s", client.c_str(), reason.c_str());
    mosquitto_broker_publish_copy(cloud_id.c_str(), (REFUSED + encode(client)).c_str(),
                                  static_cast<int>(reason.size()), reason.data(), 1, false, nullptr);
}

int on_basic_auth(int, void *event_data, void *)
{
    auto *login = static_cast<mosquitto_evt_basic_auth *>(event_data);
    const char *id = mosquitto_client_id(login->client);
    const std::string client = id != nullptr ? id : "";
    std::string reason;
    if (client == cloud_id) {
        const bool cloud = login->username != nullptr && login->username == cloud_id && login->password != nullptr &&
                           !cloud_secret.empty() && login->password == cloud_secret;
        reason = cloud ? "" : "the fake cloud's own client id without its secret";
    } else {
        reason = login_refusal(client, login->username, login->password, mosquitto_client_keepalive(login->client));
    }
    if (reason.empty()) {
        subscriptions.erase(client);
        if (client != cloud_id) {
            connections[client] = login->client;
            twin_answers.login(client);
            mosquitto_log_printf(MOSQ_LOG_INFO, "fakecloud: login %s keep-alive %d expiry %s", encode(client).c_str(),
                                 mosquitto_client_keepalive(login->client), token_expiry(login->password).c_str());
            mosquitto_log_printf(MOSQ_LOG_INFO, "fakecloud: connected %s", encode(client).c_str());
        }
        return MOSQ_ERR_SUCCESS;
    }
    refuse(client, reason);
    return MOSQ_ERR_AUTH;
}

int on_disconnect(int, void *event_data, void *)
{
    auto *gone = static_cast<mosquitto_evt_disconnect *>(event_data);
    const char *id = mosquitto_client_id(gone->client);
    if (id == nullptr) {
        return MOSQ_ERR_SUCCESS;
    }
    // A connection taken over by a newer login of the same id, or one refused at its login, leaves
    // the current connection's subscriptions alone.
    const auto current = connections.find(id);
    if (current != connections.end() && current->second == gone->client) {
        connections.erase(current);
        subscriptions.erase(id);
        twin_answers.gone(id);
        mosquitto_log_printf(MOSQ_LOG_INFO, "fakecloud: gone %s", encode(id).c_str());
    } else if (id == cloud_id) {
        subscriptions.erase(id);
    }
    return MOSQ_ERR_SUCCESS;
}

void retopic(mosquitto_evt_message *message, const std::string &topic)
{
    char *copy = mosquitto_strdup(topic.c_str());
    if (copy != nullptr) {
        mosquitto_free(message->topic);
        message->topic = copy;
    }
}

int on_message(int, void *event_data, void *)
{
    auto *message = static_cast<mosquitto_evt_message *>(event_data);
    const char *id = mosquitto_client_id(message->client);
    const std::string client = id != nullptr ? id : "";
    const std::string topic = message->topic != nullptr ? message->topic : "";
    if (client != cloud_id && message->qos > 1) {
        refuse(client, "a publish with QoS 2 on " + topic + " (the hub takes QoS 0 and 1); connection closed");
        return MOSQ_ERR_PROTOCOL; // the broker closes the connection
    }
    if (client != cloud_id && starts_with(topic, ("devices/" + client + "/messages/events/").c_str())) {
        const std::string reason =
            event_refusal(topic.substr(("devices/" + client + "/messages/events/").size()), message->payloadlen);
        if (!reason.empty()) {
            refuse(client, reason + "; connection closed");
            return MOSQ_ERR_PROTOCOL;
        }
    }
    if (client == cloud_id && starts_with(topic, TO)) {
        const std::string rest = topic.substr(std::strlen(TO));
        const size_t slash = rest.find('/');
        if (slash != std::string::npos) {
            const std::string target = decode(rest.substr(0, slash));
            const std::string inner = rest.substr(slash + 1);
            if (twin_answers.lost(target, inner)) {
                mosquitto_log_printf(MOSQ_LOG_INFO, "fakecloud: lost %s %s: the connection that asked has ended",
                                     encode(target).c_str(), inner.c_str());
            } else if (!subscribed_to(target, inner)) {
                const size_t query = inner.find('?');
                refuse(target, "not delivered " + inner.substr(0, query) + " (not subscribed to it)");
            } else {
                mosquitto_broker_publish_copy(target.c_str(), inner.c_str(), static_cast<int>(message->payloadlen),
                                              message->payload, message->qos, false, nullptr);
            }
        }
        return MOSQ_ERR_ACL_DENIED; // handed over: the routing message itself goes nowhere
    } else if (client == cloud_id && starts_with(topic, KICK)) {
        mosquitto_kick_client_by_clientid(decode(topic.substr(std::strlen(KICK))).c_str(), false);
        return MOSQ_ERR_ACL_DENIED;
    } else if (client != cloud_id && starts_with(topic, "$iothub/")) {
        twin_answers.asked(client, topic);
        retopic(message, FROM + encode(client) + "/" + topic);
    } else if (client != cloud_id && starts_with(topic, "$fakehub/")) {
        return MOSQ_ERR_ACL_DENIED;
    }
    return MOSQ_ERR_SUCCESS;
}

// What a device may touch: the cloud's routing topics never, and under "devices/" only its own
// topics, so no device reads or writes another's messages. The cloud may touch everything.
int on_acl_check(int, void *event_data, void *)
{
    auto *check = static_cast<mosquitto_evt_acl_check *>(event_data);
    const char *id = mosquitto_client_id(check->client);
    const std::string client = id != nullptr ? id : "";
    const std::string topic = check->topic != nullptr ? check->topic : "";
    if (client == cloud_id) {
        return MOSQ_ERR_SUCCESS;
    }
    if (starts_with(topic, "$fakehub/")) {
        return MOSQ_ERR_ACL_DENIED;
    }
    if (starts_with(topic, "devices/")) {
        const bool plain_id = !client.empty() && client.find_first_of("/+#") == std::string::npos;
        if (!plain_id || !starts_with(topic, ("devices/" + client + "/").c_str())) {
            return MOSQ_ERR_ACL_DENIED;
        }
    }
    if (check->access == MOSQ_ACL_UNSUBSCRIBE) {
        subscriptions[client].erase(topic);
        mosquitto_log_printf(MOSQ_LOG_INFO, "fakecloud: unsubscribed %s %s", encode(client).c_str(), topic.c_str());
    } else if (check->access == MOSQ_ACL_SUBSCRIBE) {
        std::set<std::string> &filters = subscriptions[client];
        if (filters.count(topic) == 0 && filters.size() >= SUBSCRIPTION_LIMIT) {
            refuse(client, "a subscription to " + topic + " beyond the hub's 5");
            return MOSQ_ERR_ACL_DENIED;
        }
        filters.insert(topic);
        mosquitto_log_printf(MOSQ_LOG_INFO, "fakecloud: subscribed %s %s", encode(client).c_str(), topic.c_str());
    }
    return MOSQ_ERR_SUCCESS;
}

} // namespace

extern "C" {

int mosquitto_plugin_version(int supported_version_count, const int *supported_versions)
{
    for (int i = 0; i < supported_version_count; i++) {
        if (supported_versions[i] == 5) {
            return 5;
        }
    }
    return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t *identifier, void **, struct mosquitto_opt *options,
                          int option_count)
{
    plugin_id = identifier;
    for (int i = 0; i < option_count; i++) {
        const std::string key = options[i].key != nullptr ? options[i].key : "";
        const std::string value = options[i].value != nullptr ? options[i].value : "";
        if (key == "cloud_id") {
            cloud_id = value;
        } else if (key == "cloud_secret") {
            cloud_secret = value;
        } else if (key == "registry") {
            registry_file = value;
        }
    }
    int rc = mosquitto_callback_register(plugin_id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_callback_register(plugin_id, MOSQ_EVT_MESSAGE, on_message, nullptr, nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_callback_register(plugin_id, MOSQ_EVT_DISCONNECT, on_disconnect, nullptr, nullptr);
    }
    return rc != MOSQ_ERR_SUCCESS ? rc
                                  : mosquitto_callback_register(plugin_id, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr,
                                                                nullptr);
}

int mosquitto_plugin_cleanup(void *, struct mosquitto_opt *, int)
{
    mosquitto_callback_unregister(plugin_id, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr);
    mosquitto_callback_unregister(plugin_id, MOSQ_EVT_DISCONNECT, on_disconnect, nullptr);
    mosquitto_callback_unregister(plugin_id, MOSQ_EVT_MESSAGE, on_message, nullptr);
    return mosquitto_callback_unregister(plugin_id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, nullptr);
}
}
