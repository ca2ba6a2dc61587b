#include "prov_device_client.h"

#include "clock.h"
#include "handle_registry.h"
#include "hub_hosts.h"
#include "hub_topics.h"
#include "https_request.h"
#include "iothub.h"
#include "mqtt_link.h"
#include "sas_token.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

HUBCLIENT_DEFINE_ENUM_STRINGS(PROV_DEVICE_RESULT, HUBCLIENT_PROV_DEVICE_RESULT)
HUBCLIENT_DEFINE_ENUM_STRINGS(PROV_DEVICE_REG_STATUS, HUBCLIENT_PROV_DEVICE_REG_STATUS)

struct hubclient_Prov_Transport {
    const char *name;
};

const hubclient_Prov_Transport *Prov_Device_AMQP_Protocol(void)
{
    static const hubclient_Prov_Transport amqp = {"AMQP"};
    return &amqp;
}

const hubclient_Prov_Transport *Prov_Device_MQTT_Protocol(void)
{
    static const hubclient_Prov_Transport mqtt = {"MQTT"};
    return &mqtt;
}

const char *hubclient_Prov_Transport_Name(PROV_DEVICE_TRANSPORT_PROVIDER_FUNCTION protocol)
{
    if (protocol == nullptr) {
        return nullptr;
    }
    const hubclient_Prov_Transport *transport = protocol();
    return transport == Prov_Device_AMQP_Protocol() || transport == Prov_Device_MQTT_Protocol() ? transport->name
                                                                                                 : nullptr;
}

namespace {

const char *const API_VERSION = "2019-03-31";
const int64_t DEFAULT_RETRY_AFTER_MS = 2000;
const long REQUEST_TIME_LIMIT_MS = 30000;
const int64_t TOKEN_LIFETIME_S = 3600;

// The board's identity as the service is shown it.
struct Identity {
    std::string registration_id;
    std::string endorsement_key; // base64
    std::string storage_root_key;
};

std::string base64(BUFFER_HANDLE buffer)
{
    STRING_HANDLE text = buffer != nullptr ? Azure_Base64_Encode(buffer) : nullptr;
    const std::string copy = text != nullptr ? STRING_c_str(text) : "";
    STRING_delete(text);
    return copy;
}

// False when the TPM cannot be read.
bool read_identity(Identity *identity)
{
    PROV_AUTH_HANDLE auth = prov_auth_create();
    if (auth == nullptr) {
        return false;
    }
    BUFFER_HANDLE ek = prov_auth_get_endorsement_key(auth);
    BUFFER_HANDLE srk = ek != nullptr ? prov_auth_get_storage_key(auth) : nullptr;
    char *id = srk != nullptr ? prov_auth_get_registration_id(auth) : nullptr;
    identity->endorsement_key = base64(ek);
    identity->storage_root_key = base64(srk);
    identity->registration_id = id != nullptr ? id : "";
    std::free(id);
    BUFFER_delete(srk);
    BUFFER_delete(ek);
    prov_auth_destroy(auth);
    return !identity->registration_id.empty() && !identity->endorsement_key.empty() &&
           !identity->storage_root_key.empty();
}

// Takes the service's wrapped key into the TPM; false when the TPM cannot.
bool import_key(const std::string &wrapped)
{
    PROV_AUTH_HANDLE auth = prov_auth_create();
    if (auth == nullptr) {
        return false;
    }
    const int rc =
        prov_auth_import_storage_key(auth, reinterpret_cast<const unsigned char *>(wrapped.data()), wrapped.size());
    prov_auth_destroy(auth);
    return rc == 0;
}

// The answer's Retry-After in milliseconds of the client's time (whole seconds, scaled).
int64_t retry_after(const Https_Answer &answer)
{
    auto found = answer.headers.find("retry-after");
    if (found != answer.headers.end()) {
        char *end = nullptr;
        const long seconds = std::strtol(found->second.c_str(), &end, 10);
        if (end != found->second.c_str() && *end == '\0' && seconds >= 0 && seconds <= 3600) {
            return hubclient_Scaled_ms(seconds * 1000);
        }
    }
    return hubclient_Scaled_ms(DEFAULT_RETRY_AFTER_MS);
}

} // namespace

class Prov_Client {
public:
    Prov_Client(const std::string &host, const std::string &id_scope, const Identity &identity)
        : host_(host), id_scope_(id_scope), identity_(identity)
    {
    }
    ~Prov_Client() { close(); }
    Prov_Client(const Prov_Client &) = delete;
    Prov_Client &operator=(const Prov_Client &) = delete;

