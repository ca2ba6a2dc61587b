#include "status_vocabulary.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

typedef std::string (*Lookup)(int32_t);

struct Lookup_Case {
    const char *name;
    Lookup lookup;
    int32_t code;
    const char *expected;
};

// Both ends of every table and one past each end, for every lookup, with the texts as the cloud
// reads them.
TEST(StatusVocabulary, EndsAndOnePastEachEnd)
{
    const Lookup_Case cases[] = {
        {"command name -2", command_status_name, -2, "Unknown Command Status Code"},
        {"command name -1", command_status_name, -1, "COMMAND_STATUS_FAILURE"},
        {"command name 2", command_status_name, 2, "COMMAND_STATUS_WAIT"},
        {"command name 3", command_status_name, 3, "Unknown Command Status Code"},
        {"command message -2", command_status_message, -2, "Unknown Command Status Code"},
        {"command message -1", command_status_message, -1, "Command failed."},
        {"command message 2", command_status_message, 2, "Command working. Please wait."},
        {"command message 3", command_status_message, 3, "Unknown Command Status Code"},
        {"command detail name -1", command_status_detail_name, -1, "Unknown Command Status Detail Code"},
        {"command detail name 0", command_status_detail_name, 0, "COMMAND_STATUS_DETAIL_NO_METHOD"},
        {"command detail name 32", command_status_detail_name, 32, "COMMAND_STATUS_DETAIL_REBOOT_WRONG_REASON"},
        {"command detail name 33", command_status_detail_name, 33, "COMMAND_STATUS_DETAIL_DISCARDED_AT_RESTART"},
        {"command detail name 34", command_status_detail_name, 34, "Unknown Command Status Detail Code"},
        {"command detail message -1", command_status_detail_message, -1, "Unknown Command Status Detail Code"},
        {"command detail message 0", command_status_detail_message, 0, "No method output found."},
        {"command detail message 32", command_status_detail_message, 32, "Rebooted but RebootReason was wrong."},
        {"command detail message 34", command_status_detail_message, 34, "Unknown Command Status Detail Code"},
        {"twin name -3", twin_status_name, -3, "Unknown Twin Status Code"},
        {"twin name -2", twin_status_name, -2, "TWIN_STATUS_SUCCESS"},
        {"twin name 1", twin_status_name, 1, "TWIN_STATUS_PARTIAL"},
        {"twin name 2", twin_status_name, 2, "Unknown Twin Status Code"},
        {"twin message -3", twin_status_message, -3, "Unknown Twin Status Code"},
        {"twin message -2", twin_status_message, -2, "Client processed the twin desired."},
        {"twin message 1", twin_status_message, 1, "Client partially processed twin desired."},
        {"twin message 2", twin_status_message, 2, "Unknown Twin Status Code"},
        {"twin detail name -1", twin_status_detail_name, -1, "Unknown Twin Status Detail Code"},
        {"twin detail name 0", twin_status_detail_name, 0, "TWIN_STATUS_DETAIL_NULL_VALUE"},
        {"twin detail name 15", twin_status_detail_name, 15, "TWIN_STATUS_DETAIL_FOTA_PARSE_FAIL"},
        {"twin detail name 16", twin_status_detail_name, 16, "Unknown Twin Status Detail Code"},
        {"twin detail message -1", twin_status_detail_message, -1, "Unknown Twin Status Detail Code"},
        {"twin detail message 0", twin_status_detail_message, 0, "Null value- no action taken."},
        {"twin detail message 15", twin_status_detail_message, 15, "Failed to parse fota status object."},
        {"twin detail message 16", twin_status_detail_message, 16, "Unknown Twin Status Detail Code"},
        {"fota name -3", fota_status_name, -3, "Unknown Fota Status Code"},
        {"fota name -2", fota_status_name, -2, "FOTA_STATUS_REJECTED"},
        {"fota name 3", fota_status_name, 3, "FOTA_STATUS_IN_PROGRESS"},
        {"fota name 4", fota_status_name, 4, "Unknown Fota Status Code"},
        {"fota message -3", fota_status_message, -3, "Unknown Fota Status Code"},
        {"fota message -2", fota_status_message, -2, "Fota job was rejected."},
        {"fota message 3", fota_status_message, 3, "Fota job execution in progress."},
        {"fota message 4", fota_status_message, 4, "Unknown Fota Status Code"},
        {"fota detail name -1", fota_status_detail_name, -1, "Unknown Fota Status Detail Code"},
        {"fota detail name 0", fota_status_detail_name, 0, "FOTA_STATUS_DETAIL_CHECK_DOC"},
        {"fota detail name 82", fota_status_detail_name, 82, "FOTA_STATUS_DETAIL_CERT_PACKAGE_URL"},
        {"fota detail name 83", fota_status_detail_name, 83, "FOTA_STATUS_DETAIL_DISCARDED_AT_RESTART"},
        {"fota detail name 84", fota_status_detail_name, 84, "Unknown Fota Status Detail Code"},
        {"fota detail message -1", fota_status_detail_message, -1, "Unknown Fota Status Detail Code"},
        {"fota detail message 0", fota_status_detail_message, 0, "Checking job document."},
        {"fota detail message 82", fota_status_detail_message, 82, "Curl reports bad url for cert."},
        {"fota detail message 84", fota_status_detail_message, 84, "Unknown Fota Status Detail Code"},
        {"far below", twin_status_detail_name, INT32_MIN, "Unknown Twin Status Detail Code"},
        {"far above", command_status_name, INT32_MAX, "Unknown Command Status Code"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.lookup(c.code), c.expected);
    }
}

