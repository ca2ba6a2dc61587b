// The service tool's side of the USB link for a host run: usbhost <board-folder> <command>
// (the board folder of tools/run is build/run/board). It borrows the board's cable from usbcable,
// sends the command's records and prints what comes back (system-information replies decoded, with
// their bytes).
#include "usbhost.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <iostream>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// Each wait is a deadline in milliseconds for one answer. When it passes, the command prints that
// no answer came and the program ends with status 1.
const int LINK_WAIT_MS = 2000;
// The channel waits for the CAN start-up grace and answers in 1000 ms; a node's answer that takes
// longer (its request waited behind the board's set-up of the nodes) comes on its own later.
const int PARAM_WAIT_MS = 10000;
const int TAG_WAIT_MS = 3000;
// Shared by two uses: send stops listening once nothing has arrived for this long, and the console
// takes the same silence as the end of an answer.
const int QUIET_MS = 500;
const int FIRMWARE_WAIT_MS = 10000;          // a data command waits for the board's firmware mode
const int VERDICT_WAIT_MS = 30 * 60 * 1000;  // a root file system is formatted and extracted first
const int SYSINFO_WAIT_MS = 5000; // the board answers every 100 ms; a node's reads take longer
// Commands and objects that run an outside program (a certificate request, a wifi scan, a ping
// with its 5 s deadline) answer when it ends.
const int COMMAND_WAIT_MS = 30000;

// The return value serves as the exit status, so callers write return usage(). Status 2 marks bad
// arguments or an unreadable file, 1 a missing or failed answer, and 0 success.
int usage()
{
    std::fprintf(stderr,
                 "usage: usbhost <board-folder> <command>\n"
                 "  open | close                       open or close the link (open lists the channels)\n"
                 "  send <channel> <byte>...           one record (bytes in decimal or 0x..), then what comes back\n"
                 "  param get <id>                     a parameter by id (ids 500..2499 are the nodes': their\n"
                 "                                     answer may come after the board's 1 s timeout and is\n"
                 "                                     awaited up to 10 s; \"busy\": the node still answers an\n"
                 "                                     earlier request, ask again)\n"
                 "  param set <id> <value>             typed by the board's parameter: a switch true or false\n"
                 "                                     (1, 0) as one byte, a number as 32 bits, a text as text;\n"
                 "                                     for a node's id a number as 32 bits, other text as text\n"
                 "  param set-text <id> <text>         the value as text, whatever the parameter holds\n"
                 "  tag read <tag> [slot byte]         a drive tag\n"
                 "  tag write <tag> <value> [slot byte]\n"
                 "  tag error                          the drive's error code\n"
                 "  console                            typed lines go to the console; its output is shown\n"
                 "                                     (piped lines one at a time, each after the prompt)\n"
                 "                                     (on a terminal keys go as typed; Ctrl-D ends)\n"
                 "  sysinfo serial | modules           the machine's serial number, its modules\n"
                 "  sysinfo module|version|items <id>  a module's information, version line (1 only) or item ids\n"
                 "  command <id> <action> [a1..a4]     a remote command with up to four 32-bit arguments\n"
                 "  object <id>                        a data object, its fields decoded\n"
                 "  firmware node <id> <file> [sum]    a firmware file to a CAN node (checked by CRC, or by sum)\n"
                 "  firmware rootfs <file>             a root file system archive (.tar.gz) to the board\n"
                 "  storage expose|release <partition> a partition as USB mass storage (0 boot, 1 media)\n");
    return 2;
}

// Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, but a leading zero means
// octal, so "010" gives 8. The whole text must be a number: "12x" is refused because end stops at
// the x.
bool number_of(const std::string &text, long long *value)
{
    // strtoll would accept an empty text as 0, with end already at the terminating zero, so it is
    // refused here.
    if (text.empty()) {
        return false;
    }
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    char *end = nullptr;
    *value = std::strtoll(text.c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == '\0';
}

// Serves for every bounded number here, not just for bytes: ids, tags and 32-bit arguments pass
// their own limits, both inclusive. *value may be written even when the result is false, so
// callers use it after a true result.
bool byte_of(const std::string &text, long long low, long long high, long long *value)
{
    return number_of(text, value) && *value >= low && *value <= high;
}

std::string hex(const uint8_t *bytes, size_t count)
{
    std::string text;
    // Room for a space, two digits and the terminating zero. The first byte goes without the
    // space, so {1, 160} gives "01 A0".
    char one[4];
    for (size_t i = 0; i < count; i++) {
        std::snprintf(one, sizeof one, "%s%02X", i ? " " : "", bytes[i]);
        text += one;
    }
    return text;
}

void print_record(const UsbHost::Record &r)
{
    // Trailing zeros are treated as the record's padding and left out, so a payload whose real
    // data ends in zeros prints shorter than it was. The limit of 2 keeps the channel and one
    // payload byte: a record of channel 8 with nothing but zeros prints as "channel 8: 00".
    size_t used = r.size();
    while (used > 2 && r[used - 1] == 0) {
        used--;
    }
    std::printf("channel %u: %s\n", r[0], hex(r.data() + 1, used - 1).c_str());
}

// A value as the board or a node gives it, without knowing its type: printable bytes as text,
// else one, two or four bytes as a number (four as a signed 32-bit number, as the parameter store
// keeps its integers), else text with escapes. The bytes are always printed beside it.
std::string value_text(const std::vector<uint8_t> &value)
{
    // An empty value counts as not printable, but no number case matches a size of 0, so it ends
    // as a pair of quotes with nothing between them.
    bool printable = !value.empty();
    for (uint8_t byte : value) {
        printable = printable && byte >= 0x20 && byte < 0x7F;
    }
    char text[64];
    if (!printable && (value.size() == 1 || value.size() == 2)) {
        // Little-endian: {0x2C, 0x01} gives 0x2C + 0x01 * 256 = 300. The text test comes first, so
        // a number whose bytes all happen to be printable shows as text: the single byte 0x31
        // prints as "1" in quotes, not as 49.
        std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(value[0] | (value.size() == 2 ? value[1] << 8 : 0)));
        return text;
    }
    if (!printable && value.size() == 4) {
        // The top byte is widened to unsigned before the shift, since a byte of 0x80 or more
        // shifted by 24 would not fit a signed int. Four bytes of 0xFF print as -1.
        int32_t number = static_cast<int32_t>(value[0] | value[1] << 8 | value[2] << 16 |
                                              static_cast<uint32_t>(value[3]) << 24);
        std::snprintf(text, sizeof text, "%d", number);
        return text;
    }
    std::string quoted = "\"";
    for (uint8_t byte : value) {
        // The quote and the backslash are escaped although they are printable, so that the closing
        // quote and the \x escapes stay unambiguous. A quote inside the value prints as \x22.
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            quoted += static_cast<char>(byte);
        } else {
            std::snprintf(text, sizeof text, "\\x%02X", byte);
            quoted += text;
        }
    }
    return quoted + "\"";
}

int print_param(uint32_t id, const UsbHost::Param_Reply &reply)
{
    // A failure is reported under the id that was asked for, a value under the id the reply
    // carries. Both lines start with the number, so the output of get and set reads alike.
    if (reply.status != 0) {
        std::printf("%u: status %d, %s\n", id, reply.status, usbhost_Param_Status_Text(reply.status));
        return 1;
    }
    std::printf("%u = %s (%zu bytes: %s)\n", reply.id, value_text(reply.value).c_str(), reply.value.size(),
                hex(reply.value.data(), reply.value.size()).c_str());
    return 0;
}

