#include "sudo_command.h"

#include "cmdrun.h"
#include "log.h"

int sudo_Run(const std::vector<std::string> &argv, int limit_ms)
{
    std::vector<std::string> command = argv;
    command.insert(command.begin(), "sudo");
    const int rc = cmd_Run(command, limit_ms);
    if (rc == CMD_TIMED_OUT) {
        log_Syslog(LOG_ERR, "Command %s did not end within %d ms: ended", argv.empty() ? "" : argv[0].c_str(),
                   limit_ms);
    }
    return rc;
}
