// Fixtures of the connectivity tests: the machine application's real web service on an ephemeral
// loopback port over a temporary board root, and recording stand-ins for the board's commands.
#pragma once

#include "histomgr.h"
#include "imgmgr.h"
#include "machine_service.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "testsupport.h"
#include "wd_telem.h"
#include "webservice.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <unistd.h>

// The real parameter store behind the real web service, in the root's /mnt/data.
class Machine_Service {
public:
    explicit Machine_Service(TempBoardRoot &root)
    {
        for (const char *folder : {"/mnt/data", "/tmp/fotaStage", "/run"}) {
            make_dirs(root.path(folder));
        }
        EXPECT_EQ(parameter_Init(), 0);
        parameter_Set_Telemetry_Installed(true);
        histomgr_Load();
        imgmgr_Reset();
        wd_telem_Init();
        EXPECT_EQ(webservice_Start_On_Port(0), 0);
        port = webservice_Port();
    }
    ~Machine_Service()
    {
        webservice_Stop();
        imgmgr_Reset();
        parameter_Deinit();
    }
    Machine_Service(const Machine_Service &) = delete;
    Machine_Service &operator=(const Machine_Service &) = delete;

    Service_Address address() const { return Service_Address{"127.0.0.1", port}; }

    int port = 0;
};

// A recorder of argument vectors at a board path: each run appends one line to the root's
// /tmp/argv.log, its name and then each argument in angle brackets ("sudo <iw> <wlan0> <scan>"),
// then runs body (a shell fragment; $BOARD_ROOT is the root).
inline void lay_recorder(TempBoardRoot &root, const std::string &board_path, const std::string &body = "")
{
    std::string name = board_path.substr(board_path.rfind('/') + 1);
    root.script(board_path, "line='" + name +
                                "'\nfor a in \"$@\"; do line=\"$line <$a>\"; done\n"
                                "echo \"$line\" >> \"$BOARD_ROOT/tmp/argv.log\"\n" +
                                body);
}

// sudo that records and runs its command as the board would, resolved under the root; its -E
// (keep the environment) is what this sudo does anyway.
inline void lay_sudo(TempBoardRoot &root)
{
    lay_recorder(root, "/usr/bin/sudo",
                 "[ \"$1\" = -E ] && shift\n"
                 "p=\"$1\"; shift\n"
                 "case \"$p\" in\n"
                 "  /*) exec \"$BOARD_ROOT$p\" \"$@\" ;;\n"
                 "  *) for d in sbin bin usr/sbin usr/bin; do\n"
                 "       [ -x \"$BOARD_ROOT/$d/$p\" ] && exec \"$BOARD_ROOT/$d/$p\" \"$@\"\n"
                 "     done ;;\n"
                 "esac\n"
                 "exit 127\n");
}

// A copy of the host's sleep at board_path, for stand-ins that hang ("exec <it> 600"): its
// processes are told apart from every other process by their program's path.
inline void lay_hang(TempBoardRoot &root, const std::string &board_path)
{
    copy_file("/bin/sleep", root.path(board_path));
}

// How many processes of the host run the program at board_path.
inline int running(TempBoardRoot &root, const std::string &board_path)
{
    const std::string program = root.path(board_path);
    int count = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        ADD_FAILURE() << "no /proc";
        return -1;
    }
    while (dirent *entry = readdir(proc)) {
        char target[4096];
        std::string link = std::string("/proc/") + entry->d_name + "/exe";
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == program) {
            ++count;
        }
    }
    closedir(proc);
    return count;
}
