// What the provisioning client makes of each answer of the provisioning service: the answers the
// service's documents show, the ways an answer can be wrong, and the limits of the names it
// assigns and of its Retry-After.
#include "prov_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The text must end in the closing brace of the object, because assigned_with_tpm inserts its
// member just before the last character. Its own "status" lies inside the registration state and
// is not the one that prov_Read_Answer branches on, which stands a level higher in the reply.
const char *const ASSIGNED_STATE = R"({"registrationId":"9tq4xg5kw1v3w2oa6mbpqr7hdzcyjn0sfl8e3atgu4ikbmxw5nrq",)"
                                   R"("createdDateTimeUtc":"2026-12-15T09:41:12.3456789Z",)"
                                   R"("assignedHub":"vorlund-hub.azure-devices.net","deviceId":"SC2-4711",)"
                                   R"("status":"assigned","substatus":"initialAssignment"})";

// A retry_after of "-" means that the answer has no such header at all. That keeps the empty
// string free for a header that is present but empty, a separate case in the Retry-After table.
Https_Answer answer(int status, const std::string &body, const std::string &retry_after = "-")
{
    Https_Answer made;
    made.status = status;
    made.body = body;
    made.headers["content-type"] = "application/json; charset=utf-8";
    if (retry_after != "-") {
        made.headers["retry-after"] = retry_after;
    }
    return made;
}

// An "assigned" answer naming the hub and the device id.
Https_Answer assigned(const std::string &hub, const std::string &device_id)
{
    return answer(200, R"({"operationId":"op-7","status":"assigned","registrationState":{"assignedHub":)" + hub +
                           R"(,"deviceId":)" + device_id + "}}");
}

// An "assigned" answer whose registration state carries this "tpm" (JSON text).
Https_Answer assigned_with_tpm(const std::string &tpm)
{
    std::string state = ASSIGNED_STATE;
    // Inserting at size - 1 puts the member before the closing brace: a state ending in
    // "initialAssignment"} with tpm "null" ends in "initialAssignment","tpm":null} and stays valid
    // JSON. The leading comma relies on the state already having members.
    state.insert(state.size() - 1, R"(,"tpm":)" + tpm);
    return answer(200, R"({"operationId":"op-7","status":"assigned","registrationState":)" + state + "}");
}

// Flattens a step into one line of text, so that a table row can state its whole expectation as a
// string. For the three kinds that go on, only the fields that kind uses are shown; a finished
// step shows the name of its result and what came with it.
std::string describe(const Prov_Step &step)
{
    switch (step.kind) {
    case Prov_Step::PROV_ASK_AGAIN:
        return "again after " + std::to_string(step.wait_ms);
    case Prov_Step::PROV_TAKE_KEY:
        return "take key " + step.wrapped_key + " named " + step.key_name;
    case Prov_Step::PROV_POLL:
        return "poll " + step.operation_id + " after " + std::to_string(step.wait_ms);
    case Prov_Step::PROV_DONE:
        break;
    }
    // Hub and device id are shown only with OK, but a hub key is shown whenever there is one, so a
    // failed result that still carried a key would no longer match its row. The parentheses are
    // needed because + binds tighter than the conditional operator.
    return std::string(PROV_DEVICE_RESULTStrings(step.result)) +
           (step.result == PROV_DEVICE_RESULT_OK ? " " + step.hub + " " + step.device_id : "") +
           (step.hub_key.empty() ? "" : " with hub key " + step.hub_key);
}

