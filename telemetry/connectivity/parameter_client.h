// The short-lived client of the machine application's parameters that a modem query or the
// cellular link builds for each call: its own HTTP transport, its own back-off (1 s to 16 s,
// capped, with jitter) and a WS_Parameters reader and writer of the parameters resource, pointer
// "/data", no split limit, at the given address (the machine application's, 127.0.0.1:8888;
// tests give their own port).
//
// Lives on the stack of the call that uses it; one thread.
#pragma once

#include "curl_data_transfer.h"
#include "exp_backoff.h"
#include "machine_service.h"
#include "ws_parameters.h"

class Parameter_Client {
public:
    explicit Parameter_Client(const Service_Address &address)
        : backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER),
          parameters(address.host, address.port, &transfer, WS_RESOURCE_PARAMETERS, "/data", &backoff, WS_NO_SPLIT)
    {
    }
    Parameter_Client(const Parameter_Client &) = delete;
    Parameter_Client &operator=(const Parameter_Client &) = delete;

    Settings_Writer_Iface &writer() { return parameters; }
    Settings_Reader_Iface &reader() { return parameters; }

private:
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff;
    WS_Parameters parameters;
};
