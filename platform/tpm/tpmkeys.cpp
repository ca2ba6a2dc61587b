#include "tpmkeys.h"

#include "log.h"

#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>

#include <cstring>
#include <vector>

namespace {

void detail(const char *what, TSS2_RC rc)
{
    log_Syslog(LOG_DEBUG, "tpm: %s: %s", what, Tss2_RC_Decode(rc));
}

// The RSA 2048 storage key both templates share: a restricted decryption key with AES-128-CFB for
// its children, its unique field 256 zero bytes.
TPM2B_PUBLIC rsa_storage_template()
{
    TPM2B_PUBLIC in{};
    in.publicArea.type = TPM2_ALG_RSA;
    in.publicArea.nameAlg = TPM2_ALG_SHA256;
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

// The endorsement key of the TCG's EK credential profile: administered only through the
// endorsement policy (PolicySecret of the endorsement hierarchy), never with a password.
TPM2B_PUBLIC ek_template()
{
    static const uint8_t policy[32] = {
        0x83, 0x71, 0x97, 0x67, 0x44, 0x84, 0xB3, 0xF8, 0x1A, 0x90, 0xCC, 0x8D, 0x46, 0xA5, 0xD7, 0x24,
        0xFD, 0x52, 0xD7, 0x6E, 0x06, 0x52, 0x0B, 0x64, 0xF2, 0xA1, 0xDA, 0x1B, 0x33, 0x14, 0x69, 0xAA,
    };
    TPM2B_PUBLIC in = rsa_storage_template();
    in.publicArea.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                     TPMA_OBJECT_ADMINWITHPOLICY | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
    in.publicArea.authPolicy.size = sizeof policy;
    std::memcpy(in.publicArea.authPolicy.buffer, policy, sizeof policy);
    return in;
}

// The storage root key of the TCG's provisioning guidance: used with its (empty) password, not
// subject to dictionary-attack lockout.
TPM2B_PUBLIC srk_template()
{
    TPM2B_PUBLIC in = rsa_storage_template();
    in.publicArea.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                     TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED |
                                     TPMA_OBJECT_DECRYPT;
    return in;
}

// A key the TPM holds for this call: a persistent one (only our reference closed afterwards) or
// one made from its template (flushed afterwards).
class Key_Object {
public:
    Key_Object(ESYS_CONTEXT *esys, Tpm_Key key) : esys_(esys)
    {
        const uint32_t persistent = key == TPM_KEY_ENDORSEMENT ? TPMKEYS_EK_HANDLE : TPMKEYS_SRK_HANDLE;
        if (persisted(esys, persistent)) {
            const TSS2_RC rc =
                Esys_TR_FromTPMPublic(esys, persistent, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &handle_);
            if (rc != TSS2_RC_SUCCESS) {
                detail("opening a persisted key", rc);
                handle_ = ESYS_TR_NONE;
            }
            return;
        }
        const TPM2B_PUBLIC in = key == TPM_KEY_ENDORSEMENT ? ek_template() : srk_template();
        const TPM2B_SENSITIVE_CREATE sensitive{};
        const TPM2B_DATA outside{};
        const TPML_PCR_SELECTION pcrs{};
        const ESYS_TR hierarchy = key == TPM_KEY_ENDORSEMENT ? ESYS_TR_RH_ENDORSEMENT : ESYS_TR_RH_OWNER;
        const TSS2_RC rc = Esys_CreatePrimary(esys, hierarchy, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                              &sensitive, &in, &outside, &pcrs, &handle_, nullptr, nullptr, nullptr,
                                              nullptr);
        if (rc != TSS2_RC_SUCCESS) {
            detail(key == TPM_KEY_ENDORSEMENT ? "creating the endorsement key" : "creating the storage root key", rc);
            handle_ = ESYS_TR_NONE;
            return;
        }
        transient_ = true;
    }
    ~Key_Object()
    {
        if (handle_ == ESYS_TR_NONE) {
            return;
        }
        if (transient_) {
            const TSS2_RC rc = Esys_FlushContext(esys_, handle_);
            if (rc != TSS2_RC_SUCCESS) {
                detail("flushing a key", rc);
            }
        } else {
            Esys_TR_Close(esys_, &handle_);
        }
    }
    Key_Object(const Key_Object &) = delete;
    Key_Object &operator=(const Key_Object &) = delete;

    ESYS_TR handle() const { return handle_; }

    // Whether something is persisted at the handle; asked first, so that a TPM without it is no
    // error to the stack. A TPM that cannot tell counts as holding nothing (and sets *failed).
    static bool persisted(ESYS_CONTEXT *esys, uint32_t persistent, bool *failed = nullptr)
    {
        TPMI_YES_NO more = TPM2_NO;
        TPMS_CAPABILITY_DATA *handles = nullptr;
        const TSS2_RC rc = Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                                              persistent, 1, &more, &handles);
        if (rc != TSS2_RC_SUCCESS) {
            detail("listing the persistent handles", rc);
            if (failed != nullptr) {
                *failed = true;
            }
            return false;
        }
        const bool found = handles->data.handles.count > 0 && handles->data.handles.handle[0] == persistent;
        Esys_Free(handles);
        return found;
    }

private:
    ESYS_CONTEXT *esys_;
    ESYS_TR handle_ = ESYS_TR_NONE;
    bool transient_ = false;
};

// The parts of a wrapped device key, unmarshalled in their order; false when they are not all
// there.
struct Wrapped_Key {
    TPM2B_ID_OBJECT credential{};
    TPM2B_ENCRYPTED_SECRET credential_seed{};
    TPM2B_PRIVATE duplicate{};
    TPM2B_ENCRYPTED_SECRET duplicate_seed{};
    TPM2B_PUBLIC key_public{};

