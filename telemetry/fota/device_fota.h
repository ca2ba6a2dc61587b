// Device_FOTA: the firmware jobs of the agent. The cloud puts a job document under "fota" in the
// twin's desired properties; the twin hands its text over (hand_over); the firmware thread checks
// it, empties and recreates the stage "/tmp/fotaStage", downloads the signing certificate and the
// package (resuming a package cut short, even across a restart of the agent), checks that the
// certificate chains to the CA installed beside the programs, verifies the package's ECDSA
// signature, unpacks it into the stage, checks every file's SHA-256 and hands each file to the
// machine application's image manager (POST /images/<module>/update). Every step goes to the
// observer (the cloud object) as the job status document, which it files as the twin's reported
// "fotaStatus".
//
// The operations live in four files: device_fota.cpp (the thread, the job loop, the document
// checks, the stage and the clean-up), device_fota_status.cpp (the status document),
// device_fota_download.cpp (the transfers over libcurl) and device_fota_verify.cpp (signature,
// base64, unpacking, hashes and the hand-over).
//
// Threads: the cloud link's thread (the twin) hands jobs over under job_mutex and wakes job_ready; one
// firmware thread per process (start, once) takes them. Each job runs under run_mutex, which is
// taken before a job is taken: while one job runs, the next waits in pending_job, and a later one
// replaces it. The status document, the log, the stage and the download state serve the running
// job only, so run_mutex also covers callers that run run() on more threads. Locks never nest
// the other way round (job_mutex inside run_mutex only). The observer takes its own locks.
//
// Persisted: "fota_state" in the application state, {"doc": job}, written as the twin hands the
// job over (before the twin records the desired version as applied), with "partialFile" before
// every package transfer, and, when a job ends, replaced by the job waiting next or erased; a
// start that restores the state runs the stored job again (resuming its partial package, or from
// its start when it had none);
// "fota_done", the identities of the last jobs that ended and how, so that a job handed over
// again (the full twin at every connect still carries it) is not run a second time.
//
// Files: every board path goes through the board root. The stage is a folder of mode 0700 that
// the agent alone writes (the machine application makes it so at its start); each job works in a
// folder of its own in it, named by the job's identity, beside a record of the images it handed
// files to ("<identity>.images"), and removes only what is its own: the files of jobs whose images
// the machine application still has queued or applying are never touched. A job that ends keeps
// only the files it handed over (the certificate, the package and whatever else it unpacked go);
// the firmware thread sweeps the stage at its start and after every image change the machine
// application announces (and after every job): a job none of whose images is queued or applying
// any more leaves nothing behind, neither its folder nor its record. File names from the job are single names inside the job's folder. The trusted
// CA of the signers is the PEM file named by the setting "fota_ca_file" of
// "/mnt/data/ZenloConfig.json", by default "/opt/vrd/fota_ca.pem". Pre-signed URLs are logged
// without their query (it holds a signature).
//
// Limits: a download is HTTPS only, its server checked against the board's trusted CAs
// ("/etc/ssl/certs/ca-certificates.crt"), and stops when it passes the job's declared size (the
// package) or the setting "fota_download_max_bytes" (the certificate, 64 KiB by default); after
// every failed attempt it backs off (Exp_Backoff, 1 s doubling to 120 s, with jitter). Unpacking
// refuses names with control characters and names that come twice (in any folder of the
// archive), refuses archives whose declared sizes add up beyond the free space of the stage or
// the setting "fota_unpack_max_bytes" (512 MiB by default), and holds each entry to its declared
// size while it streams.
#pragma once

#include "get_timestamp.h"
#include "interfaces.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

// The stage of the firmware files (a board path).
extern const char *const FOTA_STAGE;
// The trusted CA of the signing certificates when the setting names none (a board path).
extern const char *const FOTA_DEFAULT_CA_FILE;
// The board's trusted CAs, which a download's server must chain to (a board path).
extern const char *const FOTA_TRUSTED_CAS;
// The application-state key of the resumable job.
extern const char *const FOTA_STATE_KEY;
// The application-state key of the jobs that ended: [{"id": job identity, "status": its end}],
// the last FOTA_FINISHED_KEPT, oldest first.
extern const char *const FOTA_DONE_KEY;
enum : size_t { FOTA_FINISHED_KEPT = 16 };
// The job identifier written where the job is named (the job document carries none).
extern const char *const FOTA_JOB_ID;

