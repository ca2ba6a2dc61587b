/*
 * Routes each get or set from the parameter channel by its id, either to the local store, which is
 * answered within the same call, or to a CAN node, which is answered later from a completion.
 * usb_Parameter_Node fills request_record, marks the exchange as in flight and queues a download
 * followed by an upload. request_written notes how the download ended, and usb_Parameter_Node_Done
 * turns answer_record into the reply. The exchange fields are shared by these steps under
 * exchange_mutex, which is released before a reply is sent.
 */
#include "usb_parameter.h"

#include "canmgr.h"
#include "log.h"
#include "parameter.h"
#include "parameter_id.h"
#include "swtimer.h"

#include <cstring>
#include <mutex>

const usb_Param_Range_t usb_Param_Range_Table[USB_PARAM_RANGES] = {
#define USB_PARAM_RANGE(first, last, target) {first, last, target},
#include "usb_param_ranges.def"
#undef USB_PARAM_RANGE
};
// usb_Parameter_Request hands a row's target to rows_of, which compares it with these constants.
// If the two drifted apart, requests for that node could find no entry and be dropped.
static_assert(cCANOPEN_NODE_ID_IONYX == 11 && cCANOPEN_NODE_ID_SCRUB_CONTROLLER == 2 &&
                  cCANOPEN_NODE_ID_BATTERY_WATERING == 13,
              "the node ids of the range rows");

