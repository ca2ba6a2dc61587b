/*
 * Turns one answer of the provisioning service into the next step of a registration, without
 * keeping anything between calls. The status code is judged first: it alone settles retries and
 * refusals, and the body is parsed only for a 401 to an unsigned request and for 200 or 202. Such
 * a body either gives an operation to poll or ends the registration, and names and keys pass their
 * form checks before a step carries them out. JSON is parsed without exceptions, and types are
 * tested before values are read, so malformed input becomes a result code rather than a throw.
 */
#include "prov_answer.h"

#include <nlohmann/json.hpp>

namespace {

const int64_t DEFAULT_RETRY_AFTER_MS = 2000;
const int64_t LONGEST_RETRY_AFTER_S = 3600;
const size_t LONGEST_DEVICE_ID = 128;
const size_t LONGEST_HOST_NAME = 253;
const size_t LONGEST_HOST_LABEL = 63;
const size_t LONGEST_KEY_NAME = 128;
const char *const DEFAULT_KEY_NAME = "registration";

// Spelled out rather than asked of isalnum, whose answer can change with the locale.
const char *const LETTERS_AND_DIGITS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A device id as the hub gives them.
bool is_device_id(const std::string &id)
{
    // The set holds no NUL, and the search runs over the string's full size, so an id with a NUL
    // inside is refused rather than cut.
    static const std::string allowed = std::string(LETTERS_AND_DIGITS) + "-:.+%_#*?!(),=@;$'";
    return !id.empty() && id.size() <= LONGEST_DEVICE_ID && id.find_first_not_of(allowed) == std::string::npos;
}

// A DNS host name: labels of letters, digits and inner hyphens.
bool is_host_name(const std::string &name)
{
    static const std::string allowed = std::string(LETTERS_AND_DIGITS) + "-";
    if (name.empty() || name.size() > LONGEST_HOST_NAME) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        // After a final dot start equals the size, where substr still gives an empty label:
        // "hub.net." reaches start 8 and is refused by the empty test below.
        const std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // The empty test must stay first, since front and back are undefined on an empty string.
        if (label.empty() || label.size() > LONGEST_HOST_LABEL || label.front() == '-' || label.back() == '-' ||
            label.find_first_not_of(allowed) != std::string::npos) {
            return false;
        }
        if (dot == std::string::npos) {
            return true;
        }
        start = dot + 1;
    }
}

Prov_Step done(PROV_DEVICE_RESULT result)
{
    Prov_Step step;
    step.kind = Prov_Step::PROV_DONE;
    step.result = result;
    return step;
}

// The bytes of a wrapped key given as base64 text; false when it is not base64 of some bytes.
bool wrapped_key(const nlohmann::json &text, std::string *bytes)
{
    // The decoder reads a C string: a NUL inside would cut the key short.
    BUFFER_HANDLE key = text.is_string() && text.get<std::string>().find('\0') == std::string::npos
                            ? Azure_Base64_Decode(text.get<std::string>().c_str())
                            : nullptr;
    const bool taken = key != nullptr && BUFFER_length(key) > 0;
    if (taken) {
        // Copied by length, so zero bytes within the key survive, and before the buffer is
        // released below.
        bytes->assign(reinterpret_cast<const char *>(BUFFER_u_char(key)), BUFFER_length(key));
    }
    BUFFER_delete(key);
    return taken;
}

// The challenge of a 401: the wrapped key to take into the TPM and the tokens' key name, or why
// there is none.
Prov_Step challenge(const std::string &body)
{
    // A body that does not parse gives a discarded value, which is no object, so an empty 401 body
    // ends as unauthorized.
    const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    if (!reply.is_object() || !reply.contains("authenticationKey")) {
        return done(PROV_DEVICE_RESULT_UNAUTHORIZED);
    }
    Prov_Step step;
    step.kind = Prov_Step::PROV_TAKE_KEY;
    step.key_name = DEFAULT_KEY_NAME;
    if (reply.contains("keyName")) {
        const nlohmann::json &name = reply["keyName"];
        // The type test guards get_ref, which throws on a value that is not text. The size counts
        // UTF-8 bytes.
        if (!name.is_string() || name.get_ref<const std::string &>().empty() ||
            name.get_ref<const std::string &>().size() > LONGEST_KEY_NAME) {
            return done(PROV_DEVICE_RESULT_PARSING);
        }
        step.key_name = name;
    }
    if (!wrapped_key(reply["authenticationKey"], &step.wrapped_key)) {
        return done(PROV_DEVICE_RESULT_PARSING);
    }
    return step;
}