int run_param(UsbHost &host, const std::vector<std::string> &args)
{
    long long id = 0;
    // The id may be any unsigned 32-bit number. Whether the board or a node has such a parameter
    // is left to the answer's status.
    if (args.size() < 2 || !byte_of(args[1], 0, 0xFFFFFFFFll, &id)) {
        return usage();
    }
    UsbHost::Param_Reply reply;
    bool answered = false;
    if (args[0] == "get" && args.size() == 2) {
        answered = host.param_get(static_cast<uint32_t>(id), &reply, PARAM_WAIT_MS);
    } else if ((args[0] == "set" || args[0] == "set-text") && args.size() == 3) {
        // Starts as the plain bytes of the typed text, which is what set-text sends. For set,
        // param_value encodes the text by the parameter's kind, and a value it refuses ends the
        // command before anything is sent.
        std::vector<uint8_t> value(args[2].begin(), args[2].end());
        std::string error;
        if (args[0] == "set" && !UsbHost::param_value(static_cast<uint32_t>(id), args[2], &value, &error)) {
            std::fprintf(stderr, "usbhost: %s\n", error.c_str());
            return 2;
        }
        // 108 is two records of 54 value bytes, the most that a set carries. The test follows the
        // encoding because it counts the bytes to be sent, not the characters typed.
        if (value.size() > 108) {
            std::fprintf(stderr, "usbhost: a value holds at most 108 bytes\n");
            return 2;
        }
        answered = host.param_set(static_cast<uint32_t>(id), value, &reply, PARAM_WAIT_MS);
    } else {
        return usage();
    }
    if (!answered) {
        std::printf("%lld: no answer\n", id);
        return 1;
    }
    return print_param(static_cast<uint32_t>(id), reply);
}

int run_tag(UsbHost &host, const std::vector<std::string> &args)
{
    UsbHost::Tag_Reply reply;
    // The slot byte stays 0 when it is not given. The conditions below parse the numbers as they
    // test them, so a number out of range makes its branch fail and ends in the usage text with
    // nothing sent.
    long long tag = 0, value = 0, slot = 0;
    bool answered = false;
    if (args.size() == 1 && args[0] == "error") {
        answered = host.tag_error(&reply, TAG_WAIT_MS);
    } else if (args.size() >= 2 && args.size() <= 3 && args[0] == "read" && byte_of(args[1], 0, 0xFFFF, &tag) &&
               (args.size() == 2 || byte_of(args[2], 0, 255, &slot))) {
        answered = host.tag_read(static_cast<uint16_t>(tag), static_cast<uint8_t>(slot), &reply, TAG_WAIT_MS);
    } else if (args.size() >= 3 && args.size() <= 4 && args[0] == "write" && byte_of(args[1], 0, 0xFFFF, &tag) &&
               byte_of(args[2], 0, 0xFFFF, &value) && (args.size() == 3 || byte_of(args[3], 0, 255, &slot))) {
        answered = host.tag_write(static_cast<uint16_t>(tag), static_cast<uint16_t>(value),
                                  static_cast<uint8_t>(slot), &reply, TAG_WAIT_MS);
    } else {
        return usage();
    }
    if (!answered) {
        std::printf("no answer\n");
        return 1;
    }
    std::printf("tag %u = %u (%s)\n", reply.tag, reply.value, reply.status == 1 ? "done" : "failed");
    // An answer with the failed status still prints its tag and value, but the exit status is 1,
    // so a script can tell it from a success.
    return reply.status == 1 ? 0 : 1;
}

int run_link(UsbHost &host, bool open)
{
    if (!open) {
        return host.link_close() ? 0 : 1;
    }
    UsbHost::Record reply;
    if (!host.link_open(&reply, LINK_WAIT_MS)) {
        std::printf("no answer\n");
        return 1;
    }
    // 0xFF in the first payload byte marks the error reply, which carries a channel and a code in
    // place of the channel list. It has to be told apart before reply[2] is read as a count.
    if (reply[1] == 0xFF) {
        std::printf("error on channel %u: code %u\n", reply[3], reply[4]);
        return 1;
    }
    std::string channels;
    // The count comes from the board, so the loop also stops at the end of the record. With the
    // list starting at byte 3, at most 61 channels fit in 64 bytes.
    for (int i = 0; i < reply[2] && 3 + i < static_cast<int>(reply.size()); i++) {
        channels += " " + std::to_string(reply[3 + i]);
    }
    std::printf("link open, channels:%s\n", channels.c_str());
    return 0;
}

int run_send(UsbHost &host, const std::vector<std::string> &args)
{
    long long channel = 0;
    // One argument for the channel and up to 63 payload bytes fill the 64-byte record exactly.
    if (args.empty() || !byte_of(args[0], 0, 255, &channel) || args.size() > 64) {
        return usage();
    }
    std::vector<uint8_t> payload;
    for (size_t i = 1; i < args.size(); i++) {
        long long byte = 0;
        if (!byte_of(args[i], 0, 255, &byte)) {
            return usage();
        }
        payload.push_back(static_cast<uint8_t>(byte));
    }
    if (!host.send(UsbHost::record(static_cast<uint8_t>(channel), payload))) {
        return 1;
    }
    // The records are printed whatever their channel, since the answer to a hand-made record is
    // not known beforehand. Hearing nothing is no failure: the status is 0 once the record has
    // been sent.
    for (const UsbHost::Record &r : host.receive_all(QUIET_MS)) {
        print_record(r);
    }
    return 0;
}

