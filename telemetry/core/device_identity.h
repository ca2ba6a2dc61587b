// The machine's identity as the agent reads it once at start-up: the application name "zenloApp",
// the serial number (General/Serial, unchanged) and the board id (Telemetry/BoardID, upper-cased).
//
// Device_Identity is a plain copyable value: main keeps one and the report factories get copies.
// read_device_identity runs on the main thread during start-up and blocks until both values are
// read: each read is a web-service read with its own 5 tries; a failed read is logged and tried
// again 2 s later (through the clock seam), and the 11th failure of one value ends the process
// with status 1.
#pragma once

#include "machine_service.h"

#include <string>

class Device_Identity {
public:
    explicit Device_Identity(std::string app_name);

    void set_serial(const std::string &serial);
    void set_board_id(const std::string &board_id);
    std::string serial() const;
    std::string board_id() const;
    std::string app_name() const;

private:
    std::string app_name_text;
    std::string serial_number;
    std::string board_id_text;
};

// Reads the identity from the machine application's service at address.
Device_Identity read_device_identity(const Service_Address &address);
