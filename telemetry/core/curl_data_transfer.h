// The agent's one HTTP transport, over the libcurl easy interface.
//
// Plain GET and POST of JSON for the clients of the machine application's web service, a POST of
// an octet-stream body, the PUT of a whole file, and the upload of a file into a cloud file share
// through a pre-signed directory URL (create the file, then write it in ranges of 64 KiB, with a
// budget of 150 failed ranges per file). Results are libcurl codes, with libcurl's text in the
// response on failure; the share upload has its own -1 for failures before any transfer.
//
// Each transfer reaches only its own kind of peer. get, post and post_file serve the machine
// application's web service: plain HTTP to the loopback interface, any other scheme or host refused
// before a connection (CURLE_UNSUPPORTED_PROTOCOL, logged). upload and the file-share upload go to
// the cloud: HTTPS only, redirections included, the server checked against the board's trusted
// authorities (CLOUD_TRUSTED_CAS); a "file://" or "http://" address fails with
// CURLE_UNSUPPORTED_PROTOCOL.
//
// Every transfer has a connect time-out and a low-speed limit (fewer than low_speed_bytes per
// second for low_speed_seconds ends it with code 28), so a stalled peer cannot hold a thread for
// ever; tests give shorter limits.
//
// No state besides the fixed limits: every operation makes its own easy handle and cleans it up
// before it returns, so one instance may serve several threads at once. libcurl's global
// initialisation runs once, when the first instance is built.
#pragma once

#include "interfaces.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

// The board path of the authorities that the cloud's servers are checked against.
extern const char *const CLOUD_TRUSTED_CAS;

struct Transfer_Limits {
    long connect_seconds = 30;
    long low_speed_bytes = 1;
    long low_speed_seconds = 30;
};

class Curl_Data_Transfer : public Data_Transfer, public dW_Upload_Transfer, public Upload_File, public Azure_File_Service {
public:
    explicit Curl_Data_Transfer(Transfer_Limits limits = Transfer_Limits{});

    int get(const std::string &url, std::string &response) override;
    int post(const std::string &url, std::string &response, const std::string &body) override;
    int post_file(const std::string &url, std::string &response, const std::string &body) override;
    // PUT of the whole file; 25 when the answer's status is not 200, 26 when the file does not open.
    int upload(const std::string &url, std::string &response, const std::string &path) override;
    // The file-share upload. response is not touched. 0, -1 before any transfer, or the code of the
    // failed step.
    int upload_log(const std::string &url, std::string &response, const std::string &path) override;

    // The file-share upload's steps.
    int create_share_file(const std::string &file_url, int64_t size);
    int write_share_ranges(const std::string &range_url, int64_t size, FILE *file);

    // A flag that another thread sets to end this transfer's requests: the request under way ends
    // within about a second (libcurl asks at least that often, also while nothing moves) with
    // CURLE_ABORTED_BY_CALLBACK, and no further one starts. Null (the default): requests end only by
    // their limits. The flag must outlive the transfer's requests.
    void stop_when(const std::atomic<bool> *flag) { stop = flag; }

private:
    int send_body(const char *what, const std::string &url, std::string &response, const std::string *body,
                  const char *content_type, bool verbose);

    Transfer_Limits limits;
    const std::atomic<bool> *stop = nullptr;
};

// Write callback of get, post and post_file: appends size x count bytes to the target.
size_t curl_write_to_string(char *data, size_t size, size_t count, std::string *target);
// Read callback of upload.
size_t curl_read_from_file(char *buffer, size_t size, size_t count, FILE *file);
