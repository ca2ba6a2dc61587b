// Test support of the USB service link's tests: records built and compared as the host sees them
// (64 bytes, zeros after the service's bytes), and what the services queued in the transmit ring.
#pragma once

#include "usb.h"
#include "usbhost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

typedef UsbHost::Record Record;

// A record as the host builds it: the channel, the payload bytes, zeros after them.
inline Record usb_test_Record(uint8_t channel, std::initializer_list<uint8_t> payload)
{
    return UsbHost::record(channel, payload);
}

inline Record usb_test_Record(uint8_t channel, const std::vector<uint8_t> &payload)
{
    return UsbHost::record(channel, payload);
}

// Hands a record to the dispatcher as HID_Task does.
inline void usb_test_Dispatch(const Record &record)
{
    usb_Dispatch(record.data());
}

inline void usb_test_Dispatch(uint8_t channel, std::initializer_list<uint8_t> payload)
{
    usb_test_Dispatch(usb_test_Record(channel, payload));
}

// Every record waiting in the transmit ring, oldest first (the ring is emptied).
inline std::vector<Record> usb_test_Sent()
{
    std::vector<Record> sent;
    Record record;
    while (usb_Tx_Get(record.data())) {
        sent.push_back(record);
    }
    return sent;
}

// A record as text for failure messages: "ch 48: 04 01 03 00 ..." up to the last non-zero byte.
inline std::string usb_test_Text(const Record &record)
{
    size_t used = record.size();
    while (used > 2 && record[used - 1] == 0) {
        used--;
    }
    std::string text = "ch " + std::to_string(record[0]) + ":";
    char byte[4];
    for (size_t i = 1; i < used; i++) {
        std::snprintf(byte, sizeof byte, " %02X", record[i]);
        text += byte;
    }
    return text;
}

inline std::vector<std::string> usb_test_Texts(const std::vector<Record> &records)
{
    std::vector<std::string> texts;
    for (const Record &record : records) {
        texts.push_back(usb_test_Text(record));
    }
    return texts;
}
