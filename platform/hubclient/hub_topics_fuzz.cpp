// libFuzzer program over what the hub sends in its topics: property bags of received messages (read
// into a message as the device client does), and request and answer topics with their queries and
// statuses.
//
// Input: byte 0 picks the reading (even: the rest is a property bag, odd: a topic). A bag read back
// is the bag's items in order: written again and read again it is the same items, and a message
// made from it carries each of the sender's properties under its name, an item without "=" as
// null (the hub's own, "$..." and "iothub-...", are not the sender's). A topic's levels join to its
// text; a status is -1 or 0..999.
#include "fuzz_support.h"
#include "hub_topics.h"
#include "iothub_message.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

void read_bag(const std::string &bag)
{
    std::vector<std::string> null_names;
    const Hub_Properties items = hub_Parse_Property_Bag(bag, &null_names);
    fuzz_Check(hub_Parse_Property_Bag(hub_Property_Bag(items)) == items);
    for (const auto &item : items) {
        fuzz_Check(hub_Url_Decode(hub_Url_Encode(item.first)) == item.first);
        fuzz_Check(hub_Url_Decode(hub_Url_Encode(item.second)) == item.second);
    }
    IOTHUB_MESSAGE_HANDLE message = hubclient_Message_From_Bytes(bag, bag);
    fuzz_Check(message != nullptr);
    const unsigned char *bytes = nullptr;
    size_t size = 0;
    fuzz_Check(IoTHubMessage_GetByteArray(message, &bytes, &size) == IOTHUB_MESSAGE_OK && size == bag.size());
    const std::set<std::string> nulls(null_names.begin(), null_names.end());
    for (const auto &item : items) {
        const std::string &name = item.first;
        if (name.find('\0') != std::string::npos || name.compare(0, 1, "$") == 0 || name.compare(0, 7, "iothub-") == 0) {
            continue;
        }
        const char *value = IoTHubMessage_GetProperty(message, name.c_str());
        fuzz_Check(nulls.count(name) != 0 ? value == nullptr : value != nullptr);
    }
    IoTHubMessage_Destroy(message);
}

void read_topic(const std::string &topic)
{
    const std::vector<std::string> levels = hub_Topic_Levels(topic);
    fuzz_Check(!levels.empty());
    std::string joined;
    for (size_t i = 0; i < levels.size(); ++i) {
        joined += (i ? "/" : "") + levels[i];
    }
    fuzz_Check(joined == topic);
    std::string value;
    for (const char *key : {"$rid", "$version", "retry-after", "operationId"}) {
        hub_Topic_Query(topic, key, &value);
    }
    if (levels.size() > 3) {
        const int status = hub_Topic_Status(levels[3]);
        fuzz_Check(status == -1 || (status >= 0 && status <= 999));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        read_bag(text);
    } else {
        read_topic(text);
    }
    return 0;
}
