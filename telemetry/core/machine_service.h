// The address at which the agent reaches the machine application's web service.
//
// One value for the whole agent: main takes it from here and gives it to every client and factory
// it builds; tests give their own port instead. No other copy of the address exists in the agent.
#pragma once

#include <string>

struct Service_Address {
    std::string host;
    int port;
};

// The loopback interface, port 8888. Under a board root (tests and host runs, never on the board)
// the environment variable KESTRIN_WEB_PORT may name the port that the machine application's
// service was started on there, as the service itself reads it.
Service_Address machine_service_address();
