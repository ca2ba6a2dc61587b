/*
 * Drives SDO transfers to other nodes, one state machine per client channel. A start function
 * claims a channel, sends the first frame and arms the answer timeout; from then on the transfer
 * moves only when cosdoc_Process_Frame matches an answer to its COB-ID or when the alarm fires.
 * Answers lead either to the next segment or to end(), the one place that records the outcome and
 * calls done. The outcome and the value stay on the channel for the result functions until it is
 * closed or claimed again.
 */
#include "cosdoc.h"

#include "codict.h"
#include "conode.h"
#include "cotimer.h"

#include <cstring>

namespace {

// Finds the transfer by the node id stored at its start, not by the dictionary, so it is still
// found after the client entry is repointed. A transfer in progress wins over an ended one on a
// lower channel, which is why the loop goes on after its first match.
cosdoc_Transfer_t *transfer_of(conode_Node_t *node, uint8_t server_node)
{
    cosdoc_Transfer_t *found = nullptr;
    for (cosdoc_Transfer_t &t : node->sdo_client.transfers) {
        if (t.state == COSDOC_IDLE || t.server_node != server_node) {
            continue;
        }
        if (t.state == COSDOC_IN_PROGRESS) {
            return &t;
        }
        if (found == nullptr) {
            found = &t;
        }
    }
    return found;
}

// The first client channel whose subindex 3 names the server node, or -1.
int channel_of(conode_Node_t *node, uint8_t server_node)
{
    for (int channel = 0; channel < COSDOC_CLIENTS; channel++) {
        uint16_t index = static_cast<uint16_t>(0x1280 + channel);
        uint32_t target = 0;
        if (codict_Get_U32(node->dict, index, 3, &target) == 0 && target == server_node) {
            return channel;
        }
    }
    return -1;
}

// The alarm is cancelled before the memset because the fill wipes its handle. COTIMER_NONE is then
// set explicitly, so that the zero fill is not read as a handle.
void reset(cosdoc_Transfer_t *t)
{
    cotimer_Cancel(&t->alarm);
    std::memset(t, 0, sizeof(*t));
    t->alarm = COTIMER_NONE;
}

void timed_out(void *owner, uint32_t channel);

// Gives the server the full time again after each answer and clears the recheck count with it. The
// alarm carries the channel number, from which timed_out finds the transfer.
void restart_timeout(conode_Node_t *node, cosdoc_Transfer_t *t, uint32_t channel)
{
    cotimer_Cancel(&t->alarm);
    t->rechecks = 0;
    t->alarm = cotimer_Set(node, uint64_t{COSDO_TIMEOUT_MS} * 1000u, 0, timed_out, channel);
}

// State and code are stored before done is called, because done may fetch the result, close the
// channel or start a new transfer on it. The transfer may therefore be a different one on return,
// and callers must not touch it afterwards.
void end(conode_Node_t *node, cosdoc_Transfer_t *t, int state, uint32_t code)
{
    cotimer_Cancel(&t->alarm);
    t->state = static_cast<uint8_t>(state);
    t->abort_code = code;
    if (t->done != nullptr) {
        t->done(node, t->server_node);
    }
}

// Ends the transfer as failed even when the abort frame cannot be sent.
void fail(conode_Node_t *node, cosdoc_Transfer_t *t, uint32_t code, bool send_abort)
{
    if (send_abort) {
        cocan_Frame_t frame;
        cosdo_Abort_Frame(&frame, t->tx_cob, t->index, t->subindex, code);
        conode_Send(node, &frame);
    }
    end(node, t, COSDOC_FAILED, code);
}

void timed_out(void *owner, uint32_t channel)
{
    conode_Node_t *node = static_cast<conode_Node_t *>(owner);
    cosdoc_Transfer_t *t = &node->sdo_client.transfers[channel];
    // The alarm has already fired, so its handle is dropped before end() or a new alarm uses the
    // field.
    t->alarm = COTIMER_NONE;
    if (t->state != COSDOC_IN_PROGRESS) {
        return;
    }
    if (conode_Timeout_Recheck(node, &t->rechecks)) {
        t->alarm = cotimer_Set(node, CONODE_RECHECK_US, 0, timed_out, channel);
        // Without a new alarm nothing would wake the transfer again, so it fails now instead of
        // waiting.
        if (t->alarm != COTIMER_NONE) {
            return;
        }
    }
    fail(node, t, COSDO_ABORT_TIMEOUT, true);
}

// Sends a frame of the transfer; a frame that cannot be sent fails the transfer.
bool send(conode_Node_t *node, cosdoc_Transfer_t *t, const cocan_Frame_t *frame)
{
    // Uses end() and not fail(): sending is what just failed, so no abort frame is tried.
    if (conode_Send(node, frame) != 0) {
        end(node, t, COSDOC_FAILED, COSDO_ABORT_GENERAL);
        return false;
    }
    return true;
}

// The offset counts bytes sent, not bytes acknowledged. It moves before the send because a failed
// send ends the transfer and may let done reuse the channel.
void send_next_segment(conode_Node_t *node, cosdoc_Transfer_t *t)
{
    cocan_Frame_t frame;
    t->offset += cosdo_Next_Segment(&frame, t->tx_cob, COSDO_CCS_DOWNLOAD_SEGMENT, t->toggle,
                                    t->buffer, t->offset, t->size);
    send(node, t, &frame);
}

void request_upload_segment(conode_Node_t *node, cosdoc_Transfer_t *t)
{
    cocan_Frame_t frame;
    cosdo_Segment_Frame(&frame, t->tx_cob,
                        static_cast<uint8_t>((COSDO_CCS_UPLOAD_SEGMENT << 5) | (t->toggle << 4)),
                        nullptr, 0);
    send(node, t, &frame);
}

void download_answer(conode_Node_t *node, cosdoc_Transfer_t *t, const cocan_Frame_t *frame)
{
    uint8_t command = cosdo_Command(frame);
    if (!t->segmented) {
        if (command != COSDO_SCS_DOWNLOAD_INITIATE) {
            fail(node, t, COSDO_ABORT_COMMAND, true);
        } else if (cosdo_Index(frame) != t->index || cosdo_Subindex(frame) != t->subindex) {
            // Only the initiate answer carries index and subindex; segment answers are checked by
            // their toggle bit instead.
            fail(node, t, COSDO_ABORT_GENERAL, true);
        } else if (t->size <= 4) {
            // Up to 4 bytes travelled inside the initiate frame, so its acknowledgement completes
            // the download.
            end(node, t, COSDOC_FINISHED, 0);
        } else {
            t->segmented = 1;
            t->toggle = 0;
            send_next_segment(node, t);
        }
        return;
    }
    if (command != COSDO_SCS_DOWNLOAD_SEGMENT) {
        fail(node, t, COSDO_ABORT_COMMAND, true);
    } else if (((frame->data[0] >> 4) & 1) != t->toggle) {
        fail(node, t, COSDO_ABORT_TOGGLE, true);
    } else if (t->offset == t->size) {
        // The offset reached the size when the last segment went out, and this answer acknowledges
        // that segment.
        end(node, t, COSDOC_FINISHED, 0);
    } else {
        t->toggle ^= 1;
        send_next_segment(node, t);
    }
}

void upload_answer(conode_Node_t *node, cosdoc_Transfer_t *t, const cocan_Frame_t *frame)
{
    uint8_t command = cosdo_Command(frame);
    uint8_t flags = frame->data[0];
    if (!t->segmented) {
        if (command != COSDO_SCS_UPLOAD_INITIATE) {
            fail(node, t, COSDO_ABORT_COMMAND, true);
            return;
        }
        if (cosdo_Index(frame) != t->index || cosdo_Subindex(frame) != t->subindex) {
            fail(node, t, COSDO_ABORT_GENERAL, true);
            return;
        }
        bool expedited = (flags & 0x02) != 0;
        bool size_indicated = (flags & 0x01) != 0;
        if (expedited) {
            // Bits 2 and 3 count the unused data bytes: 0x4F gives 4 - 3 = 1 byte, 0x43 gives 4.
            // Without a size indication all 4 bytes are taken.
            uint32_t count = size_indicated ? 4u - ((flags >> 2) & 0x03) : 4u;
            std::memcpy(t->buffer, &frame->data[4], count);
            t->offset = count;
            t->size = count;
            t->size_known = 1;
            end(node, t, COSDOC_FINISHED, 0);
            return;
        }
        t->size_known = size_indicated ? 1 : 0;
        // An unindicated size is stored as 0 and passes the check below; size_known tells it apart
        // from an indicated size of 0.
        t->size = size_indicated ? cosdo_U32(&frame->data[4]) : 0;
        if (t->size > COSDO_MAX_SIZE) {
            fail(node, t, COSDO_ABORT_OUT_OF_MEMORY, true);
            return;
        }
        t->segmented = 1;
        t->toggle = 0;
        request_upload_segment(node, t);
        return;
    }
    if (command != COSDO_SCS_UPLOAD_SEGMENT) {
        fail(node, t, COSDO_ABORT_COMMAND, true);
        return;
    }
    if (((flags >> 4) & 1) != t->toggle) {
        fail(node, t, COSDO_ABORT_TOGGLE, true);
        return;
    }
    // Bits 1 to 3 count the unused bytes of the 7: 0x1B gives 7 - 5 = 2 bytes, with toggle 1 and
    // the last-segment bit set.
    uint32_t count = 7u - ((flags >> 1) & 0x07);
    bool last = (flags & 0x01) != 0;
    // An indicated size was checked against COSDO_MAX_SIZE at the initiate answer, so either limit
    // keeps the copy inside the buffer. With 10 bytes indicated, a second full segment would reach
    // 14 and fails.
    uint32_t limit = t->size_known ? t->size : uint32_t{COSDO_MAX_SIZE};
    if (t->offset + count > limit) {
        fail(node, t, t->size_known ? uint32_t{CODICT_LENGTH_TOO_HIGH} : uint32_t{COSDO_ABORT_OUT_OF_MEMORY},
             true);
        return;
    }
    std::memcpy(&t->buffer[t->offset], &frame->data[1], count);
    t->offset += count;
    if (!last) {
        t->toggle ^= 1;
        request_upload_segment(node, t);
        return;
    }
    if (t->size_known && t->offset != t->size) {
        fail(node, t, CODICT_LENGTH_TOO_LOW, true);
        return;
    }
    // Without an indicated size, the total is known only now; cosdoc_Upload_Result copies this
    // many bytes.
    t->size = t->offset;
    end(node, t, COSDOC_FINISHED, 0);
}

// Claims the channel for a new transfer; returns it or null with *error.
cosdoc_Transfer_t *claim(conode_Node_t *node, uint8_t server_node, int *channel, int *error)
{
    *channel = channel_of(node, server_node);
    if (*channel < 0) {
        *error = COSDOC_ERROR_NO_CLIENT;
        return nullptr;
    }
    cosdoc_Transfer_t *t = &node->sdo_client.transfers[*channel];
    // Only a running transfer blocks the channel. An ended one that was never closed is dropped by
    // the reset below.
    if (t->state == COSDOC_IN_PROGRESS) {
        *error = COSDOC_ERROR_BUSY;
        return nullptr;
    }
    uint16_t index = static_cast<uint16_t>(0x1280 + *channel);
    uint32_t tx = 0;
    uint32_t rx = 0;
    // Bit 31 marks a COB-ID as not valid, and the low 11 bits hold the CAN identifier, which must
    // not be 0.
    if (codict_Get_U32(node->dict, index, 1, &tx) != 0 || codict_Get_U32(node->dict, index, 2, &rx) != 0 ||
        (tx & 0x80000000u) || (rx & 0x80000000u) || (tx & 0x7FF) == 0 || (rx & 0x7FF) == 0) {
        *error = COSDOC_ERROR_NO_CLIENT; // a channel without valid COB-IDs carries nothing
        return nullptr;
    }
    // Comes after all the checks, so a refusal up to here leaves an earlier outcome readable.
    reset(t);
    t->server_node = server_node;
    t->tx_cob = static_cast<uint16_t>(tx & 0x7FF);
    t->rx_cob = static_cast<uint16_t>(rx & 0x7FF);
    return t;
}

int start(conode_Node_t *node, cosdoc_Transfer_t *t, int channel, const cocan_Frame_t *frame)
{
    if (conode_Send(node, frame) != 0) {
        // Nothing was started, so the channel goes back to idle and done is not called; the caller
        // gets the error code instead.
        reset(t);
        return COSDOC_ERROR_SEND;
    }
    t->state = COSDOC_IN_PROGRESS;
    restart_timeout(node, t, static_cast<uint32_t>(channel));
    return 0;
}

} // namespace

