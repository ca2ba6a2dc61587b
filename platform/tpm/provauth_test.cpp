// The TPM layer against a real software TPM started for each test under its board root: the
// endorsement key as the TPM tools read it, the registration id and base64 text computed by other
// programs, and the ways the TPM can be missing.
#include "provauth.h"
#include "swtpm_fixture.h"
#include "tpmkeys.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

namespace {

std::string file_bytes(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

class ProvAuth : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("BOARD_TPM_TCTI");
        ASSERT_EQ(platform_init(), 0);
        ASSERT_EQ(prov_dev_security_init(SECURE_DEVICE_TYPE_TPM), 0);
    }
    void TearDown() override
    {
        prov_dev_security_deinit();
        platform_deinit();
        unsetenv("BOARD_TPM_TCTI");
    }
    // A software TPM for this test, chosen through the environment as the programs choose it.
    void start_tpm()
    {
        tpm.reset(new SwtpmProcess(board.root()));
        tpm->export_environment();
    }
    // Runs a TPM tool against this test's TPM.
    int tool(std::vector<std::string> argv)
    {
        argv.insert(argv.begin() + 1, {"-T", tpm->tcti()});
        return swtpm_Tool(argv);
    }
    // The endorsement key's bytes as the layer reads them; "" on failure.
    std::string layer_key()
    {
        PROV_AUTH_HANDLE handle = prov_auth_create();
        EXPECT_NE(handle, nullptr);
        BUFFER_HANDLE key = prov_auth_get_endorsement_key(handle);
        std::string bytes;
        if (key != nullptr) {
            bytes.assign(reinterpret_cast<const char *>(BUFFER_u_char(key)), BUFFER_length(key));
        }
        BUFFER_delete(key);
        prov_auth_destroy(handle);
        return bytes;
    }

    TempBoardRoot board;
    std::unique_ptr<SwtpmProcess> tpm;
};

TEST_F(ProvAuth, TheCreatedEndorsementKeyIsTheOneTheTpmToolsCreateAndNothingIsPersisted)
{
    start_tpm();
    std::string key = layer_key();
    ASSERT_EQ(tool({"tpm2_createek", "-c", board.path("/tmp/ek.ctx"), "-G", "rsa", "-u", board.path("/tmp/ek.pub")}), 0);
    EXPECT_EQ(key, file_bytes(board.path("/tmp/ek.pub")));
    // A TPM2B_PUBLIC of an RSA 2048 key: its size, then the area (type RSA, name algorithm SHA-256).
    ASSERT_EQ(key.size(), 316u);
    EXPECT_EQ(key.substr(0, 6), std::string("\x01\x3a\x00\x01\x00\x0b", 6));
    // The layer flushed what it created and left the persistent handle free.
    EXPECT_NE(tool({"tpm2_readpublic", "-c", "0x81010001"}), 0);
    // The same TPM gives the same key again.
    EXPECT_EQ(layer_key(), key);
}

// One opener of the TPM through the stack, as a program holds it.
class Opener {
public:
    explicit Opener(const std::string &tcti)
    {
        if (Tss2_TctiLdr_Initialize(tcti.c_str(), &tcti_) == TSS2_RC_SUCCESS) {
            Esys_Initialize(&esys_, tcti_, nullptr);
        }
    }
    ~Opener()
    {
        Esys_Finalize(&esys_);
        Tss2_TctiLdr_Finalize(&tcti_);
    }
    Opener(const Opener &) = delete;
    Opener &operator=(const Opener &) = delete;

    bool open() const { return esys_ != nullptr; }
    // Loads a primary key (ECC P-256, a storage key of the owner); true when the TPM made it.
    bool load_key()
    {
        TPM2B_PUBLIC in_public{};
        TPMT_PUBLIC &area = in_public.publicArea;
        area.type = TPM2_ALG_ECC;
        area.nameAlg = TPM2_ALG_SHA256;
        area.objectAttributes = TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT |
                                TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN;
        area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
        area.parameters.eccDetail.symmetric.keyBits.aes = 128;
        area.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
        area.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
        area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
        area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
        TPM2B_SENSITIVE_CREATE sensitive{};
        TPM2B_DATA outside{};
        TPML_PCR_SELECTION pcrs{};
        ESYS_TR key = ESYS_TR_NONE;
        return Esys_CreatePrimary(esys_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                                  &in_public, &outside, &pcrs, &key, nullptr, nullptr, nullptr,
                                  nullptr) == TSS2_RC_SUCCESS;
    }
    // The transient objects this opener sees in the TPM; -1 when the TPM did not answer.
    int transient_objects()
    {
        TPMI_YES_NO more = TPM2_NO;
        TPMS_CAPABILITY_DATA *data = nullptr;
        if (Esys_GetCapability(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, TPM2_TRANSIENT_FIRST,
                               TPM2_MAX_CAP_HANDLES, &more, &data) != TSS2_RC_SUCCESS) {
            return -1;
        }
        int count = static_cast<int>(data->data.handles.count);
        Esys_Free(data);
        return count;
    }

private:
    TSS2_TCTI_CONTEXT *tcti_ = nullptr;
    ESYS_CONTEXT *esys_ = nullptr;
};

