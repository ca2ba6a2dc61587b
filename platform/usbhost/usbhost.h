// The host side of the USB service link: what a service tool on a host computer does with the
// board's 64-byte HID records, over the controlling side of the pseudo-terminal that stands in for
// the board's HID device (/dev/hidg0 of a fake board).
//
// UsbHost sends records, assembles the byte stream it reads back into whole records (a record that
// arrives in pieces is put together) and speaks the channels: the link (channel 0), parameters by
// id (48), drive tags (49), console text (8), system information (16), remote commands (64), data
// objects (80, decoded by the layouts the board builds its records from, usb_data_layout.h), and
// firmware images and storage requests (32). A receive waits for the board with a deadline and
// keeps the records it passes over for later receives.
//
// In tests the fake board hands its controlling side to UsbHost directly. In a host run the
// program usbcable holds it ("the cable"): usbhost_Lend serves it on the socket
// <board-folder>/dev/hidg0.host to one borrower at a time (UsbHost::borrow) and drops what the
// board sends while nobody holds it, as a host that is not attached would.
//
// Threads: one UsbHost per thread; usbhost_Lend runs on its caller's thread until its stop
// descriptor becomes readable. Nothing is persisted.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class UsbHost {
public:
    typedef std::array<uint8_t, 64> Record;

    struct Param_Reply {
        int status = -1;  // the channel's status code (bits 4..7 of the flags)
        uint32_t id = 0;
        std::vector<uint8_t> value;
        std::vector<Record> records; // the reply's records as they came
    };

    struct Tag_Reply {
        int command = -1;
        int status = -1; // 1 done, 0 failed
        uint16_t tag = 0;
        uint16_t value = 0;
    };

    struct Firmware_Reply {
        int command = -1; // the command the board answered
        int status = -1;  // 0x01 done, 0x20 refused or timed out, 0x80 failed
    };

    struct Firmware_Image {
        uint8_t target = 1;     // the node id; 1 is the board itself
        uint8_t check_kind = 2; // 1 the 16-bit sum of the bytes, 2 the CRC-16/CCITT from 0xFFFF
        uint8_t file_type = 2;  // 1 "HEX", 2 "BIN", 3 "GZ"
        uint32_t image_parameter = 0;
        std::vector<uint8_t> bytes;
    };

    // Speaks on fd, which it does not own.
    explicit UsbHost(int fd);
    ~UsbHost();
    UsbHost(const UsbHost &) = delete;
    UsbHost &operator=(const UsbHost &) = delete;

    // Borrows the cable of a host run's board folder (usbcable); null with the reason in error when
    // nobody lends it within wait_ms. The cable goes back when the object goes.
    static std::unique_ptr<UsbHost> borrow(const std::string &board_folder, std::string *error,
                                           int wait_ms = 5000);

    // A record of the channel whose payload starts with the given bytes, zeros after them.
    static Record record(uint8_t channel, std::initializer_list<uint8_t> payload);
    static Record record(uint8_t channel, const std::vector<uint8_t> &payload);

    // The descriptor it speaks on (to wait for the board beside other input).
    int fd() const { return fd_; }

    bool send(const Record &record);
    // Any bytes, e.g. a record in pieces.
    bool send_bytes(const uint8_t *bytes, size_t count);

    // The next whole record; false when none came within wait_ms (0: only what has arrived).
    bool receive(Record *record, int wait_ms);
    // The next record of the channel; the others are kept for later receives.
    bool receive_on(uint8_t channel, Record *record, int wait_ms);
    // Every record that arrives until none has come for quiet_ms.
    std::vector<Record> receive_all(int quiet_ms);

    // Channel 0: open (the reply, an error reply included) and close (no reply).
    bool link_open(Record *reply, int wait_ms);
    bool link_close();

    // Channel 48. A value up to 54 bytes goes in one record, a longer one (up to 108) in two.
    bool param_get(uint32_t id, Param_Reply *reply, int wait_ms);
    bool param_set(uint32_t id, const std::vector<uint8_t> &value, Param_Reply *reply, int wait_ms);
    // Reads one reply (records A and, when announced, B) of channel 48; failure replies and
    // answers of the given id are taken, answers of other ids are passed over. The board answers
    // status 6 (timeout) when a request forwarded to a node is not answered within 1000 ms, and
    // sends the node's answer on its own when it comes: for an id of a node the answer is awaited
    // until wait_ms has passed, and status 6 is the reply only when it did not come.
    bool param_reply(uint32_t id, Param_Reply *reply, int wait_ms);
    // True for an id that the board forwards to a CAN node (usb_param_ranges.def).
    static bool param_forwarded(uint32_t id);

    // What the board's own parameter of an id holds (its parameter table, parameter_defs.def);
    // PARAM_UNKNOWN for a node's id and for an id that no parameter of the board carries.
    enum Param_Kind { PARAM_UNKNOWN, PARAM_BOOLEAN, PARAM_INTEGER, PARAM_TEXT };
    static Param_Kind param_kind(uint32_t id);
    // The value bytes of a set, from the value as typed, by the id's kind, as the board takes them:
    // a boolean true or false (any letter case), 1 or 0, as one byte; an integer a 32-bit signed
    // number (decimal or 0x..) as four bytes, little-endian; a text or an entry of a list as its
    // bytes. For an unknown kind a number from -2^31 to 2^32-1 goes as four bytes, anything else
    // as text. False, with the reason, for a value that the kind cannot hold.
    static bool param_value(uint32_t id, const std::string &typed, std::vector<uint8_t> *value,
                            std::string *error);

    // Channel 49.
    bool tag_read(uint16_t tag, uint8_t slot_byte, Tag_Reply *reply, int wait_ms);
    bool tag_write(uint16_t tag, uint16_t value, uint8_t slot_byte, Tag_Reply *reply, int wait_ms);
    bool tag_error(Tag_Reply *reply, int wait_ms);

    // Channel 16: one system-information request {1, 3, 0, code, argument} and its reply (the
    // status reply {2, 3, code} included). False when nothing came within wait_ms (request 11 for a
    // module whose reads fail, or 12 for another module than the board, get no reply).
    bool sysinfo(uint8_t code, uint8_t argument, Record *reply, int wait_ms);

    // Channel 64: one remote command (id, action, up to four arguments; the count byte is their
    // number) and its reply {0, 5, status, 0, id, action}. The reply to an earlier command of
    // another id is passed over.
    bool command(uint16_t id, uint8_t action, const std::vector<int32_t> &args, Record *reply, int wait_ms);
    // The meaning of a command reply's status ("done", "unrecognised command" ...).
    static const char *command_status_text(int status);

    // Channel 80: one data-object request and the record of that object.
    bool object(uint16_t id, Record *reply, int wait_ms);
    // A data-object record decoded, one field a line ("voltage = 19.00 (scale 2)"); the fields of
    // an id the layouts do not know as bytes.
    static std::string object_text(const Record &record);
    // Channel 32: one command and the board's reply to it ({4, 2, command, status}); replies to
    // other commands are passed over.
    bool firmware_command(const std::vector<uint8_t> &payload, Firmware_Reply *reply, int wait_ms);
    // The check value of an image's bytes by kind (1 sum, 2 CRC; 0 for another kind).
    static uint32_t firmware_check(uint8_t kind, const std::vector<uint8_t> &bytes);
    // A whole image: the image request, data commands of up to 57 bytes, each answered before the
    // next goes, and the end of block with the check value. The reply is the board's answer to the
    // step that ended the transfer: the end of block's verdict, or the refusal of an earlier step.
    // The verdict may take verdict_wait_ms (the board installs an archive before it answers, and
    // meanwhile its channel may answer the end of block with its timeout, 0x20, which is passed
    // over when it comes 5 s or more after the end of block).
    bool firmware_send(const Firmware_Image &image, Firmware_Reply *reply, int wait_ms, int verdict_wait_ms);
    // A storage request: action 1 expose, 2 release, 0 release and restart the target; partition
    // index 0 the boot partition, 1 the media partition.
    bool storage(uint8_t target, uint8_t action, uint32_t index, Firmware_Reply *reply, int wait_ms);

    // Channel 8: text in records of at most 58 bytes.
    bool console_send(const std::string &text);
    // The text of a console record from the board ("" for other records).
    static std::string console_text(const Record &record);

private:
    bool fill(int wait_ms);
    bool take(Record *record);

    int fd_;
    int connection_ = -1; // the borrowed cable's connection, when borrowed
    std::vector<uint8_t> bytes_;
    std::deque<Record> kept_;
};

// The cable's socket at socket_path, listening: its descriptor, or -1.
int usbhost_Listen(const std::string &socket_path);
// Serves the cable: lends master (the controlling side of the HID device's pseudo-terminal) on the
// listening socket to one borrower at a time, reading and dropping what the board sends while it
// is not lent; returns when stop_fd becomes readable, and closes and removes the socket.
void usbhost_Lend(int master, int listener, const std::string &socket_path, int stop_fd);

// The status code's meaning ("done", "timeout" ...).
const char *usbhost_Param_Status_Text(int status);
