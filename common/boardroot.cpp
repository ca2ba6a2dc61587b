#include "boardroot.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {

std::mutex root_mutex;
std::shared_ptr<const std::string> root;

std::shared_ptr<const std::string> read_root()
{
    const char *env = std::getenv("BOARD_ROOT");
    std::string value = env ? env : "";
    while (value.size() > 1 && value.back() == '/') {
        value.pop_back();
    }
    if (value == "/") {
        value.clear();
    }
    // A relative root is taken from the working directory of the moment it is read, so a process
    // that changes its directory later (a daemon) keeps finding its board.
    if (!value.empty() && value[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr) {
            value = std::string(cwd) + "/" + value;
        }
    }
    return std::make_shared<const std::string>(value);
}

std::shared_ptr<const std::string> current_root()
{
    std::lock_guard<std::mutex> guard(root_mutex);
    if (!root) {
        root = read_root();
    }
    return root;
}

} // namespace

const std::string &boardroot_Root()
{
    // The returned reference stays valid while the root it came from is current; callers that
    // outlive a reload (tests only) take a copy.
    static thread_local std::shared_ptr<const std::string> held;
    held = current_root();
    return *held;
}

std::string boardroot_Path(const std::string &board_path)
{
    if (board_path.empty() || board_path[0] != '/') {
        return board_path;
    }
    std::shared_ptr<const std::string> prefix = current_root();
    return *prefix + board_path;
}

void boardroot_Reload()
{
    std::shared_ptr<const std::string> fresh = read_root();
    std::lock_guard<std::mutex> guard(root_mutex);
    root = fresh;
}
