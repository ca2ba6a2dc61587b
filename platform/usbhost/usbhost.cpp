/*
 * Talks to a board over the 64-byte records of its USB HID device, and passes the host end of that
 * device from a holding process to one user at a time over a Unix socket. A request is packed into
 * a record whose first byte is the channel, written to the descriptor, and matched with its answer
 * by channel and, for several channels, by the id or command echoed in it. Incoming bytes collect
 * in bytes_ until a whole record is there; records of other channels wait in kept_ for a later
 * call. These two queues are shared by the calls on one host and have no lock. At the holder's
 * end, usbhost_Listen must come before usbhost_Lend, which serves borrowers until told to stop.
 */
#include "usbhost.h"

#include "usb_data_layout.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const size_t RECORD = 64;
// A parameter record has eight bytes ahead of its value (channel, kind, flags, four of id,
// length), so a full chunk ends at byte 62 of 64.
const size_t CHUNK = 54;
const size_t CONSOLE_TEXT = 58;
const uint8_t PARAM_CHANNEL = 48;
const uint8_t TAG_CHANNEL = 49;
const uint8_t CONSOLE_CHANNEL = 8;
const uint8_t SYSINFO_CHANNEL = 16;
const uint8_t COMMAND_CHANNEL = 64;
const uint8_t OBJECT_CHANNEL = 80;
const uint8_t OBJECT_REQUEST = 0xFA;
const uint8_t FIRMWARE_CHANNEL = 32;
// Follows the channel and four header bytes of a data record, so the three together take 62 of the
// 64 bytes.
const size_t FIRMWARE_DATA = 57;
const int CHANNEL_TIMEOUT_MS = 5000; // the board answers every command within 5500 ms

