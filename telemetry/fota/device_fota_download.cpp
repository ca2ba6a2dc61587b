// Device_FOTA::download: one file of a firmware job (the signing certificate or the package) from
// its pre-signed URL into the stage over libcurl, appended to what the file already holds, so a
// transfer cut short resumes at the bytes on disk (a 64-bit offset). Up to 150 transfers; before
// each package transfer the job with "partialFile" is saved under "fota_state" for a restart.
//
// Only a 2xx answer writes into the file: the body of any other status is dropped and the attempt
// fails. A server that ignores the range (libcurl's range error) makes the next attempt start the
// file again from 0. A 416 answer to a resume means the file is whole already.
//
// Limits: HTTPS only (an http or any other URL is a bad URL, not retried), the server checked
// against the board's trusted CAs; the file never grows beyond the package's declared size (the
// certificate: the setting "fota_download_max_bytes"): a transfer that would pass it ends the
// download at once, as a size mismatch. After every failed attempt the download backs off
// (Exp_Backoff, or the one a test gives). Waits go through the hub client's sleep (the clock seam,
// scaled in tests).
#include "device_fota.h"

#include "boardroot.h"
#include "exp_backoff.h"
#include "iothub.h"
#include "log.h"
#include "status_vocabulary.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::once_flag curl_once;

const int attempt_budget = 150;

struct Kind_Details {
    const char *name_key;
    const char *source_key;
    int start;
    int init_fail;
    int no_source;
    int file_fail;
    int bad_url;
    int exhausted;
    int downloaded;
};

const Kind_Details cert_details = {"certName",
                                   "certSource",
                                   FOTA_STATUS_DETAIL_DOWNLOAD_CERT,
                                   FOTA_STATUS_DETAIL_CERT_CURL_INIT_FAIL,
                                   FOTA_STATUS_DETAIL_CERT_URL,
                                   FOTA_STATUS_DETAIL_CERT_FILE_PTR,
                                   FOTA_STATUS_DETAIL_CERT_PACKAGE_URL,
                                   FOTA_STATUS_DETAIL_CERT_RETRY_FAILED,
                                   FOTA_STATUS_DETAIL_CERT_COMPLETE};
const Kind_Details package_details = {"packageName",
                                      "fileSource",
                                      FOTA_STATUS_DETAIL_DOWNLOAD_PKG,
                                      FOTA_STATUS_DETAIL_PKG_CURL_INIT_FAIL,
                                      FOTA_STATUS_DETAIL_PKG_URL,
                                      FOTA_STATUS_DETAIL_PKG_FILE_PTR,
                                      FOTA_STATUS_DETAIL_BAD_PACKAGE_URL,
                                      FOTA_STATUS_DETAIL_PKG_RETRY_FAILED,
                                      FOTA_STATUS_DETAIL_PKG_DOWNLOADED};

// The file being written by one transfer.
struct Sink {
    CURL *curl;
    int fd;
    int64_t cap;         // the size the file may not pass
    int64_t size = 0;    // the file's size as this transfer writes it
    bool checked = false;
    bool accepted = false;
    bool whole_answer = false; // the whole file, sent to a resumed request
    bool over_cap = false;
};

bool success_code(long code)
{
    return code >= 200 && code <= 299;
}

size_t write_body(char *data, size_t size, size_t count, void *context)
{
    Sink *sink = static_cast<Sink *>(context);
    const size_t length = size * count;
    if (!sink->checked) {
        long code = 0;
        curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &code);
        sink->accepted = success_code(code);
        sink->whole_answer = code == 200 && sink->size > 0;
        sink->checked = true;
    }
    if (!sink->accepted) {
        return length; // dropped: only a 2xx body belongs in the file
    }
    if (sink->whole_answer) {
        return 0; // not the rest: the next attempt starts the file again
    }
    if (static_cast<uint64_t>(sink->size) + length > static_cast<uint64_t>(sink->cap)) {
        sink->over_cap = true;
        return 0; // nothing beyond the cap is written; libcurl ends the transfer
    }
    sink->size += static_cast<int64_t>(length);
    size_t written = 0;
    while (written < length) {
        ssize_t n = ::write(sink->fd, data + written, length - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 0; // libcurl ends the transfer with a write error
        }
        written += static_cast<size_t>(n);
    }
    return length;
}

