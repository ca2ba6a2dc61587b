// One HTTPS request of our clients (the provisioning client) over libcurl.
//
// The server's certificate must chain to the CA file given (the system's trusted CAs when none is
// given) and name the URL's host: both checks are always on, and only https URLs are taken (also
// for redirections, which are not followed). The request ends after its time limit, when the
// cancel flag (when given) becomes true, or when the answer's body grows beyond 256 KiB; its
// answer then has status 0 and the reason in error. Headers of the answer are kept with their
// names in lower case (the last one of a name wins).
//
// https_Request blocks its calling thread for the request; it takes no lock of its own. libcurl's
// global set-up is done once per process on the first call.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

struct Https_Answer {
    int status = 0; // the HTTP status; 0 when no answer came
    std::map<std::string, std::string> headers;
    std::string body;
    std::string error; // why no answer came
};

struct Https_Call {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    std::string body;
    std::string ca_file; // host path; empty: the system's trusted CAs
    long time_limit_ms = 30000;
    const std::atomic<bool> *cancel = nullptr;
};

Https_Answer https_Request(const Https_Call &call);
