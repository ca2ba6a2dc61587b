#include "machine_service.h"

Service_Address machine_service_address()
{
    // The service listens on the IPv4 loopback only; a name could resolve to ::1 first.
    return Service_Address{"127.0.0.1", 8888};
}
