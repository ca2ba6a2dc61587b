#include "swtpm_interposer.h"

#include "swtpm_fixture.h"
#include "testsupport.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

struct SwtpmInterposer::Shared {
    std::atomic<uint32_t> answers;    // a Random_Answers
    std::atomic<uint32_t> byte;       // the value of CONSTANT
    std::atomic<uint32_t> generation; // counts the settings: REPEATED keeps the first answer of each
    std::atomic<uint32_t> random_requests;
};

namespace {

const uint32_t TPM_CC_GET_RANDOM = 0x0000017B;
const uint16_t TPM_ST_NO_SESSIONS = 0x8001;
const size_t HEADER_BYTES = 10; // tag, size, command or response code
// Far above the largest command or answer swtpm takes (4096 bytes): a bigger size is no message.
const size_t MESSAGE_MAX = 64 * 1024;

// The layer's process uses these instead of the heap: it is forked from a test program whose other
// threads may hold the allocator's locks.
uint8_t g_command[MESSAGE_MAX];
uint8_t g_answer[MESSAGE_MAX];
uint8_t g_kept[MESSAGE_MAX];
size_t g_kept_bytes = 0;
uint32_t g_kept_generation = 0; // 0: nothing kept

uint16_t big_endian_16(const uint8_t *at)
{
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

uint32_t big_endian_32(const uint8_t *at)
{
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

bool read_all(int fd, uint8_t *to, size_t count)
{
    while (count > 0) {
        ssize_t got = read(fd, to, count);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        to += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

bool write_all(int fd, const uint8_t *from, size_t count)
{
    while (count > 0) {
        ssize_t wrote = write(fd, from, count);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        from += wrote;
        count -= static_cast<size_t>(wrote);
    }
    return true;
}

// One whole command or answer (header and body) into the buffer: its size, 0 at the connection's
// end or for a size that no message has.
size_t read_message(int fd, uint8_t *buffer)
{
    if (!read_all(fd, buffer, HEADER_BYTES)) {
        return 0;
    }
    const size_t size = big_endian_32(buffer + 2);
    if (size < HEADER_BYTES || size > MESSAGE_MAX || !read_all(fd, buffer + HEADER_BYTES, size - HEADER_BYTES)) {
        return 0;
    }
    return size;
}

// A successful TPM2_GetRandom answer without sessions is its header, then the TPM2B_DIGEST of the
// random bytes (a 16-bit count, then the bytes); its bytes are changed as the test has asked.
void change_random_bytes(SwtpmInterposer::Shared *shared, uint8_t *answer, size_t size)
{
    if (size < HEADER_BYTES + 2 || big_endian_16(answer) != TPM_ST_NO_SESSIONS || big_endian_32(answer + 6) != 0) {
        return;
    }
    const size_t count = big_endian_16(answer + HEADER_BYTES);
    if (HEADER_BYTES + 2 + count > size) {
        return;
    }
    uint8_t *bytes = answer + HEADER_BYTES + 2;
    const uint32_t generation = shared->generation.load();
    switch (static_cast<Random_Answers>(shared->answers.load())) {
    case Random_Answers::OWN:
        break;
    case Random_Answers::CONSTANT:
        std::memset(bytes, static_cast<int>(shared->byte.load()), count);
        break;
    case Random_Answers::REPEATED:
        if (g_kept_generation != generation || g_kept_bytes == 0) {
            std::memcpy(g_kept, bytes, count);
            g_kept_bytes = count;
            g_kept_generation = generation;
        } else {
            for (size_t i = 0; i < count; ++i) {
                bytes[i] = g_kept[i % g_kept_bytes];
            }
        }
        break;
    }
}

int connect_to(const sockaddr_un &address)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The layer's process: one client connection at a time, each command passed on to swtpm on a
// connection of its own and its answer passed back, until the client closes.
[[noreturn]] void serve(int listener, const sockaddr_un &target, SwtpmInterposer::Shared *shared)
{
    for (;;) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            _exit(1);
        }
        int server = connect_to(target);
        while (server >= 0) {
            const size_t command = read_message(client, g_command);
            if (command == 0) {
                break;
            }
            const bool random = big_endian_32(g_command + 6) == TPM_CC_GET_RANDOM;
            if (random) {
                shared->random_requests.fetch_add(1);
            }
            if (!write_all(server, g_command, command)) {
                break;
            }
            const size_t answer = read_message(server, g_answer);
            if (answer == 0) {
                break;
            }
            if (random) {
                change_random_bytes(shared, g_answer, answer);
            }
            if (!write_all(client, g_answer, answer)) {
                break;
            }
        }
        if (server >= 0) {
            close(server);
        }
        close(client);
    }
}

} // namespace

SwtpmInterposer::SwtpmInterposer(const std::string &socket_path, const std::string &target_path)
    : socket_path_(socket_path)
{
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    if (target_path.size() >= sizeof target.sun_path) {
        throw std::runtime_error("socket path too long: " + target_path);
    }
    target_path.copy(target.sun_path, target_path.size());
    void *page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        throw std::runtime_error(std::string("mmap: ") + std::strerror(errno));
    }
    shared_ = new (page) Shared{};
    const std::string control = socket_path_ + ".ctrl";
    unlink(control.c_str());
    if (symlink((target_path + ".ctrl").c_str(), control.c_str()) != 0) {
        int error = errno;
        munmap(shared_, sizeof(Shared));
        throw std::runtime_error("symlink " + control + ": " + std::strerror(error));
    }
    const int listener = swtpm_Listen(socket_path_);
    const Parent_Link link = parent_link();
    pid_ = fork();
    if (pid_ == 0) {
        end_with_parent(link, SIGKILL);
        // Nothing of the test's stays open here (a pseudo-terminal's side, a pipe's end).
        if (listener != 3) {
            dup2(listener, 3);
        }
        close_range(4, ~0u, 0);
        serve(3, target, shared_);
    }
    close(listener);
    if (pid_ < 0) {
        int error = errno;
        unlink(control.c_str());
        unlink(socket_path_.c_str());
        munmap(shared_, sizeof(Shared));
        throw std::runtime_error(std::string("the TPM layer could not be started: ") + std::strerror(error));
    }
}

SwtpmInterposer::~SwtpmInterposer()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    unlink(socket_path_.c_str());
    unlink((socket_path_ + ".ctrl").c_str());
    shared_->~Shared();
    munmap(shared_, sizeof(Shared));
}

void SwtpmInterposer::set_random_answers(Random_Answers answers, uint8_t byte)
{
    shared_->answers.store(static_cast<uint32_t>(answers));
    shared_->byte.store(byte);
    shared_->generation.fetch_add(1);
}

unsigned SwtpmInterposer::random_requests() const
{
    return shared_->random_requests.load();
}
