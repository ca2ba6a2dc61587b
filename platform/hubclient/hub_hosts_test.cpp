#include "hub_hosts.h"

#include "boardroot.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Which broker a name means: on the board (no board root) the name itself over TLS on 8883; under
// a board root the map file's line for the name, else its "*" line, else the name.
TEST(HubHosts, MapFileLines)
{
    TempBoardRoot root;
    const std::string map = "# test map\n"
                            "bad.example 127.0.0.1 99999\n"
                            "hub.example 127.0.0.1 18830   # plain\n"
                            "tls.example 127.0.0.2 18831 /etc/hubclient/ca.pem\n"
                            "* 127.0.0.3 18832\n";
    const struct {
        const char *name;
        bool with_file;
        const char *address;
        int port;
        bool tls;
        std::string ca;
    } cases[] = {
        {"hub.example", true, "127.0.0.1", 18830, false, ""},
        {"tls.example", true, "127.0.0.2", 18831, true, root.path("/etc/hubclient/ca.pem")},
        {"other.example", true, "127.0.0.3", 18832, false, ""},
        {"bad.example", true, "127.0.0.3", 18832, false, ""}, // a line with a bad port does not count
        {"hub.example", false, "hub.example", 8883, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.with_file ? " with the file" : " without it"));
        if (c.with_file) {
            root.write("/etc/hubclient/hosts", map);
        } else {
            std::remove(root.path("/etc/hubclient/hosts").c_str());
        }
        const Hub_Endpoint endpoint = hub_Resolve(c.name);
        EXPECT_EQ(endpoint.address, c.address);
        EXPECT_EQ(endpoint.port, c.port);
        EXPECT_EQ(endpoint.tls, c.tls);
        EXPECT_EQ(endpoint.ca_file, c.ca);
    }
}

TEST(HubHosts, OnTheBoardTheNameIsUsedAsItIs)
{
    TempBoardRoot root;
    root.write("/etc/hubclient/hosts", "* 127.0.0.1 1883\n");
    const char *saved = std::getenv("BOARD_ROOT");
    const std::string board_root = saved != nullptr ? saved : "";
    unsetenv("BOARD_ROOT");
    boardroot_Reload();
    const Hub_Endpoint endpoint = hub_Resolve("vorlund-hub.azure-devices.net");
    setenv("BOARD_ROOT", board_root.c_str(), 1);
    boardroot_Reload();
    EXPECT_EQ(endpoint.address, "vorlund-hub.azure-devices.net");
    EXPECT_EQ(endpoint.port, 8883);
    EXPECT_TRUE(endpoint.tls);
    EXPECT_EQ(endpoint.ca_file, "");
}

} // namespace
