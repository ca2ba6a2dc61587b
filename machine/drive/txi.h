// Propel drive serial link: the master side of the drive controller's protocol of fixed 10-byte
// frames over serial port 4 (19200 baud, 8 data bits, even parity, 1 stop bit).
//
// The link keeps six passive tags of the drive fresh by polling them in rotation (one poll per
// 200 ms, frames at least 50 ms apart, one frame in flight) and carries parameter reads and writes
// queued by three clients in three request slots: 0 the propel facade, 1 the debug console, 2 the
// USB service link. A write is preceded by a read of the same tag: the drive checks that value
// plus check word of the write equal those of the read reply. A missed or invalid reply drops the
// link back to Connecting, which drops every queued request; while connecting with supervision on,
// the sixteenth miss sets the error tag to 0xFFFF.
//
// Callers: traxo_Init once at start-up; txi_Step from Traxo_Task (slot 10, main thread); the
// request and query calls from the main thread; txi_Receive on the serial reader thread. Lock: one
// link mutex guards everything the reader thread and the task share (receive buffer, decoded
// reply, reply-ready and frame-in-flight flags, reply timeout, loopback state) along with the link
// state and the slots; it is never held while writing to the port and nothing is called under it
// that takes another lock. The passive tag values are atomics, read by any thread without a lock.
// Nothing is persisted.
#pragma once

#include <atomic>
#include <cstdint>

enum {
    TXI_FRAME_SIZE = 10,
    TXI_REQUEST_SLOTS = 3,
    TXI_LEAD_REQUEST = 0x63,
    TXI_LEAD_REPLY = 0x72,
    TXI_STATUS_VALID = 0x08,
    TXI_CLASS_PARAMETER = 0,
    TXI_CLASS_ANALOG = 152,
    TXI_ERROR_NO_COMMUNICATION = 0xFFFF,
};

// Passive tags by index; TXPT_MAX_SPEED is named but not polled.
enum txi_Passive_Tag_t {
    TXPT_STATUS = 0,
    TXPT_ERROR = 1,
    TXPT_ANLG_TILLER_FLOAT = 2,
    TXPT_ANLG_SPEED_FLOAT = 3,
    TXPT_ANLG_THROTTLE_DEMAND = 4,
    TXPT_ANLG_MOTOR_CURRENT = 5,
    TXPT_MAX_SPEED = 6,
    TXPT_POLLED = 6,
};

enum txi_Link_State_t {
    TXI_CONNECTING = 0,
    TXI_IDLE = 1,
    TXI_READING = 2,
    TXI_WRITING = 3,
    TXI_POLLING = 6,
};

// One frame as its fields; on the wire 10 bytes, the 16-bit words big-endian.
struct txi_Frame_t {
    uint8_t lead;
    uint8_t mode;      // request: 1 read, 0 write; reply: status
    uint8_t tag_class;
    uint16_t tag;
    uint16_t value;
    uint16_t check;
    uint8_t checksum;
};

struct txi_Request_t {
    uint32_t tag;
    uint32_t tag_class;
    uint16_t write;
    uint16_t value;
    std::atomic<uint16_t> *result; // reads only; stored by Traxo_Task when the reply comes, read by
                                   // the requester on its own thread
    uint16_t busy;
};

struct txi_Passive_Tag_Def_t {
    const char *name;
    uint16_t tag;
    uint8_t tag_class;
};
extern const txi_Passive_Tag_Def_t txi_Passive_Tags[TXPT_POLLED];

// Drive error code to its name; "PGER_UNKNOWN" for a code not listed.
const char *txi_Error_Name(uint16_t code);

// The bitwise NOT of the 8-bit sum of bytes 0 to 8.
uint8_t txi_Checksum(const uint8_t *bytes);
// Serialises the frame with its checksum (stored into frame->checksum as well).
void txi_Frame_Encode(txi_Frame_t *frame, uint8_t *bytes);
// Fills the frame from 10 bytes; 1 when the checksum matches, else 0.
int txi_Frame_Decode(const uint8_t *bytes, txi_Frame_t *frame);

// Opens the port with txi_Receive, starts the 10 s supervision window, state Connecting, clears
// the flags, the slots and the loopback state. A second call starts the link over (tests).
void txi_Init();
// Steps 3 and 4 of the link's periodic body.
void txi_Step();
// Receive callback of the serial reader thread.
void txi_Receive(const uint8_t *bytes, int count);

int txi_Parameter_Read(int slot, uint32_t tag, uint32_t tag_class, std::atomic<uint16_t> *result);
int txi_Parameter_Write(int slot, uint32_t tag, uint32_t tag_class, uint16_t value);
int txi_Request_Busy(int slot);
uint16_t txi_Read_Passive_Tag(int index);
uint16_t txi_Status_Get();
uint16_t txi_Error();
void txi_Supervision_Enable(int on);
void txi_Set_Loopback_Test(int on);
int txi_Loopback_Result();
int txi_Link_State();
// Replies missed while connecting with supervision on (the count behind the 0xFFFF error).
int txi_Missed_Count();

// Tests: waits (real time, at most wait_ms) until no frame is in flight or a reply is ready.
// True when that happened.
bool txi_Wait_Reply(int wait_ms);
