// The hub's MQTT topics and their parts, shared by the device client, the provisioning client and
// the fake cloud.
//
// Property bags (the tail of a device-to-cloud or cloud-to-device topic) are "name=value" items
// joined by "&", with names and values URL-encoded: every byte but the letters, digits and "-_.~"
// becomes "%XX" (upper-case hex), so a value holding "&", "=", "/" or "%" stays one property.
// Decoding takes "%XX" back and leaves every other byte (also "+") as it is; a "%" not followed by
// two hex digits stays as it is. An item without "=" is a name with an empty value.
//
// Request topics end in "?key=value&..." ("$rid", "$version", "retry-after", "operationId").
//
// No state, no locks.
#pragma once

#include <string>
#include <utility>
#include <vector>

typedef std::vector<std::pair<std::string, std::string>> Hub_Properties;

std::string hub_Url_Encode(const std::string &text);
std::string hub_Url_Decode(const std::string &text);

std::string hub_Property_Bag(const Hub_Properties &properties);
// The bag's items in order. An item without "=" reads with an empty value; its name (decoded) also
// goes to *null_names when given, since the hub sends such a property as null.
Hub_Properties hub_Parse_Property_Bag(const std::string &bag, std::vector<std::string> *null_names = nullptr);
// The bag of the hub's system properties ("$.mid", "$.ct" ...): the names as they are, the values
// URL-encoded.
std::string hub_System_Property_Bag(const Hub_Properties &properties);

// The value of a key in the query after the topic's "?"; false without one.
bool hub_Topic_Query(const std::string &topic, const std::string &key, std::string *value);

// The topic's levels between "/" (the query stays with the level it ends).
std::vector<std::string> hub_Topic_Levels(const std::string &topic);

// The status of an answer topic's level ("200", "429"): three digits, or -1 for any other text.
int hub_Topic_Status(const std::string &level);

// Topics of a device: the application properties, then the system properties.
std::string hub_Events_Topic(const std::string &device_id, const Hub_Properties &properties,
                             const Hub_Properties &system = {});
std::string hub_Devicebound_Prefix(const std::string &device_id); // "devices/<id>/messages/devicebound/"
