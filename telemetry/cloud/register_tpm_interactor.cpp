#include "register_tpm_interactor.h"

#include "hubclient.h"
#include "log.h"

#include <syslog.h>

namespace {

struct Scope_Outcome {
    bool present = false;
    bool registered = false;
};

// Reads one ID scope of the configuration file and registers under it when it is configured.
Scope_Outcome register_scope(Settings_Reader_Iface *config_reader, Register_TPM_Iface *registrar,
                             const char *pointer, const char *name)
{
    Scope_Outcome outcome;
    std::string scope;
    config_reader->set_path(pointer);
    if (config_reader->read(scope) != 0) {
        log_Syslog(LOG_ERR, "Failed to read ID Scope %s from ZenloConfig", name);
        return outcome;
    }
    if (scope.empty() || scope == "null") {
        log_Syslog(LOG_INFO, "ID Scope %s not present in ZenloConfig", name);
        return outcome;
    }
    outcome.present = true;
    outcome.registered = registrar->run_register(scope) == 0;
    return outcome;
}

} // namespace

Register_TPM_Interactor::Register_TPM_Interactor(Settings_Reader_Iface *params_reader,
                                                 Settings_Writer_Iface *params_writer, Register_TPM_Iface *registrar,
                                                 Settings_Reader_Iface *config_reader, Backoff_Iface *backoff)
    : params_reader(params_reader), params_writer(params_writer), registrar(registrar), config_reader(config_reader),
      backoff(backoff)
{
}

int Register_TPM_Interactor::ensure_registered()
{
    std::string registered;
    params_reader->set_path("/data/Telemetry/TPMRegistered");
    if (params_reader->read(registered) == 0 && registered == "true") {
        return 0;
    }

    const Scope_Outcome secondary = register_scope(config_reader, registrar, "/id_scope_secondary", "secondary");
    const Scope_Outcome primary = register_scope(config_reader, registrar, "/id_scope_primary", "primary");

    int result = -1;
    if ((primary.registered && secondary.registered) || (!primary.present && secondary.registered) ||
        (primary.registered && !secondary.present)) {
        std::string err;
        if (params_writer->write(err, "/parameters/Telemetry/TPMRegistered", "true") != 0) {
            log_Syslog(LOG_ERR, "Failed to write TPMRegistered parameter <%s>.", err.c_str());
        }
        result = 0;
    } else if (primary.registered) {
        result = 1;
    } else if (secondary.registered) {
        result = 2;
    }

    if (primary.present != primary_was_present || secondary.present != secondary_was_present) {
        primary_was_present = primary.present;
        secondary_was_present = secondary.present;
        backoff->reset();
    }
    if (result < 0) {
        const int64_t delay = backoff->next();
        if (delay > 0) {
            ThreadAPI_Sleep(static_cast<unsigned int>(delay) * 1000u);
        }
    } else {
        backoff->reset();
    }
    return result;
}
