/*
 * Encoders gather everything after the length in a body string and hand it to packet(), which puts
 * the type byte and the encoded length in front; an empty string as the result means the input was
 * refused. Reading goes in steps: mqtt_Read_Header finds where a body starts and how long it is,
 * mqtt_Read_Publish_Head can judge a PUBLISH before its payload has come, and mqtt_Parse takes the
 * complete body, using the same head reader for a PUBLISH so that the two agree. After
 * MQTT_READ_MORE the caller starts again from the same first byte with more data, since nothing is
 * kept between calls.
 */
#include "mqtt_codec.h"

namespace {

// The largest length that the two-byte prefix of a string can hold.
const size_t MAX_STRING = 65535;

// High byte first, whatever the machine's own order: 300 (0x012c) goes out as 01 2c.
void put_u16(std::string *out, uint16_t value)
{
    out->push_back(static_cast<char>(value >> 8));
    out->push_back(static_cast<char>(value & 0xff));
}

// The size is checked before anything is written, so a refused text leaves *out as it was.
bool put_string(std::string *out, const std::string &text)
{
    if (text.size() > MAX_STRING) {
        return false;
    }
    put_u16(out, static_cast<uint16_t>(text.size()));
    out->append(text);
    return true;
}

// The fixed header before a body; empty when the body is too long for any packet.
std::string packet(uint8_t first, const std::string &body)
{
    // A longer body would need a fifth length byte. The empty result can't be mistaken for a
    // packet, as even one without a body has two bytes.
    if (body.size() > MQTT_MAX_REMAINING_LENGTH) {
        return std::string();
    }
    std::string out(1, static_cast<char>(first));
    out += mqtt_Encode_Length(static_cast<uint32_t>(body.size()));
    out += body;
    return out;
}

// Reads two bytes unchecked, so each caller first makes sure they are there.
uint16_t u16_at(const uint8_t *data)
{
    return static_cast<uint16_t>((data[0] << 8) | data[1]);
}

// Well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF) without U+0000.
bool mqtt_text(const std::string &text)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const uint8_t lead = bytes[i];
        if (lead == 0) {
            return false;
        }
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        uint32_t code;
        // The smallest code point that needs this many bytes. A lower one is an overlong form: c0
        // 80 decodes to 0, below 0x80, and is refused, so U+0000 can't slip past the check for a
        // zero byte.
        uint32_t least;
        if ((lead & 0xe0) == 0xc0) {
            extra = 1;
            code = lead & 0x1f;
            least = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            extra = 2;
            code = lead & 0x0f;
            least = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            extra = 3;
            code = lead & 0x07;
            least = 0x10000;
        } else {
            // A continuation byte (0x80 to 0xbf) without a lead, or a lead of 0xf8 and above.
            return false;
        }
        // The last continuation byte must lie inside the text: e2 82 alone has i = 0, extra = 2
        // and size = 2, and is refused before bytes[2] is read.
        if (i + extra >= size) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xc0) != 0x80) {
                return false;
            }
            code = (code << 6) | (bytes[i + k] & 0x3f);
        }
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Returning false lets a bool reader refuse in one statement; mqtt_Read_Publish_Head ignores the
// result and returns MQTT_READ_MALFORMED itself.
bool refuse(std::string *why, const char *reason)
{
    *why = reason;
    return false;
}

} // namespace

// For 321 the first round gives 321 % 128 = 65 with 2 left over, so 65 | 0x80 = 0xc1, and the
// second gives 0x02. The loop tests at its end so that 0 still yields one byte.
std::string mqtt_Encode_Length(uint32_t value)
{
    std::string out;
    do {
        uint8_t byte = value % 128;
        value /= 128;
        if (value > 0) {
            byte |= 0x80;
        }
        out.push_back(static_cast<char>(byte));
    } while (value > 0);
    return out;
}

// The outputs are written only with MQTT_READ_DONE. Bytes c1 02 after the first give 65 + 2 * 128
// = 321 and a header size of 3. A length padded with zero groups, such as 80 00 for 0, is taken
// too, so the header size can't be worked out from the value.
Mqtt_Read mqtt_Read_Header(const uint8_t *data, size_t size, uint8_t *first, uint32_t *remaining,
                           size_t *header_size)
{
    if (size < 2) {
        return MQTT_READ_MORE;
    }
    uint32_t value = 0;
    uint32_t scale = 1;
    for (size_t i = 1; i <= 4; ++i) {
        if (i >= size) {
            return MQTT_READ_MORE;
        }
        value += (data[i] & 0x7f) * scale;
        if ((data[i] & 0x80) == 0) {
            *first = data[0];
            *remaining = value;
            *header_size = i + 1;
            return MQTT_READ_DONE;
        }
        scale *= 128;
    }
    // Four length bytes were there and each announced another.
    return MQTT_READ_MALFORMED;
}

