// Secret values kept out of log lines and reported documents.
#include "twin_secrets.h"

#include <gtest/gtest.h>

namespace {

TEST(TwinSecrets, PassphrasesAreHiddenInLogTexts)
{
    const struct {
        const char *text;
        const char *expected;
    } cases[] = {
        {R"({"Telemetry":{"WifiPassphrase":"s3cret","WifiSSID":"Depot"}})",
         R"({"Telemetry":{"WifiPassphrase":"<hidden>","WifiSSID":"Depot"}})"},
        {R"({"hotspot_passphrase" : "a\"b","password":12345,"x":"password"})",
         R"({"hotspot_passphrase" : "<hidden>","password":"<hidden>","x":"password"})"},
        {R"({"WifiPassphrase":null})", R"({"WifiPassphrase":null})"},
        {R"({"Telemetry":{"WifiPassphrase":"cut)", R"({"Telemetry":{"WifiPassphrase":"<hidden>")"},
        {"not json at all", "not json at all"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(twin_loggable(c.text), c.expected);
    }
}

// Names of secrets in the spellings that parameters, settings and cloud documents use, and the
// names beside them that only look like secrets.
TEST(TwinSecrets, SecretNamesAreToldFromNamesThatOnlyLookLikeThem)
{
    const struct {
        const char *name;
        bool secret;
    } cases[] = {
        {"WifiPassphrase", true},
        {"hotspot_passphrase", true},
        {"AdminPASSWORD", true},
        {"adminpassword", true},
        {"db-passwd", true},
        {"CloudAppToken", true},
        {"sas_token", true},
        {"TOKEN", true},
        {"ClientSecret", true},
        {"secret", true},
        {"UserCredentials", true},
        {"WifiPSK", true},
        {"psk", true},
        {"SharedAccessKey", true},
        {"PrivateKey", true},
        {"api_key", true},
        {"ApiKeys", true},
        {"AppKey", true},
        {"SASKey", true},
        {"authenticationKey", true},
        {"device-key", true},
        {"PrimaryKey", true},
        {"WifiSSID", false},
        {"ThingKey", false},
        {"EndorsementKey", false},
        {"storageRootKey", false},
        {"KeyboardType", false},
        {"MembraneType", false},
        {"key", false},
        {"Keypad", false},
        {"Monkey", false},
        {"KeyOffDelay", false},
        {"PassCount", false},
        {"CloudServerEndpoint", false},
        {"TPMRegistered", false},
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(twin_secret_key(c.name), c.secret) << c.name;
    }
}

// A token and a key among a report's parameters: hidden in the document and in a log line of it.
TEST(TwinSecrets, TokensAndKeysAreHiddenWherePassphrasesAre)
{
    const std::string document =
        R"({"Telemetry":{"CloudAppToken":"tok-4711","EndorsementKey":"AAEC","ThingKey":"QX5","sas_key":"k1"}})";
    EXPECT_EQ(twin_masked(document),
              R"({"Telemetry":{"CloudAppToken":"<hidden>","EndorsementKey":"AAEC","ThingKey":"QX5","sas_key":"<hidden>"}})");
    EXPECT_EQ(twin_loggable(document),
              R"({"Telemetry":{"CloudAppToken":"<hidden>","EndorsementKey":"AAEC","ThingKey":"QX5","sas_key":"<hidden>"}})");
}

TEST(TwinSecrets, SecretMembersAreHiddenAtAnyDepthOfAReportedDocument)
{
    const struct {
        const char *name;
        const char *document;
        const char *expected;
    } cases[] = {
        {"nested section", R"({"Parameters":{"Telemetry":{"WifiPassphrase":"s3cret","WifiSSID":"Depot"}}})",
         R"({"Parameters":{"Telemetry":{"WifiPassphrase":"<hidden>","WifiSSID":"Depot"}}})"},
        {"inside an array", R"({"list":[{"AdminPassword":17},{"x":1}]})",
         R"({"list":[{"AdminPassword":"<hidden>"},{"x":1}]})"},
        {"a secret object whole", R"({"HotspotPassphrase":{"a":"b"}})", R"({"HotspotPassphrase":"<hidden>"})"},
        {"empty and null tell nothing", R"({"WifiPassphrase":"","HotspotPassphrase":null})",
         R"({"HotspotPassphrase":null,"WifiPassphrase":""})"},
        {"not JSON", R"({"WifiPassphrase":"cut)", R"({"WifiPassphrase":"<hidden>")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(twin_masked(c.document), c.expected);
    }
}

// Deep documents are neither parsed nor walked past the nesting limit, and what lies below it is
// hidden, not reported.
TEST(TwinSecrets, DeepDocumentsAreMaskedWithoutRecursingIntoThem)
{
    const std::string deep = std::string(50000, '[') + "{\"WifiPassphrase\":\"s3cret\",\"x\":" +
                             std::string(50000, '[') + "1" + std::string(50000, ']') + "}" +
                             std::string(50000, ']');
    const std::string masked = twin_masked(deep);
    EXPECT_EQ(masked.find("s3cret"), std::string::npos);
    EXPECT_NE(masked.find("\"WifiPassphrase\":\"<hidden>\""), std::string::npos);

    nlohmann::json tree = {{"WifiPassphrase", "s3cret"}};
    for (int i = 0; i < 64; ++i) {
        tree = nlohmann::json::array({tree});
    }
    nlohmann::json kept = tree;
    twin_mask_secrets(kept);
    nlohmann::json inner = kept;
    for (int i = 0; i < 64; ++i) {
        inner = inner[0];
    }
    // Level 65 is the object: past the limit, hidden whole.
    EXPECT_EQ(inner, "<hidden>");
    tree = {{"a", {{"WifiPassphrase", "s3cret"}}}};
    twin_mask_secrets(tree);
    EXPECT_EQ(tree, nlohmann::json({{"a", {{"WifiPassphrase", "<hidden>"}}}}));
}

} // namespace
