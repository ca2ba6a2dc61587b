// The network manager's composition on a temporary board root beside the machine application's
// real web service: the three pins made outputs before any pass, the manager reading the machine's
// real parameters through its own client, one manager per composition.
#include "network_manager_factory.h"

#include "connectivity_fixtures.h"
#include "mock_ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::NiceMock;

namespace {

TEST(NetworkManagerComposition, BuildsTheGraphOnceWithThePinsAsOutputs)
{
    TempBoardRoot root;
    // The pins' folders as the kernel makes them on export.
    for (const char *pin : {"/sys/class/gpio/gpio28", "/sys/class/gpio/gpio58", "/sys/class/gpio/gpio59"}) {
        make_dirs(root.path(pin));
    }
    Machine_Service service(root);
    NiceMock<Mock_AT_Drv_Iface> at;
    NiceMock<Mock_Settings_Writer_Iface> feed_writer;
    Set_Watchdog watchdog(&feed_writer, "net_mgr");

    Network_Manager_Composition composition(service.address());
    Get_Network_Interactor &manager = composition.make_network_manager(&at, &watchdog);
    EXPECT_EQ(root.read("/sys/class/gpio/export"), "285859");
    for (const char *pin : {"/sys/class/gpio/gpio28", "/sys/class/gpio/gpio58", "/sys/class/gpio/gpio59"}) {
        EXPECT_EQ(root.read(std::string(pin) + "/direction"), "out") << pin;
    }
    EXPECT_EQ(&composition.make_network_manager(&at, &watchdog), &manager);
    EXPECT_FALSE(manager.connected());
    EXPECT_EQ(manager.network_type(), "");

    // The machine's defaults, read through the manager's own client.
    EXPECT_EQ(manager.read_wifi_enabled(), 0);
    EXPECT_EQ(manager.read_cell_enabled(), 1);
    EXPECT_EQ(manager.read_wifi_mode(), 0);
    EXPECT_EQ(manager.read_tx_power(), 18);

    // A second graph has a client of its own.
    Network_Manager_Composition second(service.address());
    second.make_network_manager(&at, &watchdog);
    ASSERT_NE(second.parameters_client(), nullptr);
    EXPECT_NE(second.parameters_client(), composition.parameters_client());
}

} // namespace
