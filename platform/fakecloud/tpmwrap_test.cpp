// The service's wrapping of a device key against real software TPMs: the TPM it was made for takes
// it in and signs as the service computes (the TPM tools agree), every other TPM and every damaged
// blob is refused, and only storage keys of the templates' kind are wrapped for.
#include "tpmwrap.h"

#include "provauth.h"
#include "swtpm_fixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <tss2/tss2_mu.h>

namespace {

// A board's software TPM and its public keys, read through the TPM layer.
struct Board_Tpm {
    TempBoardRoot root;
    std::unique_ptr<SwtpmProcess> tpm;
    std::string endorsement_key;
    std::string storage_root_key;

    Board_Tpm()
    {
        tpm.reset(new SwtpmProcess(root.root()));
        select();
        PROV_AUTH_HANDLE auth = prov_auth_create();
        BUFFER_HANDLE ek = prov_auth_get_endorsement_key(auth);
        BUFFER_HANDLE srk = prov_auth_get_storage_key(auth);
        if (ek != nullptr && srk != nullptr) {
            endorsement_key.assign(reinterpret_cast<const char *>(BUFFER_u_char(ek)), BUFFER_length(ek));
            storage_root_key.assign(reinterpret_cast<const char *>(BUFFER_u_char(srk)), BUFFER_length(srk));
        }
        BUFFER_delete(srk);
        BUFFER_delete(ek);
        prov_auth_destroy(auth);
    }

    void select() { tpm->export_environment(); }

    // Imports the wrapped key into this TPM as its registration key (or its hub key): the layer's
    // result.
    int import(const std::string &wrapped, bool hub = false)
    {
        select();
        PROV_AUTH_HANDLE auth = prov_auth_create();
        const auto *bytes = reinterpret_cast<const unsigned char *>(wrapped.data());
        const int rc = hub ? prov_auth_import_hub_key(auth, bytes, wrapped.size())
                           : prov_auth_import_storage_key(auth, bytes, wrapped.size());
        prov_auth_destroy(auth);
        return rc;
    }

    int remove_hub_key()
    {
        select();
        PROV_AUTH_HANDLE auth = prov_auth_create();
        const int rc = prov_auth_remove_hub_key(auth);
        prov_auth_destroy(auth);
        return rc;
    }

    // The TPM's HMAC of the text with its registration key (or as the hub's tokens are signed);
    // "" when it gives none.
    std::string sign(const std::string &text, bool hub = false)
    {
        select();
        PROV_AUTH_HANDLE auth = prov_auth_create();
        const auto *data = reinterpret_cast<const unsigned char *>(text.data());
        BUFFER_HANDLE signature =
            hub ? prov_auth_sign_hub_data(auth, data, text.size()) : prov_auth_sign_data(auth, data, text.size());
        std::string bytes;
        if (signature != nullptr) {
            bytes.assign(reinterpret_cast<const char *>(BUFFER_u_char(signature)), BUFFER_length(signature));
        }
        BUFFER_delete(signature);
        prov_auth_destroy(auth);
        return bytes;
    }
};

class TpmWrap : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(prov_dev_security_init(SECURE_DEVICE_TYPE_TPM), 0);
        board.reset(new Board_Tpm);
        ASSERT_FALSE(board->endorsement_key.empty());
        ASSERT_FALSE(board->storage_root_key.empty());
    }
    void TearDown() override
    {
        prov_dev_security_deinit();
        unsetenv("BOARD_TPM_TCTI");
    }

    std::string wrap(const std::string &ek, const std::string &srk, const std::string &key)
    {
        std::string wrapped;
        std::string error;
        EXPECT_TRUE(tpmwrap_Wrap_Key(ek, srk, key, &wrapped, &error)) << error;
        return wrapped;
    }

    std::unique_ptr<Board_Tpm> board;
};

