// For the agent's libFuzzer programs: the machine application's real parameter store behind its
// real web service, started once in the program's board root (fuzz_support.h) on an ephemeral
// loopback port, and left running until the program exits.
#pragma once

#include "fuzz_support.h"
#include "histomgr.h"
#include "imgmgr.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "wd_telem.h"
#include "webservice.h"

// The service's port (the first call starts it).
inline int fuzz_Machine_Service_Port()
{
    static int port = 0;
    if (port == 0) {
        TempBoardRoot &root = fuzz_Board_Root();
        for (const char *folder : {"/mnt/data", "/mnt/media/log", "/tmp/fotaStage", "/run"}) {
            make_dirs(root.path(folder));
        }
        fuzz_Check(parameter_Init() == 0);
        parameter_Set_Telemetry_Installed(true);
        histomgr_Load();
        imgmgr_Reset();
        wd_telem_Init();
        fuzz_Check(webservice_Start_On_Port(0) == 0);
        port = webservice_Port();
    }
    return port;
}