// Hands a staged file to one of the machine application's images through the image writer.
class Image_Path_Writer {
public:
    Image_Path_Writer(Settings_Reader_Iface *status_reader, Settings_Writer_Iface *writer);

    // 0 when the writer took it, -1 otherwise.
    int write_path(const std::string &image_path, const std::string &file_path);

private:
    [[maybe_unused]] Settings_Reader_Iface *status_reader; // kept for the caller; nothing reads through it
    Settings_Writer_Iface *writer;
};

// The libcurl transfer-information callback of a download: throttled progress through the reporter
// (a callable that takes the progress text). Always 0. The counts are libcurl's, 64-bit.
int fota_progress_callback(void *reporter, int64_t download_total, int64_t download_now, int64_t upload_total,
                           int64_t upload_now);
// Starts a download's progress counting afresh (total unknown, no transfer seen).
void fota_progress_reset();

// The URL (or any text) without the query of every pre-signed URL in it: from each "?" up to the
// end of the JSON string that holds it.
std::string fota_cut_queries(const std::string &text);

// The path of the trusted CA file from the agent's settings (a board path).
std::string fota_ca_file_setting();

// A byte count from the agent's settings: the value when it is a whole number above 0, else the
// fallback.
int64_t fota_byte_setting(const char *key, int64_t fallback);

enum : int64_t {
    FOTA_DOWNLOAD_MAX_DEFAULT = 64 * 1024,           // "fota_download_max_bytes": a file without a declared size
    FOTA_UNPACK_MAX_DEFAULT = 512ll * 1024 * 1024,   // "fota_unpack_max_bytes": all of a package's entries
    FOTA_UNPACK_RESERVE = 1024 * 1024,               // free space an unpacking leaves at least
    FOTA_RETRY_INITIAL_S = 1,                        // the back-off between download attempts
    FOTA_RETRY_MAX_S = 120,
};

// A job's identity: "job-" and the first 16 hexadecimal digits of the SHA-256 of its document
// (without "partialFile", in the parser's order of members), so a job restored after a restart is
// the same job.
std::string fota_job_id(const nlohmann::json &job);
// The folder of a job's files: the stage, "/" and the job's identity (a board path).
std::string fota_job_stage(const nlohmann::json &job);

class Device_FOTA {
public:
    Device_FOTA(Settings_Reader_Iface *status_reader, Settings_Writer_Iface *image_writer, Current_Time_Iface *clock,
                Settings_Reader_Iface *images_reader, Application_State_Iface *state);
    // Stops and joins the firmware thread, if one was started.
    ~Device_FOTA();
    Device_FOTA(const Device_FOTA &) = delete;
    Device_FOTA &operator=(const Device_FOTA &) = delete;

    // The firmware thread's body: waits for a job, runs it, waits for the next. Returns only after
    // stop().
    void run(Observer_Iface *observer);
    // Starts the one firmware thread of this object running run(observer); later calls do nothing.
    // true when this call started it.
    bool start(Observer_Iface *observer);
    // Makes run() return once its current job is done (tests, destruction).
    void stop();

    // The twin's hand-over: the job text replaces any job still waiting and wakes the thread.
    void hand_over(const std::string &job_text);
    // Any thread, before the job is handed over: the job is stored as the one to resume
    // ("fota_state"), so that a restart resumes it, or ends it after a quick restart.
    void keep_job(const std::string &job_text);
    // The firmware thread, as a job ends (the caller holds run_mutex): the job waiting next is
    // stored in its place, or the stored job erased when none waits.
    void forget_job();
    // Whether a job waits next (takes job_mutex).
    bool job_waiting();
    // Any thread (the signal thread, at each image change of the machine application): the firmware
    // thread sweeps the stage once it has no job to run (sweep_stage).
    void request_sweep();
    // The firmware thread, between jobs (the caller holds run_mutex): removes the folder, record
    // and parked package of every job none of whose images the machine application has queued or
    // applying; nothing when its image list cannot be read.
    void sweep_stage();
    // Start-up's restore of an interrupted job, before the thread runs: no lock, no wake-up.
    void restore_job(const std::string &job_text);
    // Start-up after a quick restart, before the thread runs: the stored interrupted job is not
    // resumed; it ends as FAILED (FOTA_STATUS_DETAIL_DISCARDED_AT_RESTART) in the status document
    // and is recorded as ended.
    void discard_stored_job(Observer_Iface *observer);
    // The wait predicate of a job (caller holds job_mutex).
    bool job_pending();

