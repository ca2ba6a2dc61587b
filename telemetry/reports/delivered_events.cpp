#include "delivered_events.h"

#include "boardroot.h"
#include "filesave.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

const char *const DELIVERED_EVENTS_KEY = "delivered_events";
const char *const DELIVERED_EVENTS_SPARE = "/tmp/corvatel/delivered_events";

namespace {

// A report's ended events fit many times over (a report holds at most some 30 KB of events).
constexpr size_t SPARE_MAX_BYTES = 1024 * 1024;

// The UUIDs of a stored record's JSON text, appended to uuids where they are not yet.
void add_uuids(const std::string &text, std::vector<std::string> &uuids)
{
    const nlohmann::json stored = nlohmann::json::parse(text, nullptr, false);
    if (!stored.is_array()) {
        return;
    }
    for (const nlohmann::json &uuid : stored) {
        if (uuid.is_string() && std::find(uuids.begin(), uuids.end(), uuid.get<std::string>()) == uuids.end()) {
            uuids.push_back(uuid.get<std::string>());
        }
    }
}

// The spare file's text (a link is not followed); false when there is none or it could not be
// read whole (logged, but for a missing file).
bool read_spare(const std::string &board_path, std::string &text)
{
    const int fd = open(boardroot_Path(board_path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            log_Syslog(LOG_ERR, "Delivered events spare <%s> not read: %s", board_path.c_str(), std::strerror(errno));
        }
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || text.size() + static_cast<size_t>(std::max<ssize_t>(n, 0)) > SPARE_MAX_BYTES) {
            log_Syslog(LOG_ERR, "Delivered events spare <%s> not read: %s", board_path.c_str(),
                       n < 0 ? std::strerror(errno) : "too large");
            close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

} // namespace

Delivered_Events::Delivered_Events(Application_State_Iface *application_state, std::string spare)
    : state(application_state), spare_path(std::move(spare))
{
}

int Delivered_Events::record(const std::vector<std::string> &uuids)
{
    const std::string text = nlohmann::json(uuids).dump();
    state->set(DELIVERED_EVENTS_KEY, text);
    held.store(true);
    const int written = state->commit();
    if (written == 0) {
        return 0;
    }
    const int kept = filesave_Replace(boardroot_Path(spare_path), text.data(), text.size(), 0600);
    if (kept == 0) {
        log_Syslog(LOG_ERR, "Delivered events not stored <%d>, %zu events, kept in %s until the state is saved",
                   written, uuids.size(), spare_path.c_str());
    } else {
        log_Syslog(LOG_ERR, "Delivered events not stored <%d>, %zu events, nor kept in %s: %s", written,
                   uuids.size(), spare_path.c_str(), std::strerror(kept));
    }
    return written;
}

void Delivered_Events::clear()
{
    if (held.exchange(false)) {
        state->erase(DELIVERED_EVENTS_KEY);
    }
    if (unlink(boardroot_Path(spare_path).c_str()) != 0 && errno != ENOENT) {
        log_Syslog(LOG_ERR, "Delivered events spare <%s> not removed: %s", spare_path.c_str(), std::strerror(errno));
    }
}

std::vector<std::string> Delivered_Events::previous()
{
    std::vector<std::string> uuids;
    std::string text;
    if (state->get(DELIVERED_EVENTS_KEY, text) == 0) {
        add_uuids(text, uuids);
        // Carried over into this run's state: the next clear drops it.
        held.store(true);
    }
    std::string spare;
    if (read_spare(spare_path, spare)) {
        add_uuids(spare, uuids);
    }
    return uuids;
}
