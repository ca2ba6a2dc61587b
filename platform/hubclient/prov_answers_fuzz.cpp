// libFuzzer program over what the provisioning service answers during a TPM-attested
// registration: each answer's head read line by line as the HTTPS request reads it from libcurl,
// then the answer read as the provisioning client's request thread reads it, for as long as the
// registration goes on. The TPM is stood in for: a key handed over is taken, and the requests
// after it are signed.
//
// Input: the answers in order, separated by form feeds (at most 16). Each is an HTTP answer as it
// comes over the wire: a status line ("HTTP/1.1 202 Accepted"), header lines, an empty line, the
// body. Without a status line of three digits no answer came (status 0, as when the connection
// fails).
//
// Promises checked: a busy or silent service is asked again after its Retry-After of delay
// seconds (digits only, 0..3600, else 2 s), and only then; a key is taken only from the first request's 401
// and is exactly the bytes its "authenticationKey" text names, under its "keyName" text
// ("registration" without one); a poll carries the operation's id; a result is one of those the
// client documents, and a registration that succeeded names a hub that is a host name and a device
// id of the hub's own form, and a hub key that is exactly the bytes of its registration state's
// "tpm" "authenticationKey" text (none without one).
#include "fuzz_support.h"
#include "hub_topics.h"
#include "prov_answer.h"

#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <string>
#include <vector>

namespace {

const size_t MAX_ANSWERS = 16;

// The answer as https_Request hands it over.
Https_Answer answer_of(const std::string &text)
{
    Https_Answer answer;
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        at = end;
        if (line == "\r\n" || line == "\n") {
            break;
        }
        if (first) {
            first = false;
            const size_t space = line.find(' ');
            if (line.compare(0, 5, "HTTP/") != 0 || space == std::string::npos || space + 4 > line.size() ||
                !std::isdigit(static_cast<unsigned char>(line[space + 1])) ||
                !std::isdigit(static_cast<unsigned char>(line[space + 2])) ||
                !std::isdigit(static_cast<unsigned char>(line[space + 3]))) {
                return Https_Answer{}; // no answer
            }
            answer.status = std::stoi(line.substr(space + 1, 3));
        }
        https_Header_Line(line, &answer.headers);
    }
    if (first) {
        return Https_Answer{};
    }
    answer.body = text.substr(at);
    return answer;
}

// The Retry-After as the service's rules give it: delay seconds are digits only.
int64_t expected_wait_ms(const Https_Answer &answer)
{
    auto found = answer.headers.find("retry-after");
    if (found == answer.headers.end() || found->second.empty() ||
        found->second.find_first_not_of("0123456789") != std::string::npos) {
        return 2000;
    }
    const size_t first = found->second.find_first_not_of('0');
    const std::string digits = first == std::string::npos ? "0" : found->second.substr(first);
    return digits.size() <= 4 && std::stoi(digits) <= 3600 ? std::stoi(digits) * 1000 : 2000;
}

bool is_host_name(const std::string &name)
{
    if (name.empty() || name.size() > 253) {
        return false;
    }
    size_t label = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-') {
                return false;
            }
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(name[i])) != 0 || name[i] == '-') {
            ++label;
        } else {
            return false;
        }
    }
    return true;
}

bool is_device_id(const std::string &id)
{
    static const std::string specials = "-:.+%_#*?!(),=@;$'";
    if (id.empty() || id.size() > 128) {
        return false;
    }
    for (char c : id) {
        if (static_cast<unsigned char>(c) > 127 ||
            (std::isalnum(static_cast<unsigned char>(c)) == 0 && specials.find(c) == std::string::npos)) {
            return false;
        }
    }
    return true;
}

// The authenticationKey's text of a 401's body ("" when there is none).
std::string key_text(const std::string &body)
{
    const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    return reply.is_object() && reply.contains("authenticationKey") && reply["authenticationKey"].is_string()
               ? reply["authenticationKey"].get<std::string>()
               : "";
}

// The text at the path of the body's JSON object ("" when it is not text); *given: whether the
// path leads anywhere but to null.
std::string text_at(const std::string &body, const std::vector<std::string> &path, bool *given)
{
    nlohmann::json node = nlohmann::json::parse(body, nullptr, false);
    for (const std::string &name : path) {
        node = node.is_object() && node.contains(name) ? nlohmann::json(node[name]) : nlohmann::json();
    }
    *given = !node.is_null();
    return node.is_string() ? node.get<std::string>() : "";
}

// Standard base64 of the bytes, by OpenSSL's encoder.
std::string base64(const std::string &bytes)
{
    std::vector<unsigned char> text(4 * ((bytes.size() + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char *>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char *>(text.data()), static_cast<size_t>(length));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<std::string> pieces = fuzz_Pieces(data, size, '\f');
    bool signed_requests = false;
    for (size_t i = 0; i < pieces.size() && i < MAX_ANSWERS; ++i) {
        const Https_Answer answer = answer_of(pieces[i]);
        const Prov_Step step = prov_Read_Answer(answer, signed_requests);
        const bool busy = answer.status == 0 || answer.status == 429 || answer.status >= 500;
        fuzz_Check(busy == (step.kind == Prov_Step::PROV_ASK_AGAIN));
        switch (step.kind) {
        case Prov_Step::PROV_ASK_AGAIN:
            fuzz_Check(step.wait_ms == expected_wait_ms(answer));
            break;
        case Prov_Step::PROV_TAKE_KEY:
            fuzz_Check(answer.status == 401 && !signed_requests);
            fuzz_Check(!step.wrapped_key.empty() && base64(step.wrapped_key) == key_text(answer.body));
            {
                bool named = false;
                const std::string name = text_at(answer.body, {"keyName"}, &named);
                fuzz_Check(step.key_name == (named ? name : "registration"));
                fuzz_Check(!step.key_name.empty() && step.key_name.size() <= 128);
            }
            signed_requests = true;
            break;
        case Prov_Step::PROV_POLL:
            fuzz_Check(answer.status == 200 || answer.status == 202);
            fuzz_Check(!step.operation_id.empty() && step.wait_ms == expected_wait_ms(answer));
            fuzz_Check(hub_Url_Decode(hub_Url_Encode(step.operation_id)) == step.operation_id);
            break;
        case Prov_Step::PROV_DONE:
            switch (step.result) {
            case PROV_DEVICE_RESULT_OK: {
                fuzz_Check(is_host_name(step.hub) && is_device_id(step.device_id));
                bool given = false;
                const std::string hub_key = text_at(answer.body, {"registrationState", "tpm", "authenticationKey"}, &given);
                fuzz_Check(given ? !step.hub_key.empty() && base64(step.hub_key) == hub_key : step.hub_key.empty());
                break;
            }
            case PROV_DEVICE_RESULT_PARSING:
            case PROV_DEVICE_RESULT_UNAUTHORIZED:
            case PROV_DEVICE_RESULT_ERROR:
            case PROV_DEVICE_RESULT_HUB_NOT_SPECIFIED:
            case PROV_DEVICE_RESULT_DISABLED:
                fuzz_Check(step.hub.empty() && step.device_id.empty() && step.hub_key.empty());
                break;
            default:
                fuzz_Check(false);
            }
            return 0;
        }
    }
    return 0;
}
