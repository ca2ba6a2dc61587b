// The agent's persisted application state: JSON values under keys in "/mnt/data/corvatel_state.json".
//
// Owners store their own key: the command queue "cmd_state", the unconfirmed reported-twin
// documents "twin_state", the firmware job "fota_state". The in-memory document is never loaded
// from the file: set, erase, reset and stamp_start change it and commit writes it out whole,
// compactly, members in key order, with "time": {"check_in": last save, "start_time": start of the
// run that wrote it}. get and run_time read the file back through the state reader (a
// Read_Json_File of the file). run_time gives the seconds from the stored start to this run's
// start, on which start-up decides whether the previous run's state may be restored
// (App_State_Interactor).
//
// The file holds queued commands with their upload URLs (credentials) and is executed as commands
// after a restart: main gives a writer that replaces it atomically with mode 0600.
//
// Threads: set and erase are called by the command worker, the cloud library's thread and the
// firmware thread, and serialise on the mutex, held (scoped) while they commit. get, reset,
// run_time, stamp_start and a direct commit take no lock: start-up calls them before any thread
// that stores state exists.
#pragma once

#include "interfaces.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

class Application_State_Mgr : public Application_State_Iface {
public:
    // clock: the source of the time stamps; null for the agent's own (an ISO8601_Time over the
    // system clock and the machine's timestamp-form parameter, made anew for each stamp).
    Application_State_Mgr(Settings_Reader_Iface *state_reader, FS_Writer_Iface *state_writer,
                          Current_Time_Iface *clock = nullptr);

    // 0, or -1 when the JSON text does not parse (the document unchanged). Saves only on a change.
    int set(const std::string &key, const std::string &json_text) override;
    // 0, or -1 when the key is not in the document. Saves only on a change.
    int erase(const std::string &key) override;
    // The key's compact JSON text as the file holds it; -1 when the file, its JSON or the key fails.
    int get(const std::string &key, std::string &out) override;
    // Reduces the document to {"time": {"start_time": its previous start time or null}}.
    void reset() override;
    // Stamps the check-in time and overwrites the file; the writer's result.
    int commit() override;
    // Seconds from the start stored in the file to this run's start; -1 on failure.
    double run_time() override;
    // Stores this run's start time and commits.
    int stamp_start() override;

    // Takes every owner key of the file (all members but "time") into the document, without saving:
    // start-up calls it between reset and stamp_start when it restored the previous run's state,
    // so that the restored keys are on disk again at once. 0, or -1 when the file cannot be read.
    int carry_over();

private:
    std::string timestamp();
    int commit_document();

    nlohmann::json doc;
    Settings_Reader_Iface *state_reader;
    FS_Writer_Iface *state_writer;
    Current_Time_Iface *clock;
    std::string start_stamp;
    std::mutex mutex;
};

// The state file's name under the writer's base directory "/mnt/data".
extern const char *const APP_STATE_FILE_NAME;