const char *firmware_status_text(int status)
{
    switch (status) {
    case 0x01: return "done";
    case 0x20: return "refused";
    case 0x80: return "failed";
    default: return "no answer";
    }
}

int run_firmware(UsbHost &host, const std::vector<std::string> &args)
{
    // The image's target, check and file type follow from the form of the command, and file_at
    // remembers which argument names the file. Node ids start at 2 because 1 is the board, which
    // the rootfs form addresses.
    UsbHost::Firmware_Image image;
    long long node = 0;
    size_t file_at = 0;
    if (args.size() >= 3 && args.size() <= 4 && args[0] == "node" && byte_of(args[1], 2, 127, &node) &&
        (args.size() == 3 || args[3] == "sum")) {
        image.target = static_cast<uint8_t>(node);
        image.check_kind = args.size() == 4 ? 1 : 2;
        image.file_type = 2;
        file_at = 2;
    } else if (args.size() == 2 && args[0] == "rootfs") {
        image.target = 1;
        image.check_kind = 2;
        image.file_type = 3;
        file_at = 1;
    } else {
        return usage();
    }
    std::ifstream file(args[file_at], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "usbhost: cannot read %s\n", args[file_at].c_str());
        return 2;
    }
    // The whole file is held in memory before the transfer starts, because the check value is
    // computed over all its bytes.
    image.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    UsbHost::Firmware_Reply reply;
    bool answered = host.firmware_send(image, &reply, FIRMWARE_WAIT_MS, VERDICT_WAIT_MS);
    std::string who = image.target == 1 ? "board" : "node " + std::to_string(image.target);
    // The check value is computed again for display, so the line can be compared with a value
    // obtained elsewhere even when the transfer failed.
    std::printf("%s: %zu bytes, %s 0x%04X: %s\n", who.c_str(), image.bytes.size(),
                image.check_kind == 1 ? "sum" : "crc", UsbHost::firmware_check(image.check_kind, image.bytes),
                answered ? firmware_status_text(reply.status) : "no answer");
    // Command 3 is the end of block, the step that carries the verdict. Another number means the
    // transfer ended at an earlier step, and it is printed to show which one. Success therefore
    // needs both command 3 and status 0x01.
    if (answered && reply.command != 3) {
        std::printf("(the board answered command %d)\n", reply.command);
    }
    return answered && reply.command == 3 && reply.status == 0x01 ? 0 : 1;
}

int run_storage(UsbHost &host, const std::vector<std::string> &args)
{
    long long partition = 0;
    if (args.size() != 2 || (args[0] != "expose" && args[0] != "release") || !byte_of(args[1], 0, 0xFFFFFFFFll, &partition)) {
        return usage();
    }
    UsbHost::Firmware_Reply reply;
    // The target is fixed to 1, the board itself. The usage text names partitions 0 and 1, but any
    // 32-bit index is passed on and the board's answer decides.
    bool answered = host.storage(1, args[0] == "expose" ? 1 : 2, static_cast<uint32_t>(partition), &reply, FIRMWARE_WAIT_MS);
    std::printf("storage %s %lld: %s\n", args[0].c_str(), partition,
                answered ? firmware_status_text(reply.status) : "no answer");
    return answered && reply.status == 0x01 ? 0 : 1;
}

// A text field of a reply: up to its width, ending at its first zero.
std::string field_text(const uint8_t *bytes, size_t width)
{
    size_t length = 0;
    while (length < width && bytes[length] != 0) {
        length++;
    }
    return std::string(reinterpret_cast<const char *>(bytes), length);
}

