/*
 * Holds a device's connection to Azure IoT Hub: it chooses the endpoints and device id from a
 * configuration file, registers, opens the device client, sends messages and follows each until it
 * is confirmed. The constructor settles the configuration, connect() installs the client handle
 * that put() sends on, and disconnect() or the destructor takes it away. The SDK's status and
 * confirmation callbacks do little themselves: they post tasks to link_tasks, where parameters are
 * written, the watchdog is fed and observers are told. publish_mutex guards the handle with its
 * host, stage and device id, and pending_mutex guards the unconfirmed messages; put() takes them
 * in that order, so no code may take them the other way round.
 */
#include "azure_cloud.h"

#include "azure_tpm_register.h"
#include "log.h"
#include "observer_arg.h"
#include "read_json_file.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <syslog.h>
#include <chrono>
#include <thread>
#include <utility>

#ifndef AZURE_FALLBACK_PRIMARY_HOST
// The four fallback values are guarded by #ifndef, so a build can set its own. load_config() uses
// them only when neither endpoint could be loaded.
#define AZURE_FALLBACK_PRIMARY_HOST "vorlund-hub.azure-devices.net"
#endif
#ifndef AZURE_FALLBACK_SECONDARY_HOST
#define AZURE_FALLBACK_SECONDARY_HOST "vorlund-hub-2.azure-devices.net"
#endif
#ifndef AZURE_FALLBACK_PRIMARY_ID_SCOPE
#define AZURE_FALLBACK_PRIMARY_ID_SCOPE "0ne00A1B2C3"
#endif
#ifndef AZURE_FALLBACK_SECONDARY_ID_SCOPE
#define AZURE_FALLBACK_SECONDARY_ID_SCOPE "0ne00D4E5F6"
#endif

const char *const AZURE_CLOUD_CONFIG_PATH = "/mnt/data/ZenloConfig.json";

namespace {

// Reads one member of the configuration file; 0 or -1, the member unchanged on failure.
int read_config(const std::string &pointer, std::string &member)
{
    Read_Json_File reader(AZURE_CLOUD_CONFIG_PATH, pointer);
    std::string value;
    if (reader.read(value) != 0) {
        return -1;
    }
    member = value;
    return 0;
}

// The text "null" counts as unset, just as an empty string does, so a key that is present but not
// filled in does not make its endpoint usable.
bool populated(const std::string &value) { return !value.empty() && value != "null"; }

} // namespace

Azure_Cloud::Azure_Cloud(Application_State_Iface *state, Set_Watchdog *sdk_watchdog, Set_Watchdog *fota_watchdog,
                         Set_Watchdog *worker_watchdog, Timestamp_Holder *timestamp, const Azure_Cloud_Links &links)
    : state(state), sdk_watchdog(sdk_watchdog), fota_watchdog(fota_watchdog), worker_watchdog(worker_watchdog),
      timestamp(timestamp), links(links)
{
    // The order matters: load_config() sets the two loaded flags that the next call writes out.
    // Both run on the constructing thread, and without a configured device id the first may also
    // run a registration before the constructor returns.
    load_config();
    write_endpoint_valid_parameters();
    // From here on the parameter writer belongs to the link's thread.
    link_tasks = std::make_unique<Task_Thread>();
}

// Shuts down in the order of dependence: first the worker, then the client, then the link's
// thread. The worker can reconnect, so it must be joined before the handle is taken, or it could
// install a new client afterwards. Unlike disconnect(), this does not wait for unconfirmed
// messages.
Azure_Cloud::~Azure_Cloud()
{
    {
        // The flag is set under the queue's mutex so that a thread which tests it under that mutex
        // before waiting cannot miss the notification that follows.
        std::lock_guard<std::mutex> guard(queue_mutex);
        stopping = true;
    }
    queue_changed.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
    IOTHUB_DEVICE_CLIENT_HANDLE old = nullptr;
    {
        std::lock_guard<std::mutex> guard(publish_mutex);
        old = client;
        client = nullptr;
    }
    if (old != nullptr) {
        // Its last callbacks post their tasks, which the link's thread runs before it ends.
        IoTHubDeviceClient_Destroy(old);
        IoTHub_Deinit();
    }
    // Must come after the client is destroyed: the SDK callbacks post through link_tasks, and
    // would find a null pointer if it went first.
    link_tasks.reset();
}

