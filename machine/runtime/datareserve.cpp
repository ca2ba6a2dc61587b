#include "datareserve.h"

#include "boardroot.h"
#include "filesave.h"
#include "log.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *RESERVE_FILE = "/mnt/data/.reserve";

} // namespace

int datareserve_Take()
{
    const std::string path = boardroot_Path(RESERVE_FILE);
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<size_t>(info.st_size) >= DATARESERVE_BYTES) {
        return 0;
    }
    // Zeros written, not a hole: the blocks must be the file's own.
    const std::vector<char> zeros(DATARESERVE_BYTES, 0);
    const int error = filesave_Replace(path, zeros.data(), zeros.size(), 0600);
    if (error != 0) {
        char text[128];
        log_Syslog(LOG_ERR, "data reserve not made: %s", strerror_r(error, text, sizeof text));
    }
    return error;
}

bool datareserve_Give_Up()
{
    return unlink(boardroot_Path(RESERVE_FILE).c_str()) == 0;
}