TEST_F(TpmWrap, TheTpmItIsMadeForTakesTheKeyInAndSignsWithIt)
{
    const std::string key = "0123456789abcdef0123456789ABCDEF";
    ASSERT_EQ(board->import(wrap(board->endorsement_key, board->storage_root_key, key)), 0);
    const std::string text = "0ne00ABCDEF%2Fregistrations%2Fdevice\n1700000000";
    EXPECT_EQ(board->sign(text), tpmwrap_Hmac(key, text));
    EXPECT_EQ(board->sign(text).size(), 32u);
    // The key is the one object the layer leaves in the TPM, at its persistent handle (what it
    // loads besides goes with its connection to the resource manager).
    std::string persisted;
    ASSERT_EQ(swtpm_Tool({"tpm2_getcap", "-T", board->tpm->tcti(), "handles-persistent"}, &persisted), 0);
    EXPECT_EQ(persisted, "- 0x81000100\n");

    // The TPM tools find the key at its persistent handle and compute the same HMAC.
    board->root.write("/tmp/text", text);
    ASSERT_EQ(swtpm_Tool({"tpm2_hmac", "-T", board->tpm->tcti(), "-c", "0x81000100", "-g", "sha256", "-o",
                          board->root.path("/tmp/hmac"), board->root.path("/tmp/text")}),
              0);
    EXPECT_EQ(board->root.read("/tmp/hmac"), tpmwrap_Hmac(key, text));
    ASSERT_EQ(swtpm_Tool({"tpm2_flushcontext", "-T", board->tpm->tcti(), "-t"}), 0);

    // A second key replaces the first at the handle.
    const std::string second(32, 'k');
    ASSERT_EQ(board->import(wrap(board->endorsement_key, board->storage_root_key, second)), 0);
    EXPECT_EQ(board->sign(text), tpmwrap_Hmac(second, text));
}

// The hub key an assignment hands out is taken in as the registration key is, persisted beside it
// at a handle of its own, and signs the hub's tokens while the registration's stay with the
// registration key; without a hub key (never handed out, or taken away) the hub's tokens are
// signed with the registration key. A hub key that cannot be taken in leaves the earlier one.
TEST_F(TpmWrap, TheHubKeyIsKeptBesideTheRegistrationKeyAndSignsTheHubsTokens)
{
    const std::string text = "vorlund-hub.azure-devices.net%2Fdevices%2FSC2-4711\n1700000000";
    auto persisted = [this] {
        std::string handles;
        EXPECT_EQ(swtpm_Tool({"tpm2_getcap", "-T", board->tpm->tcti(), "handles-persistent"}, &handles), 0);
        return handles;
    };
    EXPECT_EQ(board->sign(text, true), "") << "no key at all";
    EXPECT_EQ(board->remove_hub_key(), 0) << "no hub key to take away";

    const std::string registration(32, 'r');
    ASSERT_EQ(board->import(wrap(board->endorsement_key, board->storage_root_key, registration)), 0);
    EXPECT_EQ(board->sign(text, true), tpmwrap_Hmac(registration, text)) << "no hub key yet";

    const std::string hub(32, 'h');
    ASSERT_EQ(board->import(wrap(board->endorsement_key, board->storage_root_key, hub), true), 0);
    EXPECT_EQ(persisted(), "- 0x81000100\n- 0x81000101\n");
    EXPECT_EQ(board->sign(text, true), tpmwrap_Hmac(hub, text));
    EXPECT_EQ(board->sign(text), tpmwrap_Hmac(registration, text));
    // The TPM tools find the hub key at its handle.
    board->root.write("/tmp/text", text);
    ASSERT_EQ(swtpm_Tool({"tpm2_hmac", "-T", board->tpm->tcti(), "-c", "0x81000101", "-g", "sha256", "-o",
                          board->root.path("/tmp/hmac"), board->root.path("/tmp/text")}),
              0);
    EXPECT_EQ(board->root.read("/tmp/hmac"), tpmwrap_Hmac(hub, text));
    ASSERT_EQ(swtpm_Tool({"tpm2_flushcontext", "-T", board->tpm->tcti(), "-t"}), 0);

    // A new registration key leaves the hub key; a damaged hub key leaves the earlier one.
    const std::string second(32, 's');
    ASSERT_EQ(board->import(wrap(board->endorsement_key, board->storage_root_key, second)), 0);
    EXPECT_EQ(board->sign(text), tpmwrap_Hmac(second, text));
    EXPECT_EQ(board->sign(text, true), tpmwrap_Hmac(hub, text));
    std::string damaged = wrap(board->endorsement_key, board->storage_root_key, std::string(32, 'x'));
    damaged[4] = static_cast<char>(damaged[4] ^ 0x01);
    EXPECT_NE(board->import(damaged, true), 0);
    EXPECT_EQ(board->sign(text, true), tpmwrap_Hmac(hub, text));

    // Taken away: the hub's tokens go back to the registration key.
    EXPECT_EQ(board->remove_hub_key(), 0);
    EXPECT_EQ(persisted(), "- 0x81000100\n");
    EXPECT_EQ(board->sign(text, true), tpmwrap_Hmac(second, text));
}

