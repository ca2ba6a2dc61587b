/*
 * Moves data over libcurl between the agent and two kinds of peer, the web service on the loopback
 * interface and the cloud's HTTPS servers. GET and POST share send_body, which checks the URL
 * before it makes a handle; the file transfers first map their path with boardroot_Path. The share
 * upload creates the remote file at its full size and then fills it range by range from the same
 * open file. Before a handle performs a request it passes through one limit_to_ function, which
 * fixes the allowed schemes, and through apply_limits, which sets the time limits and the stop
 * flag; a new transfer needs both.
 */
#include "curl_data_transfer.h"

#include "boardroot.h"
#include "log.h"

#include <curl/curl.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace {

// Upper bound of one range; the last range of a file is shorter unless the size is a multiple of
// this.
constexpr int64_t kRangeBytes = 65536;
constexpr int kRangeFailureBudget = 150;

// One flag for all instances: threads that build their first instances at the same time wait here
// until the one initialisation is done.
std::once_flag global_init_once;

// A body that nobody reads (the share's and the PUT's answers) is dropped rather than printed on
// standard output, libcurl's default.
size_t discard_body(char *, size_t size, size_t count, void *)
{
    // The full count must be returned although nothing is kept: any smaller number makes libcurl
    // end the transfer with a write error.
    return size * count;
}

// The part of the file that one range request sends: libcurl never reads past the range, whatever
// its buffer size, so the file stays at the next range's start.
struct Range_Source {
    FILE *file;
    // Bytes of the current range still to hand out. write_share_ranges sets it anew before each
    // request, and read_range counts it down.
    int64_t left;
};

// Caps the request at what is left of the range. With 65536 bytes left and a 50000-byte buffer,
// the calls give 50000 and then 15536 bytes; a further call gives 0, which libcurl takes as the
// end of the body.
size_t read_range(char *buffer, size_t size, size_t count, void *source)
{
    Range_Source *range = static_cast<Range_Source *>(source);
    size_t wanted = size * count;
    if (static_cast<int64_t>(wanted) > range->left) {
        wanted = static_cast<size_t>(range->left);
    }
    // An element size of 1 makes fread's result a byte count, so it can be subtracted from left
    // and returned to libcurl as it is.
    size_t got = fread(buffer, 1, wanted, range->file);
    range->left -= static_cast<int64_t>(got);
    return got;
}

// libcurl's progress call: a non-zero answer ends the request with CURLE_ABORTED_BY_CALLBACK.
int stop_requested(void *flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool> *>(flag)->load() ? 1 : 0;
}

// Sets no limit on the total duration: a large file may take as long as it needs while bytes keep
// moving. The low-speed pair cuts a transfer that falls below the rate for the whole period.
void apply_limits(CURL *curl, const Transfer_Limits &limits, const std::atomic<bool> *stop)
{
    // Time-outs without signals: the agent's threads keep their own signal handling.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
    if (stop != nullptr) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stop_requested);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool> *>(stop));
        // libcurl leaves its progress call switched off by default, so without this line
        // stop_requested would never run. With no flag set, the call stays off.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
}

// The machine's web service is plain HTTP on the loopback interface; nothing else may be reached
// through its clients (a scheme or host in a URL that came from outside must not open a file or
// another host).
bool local_service_url(const std::string &url)
{
    CURLU *parsed = curl_url();
    if (parsed == nullptr) {
        return false;
    }
    bool local = false;
    char *scheme = nullptr;
    char *host = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string name = host;
        local = std::string(scheme) == "http" && (name == "127.0.0.1" || name == "localhost" || name == "[::1]");
    }
    // Both pointers start as null and curl_free accepts null, so this clean-up also serves a URL
    // that failed to parse halfway.
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(parsed);
    return local;
}

// The URL for a log line: the query (a signature) left out.
std::string shown_url(const std::string &url)
{
    // Without a "?" find gives npos, and substr then returns the whole URL.
    return url.substr(0, url.find('?'));
}

