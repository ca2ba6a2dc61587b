// The fake cloud's web server over TLS with its test CA, asked by our HTTPS client: what a client
// that trusts the CA gets, and the ways a client must refuse the server (another CA, a name the
// certificate does not carry, plain HTTP to the TLS port), and the body limit at its boundary.
#include "https_request.h"
#include "https_server.h"
#include "test_ca.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

Http_Response echo(const Http_Request &request)
{
    Http_Response response;
    response.status = request.path == "/missing" ? 404 : 200;
    response.headers = {{"Retry-After", "3"}, {"Content-Type", "text/plain"}};
    response.body = request.method + " " + request.path + " a=" + (request.query.count("a") ? request.query.at("a") : "") +
                    " x-test=" + request.header("x-test") + " body=" + request.body;
    return response;
}

} // namespace

TEST(HttpsServer, AClientOfTheTestCaIsAnsweredAndOthersRefuseTheServer)
{
    TempBoardRoot root;
    Test_Ca ca(root.path("/tmp/ca"));
    Test_Ca other(root.path("/tmp/other"), "other");
    Https_Server server(echo, nullptr, 0);
    const Tls_Identity identity = ca.issue_server();
    Https_Server tls(echo, &identity, 16);
    const std::string base = tls.base_url();
    EXPECT_EQ(base, "https://127.0.0.1:" + std::to_string(tls.port()));
    struct stat key_file{};
    ASSERT_EQ(stat(root.path("/tmp/ca/ca.key").c_str(), &key_file), 0);
    EXPECT_EQ(key_file.st_mode & 0777, 0600u);

    struct Case {
        const char *name;
        std::string method;
        std::string url;
        std::string body;
        std::string ca_file;
        int status;
        std::string answer;
        bool refused;
    };
    const std::string port = std::to_string(tls.port());
    const Case cases[] = {
        {"PUT with query, header and body", "PUT", base + "/scope/register?a=b%20c", "0123456789abcdef",
         ca.certificate_file(), 200, "PUT /scope/register a=b c x-test=yes body=0123456789abcdef", false},
        {"GET by the other loopback name", "GET", "https://localhost:" + port + "/x", "", ca.certificate_file(), 200,
         "GET /x a= x-test=yes body=", false},
        {"status of the handler", "GET", base + "/missing", "", ca.certificate_file(), 404, "", false},
        {"one byte above the body limit", "PUT", base + "/", "0123456789abcdefX", ca.certificate_file(), 413, "",
         false},
        {"a client of another CA", "GET", base + "/x", "", other.certificate_file(), 0, "", true},
        {"the system's CAs", "GET", base + "/x", "", "/nonexistent-ca.pem", 0, "", true},
        {"an http URL", "GET", "http://127.0.0.1:" + port + "/x", "", ca.certificate_file(), 0, "",
         true},
        {"HTTPS to the plain server", "GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/x", "",
         ca.certificate_file(), 0, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Https_Call call;
        call.method = c.method;
        call.url = c.url;
        call.body = c.body;
        call.ca_file = c.ca_file;
        call.headers = {"X-Test: yes"};
        call.time_limit_ms = 10000;
        const Https_Answer answer = https_Request(call);
        EXPECT_EQ(answer.status, c.status) << answer.error;
        if (c.refused) {
            EXPECT_FALSE(answer.error.empty());
        } else if (c.status == 200) {
            EXPECT_EQ(answer.body, c.answer);
            EXPECT_EQ(answer.headers.at("retry-after"), "3");
        }
    }
}

TEST(HttpsServer, ACertificateThatDoesNotNameTheHostIsRefused)
{
    TempBoardRoot root;
    Test_Ca ca(root.path("/tmp/ca"));
    // The CA's own certificate and key as a server's identity: it chains to the CA but names no
    // loopback host.
    Tls_Identity unnamed;
    unnamed.certificate_pem = ca.certificate_pem();
    unnamed.key_pem = root.read("/tmp/ca/ca.key");
    Https_Server tls(echo, &unnamed);
    Https_Call call;
    call.url = tls.base_url() + "/x";
    call.ca_file = ca.certificate_file();
    const Https_Answer answer = https_Request(call);
    EXPECT_EQ(answer.status, 0);
    EXPECT_NE(answer.error.find("127.0.0.1"), std::string::npos) << answer.error;
}

TEST(HttpsServer, AnAnswerCutShortEndsTheTransferWithWhatWasSent)
{
    TempBoardRoot root;
    Test_Ca ca(root.path("/tmp/ca"));
    const Tls_Identity identity = ca.issue_server();
    const std::string whole(20000, 'w');
    Https_Server tls(
        [&](const Http_Request &) {
            Http_Response response;
            response.body = whole;
            response.cut_after = 5000;
            return response;
        },
        &identity);
    Https_Call call;
    call.url = tls.base_url() + "/cut";
    call.ca_file = ca.certificate_file();
    const Https_Answer answer = https_Request(call);
    EXPECT_EQ(answer.status, 0); // announced 20000 bytes, the connection ended after 5000
    EXPECT_FALSE(answer.error.empty());
}
