// The head of an HTTPS answer, line by line as libcurl hands it over. (Requests themselves are
// tested against the fake cloud's service in prov_device_client_test.cpp.)
#include "https_request.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

TEST(HttpsHeaderLine, TheHeadReadLineByLine)
{
    using Headers = std::map<std::string, std::string>;
    const struct {
        const char *name;
        std::vector<std::string> lines;
        Headers headers;
    } cases[] = {
        {"names in lower case, values without the blanks around them",
         {"HTTP/1.1 202 Accepted\r\n", "Retry-After: 3\r\n", "Content-Type:\t application/json \t\r\n", "\r\n"},
         {{"retry-after", "3"}, {"content-type", "application/json"}}},
        {"an empty value",
         {"HTTP/1.1 200 OK\r\n", "X-Empty:\r\n", "X-Blank:  \r\n"},
         {{"x-empty", ""}, {"x-blank", ""}}},
        {"the last of a name wins", {"Retry-After: 3\r\n", "retry-after: 5\r\n"}, {{"retry-after", "5"}}},
        {"a colon in the value", {"Location: https://host:443/x\r\n"}, {{"location", "https://host:443/x"}}},
        {"a line without a colon is passed over", {"garbage\r\n", "\r\n"}, {}},
        {"blanks inside a value stay", {"Retry-After: 5 5\n"}, {{"retry-after", "5 5"}}},
        {"a second answer's head starts again",
         {"HTTP/1.1 100 Continue\r\n", "X-First: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "Retry-After: 1\r\n"},
         {{"retry-after", "1"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Headers headers;
        for (const std::string &line : c.lines) {
            https_Header_Line(line, &headers);
        }
        EXPECT_EQ(headers, c.headers);
    }
}

// URL signatures in a text (curl's error text names URLs at times) are masked, whatever surrounds
// them; a "sig=" inside another word is no signature.
TEST(HttpsMaskSignatures, EverySignatureItemIsHidden)
{
    const struct {
        const char *text;
        const char *masked;
    } cases[] = {
        {"", ""},
        {"Could not resolve host: files.example", "Could not resolve host: files.example"},
        {"https://a.example/f?sv=2&sig=AbC%2Bd%3D&se=9", "https://a.example/f?sv=2&sig=<hidden>&se=9"},
        {"https://a.example/f?sig=AbC&x=1 and https://b/g?sig=XyZ", "https://a.example/f?sig=<hidden>&x=1 and https://b/g?sig=<hidden>"},
        {"sig=first", "sig=<hidden>"},
        {"URL 'https://a/f?sig=q' refused", "URL 'https://a/f?sig=<hidden>' refused"},
        {"\"https://a/f?sig=q\"", "\"https://a/f?sig=<hidden>\""},
        {"https://a/f?sig=", "https://a/f?sig=<hidden>"},
        {"design=1&resig=2", "design=1&resig=2"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(https_Mask_Signatures(c.text), c.masked) << c.text;
    }
}

} // namespace
