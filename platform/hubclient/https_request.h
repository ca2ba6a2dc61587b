// One HTTPS request of our clients (the provisioning client) over libcurl.
//
// The server's certificate must chain to the CA file given (the system's trusted CAs when none is
// given) and name the URL's host: both checks are always on, and only https URLs are taken (also
// for redirections, which are not followed). The request ends after its time limit, when its
// canceller (when given) is cancelled, or when the answer's body grows beyond 256 KiB; its answer
// then has status 0 and the reason in error (curl's text, URL signatures masked). Headers of the answer are kept with their names in
// lower case (the last one of a name wins).
//
// https_Request blocks its calling thread for the request, waiting in libcurl's poll on the
// connection, which the canceller wakes at once from any thread. The canceller's mutex is held
// only to hand it the request under way or to wake it. libcurl's global set-up is done once per
// process on the first call.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

struct Https_Answer {
    int status = 0; // the HTTP status; 0 when no answer came
    std::map<std::string, std::string> headers;
    std::string body;
    std::string error; // why no answer came
};

// Ends the request under way (and every later one) from another thread.
class Https_Canceller {
public:
    void cancel();
    bool cancelled() const;

    // For https_Request: the transfer under way, null when none.
    void attach(void *multi);

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    void *multi_ = nullptr;
};

struct Https_Call {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    std::string body;
    std::string ca_file; // host path; empty: the system's trusted CAs
    long time_limit_ms = 30000;
    Https_Canceller *canceller = nullptr;
};

Https_Answer https_Request(const Https_Call &call);

// The text with the value of every URL signature item ("sig=..." at the start, or after '?', '&',
// a blank or a quote, up to the next '&', blank, quote or line end) replaced by "<hidden>".
// https_Request's error texts pass through it.
std::string https_Mask_Signatures(const std::string &text);

// One line of an answer's head as libcurl hands it over (with its line end): a status line starts
// the headers again, a "Name: value" line sets the header of that name in lower case to the value
// without the blanks around it; any other line is passed over.
void https_Header_Line(const std::string &line, std::map<std::string, std::string> *headers);
