/*
 * Queues one follow-up upload at a time and reports how the previous one ended. Each check first
 * sends the remembered request to the scheduler again, logs the reply and forgets the request, and
 * only then polls the checker and, if needed, queues a new request under a fresh uuid.
 */
#include "splitter.h"

#include "log.h"
#include "observer_arg.h"

#include <uuid/uuid.h>

namespace {

std::string fresh_uuid()
{
    uuid_t id;
    // 36 characters of UUID text plus the terminating null.
    char text[37];
    uuid_generate(id);
    uuid_unparse_lower(id, text);
    return text;
}

} // namespace

Splitter::Splitter(Update_Checker_Iface *update_checker, Observer_Iface *schedule)
    : checker(update_checker), scheduler(schedule)
{
}

int Splitter::check_for_update()
{
    log_Syslog(LOG_DEBUG, "Checking for update.");
    // True for the initial null value as well as for the empty object set below, so the first call
    // asks nothing.
    if (!last_request.empty()) {
        Observer_Arg arg;
        arg.value = last_request;
        scheduler->update(nullptr, &arg);
        bool failed = false;
        std::string reply = arg.getString(&failed);
        std::string uuid = last_request.contains("uuid") && last_request["uuid"].is_string()
                               ? last_request["uuid"].get<std::string>()
                               : std::string();
        // Happens when the scheduler left the argument as it was: it then still holds the JSON
        // request, not a text.
        if (failed) {
            log_Syslog(LOG_ERR,
                       "Splitter check_for_update failed to get string argument from schedule interactor <%s> for payload <%s>",
                       arg.error().c_str(), uuid.c_str());
        } else if (reply == "SUCCESS") {
            log_Syslog(LOG_DEBUG, "Splitter check_for_update got a SUCCESS from the payload <%s>", uuid.c_str());
        } else if (reply == "FAILED") {
            log_Syslog(LOG_ERR, "Splitter check_for_update got a FAIL from the payload <%s>", uuid.c_str());
        } else if (reply == "WAIT") {
            log_Syslog(LOG_ERR, "Splitter check_for_update got a WAIT (This should not happen) from the payload <%s>",
                       uuid.c_str());
        }
        // Cleared whatever the reply, so each request is asked about once.
        last_request = nlohmann::json::object();
    }
    if (checker->poll_update() != 0) {
        return -1;
    }
    log_Syslog(LOG_DEBUG, "Payload needs to be split.");
    nlohmann::json request = {{"removeEvents", true},
                              {"triageValidation", true},
                              {"compressionType", "zlib"},
                              {"uuid", fresh_uuid()}};
    // Kept whole because the same document serves as the later question; the scheduler recognises
    // it by its uuid.
    last_request = request;
    Observer_Arg arg;
    arg.value = request;
    scheduler->update(nullptr, &arg);
    return 0;
}
