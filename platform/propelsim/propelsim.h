// Simulator of the propel drive controller, the far end of the drive's serial link: it answers
// the board's 10-byte request frames on a descriptor (the controlling side of the pseudo-terminal
// that stands in for /dev/ttyS4).
//
// Every tag has a value and a check word that the simulator sends with each read reply. A read of
// a known tag is answered with the valid bit (0x08) in the status byte, a read of an unknown tag
// without it. A write is taken only when its value plus check word equals the value plus check
// word of the tag's last read reply (16-bit), and is answered with the valid bit; any other write
// is refused (reply without the valid bit, value unchanged). Requests with a bad checksum or lead
// byte are skipped. While silent the simulator reads and records requests but answers none.
//
// Threads: one serving thread per simulator, started by the constructor and joined by the
// destructor; the test's calls take the simulator's mutex. Nothing is persisted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class PropelSim {
public:
    explicit PropelSim(int fd); // serves on fd, which it does not own
    ~PropelSim();
    PropelSim(const PropelSim &) = delete;
    PropelSim &operator=(const PropelSim &) = delete;

    void set_value(uint8_t tag_class, uint16_t tag, uint16_t value);
    uint16_t value(uint8_t tag_class, uint16_t tag) const;
    void set_check(uint8_t tag_class, uint16_t tag, uint16_t check);
    void forget(uint8_t tag_class, uint16_t tag); // reads of it are then answered as unknown
    void set_silent(bool silent);

    // Every well-formed request received, oldest first.
    std::vector<std::vector<uint8_t>> requests() const;
    int writes_accepted() const;
    int writes_refused() const;
    // Waits (at most wait_ms) until n requests have been received.
    bool wait_requests(size_t n, int wait_ms) const;

private:
    struct Tag {
        uint16_t value;
        uint16_t check;
    };
    void serve();
    void answer(const uint8_t *request);

    int fd_;
    int stop_[2] = {-1, -1};
    mutable std::mutex mutex_;
    mutable std::condition_variable received_;
    std::map<uint32_t, Tag> tags_;
    bool silent_ = false;
    std::vector<std::vector<uint8_t>> requests_;
    int accepted_ = 0;
    int refused_ = 0;
    std::thread thread_;
};