// Cancels no alarms, unlike reset(), so running transfers have to be ended beforehand, as
// cosdoc_Fail_All does.
void cosdoc_Init(conode_Node_t *node)
{
    for (cosdoc_Transfer_t &t : node->sdo_client.transfers) {
        std::memset(&t, 0, sizeof(t));
        t.alarm = COTIMER_NONE;
    }
}

int cosdoc_Upload(conode_Node_t *node, uint8_t server_node, uint16_t index, uint8_t subindex,
                  uint8_t data_type, cosdoc_Done_t done)
{
    int channel = -1;
    int error = 0;
    cosdoc_Transfer_t *t = claim(node, server_node, &channel, &error);
    if (t == nullptr) {
        return error;
    }
    t->upload = 1;
    t->index = index;
    t->subindex = subindex;
    t->data_type = data_type;
    t->done = done;
    cocan_Frame_t frame;
    cosdo_Frame(&frame, t->tx_cob, COSDO_CCS_UPLOAD_INITIATE << 5, index, subindex, nullptr);
    return start(node, t, channel, &frame);
}

int cosdoc_Download(conode_Node_t *node, uint8_t server_node, uint16_t index, uint8_t subindex,
                    uint32_t size, const void *data, cosdoc_Done_t done)
{
    // Checked before the claim, so a bad size leaves the channel as it was and the copy into the
    // buffer below always fits.
    if (size == 0 || size > COSDO_MAX_SIZE) {
        return COSDOC_ERROR_SIZE;
    }
    int channel = -1;
    int error = 0;
    cosdoc_Transfer_t *t = claim(node, server_node, &channel, &error);
    if (t == nullptr) {
        return error;
    }
    t->upload = 0;
    t->index = index;
    t->subindex = subindex;
    t->size = size;
    t->done = done;
    std::memcpy(t->buffer, data, size);
    cocan_Frame_t frame;
    if (size <= 4) {
        uint8_t value[4] = {0, 0, 0, 0};
        std::memcpy(value, data, size);
        // Bits 2 and 3 hold the number of unused bytes and 0x03 marks an expedited frame with its
        // size: 1 byte gives 0x20 | 0x0C | 0x03 = 0x2F.
        uint8_t command =
            static_cast<uint8_t>((COSDO_CCS_DOWNLOAD_INITIATE << 5) | ((4 - size) << 2) | 0x03);
        cosdo_Frame(&frame, t->tx_cob, command, index, subindex, value);
        t->offset = size;
    } else {
        // This frame announces only the length. The first segment follows from download_answer
        // once the server accepts.
        uint8_t length[4];
        cosdo_Put_U32(length, size);
        cosdo_Frame(&frame, t->tx_cob, (COSDO_CCS_DOWNLOAD_INITIATE << 5) | 0x01, index, subindex,
                    length);
    }
    return start(node, t, channel, &frame);
}

