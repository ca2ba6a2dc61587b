#include "prov_device_client.h"

#include "handle_registry.h"
#include "hub_topics.h"
#include "iothub.h"
#include "mqtt_link.h"

#include <cstdlib>
#include <mosquitto.h>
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

// The board's identity as the service is shown it; false when the TPM cannot be read.
bool read_identity(std::string *registration_id, std::string *endorsement_key)
{
    PROV_AUTH_HANDLE auth = prov_auth_create();
    if (auth == nullptr) {
        return false;
    }
    bool ok = false;
    BUFFER_HANDLE key = prov_auth_get_endorsement_key(auth);
    char *id = prov_auth_get_registration_id(auth);
    STRING_HANDLE text = key != nullptr ? Azure_Base64_Encode(key) : nullptr;
    if (id != nullptr && text != nullptr) {
        *registration_id = id;
        *endorsement_key = STRING_c_str(text);
        ok = true;
    }
    if (text != nullptr) {
        STRING_delete(text);
    }
    std::free(id);
    if (key != nullptr) {
        BUFFER_delete(key);
    }
    prov_auth_destroy(auth);
    return ok;
}

} // namespace

class Prov_Client : public Mqtt_Link {
public:
    Prov_Client(const std::string &host, const std::string &id_scope, const std::string &registration_id,
                const std::string &endorsement_key)
        : host_(host), id_scope_(id_scope), registration_id_(registration_id), endorsement_key_(endorsement_key)
    {
    }
    ~Prov_Client() override { close(); }

    PROV_DEVICE_RESULT begin(PROV_DEVICE_CLIENT_REGISTER_DEVICE_CALLBACK result_callback, void *result_context,
                             PROV_DEVICE_CLIENT_REGISTER_STATUS_CALLBACK status_callback, void *status_context)
    {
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
        }
        start({host_, registration_id_,
               id_scope_ + "/registrations/" + registration_id_ + "/api-version=" + API_VERSION});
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
        }
        stop();
        callbacks_.finish();
    }