// Rows inside the tables whose texts the replies carry, including the odd ones ("NT", a message
// without a full stop, the twin's success at -2).
TEST(StatusVocabulary, TextsInsideTheTables)
{
    const Lookup_Case cases[] = {
        {"received", command_status_name, 1, "COMMAND_STATUS_RECEIVED"},
        {"success message", command_status_message, 0, "Command completed successfully."},
        {"none", command_status_detail_name, 17, "COMMAND_STATUS_DETAIL_NONE"},
        {"none message", command_status_detail_message, 17, "NT"},
        {"argument failed", command_status_detail_message, 14, "Failed to get argument from observer."},
        {"thread response", command_status_detail_message, 12, "Bad return value from thread"},
        {"duplicate", command_status_detail_name, 31, "COMMAND_STATUS_DETAIL_DUPLICATE_UUID"},
        {"duplicate message", command_status_detail_message, 31, "Duplicate message_UUID. Already in queue."},
        {"twin fail", twin_status_name, -1, "TWIN_STATUS_FAIL"},
        {"twin rejected", twin_status_message, 0, "Client rejected the twin update."},
        {"twin none", twin_status_detail_name, 10, "TWIN_STATUS_DETAIL_NONE"},
        {"twin none message", twin_status_detail_message, 10, "NT"},
        {"no version", twin_status_detail_message, 4, "Invalid desired object- no version."},
        {"inferior", twin_status_detail_name, 6, "TWIN_STATUS_DETAIL_INFERIOR_VERSION"},
        {"empty payload", twin_status_detail_message, 14, "Desired document empty."},
        {"accepted", fota_status_name, 1, "FOTA_STATUS_ACCEPTED"},
        {"accepted message", fota_status_message, 1, "Fota job accepted for processing."},
        {"files array", fota_status_detail_message, 7, "Files array missing or invalid"},
        {"verify function", fota_status_detail_name, 45, "FOTA_STATUS_DETAIL_PKG_SIGNATURE_VERIFY_FUNCTION_INIT_FAIL"},
        {"verify final", fota_status_detail_message, 50,
         "Verify signature- Error EVP_DigestVerifyFinal: Signature could not be verified."},
        {"unzip file", fota_status_detail_message, 56, "Uncompressing payload. File"},
        {"locked", fota_status_detail_name, 75, "FOTA_STATUS_DETAIL_FOTA_LOCKED"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.lookup(c.code), c.expected);
    }
}

