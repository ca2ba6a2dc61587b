/*
 * Registers a device with the provisioning service, using an identity read from the TPM once, when
 * the client is created. The handle registry maps the caller's handle to a Prov_Client, whose
 * single worker thread loops: build a request, send it, let prov_Read_Answer turn the answer into
 * a step, then wait, take a key, poll or finish. Progress and the result are posted to a separate
 * callback thread, so the worker never runs the caller's code itself. Creation must come before
 * registration, a client registers once, and closing stops the worker before the callback thread.
 */
#include "prov_device_client.h"

#include "clock.h"
#include "handle_registry.h"
#include "hub_hosts.h"
#include "hub_topics.h"
#include "https_request.h"
#include "iothub.h"
#include "log.h"
#include "mqtt_link.h"
#include "prov_answer.h"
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
    // The static object's address is what identifies the transport: hubclient_Prov_Transport_Name
    // compares pointers, not names, so each selector must return the same object on every call.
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
    // The selector may be any function of the caller's, so its pointer is compared with the two
    // known objects first and name is read only on a match; a foreign pointer is never
    // dereferenced.
    const hubclient_Prov_Transport *transport = protocol();
    return transport == Prov_Device_AMQP_Protocol() || transport == Prov_Device_MQTT_Protocol() ? transport->name
                                                                                                 : nullptr;
}

namespace {

const char *const API_VERSION = "2019-03-31";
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
    // A null buffer and a failed encoding both come out as empty text, which read_identity counts
    // as a failed read. The text is copied before its handle is deleted.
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
    // Each read is made only if the one before it succeeded, and a failure leaves the later values
    // null. One path can then copy and release whatever was obtained, and the test at the end
    // fails the whole read if any part is empty.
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

enum Device_Key { REGISTRATION_KEY, HUB_KEY };

// Takes the service's wrapped key into the TPM as the key given; without a wrapped hub key, takes
// an earlier hub key away, so that the hub's tokens are signed with the registration key. False
// when the TPM cannot.
bool import_key(const std::string &wrapped, Device_Key which)
{
    PROV_AUTH_HANDLE auth = prov_auth_create();
    if (auth == nullptr) {
        return false;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(wrapped.data());
    int rc;
    // Only for the hub key does an empty wrapped key mean removal; an empty registration key would
    // still go to the import call.
    if (which == REGISTRATION_KEY) {
        rc = prov_auth_import_storage_key(auth, bytes, wrapped.size());
    } else if (wrapped.empty()) {
        rc = prov_auth_remove_hub_key(auth);
    } else {
        rc = prov_auth_import_hub_key(auth, bytes, wrapped.size());
    }
    prov_auth_destroy(auth);
    return rc == 0;
}

} // namespace

// One registration attempt and its two threads. The worker owns the loop's state as locals in
// run(); what it shares with begin() and close() is guarded by mutex_ or fixed at construction.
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
        // started_ is never reset, so a second begin() is refused even after the first has
        // delivered its result; another attempt needs a new client.
        if (started_ || closed_) {
            return PROV_DEVICE_RESULT_INVALID_STATE;
        }
        started_ = true;
        result_callback_ = {result_callback, result_context};
        status_callback_ = {status_callback, status_context};
        // The thread is started with mutex_ held. A close() on another thread therefore either
        // sets closed_ first, and begin() is refused, or comes later and finds a worker to join.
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
            // Setting the flag under the mutex and notifying wakes a worker that is in wait(); the
            // cancel below reaches one that is inside a request. Both are needed, as the worker
            // may be in either place.
            closed_ = true;
            changed_.notify_all();
        }
        canceller_.cancel();
        // The join is made without mutex_, because the worker takes it in wait(), status() and
        // result() and could not end otherwise. The callback thread is finished last, since the
        // worker can post to it until it has ended.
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
        // These two strings decide the next request: an empty token means unsigned, an empty
        // operation_id means the PUT. With the answers 401, 202 and 200 "assigned", the requests
        // are an unsigned PUT, a signed PUT and a signed GET of the operation.
        std::string token;
        std::string operation_id;
        bool answered = false;
        bool assigning = false;
        for (;;) {
            // Resolved anew in each round, so a retry or poll goes to the endpoint the lookup
            // gives at that time.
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
            // Checked before the answer is read, so that a request ended by close() is not logged
            // or retried as one the service left unanswered.
            if (canceller_.cancelled()) {
                return;
            }
            // Once a token exists the request was signed, and a further 401 is then a refusal
            // rather than an offer of a key.
            const Prov_Step step = prov_Read_Answer(answer, !token.empty());
            const char *const request = operation_id.empty() ? "registration request" : "registration's status request";
            if (answer.status == 0) {
                // No answer: a connection, TLS or certificate failure, or the time limit (curl's text).
                log_Syslog(LOG_ERR, "Provisioning service %s (%s:%d): no answer to the %s: %s", host_.c_str(),
                           endpoint.address.c_str(), endpoint.port, request, answer.error.c_str());
            } else if (step.kind == Prov_Step::PROV_ASK_AGAIN) {
                log_Syslog(LOG_ERR, "Provisioning service %s (%s:%d): the %s was answered %d, asked again", host_.c_str(),
                           endpoint.address.c_str(), endpoint.port, request, answer.status);
            }
            // Neither token nor operation_id changes here, so the same request is repeated: a
            // failed poll stays a poll and does not start the registration over.
            if (step.kind == Prov_Step::PROV_ASK_AGAIN) {
                if (!wait(hubclient_Scaled_ms(step.wait_ms))) {
                    return;
                }
                continue;
            }
            // Answers that lead to a retry do not count. For 503, 401, 202 the 503 reports
            // nothing, the 401 reports CONNECTED and REGISTERING, and the 202 reports ASSIGNING.
            if (!answered) {
                answered = true;
                status(PROV_DEVICE_REG_STATUS_CONNECTED);
                status(PROV_DEVICE_REG_STATUS_REGISTERING);
            }
            if (step.kind == Prov_Step::PROV_TAKE_KEY) {
                const PROV_DEVICE_RESULT taken = take_key(step.wrapped_key, step.key_name, resource, &token);
                if (taken != PROV_DEVICE_RESULT_OK) {
                    result(taken);
                    return;
                }
                // No wait here: operation_id is still empty, so the PUT goes again at once, now
                // with the token.
                continue;
            }
            if (step.kind == Prov_Step::PROV_POLL) {
                operation_id = step.operation_id;
                if (!assigning) {
                    assigning = true;
                    status(PROV_DEVICE_REG_STATUS_ASSIGNING);
                }
                if (!wait(hubclient_Scaled_ms(step.wait_ms))) {
                    return;
                }
                continue;
            }
            // The hub's key as the assignment hands it out (or none) before the result.
            if (step.result == PROV_DEVICE_RESULT_OK && !import_key(step.hub_key, HUB_KEY)) {
                // The TPM's hub key is settled before success is reported, because the caller may
                // connect to the hub as soon as the result arrives. If that fails, the assignment
                // is reported as KEY_ERROR, without hub or device id.
                result(PROV_DEVICE_RESULT_KEY_ERROR);
                return;
            }
            result(step.result, step.hub, step.device_id);
            return;
        }
    }

    // The wrapped key of a 401 taken into the TPM, and the token signed with it under its name.
    PROV_DEVICE_RESULT take_key(const std::string &wrapped, const std::string &key_name, const std::string &resource,
                                std::string *token)
    {
        // The import must come first, as the token is signed with the key it puts in the TPM. The
        // expiry is absolute: at clock second 1000 the token runs to 4600.
        if (!import_key(wrapped, REGISTRATION_KEY)) {
            return PROV_DEVICE_RESULT_DEV_AUTH_ERROR;
        }
        *token = sas_Registration_Token(resource, clock_Realtime_s() + TOKEN_LIFETIME_S, key_name);
        return token->empty() ? PROV_DEVICE_RESULT_DEV_AUTH_ERROR : PROV_DEVICE_RESULT_OK;
    }

    // Waits the milliseconds; false when the client is closed meanwhile.
    bool wait(int64_t milliseconds)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers a close() that came before the wait began, when the notification
        // has already passed, and spurious wake-ups, which must not shorten the delay.
        changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return closed_; });
        return !closed_;
    }

    void status(PROV_DEVICE_REG_STATUS value)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto callback = status_callback_.function;
        void *const context = status_callback_.context;
        // The status callback is optional; without one, progress is dropped.
        if (callback != nullptr) {
            callbacks_.post([callback, value, context] { callback(value, context); });
        }
    }

    void result(PROV_DEVICE_RESULT value, const std::string &hub = "", const std::string &device = "")
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto callback = result_callback_.function;
        void *const context = result_callback_.context;
        if (callback != nullptr) {
            const bool ok = value == PROV_DEVICE_RESULT_OK;
            // The strings are captured by value because the caller's step may be gone when the
            // callback runs. The pointers given to the callback last only for that call, and are
            // null unless the result is OK.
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
    // Assigned in begin() under mutex_ and joined in close() after closed_ is set, from when
    // begin() can no longer replace it.
    std::thread worker_;

    std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    bool started_ = false;
    bool closed_ = false;
    User_Callback<PROV_DEVICE_CLIENT_REGISTER_DEVICE_CALLBACK> result_callback_;
    User_Callback<PROV_DEVICE_CLIENT_REGISTER_STATUS_CALLBACK> status_callback_;
};

