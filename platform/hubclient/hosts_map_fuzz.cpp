// libFuzzer program over the board's map of hub and service host names ("/etc/hubclient/hosts",
// read at every resolution, here from the program's board root on /dev/shm): a hub name and a
// service name, each as MQTT and as HTTPS endpoint.
//
// Input: the map file. Promises: an endpoint has an address without blanks and a port of 1 to
// 65535; an HTTPS endpoint is always TLS; an endpoint that names a CA file is TLS (a mapped MQTT
// endpoint without one is plain, a name the map leaves alone keeps TLS with the system's CAs).
#include "fuzz_support.h"
#include "hub_hosts.h"

#include <cstdint>
#include <string>

namespace {

void check(const Hub_Endpoint &endpoint, bool https)
{
    fuzz_Check(!endpoint.address.empty());
    fuzz_Check(endpoint.address.find_first_of(" \t\n\r\v\f") == std::string::npos);
    fuzz_Check(endpoint.port >= 1 && endpoint.port <= 65535);
    fuzz_Check(endpoint.ca_file.empty() || endpoint.tls);
    fuzz_Check(!https || endpoint.tls);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TempBoardRoot &root = fuzz_Board_Root();
    root.write("/etc/hubclient/hosts", std::string(reinterpret_cast<const char *>(data), size));
    for (const char *name : {"hub-7.azure-devices.net", "global.azure-devices-provisioning.net"}) {
        check(hub_Resolve(name), false);
        check(hub_Resolve_Https(name), true);
    }
    return 0;
}