// Keeps the handle in step with local_service_url: an address without a scheme is taken as http
// here as well, and a redirection could not switch to another scheme.
void limit_to_local_service(CURL *curl)
{
    curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "http");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http");
}

// The cloud's servers: HTTPS only, also after a redirection, with the board's trusted authorities.
void limit_to_cloud(CURL *curl)
{
    curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "https");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // The path is a temporary string; this works because libcurl copies string options when they
    // are set.
    curl_easy_setopt(curl, CURLOPT_CAINFO, boardroot_Path(CLOUD_TRUSTED_CAS).c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl compare the host name with the certificate; the line above checks
    // the chain of issuers. The two checks are separate, and both are needed to know the peer.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
}

// Appends a header, keeping the list when the append fails.
curl_slist *add_header(curl_slist *list, const std::string &header)
{
    // curl_slist_append returns null on failure and leaves the old list alone, so assigning its
    // result directly would lose the headers collected so far. The header text itself is copied.
    curl_slist *extended = curl_slist_append(list, header.c_str());
    return extended ? extended : list;
}

} // namespace

// A const at namespace scope is private to its source file by default; the extern declaration in
// the header gives this one its outside linkage.
const char *const CLOUD_TRUSTED_CAS = "/etc/ssl/certs/ca-certificates.crt";

size_t curl_write_to_string(char *data, size_t size, size_t count, std::string *target)
{
    target->append(data, size * count);
    return size * count;
}

size_t curl_read_from_file(char *buffer, size_t size, size_t count, FILE *file)
{
    return fread(buffer, size, count, file);
}

Curl_Data_Transfer::Curl_Data_Transfer(Transfer_Limits transfer_limits) : limits(transfer_limits)
{
    std::call_once(global_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A null body makes a GET, and content_type is then not read; with a body the request is a POST.
// The answer is appended to response, so a caller that reuses the string must clear it first. The
// HTTP status is not looked at: a 404 with a body returns 0. The parameter what only names the
// request in log lines.
int Curl_Data_Transfer::send_body(const char *what, const std::string &url, std::string &response,
                                  const std::string *body, const char *content_type, bool verbose)
{
    if (!local_service_url(url)) {
        log_Syslog(LOG_ERR, "Curl %s request refused: <%s> is not the machine's web service", what,
                   shown_url(url).c_str());
        response = curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL);
        return CURLE_UNSUPPORTED_PROTOCOL;
    }
    CURL *curl = curl_easy_init();
    if (!curl) {
        response = curl_easy_strerror(CURLE_FAILED_INIT);
        return CURLE_FAILED_INIT;
    }
    curl_slist *headers = nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (body) {
        headers = add_header(headers, std::string("Content-Type: ") + content_type);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps this pointer instead of copying the bytes, so the body must stay unchanged
        // until the request is done. The explicit size on the next line lets bodies with zero
        // bytes through.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_write_to_string);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    if (verbose) {
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    }
    limit_to_local_service(curl);
    apply_limits(curl, limits, stop);
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        log_Syslog(LOG_ERR, "Curl %s request failed: %s", what, curl_easy_strerror(rc));
        // Replaces, not appends: part of an answer may already have arrived before the failure,
        // and the caller should see the error text alone.
        response = curl_easy_strerror(rc);
    }
    curl_easy_cleanup(curl);
    // The handle refers to the list without owning it, so the list is freed here, after the last
    // use of the handle.
    curl_slist_free_all(headers);
    return rc;
}

int Curl_Data_Transfer::get(const std::string &url, std::string &response)
{
    return send_body("get", url, response, nullptr, nullptr, false);
}

int Curl_Data_Transfer::post(const std::string &url, std::string &response, const std::string &body)
{
    return send_body("post", url, response, &body, "application/json", false);
}

int Curl_Data_Transfer::post_file(const std::string &url, std::string &response, const std::string &body)
{
    return send_body("post file", url, response, &body, "application/octet-stream", true);
}

