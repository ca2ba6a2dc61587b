// corvatel, the telemetry agent: the composition root.
//
// main runs the agent's start-up in order: it builds the object graph through the steps of the
// agent's composition (agent_composition.h, which keeps what it builds), starts the threads and
// runs the blocking start-up steps in between, and never returns: the agent ends only through
// agent_exit (SIGTERM, taken by the stop thread, or a fatal start-up failure), which releases
// the modem line and ends the process without static destructors; the machine application starts
// it again. The last step is the main loop (main_loop.h), once a second for ever.
#include "agent_composition.h"
#include "agent_process.h"
#include "at_command.h"
#include "azure_tpm_register.h"
#include "boardroot.h"
#include "clock.h"
#include "device_fota.h"
#include "get_modem_ident.h"
#include "log.h"
#include "modem_id.h"
#include "monotonic_time.h"
#include "read_json_file.h"
#include "register_tpm_interactor.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>
#include <unistd.h>

namespace {

// A wait of the start-up, as long as on the board; a run that speeds up the agent's schedules
// (CORVATEL_TIME_SCALE under a board root) shortens it by the same factor.
void start_up_wait(uint64_t board_us)
{
    clock_Sleep_us(board_us / static_cast<uint64_t>(monotonic_Time_Scale()));
}

} // namespace

int main(int argc, char **argv)
{
    // The clients' factory, the change notification and the first thread watchdog feeders.
    Agent_Composition agent;

    handle_command_line(argc, argv);
    if (daemonize() < 0) {
        log_Syslog(LOG_CRIT, "could not drop capabilities, corvatel ends");
        agent_exit(1);
    }

    // Never joined: the agent ends only by a signal, which the stop thread takes whatever the
    // others wait on.
    std::thread stop_thread(agent_stop_thread);
    // It feeds its flag at least once a minute (sooner in a run that speeds up the agent's schedules).
    const int signal_wait_s = static_cast<int>(std::max<int64_t>(1, 60 / monotonic_Time_Scale()));
    std::thread signal_thread(sig_hdlr_thread, std::ref(*agent.resource_signal), std::ref(*agent.sig_hdlr_feeder),
                              signal_wait_s);
    log_Syslog(LOG_ERR, "App started.");

    // The modem's one AT channel, shared by everything that talks to the modem; the constructor
    // tries the multiplexer's channel for about 10 s and leaves it to the first exchange otherwise.
    At_Command at_channel("/dev/chn/2");
    agent.build_modem(&at_channel);

    // The network manager keeps the uplink from its own thread, never joined.
    Get_Network_Interactor &network_manager = *agent.network_manager;
    std::thread network_thread([&network_manager] { network_manager.run(); });

    // The clock from the network before anything is stamped: two tries, then on without it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (agent.time_sync->sync() == 0) {
            break;
        }
        log_Syslog(LOG_CRIT, "Failed to sync time (check internet connection).");
        start_up_wait(5 * 1000000ull);
    }

    // The modem's identity into the machine's parameters, once.
    {
        Modem_Id modem_id(&at_channel, agent.service);
        Get_Modem_Ident modem_ident(&modem_id);
        if (modem_ident.refresh() != 0) {
            log_Syslog(LOG_ERR, "Failed to set ICCID/IMEI parameters!");
        }
        start_up_wait(10 * 1000000ull);
    }

    // Nothing goes on without an uplink.
    while (!network_manager.connected()) {
        log_Syslog(LOG_INFO, "Connecting Network Manager...");
        clock_Sleep_us(1000000);
    }

    // The board's TPM registered with the provisioning service under the configured ID scopes;
    // its collaborators are needed only here.
    {
        WS_Parameters *parameters = agent.clients.make_client(WS_RESOURCE_PARAMETERS);
        Read_Json_File config_reader(AZURE_CLOUD_CONFIG_PATH, "");
        Azure_TPM_Register registrar;
        Exp_Backoff registration_backoff(1, 1800, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
        Register_TPM_Interactor registration(parameters, parameters, &registrar, &config_reader,
                                             &registration_backoff);
        run_provisioning_loop([&registration] { return registration.ensure_registered(); });
    }

    // The application state, the firmware jobs and the cloud link with its commands.
    agent.build_cloud();
    Azure_Cloud &cloud = *agent.cloud;
    // Process tests of a power loss inside the intake: in a run under a board root with
    // CORVATEL_HOLD_AT_INTAKE set, the intake holds the first command that arrives before it is
    // stored, for good (the other threads go on), for the test to end the agent there. The board
    // never does.
    if (std::getenv("CORVATEL_HOLD_AT_INTAKE") != nullptr && !boardroot_Root().empty()) {
        cloud.set_intake_hold([](const std::string &uuid) {
            log_Syslog(LOG_NOTICE, "Command <%s> arrived: held before its store", uuid.c_str());
            for (;;) {
                pause();
            }
        });
    }
    agent.restore_state();

    // Blocks until the hub takes the connection; each connect starts the command worker.
    agent.connector->connect_with_retry();
    // The one firmware thread of the process, reporting each job's status to the cloud.
    agent.device_fota->start(&cloud);

    Device_Identity identity = read_device_identity(agent.service);
    Main_Loop &main_loop = agent.build_main_loop(identity, &network_manager, &at_channel);
    log_Syslog(LOG_NOTICE, "Main loop started (serial <%s>, board id <%s>)", identity.serial().c_str(),
               identity.board_id().c_str());
    main_loop.run();
}
