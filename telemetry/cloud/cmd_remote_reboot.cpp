/*
 * Carries out the reboot command in one or several passes over the same message. The first pass
 * checks the frame, the time window and the image names and sends the requests. When the board
 * itself is among them, it records its progress in the message under ".workerThread", has that
 * stored and answers WAIT. Later passes, also after a restart, find the record and compare the
 * boot time and reboot reason in it with the present ones until they can answer for good. The map
 * reboot_checked holds, per command UUID, when the last such check was made, to space the checks
 * out.
 */
#include "cmd_remote_reboot.h"

#include "clock.h"
#include "command_frame.h"
#include "command_table.h"
#include "iothub.h"
#include "json_error.h"
#include "log.h"
#include "status_vocabulary.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <syslog.h>

// Accepts for example 2026-12-14T19:00:00Z, with an optional fraction and an optional Z, but no
// offset such as +02:00. Each field is checked for its own range alone.
const char *const REBOOT_WINDOW_PATTERN = "^(-?(?:[1-9][0-9]*)?[0-9]{4})-(1[0-2]|0[1-9])-(3[01]|0[1-9]|[12][0-9])"
                                          "T(2[0-3]|[01][0-9]):([0-5][0-9]):([0-5][0-9])(\\.[0-9]+)?(Z)?$";

namespace {

// The image whose reboot takes this process down with it; it is the one that needs stored progress
// and a check afterwards.
const char *const BOARD_IMAGE = "UIBoardRootfs";
// The progress member that keeps the names of a board reboot's command that the machine has no
// image of, for the answer after the reboot.
const char *const NOT_FOUND_KEY = "notFound";

bool is_string_member(const nlohmann::json &object, const char *key)
{
    // The order counts: on a const object, operator[] with a missing key is undefined, so
    // contains() has to come first.
    return object.is_object() && object.contains(key) && object[key].is_string();
}

// Whether the image list holds an image of that name.
bool image_listed(const nlohmann::json &list, const std::string &name)
{
    for (const nlohmann::json &record : list) {
        // Entries without a text as name are passed over rather than raising an exception.
        if (is_string_member(record, "name") && record["name"].get<std::string>() == name) {
            return true;
        }
    }
    return false;
}

// Reads one machine parameter of the General group through the shared reader; 0 or -1.
int read_general(Settings_Reader_Iface *reader, const char *name, std::string &value)
{
    // On failure value keeps what it had; it is set only after a successful read.
    if (reader == nullptr) {
        return -1;
    }
    // The reader is shared and remembers one path, so the path is set anew before each read.
    reader->set_path(std::string("/data/General/") + name);
    std::string out;
    if (reader->read(out) != 0) {
        log_Syslog(LOG_ERR, "Failed to read General/%s for reboot command", name);
        return -1;
    }
    value = out;
    return 0;
}

} // namespace

int64_t reboot_time_seconds(const std::string &text)
{
    // Starts zeroed, so a text that cannot be read at all gives the last day of 1899, a negative
    // number earlier than any real boot time.
    struct tm fields {};
    // strptime stops at the first field it cannot read; the fields before it are kept.
    strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &fields);
    fields.tm_isdst = 0;
    // timegm takes the fields as UTC whatever the local zone. "2026-12-14T19:00:00Z" gives
    // 1797274800; a fraction or Z is left unread behind the seconds.
    return static_cast<int64_t>(timegm(&fields));
}