TEST_F(TpmWrap, AnyOtherTpmOrADamagedBlobIsRefused)
{
    Board_Tpm other;
    ASSERT_FALSE(other.endorsement_key.empty());
    const std::string key(32, 'd');
    const std::string good = wrap(board->endorsement_key, board->storage_root_key, key);
    // Where the parts end: each a 2-byte size and its bytes (credential, its seed, duplicate).
    auto part_end = [&good](int parts) {
        size_t at = 0;
        for (int i = 0; i < parts; i++) {
            at += 2 + (static_cast<uint8_t>(good[at]) << 8 | static_cast<uint8_t>(good[at + 1]));
        }
        return at;
    };
    auto flipped = [&good](size_t at) {
        std::string damaged = good;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        return damaged;
    };
    const struct {
        const char *name;
        std::string wrapped;
    } cases[] = {
        {"made for the other TPM", wrap(other.endorsement_key, other.storage_root_key, key)},
        {"the other TPM's endorsement key", wrap(other.endorsement_key, board->storage_root_key, key)},
        {"the other TPM's storage root key", wrap(board->endorsement_key, other.storage_root_key, key)},
        {"the credential's integrity", flipped(4)},
        {"the duplicate's last byte", flipped(part_end(3) - 1)},
        {"the duplication's seed", flipped(part_end(3) + 2)},
        {"cut short", good.substr(0, good.size() - 3)},
        {"without the trailing size", good.substr(0, good.size() - 2)},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(board->import(c.wrapped), 0);
        EXPECT_EQ(board->sign("text"), "") << "no key was persisted";
    }
    ASSERT_EQ(board->import(good), 0);
    EXPECT_EQ(board->sign("text"), tpmwrap_Hmac(key, "text"));
}

TEST_F(TpmWrap, OnlyStorageKeysOfTheTemplatesKindAreWrappedFor)
{
    auto changed = [this](const std::function<void(TPMT_PUBLIC &)> &change) {
        TPM2B_PUBLIC area{};
        size_t offset = 0;
        EXPECT_EQ(Tss2_MU_TPM2B_PUBLIC_Unmarshal(reinterpret_cast<const uint8_t *>(board->storage_root_key.data()),
                                                 board->storage_root_key.size(), &offset, &area),
                  TSS2_RC_SUCCESS);
        change(area.publicArea);
        area.size = 0;
        std::string bytes(sizeof area, '\0');
        offset = 0;
        EXPECT_EQ(Tss2_MU_TPM2B_PUBLIC_Marshal(&area, reinterpret_cast<uint8_t *>(&bytes[0]), bytes.size(), &offset),
                  TSS2_RC_SUCCESS);
        bytes.resize(offset);
        return bytes;
    };
    const struct {
        const char *name;
        std::string key;
        std::string reason;
    } cases[] = {
        {"the endorsement key", board->endorsement_key, ""},
        {"the storage root key", board->storage_root_key, ""},
        {"a signing key", changed([](TPMT_PUBLIC &a) { a.objectAttributes |= TPMA_OBJECT_SIGN_ENCRYPT; }),
         "not a restricted decryption key"},
        {"not restricted", changed([](TPMT_PUBLIC &a) { a.objectAttributes &= ~TPMA_OBJECT_RESTRICTED; }),
         "not a restricted decryption key"},
        {"a SHA-1 name", changed([](TPMT_PUBLIC &a) { a.nameAlg = TPM2_ALG_SHA1; }),
         "not an RSA key with a SHA-256 name"},
        {"AES-256 children", changed([](TPMT_PUBLIC &a) { a.parameters.rsaDetail.symmetric.keyBits.aes = 256; }),
         "its children are not protected with AES-128-CFB"},
        {"a short modulus", changed([](TPMT_PUBLIC &a) { a.unique.rsa.size = 128; }), "not an RSA 2048 key"},
        {"bytes after the area", board->storage_root_key + "x", "not a TPM2B_PUBLIC"},
        {"cut short", board->storage_root_key.substr(0, 100), "not a TPM2B_PUBLIC"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tpmwrap_Check_Storage_Key(c.key), c.reason);
        std::string wrapped;
        std::string error;
        EXPECT_EQ(tpmwrap_Wrap_Key(board->endorsement_key, c.key, std::string(32, 'k'), &wrapped, &error),
                  c.reason.empty());
        if (!c.reason.empty()) {
            EXPECT_EQ(error, "storage root key: " + c.reason);
        }
    }
}

} // namespace
