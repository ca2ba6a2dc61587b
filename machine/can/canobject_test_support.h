// Test support for getters of remote values over the real CAN manager without a bus: the board's
// copy of an object written by index (as a PDO or a completed upload would), a row per getter
// with the object it reads, a value per row that shows a wrong object, byte order or size, and
// the two checks every driver's getters go through: a mirror getter answers the copy and queues
// nothing; an upload-then-read getter answers the copy as it is now and queues one upload.
//
// Before canmgr_Init nothing counts as offline, so requests are queued; without a bus nothing
// takes them off the queue, and the queue's fill level counts them. Test programs only.
#pragma once

#include "canopen.h"
#include "sdomgr.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace canobject_test {

// Writes a 1-, 2- or 4-byte value into the board's copy of an object, little-endian.
inline void local_write(uint16_t index, uint8_t subindex, int size, unsigned value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    canopen_Local_Write(index, subindex, static_cast<uint32_t>(size), bytes);
}

// Requests waiting in the SDO queue.
inline int queued() {
    return sdomgr_buf_Count_Total() - sdomgr_buf_Count_Free();
}

struct Getter {
    const char *name;
    std::function<unsigned()> get;
    uint16_t index;
    uint8_t subindex;
    int size;
};

#define GETTER(fn) #fn, [] { return static_cast<unsigned>(fn()); }

// A value that tells the getters apart and shows a wrong byte order or a read shorter than the
// object.
inline unsigned marker(size_t row, int size) {
    if (size == 1)
        return static_cast<unsigned>(0x80 + row);
    return static_cast<unsigned>((size == 4 ? 0x5A5A0000u : 0x5A00u) + row);
}

// Mirror getters: each answers its object's copy; nothing is queued.
inline void expect_mirror_getters(const std::vector<Getter> &rows) {
    const int before = queued();
    for (size_t i = 0; i < rows.size(); ++i)
        local_write(rows[i].index, rows[i].subindex, rows[i].size, marker(i, rows[i].size));
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].get(), marker(i, rows[i].size)) << rows[i].name;
    EXPECT_EQ(queued(), before);
}

// Upload-then-read getters: each answers its object's copy as it is now and queues one upload.
inline void expect_upload_getters(const std::vector<Getter> &rows) {
    for (size_t i = 0; i < rows.size(); ++i)
        local_write(rows[i].index, rows[i].subindex, rows[i].size, marker(i, rows[i].size));
    for (size_t i = 0; i < rows.size(); ++i) {
        const int before = queued();
        EXPECT_EQ(rows[i].get(), marker(i, rows[i].size)) << rows[i].name;
        EXPECT_EQ(queued(), before + 1) << rows[i].name;
    }
}

} // namespace canobject_test
