#include "ws_request.h"

#include "clock.h"

const char *const ws_path_pattern = R"(^(\/[a-zA-Z-_0-9]+)+$)";
const char *const ws_value_pattern = R"(^[a-zA-Z0-9{}_ .,:\"\-\/]*(\")*$)";
const char *const ws_file_name_pattern = R"(^(?!(.*\/)?\.\.(\/|$))[a-zA-Z0-9_\-\/\.]+$)";

namespace {

bool alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool segment_char(char c)
{
    return alnum(c) || c == '-' || c == '_';
}

bool value_char(char c)
{
    return alnum(c) || c == '{' || c == '}' || c == '_' || c == ' ' || c == '.' || c == ',' || c == ':' || c == '"' ||
           c == '-' || c == '/';
}

bool file_name_char(char c)
{
    return alnum(c) || c == '_' || c == '-' || c == '/' || c == '.';
}

} // namespace

bool ws_path_matches(const std::string &text)
{
    if (text.empty() || text[0] != '/') {
        return false;
    }
    bool segment_empty = true;
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '/') {
            if (segment_empty) {
                return false;
            }
            segment_empty = true;
        } else if (segment_char(text[i])) {
            segment_empty = false;
        } else {
            return false;
        }
    }
    return !segment_empty;
}

bool ws_value_matches(const std::string &text)
{
    for (char c : text) {
        if (!value_char(c)) {
            return false;
        }
    }
    return true;
}

bool ws_file_name_matches(const std::string &text)
{
    if (text.empty()) {
        return false;
    }
    size_t segment_start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/') {
            // A ".." segment leads out of the folder the name is meant to stay in.
            if (text.compare(segment_start, i - segment_start, "..") == 0) {
                return false;
            }
            segment_start = i + 1;
        } else if (!file_name_char(text[i])) {
            return false;
        }
    }
    return true;
}

int ws_try(Backoff_Iface *backoff, std::string &reply, const std::function<int(std::string &)> &attempt,
           const std::function<void(int, const std::string &, int)> &failed)
{
    int tries = WS_TRIES;
    int result = 0;
    backoff->reset();
    while (tries > 0) {
        reply.clear();
        result = attempt(reply);
        if (result == 0) {
            break;
        }
        tries -= 1;
        failed(result, reply, tries);
        int64_t wait = backoff->next();
        if (wait > 0) {
            clock_Sleep_us(static_cast<uint64_t>(wait) * 1000000ull);
        }
    }
    return result;
}
