// SDO client: uploads (read a value from another node) and downloads (write a value to it),
// expedited and segmented, up to COSDO_MAX_SIZE bytes, with the COSDO_TIMEOUT_MS answer timeout.
// The timeout judges what reached the port in time: when it falls due while a frame waits at the
// port, that frame is dispatched first (conode_Timeout_Recheck), so a stall of this process
// between an answer's arrival and its dispatch does not fail the transfer.
//
// The client channels are the dictionary entries 0x1280 onwards (subindex 1 the COB-ID client to
// server, 2 server to client, 3 the server's node id). A transfer to a node uses the first channel
// whose subindex 3 names that node; the COB-IDs are taken when the transfer starts. Every started
// transfer ends exactly once: finished, or failed (abort received or sent, timeout, protocol error,
// send failure, reset of the node), and then calls its done function once. The caller then fetches
// the outcome with cosdoc_Upload_Result or cosdoc_Download_Result and frees the channel with
// cosdoc_Close (a new transfer on a finished channel also frees it).
//
// Threads and locks: every function here needs the stack mutex held. done runs in the receive
// thread (answer), the timer thread (timeout) or the thread that reset the node, always with the
// stack mutex held; it may call the result, close and start functions. Nothing is persisted.
#pragma once

#include "cosdo.h"

#include <cstdint>

struct conode_Node_t;

// Done function of a transfer: the node and the server node id the transfer went to.
typedef void (*cosdoc_Done_t)(conode_Node_t *node, uint8_t server_node);

enum { COSDOC_CLIENTS = 8 }; // client channels 0x1280 to 0x1287 can carry transfers

// Outcome of a transfer.
enum {
    COSDOC_IDLE = 0,        // no transfer on the channel
    COSDOC_IN_PROGRESS = 1, // waiting for the server
    COSDOC_FINISHED = 2,    // the value moved
    COSDOC_FAILED = 3,      // ended without the value; the abort code says why
};

// Start refusals (the done function is not called for them).
enum {
    COSDOC_ERROR_NO_CLIENT = 0x01, // no client channel names the server node
    COSDOC_ERROR_BUSY = 0x02,      // the channel has a transfer in progress
    COSDOC_ERROR_SIZE = 0x03,      // size 0 or over COSDO_MAX_SIZE
    COSDOC_ERROR_SEND = 0x04,      // the first frame could not be sent
};

struct cosdoc_Transfer_t {
    uint8_t state;       // COSDOC_IDLE ...
    uint8_t upload;      // 1 upload, 0 download
    uint8_t segmented;   // the initiate answer has been taken, segments are moving
    uint8_t toggle;      // toggle bit of the segment in flight
    uint8_t size_known;  // upload: the server indicated the size
    uint8_t server_node;
    uint8_t subindex;
    uint8_t data_type;   // upload: the caller's data type (strings may be cut to the caller's room)
    uint16_t index;
    uint16_t tx_cob;
    uint16_t rx_cob;
    uint32_t size;       // download: bytes to send; upload: size the server indicated
    uint32_t offset;     // bytes moved so far
    uint32_t abort_code; // why a failed transfer failed
    int alarm;           // answer timeout
    uint8_t rechecks;    // the timeout fell due with a frame waiting at the port (conode.h)
    cosdoc_Done_t done;
    uint8_t buffer[COSDO_MAX_SIZE];
};

struct cosdoc_State_t {
    cosdoc_Transfer_t transfers[COSDOC_CLIENTS];
};

// Resets every channel without calling done functions (node start-up).
void cosdoc_Init(conode_Node_t *node);

// Starts an upload of index/subindex from server_node. data_type is the local entry's data type
// (CODICT_VISIBLE_STRING lets the result be cut to the caller's room) or 0. Returns 0 when started,
// else a COSDOC_ERROR_ code.
int cosdoc_Upload(conode_Node_t *node, uint8_t server_node, uint16_t index, uint8_t subindex,
                  uint8_t data_type, cosdoc_Done_t done);

// Starts a download of size bytes (copied at once) to server_node. Returns as cosdoc_Upload.
int cosdoc_Download(conode_Node_t *node, uint8_t server_node, uint16_t index, uint8_t subindex,
                    uint32_t size, const void *data, cosdoc_Done_t done);

// Outcome of the upload from server_node. When finished, the value is copied to dst; *size holds
// the room in dst on entry and the bytes copied on return. A value larger than the room fails with
// CODICT_LENGTH_TOO_HIGH unless the transfer was started as a string, which is cut to the room.
// *abort_code (may be null) gets the abort code of a failed transfer, else 0.
int cosdoc_Upload_Result(conode_Node_t *node, uint8_t server_node, void *dst, uint32_t *size,
                         uint32_t *abort_code);

// Outcome of the download to server_node (COSDOC_FINISHED, COSDOC_FAILED ...).
int cosdoc_Download_Result(conode_Node_t *node, uint8_t server_node, uint32_t *abort_code);

// Frees the channel of the transfer with server_node; a transfer in progress is aborted first
// (abort frame with COSDO_ABORT_GENERAL), without calling its done function.
void cosdoc_Close(conode_Node_t *node, uint8_t server_node);

// Aborts the transfer in progress with server_node: the abort frame goes out with the given code,
// the transfer fails and its done function is called.
void cosdoc_Abort(conode_Node_t *node, uint8_t server_node, uint32_t code);

// Fails every transfer in progress with the code (done functions called); used when the node is
// reset.
void cosdoc_Fail_All(conode_Node_t *node, uint32_t code);

// Takes an answer frame of a server; 1 when the frame belonged to a transfer in progress.
int cosdoc_Process_Frame(conode_Node_t *node, const cocan_Frame_t *frame);
