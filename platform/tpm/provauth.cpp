#include "provauth.h"

#include "boardroot.h"
#include "log.h"

#include <openssl/evp.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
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

// The endorsement key template of the TCG's EK credential profile for RSA 2048: a restricted
// decryption key under the endorsement policy, with an all-zero unique field.
TPM2B_PUBLIC ek_template()
{
    static const uint8_t policy[32] = {
        0x83, 0x71, 0x97, 0x67, 0x44, 0x84, 0xB3, 0xF8, 0x1A, 0x90, 0xCC, 0x8D, 0x46, 0xA5, 0xD7, 0x24,
        0xFD, 0x52, 0xD7, 0x6E, 0x06, 0x52, 0x0B, 0x64, 0xF2, 0xA1, 0xDA, 0x1B, 0x33, 0x14, 0x69, 0xAA,
    };
    TPM2B_PUBLIC in{};
    in.publicArea.type = TPM2_ALG_RSA;
    in.publicArea.nameAlg = TPM2_ALG_SHA256;
    in.publicArea.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                     TPMA_OBJECT_ADMINWITHPOLICY | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
    in.publicArea.authPolicy.size = sizeof policy;
    std::memcpy(in.publicArea.authPolicy.buffer, policy, sizeof policy);
    TPMS_RSA_PARMS &rsa = in.publicArea.parameters.rsaDetail;
    rsa.symmetric.algorithm = TPM2_ALG_AES;
    rsa.symmetric.keyBits.aes = 128;
    rsa.symmetric.mode.aes = TPM2_ALG_CFB;
    rsa.scheme.scheme = TPM2_ALG_NULL;
    rsa.keyBits = 2048;
    rsa.exponent = 0;
    in.publicArea.unique.rsa.size = 256;
    return in;
}

// The persisted key's public area, or null when no key is persisted there.
TPM2B_PUBLIC *read_persisted(ESYS_CONTEXT *esys)
{
    // Asked first, so that a TPM without a persisted key is no error to the stack.
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA *handles = nullptr;
    TSS2_RC rc = Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                                    PROV_EK_PERSISTENT_HANDLE, 1, &more, &handles);
    if (rc != TSS2_RC_SUCCESS) {
        detail("listing the persistent handles", rc);
        return nullptr;
    }
    const bool persisted = handles->data.handles.count > 0 && handles->data.handles.handle[0] == PROV_EK_PERSISTENT_HANDLE;
    Esys_Free(handles);
    if (!persisted) {
        return nullptr;
    }
    ESYS_TR object = ESYS_TR_NONE;
    rc = Esys_TR_FromTPMPublic(esys, PROV_EK_PERSISTENT_HANDLE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &object);
    if (rc != TSS2_RC_SUCCESS) {
        detail("no persisted endorsement key", rc);
        return nullptr;
    }
    TPM2B_PUBLIC *area = nullptr;
    TPM2B_NAME *name = nullptr;
    TPM2B_NAME *qualified = nullptr;
    rc = Esys_ReadPublic(esys, object, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &area, &name, &qualified);
    Esys_Free(name);
    Esys_Free(qualified);
    Esys_TR_Close(esys, &object); // only our reference: the key stays persisted
    if (rc != TSS2_RC_SUCCESS) {
        detail("reading the persisted endorsement key", rc);
        return nullptr;
    }
    return area;
}

// Creates the endorsement key from the template and flushes it again; its public area, or null.
TPM2B_PUBLIC *create_primary(ESYS_CONTEXT *esys)
{
    const TPM2B_PUBLIC in = ek_template();
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_DATA outside{};
    const TPML_PCR_SELECTION pcrs{};
    ESYS_TR object = ESYS_TR_NONE;
    TPM2B_PUBLIC *area = nullptr;
    TSS2_RC rc = Esys_CreatePrimary(esys, ESYS_TR_RH_ENDORSEMENT, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                    &sensitive, &in, &outside, &pcrs, &object, &area, nullptr, nullptr, nullptr);
    if (rc != TSS2_RC_SUCCESS) {
        detail("creating the endorsement key", rc);
        return nullptr;
    }
    rc = Esys_FlushContext(esys, object);
    if (rc != TSS2_RC_SUCCESS) {
        detail("flushing the endorsement key", rc);
    }
    return area;
}

bool endorsement_key(PROV_AUTH_HANDLE handle, std::vector<unsigned char> *bytes)
{
    if (handle == nullptr || handle->esys == nullptr) {
        return false;
    }
    TPM2B_PUBLIC *area = read_persisted(handle->esys);
    if (area == nullptr) {
        area = create_primary(handle->esys);
    }
    if (area == nullptr) {
        return false;
    }
    bytes->assign(sizeof(TPM2B_PUBLIC), 0);
    size_t offset = 0;
    TSS2_RC rc = Tss2_MU_TPM2B_PUBLIC_Marshal(area, bytes->data(), bytes->size(), &offset);
    Esys_Free(area);
    if (rc != TSS2_RC_SUCCESS) {
        detail("marshalling the endorsement key", rc);
        return false;
    }
    bytes->resize(offset);
    return true;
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
    auto *buffer = new (std::nothrow) prov_Buffer;
    if (buffer == nullptr || !endorsement_key(handle, &buffer->bytes)) {
        delete buffer;
        return nullptr;
    }
    return buffer;
}

char *prov_auth_get_registration_id(PROV_AUTH_HANDLE handle)
{
    std::vector<unsigned char> key;
    if (!endorsement_key(handle, &key)) {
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

const char *STRING_c_str(STRING_HANDLE text)
{
    return text != nullptr ? text->text.c_str() : nullptr;
}

void STRING_delete(STRING_HANDLE text)
{
    delete text;
}
