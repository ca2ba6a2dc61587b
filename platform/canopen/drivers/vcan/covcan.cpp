// Virtual CAN bus of the development host, built as the driver library
// "libcanfestival_can_socket.so" in its own build folder.
//
// Several processes (and several nodes inside one process) share a bus: each open joins the bus
// folder /run/vcan/<bus name> under the board root with one Unix datagram socket of its own, named
// <pid>-<n>. A frame sent by a participant is delivered to every other participant that had joined
// before the send, in the order that participant sent its frames; a participant never receives its
// own frames (like a CAN controller). The sender learns of joins and leaves through inotify on the
// folder and keeps one connected socket per other participant; the socket file of a participant
// that died without leaving is removed by the first sender that finds nobody reading it.
//
// A send never waits for a receiver, as on a CAN bus. A frame that a participant's socket cannot
// take at once waits in that participant's outbox (VCAN_OUTBOX_FRAMES frames, about what the
// socket buffer of a SocketCAN receiver holds), which the handle's flusher thread empties as soon
// as the participant reads again; a frame that finds the outbox full is lost for that participant
// alone: a stopped or too slow participant loses frames and never holds up the sender or the
// others. The sender counts what each participant lost and says so on its standard error stream
// when a participant starts losing frames and when it takes them again (a frame that finds room,
// or its outbox emptied), with the count.
//
// Trace: when the file /run/vcan/<bus name>.trace exists at open, every frame sent is appended to
// it as one line ("<seconds.micro> <participant> <cob-id> [<len>] <bytes>", "R" for remote
// requests), lines of all participants mixed in sending order.
//
// The raw-frame hook given at open is called in the receive thread for every frame read. Threads:
// one receiver per handle, senders from any thread and the handle's flusher thread (all signals
// blocked), which share the per-handle mutex that guards the participant list and the outboxes;
// one closer, whose release stops and joins the flusher. The board root is read at each open.
#include "cocan.h"
#include "codrvbase.h"

#include "boardroot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#define DRIVER_API extern "C" __attribute__((visibility("default")))

namespace {

enum { WIRE_SIZE = 12, VCAN_OUTBOX_FRAMES = 256 };

typedef std::array<uint8_t, WIRE_SIZE> Wire;

struct Peer {
    std::string name;
    std::string path;
    int fd = -1;             // connected to the participant, non-blocking
    std::deque<Wire> outbox; // frames its socket could not take yet, oldest first
    unsigned long lost = 0;  // frames lost since it last took one
};

struct Handle : codrvbase_Handle_t {
    std::string bus;
    std::string folder;
    std::string name;
    int trace = -1;
    // Guards what follows.
    std::mutex send_mutex;
    int watch = -1;          // inotify descriptor on the folder
    bool rescan = true;
    std::vector<Peer> peers;
    bool stopping = false;
    int kick = -1;           // eventfd: the flusher looks at the outboxes again
    std::thread flusher;

    int read_frame(cocan_Frame_t *frame) override;
    int write_frame(const cocan_Frame_t *frame) override;
    void release() override;
};

std::atomic<unsigned> participants_opened{0};

void kick_flusher(Handle *h)
{
    uint64_t one = 1;
    ssize_t written = write(h->kick, &one, sizeof(one));
    (void)written; // the counter cannot overflow in practice
}

bool make_folder(const std::string &path)
{
    std::string partial;
    size_t start = 0;
    while (start < path.size()) {
        size_t slash = path.find('/', start + 1);
        partial = path.substr(0, slash);
        if (!partial.empty() && mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash;
    }
    return true;
}

bool address_of(const std::string &path, sockaddr_un *address)
{
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path)) {
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size());
    return true;
}

// Connects a socket to a participant; -1 when nobody reads there (the socket file of a participant
// that died, which is removed then) or the participant left meanwhile.
int connect_peer(const std::string &path)
{
    sockaddr_un address;
    if (!address_of(path, &address)) {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        if (errno == ECONNREFUSED) {
            unlink(path.c_str());
        }
        close(fd);
        return -1;
    }
    return fd;
}

// The participants in the folder now: those already known keep their sockets.
void scan_peers(Handle *h)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(h->folder.c_str())) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name[0] != '.' && name != h->name) {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    std::vector<Peer> peers;
    for (const std::string &name : names) {
        auto known = std::find_if(h->peers.begin(), h->peers.end(),
                                  [&](const Peer &peer) { return peer.name == name; });
        if (known != h->peers.end()) {
            peers.push_back(std::move(*known));
            known->fd = -1;
            continue;
        }
        Peer peer;
        peer.name = name;
        peer.path = h->folder + "/" + name;
        peer.fd = connect_peer(peer.path);
        if (peer.fd >= 0) {
            peers.push_back(peer);
        }
    }
    for (Peer &left : h->peers) {
        if (left.fd >= 0) {
            close(left.fd);
        }
    }
    h->peers.swap(peers);
    kick_flusher(h); // it may be waiting on a socket of one that left
}

