// Types of our hub device client: the handles, enumerations, callback forms and option names that
// the agent's cloud link uses, with the names and values of the hub's device SDK, so that the
// agent is written against them as it would be against the SDK.
//
// Every enumeration runs from 0 in the order listed (its type holds any int) and has a name helper
// <TYPE>Strings(value) (also reached as MU_ENUM_TO_STRING(TYPE, value)) that gives the
// enumerator's name, or "NULL" for a value outside the enumeration. The lists are the data;
// nothing else spells them.
//
// Handles are opaque tokens that the client checks on every call: a handle that was never made, or
// whose object was destroyed, is refused (an error result, or null), never dereferenced.
//
// No state, no threads, no locks: declarations and the name helpers only.
#pragma once

#include <cstddef>
#include <cstdint>

#define HUBCLIENT_ENUMERATOR(name) name,
#define HUBCLIENT_DEFINE_ENUM(type, list)                                                                            \
    typedef enum : int { list(HUBCLIENT_ENUMERATOR) } type;                                                            \
    const char *type##Strings(type value);
#define MU_ENUM_TO_STRING(type, value) type##Strings(value)
// The name helper's definition, in the one source file of each enumeration.
#define HUBCLIENT_ENUM_TEXT(name) #name,
#define HUBCLIENT_DEFINE_ENUM_STRINGS(type, list)                                                                     \
    const char *type##Strings(type value)                                                                              \
    {                                                                                                                  \
        static const char *const names[] = {list(HUBCLIENT_ENUM_TEXT)};                                                \
        const int index = static_cast<int>(value);                                                                     \
        return index >= 0 && index < static_cast<int>(sizeof names / sizeof names[0]) ? names[index] : "NULL";        \
    }

#define HUBCLIENT_IOTHUB_CLIENT_RESULT(X)                                                                              \
    X(IOTHUB_CLIENT_OK)                                                                                                \
    X(IOTHUB_CLIENT_INVALID_ARG)                                                                                       \
    X(IOTHUB_CLIENT_ERROR)                                                                                             \
    X(IOTHUB_CLIENT_INVALID_SIZE)                                                                                      \
    X(IOTHUB_CLIENT_INDEFINITE_TIME)
HUBCLIENT_DEFINE_ENUM(IOTHUB_CLIENT_RESULT, HUBCLIENT_IOTHUB_CLIENT_RESULT)

// What became of a tracked device-to-cloud message: OK once the hub acknowledged it,
// BECAUSE_DESTROY when the client was destroyed first, MESSAGE_TIMEOUT when "messageTimeout" ran
// out first, ERROR when it could not be published at all.
#define HUBCLIENT_IOTHUB_CLIENT_CONFIRMATION_RESULT(X)                                                                 \
    X(IOTHUB_CLIENT_CONFIRMATION_OK)                                                                                   \
    X(IOTHUB_CLIENT_CONFIRMATION_BECAUSE_DESTROY)                                                                      \
    X(IOTHUB_CLIENT_CONFIRMATION_MESSAGE_TIMEOUT)                                                                      \
    X(IOTHUB_CLIENT_CONFIRMATION_ERROR)
HUBCLIENT_DEFINE_ENUM(IOTHUB_CLIENT_CONFIRMATION_RESULT, HUBCLIENT_IOTHUB_CLIENT_CONFIRMATION_RESULT)

#define HUBCLIENT_IOTHUB_CLIENT_CONNECTION_STATUS(X)                                                                   \
    X(IOTHUB_CLIENT_CONNECTION_AUTHENTICATED)                                                                          \
    X(IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED)
HUBCLIENT_DEFINE_ENUM(IOTHUB_CLIENT_CONNECTION_STATUS, HUBCLIENT_IOTHUB_CLIENT_CONNECTION_STATUS)

#define HUBCLIENT_IOTHUB_CLIENT_CONNECTION_STATUS_REASON(X)                                                            \
    X(IOTHUB_CLIENT_CONNECTION_EXPIRED_SAS_TOKEN)                                                                      \
    X(IOTHUB_CLIENT_CONNECTION_DEVICE_DISABLED)                                                                        \
    X(IOTHUB_CLIENT_CONNECTION_BAD_CREDENTIAL)                                                                         \
    X(IOTHUB_CLIENT_CONNECTION_RETRY_EXPIRED)                                                                          \
    X(IOTHUB_CLIENT_CONNECTION_NO_NETWORK)                                                                             \
    X(IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR)                                                                    \
    X(IOTHUB_CLIENT_CONNECTION_OK)                                                                                     \
    X(IOTHUB_CLIENT_CONNECTION_NO_PING_RESPONSE)
HUBCLIENT_DEFINE_ENUM(IOTHUB_CLIENT_CONNECTION_STATUS_REASON, HUBCLIENT_IOTHUB_CLIENT_CONNECTION_STATUS_REASON)

#define HUBCLIENT_IOTHUB_CLIENT_RETRY_POLICY(X)                                                                        \
    X(IOTHUB_CLIENT_RETRY_NONE)                                                                                        \
    X(IOTHUB_CLIENT_RETRY_IMMEDIATE)                                                                                   \
    X(IOTHUB_CLIENT_RETRY_INTERVAL)                                                                                    \
    X(IOTHUB_CLIENT_RETRY_LINEAR_BACKOFF)                                                                              \
    X(IOTHUB_CLIENT_RETRY_EXPONENTIAL_BACKOFF)                                                                         \
    X(IOTHUB_CLIENT_RETRY_EXPONENTIAL_BACKOFF_WITH_JITTER)                                                             \
    X(IOTHUB_CLIENT_RETRY_RANDOM)
