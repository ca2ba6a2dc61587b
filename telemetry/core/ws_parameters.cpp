#include "ws_parameters.h"

#include "log.h"
#include "ws_request.h"

#include <cstdio>

namespace {

std::string compact(const nlohmann::json &value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text with every occurrence of the value, as it is and as a JSON string escapes it, replaced
// by "<hidden>".
std::string hidden(std::string text, const std::string &value)
{
    const std::string quoted = compact(nlohmann::json(value));
    for (const std::string &what : {value, quoted.substr(1, quoted.size() - 2)}) {
        if (what.empty()) {
            continue;
        }
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 8)) {
            text.replace(at, what.size(), "<hidden>");
        }
    }
    return text;
}

} // namespace

WS_Parameters::WS_Parameters(std::string service_host, int service_port, Data_Transfer *data_transfer,
                             WS_Resource which, std::string pointer, Backoff_Iface *retry_backoff, int limit)
    : host(std::move(service_host)), port(service_port), transfer(data_transfer), resource(which),
      roots{"/parameters", "/images", "/events", "/histograms", ""}, path(std::move(pointer)), backoff(retry_backoff),
      split_limit(limit)
{
}

int WS_Parameters::get_json(nlohmann::json &document)
{
    const std::string &root = roots[resource];
    if (!ws_path_matches(path)) {
        log_Syslog(LOG_ERR, "WS Get failed regex <%s> on json pointer <%s> in resource <%s>", ws_path_pattern,
                   path.c_str(), root.c_str());
        return -1;
    }
    std::string url = host + ":" + std::to_string(port) + root;
    std::string reply;
    int rc = ws_try(
        backoff, reply, [&](std::string &buffer) { return transfer->get(url, buffer); },
        [&](int, const std::string &message, int tries) {
            log_Syslog(LOG_DEBUG, "Failed to get parameter value at <%s>, message <%s>. Retries <%d>.", path.c_str(),
                       message.c_str(), tries);
        });
    if (rc != 0) {
        log_Syslog(LOG_ERR, "Failed to get parameter value at <%s>, message <%s>. Retries exhausted.", path.c_str(),
                   reply.c_str());
        return -1;
    }
    try {
        document = nlohmann::json::parse(reply);
    } catch (const nlohmann::json::exception &) {
        log_Syslog(LOG_ERR, "Failed to parse json response <%s>, from <%s>", reply.c_str(), path.c_str());
        return -1;
    }
    return 0;
}

int WS_Parameters::read(std::string &out)
{
    nlohmann::json document;
    if (get_json(document) != 0) {
        return -1;
    }
    auto data = document.is_object() ? document.find("data") : document.end();
    if (data != document.end() && data->is_object()) {
        auto events = data->find("RecordedEvents");
        if (events != data->end() && events->is_array()) {
            nlohmann::json kept = nlohmann::json::array();
            long long total = 0;
            for (const auto &event : *events) {
                total += static_cast<long long>(compact(event).size());
                if (total >= split_limit) {
                    log_Syslog(LOG_DEBUG, "Splitted payload is of size <%llib> uncompressed", total);
                    break;
                }
                kept.push_back(event);
            }
            split_flag = compact(*events).size() > compact(kept).size() ? 0 : -1;
            document = nlohmann::json{{"data", {{"RecordedEvents", std::move(kept)}}}};
        }
    }
    return resolve_pointer(document, out);
}

int WS_Parameters::resolve_pointer(const nlohmann::json &document, std::string &out)
{
    if (document.is_object()) {
        auto error = document.find("error");
        if (error != document.end() && !error->is_null()) {
            std::string text = compact(*error);
            log_Syslog(LOG_ERR, "WS reports an error <%s>", text.c_str());
            out = "WS error: " + text;
            return -1;
        }
    }
    const nlohmann::json *node = &document;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string segment = path.substr(start, end - start);
        start = end + 1;
        if (segment.empty()) {
            continue;
        }
        auto member = node->is_object() ? node->find(segment) : node->end();
        if (!node->is_object() || member == node->end()) {
            log_Syslog(LOG_ERR, "JSON pointer path not found <%s>", segment.c_str());
            out = "JSON pointer path not found: " + segment;
            return -1;
        }
        node = &*member;
    }
    if (node->is_string()) {
        out = node->get<std::string>();
    } else if (node->is_boolean() || node->is_object() || node->is_array() || node->is_number()) {
        out = compact(*node);
    } else {
        log_Syslog(LOG_ERR, "WS_Parameters: Received unsupported type <%s>", node->type_name());
        out = std::string("Bad type ") + node->type_name();
        return -1;
    }
    return 0;
}

void WS_Parameters::set_path(const std::string &pointer)
{
    path = pointer;
}

int WS_Parameters::poll_update()
{
    return split_flag;
}

int WS_Parameters::write(std::string &err, const std::string &write_path, const std::string &value)
{
    if (!ws_value_matches(value)) {
        fputs("Regex fail: value\n", stdout);
        log_Syslog(LOG_ERR, "WS write failed regex <%s> on value <%s>", ws_value_pattern,
                   secret_values ? "<hidden>" : value.c_str());
        return -1;
    }
    if (!ws_path_matches(write_path)) {
        fputs("Regex fail: address\n", stdout);
        log_Syslog(LOG_ERR, "WS Get failed regex <%s> on path <%s>", ws_path_pattern, write_path.c_str());
        return -1;
    }
    std::string body = compact(nlohmann::json{{"value", value}});
    std::string url = host + ":" + std::to_string(port) + write_path + "/update";
    std::string reply;
    int rc = ws_try(
        backoff, reply, [&](std::string &buffer) { return transfer->post(url, buffer, body); },
        [&](int, const std::string &message, int tries) {
            log_Syslog(LOG_DEBUG, "Failed to write parameter value at <%s:%d/update>, message <%s>. Retries <%d>",
                       write_path.c_str(), port, message.c_str(), tries);
        });
    if (rc != 0) {
        log_Syslog(LOG_DEBUG,
                   "data transfer post returned error <%d> getting <%s:%d/update>, message <%s>. Retries exhausted",
                   rc, write_path.c_str(), port, reply.c_str());
        return rc;
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(reply);
    } catch (const nlohmann::json::exception &) {
        log_Syslog(LOG_ERR, "Failed to parse json response <%s> at <%s:%d/update>", reply.c_str(), write_path.c_str(),
                   port);
        err = "Caught json::parse_error";
        return -1;
    }
    if (document.is_object()) {
        auto error = document.find("error");
        if (error != document.end() && !error->is_null()) {
            std::string text = compact(*error);
            log_Syslog(LOG_ERR, "WS reports an error: <%s>", secret_values ? hidden(text, value).c_str() : text.c_str());
            err = "WS error: " + text;
            return -1;
        }
    }
    return 0;
}