// Appends the lowest count bytes of the value, low byte first: 0x0102 with count 4 gives 02 01 00
// 00. The count must not pass 8, the width of the value.
void put_le(std::vector<uint8_t> *bytes, uint64_t value, int count)
{
    for (int i = 0; i < count; i++) {
        bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// A steady clock keeps the deadlines right when the system time is set during a wait.
typedef std::chrono::steady_clock Clock;

// Never negative, since poll takes a negative timeout as "wait for ever". At 0 the callers still
// pick up what has already arrived.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t le32(const uint8_t *bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool socket_address(const std::string &path, sockaddr_un *address)
{
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    // The path must leave room for a closing NUL, which the zeroed structure supplies because copy
    // writes none.
    if (path.size() >= sizeof address->sun_path) {
        return false;
    }
    path.copy(address->sun_path, path.size());
    return true;
}

// Reads and drops what the board sent, without waiting.
void drop_waiting(int master)
{
    uint8_t bytes[256];
    pollfd p{master, POLLIN, 0};
    // The read follows only a POLLIN, so it does not block, and a bare hang-up ends the loop.
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        if (read(master, bytes, sizeof bytes) <= 0) {
            return;
        }
    }
}

// Hands a duplicate of fd to the peer as SCM_RIGHTS data; the sender's own descriptor stays open.
// False when the peer cannot be reached.
bool send_descriptor(int connection, int fd)
{
    // A stream socket needs at least one byte of ordinary data to carry the descriptor along. Its
    // value is not checked at the other end.
    char byte = 'H';
    iovec data{&byte, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    // MSG_NOSIGNAL turns a borrower that has already gone into a false result; otherwise SIGPIPE
    // could end the whole process.
    return sendmsg(connection, &message, MSG_NOSIGNAL) == 1;
}

// The counterpart of send_descriptor. Gives -1 when the peer closed the connection or its byte
// came without a descriptor; otherwise the caller owns the result.
int receive_descriptor(int connection)
{
    char byte = 0;
    iovec data{&byte, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // The descriptor is marked close-on-exec as it arrives, leaving no moment in which a program
    // started by another thread could inherit it.
    if (recvmsg(connection, &message, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
            return fd;
        }
    }
    return -1;
}

} // namespace

UsbHost::UsbHost(int fd) : fd_(fd) {}

UsbHost::~UsbHost()
{
    // Only a borrowed descriptor is closed here; one given to the constructor without a connection
    // stays the caller's. The device goes first, because closing the connection tells usbhost_Lend
    // that the loan is over and the next borrower may be served.
    if (connection_ >= 0) {
        close(fd_);
        close(connection_);
    }
}

// Connects to the cable's socket and waits for the descriptor to come through it. The connection
// is kept open for the life of the host, since it is what holds the loan.
std::unique_ptr<UsbHost> UsbHost::borrow(const std::string &board_folder, std::string *error, int wait_ms)
{
    std::string path = board_folder + "/dev/hidg0.host";
    sockaddr_un address;
    if (!socket_address(path, &address)) {
        *error = path + ": path too long";
        return nullptr;
    }
    int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0 || connect(connection, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        *error = path + ": " + std::strerror(errno) + " (is the board's cable, usbcable, running?)";
        if (connection >= 0) {
            close(connection);
        }
        return nullptr;
    }
    // Connecting can succeed while another borrower holds the cable, because the listener queues
    // connections. Only the arrival of the descriptor shows that the loan is ours, so this is
    // where the wait is bounded.
    pollfd p{connection, POLLIN, 0};
    int fd = poll(&p, 1, wait_ms) > 0 ? receive_descriptor(connection) : -1;
    if (fd < 0) {
        *error = path + ": the cable was not lent (another usbhost may hold it)";
        close(connection);
        return nullptr;
    }
    std::unique_ptr<UsbHost> host(new UsbHost(fd));
    host->connection_ = connection;
    return host;
}

UsbHost::Record UsbHost::record(uint8_t channel, std::initializer_list<uint8_t> payload)
{
    return record(channel, std::vector<uint8_t>(payload));
}

// Payload byte i lands at record byte i + 1, which is why answers are read one index further on
// than the payloads are written. A payload over 63 bytes is cut off and a shorter one is filled up
// with zeros.
UsbHost::Record UsbHost::record(uint8_t channel, const std::vector<uint8_t> &payload)
{
    Record r{};
    r[0] = channel;
    std::copy_n(payload.begin(), std::min<size_t>(payload.size(), RECORD - 1), r.begin() + 1);
    return r;
}

bool UsbHost::send(const Record &record)
{
    return send_bytes(record.data(), record.size());
}

// Repeats until all bytes are out, as write may take only some of them. A failure can therefore
// leave part of a record sent.
bool UsbHost::send_bytes(const uint8_t *bytes, size_t count)
{
    size_t sent = 0;
    while (sent < count) {
        ssize_t n = write(fd_, bytes + sent, count - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Does one wait and one read, adding whatever came to bytes_, be it part of a record or several. A
// timeout, an error and a closed device all give false.
bool UsbHost::fill(int wait_ms)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0 || !(p.revents & POLLIN)) {
        return false;
    }
    uint8_t chunk[256];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
        return false;
    }
    bytes_.insert(bytes_.end(), chunk, chunk + n);
    return true;
}

// Records have no marker of their own; the boundaries come purely from counting 64 bytes. With 150
// bytes waiting, two calls succeed and 22 bytes stay for the next read to complete.
bool UsbHost::take(Record *record)
{
    if (bytes_.size() < RECORD) {
        return false;
    }
    std::copy_n(bytes_.begin(), RECORD, record->begin());
    bytes_.erase(bytes_.begin(), bytes_.begin() + RECORD);
    return true;
}

bool UsbHost::receive(Record *record, int wait_ms)
{
    // Records that receive_on set aside came earlier than anything still in bytes_, so they go out
    // first.
    if (!kept_.empty()) {
        *record = kept_.front();
        kept_.pop_front();
        return true;
    }
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (!take(record)) {
        if (!fill(remaining_ms(deadline))) {
            return false;
        }
    }
    return true;
}

// Waits for a record of one channel without losing the others. The oldest kept match is taken
// first, so an unclaimed earlier answer can be returned here; callers that need a certain answer
// compare the id as well.
bool UsbHost::receive_on(uint8_t channel, Record *record, int wait_ms)
{
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if ((*it)[0] == channel) {
            *record = *it;
            kept_.erase(it);
            return true;
        }
    }
    // One deadline covers the whole search, so a stream of records on other channels cannot
    // prolong it.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        Record next;
        while (!take(&next)) {
            if (!fill(remaining_ms(deadline))) {
                return false;
            }
        }
        if (next[0] == channel) {
            *record = next;
            return true;
        }
        kept_.push_back(next);
    }
}

// The wait starts anew for each record, so this ends only after quiet_ms without a complete one.
// It also empties kept_.
std::vector<UsbHost::Record> UsbHost::receive_all(int quiet_ms)
{
    std::vector<Record> all;
    Record next;
    while (receive(&next, quiet_ms)) {
        all.push_back(next);
    }
    return all;
}

