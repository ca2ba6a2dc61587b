#include "device_identity.h"

#include "agent_process.h"
#include "clock.h"
#include "curl_data_transfer.h"
#include "exp_backoff.h"
#include "log.h"
#include "ws_parameters.h"

#include <cctype>
#include <cstdlib>

namespace {

const int MAX_FAILURES = 11;
const uint64_t RETRY_US = 2000000;

// One value, read until it comes or its 11th failure ends the process.
std::string read_value(WS_Parameters &reader, const char *name)
{
    int failures = 0;
    for (;;) {
        std::string value;
        if (reader.read(value) == 0) {
            return value;
        }
        failures += 1;
        log_Syslog(LOG_ERR, "Failed to get %s! <%s>", name, value.c_str());
        if (failures == MAX_FAILURES) {
            log_Syslog(LOG_CRIT, "Unable to get %s. Exiting app <%s>", name, value.c_str());
            agent_exit(1);
        }
        clock_Sleep_us(RETRY_US);
    }
}

} // namespace

Device_Identity::Device_Identity(std::string name) : app_name_text(std::move(name))
{
}

void Device_Identity::set_serial(const std::string &serial)
{
    serial_number = serial;
}

void Device_Identity::set_board_id(const std::string &board_id)
{
    board_id_text = board_id;
}

std::string Device_Identity::serial() const
{
    return serial_number;
}

std::string Device_Identity::board_id() const
{
    return board_id_text;
}

std::string Device_Identity::app_name() const
{
    return app_name_text;
}

Device_Identity read_device_identity(const Service_Address &address)
{
    Device_Identity identity("zenloApp");
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters reader(address.host, address.port, &transfer, WS_RESOURCE_PARAMETERS, "/data/General/Serial",
                         &backoff, WS_NO_SPLIT);
    std::string serial = read_value(reader, "serial number");
    reader.set_path("/data/Telemetry/BoardID");
    std::string board_id = read_value(reader, "boardID");
    for (char &c : board_id) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    identity.set_board_id(board_id);
    identity.set_serial(serial);
    return identity;
}
