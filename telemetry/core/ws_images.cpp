#include "ws_images.h"

#include "log.h"
#include "ws_request.h"

#include <nlohmann/json.hpp>

#include <cstdio>

WS_Images::WS_Images(std::string service_host, int service_port, Data_Transfer *data_transfer,
                     Backoff_Iface *retry_backoff, std::string last_segment)
    : host(std::move(service_host)), port(service_port), transfer(data_transfer), backoff(retry_backoff),
      suffix(std::move(last_segment))
{
}

int WS_Images::write(std::string &err, const std::string &path, const std::string &file_name)
{
    if (!ws_file_name_matches(file_name)) {
        fputs("Regex fail: value\n", stdout);
        log_Syslog(LOG_ERR, "WS_Images write failed regex <%s> on value <%s>", ws_file_name_pattern,
                   file_name.c_str());
        return -1;
    }
    if (!ws_path_matches(path)) {
        fputs("Regex fail: address\n", stdout);
        log_Syslog(LOG_ERR, "WS_Images write failed regex <%s> on path <%s>", ws_path_pattern, path.c_str());
        return -1;
    }
    std::string body =
        nlohmann::json{{"filename", file_name}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    log_Syslog(LOG_DEBUG, "JSON to write image: %s", body.c_str());
    std::string url = host + ":" + std::to_string(port) + path + "/" + suffix;
    std::string reply;
    int rc = ws_try(
        backoff, reply, [&](std::string &buffer) { return transfer->post(url, buffer, body); },
        [&](int, const std::string &message, int tries) {
            log_Syslog(LOG_DEBUG, "Failed to write image value at <%s:%d/%s>, message <%s>. Retries <%d>",
                       host.c_str(), port, suffix.c_str(), message.c_str(), tries);
        });
    if (rc != 0) {
        log_Syslog(LOG_DEBUG,
                   "Image data transfer post returned error <%d> getting <%s:%d/update>, message <%s>. Retries "
                   "exhausted",
                   rc, path.c_str(), port, reply.c_str());
        return rc;
    }
    // The machine application answers a request it refuses (an image that is not ready for an
    // update, one that is applying) with its error text: that is no hand-over. A reply that is no
    // JSON object is no answer of the machine application at all: no hand-over either.
    nlohmann::json answer = nlohmann::json::parse(reply, nullptr, false);
    if (!answer.is_object()) {
        log_Syslog(LOG_ERR, "Failed to parse json response <%s> at <%s/%s>", reply.c_str(), path.c_str(),
                   suffix.c_str());
        err = "Caught json::parse_error";
        return -1;
    }
    if (answer.contains("error") && !answer["error"].is_null()) {
        err = answer["error"].is_string() ? answer["error"].get<std::string>() : answer["error"].dump();
        log_Syslog(LOG_ERR, "Image request <%s/%s> refused: <%s>", path.c_str(), suffix.c_str(), err.c_str());
        return -1;
    }
    return 0;
}