// One row for each way through prov_Read_Answer, with near misses beside the good answers. The
// same challenge body appears with signed_request false, where the key is taken, and true, where
// the result is unauthorized. The key "QUJDRA==" stands for the bytes ABCD; "QUJDRB==" differs
// only in the unused low bits of its last character and must be refused. The key with a NUL inside
// would pass as the valid "QUJD" before it if the text were handed to the decoder unchecked.
TEST(ProvAnswer, EachAnswerGivesItsStep)
{
    const struct {
        const char *name;
        Https_Answer answer;
        // Decides the outcome only for a 401; for the other statuses prov_Read_Answer does not
        // look at it.
        bool signed_request;
        // The text describe gives for the expected step. Waits are in milliseconds, so a
        // Retry-After of "12" reads "again after 12000", and a row without the header shows the
        // default 2000.
        std::string step;
    } cases[] = {
        {"no answer", answer(0, ""), false, "again after 2000"},
        {"throttled", answer(429, R"({"errorCode":429001,"message":"Operations are being throttled."})", "12"),
         true, "again after 12000"},
        {"unavailable", answer(503, ""), false, "again after 2000"},
        {"the challenge", answer(401, R"({"authenticationKey":"QUJDRA==","keyName":"registration"})"), false,
         "take key ABCD named registration"},
        {"a challenge under another key name", answer(401, R"({"authenticationKey":"QUJDRA==","keyName":"enr-7"})"),
         false, "take key ABCD named enr-7"},
        {"a challenge without a key name", answer(401, R"({"authenticationKey":"QUJDRA=="})"), false,
         "take key ABCD named registration"},
        {"a key name that is no text", answer(401, R"({"authenticationKey":"QUJDRA==","keyName":7})"), false,
         "PROV_DEVICE_RESULT_PARSING"},
        {"an empty key name", answer(401, R"({"authenticationKey":"QUJDRA==","keyName":""})"), false,
         "PROV_DEVICE_RESULT_PARSING"},
        {"a key name of 128 characters",
         answer(401, R"({"authenticationKey":"QUJDRA==","keyName":")" + std::string(128, 'k') + "\"}"), false,
         "take key ABCD named " + std::string(128, 'k')},
        {"a key name of 129 characters",
         answer(401, R"({"authenticationKey":"QUJDRA==","keyName":")" + std::string(129, 'k') + "\"}"), false,
         "PROV_DEVICE_RESULT_PARSING"},
        {"a challenge without a key", answer(401, R"({"errorCode":401002,"message":"unauthorized"})"), false,
         "PROV_DEVICE_RESULT_UNAUTHORIZED"},
        {"a 401 without a body", answer(401, ""), false, "PROV_DEVICE_RESULT_UNAUTHORIZED"},
        {"a key that is no text", answer(401, R"({"authenticationKey":7})"), false, "PROV_DEVICE_RESULT_PARSING"},
        {"an empty key", answer(401, R"({"authenticationKey":""})"), false, "PROV_DEVICE_RESULT_PARSING"},
        {"a key that is not base64", answer(401, R"({"authenticationKey":"QUJ*RA=="})"), false,
         "PROV_DEVICE_RESULT_PARSING"},
        {"a key cut short by a NUL", answer(401, R"({"authenticationKey":"QUJD\u0000QUJD"})"), false,
         "PROV_DEVICE_RESULT_PARSING"},
        {"a key with bits beyond its bytes", answer(401, R"({"authenticationKey":"QUJDRB=="})"), false,
         "PROV_DEVICE_RESULT_PARSING"},
        {"a 401 to the signed request", answer(401, R"({"authenticationKey":"QUJDRA=="})"), true,
         "PROV_DEVICE_RESULT_UNAUTHORIZED"},
        {"forbidden", answer(403, ""), false, "PROV_DEVICE_RESULT_UNAUTHORIZED"},
        {"not found", answer(404, R"({"errorCode":404201,"message":"Unknown operation."})"), true,
         "PROV_DEVICE_RESULT_ERROR"},
        {"a bad request", answer(400, R"({"errorCode":400004})"), false, "PROV_DEVICE_RESULT_ERROR"},
        {"a redirection", answer(302, ""), false, "PROV_DEVICE_RESULT_ERROR"},
        {"assigning", answer(202, R"({"operationId":"4.d0a6.42d7-4c78","status":"assigning"})", "3"), true,
         "poll 4.d0a6.42d7-4c78 after 3000"},
        {"assigning without a retry-after", answer(200, R"({"operationId":"op-1","status":"assigning"})"), true,
         "poll op-1 after 2000"},
        {"assigning without an operation", answer(202, R"({"status":"assigning"})"), true,
         "PROV_DEVICE_RESULT_PARSING"},
        {"an empty operation", answer(202, R"({"operationId":"","status":"assigning"})"), true,
         "PROV_DEVICE_RESULT_PARSING"},
        {"an operation that is no text", answer(202, R"({"operationId":5,"status":"assigning"})"), true,
         "PROV_DEVICE_RESULT_PARSING"},
        {"assigned", answer(200, std::string(R"({"operationId":"op-7","status":"assigned","registrationState":)") +
                                     ASSIGNED_STATE + "}"),
         true, "PROV_DEVICE_RESULT_OK vorlund-hub.azure-devices.net SC2-4711"},
        {"assigned with a hub key", assigned_with_tpm(R"({"authenticationKey":"SFVCSw=="})"), true,
         "PROV_DEVICE_RESULT_OK vorlund-hub.azure-devices.net SC2-4711 with hub key HUBK"},
        {"assigned with a TPM but no hub key", assigned_with_tpm("{}"), true,
         "PROV_DEVICE_RESULT_OK vorlund-hub.azure-devices.net SC2-4711"},
        {"assigned with a null TPM", assigned_with_tpm("null"), true,
         "PROV_DEVICE_RESULT_OK vorlund-hub.azure-devices.net SC2-4711"},
        {"assigned with a null hub key", assigned_with_tpm(R"({"authenticationKey":null})"), true,
         "PROV_DEVICE_RESULT_OK vorlund-hub.azure-devices.net SC2-4711"},
        {"assigned with a TPM that is no object", assigned_with_tpm(R"("SFVCSw==")"), true,
         "PROV_DEVICE_RESULT_PARSING"},
        {"assigned with an empty hub key", assigned_with_tpm(R"({"authenticationKey":""})"), true,
         "PROV_DEVICE_RESULT_PARSING"},
        {"assigned with a hub key that is not base64", assigned_with_tpm(R"({"authenticationKey":"SFVC*w=="})"), true,
         "PROV_DEVICE_RESULT_PARSING"},
        {"assigned with a hub key that is no text", assigned_with_tpm(R"({"authenticationKey":[1]})"), true,
         "PROV_DEVICE_RESULT_PARSING"},
        {"assigned without a state", answer(200, R"({"operationId":"op-7","status":"assigned"})"), true,
         "PROV_DEVICE_RESULT_PARSING"},
        {"assigned without a hub", answer(200, R"({"status":"assigned","registrationState":{"deviceId":"SC2-4711"}})"),
         true, "PROV_DEVICE_RESULT_HUB_NOT_SPECIFIED"},
        {"assigned to an empty hub", assigned(R"("")", R"("SC2-4711")"), true, "PROV_DEVICE_RESULT_HUB_NOT_SPECIFIED"},
        {"assigned without a device", answer(200, R"({"status":"assigned","registrationState":{"assignedHub":"h"}})"),
         true, "PROV_DEVICE_RESULT_PARSING"},
        {"failed", answer(200, R"({"operationId":"op-7","status":"failed","registrationState":{"status":"failed",)"
                               R"("errorCode":400207,"errorMessage":"Custom allocation failed"}})"),
         true, "PROV_DEVICE_RESULT_ERROR"},
        {"disabled", answer(200, R"({"operationId":"op-7","status":"disabled"})"), true,
         "PROV_DEVICE_RESULT_DISABLED"},
        {"a status in other letters", answer(200, R"({"status":"Assigned"})"), true, "PROV_DEVICE_RESULT_ERROR"},
        {"a status that is no text", answer(200, R"({"status":1})"), true, "PROV_DEVICE_RESULT_PARSING"},
        {"no JSON", answer(200, "<html>busy</html>"), true, "PROV_DEVICE_RESULT_PARSING"},
        {"a JSON array", answer(202, R"(["assigning"])"), true, "PROV_DEVICE_RESULT_PARSING"},
        {"a number beyond double", answer(200, R"({"status":"assigned","x":1e999})"), true,
         "PROV_DEVICE_RESULT_PARSING"},
    };
    for (const auto &c : cases) {
        // The rows share one assertion, so the trace is what names the failing one. EXPECT lets
        // the remaining rows run after a failure.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(prov_Read_Answer(c.answer, c.signed_request)), c.step);
    }
}

