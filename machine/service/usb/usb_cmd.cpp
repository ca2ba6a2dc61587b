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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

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

// Time limits of the outside programs, milliseconds: the secure element signs slowly, a wifi scan
// takes some seconds.
const int HWCLOCK_LIMIT_MS = 10000;
const int SCAN_LIMIT_MS = 30000;
const int FILTER_LIMIT_MS = 10000;
const int CERTIFICATE_LIMIT_MS = 60000;

// Sets a broken-down field from a command argument within its range (the argument's own range,
// before the offset to the field is applied); false when it lies outside.
bool set_field(int *field, int32_t argument, int32_t lowest, int32_t highest, int offset)
{
    if (argument < lowest || argument > highest) {
        return false;
    }
    *field = argument + offset;
    return true;
}

// A program's end as a log text: "status N", "killed by its time limit", "not started".
std::string ended(int status)
{
    if (status == CMD_TIMED_OUT) {
        return "killed by its time limit";
    }
    if (status == CMD_NOT_STARTED) {
        return "not started";
    }
    return "status " + std::to_string(status);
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
    return close(fd) == 0 && written;
}

// A subject value with the characters that separate subject fields escaped.
std::string subject_value(const std::string &value)
{
    std::string escaped;
    for (char c : value) {
        if (c == '/' || c == '+' || c == '=' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

int certificate_request()
{
    std::string csr = boardroot_Path(CSR_PATH);
    unlink(csr.c_str());
    std::string output;
    int status = cmd_Run(usb_Cmd_Certificate_Request_Argv(parameter_Get_BoardID(), parameter_Get_Serial()),
                         CERTIFICATE_LIMIT_MS, &output);
    if (status != 0) {
        log_Syslog(LOG_ERR, "could not make the certificate request: openssl %s", ended(status).c_str());
        unlink(csr.c_str()); // whatever it left is no whole request
        return USB_CMD_FAILED;
    }
    int fd = open(csr.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_Syslog(LOG_ERR, "could not make the certificate request: %s", std::strerror(errno));
        return USB_CMD_FAILED;
    }
    close(fd);
    return USB_CMD_DONE;
}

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
        json_Add_Item_To_Object(document, member[0].c_str(), item);
    }
    bool saved = jsondoc_Save(document, ENROLLMENT_PATH);
    json_Delete(document);
    return saved ? USB_CMD_DONE : USB_CMD_FAILED;
}

} // namespace

int usb_Cmd_Set_Time(const usb_Command_Message_t *message)
{
    time_t now = static_cast<time_t>(clock_Realtime_s());
    struct tm utc {};
    gmtime_r(&now, &utc);
    bool given = false;
    if (message->action == SET_HOUR_MINUTE && message->count == 2) {
        given = set_field(&utc.tm_min, usb_Command_Arg(message, 1), 0, 59, 0) &&
                set_field(&utc.tm_hour, usb_Command_Arg(message, 2), 0, 23, 0);
    } else if (message->action == SET_DATE && message->count == 3) {
        given = set_field(&utc.tm_mday, usb_Command_Arg(message, 1), 1, 31, 0) &&
                set_field(&utc.tm_mon, usb_Command_Arg(message, 2), 1, 12, -1) &&
                set_field(&utc.tm_year, usb_Command_Arg(message, 3), 1970, 9999, -1900);
    }
    struct tm wanted = utc;
    time_t set = given ? timegm(&utc) : static_cast<time_t>(-1);
    // A day the month does not have (the 31st of April) would roll over into the next month.
    if (set == static_cast<time_t>(-1) || utc.tm_mday != wanted.tm_mday || utc.tm_mon != wanted.tm_mon) {
        log_Syslog(LOG_ERR, "could not set system clock: %s", std::strerror(EINVAL));
        return USB_CMD_FAILED;
    }
    if (clock_Set_Realtime_s(static_cast<int64_t>(set)) != 0) {
        log_Syslog(LOG_ERR, "could not set system clock: %s", std::strerror(errno));
        return USB_CMD_FAILED;
    }
    struct tm shown {};
    gmtime_r(&set, &shown);
    char text[64];
    std::strftime(text, sizeof text, "%FT%TZ", &shown);
    log_Syslog(LOG_INFO, "set time to %s", text);
    int status = cmd_Run({"hwclock", "-u", "-w"}, HWCLOCK_LIMIT_MS);
    if (status != 0) {
        log_Syslog(LOG_ERR, "could not write the hardware clock: hwclock %s", ended(status).c_str());
        return USB_CMD_FAILED;
    }
    return USB_CMD_DONE;
}

int usb_Cmd_Wifi_Scan(const usb_Command_Message_t *message)
{
    if (message->action != WIFI_SCAN) {
        return USB_CMD_FAILED;
    }
    std::string scan;
    int scanned = cmd_Run({"iw", "wlan0", "scan"}, SCAN_LIMIT_MS, &scan);
    // The scan goes to awk through a file of its own, made afresh under a name no one else has.
    std::string handed = boardroot_Path(std::string(WIFI_SCAN_PATH) + ".XXXXXX");
    std::string filtered;
    int filter = CMD_NOT_STARTED;
    if (scanned == 0) {
        int fd = mkstemp(&handed[0]);
        if (fd >= 0) {
            bool written = write(fd, scan.data(), scan.size()) == static_cast<ssize_t>(scan.size());
            if (close(fd) == 0 && written) {
                filter = cmd_Run({"awk", "-f", boardroot_Path(WIFI_SCAN_FILTER), handed}, FILTER_LIMIT_MS, &filtered);
            }
            unlink(handed.c_str());
        }
    }
    // The file always holds this scan's result, empty when there is none: never an older one.
    if (!write_board_file(WIFI_SCAN_PATH, filter == 0 ? filtered : "")) {
        log_Syslog(LOG_ERR, "usb_Cmd_Wifi_Scan: could not write %s: %s", WIFI_SCAN_PATH, std::strerror(errno));
        return USB_CMD_FAILED;
    }
    if (scanned != 0) {
        log_Syslog(LOG_ERR, "usb_Cmd_Wifi_Scan: iw %s", ended(scanned).c_str());
        return USB_CMD_FAILED;
    }
    if (filter != 0) {
        log_Syslog(LOG_ERR, "usb_Cmd_Wifi_Scan: awk %s", ended(filter).c_str());
        return USB_CMD_FAILED;
    }
    return USB_CMD_DONE;
}

std::vector<std::string> usb_Cmd_Certificate_Request_Argv(const std::string &board_id, const std::string &serial)
{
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

void usb_Cmd_Node_Reset(uint8_t node)
{
    canmgr_NMT_Send(node, CANOPEN_NMT_RESET_NODE);
}
