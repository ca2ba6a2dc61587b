// Which connection a twin answer belongs to. The hub answers a device's twin request (GET or
// reported PATCH, told apart by its "$rid") on the connection that sent it; once that connection
// has ended, by the device leaving or by a newer login of the same id, the answer is lost, which is
// no fault of the device's (it asks again on its new connection).
//
// Used by the fake hub's plugin on the broker's thread alone; not thread-safe.
#pragma once

#include <map>
#include <string>

class Twin_Answers {
public:
    // A device logged in: its earlier connections have ended.
    void login(const std::string &client);
    // A device's connection ended with no newer login.
    void gone(const std::string &client);
    // A device sent the topic: a twin request with a "$rid" is noted against its connection.
    void asked(const std::string &client, const std::string &topic);
    // The cloud answers on the topic: true when it answers a twin request whose connection has
    // ended (the answer is to be dropped, not refused); the request is forgotten either way.
    bool lost(const std::string &client, const std::string &topic);

private:
    // The connection count of each device, 0 while it has none.
    std::map<std::string, unsigned long> logins_;
    std::map<std::string, unsigned long> connected_;
    // The connection each open request came on, by device and request id.
    std::map<std::string, std::map<std::string, unsigned long>> asked_on_;
};

// The value of "$rid" in a topic's query, "" when it has none.
std::string twin_Request_Id(const std::string &topic);