// A reply of the system-information channel, decoded; its bytes follow on their own line.
int print_sysinfo(const UsbHost::Record &r)
{
    // Offsets in the cases below count from the payload, so p[0] is the record's byte 1 and the
    // last valid index is p[62].
    const uint8_t *p = r.data() + 1; // the payload
    int status = 0;
    switch (p[0]) {
    case 2:
        std::printf("%s\n", p[2] == 1 ? "no data" : p[2] == 32 ? "unrecognised request" : "status reply");
        status = 1;
        break;
    case 3:
        std::printf("serial: \"%s\"\n", field_text(p + 3, 21).c_str());
        break;
    case 10: {
        std::string modules;
        // The module ids occupy p[4] to p[33], so at most 30 are printed even when the count byte
        // p[3] says more.
        for (int i = 0; i < p[3] && 4 + i < 34; i++) {
            modules += " " + std::to_string(p[4 + i]);
        }
        std::printf("modules:%s\n", modules.c_str());
        break;
    }
    case 11:
        // The name is read from p[31] to p[57] and the serial number from p[16] to p[30].
        // field_text stops at the width, so a field that fills its space without a closing zero
        // does not run into the next one.
        std::printf("module %u \"%s\"%s: software %u.%u, hardware %u.%u, serial \"%s\"\n", p[3],
                    field_text(p + 31, 27).c_str(), (p[2] & 1) ? " (offline)" : "", p[4], p[5], p[6], p[7],
                    field_text(p + 16, 15).c_str());
        break;
    case 12:
        std::printf("version: %s", field_text(p + 3, 57).c_str());
        break;
    case 21: {
        std::string items;
        // Each item id takes two bytes, low byte first, from p[5] on. The limit tests the high
        // byte's index: item 27 ends at p[60] and is the last one taken, so at most 28 are
        // printed.
        for (int i = 0; i < p[4] && 5 + 2 * i + 1 < 61; i++) {
            items += " " + std::to_string(p[5 + 2 * i] | p[6 + 2 * i] << 8);
        }
        std::printf("items of module %u:%s\n", p[3], items.c_str());
        break;
    }
    default:
        // An unknown reply code is not decoded, but its bytes are still printed below, and the
        // status reports it as a failure.
        status = 1;
        break;
    }
    print_record(r);
    return status;
}

int run_sysinfo(UsbHost &host, const std::vector<std::string> &args)
{
    const struct {
        const char *name;
        uint8_t code;
        bool module;
    } requests[] = {
        {"serial", 3, false}, {"modules", 10, false}, {"module", 11, true}, {"version", 12, true}, {"items", 21, true},
    };
    // The first word picks the row. The row's module flag decides whether exactly one more
    // argument is required or none, and without it the argument byte is sent as 0. A name that
    // matches no row, or no name at all, falls through to the usage text.
    for (const auto &request : requests) {
        if (args.empty() || args[0] != request.name) {
            continue;
        }
        long long module = 0;
        if (args.size() != (request.module ? 2u : 1u) || (request.module && !byte_of(args[1], 0, 255, &module))) {
            return usage();
        }
        UsbHost::Record reply;
        if (!host.sysinfo(request.code, static_cast<uint8_t>(module), &reply, SYSINFO_WAIT_MS)) {
            std::printf("no answer\n");
            return 1;
        }
        return print_sysinfo(reply);
    }
    return usage();
}

int run_command(UsbHost &host, const std::vector<std::string> &args)
{
    long long id = 0, action = 0;
    if (args.size() < 2 || args.size() > 6 || !byte_of(args[0], 0, 0xFFFF, &id) || !byte_of(args[1], 0, 255, &action)) {
        return usage();
    }
    std::vector<int32_t> arguments;
    for (size_t i = 2; i < args.size(); i++) {
        long long value = 0;
        // Takes both the signed and the unsigned reading of 32 bits. 4294967295 and -1 both become
        // the argument -1, because the cast through uint32_t keeps the low 32 bits.
        if (!byte_of(args[i], INT32_MIN, UINT32_MAX, &value)) {
            return usage();
        }
        arguments.push_back(static_cast<int32_t>(static_cast<uint32_t>(value)));
    }
    UsbHost::Record reply;
    if (!host.command(static_cast<uint16_t>(id), static_cast<uint8_t>(action), arguments, &reply, COMMAND_WAIT_MS)) {
        std::printf("no answer\n");
        return 1;
    }
    // Byte 0 is the channel and the payload begins {0, 5, status}, which puts the status at byte
    // 3.
    const int status = reply[3];
    std::printf("command %lld action %lld: %s (status %d)\n", id, action, UsbHost::command_status_text(status), status);
    return status == 0 ? 0 : 1;
}

