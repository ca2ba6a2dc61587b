// Our stand-in for the device-provisioning client's security layer: the board's identity read from
// its TPM 2.0 through the TPM software stack (libtss2 ESAPI).
//
// The calls keep the names the programs use for them: platform_init / platform_deinit,
// prov_dev_security_init / prov_dev_security_deinit (TPM devices only), prov_auth_create /
// prov_auth_destroy (one open connection to the TPM), prov_auth_get_endorsement_key and
// prov_auth_get_storage_key (the public areas of the standard RSA endorsement key and storage root
// key, each as the TPM marshals a TPM2B_PUBLIC: its 2-byte size and the area),
// prov_auth_get_registration_id (the lower-case base32 text, without padding, of the SHA-256
// digest of the endorsement key's bytes: 52 characters), prov_auth_import_storage_key (takes in
// the registration key the provisioning service wrapped for this TPM in its challenge and
// persists it in the TPM), prov_auth_sign_data (HMAC-SHA256 computed by the TPM with that key: the
// signature of the registration's tokens), prov_auth_import_hub_key (the same for the hub key an
// assignment hands out, persisted beside the registration key) and prov_auth_remove_hub_key (for
// an assignment that hands out none), prov_auth_sign_hub_data (HMAC-SHA256 with the hub key, or
// with the registration key while no hub key is persisted: the signature of the hub's tokens),
// Azure_Base64_Encode and Azure_Base64_Decode (standard base64, no line breaks). Where the keys
// live and the wrapped keys' format: tpmkeys.h. The endorsement and storage root keys are read
// from their persistent handles when they are there, otherwise made again from their templates
// (the same keys each time) and flushed; only the device keys are persisted. Their secrets never
// leave the TPM.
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
// its own connection, used by one thread at a time. What is persisted is the TPM's: the device
// keys at their persistent handles.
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
// The storage root key's public area (a new buffer, released with BUFFER_delete); null on failure.
BUFFER_HANDLE prov_auth_get_storage_key(PROV_AUTH_HANDLE handle);
// The registration id (a new text released with free); null on failure.
char *prov_auth_get_registration_id(PROV_AUTH_HANDLE handle);
// Takes in the wrapped device key (its bytes, as the service gave them): 0 once it is persisted,
// non-zero when it cannot be taken in (wrapped for another TPM, not of the expected form).
int prov_auth_import_storage_key(PROV_AUTH_HANDLE handle, const unsigned char *key, size_t key_length);
// The 32-byte HMAC-SHA256 of the data with the registration key (a new buffer); null without one
// or for data longer than 1024 bytes.
BUFFER_HANDLE prov_auth_sign_data(PROV_AUTH_HANDLE handle, const unsigned char *data, size_t data_length);
// Takes in the wrapped hub key as prov_auth_import_storage_key takes the registration key: 0 once
// it is persisted (in place of an earlier hub key), non-zero when it cannot be taken in.
int prov_auth_import_hub_key(PROV_AUTH_HANDLE handle, const unsigned char *key, size_t key_length);
// Takes a persisted hub key away: 0 when none is left.
int prov_auth_remove_hub_key(PROV_AUTH_HANDLE handle);
// The 32-byte HMAC-SHA256 of the data with the hub key, or with the registration key while no hub
// key is persisted (a new buffer); null without either or for data longer than 1024 bytes.
BUFFER_HANDLE prov_auth_sign_hub_data(PROV_AUTH_HANDLE handle, const unsigned char *data, size_t data_length);

const unsigned char *BUFFER_u_char(BUFFER_HANDLE buffer);
size_t BUFFER_length(BUFFER_HANDLE buffer);
void BUFFER_delete(BUFFER_HANDLE buffer);

// The buffer's bytes in base64 (a new text released with STRING_delete); null without a buffer.
STRING_HANDLE Azure_Base64_Encode(BUFFER_HANDLE buffer);
// The bytes of a standard base64 text (a new buffer; empty for ""); null for anything that is not
// base64 (a length not a multiple of four, padding inside or beyond two, other characters, bits
// set in the last character beyond the last byte).
BUFFER_HANDLE Azure_Base64_Decode(const char *source);
const char *STRING_c_str(STRING_HANDLE text);
void STRING_delete(STRING_HANDLE text);

// The TCTI configuration prov_auth_create uses (BOARD_TPM_TCTI, or the board's device).
std::string prov_tpm_Tcti_Config();
