#include "http_stub.h"

#include "curl_data_transfer.h"

#include <microhttpd.h>
#include <sys/stat.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <strings.h>

namespace {

// What MHD keeps per request between the calls of the access handler.
struct Pending {
    Stub_Request request;
    bool headers_read = false;
};

MHD_Result add_header(void *target, MHD_ValueKind, const char *key, const char *value)
{
    static_cast<Stub_Request *>(target)->headers.emplace_back(key, value ? value : "");
    return MHD_YES;
}

} // namespace

// libmicrohttpd's callbacks, with the stub as their closure.
struct Http_Stub_Callbacks {
    static void *begin(void *, const char *uri, MHD_Connection *)
    {
        Pending *pending = new Pending;
        pending->request.target = uri ? uri : "";
        return pending;
    }

    static void finished(void *, MHD_Connection *, void **state, MHD_RequestTerminationCode)
    {
        delete static_cast<Pending *>(*state);
        *state = nullptr;
    }

    static MHD_Result access(void *self, MHD_Connection *connection, const char *, const char *method, const char *,
                             const char *upload_data, size_t *upload_data_size, void **state)
    {
        Pending *pending = static_cast<Pending *>(*state);
        if (!pending->headers_read) {
            pending->headers_read = true;
            pending->request.method = method;
            MHD_get_connection_values(connection, MHD_HEADER_KIND, add_header, &pending->request);
            return MHD_YES;
        }
        if (*upload_data_size > 0) {
            pending->request.body.append(upload_data, *upload_data_size);
            *upload_data_size = 0;
            return MHD_YES;
        }
        return static_cast<Http_Stub *>(self)->respond(connection, pending->request) ? MHD_YES : MHD_NO;
    }
};

std::string Stub_Request::header(const std::string &name) const
{
    for (const auto &header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) {
            return header.second;
        }
    }
    return "";
}

bool Stub_Request::has_header(const std::string &name) const
{
    for (const auto &header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

std::string Stub_Request::path() const
{
    return target.substr(0, target.find('?'));
}

std::string Stub_Request::query() const
{
    size_t mark = target.find('?');
    return mark == std::string::npos ? "" : target.substr(mark + 1);
}

Http_Stub::Http_Stub() = default;

Http_Stub::~Http_Stub()
{
    stop();
}

void Http_Stub::start(const TempBoardRoot *trusted_in)
{
    tls_ = trusted_in != nullptr;
    if (tls_) {
        const std::string folder = trusted_in->path("/var/http_stub_ca");
        mkdir(trusted_in->path("/var").c_str(), 0755);
        mkdir(folder.c_str(), 0700);
        ca_.reset(new Test_Ca(folder));
        identity_ = ca_->issue_server();
        trusted_in->write(CLOUD_TRUSTED_CAS, ca_->certificate_pem());
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned int flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD;
    if (tls_) {
        daemon_ = MHD_start_daemon(flags | MHD_USE_TLS, 0, nullptr, nullptr, &Http_Stub_Callbacks::access, this,
                                   MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_URI_LOG_CALLBACK,
                                   &Http_Stub_Callbacks::begin, this, MHD_OPTION_NOTIFY_COMPLETED,
                                   &Http_Stub_Callbacks::finished, this, MHD_OPTION_HTTPS_MEM_KEY,
                                   identity_.key_pem.c_str(), MHD_OPTION_HTTPS_MEM_CERT,
                                   identity_.certificate_pem.c_str(), MHD_OPTION_END);
    } else {
        daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Http_Stub_Callbacks::access, this,
                                   MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_URI_LOG_CALLBACK,
                                   &Http_Stub_Callbacks::begin, this, MHD_OPTION_NOTIFY_COMPLETED,
                                   &Http_Stub_Callbacks::finished, this, MHD_OPTION_END);
    }
    if (!daemon_) {
        throw std::runtime_error("the HTTP stub could not start");
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : 0;
}

void Http_Stub::stop()
{
    if (!daemon_) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

std::string Http_Stub::base_url() const
{
    return (tls_ ? "https://" : "http://") + address();
}

std::string Http_Stub::address() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

std::vector<Stub_Request> Http_Stub::requests() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

size_t Http_Stub::request_count() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_.size();
}

bool Http_Stub::wait_for_requests(size_t count, int wait_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return requests_.size() >= count; });
}

int Http_Stub::most_in_flight() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return most_in_flight_;
}

int Http_Stub::respond(MHD_Connection *connection, Stub_Request &request)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        in_flight_ += 1;
        if (in_flight_ > most_in_flight_) {
            most_in_flight_ = in_flight_;
        }
    }
    changed_.notify_all();
    Stub_Answer reply = answer(request);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (hold_alone_ms > 0) {
            changed_.wait_for(lock, std::chrono::milliseconds(hold_alone_ms),
                              [&] { return in_flight_ > 1 || stopping_; });
        }
        requests_.push_back(request);
        in_flight_ -= 1;
        if (reply.kind == Stub_Answer::STALL) {
            changed_.notify_all();
            changed_.wait(lock, [&] { return stopping_; });
        }
    }
    changed_.notify_all();
    if (reply.kind != Stub_Answer::REPLY) {
        return 0;
    }
    MHD_Response *response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char *>(reply.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    for (const auto &header : reply.headers) {
        MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
    }
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned int>(reply.status), response);
    MHD_destroy_response(response);
    return queued == MHD_YES ? 1 : 0;
}
