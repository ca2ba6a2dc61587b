// Our hub device client: the calls of the hub's device SDK that the agent's cloud link makes, over
// MQTT (our own client, mqtt_link.h) with the hub's public topics.
//
// A client made by IoTHubDeviceClient_CreateFromDeviceAuth connects in the background from its first
// need on, as the device SDK's client does: the first callback registered (status, message, method,
// twin) or the first send, twin request or reported state. Options set before then (right after
// the creation) apply to the first login already. It connects as the device (MQTT client identity = device id, user name "<hub>/<device id>/?api-version=...",
// password a shared access signature for "<hub>/devices/<device id>" signed in the TPM with the
// device key that provisioning gave it, sas_token.h; the TPM security layer must be initialised),
// to the broker that the host map gives for the hub's name (hub_hosts.h), over TLS where the
// endpoint asks for it. Each login gets a new token, valid for the token lifetime from its
// making (the board's clock). It reports its state only through the connection status callback:
// AUTHENTICATED (reason OK) once connected and subscribed, UNAUTHENTICATED with a reason when an
// attempt fails or the connection is lost (NO_NETWORK: broker unreachable; BAD_CREDENTIAL: the
// hub refused the login, or no token could be made; EXPIRED_SAS_TOKEN: the client ended the
// connection to log in again with a new token; COMMUNICATION_ERROR: the connection or its TLS
// broke; NO_PING_RESPONSE: the keep-alive went unanswered; RETRY_EXPIRED: no further attempts).
// Each change of state or reason is reported once (failed attempts for the same reason in a row
// are not reported again); a status callback registered later is first told the state already
// reached. It reconnects by itself (see mqtt_link.h for the retry policy) and subscribes again.
//
// Topics: device-to-cloud messages go to "devices/<id>/messages/events/<property bag>" (names and
// values URL-encoded, hub_topics.h); cloud-to-device messages come from
// "devices/<id>/messages/devicebound/#" (subscribed while a message callback is set), direct
// methods from "$iothub/methods/POST/<name>/?$rid=<rid>" and are answered on
// "$iothub/methods/res/<status>/?$rid=<rid>" (while a method callback is set), the twin is asked on
// "$iothub/twin/GET/?$rid=<rid>", reported patches go to
// "$iothub/twin/PATCH/properties/reported/?$rid=<rid>", both answered on
// "$iothub/twin/res/<status>/?$rid=<rid>", and desired patches come from
// "$iothub/twin/PATCH/properties/desired/?$version=<n>" (while a twin callback is set). Every
// publication is QoS 1.
//
// What the agent relies on:
// - Callbacks run on the client's own callback thread, one at a time, never inside the caller's
//   call and with no lock of the client held, so a callback may call the client (send from the
//   message callback, a reported state from the reported-state callback) while other threads do.
// - SendEventAsync and SendReportedState copy what they are given; they are queued while the
//   client is not connected and sent in order once it is (again after a reconnection).
// - Every send with a confirmation callback gets exactly one confirmation: OK on the broker's
//   acknowledgement, MESSAGE_TIMEOUT once "messageTimeout" (from the call) ran out first,
//   BECAUSE_DESTROY for what is pending at destroy, ERROR when it cannot be published. Every
//   reported state gets exactly one status callback: the hub's status (204: taken), or 408, 410
//   or 500 (iothub_types.h), also at destroy; a twin request exactly one twin callback (the full
//   twin, or no payload when the hub answered otherwise, none came in time or the client was
//   destroyed).
// - With a twin callback set, the client asks for the full twin after subscribing and after each
//   reconnection and hands it over as DEVICE_TWIN_UPDATE_COMPLETE; desired patches arrive as
//   DEVICE_TWIN_UPDATE_PARTIAL.
// - A cloud-to-device message is acknowledged to the hub (its PUBACK) once the message callback
//   has returned; a callback that returns IOTHUBMESSAGE_ASYNC_ACK keeps the message, and its
//   owner calls IoTHubDeviceClient_SendMessageDisposition later (any thread): ACCEPTED sends the
//   PUBACK, REJECTED and ABANDONED send none (MQTT has neither; the call answers ERROR and the hub
//   delivers the message again at the next connection); the call destroys the message. A
//   connection lost before the disposition acknowledges nothing: the hub delivers the message
//   again. Messages still held at destroy are destroyed with the client. Every other message
//   (method calls, twin answers, desired patches) is acknowledged as it arrives.
// - Destroy ends the connection, runs the pending confirmations and returns once the callback
//   thread has run them (from a callback itself it returns at once and they follow that callback).
//   From then on, and for any handle never made, every call returns an error (or nothing).
//
// Options: "keepalive" (int seconds), "sas_token_lifetime" (size_t seconds, 1 to ten years; 3600
// by default: each login's token lives that long) and "sas_token_refresh_time" (size_t seconds, the
// same range; not set by default) apply from the next login (the first one too when set before the
// connection starts, see above); "messageTimeout" (tickcounter_ms_t; 0, the default: none) from
// the next send. A connected client logs in again with a new token after the refresh time or 80 %
// of the lifetime, whichever comes first (scaled by the time scale; as set when the login was
// accepted), as the device SDK's MQTT transport does, reported as UNAUTHENTICATED with
// EXPIRED_SAS_TOKEN and then AUTHENTICATED again; what is queued or unanswered goes out again on
// the new connection. The retry policy and its time limit (seconds, 0: none) apply from the next
// failure.
//
// Threads: each client has a network thread and a callback thread; every call may come from any
// thread. The token is made on the connection attempt's own thread (a TPM request, no lock held) and
// never logged. Locks: the handle registry's, then a client's own mutex, each held only to look up or
// queue; neither is held while the network or a user callback runs. Nothing is persisted.
#pragma once

