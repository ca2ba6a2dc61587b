#include "https_request.h"

#include <curl/curl.h>

#include <cctype>

namespace {

const size_t MAX_BODY = 256 * 1024;
// The longest single wait in libcurl's poll; the transfer's own timers and the canceller wake it
// sooner.
const int POLL_MS = 1000;

struct Transfer {
    Https_Answer *answer;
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
    https_Header_Line(std::string(data, bytes), &transfer->answer->headers);
    return bytes;
}

// Runs the transfer to its end: its result, or CURLE_ABORTED_BY_CALLBACK when cancelled.
CURLcode perform(CURL *curl, Https_Canceller *canceller)
{
    CURLM *multi = curl_multi_init();
    if (multi == nullptr || curl_multi_add_handle(multi, curl) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_OUT_OF_MEMORY;
    }
    if (canceller != nullptr) {
        canceller->attach(multi);
    }
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    for (;;) {
        if (canceller != nullptr && canceller->cancelled()) {
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            CURLMsg *message = curl_multi_info_read(multi, &left);
            result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_FAILED_INIT;
            break;
        }
        if (curl_multi_poll(multi, nullptr, 0, POLL_MS, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    if (canceller != nullptr) {
        canceller->attach(nullptr);
    }
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return result;
}

} // namespace

void https_Header_Line(const std::string &line, std::map<std::string, std::string> *headers)
{
    const size_t colon = line.find(':');
    if (line.compare(0, 5, "HTTP/") == 0) {
        headers->clear(); // a new answer (after "100 Continue")
    } else if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char &c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const size_t start = line.find_first_not_of(" \t", colon + 1);
        const size_t end = line.find_last_not_of(" \t\r\n");
        const bool blank = start == std::string::npos || end == std::string::npos || end < start;
        (*headers)[name] = blank ? "" : line.substr(start, end - start + 1);
    }
}

std::string https_Mask_Signatures(const std::string &text)
{
    static const std::string ITEM = "sig=";
    static const std::string BEFORE = "?& \t'\"";
    std::string masked;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(ITEM, from);
        // Only a query item: at the start of the text, or after '?', '&', a blank or a quote.
        while (at != std::string::npos && at > 0 && BEFORE.find(text[at - 1]) == std::string::npos) {
            at = text.find(ITEM, at + 1);
        }
        if (at == std::string::npos) {
            return masked + text.substr(from);
        }
        const size_t value = at + ITEM.size();
        const size_t end = text.find_first_of("& \t\r\n'\"", value);
        masked += text.substr(from, value - from) + "<hidden>";
        if (end == std::string::npos) {
            return masked;
        }
        from = end;
    }
}

void Https_Canceller::cancel()
{
    std::lock_guard<std::mutex> guard(mutex_);
    cancelled_ = true;
    if (multi_ != nullptr) {
        curl_multi_wakeup(static_cast<CURLM *>(multi_));
    }
}

bool Https_Canceller::cancelled() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return cancelled_;
}

void Https_Canceller::attach(void *multi)
{
    std::lock_guard<std::mutex> guard(mutex_);
    multi_ = multi;
}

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
    Transfer transfer{&answer};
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

    const CURLcode rc = perform(curl, call.canceller);
    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        answer.status = static_cast<int>(status);
    } else {
        answer.status = 0;
        answer.body.clear();
        answer.headers.clear();
        answer.error = https_Mask_Signatures(transfer.too_large                  ? "the answer is too large"
                                             : rc == CURLE_ABORTED_BY_CALLBACK ? "cancelled"
                                             : error[0] != '\0'                ? error
                                                                               : curl_easy_strerror(rc));
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}
