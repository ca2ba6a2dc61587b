// The agent's persisted application state: JSON values under keys in "/mnt/data/corvatel_state.json".
//
// Owners store their own key: the command queue "cmd_state", the unconfirmed reported-twin
// documents "twin_state", the firmware job "fota_state". The in-memory document is never loaded
// from the file: set, erase, reset and stamp_start change it, and its writer writes it out whole,
// compactly, members in key order, with "time": {"check_in": last save, "start_time": start of the
// run that wrote it}. The previous run's document is the file as the manager found it when it was
// made (read once through the state reader, a Read_Json_File of the file): get, run_time and
// carry_over read that copy, so an owner reads what the previous run stored whatever another owner
// has stored since. run_time gives the seconds from the stored start to this run's start, on which
// start-up decides whether the previous run's state may be restored (App_State_Interactor).
//
// From reset to the next commit (stamp_start commits) nothing is written: the file keeps the
// previous run's document until the start's one write replaces it with what start-up kept and
// what the owners stored meanwhile, so a kill in between finds the previous run whole.
//
// The file holds queued commands with their upload URLs (credentials) and is executed as commands
// after a restart: main gives a writer that replaces it atomically with mode 0600. Log lines name
// keys and sizes, never values.
//
// Threads: set and erase are called by the cloud link's thread, the command worker and the
// firmware thread; they change the document under the mutex and hand the write to the manager's
// own writer thread, which stamps the check-in time from the clock (the local clock through the
// time source, no web-service read), takes a copy under the mutex and writes the file without it:
// no caller waits for the disk, and changes that come faster than the disk are written together.
// commit and flush wait for the writer (never while the mutex is held); stamp_start commits.
// reset and carry_over belong to start-up, before other threads store state; get and run_time
// read the copy that no one changes. Destroying the manager writes what is still due (not what a
// reset holds: the file keeps the previous run) and joins its writer.
//
// A write that fails (the data partition full) is answered to the waiters as failed, and the
// document is kept and written again until it is stored: after about a second, doubling to a
// minute (the agent's time scale shortens both), at once with the next change, and within a second
// of room returning on the partition (watch_space); so once space returns, the file holds the
// state within a few seconds with no further change. The failures are
// logged as filesave_Log tells them ("agent state not saved: <cause>", then at most once a minute,
// and once when a write works again). Destroying the manager tries a failing write once more.
#pragma once

#include "filesave.h"
#include "interfaces.h"
#include "monotonic_time.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

// The previous run's document as the manager reads it at start: the state file's text parsed once.
// Read-only once made: any thread reads it.
class App_State_Previous {
public:
    // No file: nothing read.
    App_State_Previous() = default;
    // The file's text; read is false when it is no JSON (an object or not).
    explicit App_State_Previous(const std::string &text);

    // The key's compact JSON text; -1 (logged) when nothing was read, or the document is no object
    // or lacks the key.
    int get(const std::string &key, std::string &out) const;
    // Seconds from the stored "time"/"start_time" to start_stamp; -1 (logged) on failure.
    double run_time(const std::string &start_stamp) const;

    nlohmann::json document;
    bool read = false;

private:
    // The document, or null after logging why there is none.
    const nlohmann::json *found() const;
};

class Application_State_Mgr : public Application_State_Iface {
public:
    // clock: the source of the time stamps (any thread may call it); null for UTC from the
    // system clock.
    Application_State_Mgr(Settings_Reader_Iface *state_reader, FS_Writer_Iface *state_writer,
                          Current_Time_Iface *clock = nullptr);
    ~Application_State_Mgr() override;
    Application_State_Mgr(const Application_State_Mgr &) = delete;
    Application_State_Mgr &operator=(const Application_State_Mgr &) = delete;

    // 0, or -1 when the JSON text does not parse (the document unchanged). Saves only on a change,
    // without waiting for the disk.
    int set(const std::string &key, const std::string &json_text) override;
    // 0, or -1 when the key is not in the document. Saves only on a change.
    int erase(const std::string &key) override;
    // The key's compact JSON text in the previous run's document; -1 when the file, its JSON or the
    // key failed.
    int get(const std::string &key, std::string &out) override;
    // Reduces the document to {"time": {"start_time": its previous start time or null}}, and holds
    // the writes until the next commit or flush.
    void reset() override;
    // Stamps the check-in time and overwrites the file, and waits for it; the writer's result.
    int commit() override;
    // Seconds from the start stored in the file to this run's start; -1 on failure.
    double run_time() override;
    // Stores this run's start time and commits.
    int stamp_start() override;

    // Takes every owner key of the previous run's document (all members but "time"), or only the
    // keys named, into the document, without saving: start-up calls it between reset and
    // stamp_start, so that the restored keys (or, after a quick restart, the records of what was
    // done) are on disk again at once. 0, or -1 when the file could not be read.
    int carry_over(const std::vector<std::string> &only = {});

    // Waits until every change made before the call is on disk: the last write's result (0 when
    // nothing was due). Ends a hold of reset.
    int flush();

    // The waits before the writes that follow a failed one: the first, doubled up to the most.
    // By default 1 s and 60 s, divided by the agent's time scale; tests shorten them.
    void set_retry_delays(std::chrono::milliseconds first, std::chrono::milliseconds most);
    // True while the document holds what a failed write could not store.
    bool unsaved();
    // The folder (a host path) of the partition the file is on: while a failed write waits out its
    // back-off, its free bytes are looked at each second, and the document is written at once when
    // there is room for it again. Empty (the default): the back-off alone.
    void watch_space(const std::string &host_folder);

private:
    std::string timestamp();
    // Mutex held: one more write due; returns its ticket.
    uint64_t request_write_locked();
    int wait_written(uint64_t ticket);
    void writer_loop();

    nlohmann::json doc;
    // The file as the manager found it. Set by the constructor, read-only after it.
    App_State_Previous previous;
    Settings_Reader_Iface *state_reader;
    FS_Writer_Iface *state_writer;
    Current_Time_Iface *clock;
    std::unique_ptr<Current_Time_Iface> own_clock;
    std::unique_ptr<Time_Source_Iface> own_time_source;
    std::string start_stamp;
    std::mutex mutex;
    std::condition_variable due;
    std::condition_variable done;
    uint64_t wanted = 0;
    uint64_t written = 0;
    int last_result = 0;
    bool stopping = false;
    // From reset to the next commit or flush: changes wait for the start's write.
    bool held = false;
    // The last write failed: the document is newer than the file until a write works.
    bool unsaved_document = false;
    std::chrono::milliseconds retry_first;
    std::chrono::milliseconds retry_most;
    std::string space_folder;
    Monotonic_Time save_clock;
    filesave_Log save_log{"agent state"};
    std::thread writer_thread;
};

// The state file's name under the writer's base directory "/mnt/data".
extern const char *const APP_STATE_FILE_NAME;