bool UsbHost::link_open(Record *reply, int wait_ms)
{
    return send(record(0, {1, 0, 1})) && receive_on(0, reply, wait_ms);
}

bool UsbHost::link_close()
{
    return send(record(0, {1, 0, 0}));
}

bool UsbHost::param_get(uint32_t id, Param_Reply *reply, int wait_ms)
{
    std::vector<uint8_t> request = {3, 0x01};
    for (int i = 0; i < 4; i++) {
        request.push_back(static_cast<uint8_t>(id >> (8 * i)));
    }
    return send(record(PARAM_CHANNEL, request)) && param_reply(id, reply, wait_ms);
}

// Sends a value in one record, or in two when it is over 54 bytes, then waits for a single answer.
// For 60 bytes the first record carries 54 with flag 0 and the total length 60, the second the
// other 6 with flag 1. More than 108 bytes are refused before anything is sent.
bool UsbHost::param_set(uint32_t id, const std::vector<uint8_t> &value, Param_Reply *reply, int wait_ms)
{
    if (value.size() > 2 * CHUNK) {
        return false;
    }
    bool two = value.size() > CHUNK;
    std::vector<uint8_t> first = {1, static_cast<uint8_t>(two ? 0x00 : 0x01)};
    for (int i = 0; i < 4; i++) {
        first.push_back(static_cast<uint8_t>(id >> (8 * i)));
    }
    first.push_back(static_cast<uint8_t>(value.size()));
    first.insert(first.end(), value.begin(), value.begin() + static_cast<long>(two ? CHUNK : value.size()));
    if (!send(record(PARAM_CHANNEL, first))) {
        return false;
    }
    if (two) {
        // The id and length places stay zero here; the first record has already given them. They
        // still have to be there so that the value starts at byte 8, as in the first.
        std::vector<uint8_t> second = {2, 0x01, 0, 0, 0, 0, 0};
        second.insert(second.end(), value.begin() + CHUNK, value.end());
        if (!send(record(PARAM_CHANNEL, second))) {
            return false;
        }
    }
    return param_reply(id, reply, wait_ms);
}

// Tells whether a parameter's request goes on to another node, which makes param_reply wait past a
// timeout status. Range ends are inclusive and the first matching range decides; an id in no range
// is not forwarded.
bool UsbHost::param_forwarded(uint32_t id)
{
    static const struct {
        uint32_t first;
        uint32_t last;
        uint32_t target;
    } ranges[] = {
#define USB_PARAM_RANGE(first, last, target) {first, last, target},
#include "usb_param_ranges.def"
#undef USB_PARAM_RANGE
    };
    for (const auto &range : ranges) {
        if (id >= range.first && id <= range.last) {
            return range.target != 1;
        }
    }
    return false;
}

UsbHost::Param_Kind UsbHost::param_kind(uint32_t id)
{
    // The names must match the words in the kind column of parameter_defs.def, since the macro
    // below pastes them in as enumerators.
    enum : uint8_t { BOOLEAN, INTEGER, TEXT, ENUM, PROFILE, INSTALLED, CONSTANT };
    static const struct {
        uint32_t id;
        uint8_t kind;
    } rows[] = {
#define PARAMETER(option, key, name, kind, default_value, minimum, maximum, list, pattern, unit, id, access, \
                  description)                                                                            \
    {id, kind},
#include "parameter_defs.def"
    };
    // Ids ruled out here never reach the table, so a row with id 0 cannot match and a forwarded id
    // is unknown even if a row has it.
    if (id == 0 || param_forwarded(id)) {
        return PARAM_UNKNOWN;
    }
    for (const auto &row : rows) {
        if (row.id != id) {
            continue;
        }
        switch (row.kind) {
        case BOOLEAN:
        case INSTALLED:
        case CONSTANT:
            return PARAM_BOOLEAN;
        case INTEGER:
            return PARAM_INTEGER;
        default:
            return PARAM_TEXT;
        }
    }
    return PARAM_UNKNOWN;
}