// The end of a registration the service no longer works on.
Prov_Step conclusion(const std::string &state, const nlohmann::json &reply)
{
    if (state == "disabled") {
        return done(PROV_DEVICE_RESULT_DISABLED);
    }
    if (state != "assigned") {
        return done(PROV_DEVICE_RESULT_ERROR);
    }
    const nlohmann::json registration = reply.value("registrationState", nlohmann::json::object());
    // The device id is judged before the hub, so an assignment lacking both gives PARSING, not
    // HUB_NOT_SPECIFIED. A missing state arrives here as an empty object and fails the same way.
    if (!registration.is_object() || !registration.contains("deviceId") || !registration["deviceId"].is_string() ||
        !is_device_id(registration["deviceId"])) {
        return done(PROV_DEVICE_RESULT_PARSING);
    }
    if (!registration.contains("assignedHub") || !registration["assignedHub"].is_string() ||
        registration["assignedHub"].get<std::string>().empty()) {
        return done(PROV_DEVICE_RESULT_HUB_NOT_SPECIFIED);
    }
    if (!is_host_name(registration["assignedHub"])) {
        return done(PROV_DEVICE_RESULT_PARSING);
    }
    Prov_Step step = done(PROV_DEVICE_RESULT_OK);
    // A null "tpm" or key counts as none.
    const nlohmann::json tpm = registration.value("tpm", nlohmann::json());
    const nlohmann::json key = tpm.is_object() ? tpm.value("authenticationKey", nlohmann::json()) : nlohmann::json();
    // A failure returns a fresh step, so nothing already put into this one gets out.
    if ((!tpm.is_null() && !tpm.is_object()) || (!key.is_null() && !wrapped_key(key, &step.hub_key))) {
        return done(PROV_DEVICE_RESULT_PARSING);
    }
    step.hub = registration["assignedHub"];
    step.device_id = registration["deviceId"];
    return step;
}

} // namespace

int64_t prov_Retry_After_ms(const Https_Answer &answer)
{
    auto found = answer.headers.find("retry-after");
    if (found == answer.headers.end() || found->second.empty()) {
        return DEFAULT_RETRY_AFTER_MS;
    }
    // Delay seconds are digits only (no sign, no blank, no fraction); an HTTP date is not taken.
    int64_t seconds = 0;
    for (const char c : found->second) {
        if (c < '0' || c > '9') {
            return DEFAULT_RETRY_AFTER_MS;
        }
        seconds = seconds * 10 + (c - '0');
        // Checked after each digit, so seconds never passes 36009 and a header of any length
        // cannot overflow it. Leading zeros do no harm.
        if (seconds > LONGEST_RETRY_AFTER_S) {
            return DEFAULT_RETRY_AFTER_MS;
        }
    }
    return seconds * 1000;
}

Prov_Step prov_Read_Answer(const Https_Answer &answer, bool signed_request)
{
    if (answer.status == 0 || answer.status == 429 || answer.status >= 500) {
        Prov_Step step;
        step.kind = Prov_Step::PROV_ASK_AGAIN;
        step.wait_ms = prov_Retry_After_ms(answer);
        return step;
    }
    if (answer.status == 401 && !signed_request) {
        return challenge(answer.body);
    }
    // A 401 to a signed request ends here even if it carries a key, so a refused token cannot
    // start the challenge over.
    if (answer.status == 401 || answer.status == 403) {
        return done(PROV_DEVICE_RESULT_UNAUTHORIZED);
    }
    if (answer.status != 200 && answer.status != 202) {
        return done(PROV_DEVICE_RESULT_ERROR);
    }
    const nlohmann::json reply = nlohmann::json::parse(answer.body, nullptr, false);
    if (!reply.is_object() || !reply.contains("status") || !reply["status"].is_string()) {
        return done(PROV_DEVICE_RESULT_PARSING);
    }
    const std::string state = reply["status"];
    if (state != "assigning") {
        return conclusion(state, reply);
    }
    if (!reply.contains("operationId") || !reply["operationId"].is_string() ||
        reply["operationId"].get<std::string>().empty()) {
        return done(PROV_DEVICE_RESULT_PARSING);
    }
    Prov_Step step;
    step.kind = Prov_Step::PROV_POLL;
    step.operation_id = reply["operationId"];
    step.wait_ms = prov_Retry_After_ms(answer);
    return step;
}
