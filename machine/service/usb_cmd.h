// The remote commands that reach beyond the machine's functions: the system clock (command 40032),
// the wifi scan (40033), the device certificate request and the enrollment file (40031), and the
// node resets (50010 and its siblings, also the image manager's node reboots).
//
// usb_Cmd_Set_Time, usb_Cmd_Wifi_Scan and the certificate request run outside programs (hwclock,
// iw with awk, openssl): they block their caller until the programs end and are run on the
// service worker (svcworker.h). Every program is started directly with an argument vector through
// the command runner, never through a shell; every path is a board path. The clock is set through
// the clock seam from a time made with timegm: the process's time zone is never changed.
//
// Files written, for the service tool: "/tmp/dashboard_scan" (one access point a line, as
// /opt/vrd/wifi.awk prints them; read back by data object 40033), "/mnt/media/new_device.csr" (the
// certificate request, written by openssl) and "/mnt/media/enrollment.json" (written atomically).
// No state of their own.
#pragma once

#include "usb_remote_command.h"

#include <cstdint>
#include <string>
#include <vector>

// Command 40032: action 1 with 2 arguments sets minute a1 and hour a2, action 2 with 3 arguments
// sets day a1, month a2 (1..12) and year a3 (full year); the rest of the time in UTC stays (any
// other action or count sets the clock to the time it reads). Logs "set time to <time>" (info) and
// returns USB_CMD_DONE, or "could not set system clock: <error>" (error) and USB_CMD_FAILED; in
// either case then writes the system clock to the hardware clock ("hwclock -u -w").
int usb_Cmd_Set_Time(const usb_Command_Message_t *message);

// Command 40033: action 1 runs "iw wlan0 scan" into "awk -f /opt/vrd/wifi.awk" and writes what awk
// prints to "/tmp/dashboard_scan"; done whatever the result. Other actions fail.
int usb_Cmd_Wifi_Scan(const usb_Command_Message_t *message);

// Command 40031: action 1 deletes "/mnt/media/new_device.csr" and runs the certificate request
// with the secure element's key (token "7298OQ", key object "device") and the subject CN =
// Telemetry/BoardID, O = "Vorlund Company", serialNumber = General/Serial: done when the request
// file can then be opened. Action 2 deletes "/mnt/media/enrollment.json" and writes {EndorsementKey,
// RegistrationID, BoardID, ICCID, IMEI, PackageVersion} from the parameters (PackageVersion is
// General/MachineAppVersion): done when the file was written. Other actions fail.
int usb_Cmd_Enrollment(const usb_Command_Message_t *message);

// The certificate request's argument vector for a board id and serial number; the subject's
// values have the characters that separate subject fields ("/", "+", "=", "\") escaped.
std::vector<std::string> usb_Cmd_Certificate_Request_Argv(const std::string &board_id, const std::string &serial);

// The reset handlers: an NMT reset of the node (of node 1, this board, a reboot that does not
// return).
void usb_Cmd_Node_Reset(uint8_t node);
