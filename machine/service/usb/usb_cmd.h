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

// Command 40032: action 1 with 2 arguments sets minute a1 (0..59) and hour a2 (0..23), action 2
// with 3 arguments sets day a1 (1..31, a day of that month), month a2 (1..12) and year a3 (full
// year, 1970..9999); the rest of the time in UTC stays. Logs "set time to <time>" (info), writes
// the system clock to the hardware clock ("hwclock -u -w", 10 s at most) and returns USB_CMD_DONE.
// Any other action or count, a value outside its range, or a clock that cannot be set logs "could
// not set system clock: <error>" (error) and fails without touching either clock; a hardware
// clock write that fails logs "could not write the hardware clock: hwclock <end>" and fails.
int usb_Cmd_Set_Time(const usb_Command_Message_t *message);

// Command 40033: action 1 runs "iw wlan0 scan" (30 s at most) into "awk -f /opt/vrd/wifi.awk" (10 s
// at most) and writes what awk prints to "/tmp/dashboard_scan": done when both ended with status 0
// and the file was written; otherwise the file is left empty and the command fails, the cause
// logged. Other actions fail.
int usb_Cmd_Wifi_Scan(const usb_Command_Message_t *message);

// Command 40031: action 1 deletes "/mnt/media/new_device.csr" and runs the certificate request
// with the secure element's key (token "7298OQ", key object "device") and the subject CN =
// Telemetry/BoardID, O = "Vorlund Company", serialNumber = General/Serial, 60 s at most: done when
// openssl ended with status 0 and the request file can then be opened (otherwise the file goes and
// "could not make the certificate request: ..." is logged). Action 2 deletes "/mnt/media/enrollment.json" and writes {EndorsementKey,
// RegistrationID, BoardID, ICCID, IMEI, PackageVersion} from the parameters (PackageVersion is
// General/MachineAppVersion): done when the file was written. Other actions fail.
int usb_Cmd_Enrollment(const usb_Command_Message_t *message);

// The certificate request's argument vector for a board id and serial number; the subject's
// values have the characters that separate subject fields ("/", "+", "=", "\") escaped.
std::vector<std::string> usb_Cmd_Certificate_Request_Argv(const std::string &board_id, const std::string &serial);

// The reset handlers: an NMT reset of the node (of node 1, this board, a reboot that does not
// return).
void usb_Cmd_Node_Reset(uint8_t node);