// Both programs hold the TPM open at once, and each sees only its own objects: what one has loaded
// is not in the other's view, and it goes when its opener closes. (Through the raw device, both
// would share the TPM's handles, and one's leftovers would fill the other's slots.)
TEST_F(ProvAuth, TwoOpenersAreServedAtOnceEachWithItsOwnView)
{
    start_tpm();
    Opener second(tpm->tcti());
    ASSERT_TRUE(second.open());
    {
        Opener first(tpm->tcti());
        ASSERT_TRUE(first.open());
        ASSERT_TRUE(first.load_key());
        ASSERT_TRUE(first.load_key());
        EXPECT_EQ(first.transient_objects(), 2);
        EXPECT_EQ(second.transient_objects(), 0);
        // The layer opens, reads and closes beside both.
        EXPECT_EQ(layer_key().size(), 316u);
        ASSERT_TRUE(second.load_key());
        EXPECT_EQ(second.transient_objects(), 1);
        EXPECT_EQ(first.transient_objects(), 2);
    }
    EXPECT_EQ(second.transient_objects(), 1);
    Opener third(tpm->tcti());
    EXPECT_EQ(third.transient_objects(), 0);
}

TEST_F(ProvAuth, APersistedEndorsementKeyIsReadWhereItIs)
{
    start_tpm();
    // A 3072-bit key at the endorsement key's handle: the layer takes it as it is.
    ASSERT_EQ(tool({"tpm2_createek", "-c", "0x81010001", "-G", "rsa3072", "-u", board.path("/tmp/persisted.pub")}), 0);
    ASSERT_EQ(tool({"tpm2_readpublic", "-c", "0x81010001", "-o", board.path("/tmp/read.pub")}), 0);
    const std::string persisted = file_bytes(board.path("/tmp/read.pub"));
    EXPECT_EQ(persisted, file_bytes(board.path("/tmp/persisted.pub")));
    EXPECT_EQ(layer_key(), persisted);
    EXPECT_EQ(persisted.size(), 460u);
}

// The storage root key of the TCG template (owner hierarchy, RSA 2048, AES-128-CFB, restricted
// decryption with an empty password and no dictionary-attack lockout, a unique field of 256 zero
// bytes) as the TPM tools create it; one persisted at its handle is read where it is.
TEST_F(ProvAuth, TheStorageRootKeyIsTheTemplatesOrThePersistedOne)
{
    start_tpm();
    PROV_AUTH_HANDLE handle = prov_auth_create();
    ASSERT_NE(handle, nullptr);
    BUFFER_HANDLE created = prov_auth_get_storage_key(handle);
    ASSERT_NE(created, nullptr);
    const std::string key(reinterpret_cast<const char *>(BUFFER_u_char(created)), BUFFER_length(created));
    BUFFER_delete(created);
    prov_auth_destroy(handle);
    // The unique field from standard input (the tools' -u reads 256 bytes as the RSA unique
    // there); the tools leave their objects loaded in a TPM without a resource manager.
    board.write("/tmp/zeros", std::string(256, '\0'));
    ASSERT_EQ(swtpm_Tool({"sh", "-c",
                          "tpm2_createprimary -T '" + tpm->tcti() +
                              "' -C o -g sha256 -G rsa2048:null:aes128cfb -a "
                              "'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|restricted|decrypt' -u - "
                              "-c '" + board.path("/tmp/srk.ctx") + "' -o /dev/null < '" + board.path("/tmp/zeros") +
                              "' > /dev/null"}),
              0);
    ASSERT_EQ(tool({"tpm2_readpublic", "-c", board.path("/tmp/srk.ctx"), "-o", board.path("/tmp/srk.pub")}), 0);
    ASSERT_EQ(tool({"tpm2_flushcontext", "-t"}), 0);
    EXPECT_EQ(key, file_bytes(board.path("/tmp/srk.pub")));
    EXPECT_NE(key, layer_key()) << "not the endorsement key";
    EXPECT_NE(tool({"tpm2_readpublic", "-c", "0x81000001"}), 0) << "nothing persisted";

    // Another storage key persisted at the handle (a 3072-bit one): the layer takes it as it is.
    ASSERT_EQ(tool({"tpm2_createprimary", "-C", "o", "-G", "rsa3072", "-c", board.path("/tmp/other.ctx")}), 0);
    ASSERT_EQ(tool({"tpm2_evictcontrol", "-C", "o", "-c", board.path("/tmp/other.ctx"), "0x81000001"}), 0);
    ASSERT_EQ(tool({"tpm2_flushcontext", "-t"}), 0);
    ASSERT_EQ(tool({"tpm2_readpublic", "-c", "0x81000001", "-o", board.path("/tmp/persisted.pub")}), 0);
    handle = prov_auth_create();
    BUFFER_HANDLE persisted = prov_auth_get_storage_key(handle);
    ASSERT_NE(persisted, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(BUFFER_u_char(persisted)), BUFFER_length(persisted)),
              file_bytes(board.path("/tmp/persisted.pub")));
    BUFFER_delete(persisted);
    // No device key yet: nothing to sign with, and a key that is not a wrapped one is refused.
    const unsigned char data[] = "text";
    EXPECT_EQ(prov_auth_sign_data(handle, data, sizeof data), nullptr);
    EXPECT_NE(prov_auth_import_storage_key(handle, data, sizeof data), 0);
    EXPECT_NE(prov_auth_import_storage_key(handle, nullptr, 0), 0);
    prov_auth_destroy(handle);
}

