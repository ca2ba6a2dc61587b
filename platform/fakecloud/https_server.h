// The fake cloud's web servers: one HTTP server on a loopback port, over TLS with an identity of the
// test CA (test_ca.h) or plain, that hands every request to the owner's handler.
//
// Https_Server runs libmicrohttpd (one thread per connection, TLS through its GnuTLS) on
// 127.0.0.1, on a port the system picks. A request reaches the handler whole: method, path, the
// query's arguments (decoded), the headers (names in lower case) and the body; a body above the
// limit is answered 413 without the handler, and a connection idle for 10 s is closed. The
// handler's answer goes out with its status, headers and body, or cut short where it says (a
// transfer that breaks off). At most 32 connections at once.
//
// Threads: the handler runs on the connection's thread, several at once; it guards what it
// shares. The destructor stops the server and waits for the connections' threads, so the handler
// is not called afterwards.
#pragma once

#include "test_ca.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

struct Http_Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    // The header's value, "" when missing (the name in lower case).
    std::string header(const std::string &name) const;
};

struct Http_Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // An answer cut short: the whole body's length is announced, this many bytes of it are sent,
    // then the connection is closed (npos: the whole body).
    size_t cut_after = std::string::npos;
};

using Http_Handler = std::function<Http_Response(const Http_Request &)>;

class Https_Server {
public:
    // Plain HTTP without an identity. Throws std::runtime_error when it does not start.
    Https_Server(Http_Handler handler, const Tls_Identity *identity = nullptr, size_t body_limit = 64 * 1024);
    ~Https_Server();
    Https_Server(const Https_Server &) = delete;
    Https_Server &operator=(const Https_Server &) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>" (or "http://...").
    std::string base_url() const;

    // Internal: the libmicrohttpd callbacks.
    struct Connection_State;
    Http_Response answer(const Http_Request &request) const { return handler_(request); }
    size_t body_limit() const { return body_limit_; }

private:
    Http_Handler handler_;
    size_t body_limit_;
    bool tls_;
    std::string certificate_pem_; // held while the server runs: libmicrohttpd keeps pointers to them
    std::string key_pem_;
    MHD_Daemon *daemon_ = nullptr;
    int port_ = 0;
};
