// The TPM's keys behind the provisioning client's security layer (provauth.h), over ESAPI on a
// context the caller opened.
//
// - The endorsement key and the storage root key, as the TCG's provisioning guidance places them:
//   read from their persistent handles (0x81010001, 0x81000001) when they are there, otherwise
//   made from the TCG templates (RSA 2048 with AES-128-CFB; the endorsement key in the
//   endorsement hierarchy under the endorsement policy, the storage root key in the owner
//   hierarchy for use with an empty password) and flushed again. Neither is persisted here.
//   tpmkeys_Public gives either's public area as the TPM marshals a TPM2B_PUBLIC.
// - The device keys the provisioning service hands the device, each wrapped for this TPM: the
//   registration key (the "authenticationKey" of its answer 401), which signs the registration's
//   tokens, and the hub key (the "registrationState"'s "tpm" "authenticationKey" of an assignment),
//   which signs the hub's. The bytes of either, each part as the TPM marshals it:
//       TPM2B_ID_OBJECT         credential blob, made for the endorsement key and bound to the
//                               storage root key's name
//       TPM2B_ENCRYPTED_SECRET  the credential's seed, for the endorsement key
//       TPM2B_PRIVATE           the HMAC key, duplicated to the storage root key
//       TPM2B_ENCRYPTED_SECRET  the duplication's seed, for the storage root key
//       TPM2B_PUBLIC            the HMAC key's public area
//       UINT16                  size of data that may follow (not used here)
//   tpmkeys_Import activates the credential (the endorsement key under a policy session of its
//   endorsement policy), whose secret is the inner wrapping key of the duplicate, imports the
//   duplicate under the storage root key (AES-128-CFB inner wrapping), loads it and persists it at
//   its key's handle (the registration key 0x81000100, the hub key 0x81000101) in place of an
//   earlier one; tpmkeys_Remove takes a persisted one away. A key's secret never leaves the TPM.
// - tpmkeys_Hmac signs with a persisted key: HMAC-SHA256 computed by the TPM.
//
// Failures return false and leave a debug line ("tpm: <what>: <response code>"). No state and no
// locks: the caller owns the context and uses it from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <tss2/tss2_esys.h>

enum Tpm_Key {
    TPM_KEY_ENDORSEMENT,
    TPM_KEY_STORAGE_ROOT,
};

constexpr uint32_t TPMKEYS_EK_HANDLE = 0x81010001;
constexpr uint32_t TPMKEYS_SRK_HANDLE = 0x81000001;
// The device keys' persistent handles.
enum Tpm_Device_Key {
    TPM_REGISTRATION_KEY,
    TPM_HUB_KEY,
};
constexpr uint32_t TPMKEYS_DEVICE_KEY_HANDLE = 0x81000100; // the registration key
constexpr uint32_t TPMKEYS_HUB_KEY_HANDLE = 0x81000101;
// The longest text tpmkeys_Hmac signs (one TPM2B_MAX_BUFFER).
constexpr size_t TPMKEYS_MAX_SIGNED = 1024;

// The key's public area as a marshalled TPM2B_PUBLIC.
bool tpmkeys_Public(ESYS_CONTEXT *esys, Tpm_Key key, std::string *bytes);
// Takes the wrapped device key in and persists it as the key given (see above).
bool tpmkeys_Import(ESYS_CONTEXT *esys, const std::string &wrapped, Tpm_Device_Key key = TPM_REGISTRATION_KEY);
// The 32 bytes of HMAC-SHA256 over the data with the persisted device key given.
bool tpmkeys_Hmac(ESYS_CONTEXT *esys, const std::string &data, std::string *digest,
                  Tpm_Device_Key key = TPM_REGISTRATION_KEY);
// True when the device key is persisted.
bool tpmkeys_Has_Device_Key(ESYS_CONTEXT *esys, Tpm_Device_Key key = TPM_REGISTRATION_KEY);
// Takes the persisted device key away; true when none is left.
bool tpmkeys_Remove(ESYS_CONTEXT *esys, Tpm_Device_Key key);
// True when the bytes hold every part of a wrapped device key in its order (what tpmkeys_Import
// unpacks before it asks the TPM anything).
bool tpmkeys_Wrapped_Key_Whole(const std::string &wrapped);
