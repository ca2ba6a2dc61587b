// Azure_Cloud: the agent's link to the cloud IoT hub over our hub device client.
//
// It reads the endpoint configuration file ("/mnt/data/ZenloConfig.json", a board path) once at
// construction, connects to the primary or the secondary hub, publishes device-to-cloud messages
// with properties (`put`), tracks the hub's confirmation of every message sent with a message id
// and hands it to its observers as an Observer_Arg holding std::pair<std::string, int> (message
// id, confirmation result), and mirrors the connection state into the machine application's
// Telemetry parameters. Direct method "test" is answered as a connection check.
//
// Configuration: an endpoint is loaded when its host, ID scope and stage all read from the file
// and none of them is empty or "null". When neither is loaded the six endpoint members take the
// built-in fallback credentials (build-time settings) and the loaded flags stay false.
// can_switch_endpoints is true only when both are loaded.
//
// Cloud commands: the intake checks each cloud-to-device message, answers malformed and duplicate
// commands and commands without a handler at once, stores a good one at the end of the queue
// persisted under "cmd_state", waits for the disk, then acknowledges it as received and appends it
// to the command queue: an acknowledged command survives a power loss. A command the disk did not
// take is neither acknowledged nor queued, and its message is not accepted at the hub (abandoned,
// which over MQTT sends nothing): the hub delivers it again at the next connection. The one
// command worker of the object, started by the first connect and running until the object goes,
// runs the queued commands in order, across reconnections (an endpoint switch runs inside it): a
// "wait" answer puts the command back at the end, success and failure publish the reply. The
// worker runs the queue in passes, each command once per pass; after a pass in which commands
// answered "wait" it sleeps until a command arrives, wake_commands is called or the pause between two watchdog
// feeds (2 s) has passed. A "wait" that changed nothing of the command stores nothing and logs
// nothing, so waiting costs neither flash nor log lines. A ".workerThread"
// member of an arriving command is removed (only handlers write it); a handler stores its progress
// before an irreversible step with store_running_command. A command that ends is stored with its
// answer before the answer goes out; a start that finds such a command (restored, or after a quick
// restart too) sends the stored answer again and does not run the command. The hub delivers a
// message at least once (one whose PUBACK it missed comes again at the next connection), so the
// last AZURE_CLOUD_COMMANDS_DONE commands that ended are remembered with their answers, under
// COMMANDS_DONE_KEY before the queue is stored without them and across restarts: one that comes
// again is not run, its answer goes again. An answer is tracked until the hub confirms it, and the
// stored queue keeps the command with its answer until then: a restart before the confirmation
// sends the answer again, a send that failed goes again. Logged message bodies show URLs without
// their query. A message the hub delivers again while its command waits or runs (the same message
// id, or for a command stored before this start the same document) is acknowledged again and runs
// once; a second message with the UUID of a waiting or running command is a duplicate.
//
// Thread flag: "azure_sdk" is fed only by what proves the hub link works: a login the hub accepted
// (AUTHENTICATED), a message the hub confirmed (OK), a cloud-to-device message, a twin answer or
// a desired patch. A confirmation time-out, an unanswered twin request or a refused login feed
// nothing, so an agent whose logins the hub refuses is restarted by the machine application (and
// registers again). hub_link_up tells the period watcher whether the link stands.
//
// Threads: the constructing thread (construction, restores), main (connect, put, the periodic twin
// report), the hub client's callback thread, the cloud link's own thread (a Task_Thread) and the
// command worker (put, connect, disconnect). The hub's callbacks only take what they are given and
// return: they post it as a task to the link's thread, which runs the intake, the twin callbacks,
// the connection state's parameter writes and the "azure_sdk" feeds; the confirmation callback
// removes the confirmed message from the pending list itself and posts the observers' update.
// Every parameter write of the object happens on the link's thread (connect and disconnect post
// theirs), so its parameter writer is used by one thread. Locks, where they nest: the queue mutex
// (queue, current command UUID, ended commands), then the publish mutex (serialises put and guards the client
// handle and the current host and stage), then the pending mutex (the pending list). No lock is
// held across a web-service call or a wait for the disk; the application state queues its writes.
// disconnect lets what was sent be confirmed (at most AZURE_CLOUD_FLUSH_MS) before it destroys the
// client, so an acknowledgement sent before an endpoint switch is delivered. Collaborators are
// borrowed, never freed. Destroying the object ends the worker after its current drain, destroys
// the client and ends the link's thread after the tasks it holds.
//
// Device twin (azure_cloud_twin.cpp, over the twin manager): with the machine application's
// address in its links, connect registers the twin update callback and requests the full twin.
// A desired document newer than the one last answered is written into the machine's parameters
// and answered in the reported "desiredStatus"; a "fota" job in it goes to the firmware executor's
// job slot. Reported documents (answers, firmware status documents from update, the periodic twin
// report) are checked against the hub's twin format (one that breaks it is logged and never
// queued), queued, merged where they may be, and sent one at a time; a document leaves the queue
// when the hub confirms it with a success status, so the one in flight and those queued behind it
// are kept under "twin_state" until then. A document that failed for a passing reason (no answer
// in time, no connection, the hub throttling or failing: 408, 410, 429, 5xx) is sent again with
// the next document, twin report or connect, and at the latest when its retry is due: every answer
// that keeps a document arms a retry after the agent's back-off (AZURE_CLOUD_TWIN_RETRY_*), which
// main's pass fires (retry_reported_twin). One the hub refused (another 4xx status) is logged
// with the status, takes in no later document and goes again the same way until its third
// refusal, which drops it from the queue and from "twin_state" and sends the next one at once.
// Stored documents that break the twin format are dropped at the restore. Every connect and disconnect clears
// the in-flight flag and puts the document in flight back at the front. The twin callbacks' work
// runs on the cloud link's own thread; the twin mutex guards the queue, the in-flight document and
// the cached cloud document and never nests with the locks above (the client handle is read under
// the publish mutex first). Every reported document and the twin report leave the value of each
// secret parameter (twin_secret_key) out: it is replaced by "<hidden>".
#pragma once