void Azure_Cloud::drain_link()
{
    link_tasks->drain();
}

// Fills the endpoint members, then settles the device id. An endpoint counts as loaded only if its
// host, id scope and stage are all read and all populated. With a complete primary and a secondary
// that lacks its stage, only the primary is loaded, no fallback is used, and connect(1) returns
// -2.
void Azure_Cloud::load_config()
{
    // One row per endpoint, with pointers to the members it fills, so both go through the same
    // checks. The name in lower case and the one in upper case serve the two log texts.
    struct Endpoint {
        const char *name;
        const char *upper;
        const char *host_key;
        const char *scope_key;
        const char *stage_key;
        std::string *host;
        std::string *scope;
        std::string *stage;
        bool *loaded;
    };
    const Endpoint endpoints[] = {
        {"primary", "Primary", "/iothub_endpoint_primary", "/id_scope_primary", "/stage_name_primary", &primary_host,
         &primary_id_scope, &primary_stage, &primary_loaded_},
        {"secondary", "Secondary", "/iothub_endpoint_secondary", "/id_scope_secondary", "/stage_name_secondary",
         &secondary_host, &secondary_id_scope, &secondary_stage, &secondary_loaded_},
    };
    for (const Endpoint &endpoint : endpoints) {
        // All three keys are read before any result is tested, so the log line can show which of
        // them failed.
        const int host_rc = read_config(endpoint.host_key, *endpoint.host);
        const int scope_rc = read_config(endpoint.scope_key, *endpoint.scope);
        const int stage_rc = read_config(endpoint.stage_key, *endpoint.stage);
        if (host_rc != 0 || scope_rc != 0 || stage_rc != 0) {
            log_Syslog(LOG_ERR,
                       "Failed to get %s endpoint params from from ZenloConfig. (Endpoint <%d>, Id Scope <%d>, Stage "
                       "<%d>)",
                       endpoint.name, host_rc, scope_rc, stage_rc);
            *endpoint.loaded = false;
        } else if (!populated(*endpoint.host) || !populated(*endpoint.scope) || !populated(*endpoint.stage)) {
            log_Syslog(LOG_INFO, "%s endpoint params not populated in ZenloConfig.", endpoint.upper);
            *endpoint.loaded = false;
        } else {
            *endpoint.loaded = true;
        }
    }
    // The fallback replaces both endpoints completely, including parts that were read from an
    // incomplete configuration. The loaded flags stay false, which is how connect() knows that it
    // runs on fallback values and may use either endpoint.
    if (!primary_loaded_ && !secondary_loaded_) {
        primary_host = AZURE_FALLBACK_PRIMARY_HOST;
        secondary_host = AZURE_FALLBACK_SECONDARY_HOST;
        primary_id_scope = AZURE_FALLBACK_PRIMARY_ID_SCOPE;
        secondary_id_scope = AZURE_FALLBACK_SECONDARY_ID_SCOPE;
        primary_stage = "prod-primary";
        secondary_stage = "prod-secondary";
    }

    // A configured id is final: device_id_configured_ keeps connect() from replacing it with the
    // one a registration assigns. On the paths below the flag is not set, so the id found there is
    // provisional.
    if (read_config("/device_id", device_id_) == 0) {
        device_id_configured_ = true;
        return;
    }
    log_Syslog(LOG_ERR, "Failed to read device_id from ZenloConfig.");
    // The device id the provisioning service assigns, else the machine's model and serial.
    Azure_TPM_Register registration;
    // The secondary scope is tried only if the primary registration fails. The scopes may be the
    // fallback ones by now, which is why this comes after the endpoints are settled.
    if (registration.run_register(primary_id_scope) == 0 || registration.run_register(secondary_id_scope) == 0) {
        device_id_ = registration.get_device_id();
        return;
    }
    std::string model;
    std::string serial;
    // Without a reader, or when either read fails, device_id_ is left as it was; a half-built id
    // is never stored. With model "M1" and serial "0042" the result is "M1-0042".
    if (links.parameter_reader == nullptr) {
        return;
    }
    links.parameter_reader->set_path("/data/General/Model");
    if (links.parameter_reader->read(model) != 0) {
        return;
    }
    links.parameter_reader->set_path("/data/General/Serial");
    if (links.parameter_reader->read(serial) != 0) {
        return;
    }
    device_id_ = model + "-" + serial;
}

