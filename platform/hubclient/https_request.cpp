#include "https_request.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace {

const size_t MAX_BODY = 256 * 1024;

struct Transfer {
    Https_Answer *answer;
    const std::atomic<bool> *cancel;
    bool too_large = false;
};

size_t on_body(char *data, size_t size, size_t count, void *context)
{
    auto *transfer = static_cast<Transfer *>(context);
    const size_t bytes = size * count;
    if (transfer->answer->body.size() + bytes > MAX_BODY) {
        transfer->too_large = true;
        return 0; // ends the transfer
    }
    transfer->answer->body.append(data, bytes);
    return bytes;
}

size_t on_header(char *data, size_t size, size_t count, void *context)
{
    auto *transfer = static_cast<Transfer *>(context);
    const size_t bytes = size * count;
    const std::string line(data, bytes);
    const size_t colon = line.find(':');
    if (line.compare(0, 5, "HTTP/") == 0) {
        transfer->answer->headers.clear(); // a new answer (after "100 Continue")
    } else if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char &c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const size_t start = line.find_first_not_of(" \t", colon + 1);
        const size_t end = line.find_last_not_of(" \t\r\n");
        transfer->answer->headers[name] =
            start == std::string::npos || end == std::string::npos || end < start ? ""
                                                                                  : line.substr(start, end - start + 1);
    }
    return bytes;
}

int on_progress(void *context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *transfer = static_cast<Transfer *>(context);
    return transfer->cancel != nullptr && transfer->cancel->load() ? 1 : 0;
}

} // namespace

Https_Answer https_Request(const Https_Call &call)
{
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    Https_Answer answer;
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        answer.error = "no transfer could be made";
        return answer;
    }
    Transfer transfer{&answer, call.cancel};
    curl_slist *headers = nullptr;
    for (const std::string &header : call.headers) {
        headers = curl_slist_append(headers, header.c_str());
    }
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!call.ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, call.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.time_limit_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, call.time_limit_ms);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    if (call.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        answer.status = static_cast<int>(status);
    } else {
        answer.status = 0;
        answer.body.clear();
        answer.headers.clear();
        answer.error = transfer.too_large                  ? "the answer is too large"
                       : rc == CURLE_ABORTED_BY_CALLBACK ? "cancelled"
                       : error[0] != '\0'                ? error
                                                         : curl_easy_strerror(rc);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}
