// SDO framing shared by the SDO client (cosdoc.h) and the SDO server (cosdos.h).
//
// Service data objects move one dictionary value between a client and a server over a pair of
// COB-IDs (client to server 0x600 + server node, server to client 0x580 + server node). Every SDO
// frame has 8 data bytes; the top three bits of byte 0 are the command specifier. Values of up to
// 4 bytes travel expedited, inside the initiate frames; longer values travel segmented, 7 bytes a
// segment, with a toggle bit that alternates from segment to segment. Either side may end a
// transfer with an abort frame carrying a 32-bit abort code. Block transfers are not supported.
//
// Limits of this stack: at most COSDO_MAX_SIZE bytes a transfer, and COSDO_TIMEOUT_MS without an
// answer ends a client transfer. Pure functions; no state, no locks.
#pragma once

#include "cocan.h"

#include <cstdint>

enum {
    COSDO_MAX_SIZE = 128,
    COSDO_TIMEOUT_MS = 100,
};

// Command specifiers (byte 0 >> 5). Client requests and server answers share the numbers.
enum {
    COSDO_CCS_DOWNLOAD_SEGMENT = 0,
    COSDO_CCS_DOWNLOAD_INITIATE = 1,
    COSDO_CCS_UPLOAD_INITIATE = 2,
    COSDO_CCS_UPLOAD_SEGMENT = 3,
    COSDO_CS_ABORT = 4,
    COSDO_SCS_UPLOAD_SEGMENT = 0,
    COSDO_SCS_DOWNLOAD_SEGMENT = 1,
    COSDO_SCS_UPLOAD_INITIATE = 2,
    COSDO_SCS_DOWNLOAD_INITIATE = 3,
};

// Abort codes of the protocol itself (dictionary codes are in codict.h).
enum : uint32_t {
    COSDO_ABORT_TOGGLE = 0x05030000,
    COSDO_ABORT_TIMEOUT = 0x05040000,
    COSDO_ABORT_COMMAND = 0x05040001,
    COSDO_ABORT_OUT_OF_MEMORY = 0x05040005,
    COSDO_ABORT_GENERAL = 0x08000000,
};

// Fills an SDO frame: command byte, index, subindex and the four bytes of data (may be null).
void cosdo_Frame(cocan_Frame_t *frame, uint16_t cob_id, uint8_t command, uint16_t index,
                 uint8_t subindex, const uint8_t *data4);

// Fills an abort frame.
void cosdo_Abort_Frame(cocan_Frame_t *frame, uint16_t cob_id, uint16_t index, uint8_t subindex,
                       uint32_t code);

// Fills a segment frame: command byte and up to 7 data bytes (the rest zero).
void cosdo_Segment_Frame(cocan_Frame_t *frame, uint16_t cob_id, uint8_t command,
                         const uint8_t *data, uint32_t count);

// Fills the next segment of a segmented transfer: up to 7 of the size bytes of data from offset,
// with the command specifier, the toggle bit, the count of unused bytes and the last-segment bit.
// Returns the number of data bytes in the segment.
uint32_t cosdo_Next_Segment(cocan_Frame_t *frame, uint16_t cob_id, uint8_t specifier,
                            uint8_t toggle, const uint8_t *data, uint32_t offset, uint32_t size);

// Fields of a received SDO frame.
inline uint8_t cosdo_Command(const cocan_Frame_t *frame) { return frame->data[0] >> 5; }
inline uint16_t cosdo_Index(const cocan_Frame_t *frame)
{
    return static_cast<uint16_t>(frame->data[1] | (frame->data[2] << 8));
}
inline uint8_t cosdo_Subindex(const cocan_Frame_t *frame) { return frame->data[3]; }
uint32_t cosdo_U32(const uint8_t *bytes);
void cosdo_Put_U32(uint8_t *bytes, uint32_t value);
