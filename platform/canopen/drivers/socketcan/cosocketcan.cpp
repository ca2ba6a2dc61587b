// SocketCAN driver of the board, built as the driver library "libcanfestival_can_socket.so" in its
// own build folder.
//
// Bus name "0" selects the interface can0 (any valid bus name n selects can<n>); the interface's
// bit rate is set by the system with the ip tool before the open, so the baud-rate text is not
// used and canChangeBaudRate_driver reports that it cannot change the rate. A raw CAN socket is
// bound to the interface; receive blocks until a standard frame arrives (extended and error frames
// are skipped) or the handle is closed. Failures to open are written to the standard error stream
// with the system's error text and return no handle.
//
// A send never waits: when the interface's transmit queue (or the socket's send buffer) is full the
// frame is lost and the send fails, as with a CAN controller's transmit overflow; the lost frames
// are counted and written to the standard error stream when the overrun begins and when frames go
// out again, with the count.
//
// The raw-frame hook given at open is called in the receive thread for every frame read. Threads:
// one receiver per handle, senders from any thread (a per-handle mutex guards the overrun count),
// one closer.
#include "cocan.h"
#include "codrvbase.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <mutex>
#include <net/if.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#define DRIVER_API extern "C" __attribute__((visibility("default")))

namespace {

struct Handle : codrvbase_Handle_t {
    std::string interface;
    std::mutex send_mutex;
    unsigned long lost = 0; // frames lost since the last one that went out

    int read_frame(cocan_Frame_t *frame) override
    {
        can_frame raw{};
        ssize_t got = recv(fd, &raw, sizeof(raw), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            return 0;
        }
        if (got != static_cast<ssize_t>(sizeof(raw))) {
            return -1;
        }
        if ((raw.can_id & (CAN_EFF_FLAG | CAN_ERR_FLAG)) || raw.can_dlc > 8) {
            return 0;
        }
        frame->cob_id = static_cast<uint16_t>(raw.can_id & CAN_SFF_MASK);
        frame->rtr = (raw.can_id & CAN_RTR_FLAG) ? 1 : 0;
        frame->len = raw.can_dlc;
        std::memcpy(frame->data, raw.data, raw.can_dlc);
        return 1;
    }

    int write_frame(const cocan_Frame_t *frame) override
    {
        can_frame raw{};
        raw.can_id = frame->cob_id | (frame->rtr ? CAN_RTR_FLAG : 0u);
        raw.can_dlc = frame->len;
        std::memcpy(raw.data, frame->data, frame->len);
        ssize_t sent = send(fd, &raw, sizeof(raw), MSG_DONTWAIT);
        std::lock_guard<std::mutex> lock(send_mutex);
        if (sent == static_cast<ssize_t>(sizeof(raw))) {
            if (lost != 0) {
                std::fprintf(stderr, "socketcan: %s: frames go out again, %lu lost\n",
                             interface.c_str(), lost);
                lost = 0;
            }
            return 0;
        }
        if (errno == EAGAIN || errno == ENOBUFS) {
            if (lost++ == 0) {
                std::fprintf(stderr, "socketcan: %s: transmit queue full, frames are lost\n",
                             interface.c_str());
            }
        }
        return -1;
    }
};

void *fail(const std::string &interface, int fd)
{
    std::fprintf(stderr, "socketcan: %s: %s\n", interface.c_str(), std::strerror(errno));
    if (fd >= 0) {
        close(fd);
    }
    return nullptr;
}

} // namespace

DRIVER_API void *canOpen_driver(cocan_Board_t *board, void *node, cocan_Raw_Frame_Hook_t hook)
{
    (void)node;
    if (board == nullptr || !codrvbase_Bus_Name_Valid(board->busname)) {
        std::fprintf(stderr, "socketcan: invalid bus name\n");
        return nullptr;
    }
    std::string interface = std::string("can") + board->busname;
    if (interface.size() >= IFNAMSIZ) {
        errno = ENAMETOOLONG;
        return fail(interface, -1);
    }
    int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        return fail(interface, -1);
    }
    unsigned index = if_nametoindex(interface.c_str());
    if (index == 0) {
        return fail(interface, fd);
    }
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(index);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        return fail(interface, fd);
    }
    Handle *h = new Handle;
    h->interface = interface;
    if (codrvbase_Init(h, fd, hook) != 0) {
        delete h;
        return fail(interface, fd);
    }
    return static_cast<codrvbase_Handle_t *>(h);
}

CODRVBASE_ENTRY_POINTS

DRIVER_API uint8_t canChangeBaudRate_driver(void *handle, const char *baudrate)
{
    (void)handle;
    (void)baudrate;
    return 1; // the bit rate of a SocketCAN interface is set with ip, not through the socket
}
