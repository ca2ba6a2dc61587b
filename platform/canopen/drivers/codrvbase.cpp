#include "codrvbase.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

struct Closed {
    codrvbase_Handle_t *handle;
    Closed *next;
};

std::mutex closed_mutex;
Closed *closed_list; // closed handles, kept for the life of the process

void release_locked(codrvbase_Handle_t *handle)
{
    handle->release(); // first: it stops what the driver runs
    for (int *fd : {&handle->fd, &handle->wake[0], &handle->wake[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

int enter(codrvbase_Handle_t *handle)
{
    std::lock_guard<std::mutex> lock(handle->mutex);
    if (handle->closed) {
        return -1;
    }
    handle->users++;
    return 0;
}

void leave(codrvbase_Handle_t *handle)
{
    std::lock_guard<std::mutex> lock(handle->mutex);
    handle->users--;
    if (handle->closed && handle->users == 0) {
        release_locked(handle);
    }
}

// Waits until the socket is readable (0), or the handle is closed or the socket broke (-1).
int wait_readable(codrvbase_Handle_t *handle)
{
    for (;;) {
        pollfd fds[2] = {{handle->fd, POLLIN, 0}, {handle->wake[0], POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready > 0 && fds[1].revents == 0 && (fds[0].revents & POLLIN)) {
            return 0;
        }
        return -1;
    }
}

} // namespace

int codrvbase_Init(codrvbase_Handle_t *handle, int fd, cocan_Raw_Frame_Hook_t hook)
{
    if (pipe2(handle->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return -1;
    }
    handle->fd = fd;
    handle->hook = hook;
    return 0;
}

uint8_t codrvbase_Receive(codrvbase_Handle_t *handle, cocan_Frame_t *frame)
{
    if (handle == nullptr || enter(handle) != 0) {
        return 1;
    }
    for (;;) {
        if (wait_readable(handle) != 0) {
            leave(handle);
            return 1;
        }
        std::memset(frame, 0, sizeof(*frame));
        handle->taken.fetch_add(1); // before the read: see the member
        int got = handle->read_frame(frame);
        if (got > 0) {
            break;
        }
        handle->taken.fetch_sub(1);
        if (got < 0) {
            leave(handle);
            return 1;
        }
    }
    cocan_Raw_Frame_Hook_t hook = handle->hook;
    leave(handle);
    if (hook != nullptr) {
        hook(frame->cob_id, frame->rtr ? COCAN_FLAG_RTR : 0, frame->data, frame->len);
    }
    return 0;
}

uint8_t codrvbase_Send(codrvbase_Handle_t *handle, const cocan_Frame_t *frame)
{
    if (handle == nullptr || frame == nullptr || frame->len > 8 || frame->cob_id > 0x7FF ||
        enter(handle) != 0) {
        return 1;
    }
    int result = handle->write_frame(frame);
    leave(handle);
    return result == 0 ? 0 : 1;
}

uint8_t codrvbase_Frame_Pending(codrvbase_Handle_t *handle, uint32_t *taken)
{
    *taken = 0;
    if (handle == nullptr || enter(handle) != 0) {
        return 0;
    }
    // The socket first, then the count: a frame that the receiver reads in between was counted
    // before it left the socket.
    pollfd fds = {handle->fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&fds, 1, 0);
    } while (ready < 0 && errno == EINTR);
    *taken = handle->taken.load();
    leave(handle);
    return ready > 0 && (fds.revents & POLLIN) ? 1 : 0;
}

uint8_t codrvbase_Close(codrvbase_Handle_t *handle)
{
    if (handle == nullptr) {
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(handle->mutex);
        if (handle->closed) {
            return 0;
        }
        handle->closed = true;
        if (handle->users == 0) {
            release_locked(handle);
        } else {
            char byte = 1;
            ssize_t written = write(handle->wake[1], &byte, 1);
            (void)written;
        }
    }
    std::lock_guard<std::mutex> lock(closed_mutex);
    closed_list = new Closed{handle, closed_list};
    return 0;
}

// Unloading the library frees the closed handles (every port is closed before a library is
// unloaded; a process that ends with ports open never gets here with them).
__attribute__((destructor)) static void free_closed_handles()
{
    std::lock_guard<std::mutex> lock(closed_mutex);
    while (closed_list != nullptr) {
        Closed *entry = closed_list;
        closed_list = entry->next;
        delete entry->handle;
        delete entry;
    }
}

int codrvbase_Bus_Name_Valid(const char *busname)
{
    if (busname == nullptr) {
        return 0;
    }
    size_t length = std::strlen(busname);
    if (length == 0 || length > 15) {
        return 0;
    }
    for (size_t i = 0; i < length; i++) {
        char c = busname[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) {
            return 0;
        }
    }
    return 1;
}