namespace {

// CAN object ids of each node's exchange record (object 0x2000).
struct Node_Rows {
    uint8_t node;
    int answer;  // subindex 1
    int request; // subindex 2
};
const Node_Rows node_rows[] = {
    {cCANOPEN_NODE_ID_SCRUB_CONTROLLER, 0, 1},
    {cCANOPEN_NODE_ID_IONYX, 2, 3},
    {cCANOPEN_NODE_ID_BATTERY_WATERING, 4, 5},
};

std::mutex exchange_mutex;
bool in_flight = false;
// Decides which completion ends the exchange: usb_Parameter_Node_Done when true, request_written
// when false.
bool upload_queued = false;
bool download_failed = false;
uint32_t exchange_number = 0;
uint32_t exchange_started_ms = 0;
usb_Param_Node_Record_t request_record;
// Filled by the upload and read in usb_Parameter_Node_Done, after usb_Parameter_Node has returned,
// so it cannot be a local there.
usb_Param_Node_Record_t answer_record;

uint32_t le32(const uint8_t *bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

const Node_Rows *rows_of(uint8_t node)
{
    for (const Node_Rows &rows : node_rows) {
        if (rows.node == node) {
            return &rows;
        }
    }
    return nullptr;
}

// The download of the request ended; a failed one makes the exchange fail whatever is read back
// (that would be the node's answer to an earlier request).
void request_written(uint16_t, uint8_t, int result)
{
    std::lock_guard<std::mutex> guard(exchange_mutex);
    if (!in_flight) {
        return;
    }
    if (result != 0) {
        download_failed = true;
    }
    // Without a queued upload no later completion will come, so the exchange ends here. Otherwise
    // it must stay in flight until the answer has been read.
    if (!upload_queued) {
        in_flight = false;
    }
}

// The reply code of a node's answer, and the answer as a request of the channel.
uint8_t answer_code(const usb_Param_Node_Record_t &answer, usb_Config_Request_t *reply)
{
    // Bytes 0xE2, 0x04 give 0x04E2, which is 1250.
    reply->id = static_cast<uint32_t>(answer.id[0] | answer.id[1] << 8);
    reply->length = le32(answer.length);
    // Points into the caller's record, so the reply may be used only while that record exists.
    reply->value = answer.value;
    uint8_t failed = answer.operation != 0 ? USB_CONFIG_SET_FAILED : USB_CONFIG_GET_FAILED;
    switch (answer.status) {
    case 0:
        // The length comes from the node and is checked before anyone reads that many bytes. Only
        // status 0 needs this, as the other codes are sent without a value.
        if (reply->length > USB_PARAM_NODE_VALUE_SIZE) {
            log_Syslog(LOG_ERR, "usb_Parameter_Node_Done: answer for parameter %u claims %u value bytes", reply->id,
                       reply->length);
            return failed;
        }
        return USB_CONFIG_DONE;
    case 4:
        return USB_CONFIG_NODE_STATUS_4;
    case 3:
        return USB_CONFIG_NODE_STATUS_3;
    case 2:
        return USB_CONFIG_NODE_STATUS_2;
    default:
        return failed;
    }
}

} // namespace

void usb_Parameter_Init()
{
    {
        std::lock_guard<std::mutex> guard(exchange_mutex);
        in_flight = false;
        upload_queued = false;
        download_failed = false;
    }
    usb_Config_Init(usb_Parameter_Request);
}

void usb_Parameter_Request()
{
    usb_Config_Request_t request;
    int operation = USB_CONFIG_GET;
    if (!usb_Config_Get_Request(&request, &operation)) {
        return;
    }
    // The loop goes on after a match, so the ranges must not overlap: an id in two rows would be
    // handled and answered twice.
    for (const usb_Param_Range_t &range : usb_Param_Range_Table) {
        if (request.id < range.first || request.id > range.last) {
            continue;
        }
        if (range.target == USB_PARAM_TARGET_LOCAL) {
            usb_Parameter_Local(&request, operation);
        } else {
            usb_Parameter_Node(static_cast<uint8_t>(range.target), &request, operation);
        }
    }
}

void usb_Parameter_Local(const usb_Config_Request_t *request, int operation)
{
    if (operation == USB_CONFIG_SET) {
        // The receive refuses a length beyond the value buffer; the store checks the rest.
        const uint32_t most = USB_CONFIG_VALUE_SIZE;
        uint32_t length = request->length < most ? request->length : most;
        const int taken = parameter_Set_By_Id(request->id, request->value, length);
        // Negative means the save failed and zero means the value was refused; both answer the set
        // as failed. Only a positive result goes on to the read below.
        if (taken < 0) {
            log_Syslog(LOG_ERR, "Failed to set parameter %d: parameters not saved: %s", static_cast<int>(request->id),
                       std::strerror(parameter_Save_Error()));
            usb_Config_Reply_To(request->number, nullptr, USB_CONFIG_SET_FAILED);
            return;
        }
        if (taken == 0) {
            log_Syslog(LOG_INFO, "Failed to set parameter %d", static_cast<int>(request->id));
            usb_Config_Reply_To(request->number, nullptr, USB_CONFIG_SET_FAILED);
            return;
        }
        // Answered with what the store now holds, as a get answers it.
    }
    uint8_t *value = nullptr;
    int length = parameter_Get_By_Id(request->id, &value);
    if (length > USB_CONFIG_VALUE_SIZE) {
        log_Syslog(LOG_ERR, "usb_Parameter_Local: parameter %u holds %d bytes, more than a reply carries", request->id,
                   length);
        // A set also reaches this point after its value was taken, so the code has to follow the
        // operation.
        usb_Config_Reply_To(request->number, nullptr,
                            operation == USB_CONFIG_SET ? USB_CONFIG_SET_FAILED : USB_CONFIG_GET_FAILED);
        return;
    }
    usb_Config_Request_t answer = {request->id, static_cast<uint32_t>(length), value, request->number};
    usb_Config_Reply_To(request->number, &answer, USB_CONFIG_DONE);
}

void usb_Parameter_Node(uint8_t node, const usb_Config_Request_t *request, int operation)
{
    const Node_Rows *rows = rows_of(node);
    if (rows == nullptr) {
        return;
    }
    uint32_t length = request->length;
    // The limit also bounds the memcpy into the record below: a set of 105 bytes is refused, while
    // a get that carries 108 is cut to 104.
    if (length > USB_PARAM_NODE_VALUE_SIZE) {
        if (operation == USB_CONFIG_SET) {
            log_Syslog(LOG_ERR, "usb_Parameter_Node: parameter %u value of %u bytes does not fit the node record",
                       request->id, length);
            usb_Config_Reply_To(request->number, nullptr, USB_CONFIG_SET_FAILED);
            return;
        }
        length = USB_PARAM_NODE_VALUE_SIZE; // a get's length is left from an earlier request
    }
    {
        std::unique_lock<std::mutex> guard(exchange_mutex);
        uint32_t now = swtimer_Uptime_ms();
        // The unsigned difference stays right when the uptime wraps: from 0xFFFFFF00 to 0x00000100
        // is 512 ms. With a start at 1000, a request at 30999 is told busy and one at 31000 takes
        // the exchange over.
        if (in_flight && now - exchange_started_ms < USB_PARAM_EXCHANGE_LIMIT_MS) {
            guard.unlock();
            // Said at once: the tool asks again later instead of waiting out a timeout, and the
            // running exchange's late answer is never taken for this request's.
            log_Syslog(LOG_NOTICE, "usb_Parameter_Node: node %u still answering, parameter %u not forwarded", node,
                       request->id);
            usb_Config_Reply_To(request->number, nullptr, USB_CONFIG_BUSY);
            return;
        }
        // Clears what the previous request left, so value bytes beyond the new length go out as
        // zero.
        std::memset(&request_record, 0, sizeof request_record);
        request_record.status = 0;
        request_record.operation = static_cast<uint8_t>(operation == USB_CONFIG_SET ? 1 : 0);
        request_record.id[0] = static_cast<uint8_t>(request->id);
        request_record.id[1] = static_cast<uint8_t>(request->id >> 8);
        for (int i = 0; i < 4; i++) {
            // Low byte first: a length of 104 is stored as 0x68, 0, 0, 0.
            request_record.length[i] = static_cast<uint8_t>(length >> (8 * i));
        }
        std::memcpy(request_record.value, request->value, length);
        // Set before the transfers are queued, because a completion that finds in_flight false
        // neither records a failure nor picks up the request number.
        in_flight = true;
        upload_queued = false;
        download_failed = false;
        exchange_number = request->number;
        exchange_started_ms = now;
    }
    // Both are refused while the node is offline; the channel's timeout answers then.
    int written = canmgr_Object_Write_Callback(rows->request, &request_record, request_written);
    // The upload is asked for only once the download is queued, since the node's answer belongs to
    // the request written before it.
    int requested = written ? canmgr_Object_Request_Callback(rows->answer, &answer_record, usb_Parameter_Node_Done) : 0;
    std::lock_guard<std::mutex> guard(exchange_mutex);
    upload_queued = requested != 0;
    // Nothing was queued, so no completion will clear the flag; left set, it would turn node
    // requests away as busy until the limit passed. If only the upload was refused,
    // request_written clears it.
    if (!written) {
        in_flight = false;
    }
}

void usb_Parameter_Node_Done(uint16_t, uint8_t, int result)
{
    usb_Param_Node_Record_t answer;
    uint32_t number = 0;
    bool failed = result != 0;
    {
        std::lock_guard<std::mutex> guard(exchange_mutex);
        // Copied under the lock so that the reply is built from a record that a following exchange
        // cannot overwrite.
        std::memcpy(&answer, &answer_record, sizeof answer);
        if (in_flight) {
            number = exchange_number;
            failed = failed || download_failed;
            in_flight = false;
        }
    }
    usb_Config_Request_t reply = {};
    uint8_t code = answer_code(answer, &reply);
    // A transfer failure outranks the status byte, because the bytes in the record may then not be
    // the answer to this request.
    if (failed) {
        code = USB_CONFIG_EXCHANGE_FAILED;
    }
    // The value goes out only with a done code; for the others the code alone is the answer.
    usb_Config_Reply_To(number, code == USB_CONFIG_DONE ? &reply : nullptr, code);
}
