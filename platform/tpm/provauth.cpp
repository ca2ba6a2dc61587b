#include "provauth.h"

#include "tpmkeys.h"

#include "boardroot.h"
#include "log.h"

#include <openssl/evp.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

struct prov_Auth {
    TSS2_TCTI_CONTEXT *tcti = nullptr;
    ESYS_CONTEXT *esys = nullptr;
};

struct prov_Buffer {
    std::vector<unsigned char> bytes;
};

struct prov_String {
    std::string text;
};

namespace {

constexpr const char *TCTI_VARIABLE = "BOARD_TPM_TCTI";

std::mutex layer_mutex;
bool platform_ready = false;
bool security_ready = false;

void detail(const char *what, TSS2_RC rc)
{
    log_Syslog(LOG_DEBUG, "tpm: %s: %s", what, Tss2_RC_Decode(rc));
}

BUFFER_HANDLE new_buffer(const std::string &bytes)
{
    auto *buffer = new (std::nothrow) prov_Buffer;
    if (buffer != nullptr) {
        buffer->bytes.assign(bytes.begin(), bytes.end());
    }
    return buffer;
}

bool public_key(PROV_AUTH_HANDLE handle, Tpm_Key key, std::vector<unsigned char> *bytes)
{
    std::string area;
    if (handle == nullptr || !tpmkeys_Public(handle->esys, key, &area)) {
        return false;
    }
    bytes->assign(area.begin(), area.end());
    return true;
}

// The key's TPM2B_PUBLIC in a new buffer; nullptr when the TPM gives none.
BUFFER_HANDLE public_key_buffer(PROV_AUTH_HANDLE handle, Tpm_Key key)
{
    auto *buffer = new (std::nothrow) prov_Buffer;
    if (buffer == nullptr || !public_key(handle, key, &buffer->bytes)) {
        delete buffer;
        return nullptr;
    }
    return buffer;
}

// Lower-case base32 without padding (RFC 4648 alphabet).
std::string base32(const unsigned char *bytes, size_t count)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string text;
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < count; i++) {
        bits = (bits << 8) | bytes[i];
        held += 8;
        while (held >= 5) {
            text += alphabet[(bits >> (held - 5)) & 31];
            held -= 5;
        }
    }
    if (held > 0) {
        text += alphabet[(bits << (5 - held)) & 31];
    }
    return text;
}

BUFFER_HANDLE sign_with(PROV_AUTH_HANDLE handle, const unsigned char *data, size_t data_length, Tpm_Device_Key key)
{
    std::string digest;
    if (handle == nullptr || data == nullptr || data_length == 0 ||
        !tpmkeys_Hmac(handle->esys, std::string(reinterpret_cast<const char *>(data), data_length), &digest, key)) {
        return nullptr;
    }
    return new_buffer(digest);
}

} // namespace

std::string prov_tpm_Tcti_Config()
{
    const char *configured = std::getenv(TCTI_VARIABLE);
    if (configured != nullptr && *configured != '\0') {
        return configured;
    }
    return std::string("device:") + boardroot_Path(PROV_TPM_DEVICE);
}

int platform_init()
{
    std::lock_guard<std::mutex> guard(layer_mutex);
    platform_ready = true;
    return 0;
}

void platform_deinit()
{
    std::lock_guard<std::mutex> guard(layer_mutex);
    platform_ready = false;
}

int prov_dev_security_init(SECURE_DEVICE_TYPE type)
{
    if (type != SECURE_DEVICE_TYPE_TPM) {
        log_Syslog(LOG_DEBUG, "tpm: security device type %d is not supported", static_cast<int>(type));
        return 1;
    }
    std::lock_guard<std::mutex> guard(layer_mutex);
    security_ready = true;
    return 0;
}

void prov_dev_security_deinit()
{
    std::lock_guard<std::mutex> guard(layer_mutex);
    security_ready = false;
}

PROV_AUTH_HANDLE prov_auth_create()
{
    {
        std::lock_guard<std::mutex> guard(layer_mutex);
        if (!security_ready) {
            log_Syslog(LOG_DEBUG, "tpm: the security layer is not initialised");
            return nullptr;
        }
    }
    const std::string config = prov_tpm_Tcti_Config();
    auto *handle = new (std::nothrow) prov_Auth;
    if (handle == nullptr) {
        return nullptr;
    }
    TSS2_RC rc = Tss2_TctiLdr_Initialize(config.c_str(), &handle->tcti);
    if (rc != TSS2_RC_SUCCESS) {
        log_Syslog(LOG_DEBUG, "tpm: no TPM at '%s': %s", config.c_str(), Tss2_RC_Decode(rc));
        delete handle;
        return nullptr;
    }
    rc = Esys_Initialize(&handle->esys, handle->tcti, nullptr);
    if (rc != TSS2_RC_SUCCESS) {
        detail("opening the TPM", rc);
        prov_auth_destroy(handle);
        return nullptr;
    }
    return handle;
}