// On success and on a status other than 200, response keeps what it held; the answer's body is
// dropped. Only failures to open, to make a handle or to transfer put a text into it.
int Curl_Data_Transfer::upload(const std::string &url, std::string &response, const std::string &path)
{
    std::string local = boardroot_Path(path);
    struct stat status {};
    FILE *file = nullptr;
    if (stat(local.c_str(), &status) == 0) {
        file = fopen(local.c_str(), "rb");
    }
    if (!file) {
        log_Syslog(LOG_ERR, "Failed to open file for curl data transfer.");
        response = curl_easy_strerror(CURLE_READ_ERROR);
        return CURLE_READ_ERROR;
    }
    CURL *curl = curl_easy_init();
    if (!curl) {
        fclose(file);
        response = curl_easy_strerror(CURLE_FAILED_INIT);
        return CURLE_FAILED_INIT;
    }
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, curl_read_from_file);
    // An upload over HTTP is a PUT.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_READDATA, file);
    // Announces the size that stat gave, which becomes the Content-Length of the request.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(status.st_size));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    limit_to_cloud(curl);
    apply_limits(curl, limits, stop);

    CURLcode rc = curl_easy_perform(curl);
    // Redirections are not followed and FAILONERROR is not set, so a 302 or a 404 arrives with
    // CURLE_OK and is told apart only by this status.
    long status_code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status_code);
    int result = rc;
    if (rc != CURLE_OK) {
        log_Syslog(LOG_ERR, "Curl failed to send upload request <%d>, <%s>", rc, curl_easy_strerror(rc));
        fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
        response = curl_easy_strerror(rc);
    } else if (status_code == 200) {
        log_Syslog(LOG_INFO, "Curl upload file sent and processed");
    } else {
        log_Syslog(LOG_ERR, "Curl upload failed <%ld>", status_code);
        result = CURLE_UPLOAD_FAILED;
    }
    curl_easy_cleanup(curl);
    fclose(file);
    return result;
}

// Checks everything local first (size, open file, "?" in the address), and only then talks to the
// share. From fopen on, each way out has to close the file.
int Curl_Data_Transfer::upload_log(const std::string &url, std::string &, const std::string &path)
{
    std::string local = boardroot_Path(path);
    struct stat status {};
    int rc = stat(local.c_str(), &status);
    if (rc != 0) {
        log_Syslog(LOG_ERR, "Failed to get log file size. <%d>, <%s>", rc, strerror(errno));
        return rc;
    }
    // Read once and used for both the creation and the ranges; bytes appended to the file after
    // this point are not sent.
    int64_t size = static_cast<int64_t>(status.st_size);
    FILE *file = fopen(local.c_str(), "rb");
    if (!file) {
        log_Syslog(LOG_ERR, "Failed to get log file handle. <%s>", strerror(errno));
        return -1;
    }

    size_t query = url.find('?');
    size_t separator = path.find_last_of("/\\");
    // The separator stays in the name: "/tmp/a.zip" gives "testlog/a.zip", and a bare "a.zip" gets
    // a "/" put in front for the same result.
    std::string name = "testlog" + (separator == std::string::npos ? "/" + path : path.substr(separator));
    if (query == std::string::npos) {
        log_Syslog(LOG_ERR, "Failed to find question mark in upload address");
        fclose(file);
        return -1;
    }
    // The pre-signed address names the directory with its trailing "/" before the query.
    std::string file_url = url.substr(0, query) + name + url.substr(query);
    std::string range_url = file_url;
    range_url.insert(range_url.find('?') + 1, "comp=range&");

    int code = create_share_file(file_url, size);
    if (code != 0) {
        log_Syslog(LOG_ERR, "Failed to initialize file in Azure file service. <%d>, <%s>", code,
                   curl_easy_strerror(static_cast<CURLcode>(code)));
        fclose(file);
        return code;
    }
    code = write_share_ranges(range_url, size, file);
    fclose(file);
    if (code != 0) {
        log_Syslog(LOG_ERR, "Failed to update file in Azure file service. <%d>, <%s>", code,
                   curl_easy_strerror(static_cast<CURLcode>(code)));
        return code;
    }
    return 0;
}

