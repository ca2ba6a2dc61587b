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

#include <cstdint>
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

    // DIR_STAT, NET_STAT, PS_STAT: the listings, network state or processes of the board, run as
    // programs through the command runner, their standard output collected in the reply's text.
    std::string dir_stat(std::string &message, Observer_Iface *observer, Observable_Iface *source);
    std::string net_stat(std::string &message, Observer_Iface *observer, Observable_Iface *source);
    std::string ps_stat(std::string &message, Observer_Iface *observer, Observable_Iface *source);
    // SWITCH_ENDPOINT: asks the bound connect interactor to move the hub connection to the other
    // endpoint; it reconnects on this (the worker's) thread before the reply is made.
    std::string switch_endpoint(std::string &message, Observer_Iface *observer, Observable_Iface *source);
    // REMOTE_REBOOT: reboot requests for the named images inside the command's time window; after
    // the board's own request the command waits (its progress under ".workerThread") until the
    // machine's boot time and reboot reason show the reboot.
    std::string remote_reboot(std::string &message, Observer_Iface *observer, Observable_Iface *source);

    // Reads NET_STAT's ping targets from the endpoint configuration file; a missing member keeps
    // the built-in target.
    void load_net_stat_settings();

    Timestamp_Holder *timestamp;

    // Clients of the machine application's web service (borrowed; null: every use fails). The
    // parameters reader is shared: each use sets its path first.
    Settings_Reader_Iface *parameters_reader = nullptr;
    Settings_Reader_Iface *images_reader = nullptr;
    Settings_Writer_Iface *image_reboot_writer = nullptr;

    // NET_STAT's ping targets: a public host pinged by name and one by its IPv4 address.
    std::string net_stat_ping_host = "www.google.com";
    std::string net_stat_ping_address = "8.8.8.8";

    // Monotonic time (ns) of each waiting REMOTE_REBOOT's last verification, by its UUID; the
    // worker thread only.
    std::map<std::string, uint64_t> reboot_checked;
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
