// Virtual CAN bus of the development host, built as the driver library
// "libcanfestival_can_socket.so" in its own build folder.
//
// Several processes (and several nodes inside one process) share a bus: each open joins the bus
// folder /run/vcan/<bus name> under the board root with one Unix datagram socket of its own, named
// <pid>-<n>. A frame sent by a participant is delivered to every other participant that had joined
// before the send, in the order that participant sent its frames; a participant never receives its
// own frames (like a CAN controller). The sender learns of joins and leaves through inotify on the
// folder; the socket of a participant that died without leaving is removed by the first sender
// that finds nobody reading it. A receiver whose queue stays full for VCAN_SEND_WAIT_MS loses that
// frame, so one stuck participant cannot stop the bus.
//
// Trace: when the file /run/vcan/<bus name>.trace exists at open, every frame sent is appended to
// it as one line ("<seconds.micro> <participant> <cob-id> [<len>] <bytes>", "R" for remote
// requests), lines of all participants mixed in sending order.
//
// The raw-frame hook given at open is called in the receive thread for every frame read. Threads:
// one receiver per handle, senders from any thread (a per-handle mutex guards the participant
// list), one closer. The board root is read at each open.
#include "cocan.h"
#include "codrvbase.h"

#include "boardroot.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#define DRIVER_API extern "C" __attribute__((visibility("default")))

namespace {

enum { VCAN_SEND_WAIT_MS = 200, WIRE_SIZE = 12 };

struct Peer {
    std::string name;
    sockaddr_un address;
};

struct Handle : codrvbase_Handle_t {
    std::mutex send_mutex;
    std::string folder;
    std::string name;
    int watch = -1;          // inotify descriptor on the folder
    bool rescan = true;
    std::vector<Peer> peers;
    int trace = -1;

    int read_frame(cocan_Frame_t *frame) override;
    int write_frame(const cocan_Frame_t *frame) override;
    void release() override
    {
        unlink((folder + "/" + name).c_str());
        if (watch >= 0) {
            close(watch);
            watch = -1;
        }
        if (trace >= 0) {
            close(trace);
            trace = -1;
        }
        peers.clear();
    }
};

std::atomic<unsigned> participants_opened{0};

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

void scan_peers(Handle *h)
{
    h->peers.clear();
    DIR *dir = opendir(h->folder.c_str());
    if (dir == nullptr) {
        return;
    }
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name[0] == '.' || name == h->name) {
            continue;
        }
        Peer peer;
        peer.name = name;
        if (address_of(h->folder + "/" + name, &peer.address)) {
            h->peers.push_back(peer);
        }
    }
    closedir(dir);
    std::sort(h->peers.begin(), h->peers.end(),
              [](const Peer &a, const Peer &b) { return a.name < b.name; });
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
    uint8_t wire[WIRE_SIZE];
    encode(frame, wire);
    std::lock_guard<std::mutex> lock(send_mutex);
    check_folder(this);
    for (size_t i = 0; i < peers.size();) {
        const Peer &peer = peers[i];
        ssize_t sent = sendto(fd, wire, sizeof(wire), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr *>(&peer.address),
                              sizeof(peer.address));
        if (sent < 0 && errno == ECONNREFUSED) {
            unlink(peer.address.sun_path); // left behind by a participant that died
            peers.erase(peers.begin() + static_cast<long>(i));
            continue;
        }
        i++; // a receiver that stayed full for the send wait loses this frame
    }
    if (trace >= 0) {
        trace_frame(this, frame);
    }
    return 0;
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
    h->folder = folder;
    h->name = std::to_string(getpid()) + "-" + std::to_string(participants_opened.fetch_add(1));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un own{};
    bool ok = fd >= 0 && address_of(folder + "/" + h->name, &own);
    if (ok) {
        timeval wait{0, VCAN_SEND_WAIT_MS * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
        h->watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Watch first, then join and scan: no participant can slip between the two.
        ok = h->watch >= 0 &&
             inotify_add_watch(h->watch, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                                             IN_MOVED_TO) >= 0 &&
             // A file of this name can only be left over from a dead process whose pid came
             // back: the name is unique among live participants.
             (unlink(own.sun_path) == 0 || errno == ENOENT) &&
             bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof(own)) == 0 &&
             codrvbase_Init(h, fd, hook) == 0;
    }
    if (!ok) {
        std::fprintf(stderr, "vcan: %s: %s\n", folder.c_str(), std::strerror(errno));
        if (fd >= 0) {
            close(fd);
        }
        if (h->watch >= 0) {
            close(h->watch);
        }
        unlink(own.sun_path);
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
