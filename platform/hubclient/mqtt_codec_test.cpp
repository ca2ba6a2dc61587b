/*
 * Checks the MQTT codec against packets written out by hand as byte lists, with no socket or
 * broker. Encoder results and expected bytes both pass through hex() before they are compared, so
 * a failure prints readable pairs. The reading side is tested at three depths: the fixed header,
 * the head of a publication, and a whole packet body given to mqtt_Parse. Each table row carries a
 * name or value for SCOPED_TRACE, which tells which row failed.
 */
#include "mqtt_codec.h"

#include <gtest/gtest.h>

namespace {

// Takes ints so that a table row can mix numbers, characters and zero bytes; a plain string
// literal passed to std::string would end at the first zero.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int value : values) {
        out.push_back(static_cast<char>(value));
    }
    return out;
}

// Two digits and a space per byte, so 0x01 0x2c becomes "01 2c ".
std::string hex(const std::string &data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Reading as unsigned char matters: where char is signed, a byte such as 0x80 would be
    // negative and index outside the digits.
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// The remaining length at each boundary of its byte count, both ways.
TEST(MqttCodec, RemainingLengthAtItsBoundaries)
{
    // Seven bits go in each length byte, lowest group first, and the high bit says that another
    // byte follows. So 128 is 0x80 0x01 (0 + 1 * 128), and 268435455, which is 2^28 - 1, is the
    // most that four bytes hold.
    const struct {
        uint32_t value;
        std::string encoded;
    } cases[] = {
        {0, bytes({0x00})},
        {127, bytes({0x7f})},
        {128, bytes({0x80, 0x01})},
        {16383, bytes({0xff, 0x7f})},
        {16384, bytes({0x80, 0x80, 0x01})},
        {2097151, bytes({0xff, 0xff, 0x7f})},
        {2097152, bytes({0x80, 0x80, 0x80, 0x01})},
        {268435455, bytes({0xff, 0xff, 0xff, 0x7f})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(hex(mqtt_Encode_Length(c.value)), hex(c.encoded));
        // The length is read as part of a fixed header, so a type byte has to stand before it;
        // 0x30 is a PUBLISH with no flags set.
        const std::string header = std::string(1, '\x30') + c.encoded;
        uint8_t first = 0;
        uint32_t remaining = 0;
        size_t size = 0;
        ASSERT_EQ(mqtt_Read_Header(reinterpret_cast<const uint8_t *>(header.data()), header.size(), &first,
                                   &remaining, &size),
                  MQTT_READ_DONE);
        EXPECT_EQ(first, 0x30);
        EXPECT_EQ(remaining, c.value);
        // The size covers the type byte and the length bytes together: 2 for the value 127, 5 for
        // 268435455.
        EXPECT_EQ(size, header.size());
        // Cut anywhere before its last byte, it asks for more.
        for (size_t cut = 0; cut < header.size(); ++cut) {
            // The cut at 0 also shows that an empty buffer is a reason to wait, not an error.
            EXPECT_EQ(mqtt_Read_Header(reinterpret_cast<const uint8_t *>(header.data()), cut, &first, &remaining,
                                       &size),
                      MQTT_READ_MORE)
                << cut;
        }
    }
    // A fifth length byte is no MQTT.
    const std::string five = bytes({0x30, 0x80, 0x80, 0x80, 0x80, 0x01});
    uint8_t first = 0;
    uint32_t remaining = 0;
    size_t size = 0;
    // The fourth length byte still has its high bit set, which is enough to refuse the header;
    // asking for more here would leave a reader waiting on a broken stream.
    EXPECT_EQ(mqtt_Read_Header(reinterpret_cast<const uint8_t *>(five.data()), five.size(), &first, &remaining, &size),
              MQTT_READ_MALFORMED);
}

// The packets the client sends, byte for byte.
TEST(MqttCodec, PacketsTheClientSends)
{
    // In the expected CONNECT, 0xc2 is user name (0x80), password (0x40) and clean session (0x02),
    // and the keep-alive of 300 is 0x01 0x2c. The length 19 is ten fixed bytes plus three fields
    // of two length bytes and one character.
    Mqtt_Connect login;
    login.client_id = "c";
    login.username = "u";
    login.has_password = true;
    login.password = "p";
    login.keepalive = 300;
    // The copy still holds "p", so this row shows that has_password decides, not the string: the
    // flags fall to 0x82 and the length from 19 to 16.
    Mqtt_Connect no_password = login;
    no_password.has_password = false;
    // Long enough to need a second length byte: 2 + 1 for the topic, 2 for the id and 200 of
    // payload make 205, which is 77 + 128 and so is sent as 0xcd 0x01.
    const std::string long_payload(200, 'x');
    const struct {
        const char *name;
        std::string packet;
        std::string expected;
    } cases[] = {
        {"CONNECT", mqtt_Encode_Connect(login),
         bytes({0x10, 19, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xc2, 0x01, 0x2c, 0, 1, 'c', 0, 1, 'u', 0, 1, 'p'})},
        {"CONNECT without a password", mqtt_Encode_Connect(no_password),
         bytes({0x10, 16, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x82, 0x01, 0x2c, 0, 1, 'c', 0, 1, 'u'})},
        {"SUBSCRIBE", mqtt_Encode_Subscribe(7, {"a/#"}, 1), bytes({0x82, 8, 0, 7, 0, 3, 'a', '/', '#', 1})},
        {"PUBLISH QoS 1", mqtt_Encode_Publish("t", "hi", 1, 0x1234),
         bytes({0x32, 7, 0, 1, 't', 0x12, 0x34, 'h', 'i'})},
        {"PUBLISH QoS 0", mqtt_Encode_Publish("t", "hi", 0, 0), bytes({0x30, 5, 0, 1, 't', 'h', 'i'})},
        {"PUBLISH of 205 bytes", mqtt_Encode_Publish("t", long_payload, 1, 1),
         bytes({0x32, 0xcd, 0x01, 0, 1, 't', 0, 1}) + long_payload},
        {"PUBACK", mqtt_Encode_Puback(0xbeef), bytes({0x40, 2, 0xbe, 0xef})},
        {"PINGREQ", mqtt_Encode_Pingreq(), bytes({0xc0, 0})},
        {"DISCONNECT", mqtt_Encode_Disconnect(), bytes({0xe0, 0})},
        // What no packet can carry.
        {"topic longer than 65535", mqtt_Encode_Publish(std::string(65536, 't'), "", 1, 1), ""},
        {"empty topic", mqtt_Encode_Publish("", "x", 1, 1), ""},
        {"QoS 1 without an id", mqtt_Encode_Publish("t", "x", 1, 0), ""},
        {"QoS 2", mqtt_Encode_Publish("t", "x", 2, 1), ""},
        {"topic with +", mqtt_Encode_Publish("devices/+/x", "x", 1, 1), ""},
        {"topic with #", mqtt_Encode_Publish("devices/#", "x", 1, 1), ""},
        {"topic not UTF-8", mqtt_Encode_Publish("a\xff", "x", 1, 1), ""},
        {"subscription of nothing", mqtt_Encode_Subscribe(1, {}, 1), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(c.packet), hex(c.expected));
    }
}

// What a broker may send, read whole.
TEST(MqttCodec, PacketsABrokerSends)
{
    // One packet object serves the whole test, so values left by an earlier parse would show up in
    // the later checks.
    Mqtt_Packet packet;
    std::string why;
    ASSERT_TRUE(mqtt_Parse(0x20, bytes({0, 0}), &packet, &why)) << why;
    EXPECT_EQ(packet.type, MQTT_CONNACK);
    EXPECT_EQ(packet.return_code, 0);

    // A refused login is still a well-formed CONNACK: the parser passes the code on, and the link
    // decides what a refusal means.
    ASSERT_TRUE(mqtt_Parse(0x20, bytes({0, 5}), &packet, &why)) << why;
    EXPECT_EQ(packet.return_code, 5);

    // After the id comes one code for each topic; 0x80 is the broker's "failure" and is reported
    // like a granted QoS.
    ASSERT_TRUE(mqtt_Parse(0x90, bytes({0, 9, 1, 0x80}), &packet, &why)) << why;
    EXPECT_EQ(packet.type, MQTT_SUBACK);
    EXPECT_EQ(packet.id, 9);
    EXPECT_EQ(packet.granted, (std::vector<uint8_t>{1, 0x80}));

    ASSERT_TRUE(mqtt_Parse(0x40, bytes({0x12, 0x34}), &packet, &why)) << why;
    EXPECT_EQ(packet.type, MQTT_PUBACK);
    EXPECT_EQ(packet.id, 0x1234);

    ASSERT_TRUE(mqtt_Parse(0xd0, "", &packet, &why)) << why;
    EXPECT_EQ(packet.type, MQTT_PINGRESP);

    // A redelivered QoS 1 publication (DUP) with a retained flag and a UTF-8 topic.
    ASSERT_TRUE(mqtt_Parse(0x3b, bytes({0, 3, 'a', 0xc3, 0xa9, 0, 42}) + "payload", &packet, &why)) << why;
    // The first byte 0x3b is type 3 with flags 1011: DUP (8), QoS 1 (2) and retain (1). The topic
    // length 3 counts bytes, not characters, since the accented letter takes two.
    EXPECT_EQ(packet.type, MQTT_PUBLISH);
    EXPECT_EQ(packet.qos, 1);
    EXPECT_TRUE(packet.dup);
    EXPECT_TRUE(packet.retain);
    EXPECT_EQ(packet.topic, "a\xc3\xa9");
    EXPECT_EQ(packet.id, 42);
    EXPECT_EQ(packet.payload, "payload");

    // The previous parse left id 42 and a payload behind; a QoS 0 publication has no id, so both
    // have to be reset rather than kept.
    ASSERT_TRUE(mqtt_Parse(0x30, bytes({0, 1, 't'}), &packet, &why)) << why;
    EXPECT_EQ(packet.qos, 0);
    EXPECT_EQ(packet.id, 0);
    EXPECT_EQ(packet.payload, "");
}

// What no broker may send this client is refused, with its reason.
TEST(MqttCodec, MalformedPacketsAreRefused)
{
    // The low four bits of the first byte are flags, so 0x36, 0x34 and 0x38 are a PUBLISH with QoS
    // 3, with QoS 2, and with DUP at QoS 0. The rows from CONNECT on are types that this client
    // does not accept, some with a plausible body, so that the type alone has to refuse them.
    const struct {
        const char *name;
        uint8_t first;
        std::string body;
    } cases[] = {
        {"CONNACK too long", 0x20, bytes({0, 0, 0})},
        {"CONNACK with flags in its header", 0x21, bytes({0, 0})},
        {"CONNACK reserved flags", 0x20, bytes({2, 0})},
        {"CONNACK unknown code", 0x20, bytes({0, 6})},
        {"CONNACK refusal with a session", 0x20, bytes({1, 5})},
        {"PUBLISH QoS 3", 0x36, bytes({0, 1, 't', 0, 1})},
        {"PUBLISH QoS 2", 0x34, bytes({0, 1, 't', 0, 1})},
        {"PUBLISH QoS 0 duplicate", 0x38, bytes({0, 1, 't'})},
        {"PUBLISH topic beyond the packet", 0x30, bytes({0, 5, 't'})},
        {"PUBLISH without topic length", 0x30, bytes({0})},
        {"PUBLISH empty topic", 0x30, bytes({0, 0, 'x'})},
        {"PUBLISH topic with +", 0x30, bytes({0, 3, 'a', '/', '+'})},
        {"PUBLISH topic with #", 0x30, bytes({0, 1, '#'})},
        {"PUBLISH topic with U+0000", 0x30, bytes({0, 3, 'a', 0, 'b'})},
        {"PUBLISH topic overlong UTF-8", 0x30, bytes({0, 2, 0xc0, 0x80})},
        {"PUBLISH topic surrogate", 0x30, bytes({0, 3, 0xed, 0xa0, 0x80})},
        {"PUBLISH topic cut UTF-8", 0x30, bytes({0, 2, 'a', 0xc3})},
        {"PUBLISH topic stray continuation", 0x30, bytes({0, 1, 0x80})},
        {"PUBLISH QoS 1 without its id", 0x32, bytes({0, 1, 't', 0})},
        {"PUBLISH QoS 1 id 0", 0x32, bytes({0, 1, 't', 0, 0})},
        {"PUBACK too long", 0x40, bytes({0, 1, 0})},
        {"PUBACK with flags", 0x41, bytes({0, 1})},
        {"PUBACK id 0", 0x40, bytes({0, 0})},
        {"SUBACK without codes", 0x90, bytes({0, 1})},
        {"SUBACK unknown code", 0x90, bytes({0, 1, 3})},
        {"SUBACK id 0", 0x90, bytes({0, 0, 1})},
        {"PINGRESP with a body", 0xd0, bytes({0})},
        {"CONNECT", 0x10, bytes({0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 60, 0, 0})},
        {"PUBREC", 0x50, bytes({0, 1})},
        {"PUBREL", 0x62, bytes({0, 1})},
        {"PUBCOMP", 0x70, bytes({0, 1})},
        {"SUBSCRIBE", 0x82, bytes({0, 1, 0, 1, 't', 1})},
        {"UNSUBACK", 0xb0, bytes({0, 1})},
        {"PINGREQ", 0xc0, ""},
        {"DISCONNECT", 0xe0, ""},
        {"type 0", 0x00, ""},
        {"type 15", 0xf0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh packet and reason for each row, so a reason left by the row before cannot
        // satisfy the check below.
        Mqtt_Packet packet;
        std::string why;
        EXPECT_FALSE(mqtt_Parse(c.first, c.body, &packet, &why));
        EXPECT_FALSE(why.empty());
    }
}

// The head of a publication is read before its payload, so a reader can refuse a payload by its
// size while it holds only the head.
TEST(MqttCodec, APublicationsHeadComesBeforeItsPayload)
{
    // Two length bytes, three of topic and two of id: the head is 7 bytes long.
    const std::string body = bytes({0, 3, 'a', '/', 'b', 0x01, 0x02});
    const uint32_t remaining = 7 + 1000000; // a payload of a million bytes, none of it here
    Mqtt_Packet packet;
    size_t head = 0;
    std::string why;
    for (size_t cut = 0; cut < body.size(); ++cut) {
        EXPECT_EQ(mqtt_Read_Publish_Head(0x32, reinterpret_cast<const uint8_t *>(body.data()), cut, remaining, &packet,
                                         &head, &why),
                  MQTT_READ_MORE)
            << cut;
    }
    // The call gets 7 bytes while the packet claims 1000007, and must finish without waiting for
    // the payload.
    ASSERT_EQ(mqtt_Read_Publish_Head(0x32, reinterpret_cast<const uint8_t *>(body.data()), body.size(), remaining,
                                     &packet, &head, &why),
              MQTT_READ_DONE)
        << why;
    EXPECT_EQ(packet.topic, "a/b");
    EXPECT_EQ(packet.id, 0x0102);
    // The head's size is where the payload starts; subtracting it from the remaining length gives
    // the payload's size, here 1000000.
    EXPECT_EQ(head, 7u);
}

} // namespace