#include "command_table.h"
#include "exp_backoff.h"
#include "fota_job_slot.h"
#include "get_timestamp.h"
#include "hubclient.h"
#include "interfaces.h"
#include "machine_service.h"
#include "set_watchdog.h"
#include "task_thread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

// The board path of the endpoint configuration file.
extern const char *const AZURE_CLOUD_CONFIG_PATH;

// The application-state key of the desired version applied last: {"version": n, "answer": {...}}.
extern const char *const DESIRED_STATE_KEY;
// The application-state key of the commands that ended last, oldest first:
// [{"uuid": <message_UUID>, "answer": <the final answer's text>}, ...].
extern const char *const COMMANDS_DONE_KEY;
// The message id (never sent, only tracked) of a command's answer: this text and the UUID.
extern const char *const COMMAND_ANSWER_ID;
// How many ended commands are remembered.
enum : size_t { AZURE_CLOUD_COMMANDS_DONE = 16 };

// The body size from which the hub refuses a message.
enum : size_t { AZURE_CLOUD_BODY_LIMIT = 256000 };
// The longest disconnect waits for the confirmations of what was sent, in milliseconds (a dead
// link gives none).
enum : int { AZURE_CLOUD_FLUSH_MS = 5000 };

// The refusals after which a reported document the hub refuses is dropped.
enum : int { AZURE_CLOUD_TWIN_REFUSALS = 3 };
// The waits before a kept reported document goes again, in seconds: the agent's back-off (doubled
// at each failure up to the cap, a random part of it handed out, at least 1 s), from the first
// again after a confirmed document.
enum : int { AZURE_CLOUD_TWIN_RETRY_FIRST_S = 2, AZURE_CLOUD_TWIN_RETRY_CAP_S = 300 };

