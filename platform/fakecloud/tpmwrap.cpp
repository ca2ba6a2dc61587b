#include "tpmwrap.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <tss2/tss2_mu.h>

#include <cstring>
#include <vector>

namespace {

const size_t DIGEST_SIZE = 32; // SHA-256, the name algorithm of every key here
const int INNER_KEY_BITS = 128;

std::string be16(uint16_t value)
{
    return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

std::string be32(uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xFF),
            static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// A TPM2B of these bytes: the 2-byte size, then the bytes.
std::string tpm2b(const std::string &bytes)
{
    return be16(static_cast<uint16_t>(bytes.size())) + bytes;
}

std::string sha256(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char *>(digest), length);
}

std::string random_bytes(size_t count)
{
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&bytes[0]), static_cast<int>(count)) != 1) {
        return "";
    }
    return bytes;
}

// KDFa as the TCG defines it for the TPM, with SHA-256: counter-mode HMAC over the counter, the label
// with its terminating zero, both contexts and the length in bits.
std::string kdfa(const std::string &key, const char *label, const std::string &context_u,
                 const std::string &context_v, uint32_t bits)
{
    const size_t bytes = (bits + 7) / 8;
    std::string out;
    for (uint32_t counter = 1; out.size() < bytes; counter++) {
        const std::string message =
            be32(counter) + std::string(label, std::strlen(label) + 1) + context_u + context_v + be32(bits);
        out += tpmwrap_Hmac(key, message);
    }
    out.resize(bytes);
    return out;
}

// AES-128 in CFB mode from a zero IV, as the TPM wraps objects and credentials.
std::string cfb_encrypt(const std::string &key, const std::string &data)
{
    const unsigned char iv[16] = {};
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    std::string out(data.size() + 16, '\0');
    int length = 0;
    int final_length = 0;
    const bool ok =
        context != nullptr && key.size() == 16 &&
        EVP_EncryptInit_ex(context, EVP_aes_128_cfb128(), nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                           iv) == 1 &&
        EVP_EncryptUpdate(context, reinterpret_cast<unsigned char *>(&out[0]), &length,
                          reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size())) == 1 &&
        EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char *>(&out[0]) + length, &final_length) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok) {
        return "";
    }
    out.resize(static_cast<size_t>(length + final_length));
    return out;
}

// A storage key's public area, its name and its RSA key for OpenSSL.
struct Storage_Key {
    TPM2B_PUBLIC area{};
    std::string name;
    EVP_PKEY *rsa = nullptr;
    ~Storage_Key() { EVP_PKEY_free(rsa); }
};

std::string marshal_public_area(const TPMT_PUBLIC &area)
{
    std::vector<uint8_t> buffer(sizeof(TPMT_PUBLIC));
    size_t offset = 0;
    if (Tss2_MU_TPMT_PUBLIC_Marshal(&area, buffer.data(), buffer.size(), &offset) != TSS2_RC_SUCCESS) {
        return "";
    }
    return std::string(reinterpret_cast<const char *>(buffer.data()), offset);
}

// The name of an object with a SHA-256 name: the algorithm's id, then the digest of its area.
std::string name_of(const TPMT_PUBLIC &area)
{
    return be16(TPM2_ALG_SHA256) + sha256(marshal_public_area(area));
}

