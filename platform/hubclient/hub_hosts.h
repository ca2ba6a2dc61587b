// Which broker a hub or provisioning host name means.
//
// On the board a name is used as it is: resolved by DNS, MQTT over TLS on port 8883 with the
// system's trusted certificates. Under a board root (tests, host runs) the map file
// "/etc/hubclient/hosts" of the board decides; one line per name:
//
//     <name> <address> <port> [<CA file>]
//
// "*" as the name stands for every name not listed. Without a CA file the line means plain MQTT;
// with one, TLS whose server certificate must chain to that CA (a board path, resolved under the
// board root) and name the address. '#' begins a comment. A name the file does not map (or no
// file) is used as it is.
//
// The file is read at every resolution (each client creation), so a test may write it just
// before. No state, no locks.
#pragma once

#include <string>

struct Hub_Endpoint {
    std::string address;
    int port = 8883;
    bool tls = true;
    std::string ca_file; // host path; empty with TLS: the system's trusted certificates
};

Hub_Endpoint hub_Resolve(const std::string &host_name);
