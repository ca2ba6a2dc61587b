#include "usb.h"

#include "buf.h"
#include "hw_devices.h"
#include "log.h"
#include "rtos.h"

#include <atomic>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

static_assert(static_cast<int>(HW_HID_REPORT_SIZE) == static_cast<int>(USB_RECORD_SIZE), "one HID report carries one record");

// Written during start-up only, read without a lock afterwards.
usb_Handler_t handler_table[USB_HANDLER_ROWS];
uint8_t handler_count = 0;

uint8_t tx_store[USB_TX_RECORDS * USB_RECORD_SIZE];
buf_Ring_t tx_ring;

std::atomic<int> link_open{0};

// HID_Task's receive assembly: a record and the start of the next one at most.
uint8_t rx_bytes[2 * USB_RECORD_SIZE];
int rx_fill = 0;

std::atomic<bool> hid_stop{false};
// Counted up by every queued record and by usb_HID_Stop, so the thread's wait ends at once.
const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

void wake()
{
    if (wake_fd >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(wake_fd, &one, sizeof one);
        (void)ignored;
    }
}

// Longest wait between passes when nothing happens: the check-in and the connection check (every
// 2 s) still get their passes.
constexpr int IDLE_WAIT_MS = 100;

std::atomic<uint32_t> pass_count{0};
// The HID device reported a hang-up or an error: it is left out of the next wait, so a gone host
// costs one pass per idle wait and not a spin.
bool hid_hung = false;

// The thread's wait: until a report arrives on the HID device, a record is queued or the task is
// stopped, and at most IDLE_WAIT_MS.
void wait_for_work()
{
    pollfd p[2];
    nfds_t count = 0;
    if (wake_fd >= 0) {
        p[count++] = pollfd{wake_fd, POLLIN, 0};
    }
    int hid = hw_USB_HID_Device();
    if (hid >= 0 && !hid_hung) {
        p[count++] = pollfd{hid, POLLIN, 0};
    }
    hid_hung = false;
    if (poll(p, count, IDLE_WAIT_MS) <= 0) {
        return;
    }
    for (nfds_t i = 0; i < count; i++) {
        if (p[i].fd == wake_fd && (p[i].revents & POLLIN)) {
            uint64_t events = 0;
            ssize_t ignored = read(wake_fd, &events, sizeof events);
            (void)ignored;
        } else if (p[i].fd == hid && (p[i].revents & (POLLHUP | POLLERR | POLLNVAL))) {
            hid_hung = true;
        }
    }
}

void receive()
{
    if (!hw_USB_HID_Is_Open() || !hw_USB_HID_Poll()) {
        return;
    }
    uint8_t chunk[USB_RECORD_SIZE];
    int got = hw_USB_HID_Read(chunk);
    if (got > 0) {
        std::memcpy(rx_bytes + rx_fill, chunk, static_cast<size_t>(got));
        rx_fill += got;
    }
    if (got <= 0 || (got != USB_RECORD_SIZE && rx_fill != USB_RECORD_SIZE)) {
        log_Syslog(LOG_ERR, "received incomplete USB record");
    }
    if (rx_fill < USB_RECORD_SIZE) {
        return; // kept until the rest arrives
    }
    uint8_t record[USB_RECORD_SIZE];
    std::memcpy(record, rx_bytes, USB_RECORD_SIZE);
    rx_fill -= USB_RECORD_SIZE;
    std::memmove(rx_bytes, rx_bytes + USB_RECORD_SIZE, static_cast<size_t>(rx_fill));
    usb_Dispatch(record);
}

// The host stopped taking records: said once, until a record goes out again.
bool host_not_reading = false;

// Every queued record goes to the device, each waiting at most USB_WRITE_WAIT_MS for room. A
// record that finds none is dropped with all that is queued behind it in this pass: the host is
// not reading, and the task must not wait on it record by record.
void flush()
{
    uint8_t record[USB_RECORD_SIZE];
    bool stalled = false;
    unsigned dropped = 0;
    while (usb_Tx_Get(record)) {
        if (stalled) {
            ++dropped;
            continue;
        }
        if (hw_USB_HID_Write(record, USB_WRITE_WAIT_MS) == USB_RECORD_SIZE) {
            host_not_reading = false;
            continue;
        }
        stalled = true;
        ++dropped;
    }
    if (stalled && !host_not_reading && hw_USB_HID_Is_Open()) {
        host_not_reading = true;
        log_Syslog(LOG_WARNING, "USB host is not reading: %u records dropped", dropped);
    }
}

} // namespace