TEST_F(ProvAuth, RegistrationIdAndBase64AgreeWithOtherPrograms)
{
    start_tpm();
    ASSERT_EQ(tool({"tpm2_createek", "-c", board.path("/tmp/ek.ctx"), "-G", "rsa", "-u", board.path("/tmp/ek.pub")}), 0);
    // The SHA-256 digest by openssl, its base32 text by coreutils, lower case without padding.
    std::string digest;
    ASSERT_EQ(swtpm_Tool({"openssl", "dgst", "-sha256", "-binary", board.path("/tmp/ek.pub")}, &digest), 0);
    board.write("/tmp/ek.sha256", digest);
    std::string expected;
    ASSERT_EQ(swtpm_Tool({"base32", "-w", "0", board.path("/tmp/ek.sha256")}, &expected), 0);
    expected.erase(std::remove(expected.begin(), expected.end(), '='), expected.end());
    std::transform(expected.begin(), expected.end(), expected.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string base64;
    ASSERT_EQ(swtpm_Tool({"base64", "-w", "0", board.path("/tmp/ek.pub")}, &base64), 0);

    PROV_AUTH_HANDLE handle = prov_auth_create();
    ASSERT_NE(handle, nullptr);
    char *id = prov_auth_get_registration_id(handle);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::string(id), expected);
    EXPECT_EQ(std::string(id).size(), PROV_REGISTRATION_ID_LENGTH);
    std::free(id);
    BUFFER_HANDLE key = prov_auth_get_endorsement_key(handle);
    STRING_HANDLE text = Azure_Base64_Encode(key);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(STRING_c_str(text)), base64);
    EXPECT_EQ(base64.size(), 424u);
    STRING_delete(text);
    BUFFER_delete(key);
    prov_auth_destroy(handle);
}

TEST_F(ProvAuth, WithoutATpmNoHandleIsMade)
{
    LogCapture log;
    // The board's own device under the board root: a fake board has none.
    EXPECT_EQ(prov_tpm_Tcti_Config(), "device:" + board.path("/dev/tpmrm0"));
    EXPECT_EQ(prov_auth_create(), nullptr);
    // A software TPM that has stopped.
    start_tpm();
    tpm->stop();
    EXPECT_EQ(prov_auth_create(), nullptr);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "tpm: no TPM at '" + tpm->tcti() + "': tcti:Fails to connect to next lower layer"))
        << ::testing::PrintToString(log.texts());
    // Nothing to encode, nothing to read.
    EXPECT_EQ(Azure_Base64_Encode(nullptr), nullptr);
    EXPECT_EQ(prov_auth_get_endorsement_key(nullptr), nullptr);
    EXPECT_EQ(prov_auth_get_registration_id(nullptr), nullptr);
}

TEST_F(ProvAuth, OnlyATpmSecurityDeviceIsSupportedAndHandlesNeedIt)
{
    start_tpm();
    EXPECT_NE(prov_dev_security_init(SECURE_DEVICE_TYPE_UNKNOWN), 0);
    prov_dev_security_deinit();
    EXPECT_EQ(prov_auth_create(), nullptr);
    ASSERT_EQ(prov_dev_security_init(SECURE_DEVICE_TYPE_TPM), 0);
    PROV_AUTH_HANDLE handle = prov_auth_create();
    EXPECT_NE(handle, nullptr);
    prov_auth_destroy(handle);
}

