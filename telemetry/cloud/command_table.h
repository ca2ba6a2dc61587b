// The cloud command table: each command name the agent understands, the handler that runs it,
// and the object those handlers share (Cmd_Topic).
//
// The rows live once, in command_table.def; build_command_table walks them, binds each handler to
// the one Cmd_Topic (the agent's composition owns it) and to its row's observer, and moves the
// finished map into the cloud object before the first connect. Handlers run on the command worker
// thread, one at a time, with clients of the machine application made for that thread alone; they
// take the command document (which they may rewrite to keep their progress, and store before a
// step that must not be repeated) and the cloud as the command's source, and return the reply made
// by make_command_response. Nothing is persisted here.
// The upload handlers start one detached upload thread at a time (the slot upload_mutex), which
// shares only the slot, its kind's result cell and the stop flag with them. Those live in an
// Upload_Cells that the thread holds a share of. A Cmd_Topic that ends (the agent stops) stops the
// upload under way and waits for its thread, so that no transfer runs on while the process ends.
#pragma once

#include "get_timestamp.h"
#include "interfaces.h"
#include "service_clients.h"
#include "upload_slot.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What an upload thread shares with the handlers: the agent's one upload slot, each kind's result
// (-99: none waiting), stored by the thread, and the flag that ends its transfer.
struct Upload_Cells {
    Upload_Slot slot;
    std::atomic<bool> stop{false};
    std::atomic<int32_t> log{-99};
    std::atomic<int32_t> histograms{-99};
    std::atomic<int32_t> events{-99};
};

using Command_Handler = std::function<std::string(std::string &, Observable_Iface *)>;
using Command_Map = std::map<std::string, Command_Handler>;

class Azure_Cloud;
struct Upload_Kind;

class Cmd_Topic {
public:
    explicit Cmd_Topic(Timestamp_Holder *timestamp);
    // Stops the upload under way, if any, and waits up to upload_stop_wait_ms for its thread to
    // store its result and free the slot.
    ~Cmd_Topic();
    Cmd_Topic(const Cmd_Topic &) = delete;
    Cmd_Topic &operator=(const Cmd_Topic &) = delete;

    // TEST: success with the hello-world detail when the message parses, the parse failure
    // otherwise.
    std::string test(std::string &message, Observer_Iface *observer, Observable_Iface *source);
    // UPLOAD_HOURS: queues a forced operational upload under the command's UUID with the bound
    // schedule and answers WAIT until the schedule reports it SUCCESS or FAILED.
    std::string upload_hours(std::string &message, Observer_Iface *observer, Observable_Iface *source);
    // REMOVE_ALL_EVENTS: deletes every inactive event in the machine application and answers how
    // many were deleted.
    std::string remove_all_events(std::string &message, Observer_Iface *observer, Observable_Iface *source);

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

    // Clients of the machine application's web service (borrowed; null: every use fails). The
    // parameters reader serves every handler: each use sets its path first.
    Settings_Reader_Iface *parameters_reader = nullptr;
    Settings_Reader_Iface *images_reader = nullptr;
    Settings_Writer_Iface *image_reboot_writer = nullptr;

    // NET_STAT's ping targets: a public host pinged by name and one by its IPv4 address.
    std::string net_stat_ping_host = "www.google.com";
    std::string net_stat_ping_address = "8.8.8.8";

    // Stores the running command's document, with the progress recorded in it, and returns once it
    // is on disk (0, or the write's failure); unset: nothing is stored.
    std::function<int(const std::string &)> store_progress;

    // Monotonic time (ns) of each waiting REMOTE_REBOOT's last verification, by its UUID; the
    // worker thread only.
    std::map<std::string, uint64_t> reboot_checked;

    // UPLOAD_LOG, UPLOAD_HISTOGRAMS, UPLOAD_EVENTS_OOB (upload_commands.cpp): the first run prepares
    // the archive in the agent's folder and records it in the message under ".workerThread", later
    // runs start the upload thread when the slot is free and answer its result to the command that
    // started it; WAIT until then.
    std::string upload_log(std::string &message, Observer_Iface *observer, Observable_Iface *source);
    std::string upload_histograms(std::string &message, Observer_Iface *observer, Observable_Iface *source);
    std::string upload_events_oob(std::string &message, Observer_Iface *observer, Observable_Iface *source);

    // The archive's board path: the agent's folder, stem, "_", the serial with every character but
    // letters and digits as '_', "_", the local time "%b_%d_%Y_%H_%M_%S", "_", unique (the
    // command's UUID), ".zip".
    std::string make_zip_name(const std::string &stem, const std::string &unique);
    // 1 when the file is gone (or never was), 0 when it exists and could not be deleted (logged).
    static int remove_temp_file(const std::string &path);
    // The upload thread's body: uploads the archive (through service, or a transfer of its own when
    // null), stores the result in its cell, then frees the slot.
    static void upload_worker(Azure_File_Service *service, std::string url, std::string archive,
                              std::shared_ptr<Upload_Cells> cells, std::atomic<int32_t> Upload_Cells::*result);

    Timestamp_Holder *timestamp;

    // Shared with the upload thread, which may outlive this object (an upload through a service
    // that does not stop, or one that took longer than the wait).
    const std::shared_ptr<Upload_Cells> upload_cells = std::make_shared<Upload_Cells>();
    Upload_Slot &upload_mutex = upload_cells->slot;
    // The end's wait for a stopped upload thread. A stopped transfer ends within about a second.
    int upload_stop_wait_ms = 5000;
    // Collaborators of the upload commands, borrowed; build_command_table sets them.
    Settings_Reader_Iface *params_reader = nullptr;
    Settings_Reader_Iface *histograms_reader = nullptr;
    Settings_Writer_Iface *reset_writer = nullptr;
    Settings_Reader_Iface *events_reader = nullptr;
    // REMOVE_ALL_EVENTS's deleter of events by UUID.
    Settings_Writer_Iface *events_writer = nullptr;
    // Null: every upload thread makes its own HTTP transfer.
    Azure_File_Service *file_service = nullptr;
    std::vector<std::string> log_files{"kestrin.log.1", "kestrin.log"};
    std::string log_dir = "/mnt/media/log";
    // The command of each kind whose upload thread was started last, and that thread's result
    // (-99: none waiting). The UUIDs belong to the worker thread; the results are stored by the
    // upload thread.
    std::string log_upload_uuid;
    std::string events_upload_uuid;
    std::string histograms_upload_uuid;
    std::atomic<int32_t> &log_upload_result = upload_cells->log;
    std::atomic<int32_t> &histograms_upload_result = upload_cells->histograms;
    std::atomic<int32_t> &events_upload_result = upload_cells->events;

private:
    std::string run_upload(const Upload_Kind &kind, std::string &message);
};

// The table for the handlers' object and the two observers; each name once, in row order.
Command_Map make_command_map(Cmd_Topic *topic, Observer_Iface *scheduler, Observer_Iface *connector);

// Gives the handlers their clients of the machine application's web service, made by the factory
// for the command worker's thread.
void attach_command_clients(Cmd_Topic *topic, Service_Clients &clients);

// Reads NET_STAT's settings, lets the handlers store their progress through the cloud object and
// moves the table into it.
void build_command_table(Azure_Cloud *cloud, Cmd_Topic *topic, Observer_Iface *scheduler, Observer_Iface *connector);
