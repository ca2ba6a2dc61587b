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

IOTHUB_MESSAGE_HANDLE hubclient_Message_From_Bytes(const std::string &bytes, const Hub_Properties &properties)
{
    auto data = std::make_shared<hubclient_Message_Data>();
    data->type = IOTHUBMESSAGE_BYTEARRAY;
    data->body = bytes;
    data->properties = properties;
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
            return property.second.c_str();
        }
    }
    return nullptr;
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