    PROV_DEVICE_RESULT begin(PROV_DEVICE_CLIENT_REGISTER_DEVICE_CALLBACK result_callback, void *result_context,
                             PROV_DEVICE_CLIENT_REGISTER_STATUS_CALLBACK status_callback, void *status_context)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (started_ || closed_) {
            return PROV_DEVICE_RESULT_INVALID_STATE;
        }
        started_ = true;
        result_callback_ = result_callback;
        result_context_ = result_context;
        status_callback_ = status_callback;
        status_context_ = status_context;
        worker_ = std::thread([this] { run(); });
        return PROV_DEVICE_RESULT_OK;
    }

    void close()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (closed_) {
                return;
            }
            closed_ = true;
            changed_.notify_all();
        }
        canceller_.cancel();
        if (worker_.joinable()) {
            worker_.join();
        }
        callbacks_.finish();
    }

private:
    // The registration, on the client's request thread.
    void run()
    {
        const std::string resource = id_scope_ + "/registrations/" + identity_.registration_id;
        const std::string body = nlohmann::json{{"registrationId", identity_.registration_id},
                                                {"tpm",
                                                 {{"endorsementKey", identity_.endorsement_key},
                                                  {"storageRootKey", identity_.storage_root_key}}}}
                                     .dump();
        std::string token;
        std::string operation_id;
        bool answered = false;
        bool assigning = false;
        for (;;) {
            const Hub_Endpoint endpoint = hub_Resolve_Https(host_);
            Https_Call call;
            call.url = "https://" + endpoint.address + ":" + std::to_string(endpoint.port) + "/" +
                       hub_Url_Encode(id_scope_) + "/registrations/" + hub_Url_Encode(identity_.registration_id);
            if (operation_id.empty()) {
                call.method = "PUT";
                call.url += "/register";
                call.body = body;
            } else {
                call.url += "/operations/" + hub_Url_Encode(operation_id);
            }
            call.url += std::string("?api-version=") + API_VERSION;
            call.headers = {"Accept: application/json", "Content-Type: application/json; charset=utf-8",
                            "User-Agent: vorlund-prov-client/1.0"};
            if (!token.empty()) {
                call.headers.push_back("Authorization: " + token);
            }
            call.ca_file = endpoint.ca_file;
            call.time_limit_ms = REQUEST_TIME_LIMIT_MS;
            call.canceller = &canceller_;
            const Https_Answer answer = https_Request(call);
            if (canceller_.cancelled()) {
                return;
            }
            if (answer.status == 0 || answer.status == 429 || answer.status >= 500) {
                if (!wait(retry_after(answer))) {
                    return;
                }
                continue;
            }
            if (!answered) {
                answered = true;
                status(PROV_DEVICE_REG_STATUS_CONNECTED);
                status(PROV_DEVICE_REG_STATUS_REGISTERING);
            }
            if (answer.status == 401 && token.empty()) {
                const PROV_DEVICE_RESULT taken = take_key(answer.body, resource, &token);
                if (taken != PROV_DEVICE_RESULT_OK) {
                    result(taken);
                    return;
                }
                continue;
            }
            if (answer.status == 401 || answer.status == 403) {
                result(PROV_DEVICE_RESULT_UNAUTHORIZED);
                return;
            }
            if (answer.status != 200 && answer.status != 202) {
                result(PROV_DEVICE_RESULT_ERROR);
                return;
            }
            const nlohmann::json reply = nlohmann::json::parse(answer.body, nullptr, false);
            if (!reply.is_object() || !reply.contains("status") || !reply["status"].is_string()) {
                result(PROV_DEVICE_RESULT_PARSING);
                return;
            }
            const std::string state = reply["status"];
            if (state == "assigning") {
                if (!reply.contains("operationId") || !reply["operationId"].is_string() ||
                    reply["operationId"].get<std::string>().empty()) {
                    result(PROV_DEVICE_RESULT_PARSING);
                    return;
                }
                operation_id = reply["operationId"];
                if (!assigning) {
                    assigning = true;
                    status(PROV_DEVICE_REG_STATUS_ASSIGNING);
                }
                if (!wait(retry_after(answer))) {
                    return;
                }
                continue;
            }
            conclude(state, reply);
            return;
        }
    }

    // The wrapped key of a 401 taken into the TPM, and the token signed with it.
    PROV_DEVICE_RESULT take_key(const std::string &body, const std::string &resource, std::string *token)
    {
        const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
        if (!reply.is_object() || !reply.contains("authenticationKey")) {
            return PROV_DEVICE_RESULT_UNAUTHORIZED;
        }
        BUFFER_HANDLE key = reply["authenticationKey"].is_string()
                                ? Azure_Base64_Decode(reply["authenticationKey"].get<std::string>().c_str())
                                : nullptr;
        if (key == nullptr || BUFFER_length(key) == 0) {
            BUFFER_delete(key);
            return PROV_DEVICE_RESULT_PARSING;
        }
        const std::string wrapped(reinterpret_cast<const char *>(BUFFER_u_char(key)), BUFFER_length(key));
        BUFFER_delete(key);
        if (!import_key(wrapped)) {
            return PROV_DEVICE_RESULT_DEV_AUTH_ERROR;
        }
        *token = sas_Token(resource, clock_Realtime_s() + TOKEN_LIFETIME_S, "registration");
        return token->empty() ? PROV_DEVICE_RESULT_DEV_AUTH_ERROR : PROV_DEVICE_RESULT_OK;
    }

    void conclude(const std::string &state, const nlohmann::json &reply)
    {
        if (state == "assigned") {
            const nlohmann::json registration = reply.value("registrationState", nlohmann::json::object());
            if (!registration.is_object() || !registration.contains("deviceId") ||
                !registration["deviceId"].is_string()) {
                result(PROV_DEVICE_RESULT_PARSING);
            } else if (!registration.contains("assignedHub") || !registration["assignedHub"].is_string() ||
                       registration["assignedHub"].get<std::string>().empty()) {
                result(PROV_DEVICE_RESULT_HUB_NOT_SPECIFIED);
            } else {
                result(PROV_DEVICE_RESULT_OK, registration["assignedHub"], registration["deviceId"]);
            }
        } else if (state == "disabled") {
            result(PROV_DEVICE_RESULT_DISABLED);
        } else {
            result(PROV_DEVICE_RESULT_ERROR);
        }
    }

    // Waits the milliseconds; false when the client is closed meanwhile.
    bool wait(int64_t milliseconds)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return closed_; });
        return !closed_;
    }

    void status(PROV_DEVICE_REG_STATUS value)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto callback = status_callback_;
        void *const context = status_context_;
        if (callback != nullptr) {
            callbacks_.post([callback, value, context] { callback(value, context); });
        }
    }

    void result(PROV_DEVICE_RESULT value, const std::string &hub = "", const std::string &device = "")
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto callback = result_callback_;
        void *const context = result_context_;
        if (callback != nullptr) {
            const bool ok = value == PROV_DEVICE_RESULT_OK;
            callbacks_.post([callback, value, hub, device, ok, context] {
                callback(value, ok ? hub.c_str() : nullptr, ok ? device.c_str() : nullptr, context);
            });
        }
    }

    const std::string host_;
    const std::string id_scope_;
    const Identity identity_;
    Callback_Thread callbacks_;
    Https_Canceller canceller_;
    std::thread worker_;

    std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    bool started_ = false;
    bool closed_ = false;
    PROV_DEVICE_CLIENT_REGISTER_DEVICE_CALLBACK result_callback_ = nullptr;
    void *result_context_ = nullptr;
    PROV_DEVICE_CLIENT_REGISTER_STATUS_CALLBACK status_callback_ = nullptr;
    void *status_context_ = nullptr;
};