// Standard base64 and nothing else: what the provisioning service hands over in base64 (the
// wrapped device key) is taken only in the form an encoder gives it.
TEST(Base64, DecodesStandardTextOnly)
{
    const struct {
        const char *text;
        const char *bytes; // null: refused
    } cases[] = {
        {"", ""},
        {"QUJDRA==", "ABCD"},
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QUJDRB==", nullptr}, // bits beyond the last byte
        {"QUJ=", nullptr},
        {"QR==", nullptr},
        {"QUJDRA=", nullptr},  // not a multiple of four
        {"QU=DRA==", nullptr}, // padding inside
        {"Q===", nullptr},     // padding beyond two
        {"QUJ*", nullptr},
        {"QUJ\n", nullptr},
        {"QUJ-", nullptr},     // the URL alphabet
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        BUFFER_HANDLE decoded = Azure_Base64_Decode(c.text);
        if (c.bytes == nullptr) {
            EXPECT_EQ(decoded, nullptr);
            continue;
        }
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(BUFFER_u_char(decoded)), BUFFER_length(decoded)),
                  c.bytes);
        BUFFER_delete(decoded);
    }
    EXPECT_EQ(Azure_Base64_Decode(nullptr), nullptr);
}

} // namespace

namespace {

// A wrapped key's bytes in the form tpmkeys.h gives: four parts of four bytes each, the key's public
// area (from offset 24, its size first) and then the size of what follows, with that much behind.
std::string wrapped_key_bytes(uint16_t following)
{
    std::vector<uint8_t> bytes(4096);
    size_t at = 0;
    TPM2B_ID_OBJECT credential{};
    credential.size = 4;
    TPM2B_ENCRYPTED_SECRET seed{};
    seed.size = 4;
    TPM2B_PRIVATE duplicate{};
    duplicate.size = 4;
    TPM2B_PUBLIC key{};
    key.publicArea.type = TPM2_ALG_KEYEDHASH;
    key.publicArea.nameAlg = TPM2_ALG_SHA256;
    key.publicArea.objectAttributes = TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_SIGN_ENCRYPT;
    key.publicArea.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_HMAC;
    key.publicArea.parameters.keyedHashDetail.scheme.details.hmac.hashAlg = TPM2_ALG_SHA256;
    key.publicArea.unique.keyedHash.size = 32;
    EXPECT_EQ(Tss2_MU_TPM2B_ID_OBJECT_Marshal(&credential, bytes.data(), bytes.size(), &at), TSS2_RC_SUCCESS);
    EXPECT_EQ(Tss2_MU_TPM2B_ENCRYPTED_SECRET_Marshal(&seed, bytes.data(), bytes.size(), &at), TSS2_RC_SUCCESS);
    EXPECT_EQ(Tss2_MU_TPM2B_PRIVATE_Marshal(&duplicate, bytes.data(), bytes.size(), &at), TSS2_RC_SUCCESS);
    EXPECT_EQ(Tss2_MU_TPM2B_ENCRYPTED_SECRET_Marshal(&seed, bytes.data(), bytes.size(), &at), TSS2_RC_SUCCESS);
    EXPECT_EQ(at, 24u);
    EXPECT_EQ(Tss2_MU_TPM2B_PUBLIC_Marshal(&key, bytes.data(), bytes.size(), &at), TSS2_RC_SUCCESS);
    EXPECT_EQ(Tss2_MU_UINT16_Marshal(following, bytes.data(), bytes.size(), &at), TSS2_RC_SUCCESS);
    return std::string(reinterpret_cast<const char *>(bytes.data()), at) + std::string(following, 'x');
}

} // namespace

// The unpacking the import does before it asks the TPM anything: every part there, in order, and
// the public area exactly as long as its size says (the marshalling library reads the structure
// whatever its size field says; a key whose size disagrees was taken whole).
TEST(WrappedKey, EveryPartIsThereAndThePublicAreaIsAsLongAsItsSize)
{
    const std::string whole = wrapped_key_bytes(2);
    const uint16_t public_size = static_cast<uint16_t>((static_cast<uint8_t>(whole[24]) << 8) | static_cast<uint8_t>(whole[25]));
    auto with_public_size = [&](int size) {
        std::string bytes = whole;
        bytes[24] = static_cast<char>((size >> 8) & 0xFF);
        bytes[25] = static_cast<char>(size & 0xFF);
        return bytes;
    };
    const struct {
        const char *name;
        std::string bytes;
        bool taken;
    } cases[] = {
        {"whole, two bytes following", whole, true},
        {"whole, nothing following", wrapped_key_bytes(0), true},
        {"more bytes behind than said", whole + "yz", true},
        {"fewer bytes following than said", whole.substr(0, whole.size() - 1), false},
        {"the public area's size one short", with_public_size(public_size - 1), false},
        {"the public area's size one over", with_public_size(public_size + 1), false},
        {"an empty public area", with_public_size(0), false},
        {"the parts cut inside the public area", whole.substr(0, 30), false},
        {"nothing", "", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tpmkeys_Wrapped_Key_Whole(c.bytes), c.taken) << c.name;
    }
}