// Turns typed text into the bytes param_set sends, with the parameter's kind deciding the form. On
// a mismatch it returns false with the reason in error and leaves the value empty.
bool UsbHost::param_value(uint32_t id, const std::string &typed, std::vector<uint8_t> *value, std::string *error)
{
    value->clear();
    errno = 0;
    char *end = nullptr;
    // Base 0 accepts prefixes: "0x10" is 16 and "010" is 8. errno is cleared beforehand because
    // strtoll reports overflow only there, and the check on end rejects trailing text such as
    // "12abc".
    long long number = typed.empty() ? 0 : std::strtoll(typed.c_str(), &end, 0);
    const bool is_number = !typed.empty() && errno == 0 && end != nullptr && *end == '\0';
    switch (param_kind(id)) {
    case PARAM_BOOLEAN:
        if (strcasecmp(typed.c_str(), "true") == 0 || typed == "1") {
            value->push_back(1);
        } else if (strcasecmp(typed.c_str(), "false") == 0 || typed == "0") {
            value->push_back(0);
        } else {
            *error = "parameter " + std::to_string(id) + " takes true or false (or 1, 0)";
            return false;
        }
        return true;
    case PARAM_INTEGER:
        if (!is_number || number < INT32_MIN || number > INT32_MAX) {
            *error = "parameter " + std::to_string(id) + " takes a 32-bit integer";
            return false;
        }
        // The conversion to unsigned keeps the two's complement bits, so -2 goes out as FE FF FF
        // FF.
        put_le(value, static_cast<uint64_t>(number), 4);
        return true;
    case PARAM_TEXT:
        break;
    case PARAM_UNKNOWN:
        // With the kind unknown, both signed and unsigned 32-bit numbers are accepted, so -1 and
        // 4294967295 give the same four bytes. Anything else is sent as text.
        if (is_number && number >= INT32_MIN && number <= UINT32_MAX) {
            put_le(value, static_cast<uint64_t>(number), 4);
            return true;
        }
        break;
    }
    value->assign(typed.begin(), typed.end());
    return true;
}

// Collects the answer to a get or set from one or two records under a single deadline. True means
// that the board answered, not that it succeeded: the outcome is in reply->status.
bool UsbHost::param_reply(uint32_t id, Param_Reply *reply, int wait_ms)
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    *reply = Param_Reply{};
    Record r;
    bool timed_out = false;
    for (;;) {
        if (!receive_on(PARAM_CHANNEL, &r, remaining_ms(deadline))) {
            return timed_out; // the board's timeout stands when no late answer came
        }
        if (r[1] != 4) {
            continue; // a record B without its A
        }
        int status = r[2] >> 4;
        uint32_t rid = le32(&r[3]);
        // Only a success has to carry the id asked for; a failure status is accepted with whatever
        // id it bears.
        if (status == 0 && rid != id) {
            continue; // a late answer of another request
        }
        if (status == 6 && !timed_out && param_forwarded(id)) {
            // The request waits for its node (the board's SDO queue, the node's answer): the
            // board answers it on its own when the node does. While one exchange runs the board
            // forwards no other, so the next answer on the channel is this one's.
            timed_out = true;
            reply->status = status;
            reply->id = rid;
            reply->records.push_back(r);
            continue;
        }
        // Drops the record of an earlier timeout, so that the late answer alone remains.
        reply->records.clear();
        reply->status = status;
        reply->id = rid;
        reply->records.push_back(r);
        size_t length = r[7];
        // The length byte counts the whole value, which may go on in a second record, so it is
        // capped at what this one holds.
        reply->value.assign(r.begin() + 8, r.begin() + 8 + static_cast<long>(std::min<size_t>(length, CHUNK)));
        // A failure has no second record, and bit 0 of the flags marks a success that is complete
        // in this one.
        if (status != 0 || (r[2] & 0x01) != 0) {
            return true;
        }
        break;
    }
    // Record B: the rest of a value longer than 53 bytes.
    for (;;) {
        if (!receive_on(PARAM_CHANNEL, &r, remaining_ms(deadline))) {
            return false;
        }
        if (r[1] == 5 && le32(&r[3]) == id) {
            break;
        }
    }
    reply->records.push_back(r);
    // The total length stands in the first record; this one brings the remainder. A length of 60
    // leaves 6 bytes to take, and one of 54 or less leaves none.
    size_t length = reply->records.front()[7];
    size_t rest = std::min<size_t>(length > CHUNK ? length - CHUNK : 0, CHUNK);
    reply->value.insert(reply->value.end(), r.begin() + 8, r.begin() + 8 + static_cast<long>(rest));
    return true;
}

