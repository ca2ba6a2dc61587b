// Which server a hub or provisioning host name means.
//
// On the board a name is used as it is: resolved by DNS, with the system's trusted certificates,
// MQTT over TLS on port 8883 (the hub) and HTTPS on port 443 (the provisioning service). Under a
// board root (tests, host runs) the map file "/etc/hubclient/hosts" of the board decides; one line
// per name:
//
//     <name> <address> <port> [<CA file>]             the MQTT endpoint of a hub
//     https://<name> <address> <port> [<CA file>]     the HTTPS endpoint of a service
//
// "*" as the name stands for every name not listed (for HTTPS "https://*"). For MQTT a line
// without a CA file means plain MQTT; with one, TLS whose server certificate must chain to that CA
// (a board path, resolved under the board root) and name the address. HTTPS is always TLS: without
// a CA file the system's trusted certificates. '#' begins a comment. A name the file does not map
// (or no file) is used as it is.
//
// The file is read at every resolution (each client creation, each registration), so a test may
// write it just before. No state, no locks.
#pragma once

#include <string>

struct Hub_Endpoint {
    std::string address;
    int port = 8883;
    bool tls = true;
    std::string ca_file; // host path; empty with TLS: the system's trusted certificates
};

// The MQTT endpoint of a hub (or of an MQTT service).
Hub_Endpoint hub_Resolve(const std::string &host_name);
// The HTTPS endpoint of a service (tls always true).
Hub_Endpoint hub_Resolve_Https(const std::string &host_name);