    // One job (the caller holds run_mutex): a job that ended before (FOTA_DONE_KEY) is not run
    // again and reports nothing; otherwise steps 2 to 15 of the loop, and its end is recorded.
    void run_job(const std::string &job_text, Observer_Iface *observer);
    void run_job_steps(const std::string &job_text, Observer_Iface *observer);

    // The status document.
    void report_status(int status, int detail, Observer_Iface *observer, const std::string &message,
                       const std::string &document);
    void reset_status(Observer_Iface *observer);

    // One file of the job ("cert" or "package") into the job's stage folder. 0 downloaded, -1 not.
    int download(const std::string &stage, const nlohmann::json &job, Observer_Iface *observer,
                 const std::string &kind);

    // The package's signature with the certificate's key, after the certificate chained to the
    // trusted CA. 0 verified, -1 not (the package file then removed).
    int verify_signature(const std::string &package_path, const std::string &cert_path,
                         const std::string &signature, Observer_Iface *observer);
    // Decodes standard base64 into out (decoded_length + 1 bytes, a zero after them); the number
    // of bytes decoded in out_length. The computed length, or -1.
    int base64_decode(const std::string &text, std::vector<unsigned char> &out, int &out_length);
    int decoded_length(const std::string &text);
    // The package into its own folder (the job's), flat. 0, or -1 (package and written files removed).
    int unzip_package(Observer_Iface *observer, const std::string &package_path);
    // The file's SHA-256 as lower-case hex against the expected text. 0 or -1.
    int verify_file_hash(const std::string &file_path, const std::string &expected, Observer_Iface *observer);
    // Hands the file to the image path ("/images/<module>"). 0 or -1.
    int inform(const std::string &image_path, const std::string &file_path, Observer_Iface *observer);

    std::mutex job_mutex;
    std::string pending_job;
    std::condition_variable job_ready;
    Image_Path_Writer image_path_writer;
    Get_Timestamp clock;
    Settings_Reader_Iface *images_reader;
    Application_State_Iface *state;
    nlohmann::json status_doc;
    nlohmann::json fota_log;
    int log_count = 0;

    // Held for each whole job: one job at a time in this process.
    std::mutex run_mutex;

    // The waits between download attempts; null: an Exp_Backoff of FOTA_RETRY_INITIAL_S to
    // FOTA_RETRY_MAX_S, capped, with jitter (tests give one without jitter).
    Backoff_Iface *download_backoff = nullptr;

private:
    void send(Observer_Iface *observer, const nlohmann::json &document);
    void prepare_stage(const nlohmann::json &job, Observer_Iface *observer);
    bool stage_is_private(const std::string &folder);
    // Removes what every other job left unless one of its images is queued or applying: the number
    // of jobs kept, or -1 (nothing removed) when the image list cannot be read.
    int remove_other_jobs(const std::string &own_id);
    void clean_up_job(const nlohmann::json &job, const std::vector<std::string> &handed_over);
    bool record_hand_over(const std::string &job_id, const std::string &module);
    bool check_document(const nlohmann::json &job, Observer_Iface *observer);

    // The jobs that ended (run_mutex): read once from the application state, then kept here.
    bool finished_already(const std::string &job_id, std::string *status);
    void record_finished(const std::string &job_id);
    nlohmann::json finished_jobs = nlohmann::json::array();
    bool finished_loaded = false;
    bool job_checked = false; // the running job got past its document checks

    bool stopping = false; // guarded by job_mutex
    // A sweep of the stage is due (guarded by job_mutex): at the thread's start, for what an
    // earlier run left, and after each image change.
    bool sweep_wanted = true;
    std::mutex start_mutex;
    std::thread thread;
};

// The machine application's image changes (the signal thread's notifications): each asks the
// firmware thread for a sweep of the stage.
class Fota_Stage_Sweep : public Observer_Iface {
public:
    explicit Fota_Stage_Sweep(Device_FOTA *executor) : fota(executor) {}
    void update(Observable_Iface *, Observer_Arg *) override { fota->request_sweep(); }

private:
    Device_FOTA *fota;
};