// Returns -1 when there is no parameter writer, else the writer's result. The writer's error text
// is dropped, so callers can log only that the write failed. The name "StageConnected" becomes the
// path "/parameters/Telemetry/StageConnected".
int Azure_Cloud::write_parameter(const std::string &name, const std::string &value)
{
    if (links.parameter_writer == nullptr) {
        return -1;
    }
    std::string err;
    return links.parameter_writer->write(err, "/parameters/Telemetry/" + name, value);
}

void Azure_Cloud::write_endpoint_valid_parameters()
{
    if (write_parameter("PrimaryEndpointValid", primary_loaded_ ? "true" : "false") != 0) {
        log_Syslog(LOG_ERR, primary_loaded_ ? "Failed to write primary endpoint valid parameter"
                                            : "Failed to write primary endpoint invalid parameter");
    }
    if (write_parameter("SecondaryEndpointValid", secondary_loaded_ ? "true" : "false") != 0) {
        log_Syslog(LOG_ERR, secondary_loaded_ ? "Failed to write secondary endpoint valid parameter"
                                              : "Failed to write secondary endpoint invalid parameter");
    }
}

// An empty host records that the link is down. The stage is still taken from current_stage_, which
// a disconnection does not clear, so the last stage stays visible beside the empty host. A failure
// of the first write does not stop the second.
void Azure_Cloud::write_connected_parameters(const std::string &host)
{
    const std::string stage = current_stage();
    if (write_parameter("EndpointConnected", host) != 0) {
        log_Syslog(LOG_ERR, "Failed to write EndpointConnected parameter");
    }
    if (write_parameter("StageConnected", stage) != 0) {
        log_Syslog(LOG_ERR, "Failed to write StageConnected parameter");
    }
}

void Azure_Cloud::write_sdk_version_parameter()
{
    if (write_parameter("AzureSDKVersion", IoTHubClient_GetVersionString()) != 0) {
        log_Syslog(LOG_ERR, "Failed to write AzureSDKVersion parameter");
    }
}

bool Azure_Cloud::can_switch_endpoints() { return primary_loaded_ && secondary_loaded_; }

// Returns a copy made under the lock, since connect() may change the host at any time. The mutex
// is not recursive: code that already holds publish_mutex must read the member directly, as put()
// does with the stage.
std::string Azure_Cloud::current_host()
{
    std::lock_guard<std::mutex> guard(publish_mutex);
    return current_host_;
}

std::string Azure_Cloud::current_stage()
{
    std::lock_guard<std::mutex> guard(publish_mutex);
    return current_stage_;
}

// Counts messages handed to the SDK whose confirmation has not yet come, including those without
// an id.
size_t Azure_Cloud::pending_count()
{
    std::lock_guard<std::mutex> guard(pending_mutex);
    return pending.size();
}