// Folder events since the last send: any of them means the participant list changed.
void check_folder(Handle *h)
{
    alignas(inotify_event) char events[4096];
    for (;;) {
        ssize_t got = read(h->watch, events, sizeof(events));
        if (got <= 0) {
            break;
        }
        h->rescan = true;
    }
    if (h->rescan) {
        h->rescan = false;
        scan_peers(h);
    }
}

void encode(const cocan_Frame_t *frame, uint8_t *wire)
{
    wire[0] = static_cast<uint8_t>(frame->cob_id & 0xFF);
    wire[1] = static_cast<uint8_t>(frame->cob_id >> 8);
    wire[2] = frame->rtr ? COCAN_FLAG_RTR : 0;
    wire[3] = frame->len;
    std::memcpy(&wire[4], frame->data, 8);
}

void trace_frame(Handle *h, const cocan_Frame_t *frame)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char line[160];
    int used = std::snprintf(line, sizeof(line), "%lld.%06ld %s %03X [%u]",
                             static_cast<long long>(now.tv_sec), now.tv_nsec / 1000,
                             h->name.c_str(), frame->cob_id, frame->len);
    if (frame->rtr) {
        used += std::snprintf(line + used, sizeof(line) - used, " R");
    } else {
        for (unsigned i = 0; i < frame->len && i < 8; i++) {
            used += std::snprintf(line + used, sizeof(line) - used, " %02X", frame->data[i]);
        }
    }
    used += std::snprintf(line + used, sizeof(line) - used, "\n");
    ssize_t written = write(h->trace, line, static_cast<size_t>(used));
    (void)written;
}

// A participant whose socket was closed (it left, or it died and left its socket file behind)
// leaves the list; returns the index of the next one.
size_t drop_peer(Handle *h, size_t i)
{
    unlink(h->peers[i].path.c_str());
    close(h->peers[i].fd);
    h->peers.erase(h->peers.begin() + static_cast<long>(i));
    kick_flusher(h); // it may be waiting on that socket
    return i;
}

bool gone(int error)
{
    return error == ECONNREFUSED || error == ENOTCONN || error == EPIPE || error == ECONNRESET;
}

// Says once that a participant that lost frames takes them again, with the count.
void report_recovery(Handle *h, Peer *peer)
{
    if (peer->lost != 0) {
        std::fprintf(stderr, "vcan: bus %s: %s takes frames again, %lu lost\n", h->bus.c_str(),
                     peer->name.c_str(), peer->lost);
        peer->lost = 0;
    }
}

// A frame for one participant: straight to its socket when nothing waits before it, else behind
// what waits, or lost when its outbox is full. Returns the index of the next participant.
size_t deliver(Handle *h, size_t i, const Wire &wire)
{
    Peer &peer = h->peers[i];
    if (peer.outbox.empty()) {
        ssize_t sent = send(peer.fd, wire.data(), WIRE_SIZE, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && gone(errno)) {
            return drop_peer(h, i);
        }
        if (sent != WIRE_SIZE) {
            peer.outbox.push_back(wire);
            kick_flusher(h);
        }
    } else if (peer.outbox.size() < VCAN_OUTBOX_FRAMES) {
        peer.outbox.push_back(wire);
    } else {
        if (peer.lost++ == 0) {
            std::fprintf(stderr, "vcan: bus %s: %s takes no frames, frames to it are lost\n",
                         h->bus.c_str(), peer.name.c_str());
        }
        return i + 1;
    }
    report_recovery(h, &peer);
    return i + 1;
}

// The flusher thread: sends what waits in the outboxes as soon as each participant reads again.
void flush_outboxes(Handle *h)
{
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(h->send_mutex);
            if (h->stopping) {
                return;
            }
            fds.assign(1, pollfd{h->kick, POLLIN, 0});
            for (size_t i = 0; i < h->peers.size();) {
                Peer &peer = h->peers[i];
                while (!peer.outbox.empty() &&
                       send(peer.fd, peer.outbox.front().data(), WIRE_SIZE,
                            MSG_DONTWAIT | MSG_NOSIGNAL) == WIRE_SIZE) {
                    peer.outbox.pop_front();
                }
                if (!peer.outbox.empty() && gone(errno)) {
                    i = drop_peer(h, i);
                    continue;
                }
                if (!peer.outbox.empty()) {
                    fds.push_back(pollfd{peer.fd, POLLOUT, 0});
                } else {
                    report_recovery(h, &peer); // it took all that waited, even with nothing new sent
                }
                i++;
            }
        }
        // Wakes when a waiting participant can take a frame again, or a sender kicks (a frame
        // queued, a participant gone, the close).
        if (poll(fds.data(), fds.size(), -1) > 0 && fds[0].revents != 0) {
            uint64_t count = 0;
            ssize_t got = read(h->kick, &count, sizeof(count));
            (void)got;
        }
    }
}

