// Progress of a firmware download: libcurl's transfer information turned into throttled progress
// reports. The counting state is process-wide and unlocked; one download runs at a time (the
// firmware job's run lock), and the callback runs on that download's thread inside the transfer.
#include "device_fota.h"

#include "clock.h"
#include "log.h"

#include <functional>

namespace {

// Fota_Download_State's progress counters.
struct Fota_Progress {
    int64_t total = 0;              // of the first transfer that told one; 0 unknown
    int64_t last_report_time = 0;   // monotonic seconds; 0 none
    int last_percent = -1;          // -1 none
    int64_t last_transfer_bytes = -1; // -1 none
    int64_t last_transfer_total = 0;
    int64_t byte_base = 0;          // bytes of the earlier transfers of this download
};

Fota_Progress progress;

} // namespace

void fota_progress_reset()
{
    progress.total = 0;
    progress.last_transfer_bytes = -1;
}

int fota_progress_callback(void *reporter, int64_t download_total, int64_t download_now, int64_t upload_total,
                           int64_t upload_now)
{
    if (progress.total == 0) {
        if (download_total >= 1) {
            progress.total = download_total;
        }
        progress.last_report_time = 0;
        progress.last_percent = -1;
        progress.last_transfer_bytes = -1;
        progress.last_transfer_total = 0;
        progress.byte_base = 0;
    }
    if (download_total != progress.last_transfer_total && progress.last_transfer_bytes != -1) {
        progress.byte_base += progress.last_transfer_bytes;
    }
    const int64_t so_far = progress.byte_base + download_now;
    progress.last_transfer_total = download_total;
    progress.last_transfer_bytes = download_now;

    const int64_t now = static_cast<int64_t>(clock_Monotonic_ns() / 1000000000ull);
    if (so_far >= 1 && progress.total >= 1) {
        const int64_t percent = so_far * 100 / progress.total;
        const bool long_quiet = now > progress.last_report_time + 300;
        const bool higher = percent > progress.last_percent && now > progress.last_report_time + 30;
        if (long_quiet || higher) {
            progress.last_percent = static_cast<int>(percent);
            log_Syslog(LOG_ERR,
                       "fota: progress %%%lld callback says externalTotal <%lld>, dl_so_far <%lld>, ultotal <%lld>, "
                       "ulnow <%lld>",
                       static_cast<long long>(percent), static_cast<long long>(progress.total),
                       static_cast<long long>(so_far), static_cast<long long>(upload_total),
                       static_cast<long long>(upload_now));
            if (reporter != nullptr) {
                (*static_cast<std::function<void(const std::string &)> *>(reporter))(
                    "<%" + std::to_string(percent) + "> <" + std::to_string(so_far) + " bytes>");
            }
            progress.last_report_time = now;
        }
    }
    return 0;
}
