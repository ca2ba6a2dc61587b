#include "propelsim.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int FRAME = 10;

uint32_t key(uint8_t tag_class, uint16_t tag)
{
    return static_cast<uint32_t>(tag_class) << 16 | tag;
}

uint8_t checksum(const uint8_t *bytes)
{
    uint8_t sum = 0;
    for (int i = 0; i < FRAME - 1; i++) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return static_cast<uint8_t>(~sum);
}

} // namespace

PropelSim::PropelSim(int fd) : fd_(fd)
{
    if (pipe2(stop_, O_CLOEXEC) != 0) {
        stop_[0] = stop_[1] = -1;
    }
    thread_ = std::thread([this] { serve(); });
}

PropelSim::~PropelSim()
{
    if (stop_[1] >= 0) {
        char byte = 1;
        (void)!write(stop_[1], &byte, 1);
    }
    thread_.join();
    for (int end : stop_) {
        if (end >= 0) {
            close(end);
        }
    }
}

void PropelSim::set_value(uint8_t tag_class, uint16_t tag, uint16_t value)
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = tags_.find(key(tag_class, tag));
    if (found == tags_.end()) {
        tags_[key(tag_class, tag)] = Tag{value, static_cast<uint16_t>(0x5A5A ^ tag)};
    } else {
        found->second.value = value;
    }
}

uint16_t PropelSim::value(uint8_t tag_class, uint16_t tag) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = tags_.find(key(tag_class, tag));
    return found == tags_.end() ? 0 : found->second.value;
}

void PropelSim::set_check(uint8_t tag_class, uint16_t tag, uint16_t check)
{
    std::lock_guard<std::mutex> guard(mutex_);
    tags_[key(tag_class, tag)].check = check;
}

void PropelSim::forget(uint8_t tag_class, uint16_t tag)
{
    std::lock_guard<std::mutex> guard(mutex_);
    tags_.erase(key(tag_class, tag));
}

void PropelSim::set_silent(bool silent)
{
    std::lock_guard<std::mutex> guard(mutex_);
    silent_ = silent;
}

std::vector<std::vector<uint8_t>> PropelSim::requests() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

int PropelSim::writes_accepted() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return accepted_;
}

int PropelSim::writes_refused() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return refused_;
}

bool PropelSim::wait_requests(size_t n, int wait_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return received_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return requests_.size() >= n; });
}

void PropelSim::serve()
{
    uint8_t frame[FRAME];
    int fill = 0;
    for (;;) {
        pollfd watched[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (watched[1].revents) {
            return;
        }
        if (!(watched[0].revents & POLLIN)) {
            if (watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                // The board side is not open (yet): wait for it or for the stop.
                poll(&watched[1], 1, 5);
            }
            continue;
        }
        uint8_t buffer[64];
        ssize_t got = read(fd_, buffer, sizeof buffer);
        for (ssize_t i = 0; i < got; i++) {
            if (fill == 0 && buffer[i] != 0x63) {
                continue;
            }
            frame[fill++] = buffer[i];
            if (fill == FRAME) {
                fill = 0;
                if (checksum(frame) == frame[9]) {
                    answer(frame);
                }
            }
        }
    }
}

void PropelSim::answer(const uint8_t *request)
{
    uint8_t reply[FRAME];
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.emplace_back(request, request + FRAME);
        received_.notify_all();
        if (silent_) {
            return;
        }
        uint8_t tag_class = request[2];
        uint16_t tag = static_cast<uint16_t>(request[3] << 8 | request[4]);
        auto found = tags_.find(key(tag_class, tag));
        uint8_t status = 0;
        uint16_t value = 0;
        uint16_t check = 0;
        if (found != tags_.end()) {
            Tag &t = found->second;
            if (request[1] == 1) {
                status = 0x08;
            } else {
                uint16_t wanted = static_cast<uint16_t>(request[5] << 8 | request[6]);
                uint16_t word = static_cast<uint16_t>(request[7] << 8 | request[8]);
                if (static_cast<uint16_t>(wanted + word) == static_cast<uint16_t>(t.value + t.check)) {
                    t.check = word;
                    t.value = wanted;
                    status = 0x08;
                    accepted_++;
                } else {
                    refused_++;
                }
            }
            value = t.value;
            check = t.check;
        }
        reply[0] = 0x72;
        reply[1] = status;
        reply[2] = tag_class;
        reply[3] = static_cast<uint8_t>(tag >> 8);
        reply[4] = static_cast<uint8_t>(tag);
        reply[5] = static_cast<uint8_t>(value >> 8);
        reply[6] = static_cast<uint8_t>(value);
        reply[7] = static_cast<uint8_t>(check >> 8);
        reply[8] = static_cast<uint8_t>(check);
        reply[9] = checksum(reply);
    }
    (void)!write(fd_, reply, FRAME);
}