int Handle::read_frame(cocan_Frame_t *frame)
{
    uint8_t wire[WIRE_SIZE + 1];
    ssize_t got = recv(fd, wire, sizeof(wire), MSG_DONTWAIT);
    if (got < 0) {
        return errno == EAGAIN || errno == EINTR ? 0 : -1;
    }
    if (got != WIRE_SIZE || wire[3] > 8) {
        return 0; // not a frame of this bus
    }
    frame->cob_id = static_cast<uint16_t>((wire[0] | (wire[1] << 8)) & 0x7FF);
    frame->rtr = (wire[2] & COCAN_FLAG_RTR) ? 1 : 0;
    frame->len = wire[3];
    std::memcpy(frame->data, &wire[4], 8);
    return 1;
}

int Handle::write_frame(const cocan_Frame_t *frame)
{
    Wire wire;
    encode(frame, wire.data());
    std::lock_guard<std::mutex> lock(send_mutex);
    check_folder(this);
    for (size_t i = 0; i < peers.size();) {
        i = deliver(this, i, wire);
    }
    if (trace >= 0) {
        trace_frame(this, frame);
    }
    return 0;
}

void Handle::release()
{
    if (flusher.joinable()) {
        {
            std::lock_guard<std::mutex> lock(send_mutex);
            stopping = true;
            kick_flusher(this);
        }
        flusher.join();
    }
    unlink((folder + "/" + name).c_str());
    for (Peer &peer : peers) {
        close(peer.fd);
    }
    peers.clear();
    for (int *descriptor : {&kick, &watch, &trace}) {
        if (*descriptor >= 0) {
            close(*descriptor);
            *descriptor = -1;
        }
    }
}

} // namespace

DRIVER_API void *canOpen_driver(cocan_Board_t *board, void *node, cocan_Raw_Frame_Hook_t hook)
{
    (void)node;
    if (board == nullptr || !codrvbase_Bus_Name_Valid(board->busname)) {
        std::fprintf(stderr, "vcan: invalid bus name\n");
        return nullptr;
    }
    boardroot_Reload();
    std::string folder = boardroot_Path(std::string("/run/vcan/") + board->busname);
    if (!make_folder(folder)) {
        std::fprintf(stderr, "vcan: %s: %s\n", folder.c_str(), std::strerror(errno));
        return nullptr;
    }
    Handle *h = new Handle;
    h->bus = board->busname;
    h->folder = folder;
    h->name = std::to_string(getpid()) + "-" + std::to_string(participants_opened.fetch_add(1));
    sockaddr_un own{};
    int fd = -1;
    bool ok = address_of(folder + "/" + h->name, &own) &&
              (fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) >= 0 &&
              (h->kick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) >= 0 &&
              (h->watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) >= 0 &&
              // Watch first, then join and scan: no participant can slip between the two.
              inotify_add_watch(h->watch, folder.c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) >= 0 &&
              // A file of this name can only be left over from a dead process whose pid came
              // back: the name is unique among live participants.
              (unlink(own.sun_path) == 0 || errno == ENOENT) &&
              bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof(own)) == 0;
    if (ok) {
        // The flusher is a library thread: the application's signals are never delivered to it.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            h->flusher = std::thread(flush_outboxes, h);
            pthread_setname_np(h->flusher.native_handle(), "vcan_flusher");
        } catch (const std::system_error &) {
            ok = false;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ok = ok && codrvbase_Init(h, fd, hook) == 0;
    if (!ok) {
        std::fprintf(stderr, "vcan: %s: %s\n", folder.c_str(), std::strerror(errno));
        if (fd >= 0) {
            close(fd);
        }
        h->release();
        delete h;
        return nullptr;
    }
    std::string trace = folder + ".trace";
    if (access(trace.c_str(), F_OK) == 0) {
        h->trace = open(trace.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    return static_cast<codrvbase_Handle_t *>(h);
}

CODRVBASE_ENTRY_POINTS

DRIVER_API uint8_t canChangeBaudRate_driver(void *handle, const char *baudrate)
{
    (void)baudrate;
    return handle != nullptr ? 0 : 1; // a virtual bus has no bit rate to change
}
