// The agent's ports: every collaboration inside corvatel goes through one of these abstract classes.
//
// A use case or technology class receives the ports it needs as pointers in its constructor and
// calls only their operations, so each technology (libcurl, the cloud library, the modem's AT
// channel, files, clocks, the machine application's web service) can be replaced behind its port,
// and tests put a GMock mock (telemetry/core/testsupport/mock_ports.h) or a stand-in there.
//
// Every port has a defaulted public virtual destructor, a default constructor and only pure virtual
// operations, declared here in their slot order. The one exception is Observable_Iface, which also
// carries the success flag through which an observer answers its sender. Implementations derive
// publicly, several ports in the order their classes give; holders of a port pointer never own or
// delete the object behind it. Results are int: 0 success, negative failure, unless said otherwise.
// Texts come in by value or constant reference and go out through references.
//
// No state, no locks, no threads: this header only declares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Types of later subsystems that ports pass around: the report record and the observer argument.
class Report_Entity;
class Observer_Arg;

// ---- Settings, state and retries ----

// Reads one value of the machine's resources (or of a JSON file) selected by a JSON pointer path.
class Settings_Reader_Iface {
public:
    virtual ~Settings_Reader_Iface() = default;
    // 0 and the value's text in out; -1 on failure (out may then hold an error text).
    virtual int read(std::string &out) = 0;
    // The JSON pointer the following reads select.
    virtual void set_path(const std::string &path) = 0;
};

// Writes one value into the machine application.
class Settings_Writer_Iface {
public:
    virtual ~Settings_Writer_Iface() = default;
    // 0 on success, -1 or the transport's result code on failure; err may receive an error text.
    virtual int write(std::string &err, const std::string &path, const std::string &value) = 0;
};

// Tells a poller that the last read left part of its data for a further read.
class Update_Checker_Iface {
public:
    virtual ~Update_Checker_Iface() = default;
    // 0 when the last read left data out, -1 otherwise.
    virtual int poll_update() = 0;
};

// The agent's persisted state: JSON values under keys, in one file.
class Application_State_Iface {
public:
    virtual ~Application_State_Iface() = default;
    virtual int set(const std::string &key, const std::string &json_text) = 0;
    virtual int erase(const std::string &key) = 0;
    virtual int get(const std::string &key, std::string &out) = 0;
    virtual void reset() = 0;
    virtual int commit() = 0;
    // Seconds since the stamped start, -1 on failure.
    virtual double run_time() = 0;
    virtual int stamp_start() = 0;
};

// Waits between retries, in whole seconds.
class Backoff_Iface {
public:
    virtual ~Backoff_Iface() = default;
    // Takes one step and returns the new delay.
    virtual int64_t next() = 0;
    // The last delay handed out, without a step.
    virtual int64_t get() = 0;
    // Starts the sequence again.
    virtual void reset() = 0;
};

// ---- Time ----

// A clock in whole seconds. Wall-clock sources count from the Unix epoch in 64 bits, so they
// stay right past 2038; 0 when no time is available.
class Time_Source_Iface {
public:
    virtual ~Time_Source_Iface() = default;
    virtual int64_t now() = 0;
};

// The current time as the agent's ISO 8601 timestamp text.
class Current_Time_Iface {
public:
    virtual ~Current_Time_Iface() = default;
    virtual std::string timestamp() = 0;
};

// Sets the system's wall clock (the agent holds CAP_SYS_TIME for it).
class Clock_Setter_Iface {
public:
    virtual ~Clock_Setter_Iface() = default;
    // Sets the clock to the seconds and zero microseconds: 0, or -1 with errno set.
    virtual int set_time(int64_t seconds) = 0;
    // Marks the kernel's clock as synchronised (the status bit STA_UNSYNC cleared): the clock state
    // the kernel reports (0 synchronised, a leap-second state, or TIME_ERROR), or -1 with errno set
    // when the clock-adjustment state cannot be read (*step 1) or written (*step 2).
    virtual int mark_synchronised(int *step) = 0;
};

// Has a deadline passed on some clock.
class Expiry_Iface {
public:
    virtual ~Expiry_Iface() = default;
    virtual bool expired(int64_t deadline) = 0;
};

// ---- Files ----

class FS_Writer_Iface {
public:
    virtual ~FS_Writer_Iface() = default;
    virtual int append(std::string name, std::string text) = 0;
    virtual int overwrite(std::string name, std::string text) = 0;
};

class FS_Reader_Iface {
public:
    virtual ~FS_Reader_Iface() = default;
    // The file's first line into line; count has no effect (callers pass 1).
    virtual int read_line(std::string name, std::string &line, int count) = 0;
    // The next line of the file into line; its index, or -1 at the end or on failure.
    virtual int read_next_line(std::string name, std::string &line) = 0;
    virtual int read_all(std::string name, std::string &text) = 0;
    virtual int close() = 0;
};

