// Fake keypad and switches of a host run: turns command lines into what the board's keypad driver
// and switch lines would give the machine application. Key commands write input event records
// (the board's 16-byte layout: seconds, microseconds, type, code, value, little-endian), each key
// event followed by its synchronisation record, to the key event device /dev/input/event0; switch
// commands write a level into a switch line's sysfs value file. Both paths go through the board
// root.
//
//   press <key>            the key goes down
//   release <key>          the key comes up
//   tap <key>              down, a pause of tap_ms, up
//   press bail             the bail line reads active (high: the scrub system reads it active high)
//   release bail           the bail line reads released (low)
//   line <switch> <0|1>    any switch line to a level
//
// Keys are named as the input manager's key table names them, with dashes for spaces
// ("one-step", "vac-fan", "preset-1", "pad-change" ...), and a few short names ("vacuum",
// "quiet", "detergent"). Switches: "sw-1", "sw-3", "sw-5", "sw-6", "bail".
//
// Used by the fakekeys program (from a terminal or a script) and by tests; single-threaded,
// nothing kept between calls. A line is written by writing a whole new file and renaming it into
// place, so a reader never sees it half written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One input event record.
std::vector<uint8_t> fakekeys_Record(uint16_t type, uint16_t code, int32_t value);

// The Linux key code of a key name, or -1.
int fakekeys_Key_Code(const std::string &name);

// The GPIO number of a switch name, or -1.
int fakekeys_Switch_Line(const std::string &name);

// Runs one command line: 0, or -1 with the reason in error. Blank lines do nothing.
int fakekeys_Run(const std::string &line, uint32_t tap_ms, std::string *error);
