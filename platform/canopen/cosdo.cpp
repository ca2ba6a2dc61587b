/*
 * Builds the 8-byte SDO frames and converts 32-bit values to and from their little-endian bytes.
 * All builders clear the frame first, so unused bytes go out as zero, and cosdo_Next_Segment works
 * out the command byte before it leaves the rest to cosdo_Segment_Frame.
 */
#include "cosdo.h"

#include <cstring>

void cosdo_Frame(cocan_Frame_t *frame, uint16_t cob_id, uint8_t command, uint16_t index,
                 uint8_t subindex, const uint8_t *data4)
{
    std::memset(frame, 0, sizeof(*frame));
    frame->cob_id = cob_id;
    frame->len = 8;
    frame->data[0] = command;
    frame->data[1] = static_cast<uint8_t>(index & 0xFF);
    frame->data[2] = static_cast<uint8_t>(index >> 8);
    frame->data[3] = subindex;
    if (data4 != nullptr) {
        std::memcpy(&frame->data[4], data4, 4);
    }
}

void cosdo_Abort_Frame(cocan_Frame_t *frame, uint16_t cob_id, uint16_t index, uint8_t subindex,
                       uint32_t code)
{
    uint8_t bytes[4];
    cosdo_Put_U32(bytes, code);
    cosdo_Frame(frame, cob_id, COSDO_CS_ABORT << 5, index, subindex, bytes);
}

void cosdo_Segment_Frame(cocan_Frame_t *frame, uint16_t cob_id, uint8_t command,
                         const uint8_t *data, uint32_t count)
{
    std::memset(frame, 0, sizeof(*frame));
    frame->cob_id = cob_id;
    frame->len = 8;
    frame->data[0] = command;
    if (count > 0) {
        std::memcpy(&frame->data[1], data, count > 7 ? 7 : count);
    }
}

uint32_t cosdo_Next_Segment(cocan_Frame_t *frame, uint16_t cob_id, uint8_t specifier,
                            uint8_t toggle, const uint8_t *data, uint32_t offset, uint32_t size)
{
    // offset must not exceed size, or the unsigned difference wraps. The caller adds the returned
    // count to offset for the next call.
    uint32_t count = size - offset;
    if (count > 7) {
        count = 7;
    }
    // For 10 bytes, the second segment has offset 7 and count 3, so last is 1; with specifier 0
    // and toggle 1 the command is 0x19.
    uint8_t last = offset + count == size ? 1 : 0;
    uint8_t command =
        static_cast<uint8_t>((specifier << 5) | (toggle << 4) | ((7 - count) << 1) | last);
    cosdo_Segment_Frame(frame, cob_id, command, &data[offset], count);
    return count;
}

uint32_t cosdo_U32(const uint8_t *bytes)
{
    // The casts come before the shifts because a byte promotes to int, where a shift by 24 could
    // reach the sign bit.
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void cosdo_Put_U32(uint8_t *bytes, uint32_t value)
{
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}
