#include "fakeiio.h"

#include "boardroot.h"
#include "iio.h"
#include "testsupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string bytes_of(const uint8_t *data, size_t size)
{
    return std::string(reinterpret_cast<const char *>(data), size);
}

// Converts to unsigned first so that negative values shift predictably; 0x0102 gives the bytes 02
// 01 and then six zeros.
void put_le64(uint8_t *out, int64_t value)
{
    uint64_t bits = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(bits >> (8 * i));
    }
}

// The event seam's state: one pipe for the whole process.
int pipe_ends[2] = {-1, -1};
int fail_errno = 0;
int handed = 0;

int fake_event_fd(int)
{
    if (fail_errno != 0) {
        errno = fail_errno;
        return -1;
    }
    ++handed;
    // Each caller gets its own descriptor and may close it without ending the pipe. All duplicates
    // read from the same queue, so a record taken through one is gone for the others.
    return fcntl(pipe_ends[0], F_DUPFD_CLOEXEC, 0);
}

} // namespace

FakeIioDevice::FakeIioDevice(unsigned number, const std::string &name, bool has_buffer) : number_(number)
{
    // The folders must exist before any attribute is written, since set() creates files but no
    // directories.
    for (const char *folder : {"events", "buffer", "scan_elements"}) {
        make_dirs(sysfs(folder));
    }
    set("name", name + "\n");
    if (has_buffer) {
        make_dirs(boardroot_Path("/dev"));
        std::string path = boardroot_Path("/dev/iio:device" + std::to_string(number));
        // An existing FIFO from an earlier device with the same number is reused.
        if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
            std::perror("mkfifo");
            std::abort();
        }
        // Opening write-only and non-blocking would fail with no reader present; on Linux,
        // read-write succeeds at once. A full FIFO then makes feed() return false instead of
        // hanging.
        writer_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (writer_ < 0) {
            std::perror("open fifo");
            std::abort();
        }
    }
}

FakeIioDevice::~FakeIioDevice()
{
    if (writer_ >= 0) {
        close(writer_);
    }
}

std::string FakeIioDevice::sysfs(const std::string &attribute) const
{
    return boardroot_Path("/sys/bus/iio/devices/iio:device" + std::to_string(number_) + "/" + attribute);
}

void FakeIioDevice::set(const std::string &attribute, const std::string &value) const
{
    std::ofstream(sysfs(attribute), std::ios::binary | std::ios::trunc) << value;
}

std::string FakeIioDevice::get(const std::string &attribute) const
{
    std::ifstream in(sysfs(attribute), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool FakeIioDevice::has(const std::string &attribute) const
{
    // Tells a missing attribute from an empty one, for which get() returns "" alike.
    struct stat info;
    return stat(sysfs(attribute).c_str(), &info) == 0;
}

bool FakeIioDevice::feed(const std::string &bytes) const
{
    // Also false for a device made without a buffer. After a partial write, the bytes that did fit
    // stay queued.
    return writer_ >= 0 && write(writer_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string fakeiio_Fxls8471_Scan(int x, int y, int z, int temperature, int64_t timestamp)
{
    uint8_t scan[IIO_SCAN_BYTES] = {};
    const int axes[3] = {x, y, z};
    for (int i = 0; i < 3; ++i) {
        // The value moves up two bits, high byte first: 1 becomes 00 04 and -1 becomes ff fc.
        // Values beyond 14 bits wrap, so 8192 encodes like -8192.
        uint16_t word = static_cast<uint16_t>(static_cast<uint32_t>(axes[i]) << 2);
        scan[2 * i] = static_cast<uint8_t>(word >> 8);
        scan[2 * i + 1] = static_cast<uint8_t>(word);
    }
    scan[6] = static_cast<uint8_t>(static_cast<int8_t>(temperature));
    put_le64(scan + 8, timestamp);
    return bytes_of(scan, sizeof scan);
}

std::string fakeiio_Lsm6dsm_Scan(int x, int y, int z, int64_t timestamp)
{
    uint8_t scan[IIO_SCAN_BYTES] = {};
    const int axes[3] = {x, y, z};
    for (int i = 0; i < 3; ++i) {
        // Low byte first: -2 becomes fe ff.
        uint16_t word = static_cast<uint16_t>(axes[i]);
        scan[2 * i] = static_cast<uint8_t>(word);
        scan[2 * i + 1] = static_cast<uint8_t>(word >> 8);
    }
    put_le64(scan + 8, timestamp);
    return bytes_of(scan, sizeof scan);
}

std::string fakeiio_Event(int channel_type, int modifier, int event_type, int64_t timestamp)
{
    uint8_t record[sizeof(iio_Event_Record_t)] = {};
    uint64_t code = iio_Event_Code(static_cast<uint8_t>(channel_type), static_cast<uint8_t>(modifier),
                                   static_cast<uint8_t>(event_type));
    put_le64(record, static_cast<int64_t>(code));
    put_le64(record + 8, timestamp);
    return bytes_of(record, sizeof record);
}

FakeIioEvents::FakeIioEvents()
{
    // The pipe has to exist before the getter is installed, and the counters restart so that
    // nothing carries over from an earlier instance.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::abort();
    }
    fail_errno = 0;
    handed = 0;
    iio_Event_Fd_Getter_Set(fake_event_fd);
}

FakeIioEvents::~FakeIioEvents()
{
    // The getter goes first, so no set-up can duplicate a descriptor that is already closed.
    iio_Event_Fd_Getter_Set(nullptr);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    pipe_ends[0] = pipe_ends[1] = -1;
}

void FakeIioEvents::push(const std::string &bytes) const
{
    // The pipe is blocking, so pushing into a full one waits for a reader.
    if (write(pipe_ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::perror("event pipe");
        std::abort();
    }
}

void FakeIioEvents::fail_with(int error)
{
    // Descriptors already handed out keep working; failed set-ups are not counted in handed_out().
    fail_errno = error;
}

int FakeIioEvents::handed_out() const
{
    return handed;
}