// What the cloud object reaches outside the hub client: the machine application's parameters
// (written as "/parameters/Telemetry/<name>", read for the model and serial) and the TPM
// registration that precedes every connect. Borrowed; any may be null (writes and reads then fail,
// a connect without a registrar fails).
struct Azure_Cloud_Links {
    Settings_Writer_Iface *parameter_writer = nullptr;
    Settings_Reader_Iface *parameter_reader = nullptr;
    Register_TPM_Iface *registrar = nullptr;
    // The machine application's web service, through which the device twin reads and writes the
    // parameters; null leaves the twin alone (no twin callback, no twin request).
    const Service_Address *machine_service = nullptr;
};

class Azure_Cloud;

// A message sent with a message id and not yet confirmed; its address is the confirmation's
// context, so the list keeps element addresses stable.
struct Pending_Message {
    Azure_Cloud *cloud;
    std::string message_id;
};

class Azure_Cloud : public Connect_Cloud_Iface, public File_Put_Iface, public Observable_Iface, public Observer_Iface {
public:
    Azure_Cloud(Application_State_Iface *state, Set_Watchdog *sdk_watchdog, Set_Watchdog *fota_watchdog,
                Set_Watchdog *worker_watchdog, Timestamp_Holder *timestamp, const Azure_Cloud_Links &links);
    ~Azure_Cloud() override;

    int connect(int endpoint) override;
    int disconnect() override;
    bool can_switch_endpoints() override;
    int put(const std::string &properties, const std::string &payload, const std::string &message_id) override;
    void notify(int code) override;
    void update(Observable_Iface *source, Observer_Arg *arg) override;

    // Observers of the delivery confirmations, called in list order.
    std::vector<Observer_Iface *> observers;

    // What the configuration load decided (read-only after construction).
    bool primary_loaded() const { return primary_loaded_; }
    bool secondary_loaded() const { return secondary_loaded_; }
    std::string device_id()
    {
        std::lock_guard<std::mutex> guard(publish_mutex);
        return device_id_;
    }
    std::string current_host();
    std::string current_stage();
    size_t pending_count();
    // Whether the hub has accepted the current connection's login and the connection still stands
    // (the last state the client reported was AUTHENTICATED); any thread.
    bool hub_link_up() const { return link_up.load(); }

    // Replaces the command table (before the first connect).
    void set_command_map(Command_Map map);
    // Set before the first connect: runs on the link's thread for each command that passed the
    // intake's checks (its UUID), before the intake stores it, with no lock held. Process tests
    // hold the agent there.
    void set_intake_hold(std::function<void(const std::string &uuid)> hold);
    // The persisted queue becomes the command queue (before the first connect).
    void restore_command_state();
    // The command queue as the state file holds it; false when there is none.
    bool stored_command_queue(std::vector<std::string> &restored);
    // After a quick restart (before the first connect): the persisted commands are not run; each
    // becomes a queued FAILURE reply (COMMAND_STATUS_DETAIL_DISCARDED_AT_RESTART) that the worker
    // sends once connected, so the cloud learns that they ended. The discarded queue is stored
    // under "cmd_state" at once: the start's first write holds it.
    void discard_command_state();
    // The commands that ended last as the state file holds them (start-up, before the first
    // connect, after a quick restart too).
    void restore_ended_commands();
    // Stores the command queue under "cmd_state" when it holds commands (start-up, after the state
    // rule rewrote the file).
    void store_commands();
    // The running command's document (with the progress its handler recorded) stored in front of
    // the queue under "cmd_state", and on disk when this returns (the command worker, from a
    // handler, before a step that must not be repeated); the state's write result.
    int store_running_command(const std::string &document);
    // The worker, as a command ends: the queue stored with the command and its answer in front
    // (".workerThread" "answer"), waiting for the disk, before the answer is published. Takes the
    // queue mutex to make and set the stored form, never to wait for the disk. The command stays
    // in the stored queue, answered, until the hub confirms its answer.
    void store_answer(const std::string &document_text, const std::string &response);
    // The command's document with its answer, as it is stored until the hub confirms the answer.
    static std::string with_answer(const std::string &document_text, const std::string &response);
    // Tells the command worker that something a waiting command waits for may have changed: the
    // waiting commands run again at once instead of after the pause between two feeds.
    void wake_commands();
    // Waits until every task posted to the link's thread so far has run (tests).
    void drain_link();
    std::vector<std::string> command_queue_copy();