namespace {

// The command and tag are copied from the record, not from the request, so the caller can see
// which request was answered.
bool tag_reply(UsbHost *host, UsbHost::Tag_Reply *reply, int wait_ms)
{
    UsbHost::Record r;
    if (!host->receive_on(TAG_CHANNEL, &r, wait_ms)) {
        return false;
    }
    reply->command = r[2];
    reply->status = r[3];
    reply->tag = static_cast<uint16_t>(r[4] | r[5] << 8);
    reply->value = static_cast<uint16_t>(r[6] | r[7] << 8);
    return true;
}

} // namespace

bool UsbHost::tag_read(uint16_t tag, uint8_t slot_byte, Tag_Reply *reply, int wait_ms)
{
    return send(record(TAG_CHANNEL, {2, static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8), slot_byte})) &&
           tag_reply(this, reply, wait_ms);
}

bool UsbHost::tag_write(uint16_t tag, uint16_t value, uint8_t slot_byte, Tag_Reply *reply, int wait_ms)
{
    return send(record(TAG_CHANNEL, {1, static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8),
                                     static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), slot_byte})) &&
           tag_reply(this, reply, wait_ms);
}

bool UsbHost::tag_error(Tag_Reply *reply, int wait_ms)
{
    return send(record(TAG_CHANNEL, {3})) && tag_reply(this, reply, wait_ms);
}

bool UsbHost::sysinfo(uint8_t code, uint8_t argument, Record *reply, int wait_ms)
{
    return send(record(SYSINFO_CHANNEL, {1, 3, 0, code, argument})) && receive_on(SYSINFO_CHANNEL, reply, wait_ms);
}

// Sends up to four 32-bit arguments, low byte first, and waits for the answer that repeats the
// command's id. Five or more are refused before anything is sent.
bool UsbHost::command(uint16_t id, uint8_t action, const std::vector<int32_t> &args, Record *reply, int wait_ms)
{
    if (args.size() > 4) {
        return false;
    }
    // The four zeros put the id at record bytes 5 and 6, the same place where the answer carries
    // it.
    std::vector<uint8_t> payload = {0, 0, 0, 0, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), action,
                                    static_cast<uint8_t>(args.size())};
    for (int32_t arg : args) {
        for (int i = 0; i < 4; i++) {
            payload.push_back(static_cast<uint8_t>(static_cast<uint32_t>(arg) >> (8 * i)));
        }
    }
    if (!send(record(COMMAND_CHANNEL, payload))) {
        return false;
    }
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (!receive_on(COMMAND_CHANNEL, reply, remaining_ms(deadline))) {
            return false;
        }
        // Answers with another id are dropped, not kept, and the wait goes on with the time that
        // is left.
        if (((*reply)[5] | (*reply)[6] << 8) == id) {
            return true;
        }
    }
}

const char *UsbHost::command_status_text(int status)
{
    switch (status) {
    case 0:
        return "done";
    case 4:
        return "unrecognised command";
    case 8:
        return "failed";
    case 16:
        return "busy";
    }
    return "unknown status";
}

// The answer is matched by the id at bytes 5 and 6, and the record is handed over whole for
// object_text to put into words.
bool UsbHost::object(uint16_t id, Record *reply, int wait_ms)
{
    if (!send(record(OBJECT_CHANNEL, {OBJECT_REQUEST, 0, 0, 0, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)}))) {
        return false;
    }
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (!receive_on(OBJECT_CHANNEL, reply, remaining_ms(deadline))) {
            return false;
        }
        if (((*reply)[5] | (*reply)[6] << 8) == id) {
            return true;
        }
    }
}