HUBCLIENT_DEFINE_ENUM(IOTHUB_CLIENT_RETRY_POLICY, HUBCLIENT_IOTHUB_CLIENT_RETRY_POLICY)

#define HUBCLIENT_DEVICE_TWIN_UPDATE_STATE(X)                                                                          \
    X(DEVICE_TWIN_UPDATE_COMPLETE)                                                                                     \
    X(DEVICE_TWIN_UPDATE_PARTIAL)
HUBCLIENT_DEFINE_ENUM(DEVICE_TWIN_UPDATE_STATE, HUBCLIENT_DEVICE_TWIN_UPDATE_STATE)

#define HUBCLIENT_IOTHUBMESSAGE_DISPOSITION_RESULT(X)                                                                  \
    X(IOTHUBMESSAGE_ACCEPTED)                                                                                          \
    X(IOTHUBMESSAGE_REJECTED)                                                                                          \
    X(IOTHUBMESSAGE_ABANDONED)                                                                                         \
    X(IOTHUBMESSAGE_ASYNC_ACK)
HUBCLIENT_DEFINE_ENUM(IOTHUBMESSAGE_DISPOSITION_RESULT, HUBCLIENT_IOTHUBMESSAGE_DISPOSITION_RESULT)

#define HUBCLIENT_IOTHUBMESSAGE_CONTENT_TYPE(X)                                                                        \
    X(IOTHUBMESSAGE_BYTEARRAY)                                                                                         \
    X(IOTHUBMESSAGE_STRING)                                                                                            \
    X(IOTHUBMESSAGE_UNKNOWN)
HUBCLIENT_DEFINE_ENUM(IOTHUBMESSAGE_CONTENT_TYPE, HUBCLIENT_IOTHUBMESSAGE_CONTENT_TYPE)

#define HUBCLIENT_IOTHUB_MESSAGE_RESULT(X)                                                                             \
    X(IOTHUB_MESSAGE_OK)                                                                                               \
    X(IOTHUB_MESSAGE_INVALID_ARG)                                                                                      \
    X(IOTHUB_MESSAGE_INVALID_TYPE)                                                                                     \
    X(IOTHUB_MESSAGE_ERROR)
HUBCLIENT_DEFINE_ENUM(IOTHUB_MESSAGE_RESULT, HUBCLIENT_IOTHUB_MESSAGE_RESULT)

// Handles.
typedef struct hubclient_Device_Client *IOTHUB_DEVICE_CLIENT_HANDLE;
// The twin calls take the handle the device client was created with.
typedef IOTHUB_DEVICE_CLIENT_HANDLE IOTHUB_MODULE_CLIENT_HANDLE;
typedef struct hubclient_Message *IOTHUB_MESSAGE_HANDLE;

// The transport a client speaks: MQTT_Protocol is the only one.
struct hubclient_Transport;
typedef const hubclient_Transport *(*IOTHUB_CLIENT_TRANSPORT_PROVIDER)(void);
const hubclient_Transport *MQTT_Protocol(void);

typedef uint64_t tickcounter_ms_t;

// Options of IoTHubDeviceClient_SetOption and the type their value points to.
#define OPTION_KEEP_ALIVE "keepalive"                       // int, seconds (MQTT keep-alive)
#define OPTION_MESSAGE_TIMEOUT "messageTimeout"             // tickcounter_ms_t, milliseconds, 0: none
#define OPTION_SAS_TOKEN_LIFETIME "sas_token_lifetime"      // size_t, seconds
#define OPTION_SAS_TOKEN_REFRESH_TIME "sas_token_refresh_time" // size_t, seconds

// Callback forms.
typedef void (*IOTHUB_CLIENT_CONNECTION_STATUS_CALLBACK)(IOTHUB_CLIENT_CONNECTION_STATUS result,
                                                         IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason,
                                                         void *user_context);
typedef void (*IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK)(IOTHUB_CLIENT_CONFIRMATION_RESULT result,
                                                          void *user_context);
typedef IOTHUBMESSAGE_DISPOSITION_RESULT (*IOTHUB_CLIENT_MESSAGE_CALLBACK_ASYNC)(IOTHUB_MESSAGE_HANDLE message,
                                                                                 void *user_context);
// Returns the method's status; *response (allocated with malloc, freed by the client) and
// *response_size are the answer's bytes.
typedef int (*IOTHUB_CLIENT_DEVICE_METHOD_CALLBACK_ASYNC)(const char *method_name, const unsigned char *payload,
                                                          size_t size, unsigned char **response,
                                                          size_t *response_size, void *user_context);
typedef void (*IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK)(DEVICE_TWIN_UPDATE_STATE update_state,
                                                   const unsigned char *payload, size_t size,
                                                   void *user_context);
typedef void (*IOTHUB_CLIENT_REPORTED_STATE_CALLBACK)(int status_code, void *user_context);

// Status codes of a reported state that the hub never answered (beside the hub's own codes, 204
// when it took the patch): no answer within "messageTimeout", the client destroyed first, or the
// patch could not be published.
enum {
    HUBCLIENT_REPORTED_STATE_TIMEOUT = 408,
    HUBCLIENT_REPORTED_STATE_DESTROYED = 410,
    HUBCLIENT_REPORTED_STATE_NOT_SENT = 500,
};