protected:
    std::vector<std::string> topics() override { return {"$dps/registrations/res/#"}; }

    void on_ready() override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (done_) {
            return;
        }
        status_locked(PROV_DEVICE_REG_STATUS_CONNECTED);
        // A new connection starts the registration over.
        step_ = SEND_REGISTER;
        operation_id_.clear();
    }

    void on_failed(Link_Failure, bool) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (step_ != DONE) {
            step_ = IDLE;
        }
    }

    void on_message(const std::string &topic, const std::string &payload) override
    {
        const std::vector<std::string> levels = hub_Topic_Levels(topic);
        std::string rid;
        if (levels.size() < 5 || !hub_Topic_Query(topic, "$rid", &rid)) {
            return;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        if (step_ != WAIT_ANSWER || rid != rid_) {
            return;
        }
        const int status = std::atoi(levels[3].c_str());
        std::string retry_after;
        int64_t wait = DEFAULT_RETRY_AFTER_MS;
        if (hub_Topic_Query(topic, "retry-after", &retry_after) && std::atoll(retry_after.c_str()) >= 0) {
            wait = std::atoll(retry_after.c_str()) * 1000;
        }
        if (status == 429 || status >= 500) {
            retry_locked(wait, operation_id_.empty() ? SEND_REGISTER : SEND_POLL);
            return;
        }
        if (status == 401 || status == 403) {
            result_locked(PROV_DEVICE_RESULT_UNAUTHORIZED);
            return;
        }
        if (status != 200 && status != 202) {
            result_locked(PROV_DEVICE_RESULT_ERROR);
            return;
        }
        nlohmann::json answer = nlohmann::json::parse(payload, nullptr, false);
        if (!answer.is_object() || !answer.contains("status") || !answer["status"].is_string()) {
            result_locked(PROV_DEVICE_RESULT_PARSING);
            return;
        }
        const std::string state = answer["status"];
        if (state == "assigning" && answer.contains("operationId") && answer["operationId"].is_string()) {
            operation_id_ = answer["operationId"];
            if (!assigning_) {
                assigning_ = true;
                status_locked(PROV_DEVICE_REG_STATUS_ASSIGNING);
            }
            retry_locked(wait, SEND_POLL);
        } else if (state == "assigned") {
            const nlohmann::json registration = answer.value("registrationState", nlohmann::json::object());
            if (!registration.is_object() || !registration.contains("deviceId") ||
                !registration["deviceId"].is_string()) {
                result_locked(PROV_DEVICE_RESULT_PARSING);
            } else if (!registration.contains("assignedHub") || !registration["assignedHub"].is_string() ||
                       registration["assignedHub"].get<std::string>().empty()) {
                result_locked(PROV_DEVICE_RESULT_HUB_NOT_SPECIFIED);
            } else {
                result_locked(PROV_DEVICE_RESULT_OK, registration["assignedHub"], registration["deviceId"]);
            }
        } else if (state == "disabled") {
            result_locked(PROV_DEVICE_RESULT_DISABLED);
        } else if (state == "assigning") {
            result_locked(PROV_DEVICE_RESULT_PARSING);
        } else {
            result_locked(PROV_DEVICE_RESULT_ERROR);
        }
    }

    void on_acknowledged(int) override {}

    int64_t on_work(int64_t now) override
    {
        std::string topic;
        std::string body;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (step_ == WAIT_RETRY && now >= retry_at_) {
                step_ = next_step_;
            }
            if (!ready() || (step_ != SEND_REGISTER && step_ != SEND_POLL)) {
                return step_ == WAIT_RETRY ? retry_at_ : -1;
            }
            rid_ = std::to_string(++next_rid_);
            if (step_ == SEND_REGISTER) {
                topic = "$dps/registrations/PUT/iotdps-register/?$rid=" + rid_;
                body = nlohmann::json{{"registrationId", registration_id_},
                                      {"tpm", {{"endorsementKey", endorsement_key_}}}}
                           .dump();
            } else {
                topic = "$dps/registrations/GET/iotdps-get-operationstatus/?$rid=" + rid_ +
                        "&operationId=" + hub_Url_Encode(operation_id_);
            }
        }
        int mid = 0;
        const int rc = publish(topic, body, &mid);
        std::lock_guard<std::mutex> guard(mutex_);
        if (rc != MOSQ_ERR_SUCCESS) {
            return -1; // the connection is going; the next one starts over
        }
        if (step_ == SEND_REGISTER) {
            status_locked(PROV_DEVICE_REG_STATUS_REGISTERING);
        }
        step_ = WAIT_ANSWER;
        return -1;
    }

    void on_stopped() override {}

private:
    enum Step { IDLE, SEND_REGISTER, WAIT_ANSWER, WAIT_RETRY, SEND_POLL, DONE };

    void retry_locked(int64_t wait_ms, Step next)
    {
        step_ = WAIT_RETRY;
        next_step_ = next;
        retry_at_ = now_ms() + hubclient_Scaled_ms(wait_ms);
        wake();
    }

    void status_locked(PROV_DEVICE_REG_STATUS status)
    {
        const auto callback = status_callback_;
        void *const context = status_context_;
        if (callback != nullptr) {
            callbacks_.post([callback, status, context] { callback(status, context); });
        }
    }

    void result_locked(PROV_DEVICE_RESULT result, const std::string &hub = "", const std::string &device = "")
    {
        step_ = DONE;
        done_ = true;
        const auto callback = result_callback_;
        void *const context = result_context_;
        if (callback != nullptr) {
            const bool ok = result == PROV_DEVICE_RESULT_OK;
            callbacks_.post([callback, result, hub, device, ok, context] {
                callback(result, ok ? hub.c_str() : nullptr, ok ? device.c_str() : nullptr, context);
            });
        }
    }

    const std::string host_;
    const std::string id_scope_;
    const std::string registration_id_;
    const std::string endorsement_key_;
    Callback_Thread callbacks_;

    std::mutex mutex_; // guards everything below
    bool started_ = false;
    bool closed_ = false;
    bool done_ = false;
    bool assigning_ = false;
    Step step_ = IDLE;
    Step next_step_ = IDLE;
    int64_t retry_at_ = 0;
    std::string rid_;
    uint64_t next_rid_ = 0;
    std::string operation_id_;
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
    std::string registration_id;
    std::string endorsement_key;
    if (!read_identity(&registration_id, &endorsement_key)) {
        return nullptr;
    }
    auto client = std::make_shared<Prov_Client>(uri, id_scope, registration_id, endorsement_key);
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
