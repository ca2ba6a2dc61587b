/*
 * Passes text records from the host to one registered receiver and sends console text back in
 * chunks. usb_Console_Receive checks the claimed count against the real length before it hands on
 * a pointer into the payload; usb_Console_Write waits out a full ring by sleeping on its caller's
 * thread.
 */
#include "usb_console.h"

#include "clock.h"
#include "log.h"
#include "usb.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<usb_Console_Receiver_t> console_receiver{nullptr};

} // namespace

int usb_Console_Init(usb_Console_Receiver_t receiver)
{
    console_receiver.store(receiver);
    return usb_Register_Handler(USB_CHANNEL_CONSOLE, usb_Console_Receive);
}

int usb_Console_Receive(const uint8_t *payload, uint16_t length)
{
    if (length < 3 || payload[0] != 1) {
        return 0;
    }
    unsigned count = payload[1];
    // The count covers byte 2 and the text, so a record takes count + 2 bytes: 58 text bytes give
    // count 59 and length 61. Zero is tested first because count - 1 would wrap.
    if (count == 0 || count - 1 > USB_CONSOLE_TEXT_MAX || count + 2u > length) {
        log_Syslog(LOG_ERR, "usb_Console_Receive: refused console record with count %u", count);
        return 0;
    }
    usb_Console_Receiver_t receiver = console_receiver.load();
    if (receiver != nullptr) {
        receiver(reinterpret_cast<const char *>(payload + 3), static_cast<uint16_t>(count - 1));
    }
    return 1;
}

void usb_Console_Write(const char *text, uint16_t length)
{
    uint16_t sent = 0;
    while (sent < length) {
        uint16_t k = static_cast<uint16_t>(length - sent < USB_CONSOLE_CHUNK ? length - sent : USB_CONSOLE_CHUNK);
        uint8_t chunk[3 + USB_CONSOLE_CHUNK] = {2, static_cast<uint8_t>(k + 1), 0};
        std::memcpy(chunk + 3, text + sent, k);
        for (int attempt = 1; attempt <= USB_CONSOLE_TRIES; attempt++) {
            if (usb_Send(USB_CHANNEL_CONSOLE, chunk, static_cast<uint8_t>(k + 3)) == 1) {
                break;
            }
            clock_Sleep_us(1000);
        }
        sent = static_cast<uint16_t>(sent + k);
    }
}
