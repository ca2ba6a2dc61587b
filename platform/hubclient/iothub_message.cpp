#include "iothub_message.h"

#include "handle_registry.h"

namespace {

Handle_Registry<hubclient_Message_Data> &messages()
{
    static Handle_Registry<hubclient_Message_Data> registry;
    return registry;
}

IOTHUB_MESSAGE_HANDLE add(std::shared_ptr<hubclient_Message_Data> data)
{
    return reinterpret_cast<IOTHUB_MESSAGE_HANDLE>(messages().add(std::move(data)));
}

} // namespace

IOTHUB_MESSAGE_HANDLE IoTHubMessage_CreateFromString(const char *source)
{
    if (source == nullptr) {
        return nullptr;
    }
    auto data = std::make_shared<hubclient_Message_Data>();
    data->type = IOTHUBMESSAGE_STRING;
    data->body = source;
    return add(std::move(data));
}

const char *const HUBCLIENT_MESSAGE_ID = "$.mid";
const char *const HUBCLIENT_CORRELATION_ID = "$.cid";
const char *const HUBCLIENT_CONTENT_TYPE = "$.ct";
const char *const HUBCLIENT_CONTENT_ENCODING = "$.ce";

IOTHUB_MESSAGE_HANDLE hubclient_Message_From_Bytes(const std::string &bytes, const std::string &bag)
{
    auto data = std::make_shared<hubclient_Message_Data>();
    data->type = IOTHUBMESSAGE_BYTEARRAY;
    data->body = bytes;
    std::vector<std::string> null_names;
    for (auto &property : hub_Parse_Property_Bag(bag, &null_names)) {
        const std::string &name = property.first;
        if (name == HUBCLIENT_MESSAGE_ID || name == HUBCLIENT_CORRELATION_ID || name == HUBCLIENT_CONTENT_TYPE ||
            name == HUBCLIENT_CONTENT_ENCODING) {
            data->system[name] = property.second;
        } else if (name.compare(0, 1, "$") != 0 && name.compare(0, 7, "iothub-") != 0) {
            // The hub's other properties ("$.to", "iothub-ack" ...) are not the sender's.
            data->properties.push_back(std::move(property));
        }
    }
    data->null_properties.insert(null_names.begin(), null_names.end());
    return add(std::move(data));
}

void IoTHubMessage_Destroy(IOTHUB_MESSAGE_HANDLE message)
{
    messages().remove(message);
}

IOTHUBMESSAGE_CONTENT_TYPE IoTHubMessage_GetContentType(IOTHUB_MESSAGE_HANDLE message)
{
    auto data = messages().find(message);
    return data ? data->type : IOTHUBMESSAGE_UNKNOWN;
}

const char *IoTHubMessage_GetString(IOTHUB_MESSAGE_HANDLE message)
{
    auto data = messages().find(message);
    if (!data || data->type != IOTHUBMESSAGE_STRING) {
        return nullptr;
    }
    return data->body.c_str();
}

IOTHUB_MESSAGE_RESULT IoTHubMessage_GetByteArray(IOTHUB_MESSAGE_HANDLE message, const unsigned char **buffer,
                                                 size_t *size)
{
    auto data = messages().find(message);
    if (!data || buffer == nullptr || size == nullptr) {
        return IOTHUB_MESSAGE_INVALID_ARG;
    }
    if (data->type != IOTHUBMESSAGE_BYTEARRAY) {
        return IOTHUB_MESSAGE_INVALID_TYPE;
    }
    *buffer = reinterpret_cast<const unsigned char *>(data->body.data());
    *size = data->body.size();
    return IOTHUB_MESSAGE_OK;
}

IOTHUB_MESSAGE_RESULT IoTHubMessage_SetProperty(IOTHUB_MESSAGE_HANDLE message, const char *key, const char *value)
{
    auto data = messages().find(message);
    if (!data || key == nullptr || *key == '\0' || value == nullptr) {
        return IOTHUB_MESSAGE_INVALID_ARG;
    }
    for (auto &property : data->properties) {
        if (property.first == key) {
            property.second = value;
            return IOTHUB_MESSAGE_OK;
        }
    }
    data->properties.emplace_back(key, value);
    return IOTHUB_MESSAGE_OK;
}

const char *IoTHubMessage_GetProperty(IOTHUB_MESSAGE_HANDLE message, const char *key)
{
    auto data = messages().find(message);
    if (!data || key == nullptr) {
        return nullptr;
    }
    for (const auto &property : data->properties) {
        if (property.first == key) {
            return data->null_properties.count(key) != 0 ? nullptr : property.second.c_str();
        }
    }
    return nullptr;
}

namespace {

IOTHUB_MESSAGE_RESULT set_system(IOTHUB_MESSAGE_HANDLE message, const char *name, const char *value)
{
    auto data = messages().find(message);
    if (!data || value == nullptr) {
        return IOTHUB_MESSAGE_INVALID_ARG;
    }
    data->system[name] = value;
    return IOTHUB_MESSAGE_OK;
}

const char *get_system(IOTHUB_MESSAGE_HANDLE message, const char *name)
{
    auto data = messages().find(message);
    if (!data) {
        return nullptr;
    }
    const auto found = data->system.find(name);
    if (found == data->system.end() || data->null_properties.count(name) != 0) {
        return nullptr;
    }
    return found->second.c_str();
}

} // namespace

IOTHUB_MESSAGE_RESULT IoTHubMessage_SetMessageId(IOTHUB_MESSAGE_HANDLE message, const char *message_id)
{
    return set_system(message, HUBCLIENT_MESSAGE_ID, message_id);
}

const char *IoTHubMessage_GetMessageId(IOTHUB_MESSAGE_HANDLE message)
{
    return get_system(message, HUBCLIENT_MESSAGE_ID);
}

IOTHUB_MESSAGE_RESULT IoTHubMessage_SetCorrelationId(IOTHUB_MESSAGE_HANDLE message, const char *correlation_id)
{
    return set_system(message, HUBCLIENT_CORRELATION_ID, correlation_id);
}

const char *IoTHubMessage_GetCorrelationId(IOTHUB_MESSAGE_HANDLE message)
{
    return get_system(message, HUBCLIENT_CORRELATION_ID);
}

IOTHUB_MESSAGE_RESULT IoTHubMessage_SetContentTypeSystemProperty(IOTHUB_MESSAGE_HANDLE message,
                                                                 const char *content_type)
{
    return set_system(message, HUBCLIENT_CONTENT_TYPE, content_type);
}

const char *IoTHubMessage_GetContentTypeSystemProperty(IOTHUB_MESSAGE_HANDLE message)
{
    return get_system(message, HUBCLIENT_CONTENT_TYPE);
}

IOTHUB_MESSAGE_RESULT IoTHubMessage_SetContentEncodingSystemProperty(IOTHUB_MESSAGE_HANDLE message,
                                                                     const char *content_encoding)
{
    return set_system(message, HUBCLIENT_CONTENT_ENCODING, content_encoding);
}

const char *IoTHubMessage_GetContentEncodingSystemProperty(IOTHUB_MESSAGE_HANDLE message)
{
    return get_system(message, HUBCLIENT_CONTENT_ENCODING);
}

bool hubclient_Message_Copy(IOTHUB_MESSAGE_HANDLE message, hubclient_Message_Data *copy)
{
    auto data = messages().find(message);
    if (!data) {
        return false;
    }
    *copy = *data;
    return true;
}