// Returns the reply for this pass and may rewrite message, which carries the progress to the next
// one. The checks up to the image list run in each pass that gets that far, so a window that
// closes while the board is awaited ends the command with the time frame failure.
std::string Cmd_Topic::remote_reboot(std::string &message, Observer_Iface *, Observable_Iface *)
{
    nlohmann::json document;
    std::string reply;
    // On a bad frame the reply is already filled in, and there is no UUID yet for finish to work
    // with.
    if (command_frame_parse(timestamp, message, "reboot", document, reply) != 0) {
        return reply;
    }
    const std::string uuid = command_frame_uuid(document);
    // Answers go through here so that a final one, anything but WAIT, also removes the command's
    // entry from reboot_checked; otherwise the map would grow with each board reboot.
    const auto finish = [&](int status, int detail, const std::string &text) {
        if (status != COMMAND_STATUS_WAIT) {
            reboot_checked.erase(uuid);
        }
        return command_response_fitted(timestamp, status, detail, text, uuid);
    };

    if (!document.is_object() || !document.contains("rebootResources") || !document["rebootResources"].is_array() ||
        document["rebootResources"].empty()) {
        log_Syslog(LOG_ERR, "Reboot command didn't contain rebootResources array.");
        return finish(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_REBOOT_FAIL_NO_RESOURCES, "");
    }

    // Static, because compiling a regular expression is costly and this runs in each pass.
    static const std::regex window_pattern(REBOOT_WINDOW_PATTERN);
    std::string start;
    std::string end;
    if (document.contains("parameters") && document["parameters"].is_array()) {
        // The two limits may stand in one element or in separate ones, as in [{"validStart": ...},
        // {"validEnd": ...}]; a later value replaces an earlier one.
        for (const nlohmann::json &element : document["parameters"]) {
            if (is_string_member(element, "validStart")) {
                const std::string value = element["validStart"].get<std::string>();
                if (!std::regex_match(value, window_pattern)) {
                    log_Syslog(LOG_ERR, "Reboot validStart param <%s> failed iso8601 regex check <%s>", value.c_str(),
                               REBOOT_WINDOW_PATTERN);
                    return finish(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_PARAM_START_FAIL_REGEX, "");
                }
                start = value;
            }
            if (is_string_member(element, "validEnd")) {
                const std::string value = element["validEnd"].get<std::string>();
                if (!std::regex_match(value, window_pattern)) {
                    log_Syslog(LOG_ERR, "Reboot validEnd param <%s> failed iso8601 regex check <%s>", value.c_str(),
                               REBOOT_WINDOW_PATTERN);
                    return finish(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_PARAM_END_FAIL_REGEX, "");
                }
                end = value;
            }
        }
    }
    // One missing limit is enough to refuse; so is a command without a parameters array.
    if (start.empty() || end.empty()) {
        log_Syslog(LOG_ERR, "Reboot start and end parameters missing.");
        return finish(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_REBOOT_PARAM_NO_TIMEFRAME, "");
    }
    const int64_t now = clock_Realtime_s();
    // Both limits belong to the window: with an end of 10:05:00, that second is accepted and
    // 10:05:01 refused. A start after the end leaves no valid time.
    if (now < reboot_time_seconds(start) || now > reboot_time_seconds(end)) {
        log_Syslog(LOG_ERR, "Reboot command invalid time frame.");
        return finish(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_REBOOT_OUTSIDE_TIMEFRAME, "");
    }

    // A command that has asked for the board's reboot looks again only every so often.
    const nlohmann::json progress = document.contains(".workerThread") ? document[".workerThread"] : nlohmann::json();
    // Without progress the value is null and sent is false. Only a boolean true counts, so a text
    // "true" would not.
    const bool sent = progress.is_object() && progress.contains("commandSent") && progress["commandSent"].is_boolean() &&
                      progress["commandSent"].get<bool>();
    const uint64_t monotonic = clock_Monotonic_ns();
    if (sent) {
        const auto checked = reboot_checked.find(uuid);
        // Milliseconds to nanoseconds. The cast comes before the multiplication because 60000 ms
        // would already be 60000000000 ns, more than 32 bits hold.
        const uint64_t interval = static_cast<uint64_t>(hubclient_Scaled_ms(REBOOT_VERIFY_INTERVAL_MS)) * 1000000u;
        // After a restart the map has no entry for the command, so its first pass checks at once.
        if (checked != reboot_checked.end() && monotonic - checked->second < interval) {
            return command_response_fitted(timestamp, COMMAND_STATUS_WAIT, COMMAND_STATUS_DETAIL_NONE, "", uuid);
        }
        // Noted before the reads below, so a failed read is also tried again only after the
        // interval.
        reboot_checked[uuid] = monotonic;
    }

    std::string images_text;
    if (images_reader == nullptr || images_reader->read(images_text) != 0) {
        log_Syslog(LOG_ERR, "Failed to get images resource for reboot command <%s>", images_text.c_str());
        return finish(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_IMAGES_FAIL_RETRIEVE, "");
    }
    nlohmann::json images;
    try {
        images = nlohmann::json::parse(images_text);
    } catch (const nlohmann::json::exception &error) {
        log_Syslog(LOG_ERR, "Exception when trying to parse reboot command ws images <%s>. Id: %d, At byte: %lu, Message: %s",
                   images_text.c_str(), error.id, static_cast<unsigned long>(json_error_byte(error)), error.what());
        return finish(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_IMAGES_PARSE_FAIL,
                      "Command payload <" + message + ">. Id: " + std::to_string(error.id) +
                          ", At byte: " + std::to_string(json_error_byte(error)) + ", Message: " + error.what());
    }
    // Expects the shape {"image": [{"name": "UIBoardRootfs"}]}; an empty array is refused because
    // no name could match it.
    if (!images.is_object() || !images.contains("image") || !images["image"].is_array() || images["image"].empty()) {
        return finish(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_IMAGES_MISSING_ARRAY, "");
    }

    std::string response;
    // Three cases follow: requested with texts to compare, requested without them, and not
    // requested yet.
    if (sent && is_string_member(progress, "BootTime") && is_string_member(progress, "RebootReason")) {
        // Verification: has the board rebooted since the request?
        std::string boot_time;
        std::string reason;
        if (read_general(parameters_reader, "BootTime", boot_time) != 0 ||
            read_general(parameters_reader, "RebootReason", reason) != 0) {
            // An unreadable parameter says nothing about the reboot, so the command stays open for
            // another check.
            response = finish(COMMAND_STATUS_WAIT, COMMAND_STATUS_DETAIL_NONE, "");
        } else if (reboot_time_seconds(progress["BootTime"].get<std::string>()) < reboot_time_seconds(boot_time) &&
                   reason != progress["RebootReason"].get<std::string>()) {
            // Reached when the boot time is later than the recorded one and the reason has
            // changed. A reason without "Rootfs reboot" means the board restarted for another
            // cause, and that reason is sent back as the text.
            if (reason.find("Rootfs reboot") == std::string::npos) {
                response = finish(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_REBOOT_WRONG_REASON, reason);
            } else if (is_string_member(progress, NOT_FOUND_KEY)) {
                // Rebooted, but the command also named images the machine does not have.
                response = finish(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_REBOOT_FAIL_SEND,
                                  progress[NOT_FOUND_KEY].get<std::string>());
            } else {
                response = finish(COMMAND_STATUS_SUCCESS, COMMAND_STATUS_DETAIL_REBOOT_SENT, "");
            }
        } else {
            // Still the old boot time or the old reason; the closing of the time window is what
            // ends this waiting.
            response = finish(COMMAND_STATUS_WAIT, COMMAND_STATUS_DETAIL_NONE, "");
        }
    } else if (sent) {
        // The request went out but the texts to compare with could not be read then: read them now.
        std::string boot_time;
        std::string reason;
        if (read_general(parameters_reader, "BootTime", boot_time) == 0 &&
            read_general(parameters_reader, "RebootReason", reason) == 0) {
            nlohmann::json recorded = {{"commandSent", true}, {"BootTime", boot_time}, {"RebootReason", reason}};
            if (is_string_member(progress, NOT_FOUND_KEY)) {
                // The record is built anew here, so the unknown names must be carried over or the
                // answer after the reboot would lose them.
                recorded[NOT_FOUND_KEY] = progress[NOT_FOUND_KEY];
            }
            document[".workerThread"] = recorded;
            // The texts come from the parameter reader; with the replace handler, bytes that are
            // not UTF-8 become U+FFFD instead of making dump throw.
            message = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        response = finish(COMMAND_STATUS_WAIT, COMMAND_STATUS_DETAIL_NONE, "");
    } else {
        int failures = 0;
        std::string failure_text;
        bool board_requested = false;
        int matched = 0;
        // The names the machine has no image of, known before any request goes out: the board's
        // progress keeps them for the answer after its reboot.
        std::string unknown_text;
        // With ["UIBoardRootfs", 7, "Foo"] and the board the sole image, the text becomes "No
        // image named <7>.No image named <Foo>.".
        for (const nlohmann::json &resource : document["rebootResources"]) {
            if (!resource.is_string()) {
                unknown_text += "No image named <" + resource.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ">.";
            } else if (!image_listed(images["image"], resource.get<std::string>())) {
                unknown_text += "No image named <" + resource.get<std::string>() + ">.";
            }
        }
        for (const nlohmann::json &resource : document["rebootResources"]) {
            if (!resource.is_string() || !image_listed(images["image"], resource.get<std::string>())) {
                continue;
            }
            const std::string name = resource.get<std::string>();
            // Counts the names found, whether or not their request succeeds, to tell a command
            // without any known image from a failed one.
            ++matched;
            // The board's reboot ends this process: the request is on disk before it is made, so
            // that the command, run again after the restart, verifies instead of asking again.
            bool stored = true;
            if (name == BOARD_IMAGE) {
                nlohmann::json recorded = {{"commandSent", true}};
                if (!unknown_text.empty()) {
                    recorded[NOT_FOUND_KEY] = unknown_text;
                }
                std::string boot_time;
                std::string reason;
                // When either read fails the record is stored without both texts, and a later pass
                // fills them in.
                if (read_general(parameters_reader, "BootTime", boot_time) == 0 &&
                    read_general(parameters_reader, "RebootReason", reason) == 0) {
                    recorded["BootTime"] = boot_time;
                    recorded["RebootReason"] = reason;
                }
                document[".workerThread"] = recorded;
                message = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                // Without a store function the step is skipped and the reboot still requested.
                if (store_progress && store_progress(message) != 0) {
                    log_Syslog(LOG_ERR, "Reboot progress not stored, the board is not asked to reboot.");
                    stored = false;
                }
            }
            std::string error;
            // The order of the conditions keeps the write from being made when the progress was
            // not stored or there is no writer; either case counts as a failed request, and the
            // loop goes on with the next image.
            if (!stored || image_reboot_writer == nullptr ||
                image_reboot_writer->write(error, "/images/" + name, "foo") != 0) {
                ++failures;
                log_Syslog(LOG_ERR, "Images reboot command failed <%s>, continuing.", error.c_str());
                failure_text += "Failed to send reboot command to <" + name + ">.";
            } else if (name == BOARD_IMAGE) {
                board_requested = true;
            }
            log_Syslog(LOG_DEBUG, "Sending reboot command to <%s>", name.c_str());
        }
        if (matched == 0) {
            // Nothing was asked to reboot: no success to report.
            log_Syslog(LOG_ERR, "Reboot command names no image of the machine <%s>", unknown_text.c_str());
            response = finish(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_REBOOT_FAIL_SEND, unknown_text);
        } else if (failures >= 1) {
            // One answer names both the failed requests and the unknown images, failed ones first.
            response = finish(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_REBOOT_FAIL_SEND, failure_text + unknown_text);
        } else if (board_requested) {
            // Starts the interval now, so the next pass waits before it looks for the reboot.
            reboot_checked[uuid] = monotonic;
            response = finish(COMMAND_STATUS_WAIT, COMMAND_STATUS_DETAIL_NONE, "");
        } else if (!unknown_text.empty()) {
            // The images the machine has were asked; the others are named in the failure.
            log_Syslog(LOG_ERR, "Reboot command names images the machine does not have <%s>", unknown_text.c_str());
            response = finish(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_REBOOT_FAIL_SEND, unknown_text);
        } else {
            // Without the board among the images there is nothing to verify later, so having sent
            // the requests is the final success.
            response = finish(COMMAND_STATUS_SUCCESS, COMMAND_STATUS_DETAIL_REBOOT_SENT, "");
        }
    }
    log_Syslog(LOG_DEBUG, "Reboot response payload <%s>", response.c_str());
    return response;
}
