// The TPM layer against a real software TPM started for each test under its board root: the
// endorsement key as the TPM tools read it, the registration id and base64 text computed by other
// programs, and the ways the TPM can be missing.
#include "provauth.h"
#include "swtpm_fixture.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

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
        setenv("BOARD_TPM_TCTI", tpm->tcti().c_str(), 1);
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
    EXPECT_TRUE(log.contains(LOG_DEBUG, "tpm: no TPM at '" + tpm->tcti() + "': " + "tcti:IO failure"))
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

} // namespace