// Opens the link to endpoint 0, the primary, or with any other number to the secondary. Returns 0
// on success, -2 if the configuration holds only the other endpoint, and -1 if the registration,
// the client or one of its callbacks fails. Success means that the client is set up; whether the
// hub accepts the login is reported later through the status callback.
int Azure_Cloud::connect(int endpoint)
{
    const bool primary = endpoint == 0;
    if (primary_loaded_ || secondary_loaded_) {
        if (primary && !primary_loaded_) {
            log_Syslog(LOG_INFO, "Requested primary endpoint, but primary endpoint was not loaded from config.");
            return -2;
        }
        if (!primary && !secondary_loaded_) {
            log_Syslog(LOG_INFO, "Requested secondary endpoint, but secondary endpoint was not loaded from config.");
            return -2;
        }
    } else {
        log_Syslog(LOG_INFO, "Neither endpoint loaded from config, using fallback credentials.");
    }

    const std::string &scope = primary ? primary_id_scope : secondary_id_scope;
    // Registration comes before anything is changed, so a failure here leaves an existing client
    // in place and working.
    if (links.registrar == nullptr || links.registrar->run_register(scope) != 0) {
        log_Syslog(LOG_ERR, "Failed to register %s ID Scope before connect", primary ? "primary" : "secondary");
        return -1;
    }
    const std::string host = primary ? primary_host : secondary_host;
    const std::string stage = primary ? primary_stage : secondary_stage;
    // An id made up while no registration had answered gives way to the one a registration assigned.
    const std::string assigned = links.registrar->assigned_device_id();
    std::string device;
    {
        // device_id_ is read and replaced under the lock, and a local copy is used afterwards, so
        // that the slow client creation need not hold publish_mutex and block senders.
        std::lock_guard<std::mutex> guard(publish_mutex);
        if (!device_id_configured_ && !assigned.empty() && assigned != device_id_) {
            log_Syslog(LOG_NOTICE, "Device id <%s> assigned by the registration, in place of <%s>", assigned.c_str(),
                       device_id_.c_str());
            device_id_ = assigned;
        }
        device = device_id_;
    }

    IoTHub_Init();
    // The device client signs its logins with the TPM's device key.
    prov_dev_security_init(SECURE_DEVICE_TYPE_TPM);
    IOTHUB_DEVICE_CLIENT_HANDLE created =
        IoTHubDeviceClient_CreateFromDeviceAuth(host.c_str(), device.c_str(), MQTT_Protocol);
    if (created == nullptr) {
        log_Syslog(LOG_ERR, "Failed to create Azure cloud handle.");
        IoTHub_Deinit();
        return -1;
    }

    // SetOption() takes an untyped pointer, so each variable must have exactly the type its option
    // expects. The token times are in seconds (2592000 is 30 days), the keepalive is in seconds
    // and the message timeout in milliseconds (120000 is two minutes). An option that is refused
    // is only logged, and the connection goes on without it.
    const size_t token_lifetime = 2592000;
    const size_t token_refresh = 2592000;
    const int keepalive = 300;
    const tickcounter_ms_t message_timeout = 120000;
    if (IoTHubDeviceClient_SetOption(created, OPTION_SAS_TOKEN_LIFETIME, &token_lifetime) != IOTHUB_CLIENT_OK) {
        log_Syslog(LOG_ERR, "Failed to set SAS token lifetime.");
    }
    if (IoTHubDeviceClient_SetOption(created, OPTION_SAS_TOKEN_REFRESH_TIME, &token_refresh) != IOTHUB_CLIENT_OK) {
        log_Syslog(LOG_ERR, "Failed to set SAS token refresh time.");
    }
    if (IoTHubDeviceClient_SetOption(created, OPTION_KEEP_ALIVE, &keepalive) != IOTHUB_CLIENT_OK) {
        log_Syslog(LOG_ERR, "Failed to set keepalive.");
    }
    if (IoTHubDeviceClient_SetOption(created, OPTION_MESSAGE_TIMEOUT, &message_timeout) != IOTHUB_CLIENT_OK) {
        log_Syslog(LOG_ERR, "Failed to set message timeout.");
    }
    if (IoTHubDeviceClient_SetRetryPolicy(created, IOTHUB_CLIENT_RETRY_RANDOM, 0) != IOTHUB_CLIENT_OK) {
        log_Syslog(LOG_ERR, "Failed to set retry policy.");
    }

    // The handle and the endpoint it serves change together, before the client can report a
    // state, so a status callback always writes the host of its own connection.
    IOTHUB_DEVICE_CLIENT_HANDLE previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(publish_mutex);
        previous = client;
        client = created;
        current_host_ = host;
        current_stage_ = stage;
    }
    // The old client is destroyed only after the swap and outside publish_mutex. Its outstanding
    // confirmations run during the destroy and take their elements out of the pending list.
    if (previous != nullptr) {
        IoTHubDeviceClient_Destroy(previous);
    }
    twin_reset_in_flight();

    // The chain stops at the first registration that fails, and refusal then holds the text to
    // log; it stays null if all succeed. The twin callbacks are registered only when there is a
    // machine service.
    const char *refusal = nullptr;
    if (IoTHubDeviceClient_SetConnectionStatusCallback(created, connection_status_callback, this) != IOTHUB_CLIENT_OK) {
        refusal = "Failed to set connection status callback.";
    } else if (IoTHubDeviceClient_SetDeviceMethodCallback(created, device_method_callback, nullptr) !=
               IOTHUB_CLIENT_OK) {
        refusal = "Failed to register Device method callback.";
    } else if (IoTHubDeviceClient_SetMessageCallback(created, message_callback, this) != IOTHUB_CLIENT_OK) {
        refusal = "Failed to register Message callback.";
    } else if (links.machine_service != nullptr &&
               IoTHubModuleClient_SetModuleTwinCallback(created, twin_update_callback, this) != IOTHUB_CLIENT_OK) {
        refusal = "Failed to register twin update callback.";
    } else if (links.machine_service != nullptr &&
               IoTHubModuleClient_GetTwinAsync(created, twin_get_callback, this) != IOTHUB_CLIENT_OK) {
        refusal = "Failed to register twin get callback.";
    }
    if (refusal != nullptr) {
        log_Syslog(LOG_ERR, "%s", refusal);
        {
            // The handle is cleared under the lock before it is destroyed, so that put() cannot
            // pick up a client that is being torn down. The previous client is already gone, so a
            // failure here leaves no connection at all.
            std::lock_guard<std::mutex> guard(publish_mutex);
            client = nullptr;
        }
        IoTHubDeviceClient_Destroy(created);
        IoTHub_Deinit();
        return -1;
    }

    twin_kick();
    link_tasks->post([this] { write_sdk_version_parameter(); });
    {
        // One worker for the object's life: a reconnection (an endpoint switch runs inside the
        // worker) keeps it.
        std::lock_guard<std::mutex> guard(queue_mutex);
        if (!worker_started) {
            worker_started = true;
            worker = std::thread(&Azure_Cloud::command_worker, this);
        }
    }
    return 0;
}

