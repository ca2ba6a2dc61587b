#include "https_server.h"

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>

struct Https_Server::Connection_State {
    std::string body;
    bool too_large = false;
};

namespace {

const unsigned int IDLE_SECONDS = 10;
const unsigned int MAX_CONNECTIONS = 32;

std::string lower(std::string text)
{
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

MHD_Result collect(void *target, MHD_ValueKind, const char *key, const char *value)
{
    auto *values = static_cast<std::map<std::string, std::string> *>(target);
    (*values)[key != nullptr ? key : ""] = value != nullptr ? value : "";
    return MHD_YES;
}

MHD_Result collect_header(void *target, MHD_ValueKind, const char *key, const char *value)
{
    auto *values = static_cast<std::map<std::string, std::string> *>(target);
    (*values)[lower(key != nullptr ? key : "")] = value != nullptr ? value : "";
    return MHD_YES;
}

// The body of an answer cut short: its first bytes, then the end of the connection.
struct Cut_Body {
    std::string body;
    size_t cut_after;
};

ssize_t read_cut_body(void *closure, uint64_t position, char *buffer, size_t max)
{
    const Cut_Body *cut = static_cast<const Cut_Body *>(closure);
    if (position >= cut->cut_after) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    size_t length = std::min(max, cut->cut_after - static_cast<size_t>(position));
    std::memcpy(buffer, cut->body.data() + position, length);
    return static_cast<ssize_t>(length);
}

void free_cut_body(void *closure)
{
    delete static_cast<Cut_Body *>(closure);
}

MHD_Result send(MHD_Connection *connection, const Http_Response &answer)
{
    MHD_Response *response =
        answer.cut_after < answer.body.size()
            ? MHD_create_response_from_callback(answer.body.size(), 4096, &read_cut_body,
                                                new Cut_Body{answer.body, answer.cut_after}, &free_cut_body)
            : MHD_create_response_from_buffer(answer.body.size(), const_cast<char *>(answer.body.data()),
                                              MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    for (const auto &header : answer.headers) {
        MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
    }
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned int>(answer.status), response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result on_request(void *self, MHD_Connection *connection, const char *url, const char *method, const char *,
                      const char *upload_data, size_t *upload_data_size, void **state)
{
    auto *server = static_cast<Https_Server *>(self);
    if (*state == nullptr) {
        *state = new Https_Server::Connection_State;
        return MHD_YES;
    }
    auto *request_state = static_cast<Https_Server::Connection_State *>(*state);
    if (*upload_data_size > 0) {
        if (request_state->body.size() + *upload_data_size > server->body_limit()) {
            request_state->too_large = true;
        } else {
            request_state->body.append(upload_data, *upload_data_size);
        }
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (request_state->too_large) {
        Http_Response refusal;
        refusal.status = 413;
        return send(connection, refusal);
    }
    Http_Request request;
    request.method = method;
    request.path = url;
    request.body = std::move(request_state->body);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect, &request.query);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &request.headers);
    return send(connection, server->answer(request));
}

void on_completed(void *, MHD_Connection *, void **state, MHD_RequestTerminationCode)
{
    delete static_cast<Https_Server::Connection_State *>(*state);
    *state = nullptr;
}

} // namespace

std::string Http_Request::header(const std::string &name) const
{
    auto found = headers.find(name);
    return found != headers.end() ? found->second : "";
}

Https_Server::Https_Server(Http_Handler handler, const Tls_Identity *identity, size_t body_limit)
    : handler_(std::move(handler)), body_limit_(body_limit), tls_(identity != nullptr)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned int flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
    if (tls_) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            throw std::runtime_error("libmicrohttpd has no TLS here");
        }
        flags |= MHD_USE_TLS;
        certificate_pem_ = identity->certificate_pem;
        key_pem_ = identity->key_pem;
        daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, this, MHD_OPTION_SOCK_ADDR, &address,
                                   MHD_OPTION_CONNECTION_TIMEOUT, IDLE_SECONDS, MHD_OPTION_CONNECTION_LIMIT,
                                   MAX_CONNECTIONS, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr,
                                   MHD_OPTION_HTTPS_MEM_KEY, key_pem_.c_str(), MHD_OPTION_HTTPS_MEM_CERT,
                                   certificate_pem_.c_str(), MHD_OPTION_END);
    } else {
        daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, this, MHD_OPTION_SOCK_ADDR, &address,
                                   MHD_OPTION_CONNECTION_TIMEOUT, IDLE_SECONDS, MHD_OPTION_CONNECTION_LIMIT,
                                   MAX_CONNECTIONS, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr,
                                   MHD_OPTION_END);
    }
    if (daemon_ == nullptr) {
        throw std::runtime_error("the web server did not start");
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : 0;
    if (port_ == 0) {
        MHD_stop_daemon(daemon_);
        throw std::runtime_error("the web server has no port");
    }
}

Https_Server::~Https_Server()
{
    MHD_stop_daemon(daemon_);
}

std::string Https_Server::base_url() const
{
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}
