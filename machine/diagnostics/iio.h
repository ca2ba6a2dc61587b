// IIO access shared by the two motion sensor drivers (fxls8471, lsm6dsm): the motion sample they
// deliver, the sysfs attribute conventions, the buffer character devices, the event record and the
// one ioctl that turns a buffer device into an event descriptor.
//
// Callers: the drivers, on the application thread (set-up from accel_Init, reads and event checks
// from accel_Process). No locks, nothing persisted. Every path goes through the board root.
//
// Attribute conventions: a write opens the file "w+e", prints the value ("%d" or a fixed text
// without a line end) and closes it; a read opens it "r+e" and scans "%f" or "%d". A file that
// cannot be opened is reported as "<message>: <system error>" on the standard error stream and
// the caller goes on (a read then gives its fallback). Results of writes are not examined.
//
// The event-descriptor ioctl sits behind a seam (iio_Event_Fd_Getter_Set) so that tests and the
// replay tool can hand in the read end of a pipe instead of a kernel event descriptor.
#pragma once

#include <cstdint>
#include <cstddef>

// One motion sample: acceleration in m/s² along the part's axes and the scan's IIO timestamp.
struct accel_Sample_t {
    float x;
    float y;
    float z;
    int64_t timestamp;
};
static_assert(sizeof(accel_Sample_t) == 24, "three floats, padding, a 64-bit timestamp");

// The kernel's event record: a 64-bit event code, then a signed 64-bit timestamp.
struct iio_Event_Record_t {
    uint64_t id;
    int64_t timestamp;
};
static_assert(sizeof(iio_Event_Record_t) == 16, "kernel layout of struct iio_event_data");

// Size of one buffer scan of either part, and the largest read of one step (256 scans).
constexpr size_t IIO_SCAN_BYTES = 16;
constexpr size_t IIO_READ_BYTES = 4096;

// Parts of an event code (the code's upper 32 bits).
constexpr uint8_t IIO_CHANNEL_ACCEL = 3;
constexpr uint8_t IIO_EVENT_MAGNITUDE = 1;
inline uint8_t iio_Event_Channel_Type(uint64_t id) { return static_cast<uint8_t>(id >> 32); }
inline uint8_t iio_Event_Modifier(uint64_t id) { return static_cast<uint8_t>(id >> 40); }
inline uint8_t iio_Event_Type(uint64_t id) { return static_cast<uint8_t>(id >> 56); }
inline uint64_t iio_Event_Code(uint8_t channel_type, uint8_t modifier, uint8_t event_type)
{
    return (static_cast<uint64_t>(channel_type) << 32) | (static_cast<uint64_t>(modifier) << 40) |
           (static_cast<uint64_t>(event_type) << 56);
}

// Little-endian fields of a scan.
inline int16_t iio_Le16(const uint8_t *bytes)
{
    return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
}
inline int64_t iio_Le64(const uint8_t *bytes)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return static_cast<int64_t>(value);
}

// The event descriptor of an open buffer device: a new descriptor, or -1 with errno set.
typedef int (*iio_Event_Fd_Getter_t)(int buffer_fd);
int iio_Event_Fd_Get(int buffer_fd);
// As iio_Event_Fd_Get, reporting a failure ("ioctl failed" with the system error; ENODEV also
// logs that the device does not support events).
int iio_Event_Fd_Open(int buffer_fd);
// Replaces the ioctl (tests, replay tool); nullptr restores it.
void iio_Event_Fd_Getter_Set(iio_Event_Fd_Getter_t getter);

// Attribute access of device N ("/sys/bus/iio/devices/iio:deviceN/<attribute>"). A negative N
// (device not found) is reported like a file that cannot be opened.
void iio_Attribute_Write_Int(int device, const char *attribute, int value, const char *message);
void iio_Attribute_Write_Text(int device, const char *attribute, const char *text, const char *message);
float iio_Attribute_Read_Float(int device, const char *attribute, float fallback, const char *message);
int iio_Attribute_Read_Int(int device, const char *attribute, int fallback, const char *message);

// Opens "/dev/iio:deviceN" read-only, close-on-exec and non-blocking (an empty buffer reads as no
// data instead of holding the application thread); -1 when N is negative or the open fails.
int iio_Buffer_Open(int device);

// Polls one descriptor for POLLIN with a zero timeout: the returned events, -1 on a poll error.
int iio_Poll_In(int fd);

// Reads whole scans from a buffer device into out (room for max_scans scans, at most 256 per
// read): the number of scans, -1 when the read fails. An empty non-blocking buffer gives 0.
int iio_Read_Scans(int fd, uint8_t *out, int max_scans);

// Takes at most one event from an event descriptor and sets the x, y or z flag by its modifier:
// 1 when an event was taken, 0 otherwise. accel_channel_only ignores events of other channel
// types (fxls8471); log_each_read logs "Motion event!" before each record is examined (lsm6dsm).
int iio_Check_Event(int fd, bool accel_channel_only, bool log_each_read, uint8_t *x, uint8_t *y, uint8_t *z);

// Closes a descriptor that is open and marks it none.
void iio_Close(int *fd);
