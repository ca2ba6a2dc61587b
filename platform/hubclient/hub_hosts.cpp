#include "hub_hosts.h"

#include "boardroot.h"

#include <fstream>
#include <sstream>

namespace {

const char *const MAP_FILE = "/etc/hubclient/hosts";
const char *const HTTPS = "https://";

bool mapped(const std::string &line, const std::string &name, Hub_Endpoint *endpoint)
{
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string key, address, port_text, ca;
    if (!(fields >> key >> address >> port_text) || key != name) {
        return false;
    }
    fields >> ca;
    char *end = nullptr;
    const long port = std::strtol(port_text.c_str(), &end, 10);
    if (*end != '\0' || port < 1 || port > 65535) {
        return false;
    }
    endpoint->address = address;
    endpoint->port = static_cast<int>(port);
    endpoint->tls = !ca.empty();
    endpoint->ca_file = ca.empty() ? "" : boardroot_Path(ca);
    return true;
}

// The map's line for the key, else its line for the wildcard; false when neither (or no map).
bool look_up(const std::string &key, const std::string &wildcard, Hub_Endpoint *endpoint)
{
    if (boardroot_Root().empty()) {
        return false;
    }
    std::ifstream file(boardroot_Path(MAP_FILE));
    std::string line;
    Hub_Endpoint any;
    bool have_any = false;
    while (std::getline(file, line)) {
        if (mapped(line, key, endpoint)) {
            return true;
        }
        if (!have_any) {
            have_any = mapped(line, wildcard, &any);
        }
    }
    if (have_any) {
        *endpoint = any;
    }
    return have_any;
}

} // namespace

Hub_Endpoint hub_Resolve(const std::string &host_name)
{
    Hub_Endpoint endpoint;
    if (!look_up(host_name, "*", &endpoint)) {
        endpoint = Hub_Endpoint();
        endpoint.address = host_name;
    }
    return endpoint;
}

Hub_Endpoint hub_Resolve_Https(const std::string &host_name)
{
    Hub_Endpoint endpoint;
    if (!look_up(HTTPS + host_name, std::string(HTTPS) + "*", &endpoint)) {
        endpoint = Hub_Endpoint();
        endpoint.address = host_name;
        endpoint.port = 443;
    }
    endpoint.tls = true;
    return endpoint;
}
