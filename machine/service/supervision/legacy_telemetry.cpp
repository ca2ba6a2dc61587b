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

// Read-modify-write of the control byte: its local copy with the bits set and cleared goes to the
// node; the other bits stay as they were.
void change_control(uint8_t set, uint8_t clear) {
    uint8_t control = 0;
    canmgr_Object_Read(CANMGR_ID_LEGACY_TELEMETRY_CONTROL, &control);
    control = static_cast<uint8_t>((control | set) & ~clear);
    canmgr_Object_Write(CANMGR_ID_LEGACY_TELEMETRY_CONTROL, &control);
}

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
    if (on)
        change_control(0x01, 0x02);
    else
        change_control(0x02, 0x01);
}

void legacy_Telemetry_Charge_Mode(bool on) {
    if (on)
        change_control(0x80, 0);
    else
        change_control(0, 0x80);
}

bool legacy_Telemetry_Is_Enabled() {
    uint8_t status = 0;
    canmgr_Object_Read(CANMGR_ID_LEGACY_TELEMETRY_STATUS, &status);
    return (status & 0x02) != 0;
}
