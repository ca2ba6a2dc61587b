// The shared access signatures with which our clients log in, signed by the board's TPM with the
// device keys the provisioning service gave it (provauth.h).
//
// A token is "SharedAccessSignature sr=<resource>&sig=<signature>&se=<expiry>", followed by
// "&skn=<key name>" when a key name is given (the one of the provisioning service's challenge).
// The resource is URL-encoded (hub_topics.h), the expiry is in seconds since the epoch, and the
// signature is the base64 text, URL-encoded, of the HMAC-SHA256 that the TPM computes over the
// encoded resource, a line feed and the expiry.
//
// sas_Token makes the hub's tokens (no key name), signed with the hub key the assignment handed
// out, or with the registration key when it handed out none; sas_Registration_Token makes the
// provisioning service's, signed with the registration key. Each opens the TPM for the one
// signature (the security layer must be initialised) and gives "" when it cannot sign: no TPM, no
// device key. A token is a secret: it never goes to a log line. No state, no locks; any thread.
#pragma once

#include <cstdint>
#include <string>

std::string sas_Token(const std::string &resource, int64_t expiry);
std::string sas_Registration_Token(const std::string &resource, int64_t expiry, const std::string &key_name);

// The text that is signed for a resource and expiry.
std::string sas_String_To_Sign(const std::string &resource, int64_t expiry);
