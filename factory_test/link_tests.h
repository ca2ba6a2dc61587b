// The factory tests of the board's links: an "AT" exchange with the cellular modem on its AT
// channel and a loopback on the RS-232 port (one serial exchange routine for both), traffic on the
// CAN bus, the USB device port enumerated by a host, and the wifi module coming up. Each test is a
// Menu node whose run prints one result on standard output after its prefix: "OK" only on an
// answer compared with what was expected (the loopback's bytes equal to those sent, the modem's
// "OK", a frame from another node, the controller "configured", wlan0 not "down"), otherwise
// "ERROR: <reason>" or "TIMEOUT: <reason>", with the first error line of an outside tool that
// failed; the USB test prints "<name>=FAILED: <reason>" (board_io.h) when the gadget cannot be
// given its backing file or bound, without waiting for a host.
//
// The serial exchange opens its device (a board path), retrying for 3 s, takes it exclusively, sets
// it raw at the line's speed (a file or a device that takes no line settings is no port), throws
// away the input already waiting (tcflush: bytes from before the request are no answer to it),
// writes the text and collects what comes back until the reply is complete or 10 s have passed,
// and then whatever follows within 100 ms of quiet line; a port that turns readable but gives an
// empty read (the device went away) ends the exchange as a failure. The CAN test takes its socket from can_test_socket: on the board
// a raw SocketCAN socket bound to can0, in tests one end of a socket pair. The USB test makes the
// gadget's mass-storage unit a fresh 1 MiB file of zero bytes and waits 10 s for a host to
// configure the controller the gadget is bound to. Waits and sleeps go through the clock seam
// (board_io's wait_readable); commands through the command runner, each ended after 10 s.
// Single-threaded.
#pragma once

#include "menu.h"

#include <string>
#include <termios.h>

// "Modem responds: " and "OK" when the modem answers "AT\r" on "/dev/pts/0" at 921600 bit/s with
// an "OK" line (its echo before it allowed) within 10 s; "ERROR: <reason>" for a refusal ("ERROR",
// "+CME ERROR: ..."), anything else, silence or a port that is none.
class MenuModemTest : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// "Loopback test: " and "OK" when the ten bytes of the pattern ("OK", then 0x55 0xAA 0x00 0xFF CR
// LF XON XOFF) sent on "/dev/ttyS4" at 19200 bit/s come back the same within 10 s, and nothing
// after them; "ERROR: <reason>" otherwise ("nothing came back within 10 s", "only 2 of the 10
// bytes sent came back within 10 s", "20 bytes came back for the 10 sent: ...", "the bytes that
// came back differ from those sent: ...").
class MenuRs232Read : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// "Read CAN bus: " and "OK" when another node sends a frame on can0 (125000 bit/s) within 3 s and
// one whole frame is taken from the socket;
// "TIMEOUT: <reason>" or "ERROR: <reason>", with ip's errors, when not.
class MenuCanbusRead : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// "USB test: " and "OK" when a host configures the gadget within 10 s, once every write of the
// binding was taken, "TIMEOUT: <reason>" naming the state last seen when not; the failure line
// when the binding fails.
class MenuUsbTest : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// "Wifi responds: " and "OK" when wlan0's state is not "down" after powering the wifi module and
// loading its driver; "ERROR: <reason>", with the tools' errors, when it is or cannot be read.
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

// Empties the device's input (a board path), sends the text on it at the speed and collects the
// reply (up to 1023 bytes, zero bytes included) until complete(text, reply) holds, and then what
// follows within 100 ms: 0 when it did within 10 s, 1 when the time passed first (the reply holds
// what came), -1 with *failure saying why when the device did not open in 4 tries 1 s apart, takes
// no line settings or no flush, the text was not written whole, the wait failed or the port gave
// an empty read.
int serial_exchange(const std::string &device, speed_t speed, const std::string &text,
                    bool (*complete)(const std::string &sent, const std::string &reply), std::string *reply,
                    std::string *failure);

// The CAN test's socket: open_can0_socket on the board; tests put their own here. -1: none.
extern int (*can_test_socket)();

// A raw CAN socket bound to can0, made as the machine application's SocketCAN driver makes its
// own: -1 when there is no CAN protocol, no can0 or the bind fails.
int open_can0_socket();
