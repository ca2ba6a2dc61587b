/*
 * Carries out host commands on the Linux system: it sets the clock, scans for wireless networks,
 * writes a certificate request or an enrolment file, and sends a CANopen node reset. The message
 * handlers choose their work by the action field and return USB_CMD_DONE or USB_CMD_FAILED. Other
 * programs do part of the work through cmd_Run, and the scan, request and enrolment results are
 * left in files under boardroot_Path instead of being returned.
 */
#include "usb_cmd.h"

#include "boardroot.h"
#include "canmgr.h"
#include "canopen.h"
#include "clock.h"
#include "cmdrun.h"
#include "json.h"
#include "jsondoc.h"
#include "log.h"
#include "parameter_accessors.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Values repeat because each handler compares the action with its own constants only.
enum {
    SET_HOUR_MINUTE = 1,
    SET_DATE = 2,
    WIFI_SCAN = 1,
    CERTIFICATE_REQUEST = 1,
    ENROLLMENT_FILE = 2,
};

const char WIFI_SCAN_PATH[] = "/tmp/dashboard_scan";
const char WIFI_SCAN_FILTER[] = "/opt/vrd/wifi.awk";
const char CSR_PATH[] = "/mnt/media/new_device.csr";
const char ENROLLMENT_PATH[] = "/mnt/media/enrollment.json";
const char KEY_URI[] = "pkcs11:token=7298OQ;object=device;type=private";
const char ORGANISATION[] = "Vorlund Company";

// Sets a broken-down field from a command argument plus an offset; false when the sum does not
// fit the field (the clock is then not set).
bool set_field(int *field, int32_t argument, int64_t offset)
{
    // The sum is made in 64 bits, so even the smallest argument minus 1900 is computed correctly
    // and then rejected by the range check.
    int64_t value = static_cast<int64_t>(argument) + offset;
    if (value < INT_MIN || value > INT_MAX) {
        return false;
    }
    *field = static_cast<int>(value);
    return true;
}

