// The fake hub's part inside the broker: a mosquitto plugin that gives the fake cloud what the
// hub knows by its connections, which a plain broker does not.
//
// A device's requests on the hub's per-connection topics ("$iothub/..." twin, method answers;
// "$dps/..." provisioning) carry no device identity. The plugin moves each of them to
// "$fakehub/from/<client id>/<topic>", where the fake cloud (subscribed to "$fakehub/from/#")
// sees who sent it. The other way, the fake cloud publishes "$fakehub/to/<client id>/<topic>" and
// the plugin hands <topic> to that one client only (whether or not it subscribed), and
// "$fakehub/kick/<client id>" drops that client's connection; these routing messages themselves are
// refused (acknowledged, never delivered), so no subscriber sees what the cloud sends a device.
// The client id in these topics is
// percent-encoded ("/", "+", "#", "%", "$" and bytes outside printable ASCII as "%XX"). Only the
// client named by the option "cloud_id" (default "fakecloud") may address devices; anything a
// device publishes under "$fakehub/" is refused likewise. Device-to-cloud and cloud-to-device topics
// ("devices/<id>/...") pass unchanged; a device may read and write only its own (see on_acl_check).
//
// Configuration: "plugin <path of this library>" and "plugin_opt_cloud_id <id>". It runs on the
// broker's one thread and keeps only the option. Built without the sanitizers of the test build,
// since the broker that loads it is not.
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <cstring>
#include <string>

namespace {

mosquitto_plugin_id_t *plugin_id = nullptr;
std::string cloud_id = "fakecloud";

const char *const FROM = "$fakehub/from/";
const char *const TO = "$fakehub/to/";
const char *const KICK = "$fakehub/kick/";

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
    if (client == cloud_id && starts_with(topic, TO)) {
        const std::string rest = topic.substr(std::strlen(TO));
        const size_t slash = rest.find('/');
        if (slash != std::string::npos) {
            const std::string target = decode(rest.substr(0, slash));
            mosquitto_broker_publish_copy(target.c_str(), rest.substr(slash + 1).c_str(),
                                          static_cast<int>(message->payloadlen), message->payload, message->qos,
                                          false, nullptr);
        }
        return MOSQ_ERR_ACL_DENIED; // handed over: the routing message itself goes nowhere
    } else if (client == cloud_id && starts_with(topic, KICK)) {
        mosquitto_kick_client_by_clientid(decode(topic.substr(std::strlen(KICK))).c_str(), false);
        return MOSQ_ERR_ACL_DENIED;
    } else if (client != cloud_id && (starts_with(topic, "$iothub/") || starts_with(topic, "$dps/"))) {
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
        return plain_id && starts_with(topic, ("devices/" + client + "/").c_str()) ? MOSQ_ERR_SUCCESS
                                                                                    : MOSQ_ERR_ACL_DENIED;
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
        if (std::strcmp(options[i].key, "cloud_id") == 0 && options[i].value != nullptr) {
            cloud_id = options[i].value;
        }
    }
    const int rc = mosquitto_callback_register(plugin_id, MOSQ_EVT_MESSAGE, on_message, nullptr, nullptr);
    return rc != MOSQ_ERR_SUCCESS ? rc
                                  : mosquitto_callback_register(plugin_id, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr,
                                                                nullptr);
}

int mosquitto_plugin_cleanup(void *, struct mosquitto_opt *, int)
{
    mosquitto_callback_unregister(plugin_id, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr);
    return mosquitto_callback_unregister(plugin_id, MOSQ_EVT_MESSAGE, on_message, nullptr);
}
}
