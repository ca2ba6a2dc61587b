// Register_TPM_Interactor: decides at start-up whether the board's TPM still has to be registered
// with the cloud provisioning service, registers it under the configured ID scopes (secondary
// first, then primary, from "/mnt/data/ZenloConfig.json"), records success in the machine
// parameter Telemetry/TPMRegistered and paces the retries with its back-off.
//
// Start-up's provisioning loop (run_provisioning_loop) calls ensure_registered until it gives 0
// or more:
//    0  registered (now, or earlier: the parameter already reads "true")
//    1  registered under the primary ID scope only, the configured secondary failed
//    2  registered under the secondary ID scope only, the configured primary failed
//   -1  not registered; the call has already slept its back-off delay (the hub client's time scale)
// Only 0 writes the parameter, so after 1 or 2 the next start of the agent registers again. A
// change in which ID scopes are configured restarts the back-off.
//
// Main's thread only, before any other cloud activity. Collaborators are borrowed; no locks;
// nothing persisted but the parameter.
#pragma once

#include "interfaces.h"

class Register_TPM_Interactor {
public:
    Register_TPM_Interactor(Settings_Reader_Iface *params_reader, Settings_Writer_Iface *params_writer,
                            Register_TPM_Iface *registrar, Settings_Reader_Iface *config_reader,
                            Backoff_Iface *backoff);

    int ensure_registered();

private:
    Settings_Reader_Iface *params_reader;
    Settings_Writer_Iface *params_writer;
    Register_TPM_Iface *registrar;
    Settings_Reader_Iface *config_reader;
    Backoff_Iface *backoff;
    // Which ID scopes were configured at the last call (none before the first).
    bool primary_was_present = false;
    bool secondary_was_present = false;
};
