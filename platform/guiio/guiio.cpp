#include "guiio.h"

#include "boardroot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>

// Encoded event: four little-endian 16-bit lengths (target, name, format with their zeros; data),
// then the three zero-terminated strings, then the data.
namespace {

constexpr size_t HEADER = 8;

struct Wire {
    long mtype;
    uint8_t bytes[GUIIO_MAX_EVENT];
};

key_t channel_key(const char *name)
{
    std::string path = boardroot_Path(std::string("/run/guiio/") + name);
    uint32_t hash = 2166136261u; // FNV-1a
    for (unsigned char c : path) {
        hash = (hash ^ c) * 16777619u;
    }
    hash &= 0x7FFFFFFFu;
    return static_cast<key_t>(hash == 0 ? 1 : hash); // 0 is IPC_PRIVATE
}

void put16(uint8_t *at, size_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

size_t get16(const uint8_t *at)
{
    return static_cast<size_t>(at[0] | at[1] << 8);
}

} // namespace

struct guiio_Channel_t {
    int id;
    guiio_Mode_t mode;
};

guiio_Channel_t *guiio_Open(const char *name, guiio_Mode_t mode)
{
    int flags = mode == GUIIO_RECEIVE ? IPC_CREAT | 0600 : 0;
    int id = msgget(channel_key(name), flags);
    if (id < 0) {
        return nullptr;
    }
    return new guiio_Channel_t{id, mode};
}

void guiio_Close(guiio_Channel_t *channel)
{
    delete channel;
}

int guiio_Remove(const char *name)
{
    int id = msgget(channel_key(name), 0);
    if (id < 0) {
        return -1;
    }
    return msgctl(id, IPC_RMID, nullptr) == 0 ? 0 : -1;
}

int guiio_Permissions(const char *name)
{
    struct msqid_ds info;
    int id = msgget(channel_key(name), 0);
    if (id < 0 || msgctl(id, IPC_STAT, &info) != 0) {
        return -1;
    }
    return static_cast<int>(info.msg_perm.mode & 0777);
}

guiio_Buffer_t *guiio_Encode(const char *target, const char *name, const char *format, const void *data,
                             size_t data_size)
{
    size_t lengths[3] = {std::strlen(target) + 1, std::strlen(name) + 1, std::strlen(format) + 1};
    size_t size = HEADER + lengths[0] + lengths[1] + lengths[2] + data_size;
    if (size > GUIIO_MAX_EVENT || (data_size && !data)) {
        return nullptr;
    }
    auto *buffer = static_cast<guiio_Buffer_t *>(std::malloc(sizeof(guiio_Buffer_t)));
    uint8_t *bytes = static_cast<uint8_t *>(std::malloc(size));
    if (!buffer || !bytes) {
        std::free(buffer);
        std::free(bytes);
        return nullptr;
    }
    put16(bytes, lengths[0]);
    put16(bytes + 2, lengths[1]);
    put16(bytes + 4, lengths[2]);
    put16(bytes + 6, data_size);
    uint8_t *at = bytes + HEADER;
    for (const char *text : {target, name, format}) {
        size_t n = std::strlen(text) + 1;
        std::memcpy(at, text, n);
        at += n;
    }
    if (data_size) {
        std::memcpy(at, data, data_size);
    }
    buffer->bytes = bytes;
    buffer->size = size;
    return buffer;
}

int guiio_Send(guiio_Channel_t *channel, const guiio_Buffer_t *buffer)
{
    if (!channel || !buffer || buffer->size > GUIIO_MAX_EVENT) {
        return -1;
    }
    static thread_local Wire wire;
    wire.mtype = 1;
    std::memcpy(wire.bytes, buffer->bytes, buffer->size);
    int flags = channel->mode == GUIIO_SEND_NONBLOCK ? IPC_NOWAIT : 0;
    return msgsnd(channel->id, &wire, buffer->size, flags) == 0 ? 0 : -1;
}

int guiio_Receive(guiio_Channel_t *channel, guiio_Buffer_t **buffer)
{
    if (!channel || !buffer) {
        errno = EINVAL;
        return -1;
    }
    static thread_local Wire wire;
    ssize_t got = msgrcv(channel->id, &wire, sizeof wire.bytes, 0, 0);
    if (got < 0) {
        return -1;
    }
    auto *out = static_cast<guiio_Buffer_t *>(std::malloc(sizeof(guiio_Buffer_t)));
    uint8_t *bytes = static_cast<uint8_t *>(std::malloc(got > 0 ? static_cast<size_t>(got) : 1));
    if (!out || !bytes) {
        std::free(out);
        std::free(bytes);
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(bytes, wire.bytes, static_cast<size_t>(got));
    out->bytes = bytes;
    out->size = static_cast<size_t>(got);
    *buffer = out;
    return static_cast<int>(got);
}

int guiio_Decode(const guiio_Buffer_t *buffer, guiio_Event_t *event)
{
    if (!buffer || !event || buffer->size < HEADER) {
        return -1;
    }
    const uint8_t *bytes = buffer->bytes;
    size_t lengths[3] = {get16(bytes), get16(bytes + 2), get16(bytes + 4)};
    size_t data_size = get16(bytes + 6);
    size_t at = HEADER;
    const char *texts[3];
    for (int i = 0; i < 3; ++i) {
        // Each text must lie inside the buffer and end in its zero.
        if (lengths[i] == 0 || lengths[i] > buffer->size - at || bytes[at + lengths[i] - 1] != 0) {
            return -1;
        }
        texts[i] = reinterpret_cast<const char *>(bytes + at);
        at += lengths[i];
    }
    if (data_size != buffer->size - at) {
        return -1;
    }
    event->target = texts[0];
    event->name = texts[1];
    event->format = texts[2];
    event->data = bytes + at;
    event->data_size = data_size;
    return 0;
}

void guiio_Free(guiio_Buffer_t *buffer)
{
    if (buffer) {
        std::free(buffer->bytes);
        std::free(buffer);
    }
}
