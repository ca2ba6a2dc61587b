// The factory tests of the board's links: an "AT" exchange with the cellular modem on its AT
// channel and a loopback on the RS-232 port (one serial exchange routine for both), traffic on the
// CAN bus, the USB device port enumerated by a host, and the wifi module coming up. Each test is a
// Menu node whose run prints one result on standard output: "OK", "ERROR", "TIMEOUT" or the raw
// reply of the modem or the loopback; the USB test prints "<name>=FAILED: <reason>" (board_io.h)
// when the gadget cannot be given its backing file or bound, without waiting for a host.
//
// The serial exchange opens its device (a board path), retrying for 3 s, takes it exclusively, sets
// it raw at the line's speed, writes the text and takes the first read that brings bytes, within
// 10 s, as the reply; a port that turns readable but gives an empty read (the device went away)
// ends the exchange as a failure. The CAN test takes its socket from can_test_socket: on the board
// a raw SocketCAN socket bound to can0, in tests one end of a socket pair. The USB test makes the
// gadget's mass-storage unit a fresh 1 MiB file of zero bytes and waits 10 s for a host to
// configure the controller the gadget is bound to. Waits and sleeps go through the clock seam
// (board_io's wait_readable); commands through the command runner, their exit status not looked
// at. Single-threaded.
#pragma once

#include "menu.h"

#include <string>
#include <termios.h>

// "Modem responds: " and the modem's reply to "AT\r" on "/dev/pts/0" at 921600 bit/s.
class MenuModemTest : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// "Loopback test: " and what comes back of "OK" sent on "/dev/ttyS4" at 19200 bit/s.
class MenuRs232Read : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// "Read CAN bus: " and whether another node sends a frame on can0 (125000 bit/s) within 3 s.
class MenuCanbusRead : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// "USB test: " and whether a host configures the gadget within 10 s, once every write of the
// binding was taken; the failure line otherwise.
class MenuUsbTest : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// "Wifi responds: " and whether wlan0 is up after powering the wifi module and loading its driver.
class MenuWifiTest : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// Raw 8N1 at the speed, modem lines and flow control off, VMIN 1 and VTIME 1, applied at once: 0,
// or -1 when the attributes cannot be read or set.
int configure_port(int fd, speed_t speed);

// VMIN 0 (1 to block) and VTIME 5 (half a second), applied at once: tcsetattr's result (-1 also
// when the attributes cannot be read).
int set_read_timeout(int fd, bool block);

// Sends the text on the device (a board path) at the speed and waits for the reply: 0 with the
// reply (the first read's bytes, up to 1023 and up to a zero byte), 1 when nothing came within
// 10 s, -1 when the device did not open in 4 tries 1 s apart, the text was not written whole, the
// wait failed or the port gave an empty read.
int serial_exchange(const std::string &device, speed_t speed, const std::string &text, std::string *reply);

// The CAN test's socket: open_can0_socket on the board; tests put their own here. -1: none.
extern int (*can_test_socket)();

// A raw CAN socket bound to can0, made as the machine application's SocketCAN driver makes its
// own: -1 when there is no CAN protocol, no can0 or the bind fails.
int open_can0_socket();
