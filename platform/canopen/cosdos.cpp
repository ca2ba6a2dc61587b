/*
 * Serves one SDO transfer at a time from the single state held in the node. A frame on the receive
 * COB-ID is dispatched by its command: an initiate request either finishes at once (expedited) or
 * sets up phase, toggle and offset for the segment requests that must follow it. Downloaded
 * segments gather in the state's buffer until the last one triggers the dictionary write, while an
 * upload is read into that buffer whole before its first segment goes out. Errors during a
 * transfer end in abort_transfer, which also returns the server to idle.
 */
#include "cosdos.h"

#include "codict.h"
#include "conode.h"

#include <cstring>

namespace {

// IDLE has to stay 0, because reset() zeroes the whole state and relies on that meaning no
// transfer.
enum { IDLE = 0, DOWNLOADING = 1, UPLOADING = 2 };

// Worked out anew for each frame, so a change to entry 0x1200 counts from the next request on.
// Node 2 without that entry gets rx 0x602 and tx 0x582. An rx of 0 makes cosdos_Process_Frame
// leave every frame alone.
void cob_ids(conode_Node_t *node, uint16_t *rx, uint16_t *tx)
{
    uint32_t from_client = 0x600u + node->node_id;
    uint32_t to_client = 0x580u + node->node_id;
    if (codict_Find(node->dict, 0x1200, nullptr) != nullptr) {
        if (codict_Get_U32(node->dict, 0x1200, 1, &from_client) != 0 ||
            codict_Get_U32(node->dict, 0x1200, 2, &to_client) != 0 ||
            (from_client & 0x80000000u) || (to_client & 0x80000000u)) {
            from_client = 0; // an invalid server entry: the server is off
        }
    }
    *rx = static_cast<uint16_t>(from_client & 0x7FF);
    *tx = static_cast<uint16_t>(to_client & 0x7FF);
}

// This also puts toggle and offset at 0, where the first segment of a new transfer has to start.
void reset(cosdos_State_t *s)
{
    std::memset(s, 0, sizeof(*s));
}

// Index and subindex come by value, so callers may pass the fields of the very state that is
// cleared here.
void abort_transfer(conode_Node_t *node, uint16_t tx, uint16_t index, uint8_t subindex,
                    uint32_t code)
{
    cocan_Frame_t frame;
    cosdo_Abort_Frame(&frame, tx, index, subindex, code);
    conode_Send(node, &frame);
    reset(&node->sdo_server);
}

void reply(conode_Node_t *node, uint16_t tx, uint8_t command, uint16_t index, uint8_t subindex,
           const uint8_t *data4)
{
    cocan_Frame_t frame;
    cosdo_Frame(&frame, tx, command, index, subindex, data4);
    conode_Send(node, &frame);
}

// Checks that a download of size bytes (0: not indicated) may go to the entry.
uint32_t check_download(conode_Node_t *node, uint16_t index, uint8_t subindex, uint32_t size)
{
    const codict_Sub_t *sub = nullptr;
    uint32_t code = codict_Sub(node->dict, index, subindex, &sub);
    if (code != CODICT_OK) {
        return code;
    }
    if (!(sub->access & CODICT_WO)) {
        return CODICT_READ_ONLY;
    }
    // A size of 0 passes both length checks; download_segment then limits the bytes as they
    // arrive, and the final write is given the real length.
    if (size > sub->size || size > COSDO_MAX_SIZE) {
        return CODICT_LENGTH_TOO_HIGH;
    }
    // Only strings may be shorter than their entry; other types must match its size exactly.
    if (size != 0 && size < sub->size && !codict_Is_String(sub->type)) {
        return CODICT_LENGTH_TOO_LOW;
    }
    return CODICT_OK;
}

void initiate_download(conode_Node_t *node, uint16_t tx, const cocan_Frame_t *frame)
{
    cosdos_State_t *s = &node->sdo_server;
    uint16_t index = cosdo_Index(frame);
    uint8_t subindex = cosdo_Subindex(frame);
    uint8_t flags = frame->data[0];
    bool expedited = (flags & 0x02) != 0;
    bool size_indicated = (flags & 0x01) != 0;
    reset(s);
    if (expedited) {
        uint32_t size = 4;
        if (size_indicated) {
            // Bits 2 and 3 count the unused bytes: 0x2F gives 4 - 3 = 1 byte, 0x23 gives all 4.
            size = 4u - ((flags >> 2) & 0x03);
        } else {
            const codict_Sub_t *sub = nullptr;
            if (codict_Sub(node->dict, index, subindex, &sub) == CODICT_OK && sub->size < 4) {
                size = sub->size; // size not indicated: the entry's own size
            }
        }
        uint32_t code =
            conode_Write_By(node, CONODE_BY_SDO, index, subindex, &frame->data[4], size, 1);
        if (code != CODICT_OK) {
            abort_transfer(node, tx, index, subindex, code);
            return;
        }
        reply(node, tx, COSDO_SCS_DOWNLOAD_INITIATE << 5, index, subindex, nullptr);
        return;
    }
    uint32_t size = size_indicated ? cosdo_U32(&frame->data[4]) : 0;
    uint32_t code = check_download(node, index, subindex, size);
    if (code != CODICT_OK) {
        abort_transfer(node, tx, index, subindex, code);
        return;
    }
    // From here on an indicated size is at most COSDO_MAX_SIZE, which download_segment relies on
    // when it takes that size as its limit.
    s->phase = DOWNLOADING;
    s->index = index;
    s->subindex = subindex;
    s->size_known = size_indicated ? 1 : 0;
    s->size = size;
    reply(node, tx, COSDO_SCS_DOWNLOAD_INITIATE << 5, index, subindex, nullptr);
}

void download_segment(conode_Node_t *node, uint16_t tx, const cocan_Frame_t *frame)
{
    cosdos_State_t *s = &node->sdo_server;
    uint8_t flags = frame->data[0];
    if (s->phase != DOWNLOADING) {
        abort_transfer(node, tx, s->index, s->subindex, COSDO_ABORT_COMMAND);
        return;
    }
    // The bit must alternate, so a segment sent twice is refused instead of being appended twice.
    if (((flags >> 4) & 1) != s->toggle) {
        abort_transfer(node, tx, s->index, s->subindex, COSDO_ABORT_TOGGLE);
        return;
    }
    // Bits 1 to 3 count the unused bytes: 0x05 carries 7 - 2 = 5 bytes, and its lowest bit marks
    // the last segment.
    uint32_t count = 7u - ((flags >> 1) & 0x07);
    uint32_t limit = s->size_known ? s->size : uint32_t{COSDO_MAX_SIZE};
    // This has to come before the copy, as it keeps the write inside the buffer. With 3 bytes
    // indicated, a full first segment gives 0 + 7 > 3 and aborts.
    if (s->offset + count > limit) {
        abort_transfer(node, tx, s->index, s->subindex, CODICT_LENGTH_TOO_HIGH);
        return;
    }
    std::memcpy(&s->buffer[s->offset], &frame->data[1], count);
    s->offset += count;
    // Built before the toggle flips, since the answer echoes the bit of the request: 0x20 for the
    // first segment, 0x30 for the second.
    uint8_t answer = static_cast<uint8_t>((COSDO_SCS_DOWNLOAD_SEGMENT << 5) | (s->toggle << 4));
    if (!(flags & 0x01)) {
        s->toggle ^= 1;
        cocan_Frame_t reply_frame;
        cosdo_Segment_Frame(&reply_frame, tx, answer, nullptr, 0);
        conode_Send(node, &reply_frame);
        return;
    }
    uint16_t index = s->index;
    uint8_t subindex = s->subindex;
    uint32_t code = CODICT_OK;
    if (s->size_known && s->offset != s->size) {
        code = CODICT_LENGTH_TOO_LOW;
    } else {
        code = conode_Write_By(node, CONODE_BY_SDO, index, subindex, s->buffer, s->offset, 1);
    }
    if (code != CODICT_OK) {
        abort_transfer(node, tx, index, subindex, code);
        return;
    }
    // The buffer is the source of the write above, so the state may be cleared only now.
    reset(s);
    cocan_Frame_t reply_frame;
    cosdo_Segment_Frame(&reply_frame, tx, answer, nullptr, 0);
    conode_Send(node, &reply_frame);
}

void initiate_upload(conode_Node_t *node, uint16_t tx, const cocan_Frame_t *frame)
{
    cosdos_State_t *s = &node->sdo_server;
    uint16_t index = cosdo_Index(frame);
    uint8_t subindex = cosdo_Subindex(frame);
    reset(s);
    uint32_t size = COSDO_MAX_SIZE;
    const codict_Sub_t *sub = nullptr;
    uint32_t code = codict_Sub(node->dict, index, subindex, &sub);
    // The value must fit the buffer as a whole, because the segments are served from that copy and
    // not from the dictionary.
    if (code == CODICT_OK && sub->size > COSDO_MAX_SIZE) {
        code = COSDO_ABORT_OUT_OF_MEMORY;
    }
    if (code == CODICT_OK) {
        // size goes in as the room in the buffer and is used afterwards as the length of the
        // value.
        code = conode_Read(node, index, subindex, s->buffer, &size, 1);
    }
    if (code != CODICT_OK) {
        abort_transfer(node, tx, index, subindex, code);
        return;
    }
    if (size <= 4) {
        uint8_t value[4] = {0, 0, 0, 0};
        std::memcpy(value, s->buffer, size);
        // The unused bytes are counted in bits 2 and 3: a 1-byte value gives 0x40 | 0x0C | 0x03 =
        // 0x4F, a 4-byte value 0x43.
        uint8_t command =
            static_cast<uint8_t>((COSDO_SCS_UPLOAD_INITIATE << 5) | ((4 - size) << 2) | 0x03);
        reset(s);
        reply(node, tx, command, index, subindex, value);
        return;
    }
    s->phase = UPLOADING;
    s->index = index;
    s->subindex = subindex;
    s->size = size;
    uint8_t length[4];
    cosdo_Put_U32(length, size);
    reply(node, tx, (COSDO_SCS_UPLOAD_INITIATE << 5) | 0x01, index, subindex, length);
}

void upload_segment(conode_Node_t *node, uint16_t tx, const cocan_Frame_t *frame)
{
    cosdos_State_t *s = &node->sdo_server;
    if (s->phase != UPLOADING) {
        abort_transfer(node, tx, s->index, s->subindex, COSDO_ABORT_COMMAND);
        return;
    }
    if (((frame->data[0] >> 4) & 1) != s->toggle) {
        abort_transfer(node, tx, s->index, s->subindex, COSDO_ABORT_TOGGLE);
        return;
    }
    cocan_Frame_t reply_frame;
    // The frame is built with the current toggle and offset before either moves on, and before the
    // reset below can wipe the buffer.
    s->offset += cosdo_Next_Segment(&reply_frame, tx, COSDO_SCS_UPLOAD_SEGMENT, s->toggle,
                                    s->buffer, s->offset, s->size);
    s->toggle ^= 1;
    // After the last byte the server is idle, so a further segment request gets the command abort.
    if (s->offset == s->size) {
        reset(s);
    }
    conode_Send(node, &reply_frame);
}

} // namespace

