#include "machine_service.h"

#include "boardroot.h"

#include <cstdlib>

Service_Address machine_service_address()
{
    // The service listens on the IPv4 loopback only; a name could resolve to ::1 first.
    Service_Address address{"127.0.0.1", 8888};
    const char *text = std::getenv("KESTRIN_WEB_PORT");
    if (boardroot_Root().empty() || text == nullptr || *text == '\0') {
        return address;
    }
    char *end = nullptr;
    long port = std::strtol(text, &end, 10);
    if (*end == '\0' && port > 0 && port <= 65535) {
        address.port = static_cast<int>(port);
    }
    return address;
}