std::string mqtt_Encode_Connect(const Mqtt_Connect &connect)
{
    std::string body;
    put_string(&body, "MQTT");
    body.push_back(4); // protocol level: 3.1.1
    uint8_t flags = 0x02; // clean session
    flags |= 0x80;        // user name
    if (connect.has_password) {
        flags |= 0x40;
    }
    body.push_back(static_cast<char>(flags));
    put_u16(&body, connect.keepalive);
    // The protocol fixes this order: client id, user name, password. The flags above must match
    // what follows, 0xc2 with a password and 0x82 without.
    if (!put_string(&body, connect.client_id) || !put_string(&body, connect.username) ||
        (connect.has_password && !put_string(&body, connect.password))) {
        return std::string();
    }
    return packet(MQTT_CONNECT << 4, body);
}

std::string mqtt_Encode_Subscribe(uint16_t id, const std::vector<std::string> &topics, int qos)
{
    if (topics.empty() || id == 0) {
        return std::string();
    }
    std::string body;
    put_u16(&body, id);
    for (const std::string &topic : topics) {
        if (topic.empty() || !put_string(&body, topic)) {
            return std::string();
        }
        body.push_back(static_cast<char>(qos));
    }
    // MQTT requires the flag bits 0010 in a SUBSCRIBE, so its first byte is 0x82.
    return packet((MQTT_SUBSCRIBE << 4) | 0x02, body);
}

std::string mqtt_Encode_Publish(const std::string &topic, const std::string &payload, int qos, uint16_t id)
{
    // A topic name holds no wildcard and is well-formed UTF-8, as for what a broker sends.
    if (topic.empty() || (qos == 1 && id == 0) || qos < 0 || qos > 1 ||
        topic.find_first_of("+#") != std::string::npos || !mqtt_text(topic)) {
        return std::string();
    }
    std::string body;
    if (!put_string(&body, topic)) {
        return std::string();
    }
    if (qos == 1) {
        put_u16(&body, id);
    }
    // The subtraction can't wrap, because the body holds at most 2 + 65535 + 2 bytes here.
    // Checking now also avoids copying a payload that packet() would refuse.
    if (payload.size() > MQTT_MAX_REMAINING_LENGTH - body.size()) {
        return std::string();
    }
    body += payload;
    // Gives 0x30 at QoS 0 and 0x32 at QoS 1; the duplicate and retain bits stay clear.
    return packet(static_cast<uint8_t>((MQTT_PUBLISH << 4) | (qos << 1)), body);
}

std::string mqtt_Encode_Puback(uint16_t id)
{
    std::string body;
    put_u16(&body, id);
    return packet(MQTT_PUBACK << 4, body);
}

std::string mqtt_Encode_Pingreq()
{
    return packet(MQTT_PINGREQ << 4, std::string());
}

std::string mqtt_Encode_Disconnect()
{
    return packet(MQTT_DISCONNECT << 4, std::string());
}

// size is how much of the body has come, remaining how long it will be in full. What the first
// byte or remaining already rules out is refused before any wait for more bytes.
Mqtt_Read mqtt_Read_Publish_Head(uint8_t first, const uint8_t *body, size_t size, uint32_t remaining,
                                 Mqtt_Packet *packet, size_t *head_size, std::string *why)
{
    const int qos = (first >> 1) & 0x03;
    const bool dup = (first & 0x08) != 0;
    if (qos == 3) {
        refuse(why, "PUBLISH with QoS 3");
        return MQTT_READ_MALFORMED;
    }
    if (qos == 2) {
        refuse(why, "PUBLISH with QoS 2 to a client that subscribed at QoS 1 at most");
        return MQTT_READ_MALFORMED;
    }
    if (qos == 0 && dup) {
        refuse(why, "PUBLISH with QoS 0 marked as a duplicate");
        return MQTT_READ_MALFORMED;
    }
    if (remaining < 2) {
        refuse(why, "PUBLISH without a topic");
        return MQTT_READ_MALFORMED;
    }
    if (size < 2) {
        return MQTT_READ_MORE;
    }
    const size_t topic_size = u16_at(body);
    // Topic "a/b" at QoS 1 gives 2 + 3 + 2 = 7 bytes; at QoS 0 there is no id and the head is 5.
    const size_t head = 2 + topic_size + (qos == 1 ? 2 : 0);
    // Must come before the size check: with remaining 12 and a 10-byte topic at QoS 1 the head
    // would be 14, and a reader told to wait would take bytes of the next packet for it.
    if (head > remaining) {
        refuse(why, "PUBLISH shorter than its topic");
        return MQTT_READ_MALFORMED;
    }
    if (size < head) {
        return MQTT_READ_MORE;
    }
    std::string topic(reinterpret_cast<const char *>(body) + 2, topic_size);
    if (topic.empty()) {
        refuse(why, "PUBLISH with an empty topic");
        return MQTT_READ_MALFORMED;
    }
    if (!mqtt_text(topic)) {
        refuse(why, "PUBLISH topic not well-formed UTF-8");
        return MQTT_READ_MALFORMED;
    }
    if (topic.find_first_of("+#") != std::string::npos) {
        refuse(why, "PUBLISH topic with a wildcard");
        return MQTT_READ_MALFORMED;
    }
    // The packet is filled from here on, so a refusal for id 0 below leaves it partly set; callers
    // use it only after MQTT_READ_DONE.
    packet->type = MQTT_PUBLISH;
    packet->qos = qos;
    packet->dup = dup;
    packet->retain = (first & 0x01) != 0;
    packet->topic = std::move(topic);
    packet->id = 0;
    if (qos == 1) {
        packet->id = u16_at(body + 2 + topic_size);
        if (packet->id == 0) {
            refuse(why, "PUBLISH with packet id 0");
            return MQTT_READ_MALFORMED;
        }
    }
    *head_size = head;
    return MQTT_READ_DONE;
}