int cosdoc_Upload_Result(conode_Node_t *node, uint8_t server_node, void *dst, uint32_t *size,
                         uint32_t *abort_code)
{
    cosdoc_Transfer_t *t = transfer_of(node, server_node);
    if (abort_code != nullptr) {
        *abort_code = 0;
    }
    if (t == nullptr || !t->upload) {
        return COSDOC_IDLE;
    }
    if (t->state == COSDOC_FAILED && abort_code != nullptr) {
        *abort_code = t->abort_code;
    }
    if (t->state != COSDOC_FINISHED) {
        return t->state;
    }
    uint32_t count = t->size;
    if (count > *size) {
        if (!codict_Is_String(t->data_type)) {
            if (abort_code != nullptr) {
                *abort_code = CODICT_LENGTH_TOO_HIGH;
            }
            // Only this call reports failure. The transfer stays finished, so a call with more
            // room can still fetch the value.
            return COSDOC_FAILED;
        }
        count = *size;
    }
    std::memcpy(dst, t->buffer, count);
    *size = count;
    return COSDOC_FINISHED;
}

int cosdoc_Download_Result(conode_Node_t *node, uint8_t server_node, uint32_t *abort_code)
{
    cosdoc_Transfer_t *t = transfer_of(node, server_node);
    if (abort_code != nullptr) {
        *abort_code = 0;
    }
    if (t == nullptr || t->upload) {
        return COSDOC_IDLE;
    }
    if (t->state == COSDOC_FAILED && abort_code != nullptr) {
        *abort_code = t->abort_code;
    }
    return t->state;
}