int Curl_Data_Transfer::create_share_file(const std::string &file_url, int64_t size)
{
    CURL *curl = curl_easy_init();
    if (!curl) {
        log_Syslog(LOG_ERR, "Failed to create curl handle (initialize).");
        return CURLE_FAILED_INIT;
    }
    curl_slist *headers = nullptr;
    headers = add_header(headers, "x-ms-type: file");
    headers = add_header(headers, "x-ms-content-length: " + std::to_string(size));
    headers = add_header(headers, "x-ms-file-permission: inherit");
    headers = add_header(headers, "x-ms-file-attributes: none");
    headers = add_header(headers, "x-ms-file-creation-time: now");
    headers = add_header(headers, "x-ms-file-last-write-time: now");
    // A custom PUT without an upload has no body, and libcurl would send no length for it by
    // itself.
    headers = add_header(headers, "Content-Length: 0");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_URL, file_url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    limit_to_cloud(curl);
    // Turns a status of 400 or more into CURLE_HTTP_RETURNED_ERROR, so a refused creation reaches
    // the caller as a non-zero code.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    apply_limits(curl, limits, stop);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return rc;
}

// Expects the file to stand at its beginning, because the first range is read without a seek; the
// caller keeps ownership of it. Returns the code of the last request: 0 when all bytes went
// through, also for a size of 0, where no request is made.
int Curl_Data_Transfer::write_share_ranges(const std::string &range_url, int64_t size, FILE *file)
{
    // One handle serves all ranges, which lets libcurl reuse the connection; only the headers, the
    // length and the source's count change in between.
    CURL *curl = curl_easy_init();
    if (!curl) {
        log_Syslog(LOG_ERR, "Failed to create curl handle (update).");
        return CURLE_FAILED_INIT;
    }
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_URL, range_url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    limit_to_cloud(curl);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    Range_Source source{file, 0};
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_range);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    apply_limits(curl, limits, stop);

    int64_t offset = 0;
    // Never refilled when a range succeeds, so it bounds the failures of the whole file.
    int failures_left = kRangeFailureBudget;
    CURLcode rc = CURLE_OK;
    while (offset < size && failures_left > 0) {
        // Covers a flag set between two requests, and ends the loop after a request that the
        // progress call aborted.
        if (stop != nullptr && stop->load()) {
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int64_t length = size - offset < kRangeBytes ? size - offset : kRangeBytes;
        char range[96];
        // Both ends are inclusive, hence the -1. A file of 65537 bytes gives "bytes=0-65535" and
        // then "bytes=65536-65536", a range of one byte.
        snprintf(range, sizeof range, "x-ms-range: bytes=%" PRId64 "-%" PRId64, offset, offset + length - 1);
        curl_slist *headers = nullptr;
        headers = add_header(headers, "Content-Length: " + std::to_string(length));
        headers = add_header(headers, range);
        headers = add_header(headers, "x-ms-write: update");
        headers = add_header(headers, "Content-Type: application/octet-stream");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
        source.left = length;

        rc = curl_easy_perform(curl);
        if (rc == CURLE_OK) {
            offset += length;
            log_Syslog(LOG_INFO, "Uploaded %" PRId64 "/%" PRId64 " bytes", offset, size);
        } else if (rc != CURLE_ABORTED_BY_CALLBACK) {
            // The failed request may have read part of the range, so the file has to go back to
            // offset, which moves only on success. A stop is not charged to the budget.
            failures_left -= 1;
            log_Syslog(LOG_ERR, "Upload failed, %d attempts remain", failures_left);
            // The same range again, at once.
            fseeko(file, static_cast<off_t>(offset), SEEK_SET);
        }
        // Takes the list out of the handle before it is freed; the handle lives on and would
        // otherwise hold a dangling pointer.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
    }
    curl_easy_cleanup(curl);
    return rc;
}
