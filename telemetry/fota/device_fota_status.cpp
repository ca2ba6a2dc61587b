// The job status document of Device_FOTA: what every step of a job reports, sent whole to the
// observer after each change.
#include "device_fota.h"
#include "json_error.h"

#include "log.h"
#include "observer_arg.h"
#include "status_vocabulary.h"

namespace {

const int reset_request = -3;

std::string compact(const nlohmann::json &document)
{
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

void Device_FOTA::send(Observer_Iface *observer, const nlohmann::json &document)
{
    if (observer == nullptr) {
        return;
    }
    Observer_Arg argument;
    argument.value = compact(document);
    observer->update(nullptr, &argument);
}

void Device_FOTA::report_status(int status, int detail, Observer_Iface *observer, const std::string &message,
                                const std::string &document)
{
    if (status == reset_request) {
        status_doc = nullptr;
        fota_log = nullptr;
        log_count = 0;
        return;
    }
    if (!status_doc.is_object()) {
        status_doc = nlohmann::json::object();
    }

    if (detail == FOTA_STATUS_DETAIL_PKG_RETRY) {
        status_doc["DownloadRetries"] = message;
    } else if (detail == FOTA_STATUS_DETAIL_DOWNLOAD_PROGRESS) {
        status_doc["DownloadProgress"] = message;
    } else {
        if (!fota_log.is_object()) {
            fota_log = nlohmann::json::object();
        }
        fota_log[std::to_string(log_count)] = clock.timestamp() + " " + fota_status_detail_message(detail) + message;
        log_count += 1;
        status_doc["fotaLog"] = fota_log;
    }

    status_doc["Status"] = fota_status_name(status);
    status_doc["StatusCode"] = status;
    status_doc["StatusDetail"] = fota_status_detail_name(detail);
    status_doc["StatusDetailCode"] = detail;
    if (!document.empty()) {
        status_doc["Document"] = document;
    }

    std::string images_text;
    if (images_reader != nullptr && images_reader->read(images_text) == 0) {
        try {
            nlohmann::json images = nlohmann::json::parse(images_text);
            if ((images.is_array() || images.is_object()) && !images.empty()) {
                nlohmann::json numbered = nlohmann::json::object();
                int index = 0;
                for (const auto &element : images) {
                    numbered[std::to_string(index++)] = element;
                }
                status_doc["images"] = numbered;
            }
        } catch (const nlohmann::json::exception &e) {
            log_Syslog(LOG_ERR, "Exception when trying to parse job ws images <%s>. Id: %d, At byte: %lu, Message: %s",
                       images_text.c_str(), e.id, static_cast<unsigned long>(json_error_byte(e)), e.what());
        }
    }

    send(observer, status_doc);
}

void Device_FOTA::reset_status(Observer_Iface *observer)
{
    report_status(reset_request, -1, observer, "", "");
    nlohmann::json cleared = nlohmann::json::object();
    for (const char *key : {"Status", "StatusCode", "StatusDetail", "StatusDetailCode", "DownloadProgress",
                            "DownloadRetries", "Document", "fotaLog", "images"}) {
        cleared[key] = nullptr;
    }
    send(observer, cleared);
}