void cosdoc_Close(conode_Node_t *node, uint8_t server_node)
{
    cosdoc_Transfer_t *t = transfer_of(node, server_node);
    if (t == nullptr) {
        return;
    }
    // The server is told to drop its side, but done is not called because the caller itself gives
    // the transfer up.
    if (t->state == COSDOC_IN_PROGRESS) {
        cocan_Frame_t frame;
        cosdo_Abort_Frame(&frame, t->tx_cob, t->index, t->subindex, COSDO_ABORT_GENERAL);
        conode_Send(node, &frame);
    }
    reset(t);
}

void cosdoc_Abort(conode_Node_t *node, uint8_t server_node, uint32_t code)
{
    cosdoc_Transfer_t *t = transfer_of(node, server_node);
    // An ended transfer is left alone, so a second abort neither sends a frame nor calls done
    // again.
    if (t != nullptr && t->state == COSDOC_IN_PROGRESS) {
        fail(node, t, code, true);
    }
}

// Sends no abort frames; the servers are not told.
void cosdoc_Fail_All(conode_Node_t *node, uint32_t code)
{
    for (cosdoc_Transfer_t &t : node->sdo_client.transfers) {
        if (t.state == COSDOC_IN_PROGRESS) {
            end(node, &t, COSDOC_FAILED, code);
        }
    }
}

int cosdoc_Process_Frame(conode_Node_t *node, const cocan_Frame_t *frame)
{
    for (uint32_t channel = 0; channel < COSDOC_CLIENTS; channel++) {
        cosdoc_Transfer_t *t = &node->sdo_client.transfers[channel];
        // An answer arriving after its transfer ended matches nothing here and is reported as not
        // taken.
        if (t->state != COSDOC_IN_PROGRESS || t->rx_cob != frame->cob_id) {
            continue;
        }
        if (frame->len != 8) {
            return 1; // not an SDO frame: the transfer waits for a proper answer or times out
        }
        // A server's abort is not answered with another abort. Its code is in the last four bytes.
        if (cosdo_Command(frame) == COSDO_CS_ABORT) {
            end(node, t, COSDOC_FAILED, cosdo_U32(&frame->data[4]));
            return 1;
        }
        // Must come before the handlers: they may end the transfer and cancel the alarm, and done
        // may even start another one on this channel. Restarting afterwards would arm a timeout
        // for a transfer that is over.
        restart_timeout(node, t, channel);
        if (t->upload) {
            upload_answer(node, t, frame);
        } else {
            download_answer(node, t, frame);
        }
        return 1;
    }
    return 0;
}
