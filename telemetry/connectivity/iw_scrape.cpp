#include "iw_scrape.h"

#include "agent_folder.h"
#include "boardroot.h"
#include "cmdrun.h"
#include "json_text.h"
#include "log.h"
#include "report_entity.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t MOST_ACCESS_POINTS = 8;
constexpr int SHELL_NOT_FOUND = 127;

// A status as the shell reports it for a command that ended with this runner's result.
int shell_status(int rc)
{
    if (rc == CMD_NOT_STARTED) {
        return SHELL_NOT_FOUND << 8;
    }
    if (rc == CMD_TIMED_OUT) {
        return 128 + 9; // killed
    }
    return rc << 8;
}

// Opens a board file without following a link at its name.
FILE *open_output(const std::string &board_path, bool for_writing)
{
    std::string path = boardroot_Path(board_path);
    int flags = for_writing ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY;
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    FILE *file = fdopen(fd, for_writing ? "w" : "r");
    if (!file) {
        close(fd);
    }
    return file;
}

// "sudo iw wlan0 scan | awk -f <filter> > <output>", joined here, each command within its time
// limit: 0 or the failed step's status.
int run_scan(const char *filter, const char *scan_name, const char *output, int scan_limit_ms)
{
    std::string scan;
    int rc = cmd_Run({"sudo", "iw", "wlan0", "scan"}, scan_limit_ms, &scan);
    if (rc != 0) {
        if (rc == CMD_TIMED_OUT) {
            log_Syslog(LOG_ERR, "Wifi scan did not end within %d ms: ended", scan_limit_ms);
        }
        return shell_status(rc);
    }
    if (agent_folder_write(scan_name, scan) != 0) {
        return shell_status(1);
    }
    std::string scan_path = boardroot_Path(agent_folder_file(scan_name));
    std::string filtered;
    rc = cmd_Run({"awk", "-f", boardroot_Path(filter), scan_path}, IW_FILTER_LIMIT_MS, &filtered);
    unlink(scan_path.c_str());
    if (rc != 0) {
        return shell_status(rc);
    }
    FILE *file = open_output(output, true);
    if (!file) {
        return shell_status(1);
    }
    bool written = std::fwrite(filtered.data(), 1, filtered.size(), file) == filtered.size();
    written = std::fclose(file) == 0 && written;
    return written ? 0 : shell_status(1);
}

// The whole of a filter's output file; false when it does not open.
bool read_output(const std::string &board_path, std::string &text)
{
    FILE *file = open_output(board_path, false);
    if (!file) {
        return false;
    }
    text.clear();
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
    }
    std::fclose(file);
    return true;
}

// The next line of text from at, with its line feed; false at the end.
bool next_line(const std::string &text, size_t &at, std::string &line)
{
    if (at >= text.size()) {
        return false;
    }
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    line = text.substr(at, end - at);
    at = end;
    return true;
}

} // namespace

Iw_Scrape::Iw_Scrape(int scan_limit_ms) : scan_limit_ms(scan_limit_ms) {}

int Iw_Scrape::scrape_bssids(Report_Entity &out)
{
    int status = run_scan("/opt/vrd/wifi.awk", "wifi-scan", "/tmp/scrapedFile", scan_limit_ms);
    if (status != 0) {
        log_Syslog(LOG_ERR, "Wifi scrape system call failed <%d>", status);
        return status;
    }
    std::string filtered;
    if (!read_output("/tmp/scrapedFile", filtered)) {
        log_Syslog(LOG_ERR, "Wifi scrape could't open scrappedFile, got NULL");
        return -1;
    }
    return iw_scrape_points(filtered, out);
}

int iw_scrape_points(const std::string &filtered, Report_Entity &out)
{
    nlohmann::json points = nlohmann::json::array();
    std::string line;
    size_t at = 0;
    while (points.size() < MOST_ACCESS_POINTS && next_line(filtered, at, line)) {
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        // bssid, frequency, signal: the fields up to the commas; an empty field is a missing one.
        std::string fields[3];
        size_t start = 0;
        for (std::string &field : fields) {
            if (start > line.size()) {
                break;
            }
            size_t comma = line.find(',', start);
            field = line.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            start = comma == std::string::npos ? line.size() + 1 : comma + 1;
        }
        const char *const names[] = {"Bssid", "Frequency", "SignalStrengthRssi"};
        for (int i = 0; i < 3; ++i) {
            if (fields[i].empty()) {
                log_Syslog(LOG_ERR, "Wifi scraping for %s, got NULL", names[i]);
                return -2;
            }
        }
        nlohmann::json point;
        point["Bssid"] = fields[0];
        point["Frequency"] = std::atoi(fields[1].c_str());
        point["SignalStrengthRssi"] = std::atoi(fields[2].c_str());
        points.push_back(point);
    }
    if (points.size() < 2) {
        log_Syslog(LOG_DEBUG, "Wifi scrape found too few wifi AP results <%lu>", static_cast<unsigned long>(points.size()));
        return 1;
    }
    nlohmann::json document;
    document["WifiAccessPoints"] = points;
    out.set_payload(json_text(document));
    return 0;
}

int Iw_Scrape::scrape_country(Report_Entity &out)
{
    int status = run_scan("/opt/vrd/wifiCountry.awk", "wifi-country-scan", "/tmp/scrapedCountry", scan_limit_ms);
    if (status != 0) {
        log_Syslog(LOG_ERR, "Wifi scrape system call failed <%d>", status);
        return status;
    }
    std::string filtered;
    if (!read_output("/tmp/scrapedCountry", filtered)) {
        log_Syslog(LOG_ERR, "Wifi scrape couldn't open scrapedCountry, got NULL");
        return -1;
    }
    return iw_scrape_country_line(filtered, out);
}

int iw_scrape_country_line(const std::string &filtered, Report_Entity &out)
{
    std::string line;
    size_t at = 0;
    bool any = next_line(filtered, at, line);
    if (!any) {
        log_Syslog(LOG_DEBUG, "Wifi scraping found no lines.");
        return -1;
    }
    if (line.back() == '\n') {
        line.pop_back();
    }
    nlohmann::json document;
    document["CountryCode"] = line;
    std::string text = json_text(document);
    log_Syslog(LOG_DEBUG, "Wifi country scrape results <%s>", text.c_str());
    out.set_payload(text);
    return 0;
}
