// The menu tree of the factory test tool, as data: the GPIO, ADC and LED tables of the submenus and
// the main menu's entries in their order, walked by build_menu_tree.
#include "chip_tests.h"
#include "display_tests.h"
#include "iotests.h"
#include "link_tests.h"
#include "menu.h"
#include "sensor_tests.h"

namespace {

// The low-side driver outputs, in the order of the "Turn on GPIO" and "Turn off GPIO" menus.
const struct {
    // The label without its verb: the on and off menus each put their own words before it, so this
    // entry shows as "Turn on LSD_ENBL" in one and "Turn off LSD_ENBL" in the other.
    const char *label;
    int gpio;
} gpio_outputs[] = {
    {"LSD_ENBL", 20},   {"LSD_5_DRV", 60},  {"LSD_4_DRV", 69},  {"LSD_3_DRV", 507},
    {"LSD_2_DRV", 506}, {"LSD_1_DRV", 505}, {"LSD_0_DRV", 504},
};

// Unlike the outputs, these rows hold the whole menu text, "Read " included, because only
// gpio_read_menu uses them. The rows' order is the submenu's order.
const struct {
    const char *name;
    int gpio;
} gpio_inputs[] = {
    {"Read CHARGER_PWR_UP", 17},  {"Read KEYSWITCH_PWR_UP", 21}, {"Read SW1_uC", 32},
    {"Read SW2_uC", 33},          {"Read SW3_uC", 34},           {"Read SW4_uC", 35},
    {"Read SW5_uC", 36},          {"Read SW6_uC", 37},           {"Read SW7_uC", 38},
    {"Read SW8_uC", 39},          {"Read BAIL_SWITCH", 48},      {"Read LSD_nFAULT_0_1", 508},
    {"Read LSD_nFAULT_2", 509},   {"Read LSD_nFAULT_3", 510},    {"Read LSD_nFAULT_4", 511},
};

// The channel is the number in the ADC's IIO file name: channel 6 is read from in_voltage6_raw.
const struct {
    const char *name;
    int channel;
} adc_inputs[] = {
    {"Read KEYSWITCH_PWR_MONITOR", 4},
    {"Read CHARGER_PWR_MONITOR", 5},
    {"Read CURRENT_MEAS_OUT", 6},
    {"Read SHUNT_REF_SENSE", 7},
};

// The LED menus count from 1 up to and including this number.
const int MEMBRANE_LEDS = 32;

// The LED that the menu's LED n drives: the keypad's LED names 10 to 16 are wired in reverse
// order to LEDs 16 to 10.
int membrane_led_number(int n)
{
    // Subtracting from 26 mirrors the range 10 to 16 onto itself: 10 gives 16, 13 stays 13 and 16
    // gives 10, while 9 and 17 pass through unchanged.
    return n >= 10 && n <= 16 ? 26 - n : n;
}

// Takes the menu's number, not the result of membrane_led_number: the entry named
// LED10_uC_MEMBRANE drives LED 16.
std::string membrane_led_name(int n)
{
    return "LED" + std::to_string(n) + "_uC_MEMBRANE";
}

// The returned node owns its children, one for each row of gpio_outputs.
std::unique_ptr<Menu> gpio_on_menu(const char *name)
{
    std::unique_ptr<Menu> menu(new MenuItem(name));
    for (const auto &output : gpio_outputs) {
        menu->add(std::unique_ptr<Menu>(new MenuGpioOn("Turn on ", output.label, output.gpio)));
    }
    return menu;
}

// Walks the same table as gpio_on_menu, so an output keeps the same position in both menus and a
// new row appears in both.
std::unique_ptr<Menu> gpio_off_menu(const char *name)
{
    std::unique_ptr<Menu> menu(new MenuItem(name));
    for (const auto &output : gpio_outputs) {
        menu->add(std::unique_ptr<Menu>(new MenuGpioOff("Turn off ", output.label, output.gpio)));
    }
    return menu;
}

std::unique_ptr<Menu> gpio_read_menu(const char *name)
{
    std::unique_ptr<Menu> menu(new MenuItem(name));
    for (const auto &input : gpio_inputs) {
        menu->add(std::unique_ptr<Menu>(new MenuGpioRead(input.name, input.gpio)));
    }
    return menu;
}

std::unique_ptr<Menu> adc_read_menu(const char *name)
{
    std::unique_ptr<Menu> menu(new MenuItem(name));
    for (const auto &input : adc_inputs) {
        menu->add(std::unique_ptr<Menu>(new MenuAdcRead(input.name, input.channel)));
    }
    return menu;
}

std::unique_ptr<Menu> led_on_menu(const char *name)
{
    std::unique_ptr<Menu> menu(new MenuItem(name));
    for (int n = 1; n <= MEMBRANE_LEDS; ++n) {
        // The text keeps the menu's n and only the driven number is mapped. Mapping n before both
        // calls would make the names follow the wiring.
        menu->add(std::unique_ptr<Menu>(
            new MenuMembraneLedOn("Turn on " + membrane_led_name(n), membrane_led_number(n))));
    }
    return menu;
}

std::unique_ptr<Menu> led_off_menu(const char *name)
{
    std::unique_ptr<Menu> menu(new MenuItem(name));
    for (int n = 1; n <= MEMBRANE_LEDS; ++n) {
        // Needs the same mapping as led_on_menu, or an entry here would turn off a different LED
        // from the one its namesake turned on.
        menu->add(std::unique_ptr<Menu>(
            new MenuMembraneLedOff("Turn off " + membrane_led_name(n), membrane_led_number(n))));
    }
    return menu;
}

// Gives an entry without children the same signature as the submenu builders, so both kinds fit
// the make column of main_entries. Node must derive from Menu and be constructible from the name
// alone.
template <class Node> std::unique_ptr<Menu> leaf(const char *name)
{
    return std::unique_ptr<Menu>(new Node(name));
}

// The main menu's entries in order; the telemetry board's four only when it is fitted.
const struct {
    const char *name;
    // Called with the row's own name, which becomes the text of the node it returns; the caller
    // owns that node.
    std::unique_ptr<Menu> (*make)(const char *name);
    bool telemetry_board_only;
} main_entries[] = {
    {"Turn on GPIO", gpio_on_menu, false},
    {"Turn off GPIO", gpio_off_menu, false},
    {"Read GPIO", gpio_read_menu, false},
    {"Read ADC", adc_read_menu, false},
    {"Turn on membrane LED", led_on_menu, false},
    {"Turn off membrane LED", led_off_menu, false},
    {"Read Membrane Key", leaf<MenuMembraneKeyRead>, false},
    {"Set Clock (RTC)", leaf<MenuDateSet>, false},
    {"Read Clock (RTC)", leaf<MenuDateGet>, false},
    {"Test LCD", leaf<MenuLcdTest>, false},
    {"Calibrate Touchscreen", leaf<MenuTsCalibrate>, false},
    {"Test Touchscreen", leaf<MenuTsTest>, false},
    {"Test CAN Bus", leaf<MenuCanbusRead>, false},
    {"Read Revision Numbers", leaf<MenuRevisionRead>, false},
    {"RS-232 Check", leaf<MenuRs232Read>, false},
    {"Potentiometer Test", leaf<MenuPotentiometerTest>, false},
    {"USB Test", leaf<MenuUsbTest>, false},
    {"Flash Test", leaf<MenuFlashTest>, false},
    {"Secure Element Test", leaf<MenuEcc508Test>, false},
    {"TPM Test", leaf<MenuTPMTest>, false},
    {"Read Accelerometer", leaf<MenuAccelRead>, true},
    {"Read IMU", leaf<MenuIMURead>, true},
    {"Test Cellular Modem", leaf<MenuModemTest>, true},
    {"Test Wifi Modem", leaf<MenuWifiTest>, true},
    {"Q", leaf<MenuQuit>, false},
};

} // namespace

// Builds a new tree on each call and hands it to the caller. An entry is chosen by its position
// counted from 1, so leaving out the telemetry rows moves what follows them: Q is 25 with the
// board and 21 without it.
std::unique_ptr<Menu> build_menu_tree(bool telemetry_board)
{
    std::unique_ptr<Menu> root(new MenuItem("Main Menu"));
    for (const auto &entry : main_entries) {
        if (entry.telemetry_board_only && !telemetry_board) {
            continue;
        }
        // A submenu gets its children before it joins the root.
        root->add(entry.make(entry.name));
    }
    return root;
}
