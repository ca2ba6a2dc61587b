// libFuzzer program over what a broker sends our MQTT client: the input is the byte stream as it
// arrives, read packet after packet as the link reads it (the fixed header, a PUBLISH's head from
// whatever part of its body has come, then the whole packet).
//
// Checked: a header is two to five bytes and its length within the MQTT maximum; a PUBLISH head
// read from any part of the body that has come agrees with the whole packet's reading (a part
// never refuses what the whole takes, and a head it finds is the whole's); every refusal says why;
// a packet taken is what our own encoder makes of the same fields (a PUBLISH without flags, a
// PUBACK, the length bytes of a minimal length).
#include "fuzz_support.h"
#include "mqtt_codec.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

// A PUBLISH head read from the first `size` bytes of a body whose whole reading is known.
void check_head_from_part(uint8_t first, const std::string &body, size_t size, bool whole_ok,
                          const Mqtt_Packet &whole, size_t whole_head)
{
    Mqtt_Packet head;
    size_t head_size = 0;
    std::string why;
    const Mqtt_Read read = mqtt_Read_Publish_Head(first, reinterpret_cast<const uint8_t *>(body.data()), size,
                                                  static_cast<uint32_t>(body.size()), &head, &head_size, &why);
    if (read == MQTT_READ_MALFORMED) {
        fuzz_Check(!why.empty());
        fuzz_Check(!whole_ok);
        return;
    }
    if (read == MQTT_READ_DONE) {
        fuzz_Check(head_size <= size);
        if (whole_ok) {
            fuzz_Check(head_size == whole_head && head.topic == whole.topic && head.id == whole.id &&
                       head.qos == whole.qos && head.dup == whole.dup && head.retain == whole.retain);
        }
    }
}

void check_packet(uint8_t first, const std::string &body, size_t header_size)
{
    Mqtt_Packet packet;
    std::string why;
    const bool ok = mqtt_Parse(first, body, &packet, &why);
    fuzz_Check(ok || !why.empty());

    if ((first >> 4) == MQTT_PUBLISH) {
        size_t whole_head = 0;
        if (ok) {
            Mqtt_Packet head;
            std::string head_why;
            fuzz_Check(mqtt_Read_Publish_Head(first, reinterpret_cast<const uint8_t *>(body.data()), body.size(),
                                              static_cast<uint32_t>(body.size()), &head, &whole_head,
                                              &head_why) == MQTT_READ_DONE);
            fuzz_Check(packet.payload == body.substr(whole_head));
        }
        // Every part up to a little past the head, and the whole.
        const size_t parts = std::min<size_t>(body.size(), 80);
        for (size_t size = 0; size <= parts; ++size) {
            check_head_from_part(first, body, size, ok, packet, whole_head);
        }
        check_head_from_part(first, body, body.size(), ok, packet, whole_head);
    }
    if (!ok) {
        return;
    }

    std::string encoded;
    if (packet.type == MQTT_PUBLISH && !packet.dup && !packet.retain) {
        encoded = mqtt_Encode_Publish(packet.topic, packet.payload, packet.qos, packet.id);
        fuzz_Check(!encoded.empty());
    } else if (packet.type == MQTT_PUBACK) {
        encoded = mqtt_Encode_Puback(packet.id);
    }
    if (!encoded.empty()) {
        const std::string length = mqtt_Encode_Length(static_cast<uint32_t>(body.size()));
        fuzz_Check(length.size() <= header_size - 1);
        fuzz_Check(static_cast<uint8_t>(encoded[0]) == first);
        fuzz_Check(encoded.compare(1, length.size(), length) == 0);
        fuzz_Check(encoded.compare(1 + length.size(), std::string::npos, body) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t pos = 0;
    while (pos < size) {
        uint8_t first = 0;
        uint32_t remaining = 0;
        size_t header_size = 0;
        const Mqtt_Read read = mqtt_Read_Header(data + pos, size - pos, &first, &remaining, &header_size);
        if (read != MQTT_READ_DONE) {
            // More only while the length's bytes have not all come; malformed only at a fifth.
            fuzz_Check(read == MQTT_READ_MORE ? size - pos < 5 : size - pos >= 5);
            break;
        }
        fuzz_Check(header_size >= 2 && header_size <= 5 && remaining <= MQTT_MAX_REMAINING_LENGTH);
        if (size - pos - header_size < remaining) {
            break;
        }
        const std::string body(reinterpret_cast<const char *>(data + pos + header_size), remaining);
        check_packet(first, body, header_size);
        pos += header_size + remaining;
    }
    return 0;
}
