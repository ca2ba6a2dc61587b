// What the provisioning client (prov_device_client.h) makes of one answer of the provisioning
// service, to its registration PUT or to its operation-status GET: the next step of the
// registration. Reading an answer touches neither the network nor the TPM; the client's request
// thread does what the step says.
//
//   no answer (status 0), 429, 5xx            ask again after the answer's Retry-After
//   401 to the unsigned first request         take the key of its "authenticationKey" into the TPM,
//                                             and sign the next requests' tokens under its
//                                             "keyName" ("registration" without one)
//     without that key                        PROV_DEVICE_RESULT_UNAUTHORIZED
//     a key that is not base64 of some bytes, PROV_DEVICE_RESULT_PARSING
//     a key name that is not 1 to 128 characters of text
//   401 to a signed request; 403              PROV_DEVICE_RESULT_UNAUTHORIZED
//   any other status but 200 and 202          PROV_DEVICE_RESULT_ERROR
//   200 or 202 with a JSON object whose "status" is text:
//     "assigning" with an "operationId"       poll that operation after the answer's Retry-After
//     "assigned"                              PROV_DEVICE_RESULT_OK with the "registrationState"'s
//                                             "assignedHub" and "deviceId", and the hub key of its
//                                             "tpm" "authenticationKey" when it has one (the key
//                                             the hub's tokens are signed with, wrapped for the TPM
//                                             as the challenge's key is)
//       a hub missing or empty                PROV_DEVICE_RESULT_HUB_NOT_SPECIFIED
//       a "tpm" that is not an object, or a   PROV_DEVICE_RESULT_PARSING
//       hub key that is not base64 of some bytes (a null "tpm" or key counts as none)
//     "disabled"                              PROV_DEVICE_RESULT_DISABLED
//     anything else                           PROV_DEVICE_RESULT_ERROR
//   any other body                            PROV_DEVICE_RESULT_PARSING
//
// The Retry-After is delay seconds (digits only) from 0 to 3600; anything else (absent, a date,
// a sign, a blank, a fraction, more) counts as 2 s. A key is taken only as standard base64 text
// of at least one byte. The names an assignment gives go on into log lines, MQTT topics, the hub
// login and the board's parameters, so they are taken only in the forms the hub gives them: a
// device id is 1 to 128 characters of ASCII letters, digits and "-:.+%_#*?!(),=@;$'"; a hub is a
// DNS host name (dot-separated labels of 1 to 63 letters, digits and inner hyphens; 253 at most).
// A device id or a hub of another form makes the answer PROV_DEVICE_RESULT_PARSING.
//
// No state, no locks: any thread.
#pragma once

#include "https_request.h"
#include "prov_device_client.h"

#include <cstdint>
#include <string>

struct Prov_Step {
    enum Kind {
        PROV_ASK_AGAIN, // the same request again after wait_ms
        PROV_TAKE_KEY,  // wrapped_key into the TPM, then the request again, signed
        PROV_POLL,      // GET the operation after wait_ms
        PROV_DONE,      // the registration's result
    };
    Kind kind = PROV_DONE;
    int64_t wait_ms = 0;       // PROV_ASK_AGAIN, PROV_POLL: the service's time, before any scaling
    std::string wrapped_key;   // PROV_TAKE_KEY: the key's bytes
    std::string key_name;      // PROV_TAKE_KEY: the tokens' key name
    std::string operation_id;  // PROV_POLL
    PROV_DEVICE_RESULT result = PROV_DEVICE_RESULT_ERROR; // PROV_DONE
    std::string hub;           // PROV_DONE with PROV_DEVICE_RESULT_OK
    std::string device_id;     // PROV_DONE with PROV_DEVICE_RESULT_OK
    std::string hub_key;       // PROV_DONE with PROV_DEVICE_RESULT_OK: the wrapped hub key; "": none
};

// The step after the answer; signed_request says whether the request carried a token.
Prov_Step prov_Read_Answer(const Https_Answer &answer, bool signed_request);

// The answer's Retry-After in milliseconds (see above).
int64_t prov_Retry_After_ms(const Https_Answer &answer);