// The operations of FS_Reader_Iface, for a class that forwards them to one.
class ReadFS_Iface {
public:
    virtual ~ReadFS_Iface() = default;
    virtual int read_line(std::string name, std::string &line, int count) = 0;
    virtual int read_next_line(std::string name, std::string &line) = 0;
    virtual int read_all(std::string name, std::string &text) = 0;
    virtual int close() = 0;
};

// ---- Notification ----

// The sender of an update. Its pointer identifies the sender; success carries an observer's
// answer back to it.
class Observable_Iface {
public:
    virtual ~Observable_Iface() = default;
    virtual void notify(int code) = 0;

    bool success = false;
};

class Observer_Iface {
public:
    virtual ~Observer_Iface() = default;
    // source may be null.
    virtual void update(Observable_Iface *source, Observer_Arg *arg) = 0;
};

// ---- Cloud link ----

class Connect_Cloud_Iface {
public:
    virtual ~Connect_Cloud_Iface() = default;
    // endpoint 0 primary, any other value secondary; 0, -1 failure, -2 endpoint not available.
    virtual int connect(int endpoint) = 0;
    virtual int disconnect() = 0;
    virtual bool can_switch_endpoints() = 0;
};

class File_Put_Iface {
public:
    virtual ~File_Put_Iface() = default;
    // 0 queued, -2 payload too large, other values failure. properties: "name=value" items joined
    // by "&", split at the first "=" of each item; "%XX" in a name or value stands for that byte,
    // so a value holding "&" or "%" goes as "%26" or "%25".
    virtual int put(const std::string &properties, const std::string &payload, const std::string &message_id) = 0;
};

class Register_TPM_Iface {
public:
    virtual ~Register_TPM_Iface() = default;
    // 0 registered, -1 not.
    virtual int run_register(const std::string &id_scope) = 0;
    // The device id that the last successful registration assigned; "" when none is known (the
    // default of registrars that do not learn it).
    virtual std::string assigned_device_id() { return ""; }
};

// ---- HTTP transfers (all four implemented by Curl_Data_Transfer, which derives in this order) ----
// A transfer result is 0 on success; on failure the transfer library's non-zero code, with the
// library's error text in response.

class Data_Transfer {
public:
    virtual ~Data_Transfer() = default;
    virtual int get(const std::string &url, std::string &response) = 0;
    virtual int post(const std::string &url, std::string &response, const std::string &body) = 0;
};

class dW_Upload_Transfer {
public:
    virtual ~dW_Upload_Transfer() = default;
    // body is sent as application/octet-stream.
    virtual int post_file(const std::string &url, std::string &response, const std::string &body) = 0;
};

class Upload_File {
public:
    virtual ~Upload_File() = default;
    virtual int upload(const std::string &url, std::string &response, const std::string &path) = 0;
};

class Azure_File_Service {
public:
    virtual ~Azure_File_Service() = default;
    // Stores the local file in the cloud file share addressed by a pre-signed directory URL.
    virtual int upload_log(const std::string &url, std::string &response, const std::string &path) = 0;
};

// ---- Modem, radio and pins ----

class AT_Drv_Iface {
public:
    virtual ~AT_Drv_Iface() = default;
    // 0 success, -1 failure, -2 the port is held for a modem reset.
    virtual int send(const std::string &command, std::string &reply) = 0;
    virtual void set_hold(bool held) = 0;
};

class Power_Down_Cell_Iface {
public:
    virtual ~Power_Down_Cell_Iface() = default;
    virtual void power_down() = 0;
};

class Modem_Ident_Iface {
public:
    virtual ~Modem_Ident_Iface() = default;
    virtual int identify(Report_Entity &out) = 0;
};

class Tower_Reg_Iface {
public:
    virtual ~Tower_Reg_Iface() = default;
    virtual int registration(std::string &out) = 0;
};

class Signal_Strength_Iface {
public:
    virtual ~Signal_Strength_Iface() = default;
    virtual int strength(Report_Entity &out) = 0;
};

class Reg_Scan_Iface {
public:
    virtual ~Reg_Scan_Iface() = default;
    virtual int country_code(std::string &out) = 0;
};

class Location_Iface {
public:
    virtual ~Location_Iface() = default;
    virtual int scan(Report_Entity &out) = 0;
};

class Iw_Scrape_BSSID_Iface {
public:
    virtual ~Iw_Scrape_BSSID_Iface() = default;
    virtual int scrape_bssids(Report_Entity &out) = 0;
};

class Iw_Scrape_Country_Iface {
public:
    virtual ~Iw_Scrape_Country_Iface() = default;
    virtual int scrape_country(Report_Entity &out) = 0;
};

