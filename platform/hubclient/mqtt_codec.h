// The MQTT 3.1.1 packets of our client (mqtt_link.h): the ones it sends, encoded whole, and the
// checked reading of the ones a broker sends it.
//
// A packet is a fixed header (the type in the high four bits of its first byte, flags in the low
// four) with the remaining length (a variable-length integer: seven bits a byte, the lowest first,
// the high bit set while more bytes follow, at most four bytes, so at most 268,435,455), then that
// many bytes. Strings are a two-byte big-endian length and UTF-8 text.
//
// Reading is strict: what a broker may not send to a client (a CONNECT, a SUBSCRIBE, a QoS 2 or
// QoS 3 publication, flags other than the fixed ones, a PUBACK of the wrong length, a topic that is
// not well-formed UTF-8, holds U+0000 or a wildcard ...) is refused with its reason, and the link
// ends the connection. A client that subscribes at QoS 1 at most takes no QoS 2 publication.
//
// No state, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum Mqtt_Packet_Type {
    MQTT_CONNECT = 1,
    MQTT_CONNACK = 2,
    MQTT_PUBLISH = 3,
    MQTT_PUBACK = 4,
    MQTT_PUBREC = 5,
    MQTT_PUBREL = 6,
    MQTT_PUBCOMP = 7,
    MQTT_SUBSCRIBE = 8,
    MQTT_SUBACK = 9,
    MQTT_UNSUBSCRIBE = 10,
    MQTT_UNSUBACK = 11,
    MQTT_PINGREQ = 12,
    MQTT_PINGRESP = 13,
    MQTT_DISCONNECT = 14,
};

const uint32_t MQTT_MAX_REMAINING_LENGTH = 268435455;

// How far a read got.
enum Mqtt_Read { MQTT_READ_MORE, MQTT_READ_DONE, MQTT_READ_MALFORMED };

// The remaining length's bytes; value at most MQTT_MAX_REMAINING_LENGTH.
std::string mqtt_Encode_Length(uint32_t value);
// The fixed header at the start of data: its first byte, the remaining length and the header's own
// size. MORE while the length's bytes are not all there; MALFORMED for a fifth length byte.
Mqtt_Read mqtt_Read_Header(const uint8_t *data, size_t size, uint8_t *first, uint32_t *remaining,
                           size_t *header_size);

struct Mqtt_Connect {
    std::string client_id;
    std::string username;
    bool has_password = false;
    std::string password;
    uint16_t keepalive = 0; // seconds, 0: none
};

// Empty when a field does not fit its two-byte length.
std::string mqtt_Encode_Connect(const Mqtt_Connect &connect);
// Each topic at the same maximum QoS; empty when a topic does not fit or there is none.
std::string mqtt_Encode_Subscribe(uint16_t id, const std::vector<std::string> &topics, int qos);
// QoS 0 or 1 (the id only with QoS 1); empty when the topic or the packet does not fit, or the
// topic holds a wildcard or is not well-formed UTF-8.
std::string mqtt_Encode_Publish(const std::string &topic, const std::string &payload, int qos, uint16_t id);
std::string mqtt_Encode_Puback(uint16_t id);
std::string mqtt_Encode_Pingreq();
std::string mqtt_Encode_Disconnect();

// A packet from the broker.
struct Mqtt_Packet {
    Mqtt_Packet_Type type = MQTT_CONNACK;
    bool session_present = false; // CONNACK
    uint8_t return_code = 0;      // CONNACK
    uint16_t id = 0;              // PUBLISH at QoS 1, PUBACK, SUBACK
    int qos = 0;                  // PUBLISH
    bool dup = false;             // PUBLISH
    bool retain = false;          // PUBLISH
    std::string topic;            // PUBLISH
    std::string payload;          // PUBLISH
    std::vector<uint8_t> granted; // SUBACK: one return code per topic
};

// The head of a PUBLISH (topic, and id at QoS 1) from the first bytes of its body, so that a
// reader can refuse a payload by its size before it holds it: MORE while the head is not all
// there, MALFORMED (with *why) for a head no broker may send. *head_size is the head's bytes; the
// payload is the rest of the remaining length.
Mqtt_Read mqtt_Read_Publish_Head(uint8_t first, const uint8_t *body, size_t size, uint32_t remaining,
                                 Mqtt_Packet *packet, size_t *head_size, std::string *why);
// A whole packet from the broker: its first byte and its body. false (with *why) for a malformed
// packet or one no broker sends to a client.
bool mqtt_Parse(uint8_t first, const std::string &body, Mqtt_Packet *packet, std::string *why);
