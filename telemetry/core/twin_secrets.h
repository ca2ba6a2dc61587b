// The board's secret parameters (passphrases, passwords, tokens, secrets, private and shared keys)
// kept out of what leaves the agent.
//
// A member whose key names a secret keeps its key, and its value becomes "<hidden>" (null and the
// empty text, which tell nothing, stay), in every document the agent reports (the reported twin,
// the operational and real-time reports) and in every log line that shows a document. Pure
// functions, for any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// The text that stands for a secret value.
extern const char *const TWIN_HIDDEN;

// True for a parameter key whose value is a secret, in any case and spelling (camel case, "_" or
// "-" between words): a name holding "passphrase", "password", "passwd", "secret", "token" or
// "credential", the word "psk", or a key that the word before it calls private, shared, an access,
// API, application or device key and the like ("SharedAccessKey", "api_key"). Public keys and key
// names keep their values: "EndorsementKey", "storageRootKey", "ThingKey", "KeyboardType".
bool twin_secret_key(const std::string &key);

// The document with the value of every secret member, at any depth, replaced by "<hidden>"; an
// object or array nested deeper than JSON_DEPTH_LIMIT becomes "<hidden>" whole.
void twin_mask_secrets(nlohmann::json &document);

// The text with the value of every secret member ("...Passphrase": "...") replaced by "<hidden>",
// for log lines; works on texts that do not parse too.
std::string twin_loggable(const std::string &text);

// A reported document with the value of every secret member, at any depth, replaced by "<hidden>"
// (compact); a text that does not parse, or is nested deeper than JSON_DEPTH_LIMIT, comes back as
// twin_loggable makes it.
std::string twin_masked(const std::string &document);
