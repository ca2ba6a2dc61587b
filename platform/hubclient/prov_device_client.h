// Our device provisioning client: the calls of the provisioning device SDK that the agent's TPM
// registration makes, over the provisioning service's HTTPS REST API (https_request.h), with TPM
// attestation through the TPM layer (platform/tpm). The transport selector names the transport the
// caller asked for (Prov_Device_AMQP_Protocol or Prov_Device_MQTT_Protocol); both are served over
// HTTPS here, since the service takes TPM attestation over HTTPS and AMQP only.
//
// Prov_Device_Create reads the registration id and the endorsement and storage root keys from the
// TPM (the security layer must be initialised with prov_dev_security_init, and IoTHub_Init
// called); it fails (null) when the TPM cannot be read.
//
// Prov_Device_Register_Device starts the registration on a thread of the client, against the
// server the host map gives for the service's name (hub_hosts.h: its HTTPS line), with
// "api-version=2019-03-31":
//   1. PUT /<ID scope>/registrations/<registration id>/register with the body
//      {"registrationId": <id>, "tpm": {"endorsementKey": <base64>, "storageRootKey": <base64>}}.
//   2. The service answers 401 with {"authenticationKey": <base64>, "keyName": <name>}: the
//      registration key wrapped for this TPM. The TPM takes it in (prov_auth_import_storage_key),
//      and the PUT goes again with "Authorization: SharedAccessSignature sr=<ID scope>%2F
//      registrations%2F<registration id>&sig=...&se=<now + 1 h>&skn=<name>" ("registration"
//      when the answer names none), signed in the TPM (sas_token.h).
//   3. An answer "assigning" (202, or 200 with that status) is polled after its Retry-After
//      seconds (2 without one, scaled) with GET .../registrations/<id>/operations/<operation id>
//      and the same authorization, until it is no longer "assigning".
//   4. An "assigned" answer's "registrationState" may carry {"tpm": {"authenticationKey":
//      <base64>}}: the hub key, wrapped for this TPM as the registration key is. The TPM takes it
//      in (prov_auth_import_hub_key) before the result goes out, and the hub's tokens are signed
//      with it from then on; an assignment without one takes an earlier hub key away
//      (prov_auth_remove_hub_key), and the hub's tokens are signed with the registration key.
// Each request has a time limit of 30 s; a request that gets no answer (no connection, TLS
// refused, time limit) and the statuses 429 and 5xx are tried again after the Retry-After seconds
// (2 without one, scaled), without end until the client is destroyed. Each request that gets no
// answer is logged at error priority with curl's reason (a certificate refused, a host name that
// the certificate does not name, a connection refused, the time limit), and so is each retried
// status; URL signatures in curl's text are masked (https_request.h).
//
// Progress goes to the status callback: PROV_DEVICE_REG_STATUS_CONNECTED and REGISTERING at the
// first answer of the service, ASSIGNING at the first "assigning". Then exactly one result goes to
// the registration callback, with the hub's name and the device id on success:
//   "assigned" with "assignedHub" and "deviceId"      PROV_DEVICE_RESULT_OK
//   "assigned" without a hub                          PROV_DEVICE_RESULT_HUB_NOT_SPECIFIED
//   "disabled"                                        PROV_DEVICE_RESULT_DISABLED
//   "failed", or any other refusal                    PROV_DEVICE_RESULT_ERROR
//   401 without a key, or after the signed request; 403   PROV_DEVICE_RESULT_UNAUTHORIZED
//   a key this TPM cannot take in, or no signature    PROV_DEVICE_RESULT_DEV_AUTH_ERROR
//   a hub key this TPM cannot take in (or take away)  PROV_DEVICE_RESULT_KEY_ERROR
//   an answer that is not the JSON expected, or names  PROV_DEVICE_RESULT_PARSING
//   a hub or a device id not of the hub's forms
// How each answer is read, with those forms: prov_answer.h.
// When nothing answers no result comes; Prov_Device_Destroy ends the attempt without one (a
// request under way is cancelled).
//
// Callbacks run on the client's own callback thread, one at a time, never inside the caller's
// call and with no lock held. Every call checks its handle. Threads: a request thread and a
// callback thread per client; the handle registry's lock, then the client's, are held only to
// look up or change state, never across a request or the TPM. Nothing is persisted here (the TPM
// keeps the device keys). The keys and the tokens never reach a log line.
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