namespace {

int64_t field_number(const uint8_t *bytes, unsigned width, bool is_signed)
{
    uint64_t raw = 0;
    for (unsigned i = 0; i < width; i++) {
        raw |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }
    // Extends the sign bit into the upper bytes: FE FF with width 2 is 0xFFFE and becomes -2.
    // Width 8 has no upper bytes, and a shift by 64 would be undefined.
    if (is_signed && width < 8 && (raw >> (8 * width - 1)) != 0) {
        raw |= ~uint64_t{0} << (8 * width);
    }
    return static_cast<int64_t>(raw);
}

// A value with its decimal places: 1900 with 2 places is "19.00".
std::string scaled_text(int64_t value, int places)
{
    if (places == 0) {
        return std::to_string(value);
    }
    int64_t divisor = places == 1 ? 10 : places == 2 ? 100 : 1000;
    // The sign is taken off first so that it survives a whole part of zero: -5 with 2 places has
    // magnitude 5 and fraction "05", giving "-0.05". Negating as unsigned also covers the lowest
    // int64_t.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string fraction = std::to_string(magnitude % static_cast<uint64_t>(divisor));
    // Pads the fraction to its full number of places. This works for up to 3 places, the most that
    // the two-bit scale in field_line can give.
    fraction.insert(0, static_cast<size_t>(places) - fraction.size(), '0');
    return (value < 0 ? "-" : "") + std::to_string(magnitude / static_cast<uint64_t>(divisor)) + "." + fraction;
}

std::string hex_bytes(const uint8_t *bytes, unsigned count)
{
    std::string text;
    // Room for a space, two digits and the closing NUL.
    char one[4];
    for (unsigned i = 0; i < count; i++) {
        std::snprintf(one, sizeof one, "%s%02X", i ? " " : "", bytes[i]);
        text += one;
    }
    return text;
}

// Describes element n of a field, with at pointing to that element's first byte. A field without a
// label is named by its offset, and repeated elements are numbered from 1.
std::string field_line(const usb_Data_Field_t &field, unsigned n, const uint8_t *at)
{
    std::string name = field.label_length > 0 ? std::string(field.label, field.label_length)
                                              : "byte " + std::to_string(field.at + n * field.width);
    if (field.count > 1) {
        name += " " + std::to_string(n + 1);
    }
    switch (field.kind) {
    case USB_DATA_U8:
    case USB_DATA_U16:
    case USB_DATA_U32:
        return name + " = " + std::to_string(field_number(at, field.width, false));
    case USB_DATA_I8:
    case USB_DATA_I16:
    case USB_DATA_I32:
        return name + " = " + std::to_string(field_number(at, field.width, true));
    case USB_DATA_FLAGS:
        return name + " = flags " + hex_bytes(at, 4);
    case USB_DATA_S8:
    case USB_DATA_S16:
    case USB_DATA_S32: {
        // The first byte of a scaled value holds the decimal places in its two low bits and the
        // number follows it. With width 3, the bytes 02 6C 07 are 1900 with 2 places, shown as
        // "19.00 (scale 2)".
        const int places = at[0] & 3;
        std::string line = name + " = " + scaled_text(field_number(at + 1, field.width - 1, true), places) +
                           " (scale " + std::to_string(places);
        // Bits above the two used are shown rather than dropped: a scale byte of 06 still means 2
        // places, but adds "scale byte 06".
        if ((at[0] & ~3u) != 0) {
            line += ", scale byte " + hex_bytes(at, 1);
        }
        return line + ")";
    }
    case USB_DATA_SERIAL: {
        std::string text;
        // The text is stored last character first, so it is read backwards; unprintable bytes
        // become dots, while the hex keeps the stored order.
        for (int i = 11; i >= 0; i--) {
            text += at[i] >= 0x20 && at[i] < 0x7F ? static_cast<char>(at[i]) : '.';
        }
        return name + " = \"" + text + "\" (" + hex_bytes(at, 12) + ")";
    }
    }
    return name;
}

} // namespace

std::string UsbHost::object_text(const Record &record)
{
    const uint8_t *r = record.data() + 1; // the record as the board built it
    const uint16_t id = static_cast<uint16_t>(r[4] | r[5] << 8);
    // The length byte leaves two bytes uncounted. The sum can pass the 63 bytes that follow the
    // channel, which is why it is checked before any field is read.
    const unsigned length = r[1] + 2u;
    std::string text = "object " + std::to_string(id) + " (format " + std::to_string(r[3]) + ", " +
                       std::to_string(length) + " bytes)\n";
    const usb_Data_Layout_t *layout = usb_Data_Layout_Of(id);
    if (layout == nullptr || length > RECORD - 1) {
        return text + "  " + hex_bytes(r, std::min<unsigned>(length, RECORD - 1)) + "\n";
    }
    const char *fields = layout->fields;
    usb_Data_Field_t field;
    while (usb_Data_Field_Next(&fields, &field) == 1) {
        for (unsigned n = 0; n < field.count; n++) {
            const unsigned at = field.at + n * field.width;
            // Shows only elements that lie wholly within the object: with a length of 12, a 4-byte
            // field at 10 would need 14 and is left out.
            if (at + field.width <= length) {
                text += "  " + field_line(field, n, r + at) + "\n";
            }
        }
    }
    return text;
}