int xferinfo(void *reporter, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
{
    return fota_progress_callback(reporter, dltotal, dlnow, ultotal, ulnow);
}

// A resumed transfer answered with a success other than 206 Partial Content (an error status with
// a body ends in the same libcurl code, and must not cost the bytes on disk).
bool range_ignored(CURL *curl)
{
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return success_code(code) && code != 206;
}

int64_t size_on_disk(int fd)
{
    struct stat info {};
    return fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

} // namespace

int Device_FOTA::download(const std::string &stage, const nlohmann::json &job, Observer_Iface *observer,
                          const std::string &kind)
{
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const bool package = kind == "package";
    const Kind_Details &details = package ? package_details : cert_details;
    CURL *curl = curl_easy_init();
    std::function<void(const std::string &)> reporter = [this, observer](const std::string &text) {
        report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_DOWNLOAD_PROGRESS, observer, text, "");
    };
    auto in_progress = [&](int detail, const std::string &message) {
        report_status(FOTA_STATUS_IN_PROGRESS, detail, observer, message, "");
    };

    log_Syslog(LOG_DEBUG, "fota: Attempting to download %s.", kind.c_str());
    in_progress(details.start, "");
    if (curl == nullptr) {
        log_Syslog(LOG_ERR, "fota: %s download failed to init curl.", kind.c_str());
        in_progress(details.init_fail, "");
        return -1;
    }

    const bool has_source = job.is_object() && job.contains(details.name_key) && job[details.name_key].is_string() &&
                            job.contains(details.source_key) && job[details.source_key].is_object() &&
                            job[details.source_key].contains("presign") &&
                            job[details.source_key]["presign"].is_string();
    if (!has_source) {
        log_Syslog(LOG_ERR, "fota: download %s failed, no file source", kind.c_str());
        in_progress(details.no_source, "");
        curl_easy_cleanup(curl);
        return -1;
    }
    int64_t expected = -1;
    if (package) {
        const nlohmann::json &source = job["fileSource"];
        if (!source.contains("size") || !source["size"].is_number()) {
            log_Syslog(LOG_ERR, "fota: download %s failed, no package size", kind.c_str());
            in_progress(FOTA_STATUS_DETAIL_NO_PKG_SIZE, "");
            curl_easy_cleanup(curl);
            return -1;
        }
        if (source["size"].is_number_float()) {
            // A size no file can have never matches (-1).
            const double size = source["size"].get<double>();
            expected = size >= 0 && size < 9.0e18 ? static_cast<int64_t>(size) : -1;
        } else {
            expected = source["size"].get<int64_t>();
        }
    }

    const std::string path = stage + "/" + job[details.name_key].get<std::string>();
    const std::string url = job[details.source_key]["presign"].get<std::string>();
    if (package && job.contains("partialFile") && job["partialFile"].is_string()) {
        log_Syslog(LOG_DEBUG, "APPSTATE: resuming file");
    }

    // No link is followed: the stage is ours, and what lies in it is written, never what it points at.
    int fd = open(boardroot_Path(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_Syslog(LOG_ERR, "Couldn't create a file pointer");
        in_progress(details.file_fail, "");
        curl_easy_cleanup(curl);
        return -1;
    }

    // The package's declared size caps it; a file without one (the certificate) has the setting.
    const int64_t cap = package ? expected : fota_byte_setting("fota_download_max_bytes", FOTA_DOWNLOAD_MAX_DEFAULT);
    Sink sink{curl, fd, cap < 0 ? 0 : cap};
    Exp_Backoff own_backoff(FOTA_RETRY_INITIAL_S, FOTA_RETRY_MAX_S, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    Backoff_Iface *backoff = download_backoff != nullptr ? download_backoff : &own_backoff;
    backoff->reset();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_CAINFO, boardroot_Path(FOTA_TRUSTED_CAS).c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &reporter);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, xferinfo);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    fota_progress_reset();

    nlohmann::json resume_state;
    if (package) {
        nlohmann::json doc = job;
        doc["partialFile"] = path;
        resume_state = nlohmann::json{{"doc", doc}};
    }

    int result = -1;
    int attempts = attempt_budget;
    while (attempts > 0) {
        attempts -= 1;
        const int64_t offset = size_on_disk(fd);
        curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
        // From the start libcurl refuses at once an answer whose announced length passes the cap. A
        // resumed transfer may be answered with the whole file (then started again), so there only
        // the bytes written count (0: no limit of libcurl's).
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(offset == 0 ? sink.cap : 0));
        sink.size = offset;
        sink.over_cap = offset > sink.cap;
        if (package && !job_waiting()) {
            // A job waiting next keeps its record: the twin took it after this one.
            log_Syslog(LOG_DEBUG, "APPSTATE: resume fota on file %s", path.c_str());
            state->set(FOTA_STATE_KEY, resume_state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
        sink.checked = false;
        sink.accepted = false;
        sink.whole_answer = false;
        CURLcode code = sink.over_cap ? CURLE_WRITE_ERROR : curl_easy_perform(curl);
        long answer = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer);
        if (sink.over_cap || (code == CURLE_FILESIZE_EXCEEDED && success_code(answer))) {
            // More than the job declared: no other attempt gets a different file.
            log_Syslog(LOG_INFO, "fota: %s download passed its limit of %lld bytes", kind.c_str(),
                       static_cast<long long>(sink.cap));
            in_progress(FOTA_STATUS_DETAIL_PKG_SIZE_MISMATCH,
                        " Download passed its limit of " + std::to_string(sink.cap) + " bytes");
            result = -1;
            break;
        }
        if (code == CURLE_OK) {
            long http_code = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_code);
            const bool whole_already = http_code == 416 && offset > 0;
            if (!success_code(http_code)) {
                log_Syslog(LOG_INFO, "fota: Received non 2XX http code %ld", http_code);
                in_progress(FOTA_STATUS_DETAIL_HTTP_CODE, " Http code <" + std::to_string(http_code) + ">");
            }
            if (success_code(http_code) || whole_already) {
                const int64_t size = size_on_disk(fd);
                if (package && size != expected) {
                    log_Syslog(LOG_INFO, "fota: Package size mismatch. Downloaded %lld bytes, expected %lld bytes",
                               static_cast<long long>(size), static_cast<long long>(expected));
                    in_progress(FOTA_STATUS_DETAIL_PKG_SIZE_MISMATCH, " Downloaded " + std::to_string(size) +
                                                                          " bytes, expected " +
                                                                          std::to_string(expected) + " bytes");
                    result = -1;
                } else {
                    log_Syslog(LOG_INFO, "fota: %s Downloaded %lld bytes", kind.c_str(), static_cast<long long>(size));
                    in_progress(details.downloaded, " " + std::to_string(size) + " bytes");
                    result = 0;
                }
                break;
            }
        } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
            const std::string shown = fota_cut_queries(url);
            log_Syslog(LOG_INFO, "fota: Bad %s url <%s>.", kind.c_str(), shown.c_str());
            in_progress(details.bad_url, " URL <" + shown + ">");
            ::close(fd);
            curl_easy_cleanup(curl);
            return -1;
        } else if (sink.whole_answer || (code == CURLE_RANGE_ERROR && range_ignored(curl))) {
            // The server sent the whole file instead of the rest: the next attempt starts afresh.
            if (ftruncate(fd, 0) != 0) {
                log_Syslog(LOG_ERR, "fota: Could not restart %s file", kind.c_str());
            }
        }
        if (attempts == 0) {
            log_Syslog(LOG_ERR, "fota: Package download; curl error: %s. Curl code %d ", curl_easy_strerror(code),
                       static_cast<int>(code));
            in_progress(details.exhausted, "Package download; curl code <" + std::to_string(code) +
                                               ">: " + std::to_string(code));
            result = -1;
            break;
        }
        log_Syslog(LOG_ERR, "Retry download, %d attempts remain. Curl code %d.", attempts, static_cast<int>(code));
        in_progress(FOTA_STATUS_DETAIL_PKG_RETRY,
                    "Retry download, " + std::to_string(attempts) + " attempts remain. Curl code <" +
                        std::to_string(code) + ">");
        // Every failed attempt, whatever its cause (no server, an error status, a cut transfer),
        // is followed by a growing pause: never a burst of requests and reports.
        ThreadAPI_Sleep(static_cast<unsigned int>(backoff->next() * 1000));
    }

    ::close(fd);
    curl_easy_cleanup(curl);
    return result;
}
