// libFuzzer program over the propel drive's serial protocol as the link's master reads it: the
// bytes the drive sends, handed to the link's receive hook in pieces as the serial reader hands
// them over, between the link's task steps and its clients' requests, on the fake clock. The port
// itself is not there (the link's writes go nowhere), so no reader thread starts.
//
// Input: a series of operations, each a byte (modulo 4) and its arguments: 0, a count (modulo 32)
// and that many received bytes; 1, a step of the link's task after 1 to 256 ms; 2, a read request
// (slot, tag high, tag low); 3, a write request (slot, tag high, tag low, value high, value low).
// Promises: the link stays in one of its states with its counters in range, and a frame that
// decodes (its checksum right) encodes back to the same ten bytes.
#include "clock.h"
#include "fuzz_support.h"
#include "txi.h"

#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<uint16_t> read_result{0};

void check_link()
{
    const int state = txi_Link_State();
    fuzz_Check(state == TXI_CONNECTING || state == TXI_IDLE || state == TXI_READING || state == TXI_WRITING ||
               state == TXI_POLLING);
    fuzz_Check(txi_Missed_Count() >= 0);
}

// The link from its start, with the error line of the missing port kept off the fuzzer's output.
void start_link()
{
    const int saved = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    fuzz_Check(saved >= 0 && null_fd >= 0);
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
    txi_Init();
    dup2(saved, STDERR_FILENO);
    close(saved);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzz_Board_Root();
        clock_Fake_Enable(1000000000000ull);
        ready = true;
    }
    start_link();
    size_t at = 0;
    while (at < size) {
        const unsigned op = data[at++] % 4;
        if (op == 0) {
            size_t count = at < size ? data[at++] % 32 : 0;
            count = count < size - at ? count : size - at;
            txi_Receive(data + at, static_cast<int>(count));
            at += count;
        } else if (op == 1) {
            const uint64_t ms = at < size ? data[at++] + 1u : 1u;
            clock_Fake_Advance_ns(ms * 1000000ull);
            txi_Step();
        } else if (at + (op == 2 ? 3 : 5) <= size) {
            const int slot = data[at] % TXI_REQUEST_SLOTS;
            const uint32_t tag = static_cast<uint32_t>(data[at + 1] << 8 | data[at + 2]);
            if (op == 2) {
                txi_Parameter_Read(slot, tag, TXI_CLASS_PARAMETER, &read_result);
            } else {
                txi_Parameter_Write(slot, tag, TXI_CLASS_PARAMETER,
                                    static_cast<uint16_t>(data[at + 3] << 8 | data[at + 4]));
            }
            at += op == 2 ? 3 : 5;
        } else {
            break;
        }
        check_link();
    }
    for (size_t i = 0; i + TXI_FRAME_SIZE <= size; ++i) {
        if (data[i] != TXI_LEAD_REPLY) {
            continue;
        }
        txi_Frame_t frame{};
        if (txi_Frame_Decode(data + i, &frame) == 1) {
            uint8_t again[TXI_FRAME_SIZE];
            txi_Frame_Encode(&frame, again);
            for (int b = 0; b < TXI_FRAME_SIZE; ++b) {
                fuzz_Check(again[b] == data[i + b]);
            }
        }
    }
    return 0;
}