// One GPIO pin.
class Hw_Iface {
public:
    virtual ~Hw_Iface() = default;
    virtual int write(int value) = 0;
    // 0, 1 or -1.
    virtual int read() = 0;
    // direction non-zero for output.
    virtual int setup(int direction) = 0;
};

class Wifi_Device_Iface {
public:
    virtual ~Wifi_Device_Iface() = default;
    // 1 when wlan0 reached the expected state, else 0.
    virtual int enable(bool connect, bool hotspot, std::string ssid, std::string passphrase, int tx_power_dbm,
                       bool power_save, bool radio) = 0;
    virtual int reset_radio() = 0;
};

class Cell_Device_Iface {
public:
    virtual ~Cell_Device_Iface() = default;
    // 1 when the link is up afterwards, else 0.
    virtual int enable(bool on) = 0;
    // 1 when ppp0 exists, else 0.
    virtual int link_status() = 0;
};

// ---- Reports ----

class Report_Generator_Iface {
public:
    virtual ~Report_Generator_Iface() = default;
    // JSON text, with a result code through rc (0 success).
    virtual std::string generate(int *rc) = 0;
};

class Report_Validation_Iface {
public:
    virtual ~Report_Validation_Iface() = default;
    virtual int validate(std::string payload) = 0;
};

class Report_Compression_Iface {
public:
    virtual ~Report_Compression_Iface() = default;
    // In place.
    virtual int compress(std::string &payload) = 0;
};

class Schema_Scan_Iface {
public:
    virtual ~Schema_Scan_Iface() = default;
    virtual std::string scan(std::string schema, std::vector<Report_Entity> sources) = 0;
};

class Validator_Iface {
public:
    virtual ~Validator_Iface() = default;
    virtual int validate(std::string schema, std::string payload) = 0;
    virtual int error_contexts(std::string schema, std::string payload, std::vector<std::string> *contexts) = 0;
};

class Compression_Iface {
public:
    virtual ~Compression_Iface() = default;
    virtual int compress(std::string &text) = 0;
    virtual int decompress(std::string &text) = 0;
};

class Compress_Iface {
public:
    virtual ~Compress_Iface() = default;
    virtual int compress(std::string &text) = 0;
};

class Decompress_Iface {
public:
    virtual ~Decompress_Iface() = default;
    virtual int decompress(std::string &text) = 0;
};

class Diff_Iface {
public:
    virtual ~Diff_Iface() = default;
    virtual int diff(std::string payload, std::string cache, std::string &out) = 0;
    // Both inputs may be replaced by "{}".
    virtual int update_cache(std::string &update, std::string &cache, std::string &out) = 0;
};

class Equal_Iface {
public:
    virtual ~Equal_Iface() = default;
    // 1 when equal, 0 otherwise.
    virtual int equal(std::string a, std::string b) = 0;
};

class Remove_UUID_Iface {
public:
    virtual ~Remove_UUID_Iface() = default;
    virtual int remove(std::string uuid) = 0;
};

class Event_Scanner_Iface {
public:
    virtual ~Event_Scanner_Iface() = default;
    virtual int scan_events(std::string payload, Remove_UUID_Iface *remover) = 0;
};

// ---- Archives ----

class Inflate_Iface {
public:
    virtual ~Inflate_Iface() = default;
    virtual int list_entries(const std::string &zip_path, std::vector<std::string> &names) = 0;
    // The entry's uncompressed size plus 1 (64 bits: firmware images pass 2 GiB), or a negative error.
    virtual int64_t entry_size(const std::string &entry_name) = 0;
    // One read of up to length bytes from the entry's start.
    virtual int read_entry(const std::string &entry_name, char *buffer, int length) = 0;
    // Streams an entry in pieces: the first call for a name opens it, each call gives the next up to
    // length bytes; 0 at its end, negative on an error (the entry is closed after either). A call with
    // length 0 closes an entry left open.
    virtual int read_entry_part(const std::string &entry_name, char *buffer, int length) = 0;
};

class Deflate_Iface {
public:
    virtual ~Deflate_Iface() = default;
    virtual int zip_file(const std::string &source, const std::string &archive) = 0;
};

class Archive_Iface {
public:
    virtual ~Archive_Iface() = default;
    virtual int archive(const std::string &name, const std::string &text) = 0;
};

class Compress_File_Iface {
public:
    virtual ~Compress_File_Iface() = default;
    virtual int compress_file(const std::string &source, const std::string &target) = 0;
};

class Uncompress_Iface {
public:
    virtual ~Uncompress_Iface() = default;
    virtual int inflate(const std::string &zip_path, std::vector<std::string> &names) = 0;
    virtual int write_files() = 0;
};
