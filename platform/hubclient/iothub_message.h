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
// The property's value, or null.
const char *IoTHubMessage_GetProperty(IOTHUB_MESSAGE_HANDLE message, const char *key);

// The client's side.
#include "hub_topics.h"

struct hubclient_Message_Data {
    IOTHUBMESSAGE_CONTENT_TYPE type = IOTHUBMESSAGE_STRING;
    std::string body;
    Hub_Properties properties;
};

// A new registered byte-array message (a received one).
IOTHUB_MESSAGE_HANDLE hubclient_Message_From_Bytes(const std::string &bytes, const Hub_Properties &properties);
// A copy of a message's content; false for an unknown handle.
bool hubclient_Message_Copy(IOTHUB_MESSAGE_HANDLE message, hubclient_Message_Data *copy);
