// The payload comparison utilities: the diff against a cache (identity members, arrays, changed
// members), the merge-patch cache with its size bounds, JSON equality, the settings-change
// detector, and texts that are not JSON.
#include "payload_compare.h"

#include "testsupport.h"

#include <gtest/gtest.h>

namespace {

TEST(PayloadDiff, DiffTable)
{
    const struct {
        const char *name;
        const char *payload;
        const char *cache;
        int rc;
        const char *out;
    } cases[] = {
        {"identical without identity", R"({"a":1,"b":[1]})", R"({"a":1,"b":[1]})", 0, "null"},
        {"identical with identity", R"({"Serial#":"S","BoardID":"B","CreatedDateTime":"T","a":1})",
         R"({"Serial#":"S","BoardID":"B","CreatedDateTime":"T","a":1})", 0,
         R"({"BoardID":"B","CreatedDateTime":"T","Serial#":"S"})"},
        {"array elements not cached", R"({"a":[1,2,3]})", R"({"a":[2]})", 0, R"({"a":[1,3]})"},
        {"member missing from cache", R"({"a":1,"b":2})", R"({"a":1})", 0, R"({"b":2})"},
        {"changed member", R"({"a":{"x":2}})", R"({"a":{"x":1}})", 0, R"({"a":{"x":2}})"},
        {"numbers by value", R"({"a":1.0})", R"({"a":1})", 0, "null"},
        {"payload not JSON", "{oops", "{}", -1, ""},
        {"cache not JSON", "{}", "{oops", -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Payload_Diff diff;
        std::string out;
        EXPECT_EQ(diff.diff(c.payload, c.cache, out), c.rc);
        EXPECT_EQ(out, c.out);
    }
}

TEST(PayloadDiff, UpdateCache)
{
    LogCapture log;
    Payload_Diff diff;
    std::string update = R"({"a":null,"b":{"c":2}})";
    std::string cache = R"({"a":1,"b":{"d":3}})";
    std::string out;
    EXPECT_EQ(diff.update_cache(update, cache, out), 0);
    EXPECT_EQ(out, R"({"b":{"c":2,"d":3}})");

    // Together more than 100000 bytes.
    std::string half(60000, 'x');
    update = R"({"u":")" + half + R"("})";
    cache = R"({"c":")" + half + R"("})";
    EXPECT_EQ(diff.update_cache(update, cache, out), 0);
    EXPECT_EQ(out, "{}");
    EXPECT_TRUE(log.contains(LOG_DEBUG, "New cache too large, clearing cache. New cache size was <120015>"));

    update = R"({"u":")" + std::string(100000, 'y') + R"("})";
    cache = "{}";
    EXPECT_EQ(diff.update_cache(update, cache, out), 0);
    EXPECT_EQ(update, "{}");
    EXPECT_EQ(out, "{}");

    update = "{oops";
    cache = "{}";
    EXPECT_EQ(diff.update_cache(update, cache, out), -1);
}

TEST(JsonEquality, DocumentsNotTexts)
{
    Json_Equality equality;
    EXPECT_EQ(equality.equal(R"({"a":1,"b":[1,2]})", R"({ "b": [1, 2], "a": 1.0 })"), 1);
    EXPECT_EQ(equality.equal("[1,2]", "[2,1]"), 0);
    EXPECT_EQ(equality.equal("{oops", "{oops"), 0);
}

TEST(SettingChangeInteractor, ChangedOnceThenUnchanged)
{
    struct : Settings_Reader_Iface {
        int read(std::string &out) override
        {
            out = text;
            return rc;
        }
        void set_path(const std::string &) override {}
        std::string text = R"({"General":{"Serial":"SN"}})";
        int rc = 0;
    } reader;
    Json_Equality equality;
    Setting_Change_Interactor detector(&equality, &reader);
    detector.set_last("{}");
    EXPECT_EQ(detector.changed(), 1);
    EXPECT_EQ(detector.changed(), 0);
    reader.text = "not json";
    EXPECT_EQ(detector.changed(), 1);
    reader.rc = -1;
    EXPECT_EQ(detector.changed(), -1);
}

} // namespace
