#include "twin_answers.h"

std::string twin_Request_Id(const std::string &topic)
{
    const size_t query = topic.find('?');
    if (query == std::string::npos) {
        return "";
    }
    size_t item = query + 1;
    while (item < topic.size()) {
        size_t end = topic.find('&', item);
        if (end == std::string::npos) {
            end = topic.size();
        }
        if (topic.compare(item, 5, "$rid=") == 0 && end > item + 5) {
            return topic.substr(item + 5, end - item - 5);
        }
        item = end + 1;
    }
    return "";
}

void Twin_Answers::login(const std::string &client)
{
    connected_[client] = ++logins_[client];
}

void Twin_Answers::gone(const std::string &client)
{
    // Its open requests stay noted, so that their answers are known as lost.
    connected_.erase(client);
}

void Twin_Answers::asked(const std::string &client, const std::string &topic)
{
    if (topic.compare(0, 13, "$iothub/twin/") != 0) {
        return;
    }
    const std::string rid = twin_Request_Id(topic);
    const auto connection = connected_.find(client);
    if (!rid.empty() && connection != connected_.end()) {
        asked_on_[client][rid] = connection->second;
    }
}

bool Twin_Answers::lost(const std::string &client, const std::string &topic)
{
    if (topic.compare(0, 17, "$iothub/twin/res/") != 0) {
        return false;
    }
    const auto requests = asked_on_.find(client);
    if (requests == asked_on_.end()) {
        return false;
    }
    const auto request = requests->second.find(twin_Request_Id(topic));
    if (request == requests->second.end()) {
        return false;
    }
    const unsigned long asked_on = request->second;
    requests->second.erase(request);
    const auto connection = connected_.find(client);
    return connection == connected_.end() || connection->second != asked_on;
}
