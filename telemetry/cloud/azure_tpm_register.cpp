#include "azure_tpm_register.h"

#include "log.h"

#include <syslog.h>

#ifndef AZURE_PROVISIONING_HOST_NAME
#define AZURE_PROVISIONING_HOST_NAME "global.azure-devices-provisioning.net"
#endif

const char *const AZURE_PROVISIONING_HOST = AZURE_PROVISIONING_HOST_NAME;

namespace {

// At most this many one-second waits for the service's answer.
const int MAX_TRIES = 60;

} // namespace

Azure_TPM_Register::Azure_TPM_Register() = default;

Azure_TPM_Register::~Azure_TPM_Register() = default;

std::string Azure_TPM_Register::get_device_id() { return device_id; }

int Azure_TPM_Register::run_register(const std::string &id_scope)
{
    m_registration_result = 0;
    log_Syslog(LOG_DEBUG, "idscope: %s", id_scope.c_str());
    IoTHub_Init();
    prov_dev_security_init(SECURE_DEVICE_TYPE_TPM);

    PROV_DEVICE_RESULT result = PROV_DEVICE_RESULT_OK;
    int tries = 0;
    PROV_DEVICE_HANDLE handle = Prov_Device_Create(AZURE_PROVISIONING_HOST, id_scope.c_str(), Prov_Device_AMQP_Protocol);
    if (handle == nullptr) {
        log_Syslog(LOG_ERR, "Failed calling Prov_Device_Create.");
        result = PROV_DEVICE_RESULT_ERROR;
    } else {
        result = Prov_Device_Register_Device(handle, register_device_callback, this, registration_status_callback,
                                             nullptr);
        if (result != PROV_DEVICE_RESULT_OK) {
            log_Syslog(LOG_ERR, "Prov_Device_Register_Device return error <%d>", static_cast<int>(result));
        }
        // A refused call ends the wait after its first second.
        do {
            ThreadAPI_Sleep(1000);
            tries++;
        } while (m_registration_result == 0 && result == PROV_DEVICE_RESULT_OK && tries < MAX_TRIES);
        if (tries >= MAX_TRIES && m_registration_result == 0) {
            log_Syslog(LOG_ERR, "No response from Prov Device Register, start over.");
        }
        // Ends the attempt: no callback comes after this.
        Prov_Device_Destroy(handle);
    }
    prov_dev_security_deinit();
    IoTHub_Deinit();

    const int registered = m_registration_result;
    log_Syslog(LOG_DEBUG,
               "Exiting Azure_TPM_Register::run_register with idscope: <%s>, m_registration_result <%d>, "
               "prov_device_result <%d>, retryReg <%d>",
               id_scope.c_str(), registered, static_cast<int>(result), tries);
    return registered == 1 ? 0 : -1;
}

void Azure_TPM_Register::register_device_callback(PROV_DEVICE_RESULT register_result, const char *iothub_uri,
                                                  const char *device_id, void *user_context)
{
    auto *self = static_cast<Azure_TPM_Register *>(user_context);
    if (self == nullptr) {
        return;
    }
    if (register_result != PROV_DEVICE_RESULT_OK) {
        log_Syslog(LOG_ERR, "Failure registering device: %s", PROV_DEVICE_RESULTStrings(register_result));
        self->m_registration_result = -1;
        return;
    }
    log_Syslog(LOG_INFO, "Registration Information received from service: %s, deviceId: %s",
               iothub_uri != nullptr ? iothub_uri : "", device_id != nullptr ? device_id : "");
    // The id first: the waiting thread reads it once it sees the result.
    self->device_id = device_id != nullptr ? device_id : "";
    self->m_registration_result = 1;
}

void Azure_TPM_Register::registration_status_callback(PROV_DEVICE_REG_STATUS reg_status, void *)
{
    log_Syslog(LOG_DEBUG, "Provisioning Status: <%s>", PROV_DEVICE_REG_STATUSStrings(reg_status));
}