int run_object(UsbHost &host, const std::vector<std::string> &args)
{
    long long id = 0;
    if (args.size() != 1 || !byte_of(args[0], 0, 0xFFFF, &id)) {
        return usage();
    }
    UsbHost::Record reply;
    if (!host.object(static_cast<uint16_t>(id), &reply, COMMAND_WAIT_MS)) {
        std::printf("no answer\n");
        return 1;
    }
    std::printf("%s", UsbHost::object_text(reply).c_str());
    print_record(reply);
    return 0;
}

// The terminal's settings while the console mode has it, restored at every end.
termios saved_terminal;
// Set while saved_terminal holds settings that still have to be put back. Signal handlers read and
// clear it, hence the volatile sig_atomic_t.
volatile sig_atomic_t terminal_saved = 0;

// Runs both from the signal handler and at normal exit. Clearing the flag makes a second call do
// nothing, and without a saved terminal, as with piped input, it changes nothing.
void restore_terminal()
{
    if (terminal_saved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
        terminal_saved = 0;
    }
}

void end_on_signal(int)
{
    restore_terminal();
    // _exit skips the exit handlers and the flushing of stdio, which must not run inside a signal
    // handler. That is why the terminal is restored by a direct call first. The status is 0, as
    // Ctrl-C is an ordinary way out of the console.
    _exit(0);
}

// Keys go to the board as they are typed: no line editing and no echo of the terminal's own (the
// console echoes), Enter as the carriage return the console ends a line with, Ctrl-C still a
// signal.
bool raw_terminal()
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
        return false;
    }
    termios raw = saved_terminal;
    // Without ICANON the keys arrive one by one, and Ctrl-D comes as the byte 0x04 instead of
    // ending the input, which run_console relies on. ISIG is left set, so Ctrl-C still raises
    // SIGINT.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | IEXTEN));
    // ICRNL would turn Enter's carriage return into a line feed, and IXON would keep Ctrl-S and
    // Ctrl-Q from the board.
    raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IXON));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // The flag and the handlers are in place before the settings change, so a signal that arrives
    // in between still leaves the terminal as it was found.
    terminal_saved = 1;
    std::signal(SIGINT, end_on_signal);
    std::signal(SIGTERM, end_on_signal);
    std::signal(SIGHUP, end_on_signal);
    std::atexit(restore_terminal);
    return tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

// The console's text for the terminal: an echoed erase (backspace or delete) wipes the character
// before the cursor.
void show_console_text(const std::string &text, bool terminal)
{
    for (char c : text) {
        // A terminal's own backspace just moves the cursor. Stepping back, writing a space and
        // stepping back again removes the character from view. Output to a file or pipe keeps the
        // bytes as they came.
        if (terminal && (c == '\b' || c == 127)) {
            std::fputs("\b \b", stdout);
        } else {
            std::fputc(c, stdout);
        }
    }
}