// In each case the body's size is checked before its bytes are indexed. *packet is reset first,
// and after a false result it may be partly filled.
bool mqtt_Parse(uint8_t first, const std::string &body, Mqtt_Packet *packet, std::string *why)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(body.data());
    const int type = first >> 4;
    const int flags = first & 0x0f;
    *packet = Mqtt_Packet();
    switch (type) {
    case MQTT_CONNACK:
        if (flags != 0 || body.size() != 2) {
            return refuse(why, "malformed CONNACK");
        }
        if ((bytes[0] & 0xfe) != 0) {
            return refuse(why, "CONNACK with reserved flags set");
        }
        // Codes 1 to 5 are the broker's refusals. They are well-formed, so the result is true and
        // the caller must look at return_code.
        if (bytes[1] > 5) {
            return refuse(why, "CONNACK with an unknown return code");
        }
        if (bytes[1] != 0 && (bytes[0] & 0x01) != 0) {
            return refuse(why, "CONNACK refusing with a session present");
        }
        packet->type = MQTT_CONNACK;
        packet->session_present = (bytes[0] & 0x01) != 0;
        packet->return_code = bytes[1];
        return true;
    case MQTT_PUBLISH: {
        size_t head = 0;
        // The whole body is here, so its size serves as both size and remaining. Any head that
        // doesn't fit is then malformed, and MQTT_READ_MORE below is only a backstop.
        const Mqtt_Read read = mqtt_Read_Publish_Head(first, bytes, body.size(), static_cast<uint32_t>(body.size()),
                                                      packet, &head, why);
        if (read != MQTT_READ_DONE) {
            return read == MQTT_READ_MALFORMED ? false : refuse(why, "PUBLISH shorter than its topic");
        }
        packet->payload = body.substr(head);
        return true;
    }
    case MQTT_PUBACK:
        if (flags != 0 || body.size() != 2) {
            return refuse(why, "malformed PUBACK");
        }
        packet->type = MQTT_PUBACK;
        packet->id = u16_at(bytes);
        if (packet->id == 0) {
            return refuse(why, "PUBACK with packet id 0");
        }
        return true;
    case MQTT_SUBACK:
        // Two bytes of id and at least one return code.
        if (flags != 0 || body.size() < 3) {
            return refuse(why, "malformed SUBACK");
        }
        packet->type = MQTT_SUBACK;
        packet->id = u16_at(bytes);
        if (packet->id == 0) {
            return refuse(why, "SUBACK with packet id 0");
        }
        for (size_t i = 2; i < body.size(); ++i) {
            // 0 to 2 is the QoS granted and 0x80 a refused topic, which still parses as true: body
            // 00 05 01 80 gives id 5 and granted {1, 0x80}.
            if (bytes[i] > 2 && bytes[i] != 0x80) {
                return refuse(why, "SUBACK with an unknown return code");
            }
            packet->granted.push_back(bytes[i]);
        }
        return true;
    case MQTT_PINGRESP:
        if (flags != 0 || !body.empty()) {
            return refuse(why, "malformed PINGRESP");
        }
        packet->type = MQTT_PINGRESP;
        return true;
    default:
        return refuse(why, "a packet no broker sends to this client");
    }
}