bool parse_storage_key(const std::string &bytes, Storage_Key *key, std::string *error)
{
    size_t offset = 0;
    if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &offset,
                                       &key->area) != TSS2_RC_SUCCESS ||
        offset != bytes.size()) {
        *error = "not a TPM2B_PUBLIC";
        return false;
    }
    const TPMT_PUBLIC &area = key->area.publicArea;
    const TPMS_RSA_PARMS &rsa = area.parameters.rsaDetail;
    const TPMA_OBJECT storage = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
    if (area.type != TPM2_ALG_RSA || area.nameAlg != TPM2_ALG_SHA256) {
        *error = "not an RSA key with a SHA-256 name";
    } else if ((area.objectAttributes & (storage | TPMA_OBJECT_SIGN_ENCRYPT)) != storage) {
        *error = "not a restricted decryption key";
    } else if (rsa.symmetric.algorithm != TPM2_ALG_AES || rsa.symmetric.keyBits.aes != 128 ||
               rsa.symmetric.mode.aes != TPM2_ALG_CFB) {
        *error = "its children are not protected with AES-128-CFB";
    } else if (rsa.keyBits != 2048 || area.unique.rsa.size != 256 || (rsa.exponent != 0 && rsa.exponent != 65537)) {
        *error = "not an RSA 2048 key";
    } else {
        error->clear();
    }
    if (!error->empty()) {
        return false;
    }
    key->name = name_of(area);
    BIGNUM *modulus = BN_bin2bn(area.unique.rsa.buffer, area.unique.rsa.size, nullptr);
    BIGNUM *exponent = BN_new();
    OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    const bool made = modulus != nullptr && exponent != nullptr && build != nullptr && context != nullptr &&
                      BN_set_word(exponent, 65537) == 1 &&
                      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, modulus) == 1 &&
                      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, exponent) == 1 &&
                      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(context) == 1 &&
                      EVP_PKEY_fromdata(context, &key->rsa, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(exponent);
    BN_free(modulus);
    if (!made) {
        *error = "its RSA key cannot be used";
    }
    return made;
}

// RSA-OAEP with SHA-256 and the label (its terminating zero included), as the TPM decrypts a seed.
std::string oaep_encrypt(EVP_PKEY *key, const char *label, const std::string &data)
{
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(key, nullptr);
    const size_t label_size = std::strlen(label) + 1;
    auto *label_copy = static_cast<unsigned char *>(OPENSSL_malloc(label_size));
    std::string out;
    size_t length = 0;
    bool ok = context != nullptr && label_copy != nullptr && EVP_PKEY_encrypt_init(context) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha256()) == 1;
    if (ok) {
        std::memcpy(label_copy, label, label_size);
        ok = EVP_PKEY_CTX_set0_rsa_oaep_label(context, label_copy, static_cast<int>(label_size)) == 1;
        if (ok) {
            label_copy = nullptr; // owned by the context now
        }
    }
    ok = ok && EVP_PKEY_encrypt(context, nullptr, &length, reinterpret_cast<const unsigned char *>(data.data()),
                                data.size()) == 1;
    if (ok) {
        out.resize(length);
        ok = EVP_PKEY_encrypt(context, reinterpret_cast<unsigned char *>(&out[0]), &length,
                              reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
        out.resize(ok ? length : 0);
    }
    OPENSSL_free(label_copy);
    EVP_PKEY_CTX_free(context);
    return ok ? out : "";
}

// The seed, encrypted for the key, and the two keys derived from it: the symmetric key that
// protects a blob bound to the name, and the key of the blob's integrity HMAC.
struct Outer_Wrap {
    std::string encrypted_seed;
    std::string symmetric_key;
    std::string integrity_key;
};

bool outer_wrap(const Storage_Key &key, const char *label, const std::string &name, Outer_Wrap *wrap)
{
    const std::string seed = random_bytes(DIGEST_SIZE);
    wrap->encrypted_seed = seed.empty() ? "" : oaep_encrypt(key.rsa, label, seed);
    wrap->symmetric_key = kdfa(seed, "STORAGE", name, "", INNER_KEY_BITS);
    wrap->integrity_key = kdfa(seed, "INTEGRITY", "", "", DIGEST_SIZE * 8);
    return !wrap->encrypted_seed.empty();
}