// Typed lines (a pipe or a file) go to the console line by line, each ended by a carriage return,
// the next only once the console has answered with its prompt (or has been quiet for 500 ms: a
// paged help listing waits for Enter without one), so the board never gets lines faster than it
// answers them; on a terminal every key goes as typed, and Ctrl-D ends the mode.
int run_console(UsbHost &host)
{
    const bool terminal = raw_terminal();
    const bool terminal_output = isatty(STDOUT_FILENO);
    std::string typed;
    std::deque<std::string> lines; // piped lines not sent yet
    bool answer_awaited = false;    // a piped line was sent; its prompt has not come
    std::string since_sent;         // the console's text since then
    bool input_open = true;
    for (;;) {
        // One piped line is sent per round. Clearing since_sent here matters: the prompt that
        // ended the previous answer would otherwise be taken as the answer to this line.
        if (!answer_awaited && !lines.empty()) {
            host.console_send(lines.front() + "\r"); // the console ends a line at a carriage return
            lines.pop_front();
            answer_awaited = true;
            since_sent.clear();
        }
        // poll ignores an entry whose descriptor is -1, so input that has ended no longer wakes
        // the loop.
        pollfd fds[2] = {{host.fd(), POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
        // Waits without limit while there is input to come and no answer is due. Otherwise silence
        // means something, either the end of an answer or the end of the session, and the wait is
        // limited.
        int ready = poll(fds, 2, input_open && !answer_awaited ? -1 : QUIET_MS);
        if (ready == 0) {
            if (!answer_awaited && lines.empty()) {
                return 0; // the input has ended and the console is quiet
            }
            // The console went quiet without a prompt, so the next line may go. With no lines left
            // and the input closed, one more quiet period ends the loop.
            answer_awaited = false;
            continue;
        }
        if (ready < 0 && errno != EINTR) {
            return 1;
        }
        UsbHost::Record r;
        // Takes every record that has arrived, not just one. A single read may bring in several,
        // and those already held in host would not make poll report the descriptor again.
        while (host.receive(&r, 0)) {
            if (r[0] == 8) {
                std::string text = UsbHost::console_text(r);
                show_console_text(text, terminal_output);
                since_sent += text;
                // The prompt is matched at the end of the text gathered since the line was sent,
                // not within one record, so it is also found when "\r\n" ends one record and ">"
                // begins the next.
                const std::string prompt = "\r\n>";
                if (since_sent.size() >= prompt.size() &&
                    since_sent.compare(since_sent.size() - prompt.size(), prompt.size(), prompt) == 0) {
                    answer_awaited = false;
                }
            } else {
                // Records of other channels are shown as bytes among the console's text, so
                // nothing the board sends meanwhile is lost from view.
                print_record(r);
            }
        }
        // Keys are echoed by the board, and neither an echo nor a prompt ends in a newline, so
        // without the flush a buffered stdout would hold them back.
        std::fflush(stdout);
        // POLLHUP counts as well, because a closed pipe may report it without POLLIN. The read
        // then returns 0 and marks the input as ended.
        if (input_open && (fds[1].revents & (POLLIN | POLLHUP))) {
            char chunk[256];
            ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                input_open = false;
                continue;
            }
            if (terminal) {
                std::string keys(chunk, static_cast<size_t>(n));
                // Keys typed before the Ctrl-D in the same chunk are still sent and those after it
                // dropped. The loop then goes on until the console has been quiet, so the last
                // answer is shown.
                size_t end = keys.find('\x04');
                if (end != std::string::npos) {
                    keys.erase(end);
                    input_open = false;
                }
                if (!keys.empty()) {
                    host.console_send(keys);
                }
                continue;
            }
            // A chunk may end in the middle of a line or hold several. The unfinished part stays
            // in typed until its newline comes, and complete lines queue up without that newline.
            typed.append(chunk, static_cast<size_t>(n));
            size_t end;
            while ((end = typed.find('\n')) != std::string::npos) {
                lines.push_back(typed.substr(0, end));
                typed.erase(0, end + 1);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        return usage();
    }
    // Holds what follows the command word, so args[0] in the run functions is the first argument
    // after it. With argc at 3 the range is empty.
    std::vector<std::string> args(argv + 3, argv + argc);
    std::string command = argv[2];
    std::string error;
    // The cable is held until main returns, so one run of the program is one borrowing and another
    // borrower waits meanwhile.
    std::unique_ptr<UsbHost> host = UsbHost::borrow(argv[1], &error);
    if (!host) {
        std::fprintf(stderr, "usbhost: %s\n", error.c_str());
        return 1;
    }
    // Open, close and console take no arguments. With extra ones they match no branch and reach
    // the usage text at the end, as an unknown command does.
    if ((command == "open" || command == "close") && args.empty()) {
        return run_link(*host, command == "open");
    }
    if (command == "send") {
        return run_send(*host, args);
    }
    if (command == "param") {
        return run_param(*host, args);
    }
    if (command == "tag") {
        return run_tag(*host, args);
    }
    if (command == "sysinfo") {
        return run_sysinfo(*host, args);
    }
    if (command == "command") {
        return run_command(*host, args);
    }
    if (command == "object") {
        return run_object(*host, args);
    }
    if (command == "console" && args.empty()) {
        return run_console(*host);
    }
    if (command == "firmware") {
        return run_firmware(*host, args);
    }
    if (command == "storage") {
        return run_storage(*host, args);
    }
    return usage();
}
