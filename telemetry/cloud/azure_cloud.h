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
// Cloud commands: the message callback checks each cloud-to-device message, answers malformed and
// duplicate commands and commands without a handler at once, acknowledges a good one as received
// and appends it to the command queue, persisted under "cmd_state". The command worker started by
// each connect (one at a time, through the worker lifetime mutex) runs the queued commands in
// order: a "wait" answer puts the command back at the end, success and failure publish the reply.
// A ".workerThread" member of an arriving command is removed (only handlers write it). Logged
// message bodies show URLs without their query.
//
// Threads: the main thread (construction, connect, put), the hub client's callback thread
// (connection status, direct methods, confirmations, cloud-to-device messages) and the command
// worker (put, connect, disconnect). Locks, where they nest: the queue mutex (queue and current
// command UUID), then the publish mutex (serialises put and guards the client handle and the
// current host and stage), then the pending mutex (the pending list). Observers are called from
// the callback thread with no lock held; handlers run without the queue mutex. Collaborators are
// borrowed, never freed. The object lives for the process; destroying it waits for the workers
// it started to end (they stop after their current drain).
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
// the next document, twin report or connect. One the hub refused (another 4xx status) is logged
// with the status, takes in no later document and goes again the same way until its third
// refusal, which drops it from the queue and from "twin_state" and sends the next one at once.
// Stored documents that break the twin format are dropped at the restore. Every connect and disconnect clears
// the in-flight flag and puts the document in flight back at the front. Callbacks of the twin run
// on the hub client's callback thread; the twin mutex guards the queue, the in-flight document and
// the cached cloud document and never nests with the locks above (the client handle is read under
// the publish mutex first).
#pragma once

#include "command_table.h"
#include "fota_job_slot.h"
#include "get_timestamp.h"
#include "hubclient.h"
#include "interfaces.h"
#include "machine_service.h"
#include "set_watchdog.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

// The board path of the endpoint configuration file.
extern const char *const AZURE_CLOUD_CONFIG_PATH;

// The body size from which the hub refuses a message.
enum : size_t { AZURE_CLOUD_BODY_LIMIT = 256000 };

// The refusals after which a reported document the hub refuses is dropped.
enum : int { AZURE_CLOUD_TWIN_REFUSALS = 3 };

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
    std::string device_id() const { return device_id_; }
    std::string current_host();
    std::string current_stage();
    size_t pending_count();

    // Replaces the command table (before the first connect).
    void set_command_map(Command_Map map);
    // The persisted queue becomes the command queue (before the first connect).
    void restore_command_state();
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
    // The firmware executor that desired "fota" jobs go to (before the first connect).
    void set_fota_job_slot(const Fota_Job_Slot &slot);
    // The reported documents not yet confirmed (the one in flight first), whether one is in
    // flight, and the cached cloud document.
    std::deque<std::string> unconfirmed_twins();
    bool twin_in_flight();
    std::string cloud_twin_cache();

private:
    void load_config();
    void write_endpoint_valid_parameters();
    void write_connected_parameters(const std::string &host);
    void write_sdk_version_parameter();
    int write_parameter(const std::string &name, const std::string &value);
    // Under the publish mutex.
    int send_message(IOTHUB_MESSAGE_HANDLE message, const std::string &message_id);
    void on_confirmation(std::list<Pending_Message>::iterator element, IOTHUB_CLIENT_CONFIRMATION_RESULT result);
    void feed_sdk_watchdog();
    void take_command(const std::string &body);
    void send_raw(const std::string &reply);
    void command_worker();
    void drain_queue(const std::string &thread_name);
    void store_queue(const std::vector<std::string> &copy);
    IOTHUB_DEVICE_CLIENT_HANDLE client_handle();
    void on_twin(DEVICE_TWIN_UPDATE_STATE update_state, const std::string &payload, bool request);
    std::string apply_desired(const std::string &desired, int version, bool has_fota, const std::string &fota);
    void queue_reported_twin(const std::string &document, bool cache_sent);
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
    std::string device_id_ = "Unknown";
    bool primary_loaded_ = false;
    bool secondary_loaded_ = false;
    std::atomic<bool> worker_run{true};
    std::string primary_id_scope, secondary_id_scope;
    std::string primary_host, secondary_host;
    std::string primary_stage, secondary_stage;
    std::mutex publish_mutex;
    std::mutex pending_mutex;
    Command_Map command_map;
    std::vector<std::string> command_queue;
    std::string current_command_uuid;
    std::mutex queue_mutex;
    std::mutex worker_lifetime_mutex;
    // Workers started and not yet ended; the destructor waits for none.
    std::mutex workers_mutex;
    std::condition_variable workers_ended;
    int workers_alive = 0;
    std::atomic<bool> stopping{false};
    Fota_Job_Slot fota_job;
    std::mutex twin_mutex;
    std::deque<std::string> twin_queue;
    std::string twin_in_flight_doc;
    bool twin_sending = false;
    // Numbers the sends, so that a confirmation of a document taken back at a connect or
    // disconnect is told apart from the current one.
    uint64_t twin_send_seq = 0;
    std::string twin_cloud_doc;
    // The highest desired "$version" this run has applied.
    int desired_version_applied = -1;
    // How often the hub refused the document at the front (in flight or first in the queue).
    int twin_front_refusals = 0;
};
