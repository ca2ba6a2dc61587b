// A small HTTP server for tests (libmicrohttpd), listening on 127.0.0.1 on a port the system picks,
// in plain HTTP or in HTTPS. Over HTTPS it presents a certificate of its own test authority, whose
// certificate it puts where the agent looks for its trusted authorities under the test's board
// root, so the agent's cloud transfers check the stub as they check the cloud.
//
// One thread per connection, so a handler may hold its request (a stalled peer) without holding the
// others. Each complete request (method, raw target with its query, headers, body) is handed to the
// subclass's answer(), which says what goes back: a status and body, nothing at all until the stub
// stops (a stall), or a dropped connection. The stub records every request; tests wait for a count
// of requests instead of sleeping. Destruction releases held requests, then stops the server.
#pragma once

#include "test_ca.h"
#include "testsupport.h"

#include <atomic>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

struct Stub_Request {
    std::string method;
    std::string target; // path and query as they came on the wire
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of a header (name compared ignoring case); "" when absent.
    std::string header(const std::string &name) const;
    bool has_header(const std::string &name) const;
    // The target's path, without the query.
    std::string path() const;
    // The query after "?", "" when none.
    std::string query() const;
};

struct Stub_Answer {
    enum Kind { REPLY, STALL, DROP };
    Kind kind = REPLY;
    int status = 200;
    std::string body;
    // Extra response headers (a reply only).
    std::vector<std::pair<std::string, std::string>> headers = {};

    static Stub_Answer reply(int status, std::string body) { return Stub_Answer{REPLY, status, std::move(body)}; }
    static Stub_Answer stall() { return Stub_Answer{STALL, 0, ""}; }
    static Stub_Answer drop() { return Stub_Answer{DROP, 0, ""}; }
};

class Http_Stub {
public:
    Http_Stub();
    virtual ~Http_Stub();
    Http_Stub(const Http_Stub &) = delete;
    Http_Stub &operator=(const Http_Stub &) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" ("https://" when started with TLS)
    std::string base_url() const;
    // "127.0.0.1:<port>", as the web-service clients write their URLs.
    std::string address() const;

    std::vector<Stub_Request> requests() const;
    size_t request_count() const;
    // Waits until at least count requests were complete; false after wait_ms without them.
    bool wait_for_requests(size_t count, int wait_ms = 10000) const;
    // The most requests that were being answered at one moment.
    int most_in_flight() const;

protected:
    // Starts the server; subclasses call it at the end of their constructor. With a board root it
    // speaks HTTPS, trusted under that root.
    void start(const TempBoardRoot *trusted_in = nullptr);
    // Stops the server; subclasses call it first in their destructor.
    void stop();
    // Called on the connection's thread, without the stub's lock, once per complete request.
    virtual Stub_Answer answer(const Stub_Request &request) = 0;

    // Held while a request is answered for as long as the stub's hold_alone_ms says: a request
    // then waits until another one is in flight, or that time passed, so that overlapping requests
    // show in most_in_flight whatever the threads' speed.
    std::atomic<int> hold_alone_ms{0};

private:
    friend struct Http_Stub_Callbacks;
    int respond(MHD_Connection *connection, Stub_Request &request);

    MHD_Daemon *daemon_ = nullptr;
    int port_ = 0;
    bool tls_ = false;
    std::unique_ptr<Test_Ca> ca_;
    Tls_Identity identity_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Stub_Request> requests_;
    int in_flight_ = 0;
    int most_in_flight_ = 0;
    bool stopping_ = false;
};