// Splits the text into records of up to 58 characters: 100 characters go out as 58 and 42. An
// empty text still sends one record, because the loop tests its condition at the end.
bool UsbHost::console_send(const std::string &text)
{
    size_t at = 0;
    do {
        size_t k = std::min<size_t>(text.size() - at, CONSOLE_TEXT);
        Record r{};
        r[0] = CONSOLE_CHANNEL;
        r[1] = 1;
        // Counts one byte more than the text, namely the zero at byte 3 in front of it.
        // console_text takes the same one off again.
        r[2] = static_cast<uint8_t>(k + 1);
        std::memcpy(r.data() + 4, text.data() + at, k);
        if (!send(r)) {
            return false;
        }
        at += k;
    } while (at < text.size());
    return true;
}

// Sends one firmware request and waits for the answer naming the same command, the payload's first
// byte. Other records on the channel are dropped meanwhile.
bool UsbHost::firmware_command(const std::vector<uint8_t> &payload, Firmware_Reply *reply, int wait_ms)
{
    *reply = Firmware_Reply{};
    if (payload.empty() || !send(record(FIRMWARE_CHANNEL, payload))) {
        return false;
    }
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    Record r;
    while (receive_on(FIRMWARE_CHANNEL, &r, remaining_ms(deadline))) {
        if (r[1] == 4 && r[2] == 2 && r[3] == payload[0]) {
            reply->command = r[3];
            reply->status = r[4];
            return true;
        }
    }
    return false;
}

