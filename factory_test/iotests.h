// The factory tests of the board's signals: GPIO outputs and inputs through sysfs GPIO, the ADC
// inputs through IIO, the membrane LEDs through the LED class and the membrane keypad through its
// input event device. Each test is a Menu node whose run drives or reads one signal and prints the
// result on standard output. Every outcome is printed: the value read, or "=OK" after writes that
// were checked (an output is read back), and "<label>=FAILED: <reason>" (board_io.h) when a file is
// missing, a write is refused or the keypad gives nothing; the reason names the board file.
//
// Key records are read as the board's 32-bit kernel writes them: 16 bytes, little-endian, decoded
// field by field (seconds, microseconds, type, code, value), whatever the size of this host's
// struct input_event. Single-threaded; the key test waits for the keypad at most OPERATOR_WAIT_S
// (on the clock seam, board_io.h's wait_readable).
#pragma once

#include "board_io.h"
#include "menu.h"

#include <string>

// Drives a GPIO output to 1 (MenuGpioOn) or 0 (MenuGpioOff), reads the level back and prints
// "<label>=OK", or "<label>=FAILED: <reason>". The node's name is the prefix followed by the label.
class MenuGpioOn : public Menu {
public:
    MenuGpioOn(const std::string &prefix, const std::string &label, int gpio);
    void run() override;
    int gpio;
    std::string label;
};

class MenuGpioOff : public Menu {
public:
    MenuGpioOff(const std::string &prefix, const std::string &label, int gpio);
    void run() override;
    int gpio;
    std::string label;
};

// Reads a GPIO input and prints "Input is HIGH" or "Input is LOW" ("<name>=FAILED: ..." without it).
class MenuGpioRead : public Menu {
public:
    MenuGpioRead(const std::string &name, int gpio);
    void run() override;
    int gpio;
};

// Prints the channel's reading in millivolts, one line for each IIO device (0 to 7) that offers it;
// a failure line for a reading that is no number, and one when no device offers the channel.
class MenuAdcRead : public Menu {
public:
    MenuAdcRead(const std::string &name, int channel);
    void run() override;
    int channel;
};

// Sets a membrane LED to full brightness (255) or off (0); prints "<name>=OK" once the write was
// taken, the failure line otherwise.
class MenuMembraneLedOn : public Menu {
public:
    MenuMembraneLedOn(const std::string &name, int led);
    void run() override;
    int led;
};

class MenuMembraneLedOff : public Menu {
public:
    MenuMembraneLedOff(const std::string &name, int led);
    void run() override;
    int led;
};

// Waits for the keypad and prints the row and column ("2,3") of every key record of one read, "?"
// for a code that is not on the keypad; a failure line when the device does not open, no key comes
// within key_wait_s ("<name>=FAILED: no key within 120 s") or its read gives no whole record.
class MenuMembraneKeyRead : public Menu {
public:
    using Menu::Menu;
    void run() override;
    // How long a key is waited for: the limit of every wait for a person (board_io.h).
    int key_wait_s = OPERATOR_WAIT_S;
};

// The membrane keypad's event device, opened for reading (blocking); -1 when it does not open.
int open_keypad();

// The printed keypad position of a key code: "1,1" to "4,4", "?" for any other code.
const char *keypad_position(unsigned code);
