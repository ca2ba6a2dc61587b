#include "web_request.h"

#include <curl/curl.h>

namespace {

const long LIMIT_MS = 60000; // only a broken program reaches this

} // namespace

std::pair<long, std::string> web_request(int port, const std::string &method, const std::string &path,
                                         const char *body)
{
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *curl = global == CURLE_OK ? curl_easy_init() : nullptr;
    if (curl == nullptr) {
        return {0, ""};
    }
    std::string reply;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, LIMIT_MS);
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (body != nullptr) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char *data, size_t size, size_t count, void *target) {
        static_cast<std::string *>(target)->append(data, size * count);
        return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return {status, reply};
}