    // Text with the query of every http(s) URL left out, for logs.
    static std::string without_url_queries(const std::string &text);

    static std::string base64_encode(const std::string &bytes);
    // The payload as the text of a JSON string, without its quotes: quotes, backslashes and
    // control characters escaped, bytes that are not UTF-8 replaced.
    static std::string escape_json(const std::string &payload);
    // A name or value of put's properties text with each "%XX" turned into its byte.
    static std::string unescape_property(const std::string &text);
    // Only bytes 0x20 to 0x7E: what put takes as a property's name or value.
    static bool printable_ascii(const std::string &text);
    // "$.ct" application/json and "$.ce" utf-8, as every body the agent sends is.
    static void set_json_content(IOTHUB_MESSAGE_HANDLE message);

    static void send_confirmation_callback(IOTHUB_CLIENT_CONFIRMATION_RESULT result, void *context);
    static void connection_status_callback(IOTHUB_CLIENT_CONNECTION_STATUS status,
                                           IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason, void *context);
    static int device_method_callback(const char *method_name, const unsigned char *payload, size_t size,
                                      unsigned char **response, size_t *response_size, void *context);
    static IOTHUBMESSAGE_DISPOSITION_RESULT message_callback(IOTHUB_MESSAGE_HANDLE message, void *context);

