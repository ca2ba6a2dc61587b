// The wifi regulatory region, applied from the best country code found: with COUNTRY set to the
// code in their environment, "iw reg set <code>" and then "crda", both through "sudo -E", as
// argument vectors through the command runner (the code is one argument and the variable's value,
// never text a shell reads). crda's exit status decides. Each command has a time limit
// (command_limit_ms, 10 s by default): one still running then is killed, with a log line, and a
// killed crda counts as failed.
//
// Codes from the access points or the cell are applied at every update; the machine's
// Telemetry/WifiRegion only when it differs from the region last applied successfully (kept by
// the instance, empty at start). Nothing happens while Telemetry/Wifi is not "true".
//
// The network manager calls update on its own thread every 50 minutes; the instance (a member of
// the manager) is that thread's alone. Collaborators are not owned.
#pragma once

#include "interfaces.h"

#include <string>

enum { WIFI_REGION_COMMAND_LIMIT_MS = 10000 };

class Wifi_Region_Update {
public:
    Wifi_Region_Update(Reg_Scan_Iface *regulatory, Settings_Reader_Iface *params,
                       int command_limit_ms = WIFI_REGION_COMMAND_LIMIT_MS);

    // 0 applied (or tried), or wifi disabled; -1 no code available.
    int update();
    // 1 enabled, 0 not, 255 the parameter did not read.
    int wifi_enabled();
    // Telemetry/WifiRegion, empty when it did not read.
    std::string region_parameter();

    // The last region applied.
    std::string last_region() const { return last_applied_region; }

private:
    Reg_Scan_Iface *regulatory;
    Settings_Reader_Iface *params;
    int command_limit_ms;
    std::string last_applied_region;
};