namespace {

Handle_Registry<Prov_Client> &prov_clients()
{
    static Handle_Registry<Prov_Client> registry;
    return registry;
}

} // namespace

PROV_DEVICE_HANDLE Prov_Device_Create(const char *uri, const char *id_scope,
                                      PROV_DEVICE_TRANSPORT_PROVIDER_FUNCTION protocol)
{
    if (!hubclient_Is_Initialised() || uri == nullptr || *uri == '\0' || id_scope == nullptr || *id_scope == '\0' ||
        hubclient_Prov_Transport_Name(protocol) == nullptr) {
        return nullptr;
    }
    Identity identity;
    if (!read_identity(&identity)) {
        return nullptr;
    }
    auto client = std::make_shared<Prov_Client>(uri, id_scope, identity);
    return reinterpret_cast<PROV_DEVICE_HANDLE>(prov_clients().add(client));
}

PROV_DEVICE_RESULT Prov_Device_Register_Device(PROV_DEVICE_HANDLE handle,
                                               PROV_DEVICE_CLIENT_REGISTER_DEVICE_CALLBACK register_callback,
                                               void *user_context,
                                               PROV_DEVICE_CLIENT_REGISTER_STATUS_CALLBACK reg_status_callback,
                                               void *status_user_context)
{
    auto client = prov_clients().find(handle);
    if (!client || register_callback == nullptr) {
        return PROV_DEVICE_RESULT_INVALID_ARG;
    }
    return client->begin(register_callback, user_context, reg_status_callback, status_user_context);
}

void Prov_Device_Destroy(PROV_DEVICE_HANDLE handle)
{
    if (auto client = prov_clients().remove(handle)) {
        client->close();
    }
}
