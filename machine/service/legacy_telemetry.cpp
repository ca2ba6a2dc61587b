#include "legacy_telemetry.h"

#include <cstdint>
#include <mutex>

#include "canmgr.h"
#include "log.h"
#include "timeout.h"

namespace {

enum : uint32_t { CHECK_DELAY_MS = 5000 };

std::mutex g_mutex;
timeout_Object_t g_check = {0, TIMEOUT_CLEARED};

} // namespace

void legacy_Telemetry_Request_Check() {
    log_Syslog(LOG_DEBUG, "Check of legacy telemetry requested");
    std::lock_guard<std::mutex> guard(g_mutex);
    timeout_Start(&g_check, CHECK_DELAY_MS);
}

void legacy_Telemetry_Check() {
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        if (timeout_Is_Cleared(&g_check) || !timeout_Expired(&g_check))
            return;
        timeout_Clear(&g_check);
    }
    if (legacy_Telemetry_Is_Enabled()) {
        log_Syslog(LOG_NOTICE, "Sending telemetry disable message to legacy telemetry node");
        legacy_Telemetry_Enable(false);
    } else {
        log_Syslog(LOG_DEBUG, "Not sending telemetry disable message, legacy telemetry node already disabled");
    }
}

void legacy_Telemetry_Enable(bool on) {
    uint8_t control = 0;
    canmgr_Object_Read(CANMGR_ID_LEGACY_TELEMETRY_CONTROL, &control);
    if (on)
        control = static_cast<uint8_t>((control | 0x01) & ~0x02);
    else
        control = static_cast<uint8_t>((control | 0x02) & ~0x01);
    canmgr_Object_Write(CANMGR_ID_LEGACY_TELEMETRY_CONTROL, &control);
}

bool legacy_Telemetry_Is_Enabled() {
    uint8_t status = 0;
    canmgr_Object_Read(CANMGR_ID_LEGACY_TELEMETRY_STATUS, &status);
    return (status & 0x02) != 0;
}
