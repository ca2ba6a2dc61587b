// Our device provisioning client: the calls of the provisioning device SDK that the agent's TPM
// registration makes, over the provisioning service's MQTT protocol, with the board's TPM identity
// from the TPM layer (platform/tpm).
//
// Prov_Device_Create reads the registration id and the endorsement key from the TPM (the security
// layer must be initialised with prov_dev_security_init, and IoTHub_Init called); it fails (null)
// when the TPM cannot be read. The transport selector names the transport the caller asked for
// (Prov_Device_AMQP_Protocol or Prov_Device_MQTT_Protocol); both speak MQTT.
//
// Prov_Device_Register_Device connects in the background to the broker the host map gives for the
// service's name (client identity: the registration id; user name
// "<ID scope>/registrations/<registration id>/api-version=2019-03-31"), subscribes
// "$dps/registrations/res/#" and sends the registration request on
// "$dps/registrations/PUT/iotdps-register/?$rid=<rid>" with the body
// {"registrationId": <id>, "tpm": {"endorsementKey": <base64 of the key>}}. An answer "assigning"
// (202, or 200 with that status) is polled after its retry-after seconds (2 without one, scaled)
// on "$dps/registrations/GET/iotdps-get-operationstatus/?$rid=<rid>&operationId=<id>".
//
// Progress goes to the status callback: PROV_DEVICE_REG_STATUS_CONNECTED once connected,
// REGISTERING once the request is sent, ASSIGNING at the first "assigning" answer. Then exactly one
// result goes to the registration callback, with the hub's name and the device id on success:
//   "assigned" with "assignedHub" and "deviceId"      PROV_DEVICE_RESULT_OK
//   "assigned" without a hub                          PROV_DEVICE_RESULT_HUB_NOT_SPECIFIED
//   "disabled"                                        PROV_DEVICE_RESULT_DISABLED
//   "failed", or any other refusal                    PROV_DEVICE_RESULT_ERROR
//   status 401 or 403                                 PROV_DEVICE_RESULT_UNAUTHORIZED
//   an answer that is not the JSON expected           PROV_DEVICE_RESULT_PARSING
// Status 429 and 5xx are transient: the request goes again after retry-after. When nothing answers
// (also when the broker cannot be reached: the client keeps trying to connect) no result comes;
// Prov_Device_Destroy ends the attempt without one. A lost connection starts the registration
// again on the next.
//
// Callbacks run on the client's own callback thread, one at a time, never inside the caller's
// call and with no lock held. Every call checks its handle. Threads: a network thread and a
// callback thread per client; the handle registry's lock, then the client's, are held only to
// look up or change state. Nothing is persisted.
#pragma once

#include "iothub_types.h"
#include "provauth.h"

#define HUBCLIENT_PROV_DEVICE_RESULT(X)                                                                                \
    X(PROV_DEVICE_RESULT_OK)                                                                                           \
    X(PROV_DEVICE_RESULT_INVALID_ARG)                                                                                  \
    X(PROV_DEVICE_RESULT_SUCCESS)                                                                                      \
    X(PROV_DEVICE_RESULT_MEMORY)                                                                                       \
    X(PROV_DEVICE_RESULT_PARSING)                                                                                      \
    X(PROV_DEVICE_RESULT_TRANSPORT)                                                                                    \
    X(PROV_DEVICE_RESULT_INVALID_STATE)                                                                                \
    X(PROV_DEVICE_RESULT_DEV_AUTH_ERROR)                                                                               \
    X(PROV_DEVICE_RESULT_TIMEOUT)                                                                                      \
    X(PROV_DEVICE_RESULT_KEY_ERROR)                                                                                    \
    X(PROV_DEVICE_RESULT_ERROR)                                                                                        \
    X(PROV_DEVICE_RESULT_HUB_NOT_SPECIFIED)                                                                            \
    X(PROV_DEVICE_RESULT_UNAUTHORIZED)                                                                                 \
    X(PROV_DEVICE_RESULT_DISABLED)
HUBCLIENT_DEFINE_ENUM(PROV_DEVICE_RESULT, HUBCLIENT_PROV_DEVICE_RESULT)

#define HUBCLIENT_PROV_DEVICE_REG_STATUS(X)                                                                            \
    X(PROV_DEVICE_REG_STATUS_CONNECTED)                                                                                \
    X(PROV_DEVICE_REG_STATUS_REGISTERING)                                                                              \
    X(PROV_DEVICE_REG_STATUS_ASSIGNING)                                                                                \
    X(PROV_DEVICE_REG_STATUS_ASSIGNED)                                                                                 \
    X(PROV_DEVICE_REG_STATUS_ERROR)                                                                                    \
    X(PROV_DEVICE_REG_HUB_NOT_SPECIFIED)
HUBCLIENT_DEFINE_ENUM(PROV_DEVICE_REG_STATUS, HUBCLIENT_PROV_DEVICE_REG_STATUS)

typedef struct hubclient_Prov_Client *PROV_DEVICE_HANDLE;

struct hubclient_Prov_Transport;
typedef const hubclient_Prov_Transport *(*PROV_DEVICE_TRANSPORT_PROVIDER_FUNCTION)(void);
const hubclient_Prov_Transport *Prov_Device_AMQP_Protocol(void);
const hubclient_Prov_Transport *Prov_Device_MQTT_Protocol(void);
// "AMQP" or "MQTT": the transport a selector names (null for none).
const char *hubclient_Prov_Transport_Name(PROV_DEVICE_TRANSPORT_PROVIDER_FUNCTION protocol);

typedef void (*PROV_DEVICE_CLIENT_REGISTER_DEVICE_CALLBACK)(PROV_DEVICE_RESULT register_result,
                                                            const char *iothub_uri, const char *device_id,
                                                            void *user_context);
typedef void (*PROV_DEVICE_CLIENT_REGISTER_STATUS_CALLBACK)(PROV_DEVICE_REG_STATUS reg_status, void *user_context);

PROV_DEVICE_HANDLE Prov_Device_Create(const char *uri, const char *id_scope,
                                      PROV_DEVICE_TRANSPORT_PROVIDER_FUNCTION protocol);
PROV_DEVICE_RESULT Prov_Device_Register_Device(PROV_DEVICE_HANDLE handle,
                                               PROV_DEVICE_CLIENT_REGISTER_DEVICE_CALLBACK register_callback,
                                               void *user_context,
                                               PROV_DEVICE_CLIENT_REGISTER_STATUS_CALLBACK reg_status_callback,
                                               void *status_user_context);
void Prov_Device_Destroy(PROV_DEVICE_HANDLE handle);
