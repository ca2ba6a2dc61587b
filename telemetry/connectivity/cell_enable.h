// The cellular data link: a PPP connection over the modem run by the system's PPP tools ("pon" and
// "poff" with the installed peer "vzw-QBG96"), for the network manager.
//
// Before each start the chat script is made again from its installed template
// "/etc/ppp/peers/vzw-QBG96-chat": its PDP context line (the one with "AT+CGDCONT=1") is replaced
// by the access point settings of the machine application's Telemetry/APNServer parameter
// ("cid,\"type\",\"apn\""), or the defaults (cid 1, "IPV4V6" and the agent's default_apn setting)
// when the parameter cannot be read or is empty or malformed. The script is written into the
// agent's own folder (agent_folder.h) as "vzw-QBG96-chat", where the installed peer reads it.
// The PDP type and the APN pass a character filter before they reach the script: 1 to 63
// characters, no double quote, no backslash, no control character.
// The PPP commands run through sudo as argument vectors through the command runner. The link is up
// while the kernel's ppp0 interface exists ("/sys/class/net/ppp0/operstate").
//
// Only the network manager's thread calls it. No state: a changed APN parameter takes effect at the
// next start. The two modem pins are held for the network manager and never driven here.
#pragma once

#include "interfaces.h"
#include "machine_service.h"

#include <string>

// The PDP context of the modem.
struct Apn_Settings {
    int cid = 1;
    std::string pdp_type = "IPV4V6";
    std::string apn;
};

class Cell_Enable : public Cell_Device_Iface {
public:
    Cell_Enable(Hw_Iface *gpio58, Hw_Iface *gpio59, const std::string &default_apn = "",
                const Service_Address &service = machine_service_address());

    // 1 when the link is up afterwards, else 0 (always 0 for off).
    int enable(bool on) override;
    // 1 while ppp0 exists, else 0.
    int link_status() override;

private:
    // Held for the network manager, never driven here.
    [[maybe_unused]] Hw_Iface *gpio58;
    [[maybe_unused]] Hw_Iface *gpio59;
    std::string default_apn;
    Service_Address service;
};

// True when "/sys/class/net/ppp0/operstate" does not open.
bool ppp0_absent();

// The machine's APN settings, or a copy of defaults.
Apn_Settings read_apn_settings(const Apn_Settings &defaults, const Service_Address &service = machine_service_address());

// The access point settings in the JSON text of an APNServer value (a JSON string such as
// "1,\"IP\",\"apn\""); false when it does not have that form or a field fails the filter.
bool parse_apn_value(const std::string &json_text, Apn_Settings &out);

// A PDP type or APN that may enter the chat script.
bool apn_field_acceptable(const std::string &field);

// The agent's default_apn setting: the member "default_apn" of "/mnt/data/ZenloConfig.json"; empty
// when it is missing, not a text or fails the filter.
std::string read_default_apn_setting();