// Writes text to a board path, replacing the file; a link at the name is not followed.
bool write_board_file(const char *board_path, const std::string &text)
{
    std::string path = boardroot_Path(board_path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first so that it runs even after a failed or short write; the other order would
    // leak the descriptor.
    return close(fd) == 0 && written;
}

// A subject value with the characters that separate subject fields escaped.
std::string subject_value(const std::string &value)
{
    std::string escaped;
    for (char c : value) {
        // A value A/B becomes A\/B and so stays one field. The backslash is escaped too, or it
        // would act on the character after it.
        if (c == '/' || c == '+' || c == '=' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

// Success is judged by whether the file can be opened afterwards. The old file must therefore go
// first, or a leftover request would pass for a new one.
int certificate_request()
{
    std::string csr = boardroot_Path(CSR_PATH);
    unlink(csr.c_str());
    std::string output;
    cmd_Run(usb_Cmd_Certificate_Request_Argv(parameter_Get_BoardID(), parameter_Get_Serial()), 0, &output);
    int fd = open(csr.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return USB_CMD_FAILED;
    }
    close(fd);
    return USB_CMD_DONE;
}

// The old file is removed first, so a failure while the document is built does not leave earlier
// data in its place.
int enrollment_file()
{
    unlink(boardroot_Path(ENROLLMENT_PATH).c_str());
    const std::string members[][2] = {
        {"EndorsementKey", parameter_Get_EndorsementKey()},
        {"RegistrationID", parameter_Get_RegistrationID()},
        {"BoardID", parameter_Get_BoardID()},
        {"ICCID", parameter_Get_ICCID()},
        {"IMEI", parameter_Get_IMEI()},
        {"PackageVersion", parameter_Get_MachineAppVersion()},
    };
    json_Item_t *document = json_Create_Object();
    if (document == nullptr) {
        return USB_CMD_FAILED;
    }
    for (const auto &member : members) {
        json_Item_t *item = json_Create_String(member[1].c_str());
        if (item == nullptr) {
            json_Delete(document); // with the members added so far
            return USB_CMD_FAILED;
        }
        // From here the document owns the item, so a single json_Delete frees everything.
        json_Add_Item_To_Object(document, member[0].c_str(), item);
    }
    bool saved = jsondoc_Save(document, ENROLLMENT_PATH);
    json_Delete(document);
    return saved ? USB_CMD_DONE : USB_CMD_FAILED;
}

} // namespace

// Starts from the current UTC time, so fields the command does not carry keep their values:
// setting the hour and minute leaves the date and seconds alone.
int usb_Cmd_Set_Time(const usb_Command_Message_t *message)
{
    time_t now = static_cast<time_t>(clock_Realtime_s());
    struct tm utc {};
    gmtime_r(&now, &utc);
    bool fits = true;
    if (message->action == SET_HOUR_MINUTE && message->count == 2) {
        fits = set_field(&utc.tm_min, usb_Command_Arg(message, 1), 0) &&
               set_field(&utc.tm_hour, usb_Command_Arg(message, 2), 0);
    } else if (message->action == SET_DATE && message->count == 3) {
        // struct tm counts months from 0 and years from 1900, so 5, 3, 2024 is stored as day 5,
        // month 2, year 124.
        fits = set_field(&utc.tm_mday, usb_Command_Arg(message, 1), 0) &&
               set_field(&utc.tm_mon, usb_Command_Arg(message, 2), -1) &&
               set_field(&utc.tm_year, usb_Command_Arg(message, 3), -1900);
    }
    int result = USB_CMD_FAILED;
    // timegm reads the fields as UTC and carries excess over: hour 10 with minute 75 becomes
    // 11:15.
    time_t set = fits ? timegm(&utc) : static_cast<time_t>(-1);
    if (set == static_cast<time_t>(-1)) {
        // Neither path here can rely on errno, since set_field does not set it, so the error is
        // named directly.
        log_Syslog(LOG_ERR, "could not set system clock: %s", std::strerror(EOVERFLOW));
    } else if (clock_Set_Realtime_s(static_cast<int64_t>(set)) != 0) {
        log_Syslog(LOG_ERR, "could not set system clock: %s", std::strerror(errno));
    } else {
        struct tm shown {};
        gmtime_r(&set, &shown);
        char text[64];
        std::strftime(text, sizeof text, "%FT%TZ", &shown);
        log_Syslog(LOG_INFO, "set time to %s", text);
        result = USB_CMD_DONE;
    }
    // Copies the system clock to the hardware clock in UTC. It runs after a failed set too, and
    // its outcome does not change the result.
    cmd_Run({"hwclock", "-u", "-w"});
    return result;
}

int usb_Cmd_Wifi_Scan(const usb_Command_Message_t *message)
{
    if (message->action != WIFI_SCAN) {
        return USB_CMD_FAILED;
    }
    std::string scan;
    cmd_Run({"iw", "wlan0", "scan"}, 0, &scan);
    // The scan goes to awk through a file of its own, made afresh under a name no one else has.
    std::string handed = boardroot_Path(std::string(WIFI_SCAN_PATH) + ".XXXXXX");
    std::string filtered;
    // mkstemp writes the final name over the XXXXXX, so it needs the string's own writable buffer.
    int fd = mkstemp(&handed[0]);
    if (fd >= 0) {
        bool written = write(fd, scan.data(), scan.size()) == static_cast<ssize_t>(scan.size());
        // awk runs only on a complete, closed file; otherwise filtered stays empty.
        if (close(fd) == 0 && written) {
            cmd_Run({"awk", "-f", boardroot_Path(WIFI_SCAN_FILTER), handed}, 0, &filtered);
        }
        unlink(handed.c_str());
    }
    // Written even when empty, so that an earlier scan is not read as the new one.
    if (!write_board_file(WIFI_SCAN_PATH, filtered)) {
        log_Syslog(LOG_ERR, "usb_Cmd_Wifi_Scan: could not write %s: %s", WIFI_SCAN_PATH, std::strerror(errno));
    }
    return USB_CMD_DONE;
}

std::vector<std::string> usb_Cmd_Certificate_Request_Argv(const std::string &board_id, const std::string &serial)
{
    // openssl reaches the private key through the pkcs11 engine by its URI, not from a key file.
    // Only the two values are escaped; the slashes before CN, O and serialNumber must stay bare to
    // separate the fields.
    return {"openssl", "req", "-new", "-engine", "pkcs11", "-keyform", "engine", "-key", KEY_URI,
            "-out", boardroot_Path(CSR_PATH),
            "-subj", "/CN=" + subject_value(board_id) + "/O=" + ORGANISATION + "/serialNumber=" + subject_value(serial)};
}

int usb_Cmd_Enrollment(const usb_Command_Message_t *message)
{
    switch (message->action) {
    case CERTIFICATE_REQUEST:
        return certificate_request();
    case ENROLLMENT_FILE:
        return enrollment_file();
    }
    return USB_CMD_FAILED;
}

// In a CANopen NMT command, node id 0 addresses all nodes, so a caller that means a single node
// must pass its own id, 1 to 127.
void usb_Cmd_Node_Reset(uint8_t node)
{
    canmgr_NMT_Send(node, CANOPEN_NMT_RESET_NODE);
}