    bool parse(const std::string &bytes)
    {
        const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
        const size_t size = bytes.size();
        size_t offset = 0;
        size_t public_at = 0;
        uint16_t trailing = 0;
        // The public area is a structure of its own behind its size: the unmarshalling takes the
        // structure whatever the size says (or only the size, when the structure runs past the
        // end), so the two must agree.
        return Tss2_MU_TPM2B_ID_OBJECT_Unmarshal(data, size, &offset, &credential) == TSS2_RC_SUCCESS &&
               Tss2_MU_TPM2B_ENCRYPTED_SECRET_Unmarshal(data, size, &offset, &credential_seed) == TSS2_RC_SUCCESS &&
               Tss2_MU_TPM2B_PRIVATE_Unmarshal(data, size, &offset, &duplicate) == TSS2_RC_SUCCESS &&
               Tss2_MU_TPM2B_ENCRYPTED_SECRET_Unmarshal(data, size, &offset, &duplicate_seed) == TSS2_RC_SUCCESS &&
               (public_at = offset, Tss2_MU_TPM2B_PUBLIC_Unmarshal(data, size, &offset, &key_public)) ==
                   TSS2_RC_SUCCESS &&
               key_public.size > 0 && offset - public_at == sizeof key_public.size + key_public.size &&
               Tss2_MU_UINT16_Unmarshal(data, size, &offset, &trailing) == TSS2_RC_SUCCESS &&
               size - offset >= trailing;
    }
};

// The inner wrapping key: the credential's secret, which only this TPM's endorsement key can
// release, and only for this TPM's storage root key.
bool activate(ESYS_CONTEXT *esys, ESYS_TR storage_root, ESYS_TR endorsement, const Wrapped_Key &wrapped,
              TPM2B_DIGEST **secret)
{
    const TPMT_SYM_DEF no_symmetric = {TPM2_ALG_NULL, {0}, {0}};
    ESYS_TR session = ESYS_TR_NONE;
    TSS2_RC rc = Esys_StartAuthSession(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                       nullptr, TPM2_SE_POLICY, &no_symmetric, TPM2_ALG_SHA256, &session);
    if (rc != TSS2_RC_SUCCESS) {
        detail("starting the endorsement key's policy session", rc);
        return false;
    }
    rc = Esys_PolicySecret(esys, ESYS_TR_RH_ENDORSEMENT, session, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                           nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    if (rc != TSS2_RC_SUCCESS) {
        detail("satisfying the endorsement policy", rc);
        Esys_FlushContext(esys, session);
        return false;
    }
    rc = Esys_ActivateCredential(esys, storage_root, endorsement, ESYS_TR_PASSWORD, session, ESYS_TR_NONE,
                                 &wrapped.credential, &wrapped.credential_seed, secret);
    // The policy session is spent whether or not the command succeeded.
    Esys_FlushContext(esys, session);
    if (rc != TSS2_RC_SUCCESS) {
        detail("activating the credential", rc);
        return false;
    }
    return true;
}

uint32_t persistent_handle(Tpm_Device_Key key)
{
    return key == TPM_HUB_KEY ? TPMKEYS_HUB_KEY_HANDLE : TPMKEYS_DEVICE_KEY_HANDLE;
}

// Takes away whatever is persisted at the handle.
bool evict(ESYS_CONTEXT *esys, uint32_t persistent)
{
    bool failed = false;
    if (!Key_Object::persisted(esys, persistent, &failed)) {
        return !failed;
    }
    ESYS_TR old = ESYS_TR_NONE;
    TSS2_RC rc = Esys_TR_FromTPMPublic(esys, persistent, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &old);
    ESYS_TR gone = ESYS_TR_NONE;
    if (rc == TSS2_RC_SUCCESS) {
        rc = Esys_EvictControl(esys, ESYS_TR_RH_OWNER, old, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, persistent,
                               &gone);
    }
    if (rc != TSS2_RC_SUCCESS) {
        detail("removing an earlier device key", rc);
        return false;
    }
    return true;
}

// Replaces whatever is persisted at the device key's handle with the loaded key.
bool persist(ESYS_CONTEXT *esys, ESYS_TR loaded, uint32_t persistent)
{
    if (!evict(esys, persistent)) {
        return false;
    }
    ESYS_TR persisted = ESYS_TR_NONE;
    const TSS2_RC rc = Esys_EvictControl(esys, ESYS_TR_RH_OWNER, loaded, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                         ESYS_TR_NONE, persistent, &persisted);
    if (rc != TSS2_RC_SUCCESS) {
        detail("persisting the device key", rc);
        return false;
    }
    Esys_TR_Close(esys, &persisted);
    return true;
}

// The inner wrapping key, released by the credential; the endorsement key is flushed again
// before the import, since a TPM holds only a few objects at once.
bool inner_wrapping_key(ESYS_CONTEXT *esys, ESYS_TR storage_root, const Wrapped_Key &wrapped, TPM2B_DATA *key)
{
    Key_Object endorsement(esys, TPM_KEY_ENDORSEMENT);
    TPM2B_DIGEST *secret = nullptr;
    if (endorsement.handle() == ESYS_TR_NONE || !activate(esys, storage_root, endorsement.handle(), wrapped, &secret)) {
        return false;
    }
    const bool fits = secret->size <= sizeof key->buffer;
    if (fits) {
        key->size = secret->size;
        std::memcpy(key->buffer, secret->buffer, secret->size);
    }
    std::memset(secret->buffer, 0, sizeof secret->buffer);
    Esys_Free(secret);
    return fits;
}

// The device key imported under the storage root key and loaded; ESYS_TR_NONE on failure.
ESYS_TR load_device_key(ESYS_CONTEXT *esys, const Wrapped_Key &wrapped)
{
    Key_Object storage_root(esys, TPM_KEY_STORAGE_ROOT);
    TPM2B_DATA encryption_key{};
    if (storage_root.handle() == ESYS_TR_NONE ||
        !inner_wrapping_key(esys, storage_root.handle(), wrapped, &encryption_key)) {
        return ESYS_TR_NONE;
    }
    const TPMT_SYM_DEF_OBJECT inner_wrapping = {TPM2_ALG_AES, {128}, {TPM2_ALG_CFB}};
    TPM2B_PRIVATE *imported = nullptr;
    TSS2_RC rc = Esys_Import(esys, storage_root.handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                             &encryption_key, &wrapped.key_public, &wrapped.duplicate, &wrapped.duplicate_seed,
                             &inner_wrapping, &imported);
    std::memset(encryption_key.buffer, 0, sizeof encryption_key.buffer);
    if (rc != TSS2_RC_SUCCESS) {
        detail("importing the device key", rc);
        return ESYS_TR_NONE;
    }
    ESYS_TR loaded = ESYS_TR_NONE;
    rc = Esys_Load(esys, storage_root.handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, imported,
                   &wrapped.key_public, &loaded);
    Esys_Free(imported);
    if (rc != TSS2_RC_SUCCESS) {
        detail("loading the device key", rc);
        return ESYS_TR_NONE;
    }
    return loaded;
}

} // namespace

bool tpmkeys_Public(ESYS_CONTEXT *esys, Tpm_Key key, std::string *bytes)
{
    if (esys == nullptr) {
        return false;
    }
    Key_Object object(esys, key);
    if (object.handle() == ESYS_TR_NONE) {
        return false;
    }
    TPM2B_PUBLIC *area = nullptr;
    TPM2B_NAME *name = nullptr;
    TPM2B_NAME *qualified = nullptr;
    TSS2_RC rc = Esys_ReadPublic(esys, object.handle(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &area, &name,
                                 &qualified);
    Esys_Free(name);
    Esys_Free(qualified);
    if (rc != TSS2_RC_SUCCESS) {
        detail("reading a key's public area", rc);
        return false;
    }
    std::vector<uint8_t> buffer(sizeof(TPM2B_PUBLIC));
    size_t offset = 0;
    rc = Tss2_MU_TPM2B_PUBLIC_Marshal(area, buffer.data(), buffer.size(), &offset);
    Esys_Free(area);
    if (rc != TSS2_RC_SUCCESS) {
        detail("marshalling a key's public area", rc);
        return false;
    }
    bytes->assign(reinterpret_cast<const char *>(buffer.data()), offset);
    return true;
}

bool tpmkeys_Import(ESYS_CONTEXT *esys, const std::string &bytes, Tpm_Device_Key key)
{
    Wrapped_Key wrapped;
    if (esys == nullptr || !wrapped.parse(bytes)) {
        log_Syslog(LOG_DEBUG, "tpm: the wrapped device key is not made of the expected parts");
        return false;
    }
    // Only the loaded key is held while it is persisted.
    const ESYS_TR loaded = load_device_key(esys, wrapped);
    if (loaded == ESYS_TR_NONE) {
        return false;
    }
    const bool persisted = persist(esys, loaded, persistent_handle(key));
    Esys_FlushContext(esys, loaded);
    return persisted;
}

bool tpmkeys_Wrapped_Key_Whole(const std::string &bytes)
{
    Wrapped_Key wrapped;
    return wrapped.parse(bytes);
}

bool tpmkeys_Has_Device_Key(ESYS_CONTEXT *esys, Tpm_Device_Key key)
{
    return esys != nullptr && Key_Object::persisted(esys, persistent_handle(key));
}

bool tpmkeys_Remove(ESYS_CONTEXT *esys, Tpm_Device_Key key)
{
    return esys != nullptr && evict(esys, persistent_handle(key));
}

bool tpmkeys_Hmac(ESYS_CONTEXT *esys, const std::string &data, std::string *digest, Tpm_Device_Key which)
{
    if (esys == nullptr || data.size() > TPMKEYS_MAX_SIGNED || data.size() > sizeof(TPM2B_MAX_BUFFER::buffer)) {
        return false;
    }
    const uint32_t persistent = persistent_handle(which);
    if (!Key_Object::persisted(esys, persistent)) {
        log_Syslog(LOG_DEBUG, "tpm: no device key is persisted");
        return false;
    }
    ESYS_TR key = ESYS_TR_NONE;
    TSS2_RC rc = Esys_TR_FromTPMPublic(esys, persistent, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &key);
    if (rc != TSS2_RC_SUCCESS) {
        detail("opening the device key", rc);
        return false;
    }
    TPM2B_MAX_BUFFER buffer{};
    buffer.size = static_cast<UINT16>(data.size());
    std::memcpy(buffer.buffer, data.data(), data.size());
    TPM2B_DIGEST *out = nullptr;
    rc = Esys_HMAC(esys, key, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &buffer, TPM2_ALG_SHA256, &out);
    Esys_TR_Close(esys, &key);
    if (rc != TSS2_RC_SUCCESS) {
        detail("signing with the device key", rc);
        return false;
    }
    digest->assign(reinterpret_cast<const char *>(out->buffer), out->size);
    Esys_Free(out);
    return true;
}
