/*
 * Sorts SDO responses seen on the bus by object index and hands them to registered observers. The
 * set functions fill atomic slots, one per listed index plus a general one; the hook decodes each
 * frame and loads the matching slot, so a handler can be swapped while frames arrive. An empty
 * slot means the frame goes nowhere.
 */
#include "canmgr.h"

#include <atomic>
#include <cstddef>

namespace {

// The five indexes with a raw-frame handler slot of their own, and the general slot.
const uint16_t kRawIndexes[] = {0x100A, 0x1F50, 0x3811, 0x2000, 0x2002};
std::atomic<canmgr_Raw_Handler_t> g_raw_handlers[5];
std::atomic<canmgr_Raw_General_Handler_t> g_raw_general{nullptr};

} // namespace

void canmgr_Raw_Frame_Handlers_Clear() {
    for (auto &h : g_raw_handlers)
        h.store(nullptr);
    g_raw_general.store(nullptr);
}

void canmgr_Raw_Frame_Hook(uint16_t cob_id, uint8_t flags, const uint8_t *data, int len) {
    (void)flags;
    // An SDO response carries command byte, index and subindex before its data.
    if (cob_id < 0x580 || cob_id > 0x6FF || !data || len < 4 || len > 8 || !(data[0] & 0x60))
        return;
    // The index travels low byte first: data bytes 0A 10 give 0x100A.
    const uint16_t index = static_cast<uint16_t>(data[1] | data[2] << 8);
    const uint8_t subindex = data[3];
    for (size_t i = 0; i < sizeof kRawIndexes / sizeof kRawIndexes[0]; ++i) {
        if (kRawIndexes[i] != index)
            continue;
        canmgr_Raw_Handler_t h = g_raw_handlers[i].load();
        if (h)
            h(index, subindex, data + 4, len - 4);
        // A listed index ends here even when its slot is empty; the general handler sees unlisted
        // indexes only.
        return;
    }
    canmgr_Raw_General_Handler_t g = g_raw_general.load();
    if (g)
        g(index, subindex);
}

int canmgr_Raw_Frame_Handler_Set(uint16_t index, canmgr_Raw_Handler_t handler) {
    for (size_t i = 0; i < sizeof kRawIndexes / sizeof kRawIndexes[0]; ++i)
        if (kRawIndexes[i] == index) {
            g_raw_handlers[i].store(handler);
            return 0;
        }
    return -1;
}

void canmgr_Raw_Frame_General_Handler_Set(canmgr_Raw_General_Handler_t handler) {
    g_raw_general.store(handler);
}