    // Device twin.
    static void twin_update_callback(DEVICE_TWIN_UPDATE_STATE update_state, const unsigned char *payload, size_t size,
                                     void *context);
    static void twin_get_callback(DEVICE_TWIN_UPDATE_STATE update_state, const unsigned char *payload, size_t size,
                                  void *context);
    static void reported_state_callback(int status_code, void *context);
    // The periodic twin report (main thread): sent when the parameters differ from the cached
    // cloud document or nothing is cached.
    void sync_reported_twin(Report_Entity &twin_report);
    // Start-up, before the first connect: the stored firmware job, then the stored documents.
    void restore_fota_state();
    void restore_twin_state();
    // Start-up after a quick restart, before the first connect: of the stored documents only the
    // firmware status ("fotaStatus") goes again, composed in their order. It tells what happened
    // (a job's end, above all that of a job discarded at an earlier quick restart), never work to
    // do; without it, a job ended but not yet confirmed would stay in progress in the twin for
    // ever. Stored under "twin_state" at once, for the start's write.
    void discard_twin_state();
    // Start-up, whether or not the state is restored: the desired version applied last and its
    // answer, so that a full twin that delivers it again is not applied or refused again.
    void restore_desired_state();
    // The firmware executor that desired "fota" jobs go to (before the first connect).
    void set_fota_job_slot(const Fota_Job_Slot &slot);
    // The reported documents not yet confirmed (the one in flight first), whether one is in
    // flight, and the cached cloud document.
    std::deque<std::string> unconfirmed_twins();
    bool twin_in_flight();
    // Main's pass, with the monotonic time: a kept reported document whose retry is due goes
    // again (nothing else in flight). True when it went.
    bool retry_reported_twin(uint64_t now_ns);
    std::string cloud_twin_cache();

private:
    void load_config();
    void write_endpoint_valid_parameters();
    void write_connected_parameters(const std::string &host);
    void write_sdk_version_parameter();
    int write_parameter(const std::string &name, const std::string &value);
    // Under the publish mutex.
    int send_message(IOTHUB_MESSAGE_HANDLE message, const std::string &message_id);
    // The link's thread: the observers of a tracked message, and the feed for one the hub took.
    void on_confirmation(const std::string &id, IOTHUB_CLIENT_CONFIRMATION_RESULT result);
    void feed_sdk_watchdog();
    void on_connection_status(IOTHUB_CLIENT_CONNECTION_STATUS status, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason);
    void on_message(bool binary, bool retrieved, const std::string &body, const std::string &message_id);
    // The intake of one cloud-to-device message; message_id is the hub's ("" when it has none).
    void take_command(const std::string &body, const std::string &message_id);
    // Link thread only: the disposition of the message being taken at the hub (set while
    // on_message runs for a hub message; the first call counts). ACCEPTED once its command is on
    // disk and before the worker may act on it; ABANDONED when it could not be stored.
    std::function<void(IOTHUBMESSAGE_DISPOSITION_RESULT)> settle_message;
    std::function<void(const std::string &)> intake_hold;
    // A malformed command's answer, sent as every answer is (put, the acknowledgement's properties).
    void send_refusal(const std::string &reply);
    void command_worker();
    void drain_queue(const std::string &thread_name);
    // Waits on the queue's condition at most the time, or until the object stops.
    void worker_wait(std::unique_lock<std::mutex> &lock, int64_t milliseconds);
    // Waits until the pending list is empty or the flush time passed.
    void flush_sends();
    // Queue mutex held: the stored form of the queue, the answered commands that the hub has not
    // confirmed yet first, then front (when not empty), the queued commands and the one being
    // acknowledged.
    std::string stored_queue_locked(const std::string &front) const;
    // Queue mutex held: the arriving command (its document without progress) of a UUID that waits
    // or runs (held, as queued) is the same message delivered again.
    bool delivered_again_locked(const std::string &uuid, const std::string &message_id, const std::string &held,
                                const nlohmann::json &arrived) const;
    // The link's thread: the hub confirmed a command's answer (ok) or the send failed; a failed
    // answer goes to the front of the queue and is sent again from its stored form.
    void on_answer_confirmed(const std::string &uuid, IOTHUB_CLIENT_CONFIRMATION_RESULT result);
    // Queue mutex held: the command (by UUID) ended with the answer; stored under COMMANDS_DONE_KEY.
    void remember_ended_locked(const std::string &uuid, const std::string &answer);
    IOTHUB_DEVICE_CLIENT_HANDLE client_handle();
    void on_twin(DEVICE_TWIN_UPDATE_STATE update_state, const std::string &payload, bool request);
    void on_reported_state(int status_code, uint64_t seq);
    std::string apply_desired(const std::string &desired, int version, bool has_fota, const std::string &fota);
    // A ticket for a read of the machine's parameters that a reported document is built from,
    // taken just before the read (locks the twin mutex).
    uint64_t twin_read_ticket();
    // Queues a reported document built from the read with that ticket. Reads run on three threads
    // outside the lock (the desired callback's, the parameter observer's, the periodic sync's):
    // a document read before one already queued holds older values, and a later one in the queue
    // overrides an earlier one's members, so such a document keeps only its answers
    // ("desiredStatus", "fotaStatus") and is dropped when it has none.
    void queue_reported_twin(const std::string &document, bool cache_sent, uint64_t ticket);
    // The same for a document parsed already (null for a parameter read that failed); text is the
    // document as it came, for the log, or empty.
    void queue_reported_twin(const nlohmann::json &document, bool cache_sent, uint64_t ticket,
                             const std::string &text = "");
    void send_next_twin_locked(IOTHUB_DEVICE_CLIENT_HANDLE handle, bool cache_sent);
    void store_twin_state_locked();
    void twin_reset_in_flight();
    void twin_kick();