// Kind 1 is the byte sum modulo 65536, kind 2 the CRC-16 with polynomial 0x1021, start value
// 0xFFFF and the high bit first; other kinds give 0. For the text "123456789" the sum is 0x01DD
// and the CRC 0x29B1.
uint32_t UsbHost::firmware_check(uint8_t kind, const std::vector<uint8_t> &bytes)
{
    uint16_t sum = 0;
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : bytes) {
        sum = static_cast<uint16_t>(sum + byte);
        crc = static_cast<uint16_t>(crc ^ (byte << 8));
        for (int bit = 0; bit < 8; bit++) {
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return kind == 1 ? sum : kind == 2 ? crc : 0;
}

// Sends a start request, the data and an end request, each going out only after the one before was
// answered with status 0x01. True means that an answer came; whether the image was accepted is in
// reply->status.
bool UsbHost::firmware_send(const Firmware_Image &image, Firmware_Reply *reply, int wait_ms, int verdict_wait_ms)
{
    uint32_t check = firmware_check(image.check_kind, image.bytes);
    std::vector<uint8_t> request = {1, 0, image.target, image.check_kind, image.file_type};
    put_le(&request, image.bytes.size(), 8);
    put_le(&request, check, 4);
    put_le(&request, image.image_parameter, 4);
    if (!firmware_command(request, reply, wait_ms) || reply->status != 0x01) {
        // A refusal ends the transfer but still counts as an answer. Status -1 is taken to mean
        // that none came.
        return reply->status != -1;
    }
    // An image of 130 bytes goes out as 57, 57 and 16. An empty one skips the loop and goes
    // straight to the end request.
    for (size_t at = 0; at < image.bytes.size(); at += FIRMWARE_DATA) {
        size_t count = std::min(FIRMWARE_DATA, image.bytes.size() - at);
        // The length byte covers the two zeros after it as well as the data.
        std::vector<uint8_t> data = {2, static_cast<uint8_t>(count + 2), 0, 0};
        data.insert(data.end(), image.bytes.begin() + static_cast<long>(at),
                    image.bytes.begin() + static_cast<long>(at + count));
        if (!firmware_command(data, reply, wait_ms) || reply->status != 0x01) {
            return reply->status != -1;
        }
    }
    std::vector<uint8_t> end = {3, 0, 0, image.check_kind};
    put_le(&end, check, 4);
    Clock::time_point sent = Clock::now();
    Clock::time_point deadline = sent + std::chrono::milliseconds(verdict_wait_ms);
    if (!firmware_command(end, reply, remaining_ms(deadline))) {
        return false;
    }
    Record r;
    // A status 0x20 that took 5 seconds or more may still be followed by the real verdict, so the
    // wait goes on within verdict_wait_ms; one that came sooner is final. If nothing more arrives,
    // 0x20 stands. A verdict_wait_ms under 5000 leaves no room for this second wait.
    while (reply->status == 0x20 && Clock::now() - sent >= std::chrono::milliseconds(CHANNEL_TIMEOUT_MS) &&
           receive_on(FIRMWARE_CHANNEL, &r, remaining_ms(deadline))) {
        if (r[1] == 4 && r[2] == 2 && r[3] == 3) {
            reply->status = r[4];
        }
    }
    return true;
}

bool UsbHost::storage(uint8_t target, uint8_t action, uint32_t index, Firmware_Reply *reply, int wait_ms)
{
    std::vector<uint8_t> request = {5, 0, target, 0, action};
    put_le(&request, index, 4);
    return firmware_command(request, reply, wait_ms);
}

std::string UsbHost::console_text(const Record &record)
{
    // A length of 0 has to be turned away here: taking 1 from it below would wrap round and give
    // 60 bytes of text.
    if (record[0] != CONSOLE_CHANNEL || record[1] != 2 || record[2] == 0) {
        return "";
    }
    size_t k = std::min<size_t>(record[2] - 1u, RECORD - 4);
    return std::string(record.begin() + 4, record.begin() + 4 + static_cast<long>(k));
}

int usbhost_Listen(const std::string &socket_path)
{
    sockaddr_un address;
    if (!socket_address(socket_path, &address)) {
        return -1;
    }
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket file left by an earlier run would make bind fail.
    unlink(socket_path.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0) {
        if (listener >= 0) {
            close(listener);
        }
        return -1;
    }
    return listener;
}

// Lends the master to one borrower after another until stop_fd shows any event. It closes the
// listener and removes the socket file at the end, but the master stays the caller's.
void usbhost_Lend(int master, int listener, const std::string &socket_path, int stop_fd)
{
    int watched_master = master;
    for (;;) {
        pollfd fds[3] = {{stop_fd, POLLIN, 0}, {listener, POLLIN, 0}, {watched_master, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[2].revents & POLLIN) {
            drop_waiting(master); // nobody holds the cable: the board's records go nowhere
        } else if (fds[2].revents != 0) {
            // poll skips a negative descriptor. Left in the set, the hung-up master would wake
            // every poll at once and keep the loop spinning.
            watched_master = -1; // hung up: polled no more
        }
        if (!(fds[1].revents & POLLIN)) {
            continue;
        }
        int borrower = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (borrower < 0) {
            continue;
        }
        // Clears what came since the last poll, so that the borrower does not take old records for
        // answers to its own requests.
        drop_waiting(master);
        if (send_descriptor(borrower, master)) {
            // Lent until the borrower goes (its end of the connection closes).
            bool stop = false;
            // The master is left out of this wait on purpose: whatever was read here would be
            // missing from the borrower's records.
            for (;;) {
                pollfd wait[2] = {{stop_fd, POLLIN, 0}, {borrower, POLLIN, 0}};
                // After an interrupted poll the zeroed revents pass both tests below and the loop
                // simply polls again.
                if (poll(wait, 2, -1) < 0 && errno != EINTR) {
                    break;
                }
                if (wait[0].revents != 0) {
                    stop = true;
                    break;
                }
                char byte;
                // Bytes from the borrower are read and ignored; only the end of the connection or
                // an error finishes the loan. A borrower that crashes thus gives the cable back
                // too.
                if (wait[1].revents != 0 && read(borrower, &byte, 1) <= 0) {
                    break;
                }
            }
            close(borrower);
            if (stop) {
                break;
            }
        } else {
            close(borrower);
        }
    }
    close(listener);
    unlink(socket_path.c_str());
}

// The status is the index into the table, so the order of the texts is part of the protocol: 6
// must stay "timeout", the status param_reply waits on. Numbers outside the table give "unknown
// status".
const char *usbhost_Param_Status_Text(int status)
{
    static const char *const texts[] = {
        "done",
        "set failed",
        "get failed at the node",
        "the node answered status 4",
        "unrecognised request",
        "busy",
        "timeout",
        "the node answered status 2",
        "the node answered status 3",
        "the exchange with the node failed",
    };
    return status >= 0 && status < static_cast<int>(sizeof texts / sizeof texts[0]) ? texts[status] : "unknown status";
}
