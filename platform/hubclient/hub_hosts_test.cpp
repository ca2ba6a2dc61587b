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

// The HTTPS endpoint of a service: its "https://" line, else the "https://*" line, else the name on
// port 443; always TLS, with the system's CAs when the line names none. MQTT lines never answer for
// HTTPS, nor HTTPS lines for MQTT.
TEST(HubHosts, HttpsLines)
{
    TempBoardRoot root;
    root.write("/etc/hubclient/hosts", "* 127.0.0.1 1883\n"
                                       "https://prov.example 127.0.0.1 4431 /etc/hubclient/ca.pem\n"
                                       "https://plain.example 127.0.0.1 4432\n"
                                       "https://* 127.0.0.2 4433 /etc/hubclient/other.pem\n");
    const struct {
        const char *name;
        const char *address;
        int port;
        std::string ca;
    } cases[] = {
        {"prov.example", "127.0.0.1", 4431, root.path("/etc/hubclient/ca.pem")},
        {"plain.example", "127.0.0.1", 4432, ""},
        {"other.example", "127.0.0.2", 4433, root.path("/etc/hubclient/other.pem")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Hub_Endpoint endpoint = hub_Resolve_Https(c.name);
        EXPECT_EQ(endpoint.address, c.address);
        EXPECT_EQ(endpoint.port, c.port);
        EXPECT_TRUE(endpoint.tls);
        EXPECT_EQ(endpoint.ca_file, c.ca);
    }
    EXPECT_EQ(hub_Resolve("prov.example").port, 1883) << "an MQTT name takes no HTTPS line";
    root.write("/etc/hubclient/hosts", "* 127.0.0.1 1883\n");
    const Hub_Endpoint unmapped = hub_Resolve_Https("global.azure-devices-provisioning.net");
    EXPECT_EQ(unmapped.address, "global.azure-devices-provisioning.net");
    EXPECT_EQ(unmapped.port, 443);
    EXPECT_TRUE(unmapped.tls);
    EXPECT_EQ(unmapped.ca_file, "");
}

} // namespace
