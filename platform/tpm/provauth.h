// Our stand-in for the device-provisioning client's security layer: the board's identity read from
// its TPM 2.0 through the TPM software stack (libtss2 ESAPI).
//
// The calls keep the names the programs use for them: platform_init / platform_deinit,
// prov_dev_security_init / prov_dev_security_deinit (TPM devices only), prov_auth_create /
// prov_auth_destroy (one open connection to the TPM), prov_auth_get_endorsement_key (the public
// area of the standard RSA endorsement key, as the TPM marshals a TPM2B_PUBLIC: its 2-byte size
// and the area), prov_auth_get_registration_id (the lower-case base32 text, without padding, of
// the SHA-256 digest of those bytes: 52 characters) and Azure_Base64_Encode (standard base64, no
// line breaks). The endorsement key is read from its persistent handle 0x81010001 when one is
// there; otherwise it is created in the endorsement hierarchy from the standard template (RSA
// 2048, AES-128-CFB, the endorsement-policy digest), read and flushed again; nothing is persisted.
//
// Which TPM: a TCTI configuration as the TPM software stack's loader takes it. The environment
// variable BOARD_TPM_TCTI gives one ("swtpm:path=<socket>" for a software TPM, "device:<path>");
// without it the board's resource-managed device (PROV_TPM_DEVICE, resolved under the board root)
// is used, so a fake board without a TPM device simply has none. The resource-managed device takes
// any number of openers, each with its own view of the TPM: the machine application and the agent
// both read the identity, and neither keeps the other out.
//
// Failures return null (or non-zero for the init calls) and leave a detail line at debug priority
// (what failed and the stack's response code); the callers log their own error lines.
//
// Threads: any thread; the init flags are guarded by a mutex of this module, and each handle is
// its own connection, used by one thread at a time. Nothing is persisted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum SECURE_DEVICE_TYPE {
    SECURE_DEVICE_TYPE_UNKNOWN = 0,
    SECURE_DEVICE_TYPE_TPM = 1,
};

// The board's TPM as every program of the board opens it: the kernel's resource-managed device.
constexpr const char *PROV_TPM_DEVICE = "/dev/tpmrm0";
// Where the endorsement key is kept when it is persisted.
constexpr uint32_t PROV_EK_PERSISTENT_HANDLE = 0x81010001;
// Length of a registration id.
constexpr size_t PROV_REGISTRATION_ID_LENGTH = 52;

typedef struct prov_Auth *PROV_AUTH_HANDLE;
typedef struct prov_Buffer *BUFFER_HANDLE;
typedef struct prov_String *STRING_HANDLE;

// Platform layer: 0 when ready. Balanced by platform_deinit.
int platform_init();
void platform_deinit();

// Security layer for a device type: 0 when ready (TPM only; any other type is refused).
int prov_dev_security_init(SECURE_DEVICE_TYPE type);
void prov_dev_security_deinit();

// Opens the TPM of the configured TCTI; null when the security layer is not initialised or the TPM
// cannot be reached.
PROV_AUTH_HANDLE prov_auth_create();
void prov_auth_destroy(PROV_AUTH_HANDLE handle);

// The endorsement key's public area (a new buffer, released with BUFFER_delete); null on failure.
BUFFER_HANDLE prov_auth_get_endorsement_key(PROV_AUTH_HANDLE handle);
// The registration id (a new text released with free); null on failure.
char *prov_auth_get_registration_id(PROV_AUTH_HANDLE handle);

const unsigned char *BUFFER_u_char(BUFFER_HANDLE buffer);
size_t BUFFER_length(BUFFER_HANDLE buffer);
void BUFFER_delete(BUFFER_HANDLE buffer);

// The buffer's bytes in base64 (a new text released with STRING_delete); null without a buffer.
STRING_HANDLE Azure_Base64_Encode(BUFFER_HANDLE buffer);
const char *STRING_c_str(STRING_HANDLE text);
void STRING_delete(STRING_HANDLE text);

// The TCTI configuration prov_auth_create uses (BOARD_TPM_TCTI, or the board's device).
std::string prov_tpm_Tcti_Config();