// The service's Retry-After is delay seconds: digits only, here at most an hour.
TEST(ProvAnswer, RetryAfterIsWholeSecondsUpToAnHour)
{
    // The rows sit on both sides of each rule: "3600" is taken and "3601" falls back to 2000,
    // while "0003600" shows that the limit is on the value and not on the number of digits. "+5",
    // "5 " and a vertical tab before the 5 are forms a lenient number parser might accept. The
    // twenty nines would overflow 64 bits if they were summed before the limit was checked; the
    // reader gives up at the fourth, 9999.
    const struct {
        const char *header;
        int64_t wait_ms;
    } cases[] = {
        {"-", 2000},         {"", 2000},         {"0", 0},         {"1", 1000},
        {"3600", 3600000},   {"3601", 2000},     {"0003600", 3600000}, {"+5", 2000},
        {"-1", 2000},        {"5.5", 2000},      {"5 ", 2000},     {"\v5", 2000},
        {"99999999999999999999", 2000},          {"Wed, 21 Oct 2026 07:28:00 GMT", 2000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        // The status and the empty body play no part here, as the function reads only the headers.
        EXPECT_EQ(prov_Retry_After_ms(answer(503, "", c.header)), c.wait_ms);
        // The same header again through a whole answer, to show that a poll step gets its wait by
        // the same rule, including 0 for an immediate poll.
        const Prov_Step poll = prov_Read_Answer(answer(202, R"({"operationId":"op","status":"assigning"})", c.header),
                                                true);
        EXPECT_EQ(poll.wait_ms, c.wait_ms);
    }
}

// The names an assignment gives are taken only in the hub's own forms.
TEST(ProvAnswer, AssignedNamesHaveTheHubsForms)
{
    const std::string label63(63, 'h');
    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253. The last
    // label is kept short of 63 so that the row adding one more "n" makes a valid label of 62, and
    // only the limit on the whole name can refuse it.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'n');
    // Each refused row spoils one name and keeps the other valid ("h" or "d"), so the refusal can
    // come only from the name under test. The 64-character label sits in a name of 68 for the same
    // reason, far below the limit for the whole.
    const struct {
        const char *name;
        std::string hub;       // JSON text
        std::string device_id; // JSON text
        // False expects PARSING in particular. An empty hub has a result of its own and is
        // therefore in the first table, not here.
        bool taken;
    } cases[] = {
        {"the usual names", R"("vorlund-hub.azure-devices.net")", R"("SC2-4711")", true},
        {"every character of a device id", R"("h")",
         R"("azAZ09-:.+%_#*?!(),=@;$'")", true},
        {"a device id of 128", R"("h")", "\"" + std::string(128, 'd') + "\"", true},
        {"a device id of 129", R"("h")", "\"" + std::string(129, 'd') + "\"", false},
        {"an empty device id", R"("h")", R"("")", false},
        {"a slash in a device id", R"("h")", R"("SC2/4711")", false},
        {"a line end in a device id", R"("h")", R"("SC2-4711\nforged log line")", false},
        {"a NUL in a device id", R"("h")", R"("SC2\u00004711")", false},
        {"a blank in a device id", R"("h")", R"("SC2 4711")", false},
        {"a letter beyond ASCII", R"("h")", R"("SC2-\u00e9")", false},
        {"a label of 63", "\"" + label63 + ".net\"", R"("d")", true},
        {"a label of 64", "\"" + label63 + "h.net\"", R"("d")", false},
        {"a name of 253", "\"" + name253 + "\"", R"("d")", true},
        {"a name of 254", "\"" + name253 + "n\"", R"("d")", false},
        {"an equals sign", R"("vorlun=-hub.azure-devices.net")", R"("d")", false},
        {"a hyphen first", R"("-hub.net")", R"("d")", false},
        {"a hyphen last in a label", R"("hub-.net")", R"("d")", false},
        {"an empty label", R"("hub..net")", R"("d")", false},
        {"a dot last", R"("hub.net.")", R"("d")", false},
        {"a port", R"("hub.net:443")", R"("d")", false},
        {"a path", R"("hub.net/x")", R"("d")", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Prov_Step step = prov_Read_Answer(assigned(c.hub, c.device_id), true);
        // Without a finished step the result field would hold just its default, so the checks
        // below would mean nothing; ASSERT ends the test at that row.
        ASSERT_EQ(step.kind, Prov_Step::PROV_DONE);
        EXPECT_EQ(step.result, c.taken ? PROV_DEVICE_RESULT_OK : PROV_DEVICE_RESULT_PARSING);
        // A refusal must leave both names empty, including the one that was valid, so that no
        // half-checked assignment reaches the caller.
        EXPECT_EQ(step.hub.empty(), !c.taken);
        EXPECT_EQ(step.device_id.empty(), !c.taken);
    }
}

} // namespace
