/*
 * Wraps the kernel's IIO files and descriptors in small calls that report failure through return
 * values, errno and the error stream, and throw nothing of their own. Attribute calls build a
 * sysfs path under the board root, then open, transfer one value and close within the call. Buffer
 * and event calls work on descriptors that the caller keeps and closes. A buffer descriptor comes
 * first, and an event descriptor is then obtained from it through a replaceable getter. The only
 * shared state is that getter, held in an atomic.
 */
#include "iio.h"

#include "boardroot.h"
#include "log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/iio/events.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int kernel_event_fd(int buffer_fd)
{
    int event_fd = -1;
    if (ioctl(buffer_fd, IIO_GET_EVENT_FD_IOCTL, &event_fd) < 0) {
        return -1;
    }
    return event_fd;
}

std::atomic<iio_Event_Fd_Getter_t> event_fd_getter{kernel_event_fd};

std::string attribute_path(int device, const char *attribute)
{
    return boardroot_Path("/sys/bus/iio/devices/iio:device" + std::to_string(device) + "/" + attribute);
}

// Opens an attribute file, or reports the message with the system error and gives null.
FILE *open_attribute(int device, const char *attribute, const char *mode, const char *message)
{
    FILE *file = nullptr;
    // A missing device gets the error code a failed open would have left, so that perror below
    // prints a fitting cause for both.
    if (device < 0) {
        errno = ENODEV;
    } else {
        file = std::fopen(attribute_path(device, attribute).c_str(), mode);
    }
    if (file == nullptr) {
        std::perror(message);
    }
    return file;
}

// Scans one value of the format's type; the fallback when the file cannot be opened or read.
template <typename T>
T read_attribute(int device, const char *attribute, T fallback, const char *format, const char *message)
{
    T value = fallback;
    // The mode asks for write access as well, so an attribute that may only be read fails to open
    // and yields the fallback.
    FILE *file = open_attribute(device, attribute, "r+e", message);
    if (file != nullptr) {
        // The format must match T, because fscanf stores through a plain pointer: "%f" needs a
        // float and "%d" an int.
        if (std::fscanf(file, format, &value) != 1) {
            value = fallback;
        }
        std::fclose(file);
    }
    return value;
}

} // namespace

int iio_Event_Fd_Get(int buffer_fd)
{
    return event_fd_getter.load()(buffer_fd);
}

int iio_Event_Fd_Open(int buffer_fd)
{
    int event_fd = iio_Event_Fd_Get(buffer_fd);
    if (event_fd < 0) {
        // Kept before perror runs, since that call may itself change errno and the test below
        // would then look at the wrong error.
        int error = errno;
        std::perror("ioctl failed\n");
        if (error == ENODEV) {
            log_Syslog(LOG_DEBUG, "this device does not support events\n");
        }
    }
    return event_fd;
}

void iio_Event_Fd_Getter_Set(iio_Event_Fd_Getter_t getter)
{
    // Null is replaced by the real ioctl here, so iio_Event_Fd_Get can call the stored pointer
    // without a check.
    event_fd_getter.store(getter != nullptr ? getter : kernel_event_fd);
}

void iio_Attribute_Write_Int(int device, const char *attribute, int value, const char *message)
{
    FILE *file = open_attribute(device, attribute, "w+e", message);
    if (file != nullptr) {
        std::fprintf(file, "%d", value);
        std::fclose(file);
    }
}

void iio_Attribute_Write_Text(int device, const char *attribute, const char *text, const char *message)
{
    FILE *file = open_attribute(device, attribute, "w+e", message);
    if (file != nullptr) {
        std::fputs(text, file);
        std::fclose(file);
    }
}

float iio_Attribute_Read_Float(int device, const char *attribute, float fallback, const char *message)
{
    return read_attribute(device, attribute, fallback, "%f", message);
}

int iio_Attribute_Read_Int(int device, const char *attribute, int fallback, const char *message)
{
    return read_attribute(device, attribute, fallback, "%d", message);
}

int iio_Buffer_Open(int device)
{
    if (device < 0) {
        errno = ENODEV;
        return -1;
    }
    std::string path = boardroot_Path("/dev/iio:device" + std::to_string(device));
    return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

int iio_Poll_In(int fd)
{
    struct pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 0) < 0) {
        return -1;
    }
    return entry.revents;
}

int iio_Read_Scans(int fd, uint8_t *out, int max_scans)
{
    if (max_scans <= 0) {
        return 0;
    }
    // Room for 300 scans would be 4800 bytes, which is cut to 4096, or 256 scans. A caller with
    // more waiting has to read again.
    size_t limit = static_cast<size_t>(max_scans) * IIO_SCAN_BYTES;
    if (limit > IIO_READ_BYTES) {
        limit = IIO_READ_BYTES;
    }
    ssize_t bytes = read(fd, out, limit);
    if (bytes < 0) {
        // An empty non-blocking buffer is an ordinary outcome and counts as no scans, which keeps
        // -1 for real read errors.
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
    // The division counts whole scans only: 48 bytes are 3 scans.
    return static_cast<int>(static_cast<size_t>(bytes) / IIO_SCAN_BYTES);
}

int iio_Check_Event(int fd, bool accel_channel_only, bool log_each_read, uint8_t *x, uint8_t *y, uint8_t *z)
{
    int events = iio_Poll_In(fd);
    if (events < 0) {
        std::perror("could not poll\n");
        return 0;
    }
    // Reading only when input is waiting keeps the call from blocking on an event descriptor
    // opened in blocking mode.
    if ((events & POLLIN) == 0) {
        return 0;
    }
    iio_Event_Record_t record{};
    ssize_t bytes = read(fd, &record, sizeof record);
    if (log_each_read) {
        log_Syslog(LOG_DEBUG, "Motion event!");
    }
    if (bytes != static_cast<ssize_t>(sizeof record)) {
        log_Syslog(LOG_DEBUG, "could not read event\n");
        return 0;
    }
    // An event of another type has already been read at this point, so it is consumed even though
    // the result is 0.
    if (iio_Event_Type(record.id) != IIO_EVENT_MAGNITUDE) {
        return 0;
    }
    if (accel_channel_only && iio_Event_Channel_Type(record.id) != IIO_CHANNEL_ACCEL) {
        return 0;
    }
    // The code 0x0100020300000000 has type 1, modifier 2 and channel type 3, so it sets y. Flags
    // are only ever set here; clearing them is up to the caller. Another modifier sets none but
    // still returns 1.
    switch (iio_Event_Modifier(record.id)) {
    case 1:
        log_Syslog(LOG_NOTICE, "x-axis acceleration exceeds threshold\n");
        *x = 1;
        break;
    case 2:
        log_Syslog(LOG_NOTICE, "y-axis acceleration exceeds threshold\n");
        *y = 1;
        break;
    case 3:
        log_Syslog(LOG_NOTICE, "z-axis acceleration exceeds threshold\n");
        *z = 1;
        break;
    default:
        log_Syslog(LOG_NOTICE, "acceleration exceeds threshold\n");
        break;
    }
    return 1;
}

void iio_Close(int *fd)
{
    // Since the descriptor is set to -1 after closing, a second call does nothing and cannot close
    // a number that has been reused meanwhile.
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}