void Azure_Cloud::flush_sends()
{
    // The wait releases pending_mutex, which lets send_confirmation_callback() remove elements and
    // wake it. It returns at once if nothing is pending. After AZURE_CLOUD_FLUSH_MS it gives up
    // with a log line, so a dead link cannot hold up a disconnection for ever.
    std::unique_lock<std::mutex> lock(pending_mutex);
    if (!pending_changed.wait_for(lock, std::chrono::milliseconds(AZURE_CLOUD_FLUSH_MS),
                                  [this] { return pending.empty(); })) {
        log_Syslog(LOG_ERR, "Disconnecting with <%d> messages unconfirmed", static_cast<int>(pending.size()));
    }
}

int Azure_Cloud::disconnect()
{
    // What was sent goes out before the connection does (a command's acknowledgement above all).
    flush_sends();
    IOTHUB_DEVICE_CLIENT_HANDLE old = nullptr;
    {
        std::lock_guard<std::mutex> guard(publish_mutex);
        old = client;
        client = nullptr;
    }
    // Outside the publish mutex: destroy runs the pending confirmations.
    IoTHubDeviceClient_Destroy(old);
    IoTHub_Deinit();
    twin_reset_in_flight();
    link_tasks->post([this] {
        link_up = false;
        write_connected_parameters("");
    });
    return 0;
}