// The protected blob: its integrity HMAC (over the encrypted part and the name), then the part
// encrypted with the symmetric key.
std::string protect(const Outer_Wrap &wrap, const std::string &name, const std::string &plain)
{
    const std::string encrypted = cfb_encrypt(wrap.symmetric_key, plain);
    return encrypted.empty() ? "" : tpm2b(tpmwrap_Hmac(wrap.integrity_key, encrypted + name)) + encrypted;
}

} // namespace

std::string tpmwrap_Hmac(const std::string &key, const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
             data.size(), digest, &length) == nullptr) {
        return "";
    }
    return std::string(reinterpret_cast<const char *>(digest), length);
}

std::string tpmwrap_Check_Storage_Key(const std::string &tpm2b_public)
{
    Storage_Key key;
    std::string error;
    parse_storage_key(tpm2b_public, &key, &error);
    return error;
}

bool tpmwrap_Wrap_Key(const std::string &endorsement_key, const std::string &storage_root_key,
                      const std::string &device_key, std::string *wrapped, std::string *error)
{
    Storage_Key ek;
    Storage_Key srk;
    if (!parse_storage_key(endorsement_key, &ek, error)) {
        *error = "endorsement key: " + *error;
        return false;
    }
    if (!parse_storage_key(storage_root_key, &srk, error)) {
        *error = "storage root key: " + *error;
        return false;
    }
    if (device_key.empty() || device_key.size() > 128) {
        *error = "no device key of a usable size";
        return false;
    }

    // The device key as a keyed-hash object: its public area and its sensitive part.
    const std::string obfuscation = random_bytes(DIGEST_SIZE);
    TPMT_PUBLIC area{};
    area.type = TPM2_ALG_KEYEDHASH;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes = TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA | TPMA_OBJECT_SIGN_ENCRYPT;
    area.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_HMAC;
    area.parameters.keyedHashDetail.scheme.details.hmac.hashAlg = TPM2_ALG_SHA256;
    const std::string unique = sha256(obfuscation + device_key);
    area.unique.keyedHash.size = static_cast<UINT16>(unique.size());
    std::memcpy(area.unique.keyedHash.buffer, unique.data(), unique.size());
    const std::string key_name = name_of(area);
    const std::string sensitive =
        tpm2b(be16(TPM2_ALG_KEYEDHASH) + tpm2b("") + tpm2b(obfuscation) + tpm2b(device_key));

    // Inner wrapping with a key of its own, which travels as the credential's secret.
    const std::string inner_key = random_bytes(INNER_KEY_BITS / 8);
    const std::string inner =
        cfb_encrypt(inner_key, tpm2b(sha256(sensitive + key_name)) + sensitive);

    // The duplicate for the storage root key, and the credential for the endorsement key bound to
    // the storage root key's name.
    Outer_Wrap duplication;
    Outer_Wrap credential;
    if (obfuscation.empty() || inner_key.empty() || inner.empty() ||
        !outer_wrap(srk, "DUPLICATE", key_name, &duplication) || !outer_wrap(ek, "IDENTITY", srk.name, &credential)) {
        *error = "the key could not be wrapped";
        return false;
    }
    const std::string duplicate = protect(duplication, key_name, inner);
    const std::string id_object = protect(credential, srk.name, tpm2b(inner_key));
    TPM2B_PUBLIC key_public{};
    key_public.publicArea = area;
    std::vector<uint8_t> public_bytes(sizeof(TPM2B_PUBLIC));
    size_t offset = 0;
    if (duplicate.empty() || id_object.empty() ||
        Tss2_MU_TPM2B_PUBLIC_Marshal(&key_public, public_bytes.data(), public_bytes.size(), &offset) !=
            TSS2_RC_SUCCESS) {
        *error = "the key could not be wrapped";
        return false;
    }
    *wrapped = tpm2b(id_object) + tpm2b(credential.encrypted_seed) + tpm2b(duplicate) +
               tpm2b(duplication.encrypted_seed) +
               std::string(reinterpret_cast<const char *>(public_bytes.data()), offset) + be16(0);
    return true;
}