void prov_auth_destroy(PROV_AUTH_HANDLE handle)
{
    if (handle == nullptr) {
        return;
    }
    if (handle->esys != nullptr) {
        Esys_Finalize(&handle->esys);
    }
    if (handle->tcti != nullptr) {
        Tss2_TctiLdr_Finalize(&handle->tcti);
    }
    delete handle;
}

BUFFER_HANDLE prov_auth_get_endorsement_key(PROV_AUTH_HANDLE handle)
{
    return public_key_buffer(handle, TPM_KEY_ENDORSEMENT);
}

BUFFER_HANDLE prov_auth_get_storage_key(PROV_AUTH_HANDLE handle)
{
    return public_key_buffer(handle, TPM_KEY_STORAGE_ROOT);
}

int prov_auth_import_storage_key(PROV_AUTH_HANDLE handle, const unsigned char *key, size_t key_length)
{
    if (handle == nullptr || key == nullptr || key_length == 0) {
        return 1;
    }
    return tpmkeys_Import(handle->esys, std::string(reinterpret_cast<const char *>(key), key_length)) ? 0 : 1;
}

int prov_auth_import_hub_key(PROV_AUTH_HANDLE handle, const unsigned char *key, size_t key_length)
{
    if (handle == nullptr || key == nullptr || key_length == 0) {
        return 1;
    }
    return tpmkeys_Import(handle->esys, std::string(reinterpret_cast<const char *>(key), key_length), TPM_HUB_KEY)
               ? 0
               : 1;
}

int prov_auth_remove_hub_key(PROV_AUTH_HANDLE handle)
{
    return handle != nullptr && tpmkeys_Remove(handle->esys, TPM_HUB_KEY) ? 0 : 1;
}

BUFFER_HANDLE prov_auth_sign_data(PROV_AUTH_HANDLE handle, const unsigned char *data, size_t data_length)
{
    return sign_with(handle, data, data_length, TPM_REGISTRATION_KEY);
}

BUFFER_HANDLE prov_auth_sign_hub_data(PROV_AUTH_HANDLE handle, const unsigned char *data, size_t data_length)
{
    const bool hub_key = handle != nullptr && tpmkeys_Has_Device_Key(handle->esys, TPM_HUB_KEY);
    return sign_with(handle, data, data_length, hub_key ? TPM_HUB_KEY : TPM_REGISTRATION_KEY);
}

char *prov_auth_get_registration_id(PROV_AUTH_HANDLE handle)
{
    std::vector<unsigned char> key;
    if (!public_key(handle, TPM_KEY_ENDORSEMENT, &key)) {
        return nullptr;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_Digest(key.data(), key.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1) {
        log_Syslog(LOG_DEBUG, "tpm: no SHA-256 digest of the endorsement key");
        return nullptr;
    }
    return strdup(base32(digest, digest_length).c_str());
}

const unsigned char *BUFFER_u_char(BUFFER_HANDLE buffer)
{
    return buffer != nullptr ? buffer->bytes.data() : nullptr;
}

size_t BUFFER_length(BUFFER_HANDLE buffer)
{
    return buffer != nullptr ? buffer->bytes.size() : 0;
}

void BUFFER_delete(BUFFER_HANDLE buffer)
{
    delete buffer;
}

STRING_HANDLE Azure_Base64_Encode(BUFFER_HANDLE buffer)
{
    if (buffer == nullptr) {
        return nullptr;
    }
    auto *text = new (std::nothrow) prov_String;
    if (text == nullptr) {
        return nullptr;
    }
    const size_t count = buffer->bytes.size();
    std::vector<unsigned char> encoded(4 * ((count + 2) / 3) + 1);
    int length = EVP_EncodeBlock(encoded.data(), buffer->bytes.data(), static_cast<int>(count));
    if (length < 0) {
        delete text;
        return nullptr;
    }
    text->text.assign(reinterpret_cast<const char *>(encoded.data()), static_cast<size_t>(length));
    return text;
}

BUFFER_HANDLE Azure_Base64_Decode(const char *source)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string text = source != nullptr ? source : "";
    if (source == nullptr || text.size() % 4 != 0) {
        return nullptr;
    }
    std::string bytes;
    uint32_t bits = 0;
    int count = 0;
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '=') {
            if (i + 2 < text.size()) {
                return nullptr; // only at the end, at most two
            }
            padding++;
            continue;
        }
        const size_t value = alphabet.find(text[i]);
        if (value == std::string::npos || padding > 0) {
            return nullptr;
        }
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    // The bits of the last character that make no byte are zero in every encoder's text: text
    // with others set is not base64 of any bytes.
    if ((bits & ((1U << count) - 1)) != 0) {
        return nullptr;
    }
    return new_buffer(bytes);
}

const char *STRING_c_str(STRING_HANDLE text)
{
    return text != nullptr ? text->text.c_str() : nullptr;
}

void STRING_delete(STRING_HANDLE text)
{
    delete text;
}