void Azure_Cloud::notify(int) {}

// Standard base64 with padding: three bytes become four characters of six bits each. The reserve
// rounds up to whole groups, so 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Empty input gives an
// empty string.
std::string Azure_Cloud::base64_encode(const std::string &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to uint8_t matter: where char is signed, a byte of 0x80 or more would
        // otherwise be extended with ones and spoil the neighbouring bits.
        const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left over. The byte "M" (77) gives 77 >> 2 = 19, "T", then its low
        // two bits shifted up, 16, "Q", so "TQ=="; the two bytes "Ma" give "TWE=".
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) {
            n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        }
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += rest == 2 ? alphabet[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Turns "%41" into "A". A percent sign without two hex digits after it is kept as it stands, so
// "5%" and "%zz" pass through unchanged.
std::string Azure_Cloud::unescape_property(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // At the last character the start equals the text's size, which substr() allows; it then
        // gives an empty string, and the size test fails. Testing both digits first also means
        // that stoi() always gets a valid number and cannot throw.
        const std::string digits = text.substr(i + 1, 2);
        if (text[i] == '%' && digits.size() == 2 && std::isxdigit(static_cast<unsigned char>(digits[0])) &&
            std::isxdigit(static_cast<unsigned char>(digits[1]))) {
            out += static_cast<char>(std::stoi(digits, nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool Azure_Cloud::printable_ascii(const std::string &text)
{
    // The loop variable is unsigned so that bytes from 0x80 up count as above 0x7E and not as
    // negative numbers. An empty text passes.
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

void Azure_Cloud::set_json_content(IOTHUB_MESSAGE_HANDLE message)
{
    // Every body is a JSON text in UTF-8 (a compressed report's too: its base64 is a JSON string),
    // which lets the hub's routing look into it.
    IoTHubMessage_SetContentTypeSystemProperty(message, "application/json");
    IoTHubMessage_SetContentEncodingSystemProperty(message, "utf-8");
}

std::string Azure_Cloud::escape_json(const std::string &payload)
{
    // The replace handler puts the Unicode replacement character in place of invalid UTF-8, where
    // the default would throw. The dump always begins and ends with a quote; both are cut off
    // because put() adds its own.
    const std::string quoted = nlohmann::json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

// Wraps the payload as {"data": "..."}, adds the properties and the stage, and sends it. Returns
// the SDK's result, IOTHUB_CLIENT_INVALID_ARG for a property that is not printable ASCII, or -2
// for a body that is too large. Zero means that the message was queued, not that the hub has it.
int Azure_Cloud::put(const std::string &properties, const std::string &payload, const std::string &message_id)
{
    // "name=value" items, split at the first "=" of each; an item without a value is left out
    // (never in our property texts).
    std::vector<std::pair<std::string, std::string>> items;
    size_t start = 0;
    while (true) {
        const size_t amp = properties.find('&', start);
        const std::string item = properties.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const size_t equals = item.find('=');
        if (equals != std::string::npos) {
            // Unescaping comes after splitting, so an escaped separator stays part of its value:
            // "a=x%26y&b=1" gives a as "x&y" and b as "1".
            items.emplace_back(unescape_property(item.substr(0, equals)), unescape_property(item.substr(equals + 1)));
        }
        if (amp == std::string::npos) {
            break;
        }
        start = amp + 1;
    }
    bool compressed = false;
    for (const auto &item : items) {
        // The property only tells how to write the body: put() does not compress, so the caller
        // must pass a payload that is already compressed. Such bytes go out as base64, other text
        // with JSON escapes.
        compressed = compressed || (item.first == "compressed" && item.second == "true");
        for (const std::string *text : {&item.first, &item.second}) {
            if (!printable_ascii(*text)) {
                log_Syslog(LOG_ERR, "Message property <%s> is not printable ASCII, message not sent",
                           printable_ascii(item.first) ? item.first.c_str() : "?");
                return IOTHUB_CLIENT_INVALID_ARG;
            }
        }
    }
    const std::string body =
        "{\"data\": \"" + (compressed ? base64_encode(payload) : escape_json(payload)) + "\"}";
    // The limit applies to the finished body, after base64 or escaping and with the 12 characters
    // of the wrapper. Three plain letters make a body of 15 bytes. A body of exactly the limit is
    // refused too.
    if (body.size() >= AZURE_CLOUD_BODY_LIMIT) {
        log_Syslog(LOG_CRIT,
                   "Attempted to send payload of size <%d bytes> (Base64=%s which is above the Azure limit of <256kb>",
                   static_cast<int>(body.size()), compressed ? "true" : "false");
        return -2;
    }

    // Held until the send is done, so that the stage property and the client belong to the same
    // connection and connect() or disconnect() cannot take the handle away in between.
    std::lock_guard<std::mutex> guard(publish_mutex);
    IOTHUB_MESSAGE_HANDLE message = IoTHubMessage_CreateFromString(body.c_str());
    for (const auto &item : items) {
        IoTHubMessage_SetProperty(message, item.first.c_str(), item.second.c_str());
    }
    IoTHubMessage_SetProperty(message, "stage", current_stage_.c_str());
    set_json_content(message);
    const int result = send_message(message, message_id);
    IoTHubMessage_Destroy(message);
    return result;
}

int Azure_Cloud::send_message(IOTHUB_MESSAGE_HANDLE message, const std::string &message_id)
{
    // Every message is tracked until the hub confirms it; one without an id reaches no observer.
    std::lock_guard<std::mutex> guard(pending_mutex);
    // The element's address is the context of the confirmation callback, so a pending element must
    // not move while others are added or removed. It is added before the send because the
    // confirmation may come on another thread at once; that callback then waits for pending_mutex.
    pending.push_back(Pending_Message{this, message_id});
    Pending_Message *element = &pending.back();
    const IOTHUB_CLIENT_RESULT result =
        IoTHubDeviceClient_SendEventAsync(client, message, send_confirmation_callback, element);
    if (result != IOTHUB_CLIENT_OK) {
        log_Syslog(LOG_ERR, "Failed to publish async message. Sdk returns <%d>", static_cast<int>(result));
        // The lock has been held since the push, so the last element is still this one. A refused
        // message gets no confirmation and would otherwise stay pending and delay every flush.
        pending.pop_back();
    }
    return result;
}

void Azure_Cloud::send_confirmation_callback(IOTHUB_CLIENT_CONFIRMATION_RESULT result, void *context)
{
    if (context == nullptr) {
        return;
    }
    Azure_Cloud *cloud = static_cast<Pending_Message *>(context)->cloud;
    std::string id;
    {
        std::lock_guard<std::mutex> guard(cloud->pending_mutex);
        // The element is found by its address, not by its id, since ids may be empty or repeated.
        auto element = cloud->pending.begin();
        while (element != cloud->pending.end() && &*element != context) {
            ++element;
        }
        if (element == cloud->pending.end()) {
            return;
        }
        // Only this callback removes a sent element: a confirmed message is no longer pending when
        // its observers hear of it on the link's thread.
        id = element->message_id;
        cloud->pending.erase(element);
        cloud->pending_changed.notify_all();
    }
    // The id is passed on as a copy because the element is already erased. Posting happens after
    // pending_mutex is released.
    cloud->link_tasks->post([cloud, id, result] { cloud->on_confirmation(id, result); });
}

void Azure_Cloud::on_confirmation(const std::string &id, IOTHUB_CLIENT_CONFIRMATION_RESULT result)
{
    // Only a message the hub took proves the link works: a time-out (every report, while the hub
    // refuses the logins) must leave the flag unfed, so that the machine application restarts the
    // agent, which registers again.
    if (result == IOTHUB_CLIENT_CONFIRMATION_OK) {
        feed_sdk_watchdog();
    }
    if (id.empty()) {
        return;
    }
    log_Syslog(LOG_DEBUG, "Confirmation callback received for message %s with result %s", id.c_str(),
               IOTHUB_CLIENT_CONFIRMATION_RESULTStrings(result));
    // An id that starts with COMMAND_ANSWER_ID belongs to a command's answer: the rest of the id
    // goes to on_answer_confirmed(), and the observers are not told. For other ids each observer
    // gets the id and the result as a pair, failures included.
    const size_t prefix = std::strlen(COMMAND_ANSWER_ID);
    if (id.compare(0, prefix, COMMAND_ANSWER_ID) == 0) {
        on_answer_confirmed(id.substr(prefix), result);
        return;
    }
    for (Observer_Iface *observer : observers) {
        Observer_Arg arg;
        arg.value = std::pair<std::string, int>(id, static_cast<int>(result));
        observer->update(this, &arg);
    }
}

void Azure_Cloud::feed_sdk_watchdog()
{
    if (sdk_watchdog != nullptr) {
        sdk_watchdog->feed();
    }
}

void Azure_Cloud::connection_status_callback(IOTHUB_CLIENT_CONNECTION_STATUS status,
                                             IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason, void *context)
{
    auto *cloud = static_cast<Azure_Cloud *>(context);
    // Only posts, so the SDK's thread is not held up by parameter writes. The status and reason
    // are captured by value, as the task runs after this callback has returned.
    cloud->link_tasks->post([cloud, status, reason] { cloud->on_connection_status(status, reason); });
}

void Azure_Cloud::on_connection_status(IOTHUB_CLIENT_CONNECTION_STATUS status,
                                       IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason)
{
    const char *status_text = IOTHUB_CLIENT_CONNECTION_STATUSStrings(status);
    const char *reason_text = IOTHUB_CLIENT_CONNECTION_STATUS_REASONStrings(reason);
    printf("result %s\r\n", status_text);
    printf("reason %s\r\n", reason_text);
    fflush(stdout);
    // Only an authenticated status counts as up. Any other status, whatever its reason, clears the
    // connected host, and the SDK's own retries may bring a later status that sets it again.
    link_up = status == IOTHUB_CLIENT_CONNECTION_AUTHENTICATED;
    if (status == IOTHUB_CLIENT_CONNECTION_AUTHENTICATED) {
        feed_sdk_watchdog(); // a login the hub accepted
        log_Syslog(LOG_INFO, "The device client is connected to iothub. Result <%s> Reason <%s>", status_text,
                   reason_text);
        write_connected_parameters(current_host());
    } else {
        log_Syslog(LOG_INFO, "The device client has been disconnected.  Result <%s> Reason <%s>", status_text,
                   reason_text);
        write_connected_parameters("");
    }
}

// Answers a method called from the cloud: "test" returns 200 with a short JSON text, any other
// name -1 with an empty JSON object. It uses no object state, which is why connect() registers it
// with a null context.
int Azure_Cloud::device_method_callback(const char *method_name, const unsigned char *payload, size_t size,
                                        unsigned char **response, size_t *response_size, void *)
{
    // The payload comes with a length and need not end in a null character, hence the precision in
    // the format.
    printf("callback from: <%s> with payload:\n%.*s \n", method_name, static_cast<int>(size),
           reinterpret_cast<const char *>(payload));
    fflush(stdout);
    const bool test = std::strcmp(method_name, "test") == 0;
    const char *answer = test ? "{ \"Response\": \"did test\" }" : "{ }";
    const size_t length = std::strlen(answer);
    // The SDK takes over the response and releases it with free(), so it must come from malloc()
    // and cannot be the literal itself. The length leaves out the terminating null, as the size is
    // passed separately.
    auto *buffer = static_cast<unsigned char *>(std::malloc(length));
    if (buffer == nullptr) {
        return -1;
    }
    std::memcpy(buffer, answer, length);
    *response = buffer;
    *response_size = length;
    return test ? 200 : -1;
}
