#include "hub_hosts.h"

#include "boardroot.h"

#include <fstream>
#include <sstream>

namespace {

const char *const MAP_FILE = "/etc/hubclient/hosts";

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

} // namespace

Hub_Endpoint hub_Resolve(const std::string &host_name)
{
    Hub_Endpoint endpoint;
    endpoint.address = host_name;
    if (boardroot_Root().empty()) {
        return endpoint;
    }
    std::ifstream file(boardroot_Path(MAP_FILE));
    std::string line;
    Hub_Endpoint any;
    bool have_any = false;
    while (std::getline(file, line)) {
        if (mapped(line, host_name, &endpoint)) {
            return endpoint;
        }
        if (!have_any) {
            have_any = mapped(line, "*", &any);
        }
    }
    return have_any ? any : endpoint;
}