#include "iothub_message.h"
#include "iothub_types.h"

IOTHUB_DEVICE_CLIENT_HANDLE IoTHubDeviceClient_CreateFromDeviceAuth(const char *iothub_uri, const char *device_id,
                                                                    IOTHUB_CLIENT_TRANSPORT_PROVIDER protocol);
void IoTHubDeviceClient_Destroy(IOTHUB_DEVICE_CLIENT_HANDLE handle);

IOTHUB_CLIENT_RESULT IoTHubDeviceClient_SetOption(IOTHUB_DEVICE_CLIENT_HANDLE handle, const char *option_name,
                                                  const void *value);
IOTHUB_CLIENT_RESULT IoTHubDeviceClient_SetRetryPolicy(IOTHUB_DEVICE_CLIENT_HANDLE handle,
                                                       IOTHUB_CLIENT_RETRY_POLICY retry_policy,
                                                       size_t retry_timeout_limit_in_seconds);

IOTHUB_CLIENT_RESULT IoTHubDeviceClient_SetConnectionStatusCallback(
    IOTHUB_DEVICE_CLIENT_HANDLE handle, IOTHUB_CLIENT_CONNECTION_STATUS_CALLBACK callback, void *user_context);
IOTHUB_CLIENT_RESULT IoTHubDeviceClient_SetMessageCallback(IOTHUB_DEVICE_CLIENT_HANDLE handle,
                                                           IOTHUB_CLIENT_MESSAGE_CALLBACK_ASYNC callback,
                                                           void *user_context);
IOTHUB_CLIENT_RESULT IoTHubDeviceClient_SetDeviceMethodCallback(IOTHUB_DEVICE_CLIENT_HANDLE handle,
                                                                IOTHUB_CLIENT_DEVICE_METHOD_CALLBACK_ASYNC callback,
                                                                void *user_context);

IOTHUB_CLIENT_RESULT IoTHubDeviceClient_SendMessageDisposition(IOTHUB_DEVICE_CLIENT_HANDLE handle,
                                                               IOTHUB_MESSAGE_HANDLE message,
                                                               IOTHUBMESSAGE_DISPOSITION_RESULT disposition);

IOTHUB_CLIENT_RESULT IoTHubDeviceClient_SendEventAsync(IOTHUB_DEVICE_CLIENT_HANDLE handle,
                                                       IOTHUB_MESSAGE_HANDLE message,
                                                       IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK callback,
                                                       void *user_context);

// The twin, on the handle the device client was created with.
IOTHUB_CLIENT_RESULT IoTHubModuleClient_SetModuleTwinCallback(IOTHUB_MODULE_CLIENT_HANDLE handle,
                                                              IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK callback,
                                                              void *user_context);
IOTHUB_CLIENT_RESULT IoTHubModuleClient_GetTwinAsync(IOTHUB_MODULE_CLIENT_HANDLE handle,
                                                     IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK callback,
                                                     void *user_context);
IOTHUB_CLIENT_RESULT IoTHubModuleClient_SendReportedState(IOTHUB_MODULE_CLIENT_HANDLE handle,
                                                          const unsigned char *reported_state, size_t size,
                                                          IOTHUB_CLIENT_REPORTED_STATE_CALLBACK callback,
                                                          void *user_context);
