// The provisioning service's side of TPM attestation, for the fake cloud: what the service does
// with a registration's endorsement key and storage root key, with OpenSSL and the TPM's
// marshalling (libtss2-mu), never with a TPM.
//
// tpmwrap_Check_Storage_Key tells whether a public area (a marshalled TPM2B_PUBLIC) is a key the
// service can wrap for: an RSA 2048 restricted decryption key with a SHA-256 name and AES-128-CFB
// for its children, as the TCG templates of both keys make them; the reason when not.
//
// tpmwrap_Wrap_Key wraps a device key (the bytes of an HMAC-SHA256 key) for one TPM, in the form
// the device's security layer takes in (tpmkeys.h in platform/tpm): a fresh AES-128 inner wrapping
// key is the secret of a credential made for the endorsement key (RSA-OAEP seed with the label
// "IDENTITY", KDFa "STORAGE" and "INTEGRITY" keys, bound to the storage root key's name), and the
// HMAC key (a keyed-hash object for HMAC-SHA256 signing with its password empty, neither fixed to
// a TPM nor to a parent) is duplicated to the storage root key: inner wrapping with that key,
// outer wrapping from an RSA-OAEP seed with the label "DUPLICATE". Only a TPM holding both keys
// can take it in.
//
// tpmwrap_Hmac is the HMAC-SHA256 with which the service checks a token's signature.
//
// No state, no locks: every call stands alone and may run on any thread.
#pragma once

#include <string>

// "" when the key can be wrapped for, else why not.
std::string tpmwrap_Check_Storage_Key(const std::string &tpm2b_public);

// The wrapped key's bytes; false (reason in *error) when either public area is not usable.
bool tpmwrap_Wrap_Key(const std::string &endorsement_key, const std::string &storage_root_key,
                      const std::string &device_key, std::string *wrapped, std::string *error);

// HMAC-SHA256 of the data with the key.
std::string tpmwrap_Hmac(const std::string &key, const std::string &data);