void usb_Init()
{
    std::memset(tx_store, 0, sizeof tx_store);
    if (!buf_Init(&tx_ring, tx_store, sizeof tx_store, USB_RECORD_SIZE)) {
        log_Syslog(LOG_ERR, "failed to initialize USB tx buffer");
    }
    if (!usb_Register_Handler(USB_CHANNEL_LINK, usb_Link_Receive)) {
        log_Syslog(LOG_ERR, "failed to register USB callback handler");
    }
    if (hw_USB_Gadget_Setup() != 0) {
        log_Syslog(LOG_ERR, "failed to initialize USB hardware");
    }
    if (hw_USB_Gadget_Bind() != 0) {
        log_Syslog(LOG_ERR, "failed to enable USB hardware");
    }
}

int usb_Register_Handler(uint32_t channel, usb_Handler_Fn_t handler)
{
    if (handler_count >= USB_HANDLER_ROWS) {
        return 0;
    }
    handler_table[handler_count] = usb_Handler_t{channel, handler};
    handler_count++;
    return 1;
}

int usb_Send(uint8_t channel, const uint8_t *bytes, uint8_t length)
{
    if (length > USB_PAYLOAD_SIZE || (length > 0 && bytes == nullptr)) {
        log_Syslog(LOG_ERR, "usb_Send: %u bytes do not fit a record of channel %u", length, channel);
        return 0;
    }
    uint8_t record[USB_RECORD_SIZE] = {};
    record[0] = channel;
    if (length > 0) {
        std::memcpy(record + 1, bytes, length);
    }
    if (!buf_Add(&tx_ring, record)) {
        return 0;
    }
    wake();
    return 1;
}

void usb_Send_Error(uint8_t channel, uint8_t code)
{
    const uint8_t reply[4] = {0xFF, 2, channel, code};
    if (!usb_Send(USB_CHANNEL_LINK, reply, sizeof reply)) {
        log_Syslog(LOG_ERR, "failed to load USB packet");
    }
}

int usb_Mass_Storage_Set(const char *path)
{
    return hw_USB_Mass_Storage_File_Set(path);
}

int usb_Link_Receive(const uint8_t *payload, uint16_t length)
{
    if (length < 3) {
        return 0;
    }
    if (payload[0] != 1) {
        usb_Send_Error(USB_CHANNEL_LINK, USB_ERROR_REQUEST_TYPE);
        return 0;
    }
    if (payload[2] == 0) {
        link_open.store(0);
        return 1;
    }
    if (link_open.load()) {
        usb_Send_Error(USB_CHANNEL_LINK, USB_ERROR_LINK_OPEN);
        return 0;
    }
    // {2, n - 1, the channels of rows 1 .. n - 1}: row 0 is the link itself.
    uint8_t reply[2 + USB_HANDLER_ROWS] = {2, 0};
    uint8_t rows = handler_count;
    reply[1] = static_cast<uint8_t>(rows > 0 ? rows - 1 : 0);
    for (uint8_t row = 1; row < rows; row++) {
        reply[1 + row] = static_cast<uint8_t>(handler_table[row].channel);
    }
    if (!usb_Send(USB_CHANNEL_LINK, reply, static_cast<uint8_t>(rows + 1))) {
        log_Syslog(LOG_ERR, "failed to load USB packet");
    }
    link_open.store(1);
    return 1;
}

int usb_Link_Is_Open()
{
    return link_open.load();
}

void usb_Dispatch(const uint8_t *record)
{
    for (uint8_t row = 0; row < handler_count; row++) {
        if (handler_table[row].channel == record[0]) {
            handler_table[row].handler(record + 1, USB_RECEIVE_LENGTH);
            return;
        }
    }
    usb_Send_Error(record[0], USB_ERROR_NO_HANDLER);
}

void HID_Task()
{
    while (!hid_stop.load()) {
        usb_HID_Pass();
        wait_for_work();
    }
}

void usb_HID_Pass()
{
    receive();
    flush();
    hw_USB_Connect_Check();
    rtos_Task_Checkin(RTOS_SLOT_HID, 1);
    pass_count.fetch_add(1);
}

uint32_t usb_HID_Passes()
{
    return pass_count.load();
}

void usb_HID_Stop()
{
    hid_stop.store(true);
    wake();
}

int usb_Tx_Get(uint8_t *record)
{
    return buf_Get(&tx_ring, record);
}

uint32_t usb_Tx_Count()
{
    return tx_ring.element_size == 0 ? 0 : buf_Count_Total(&tx_ring) - buf_Count_Free(&tx_ring);
}

void usb_Reset()
{
    std::memset(handler_table, 0, sizeof handler_table);
    handler_count = 0;
    std::memset(tx_store, 0, sizeof tx_store);
    buf_Init(&tx_ring, tx_store, sizeof tx_store, USB_RECORD_SIZE);
    link_open.store(0);
    rx_fill = 0;
    host_not_reading = false;
    hid_stop.store(false);
    hid_hung = false;
}
