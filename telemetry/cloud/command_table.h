// The cloud command table: each command name the agent understands, the handler that runs it,
// and the object those handlers share (Cmd_Topic).
//
// The rows live once, in command_table.def; build_command_table walks them, binds each handler to
// the one Cmd_Topic and to its row's observer, and moves the finished map into the cloud object
// before the first connect. Handlers run on the command worker thread, one at a time; they take
// the command document (which they may rewrite to keep their progress) and the cloud as the
// command's source, and return the reply made by make_command_response. Nothing is persisted here.
#pragma once

#include "get_timestamp.h"
#include "interfaces.h"

#include <functional>
#include <map>
#include <string>

using Command_Handler = std::function<std::string(std::string &, Observable_Iface *)>;
using Command_Map = std::map<std::string, Command_Handler>;

class Azure_Cloud;

class Cmd_Topic {
public:
    explicit Cmd_Topic(Timestamp_Holder *timestamp);

    // TEST: success with the hello-world detail when the message parses, the parse failure
    // otherwise.
    std::string test(std::string &message, Observer_Iface *observer, Observable_Iface *source);
    // UPLOAD_HOURS: queues a forced operational upload under the command's UUID with the bound
    // schedule and answers WAIT until the schedule reports it SUCCESS or FAILED.
    std::string upload_hours(std::string &message, Observer_Iface *observer, Observable_Iface *source);
    // REMOVE_ALL_EVENTS: deletes every inactive event in the machine application and answers how
    // many were deleted.
    std::string remove_all_events(std::string &message, Observer_Iface *observer, Observable_Iface *source);

    Timestamp_Holder *timestamp;
    // The machine application's events: read whole at "/data" (never split), and deleted by UUID.
    Settings_Reader_Iface *events_reader = nullptr;
    Settings_Writer_Iface *events_writer = nullptr;
};

// The table for the handlers' object and the two observers; each name once, in row order.
Command_Map make_command_map(Cmd_Topic *topic, Observer_Iface *scheduler, Observer_Iface *connector);

// Builds the handlers' object (once, for the process) and moves the table into the cloud object.
void build_command_table(Azure_Cloud *cloud, Timestamp_Holder *timestamp, Observer_Iface *scheduler,
                         Observer_Iface *connector);

// The parse failure answer of every handler: logged, and FAILURE with PARSE_FAIL quoting the
// message and the parser's error.
std::string command_parse_failure(Timestamp_Holder *timestamp, const std::string &message, int id, size_t byte,
                                  const std::string &what, const std::string &uuid);
