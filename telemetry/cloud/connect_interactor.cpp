#include "connect_interactor.h"

#include "clock.h"
#include "hubclient.h"
#include "log.h"
#include "observer_arg.h"

#include <cstdlib>
#include <string>
#include <syslog.h>

namespace {

const char SWITCH_DISABLED[] = "Single endpoint or hard-coded endpoints in use, switching disabled.";
const char SWITCH_FAILED[] = "Failed to switch endpoints, failing back to standard connection logic";

} // namespace

Connect_Interactor::Connect_Interactor(Connect_Cloud_Iface *cloud) : cloud(cloud) {}

int Connect_Interactor::connect_with_retry()
{
    endpoint = 0;
    int failures = 0;
    std::srand(static_cast<unsigned int>(clock_Realtime_s()));
    for (;;) {
        const int result = cloud->connect(endpoint);
        if (result == 0) {
            return 0;
        }
        if (result == -1) {
            if (failures > 9) {
                failures = 9;
                endpoint = 0;
            } else if (failures > 4) {
                endpoint = 1;
            }
            // 1, 3, 7, 15 or 31 steps of 5 s.
            const int window = (1 << (failures % 5 + 1)) - 1;
            const int wait_s = (std::rand() % window + 1) * 5;
            log_Syslog(LOG_ERR, "  Retrying in %ds...", wait_s);
            ThreadAPI_Sleep(static_cast<unsigned int>(wait_s) * 1000u);
            failures++;
        } else if (result == -2) {
            // That endpoint is not configured: the other one, at once.
            if (endpoint == 1) {
                failures = 9;
                endpoint = 0;
            } else {
                failures = 5;
                endpoint = 1;
            }
        }
    }
}

void Connect_Interactor::update(Observable_Iface *source, Observer_Arg *arg)
{
    std::string answer;
    bool succeeded = false;
    if (!cloud->can_switch_endpoints()) {
        answer = SWITCH_DISABLED;
        log_Syslog(LOG_ERR, "%s", SWITCH_DISABLED);
    } else {
        cloud->disconnect();
        endpoint = endpoint == 0 ? 1 : 0;
        if (cloud->connect(endpoint) != 0) {
            answer = SWITCH_FAILED;
            log_Syslog(LOG_ERR, "%s", SWITCH_FAILED);
            connect_with_retry();
        } else {
            answer = "Endpoint switch to <" + std::to_string(endpoint) + "> succeeded.";
            succeeded = true;
        }
    }
    if (arg != nullptr) {
        arg->value = answer;
    }
    if (source != nullptr) {
        source->success = succeeded;
    }
}