void cosdos_Init(conode_Node_t *node)
{
    reset(&node->sdo_server);
}

int cosdos_Process_Frame(conode_Node_t *node, const cocan_Frame_t *frame)
{
    uint16_t rx = 0;
    uint16_t tx = 0;
    cob_ids(node, &rx, &tx);
    if (rx == 0 || frame->cob_id != rx) {
        return 0;
    }
    // A frame of another length is claimed but not answered, and a transfer in progress stays as
    // it is.
    if (frame->len != 8) {
        return 1;
    }
    switch (cosdo_Command(frame)) {
    case COSDO_CCS_DOWNLOAD_INITIATE:
        initiate_download(node, tx, frame);
        break;
    case COSDO_CCS_DOWNLOAD_SEGMENT:
        download_segment(node, tx, frame);
        break;
    case COSDO_CCS_UPLOAD_INITIATE:
        initiate_upload(node, tx, frame);
        break;
    case COSDO_CCS_UPLOAD_SEGMENT:
        upload_segment(node, tx, frame);
        break;
    case COSDO_CS_ABORT:
        // The client's abort gets no answer; the bytes gathered so far are dropped.
        reset(&node->sdo_server);
        break;
    default:
        abort_transfer(node, tx, cosdo_Index(frame), cosdo_Subindex(frame), COSDO_ABORT_COMMAND);
        break;
    }
    return 1;
}
