// Azure_TPM_Register: one registration of the board's TPM with the cloud device provisioning
// service under a provisioning ID scope, through our hub client's provisioning calls (TPM
// attestation), keeping the device id the service assigns.
//
// Used by the registration interactor that start-up runs until the device counts as registered,
// by Azure_Cloud's configuration load when the endpoint file names no device id, and before every
// hub connection. Instances are cheap; one caller at a time. The provisioning client and the SDK
// and TPM security initialisations exist only inside one run_register call.
//
// Threads: run_register blocks its caller (main, or the command worker during an endpoint switch)
// for up to 60 one-second waits of the hub client's time scale. The two callbacks run on the
// provisioning client's callback thread; the registration callback stores the device id before it
// sets the result to 1, and the caller reads the id only after it has seen 1. Nothing is persisted.
#pragma once

#include "hubclient.h"
#include "interfaces.h"

#include <atomic>
#include <string>

// The global provisioning service host name (a build-time setting).
extern const char *const AZURE_PROVISIONING_HOST;

class Azure_TPM_Register : public Register_TPM_Iface {
public:
    Azure_TPM_Register();
    ~Azure_TPM_Register() override;

    // 0 when the service registered the TPM under the ID scope within the wait, -1 otherwise.
    int run_register(const std::string &id_scope) override;
    std::string assigned_device_id() override { return get_device_id(); }
    // The device id of the last successful registration ("" before one).
    std::string get_device_id();

    static void register_device_callback(PROV_DEVICE_RESULT register_result, const char *iothub_uri,
                                         const char *device_id, void *user_context);
    static void registration_status_callback(PROV_DEVICE_REG_STATUS reg_status, void *user_context);

    // 0 while a registration is pending, 1 registered, -1 refused by the service.
    std::atomic<int> m_registration_result{0};

private:
    std::string device_id;
};