// The enumerators carry the codes themselves, never the row's position.
TEST(StatusVocabulary, EnumeratorsAreTheCodes)
{
    EXPECT_EQ(COMMAND_STATUS_FAILURE, -1);
    EXPECT_EQ(COMMAND_STATUS_WAIT, 2);
    EXPECT_EQ(COMMAND_STATUS_DETAIL_NONE, 17);
    EXPECT_EQ(TWIN_STATUS_SUCCESS, -2);
    EXPECT_EQ(TWIN_STATUS_PARTIAL, 1);
    EXPECT_EQ(TWIN_STATUS_DETAIL_EMPTY_PAYLOAD, 14);
    EXPECT_EQ(FOTA_STATUS_REJECTED, -2);
    EXPECT_EQ(FOTA_STATUS_ACCEPTED, 1);
    EXPECT_EQ(FOTA_STATUS_DETAIL_CERT_PACKAGE_URL, 82);
    EXPECT_EQ(twin_status_name(TWIN_STATUS_SUCCESS), "TWIN_STATUS_SUCCESS");
    EXPECT_EQ(fota_status_name(FOTA_STATUS_REJECTED), "FOTA_STATUS_REJECTED");
}

// Every table holds exactly its codes, each once, running without gaps from its first code, and
// every listed code has a name of its family and a message; the names are unique across all.
TEST(StatusVocabulary, EveryTableIsCompleteAndItsRowsAreFoundByCode)
{
    const struct {
        Status_Family family;
        int32_t first;
        size_t count;
        const char *prefix;
        Lookup name;
        Lookup message;
    } tables[] = {
        {STATUS_FAMILY_COMMAND, -1, 4, "COMMAND_STATUS_", command_status_name, command_status_message},
        {STATUS_FAMILY_COMMAND_DETAIL, 0, 34, "COMMAND_STATUS_DETAIL_", command_status_detail_name,
         command_status_detail_message},
        {STATUS_FAMILY_TWIN, -2, 4, "TWIN_STATUS_", twin_status_name, twin_status_message},
        {STATUS_FAMILY_TWIN_DETAIL, 0, 16, "TWIN_STATUS_DETAIL_", twin_status_detail_name, twin_status_detail_message},
        {STATUS_FAMILY_FOTA, -2, 6, "FOTA_STATUS_", fota_status_name, fota_status_message},
        {STATUS_FAMILY_FOTA_DETAIL, 0, 84, "FOTA_STATUS_DETAIL_", fota_status_detail_name, fota_status_detail_message},
    };
    std::set<std::string> names;
    for (const auto &t : tables) {
        SCOPED_TRACE(t.prefix);
        const Status_Vocabulary &v = status_vocabulary(t.family);
        ASSERT_EQ(v.count, t.count);
        for (size_t i = 0; i < v.count; i++) {
            const int32_t code = t.first + static_cast<int32_t>(i);
            EXPECT_EQ(v.rows[i].code, code);
            EXPECT_EQ(t.name(code), v.rows[i].name);
            EXPECT_EQ(t.message(code), v.rows[i].message);
            EXPECT_EQ(std::string(v.rows[i].name).rfind(t.prefix, 0), 0u) << v.rows[i].name;
            EXPECT_NE(std::string(v.rows[i].message), "");
            EXPECT_TRUE(names.insert(v.rows[i].name).second) << v.rows[i].name;
        }
        EXPECT_EQ(t.name(t.first - 1), v.miss_text);
        EXPECT_EQ(t.message(t.first + static_cast<int32_t>(t.count)), v.miss_text);
    }
}

} // namespace