PROV_DEVICE_HANDLE Prov_Device_Create(const char *uri, const char *id_scope,
                                      PROV_DEVICE_TRANSPORT_PROVIDER_FUNCTION protocol)
{
    // The transport is only checked for being one of the two known; it is not passed on to the
    // client. These checks come before the TPM is opened.
    if (!hubclient_Is_Initialised() || !hubclient_Text_Given(uri) || !hubclient_Text_Given(id_scope) ||
        hubclient_Prov_Transport_Name(protocol) == nullptr) {
        return nullptr;
    }
    Identity identity;
    if (!read_identity(&identity)) {
        return nullptr;
    }
    auto client = std::make_shared<Prov_Client>(uri, id_scope, identity);
    return reinterpret_cast<PROV_DEVICE_HANDLE>(handle_registry<Prov_Client>().add(client));
}

PROV_DEVICE_RESULT Prov_Device_Register_Device(PROV_DEVICE_HANDLE handle,
                                               PROV_DEVICE_CLIENT_REGISTER_DEVICE_CALLBACK register_callback,
                                               void *user_context,
                                               PROV_DEVICE_CLIENT_REGISTER_STATUS_CALLBACK reg_status_callback,
                                               void *status_user_context)
{
    auto client = handle_registry<Prov_Client>().find(handle);
    // Only the result callback is required; the status callback may be null.
    if (!client || register_callback == nullptr) {
        return PROV_DEVICE_RESULT_INVALID_ARG;
    }
    return client->begin(register_callback, user_context, reg_status_callback, status_user_context);
}

void Prov_Device_Destroy(PROV_DEVICE_HANDLE handle)
{
    // Taking the client out of the registry first means later calls with this handle find nothing.
    // The close then blocks until the worker has ended.
    if (auto client = handle_registry<Prov_Client>().remove(handle)) {
        client->close();
    }
}
