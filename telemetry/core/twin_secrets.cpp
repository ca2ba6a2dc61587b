#include "twin_secrets.h"

#include "json_depth.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <vector>

const char *const TWIN_HIDDEN = "<hidden>";

namespace {

// A name that holds one of these, in any case and across word breaks, names a secret.
constexpr const char *SECRET_WORDS[] = {"passphrase", "password", "passwd", "secret", "token", "credential"};

// A key is secret when the word before it says it opens something. The board's other keys are
// public: the TPM's endorsement and storage root keys, and ThingKey, a device's name in the older
// cloud application. A word alone ("key", "Keypad", "KeyboardType") is no secret.
constexpr const char *KEY_QUALIFIERS[] = {"private", "api",     "access",  "shared",     "symmetric",
                                          "signing", "sas",     "app",     "application", "auth",
                                          "authentication", "device", "primary", "secondary", "encryption",
                                          "session", "master",  "wpa"};

// Index just after the JSON string literal that starts at begin (a double quote), or the end.
size_t string_end(const std::string &text, size_t begin)
{
    size_t i = begin + 1;
    while (i < text.size()) {
        if (text[i] == '\\') {
            i += 2;
        } else if (text[i] == '"') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return text.size();
}

// The words of a name, lower case: "CloudAppToken", "cloud_app_token" and "cloud-app-token" give
// cloud, app, token; a run of capitals is one word ("SASKey" gives sas, key).
std::vector<std::string> name_words(const std::string &name)
{
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c)) {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
            continue;
        }
        const bool upper = std::isupper(c) != 0;
        const bool after_lower = i > 0 && (std::islower(static_cast<unsigned char>(name[i - 1])) ||
                                           std::isdigit(static_cast<unsigned char>(name[i - 1])));
        const bool ends_capitals = i > 0 && std::isupper(static_cast<unsigned char>(name[i - 1])) &&
                                   i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
        if (upper && !word.empty() && (after_lower || ends_capitals)) {
            words.push_back(word);
            word.clear();
        }
        word += static_cast<char>(std::tolower(c));
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

size_t skip_blanks(const std::string &text, size_t i)
{
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    return i;
}

} // namespace

bool twin_secret_key(const std::string &key)
{
    const std::vector<std::string> words = name_words(key);
    std::string joined;
    for (const std::string &word : words) {
        joined += word;
    }
    for (const char *secret : SECRET_WORDS) {
        if (joined.find(secret) != std::string::npos) {
            return true;
        }
    }
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "psk") {
            return true;
        }
        if ((words[i] == "key" || words[i] == "keys") && i > 0 &&
            std::find(std::begin(KEY_QUALIFIERS), std::end(KEY_QUALIFIERS), words[i - 1]) != std::end(KEY_QUALIFIERS)) {
            return true;
        }
    }
    return false;
}

std::string twin_loggable(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        const size_t end = string_end(text, i);
        const bool closed = end >= i + 2 && text[end - 1] == '"';
        const std::string name = text.substr(i + 1, closed ? end - i - 2 : std::string::npos);
        out.append(text, i, end - i);
        i = end;
        const size_t colon = skip_blanks(text, i);
        if (colon >= text.size() || text[colon] != ':' || !twin_secret_key(name)) {
            continue;
        }
        const size_t value = skip_blanks(text, colon + 1);
        out.append(text, i, value - i);
        i = value;
        size_t value_end = value;
        if (value < text.size() && text[value] == '"') {
            value_end = string_end(text, value);
        } else {
            while (value_end < text.size() && std::strchr(",}] \t\r\n", text[value_end]) == nullptr) {
                ++value_end;
            }
        }
        if (value_end > value && text.compare(value, value_end - value, "null") != 0) {
            out += '"';
            out += TWIN_HIDDEN;
            out += '"';
            i = value_end;
        }
    }
    return out;
}

std::string twin_masked(const std::string &document)
{
    if (!json_depth_within(document)) {
        return twin_loggable(document);
    }
    nlohmann::json parsed = nlohmann::json::parse(document, nullptr, false);
    if (parsed.is_discarded()) {
        return twin_loggable(document);
    }
    twin_mask_secrets(parsed);
    return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

void mask_secrets(nlohmann::json &document, size_t depth)
{
    if (depth > JSON_DEPTH_LIMIT && (document.is_array() || document.is_object())) {
        // Nothing that deep is looked into, so nothing that deep leaves the board.
        document = TWIN_HIDDEN;
        return;
    }
    if (document.is_array()) {
        for (nlohmann::json &element : document) {
            mask_secrets(element, depth + 1);
        }
        return;
    }
    if (!document.is_object()) {
        return;
    }
    for (auto member = document.begin(); member != document.end(); ++member) {
        const bool empty = member.value().is_null() || (member.value().is_string() && member.value().get<std::string>().empty());
        if (twin_secret_key(member.key()) && !empty) {
            member.value() = TWIN_HIDDEN;
        } else {
            mask_secrets(member.value(), depth + 1);
        }
    }
}

} // namespace

void twin_mask_secrets(nlohmann::json &document)
{
    mask_secrets(document, 1);
}
