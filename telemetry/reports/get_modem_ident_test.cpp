// The modem-identity source: the port's document cached and returned, a failure cached as "null"
// and generated as an empty text, a port that hands back something that is not JSON.
#include "get_modem_ident.h"

#include "mock_ports.h"
#include "testsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::_;
using ::testing::Return;

namespace {

TEST(GetModemIdent, RefreshAndGenerate)
{
    const struct {
        const char *name;
        int port_rc;
        const char *port_payload;
        int rc;
        const char *cached;
        const char *generated;
        const char *error;
    } cases[] = {
        {"identity", 0, R"({"Connection":{"ICCID":"8901","IMEI":"8664"}})", 0,
         R"({"Connection":{"ICCID":"8901","IMEI":"8664"}})", R"({"Connection":{"ICCID":"8901","IMEI":"8664"}})", ""},
        {"failed query", -1, "", -1, "null", "", "Modem ident did not return successfully <-1>"},
        {"not JSON", 0, "{oops", -1, "null", "", "Modem ident not JSON <{oops>. Id: 101, At byte: 2, Message: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Mock_Modem_Ident_Iface modem;
        EXPECT_CALL(modem, identify(_)).Times(2).WillRepeatedly([&](Report_Entity &out) {
            if (c.port_rc == 0) {
                out.set_payload(c.port_payload);
            }
            return c.port_rc;
        });
        Get_Modem_Ident source(&modem);
        EXPECT_EQ(source.refresh(), c.rc);
        EXPECT_EQ(source.cached(), c.cached);
        int rc = 99;
        EXPECT_EQ(source.generate(&rc), c.generated);
        EXPECT_EQ(rc, c.rc);
        EXPECT_TRUE(log.contains(LOG_DEBUG, std::string("Modem Ident report <") + c.cached + ">"));
        if (*c.error) {
            bool found = false;
            for (const auto &r : log.records()) {
                found = found || (r.priority == LOG_ERR && r.text.rfind(c.error, 0) == 0);
            }
            EXPECT_TRUE(found) << c.error;
        }
    }
}

} // namespace
