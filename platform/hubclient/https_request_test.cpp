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

} // namespace
