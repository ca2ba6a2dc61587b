// Messages of our hub device client: a body (text or bytes) and named properties in the order
// they were first set.
//
// The agent builds its device-to-cloud messages from text (IoTHubMessage_CreateFromString), sets
// their properties and hands them to IoTHubDeviceClient_SendEventAsync, which copies them, so the
// caller destroys its message right after. Cloud-to-device messages reach the message callback as
// byte arrays (IOTHUBMESSAGE_BYTEARRAY) with the properties of their topic; the client destroys
// them after the callback. A text message has no byte array (IOTHUB_MESSAGE_INVALID_TYPE) and a
// byte-array message no text (null). Setting a property again replaces its value in place.
// Texts and bytes handed out stay valid until the message is destroyed.
//
// Besides its application properties a message has the hub's system properties that the client
// carries: message id ("$.mid"), correlation id ("$.cid"), content type ("$.ct") and content
// encoding ("$.ce"), set and read by their own calls (null when not set or not sent). A received
// application property whose value the hub sent as null (a name without "=") reads as null, one
// sent empty as "".

//
// Every call checks its handle (unknown or destroyed: an error result or null). A message is used
// by one thread at a time; the handle registry has its own lock. Nothing is persisted.
#pragma once

#include "iothub_types.h"

#include <string>

IOTHUB_MESSAGE_HANDLE IoTHubMessage_CreateFromString(const char *source);
void IoTHubMessage_Destroy(IOTHUB_MESSAGE_HANDLE message);

IOTHUBMESSAGE_CONTENT_TYPE IoTHubMessage_GetContentType(IOTHUB_MESSAGE_HANDLE message);
const char *IoTHubMessage_GetString(IOTHUB_MESSAGE_HANDLE message);
IOTHUB_MESSAGE_RESULT IoTHubMessage_GetByteArray(IOTHUB_MESSAGE_HANDLE message, const unsigned char **buffer,
                                                 size_t *size);

IOTHUB_MESSAGE_RESULT IoTHubMessage_SetProperty(IOTHUB_MESSAGE_HANDLE message, const char *key, const char *value);
// The property's value, or null (also for a value the hub sent as null).
const char *IoTHubMessage_GetProperty(IOTHUB_MESSAGE_HANDLE message, const char *key);

IOTHUB_MESSAGE_RESULT IoTHubMessage_SetMessageId(IOTHUB_MESSAGE_HANDLE message, const char *message_id);
const char *IoTHubMessage_GetMessageId(IOTHUB_MESSAGE_HANDLE message);
IOTHUB_MESSAGE_RESULT IoTHubMessage_SetCorrelationId(IOTHUB_MESSAGE_HANDLE message, const char *correlation_id);
const char *IoTHubMessage_GetCorrelationId(IOTHUB_MESSAGE_HANDLE message);
IOTHUB_MESSAGE_RESULT IoTHubMessage_SetContentTypeSystemProperty(IOTHUB_MESSAGE_HANDLE message,
                                                                 const char *content_type);
const char *IoTHubMessage_GetContentTypeSystemProperty(IOTHUB_MESSAGE_HANDLE message);
IOTHUB_MESSAGE_RESULT IoTHubMessage_SetContentEncodingSystemProperty(IOTHUB_MESSAGE_HANDLE message,
                                                                     const char *content_encoding);
const char *IoTHubMessage_GetContentEncodingSystemProperty(IOTHUB_MESSAGE_HANDLE message);

// The client's side.
#include "hub_topics.h"

#include <map>
#include <set>

struct hubclient_Message_Data {
    IOTHUBMESSAGE_CONTENT_TYPE type = IOTHUBMESSAGE_STRING;
    std::string body;
    Hub_Properties properties;
    std::set<std::string> null_properties; // names whose value the hub sent as null
    std::map<std::string, std::string> system; // by their names on the wire ("$.mid" ...)
};

// The system properties the client carries, by their names on the wire.
extern const char *const HUBCLIENT_MESSAGE_ID;       // "$.mid"
extern const char *const HUBCLIENT_CORRELATION_ID;   // "$.cid"
extern const char *const HUBCLIENT_CONTENT_TYPE;     // "$.ct"
extern const char *const HUBCLIENT_CONTENT_ENCODING; // "$.ce"

// A new registered byte-array message (a received one): its bytes and the property bag of its
// topic, whose system properties become the message's.
IOTHUB_MESSAGE_HANDLE hubclient_Message_From_Bytes(const std::string &bytes, const std::string &bag);
// A copy of a message's content; false for an unknown handle.
bool hubclient_Message_Copy(IOTHUB_MESSAGE_HANDLE message, hubclient_Message_Data *copy);