    Application_State_Iface *state;
    Set_Watchdog *sdk_watchdog;
    Set_Watchdog *fota_watchdog;
    Set_Watchdog *worker_watchdog;
    Timestamp_Holder *timestamp;
    Azure_Cloud_Links links;

    std::string current_host_;
    std::string current_stage_;
    std::list<Pending_Message> pending;
    IOTHUB_DEVICE_CLIENT_HANDLE client = nullptr;
    // Guarded by the publish mutex: a connect replaces an id made up at construction by the one the
    // registration assigned (never one read from the configuration file).
    std::string device_id_ = "Unknown";
    bool device_id_configured_ = false;
    bool primary_loaded_ = false;
    bool secondary_loaded_ = false;
    std::string primary_id_scope, secondary_id_scope;
    std::string primary_host, secondary_host;
    std::string primary_stage, secondary_stage;
    std::mutex publish_mutex;
    std::mutex pending_mutex;
    std::condition_variable pending_changed;
    Command_Map command_map;
    std::vector<std::string> command_queue;
    // Counts the changes of the queue that the worker has to look at (arrivals, wake-ups).
    uint64_t queue_generation = 0;
    std::string current_command_uuid;
    // The document of the command whose handler runs, as it was taken out of the queue or as its
    // handler (or its answer) last stored it.
    std::string running_command;
    // The arriving command between its store and its acknowledgement: stored at the end of the
    // queue, not yet in it for the worker.
    std::string acknowledging;
    // The hub's message id of each queued or running command that this run took (by UUID): the
    // same message delivered again (its acknowledgement missed) is told from a second command of
    // the same UUID.
    std::map<std::string, std::string> command_message_ids;
    // The commands whose answer was published and is not confirmed by the hub yet, each with its
    // answer (".workerThread" "answer"): the stored queue keeps them until the confirmation, so a
    // restart before it sends the answer again instead of losing it.
    std::vector<std::string> answered_commands;
    // The commands that ended last (UUID, final answer), oldest first; stored under
    // COMMANDS_DONE_KEY.
    std::deque<std::pair<std::string, std::string>> ended_commands;
    std::mutex queue_mutex;
    // Signalled when a command is queued and when the object stops.
    std::condition_variable queue_changed;
    bool worker_started = false;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::atomic<bool> link_up{false}; // written on the link's thread
    Fota_Job_Slot fota_job;
    std::mutex twin_mutex;
    std::deque<std::string> twin_queue;
    std::string twin_in_flight_doc;
    bool twin_sending = false;
    // Numbers the sends, so that a confirmation of a document taken back at a connect or
    // disconnect is told apart from the current one.
    uint64_t twin_send_seq = 0;
    // The last parameter-read ticket given, and the newest read whose document was queued.
    uint64_t twin_read_seq = 0;
    uint64_t twin_queued_read = 0;
    std::string twin_cloud_doc;
    // The highest desired "$version" applied, by this run or (restore_desired_state) an earlier one,
    // and its answer; stored under DESIRED_STATE_KEY.
    int desired_version_applied = -1;
    std::string desired_answer_applied;
    // How often the hub refused the document at the front (in flight or first in the queue).
    int twin_front_refusals = 0;
    // The retry of a kept document: armed at each answer that keeps one, due at twin_retry_due_ns
    // (monotonic); the waits from the back-off, reset by a confirmed document.
    bool twin_retry_armed = false;
    uint64_t twin_retry_due_ns = 0;
    Exp_Backoff twin_retry_backoff{AZURE_CLOUD_TWIN_RETRY_FIRST_S, AZURE_CLOUD_TWIN_RETRY_CAP_S,
                                   BACKOFF_CAP_AT_MAX | BACKOFF_JITTER};
    // The link's own thread; made last, ended first.
    std::unique_ptr<Task_Thread> link_tasks;
};
