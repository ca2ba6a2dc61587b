#include "device_fota.h"

#include "boardroot.h"
#include "json_error.h"
#include "log.h"
#include "status_vocabulary.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

const char *const FOTA_STAGE = "/tmp/fotaStage";
const char *const FOTA_DEFAULT_CA_FILE = "/opt/vrd/fota_ca.pem";
const char *const FOTA_TRUSTED_CAS = "/etc/ssl/certs/ca-certificates.crt";
const char *const FOTA_STATE_KEY = "fota_state";
const char *const FOTA_DONE_KEY = "fota_done";
const char *const FOTA_JOB_ID = "72";

namespace {

const char *const settings_file = "/mnt/data/ZenloConfig.json";

// A name from the job used as one file name inside the stage.
bool single_file_name(const nlohmann::json &value)
{
    if (!value.is_string()) {
        return false;
    }
    const std::string &name = value.get_ref<const std::string &>();
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A member of an object; null when the value is no object or lacks it.
const nlohmann::json &member(const nlohmann::json &value, const char *key)
{
    static const nlohmann::json missing;
    if (!value.is_object()) {
        return missing;
    }
    auto found = value.find(key);
    return found == value.end() ? missing : *found;
}

// The image route takes letters and digits only.
bool image_module_name(const nlohmann::json &value)
{
    if (!value.is_string() || value.get_ref<const std::string &>().empty()) {
        return false;
    }
    for (unsigned char c : value.get_ref<const std::string &>()) {
        if (!std::isalnum(c)) {
            return false;
        }
    }
    return true;
}

std::string staged(const std::string &stage, const std::string &name)
{
    return stage + "/" + name;
}

void remove_board_file(const std::string &board_path)
{
    std::remove(boardroot_Path(board_path).c_str());
}

// The agent's settings file as JSON (null when missing or not JSON).
nlohmann::json read_settings()
{
    std::ifstream file(boardroot_Path(settings_file));
    if (!file) {
        return nullptr;
    }
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
}

// The file of the modules a job handed (or is handing) its files to, one a line, beside its folder.
std::string hand_over_record(const std::string &job_id)
{
    return std::string(FOTA_STAGE) + "/" + job_id + ".images";
}

bool is_job_id(const std::string &name)
{
    if (name.size() != 4 + 16 || name.compare(0, 4, "job-") != 0) {
        return false;
    }
    for (size_t i = 4; i < name.size(); ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

// The "files" entries in the byte order of their member names (nlohmann keeps object members so).
std::vector<const nlohmann::json *> file_entries(const nlohmann::json &job)
{
    std::vector<const nlohmann::json *> entries;
    const nlohmann::json &files = member(job, "files");
    if (files.is_object()) {
        for (const auto &item : files.items()) {
            entries.push_back(&item.value());
        }
    }
    return entries;
}

std::string file_name_of(const nlohmann::json &entry)
{
    const nlohmann::json &name = member(entry, "fileName");
    return name.is_string() ? name.get<std::string>() : "";
}

} // namespace

std::string fota_cut_queries(const std::string &text)
{
    std::string cut;
    cut.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '?') {
            cut += text[i];
            continue;
        }
        // Skip to the quote that ends the string, or the end of the text.
        while (i + 1 < text.size() && !(text[i + 1] == '"' && text[i] != '\\')) {
            ++i;
        }
    }
    return cut;
}

std::string fota_ca_file_setting()
{
    nlohmann::json config = read_settings();
    const nlohmann::json &setting = member(config, "fota_ca_file");
    if (!setting.is_string() || setting.get_ref<const std::string &>().empty() ||
        setting.get_ref<const std::string &>()[0] != '/') {
        return FOTA_DEFAULT_CA_FILE;
    }
    return setting.get<std::string>();
}

int64_t fota_byte_setting(const char *key, int64_t fallback)
{
    nlohmann::json config = read_settings();
    const nlohmann::json &setting = member(config, key);
    if (!setting.is_number_integer() || setting.get<int64_t>() <= 0) {
        return fallback;
    }
    return setting.get<int64_t>();
}

std::string fota_job_id(const nlohmann::json &job)
{
    nlohmann::json document = job;
    if (document.is_object()) {
        document.erase("partialFile");
    }
    const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string id = "job-";
    for (unsigned int i = 0; i < 8 && i < length; ++i) {
        id += hex[digest[i] >> 4];
        id += hex[digest[i] & 0x0f];
    }
    return id;
}

std::string fota_job_stage(const nlohmann::json &job)
{
    return std::string(FOTA_STAGE) + "/" + fota_job_id(job);
}

Image_Path_Writer::Image_Path_Writer(Settings_Reader_Iface *reader, Settings_Writer_Iface *image_writer)
    : status_reader(reader), writer(image_writer)
{
}

int Image_Path_Writer::write_path(const std::string &image_path, const std::string &file_path)
{
    std::string err;
    if (writer == nullptr || writer->write(err, image_path, file_path) != 0) {
        fputs("Failed to write Image path!\n", stdout);
        return -1;
    }
    fputs("Wrote Image path!\n", stdout);
    return 0;
}

Device_FOTA::Device_FOTA(Settings_Reader_Iface *status_reader, Settings_Writer_Iface *image_writer,
                         Current_Time_Iface *time_source, Settings_Reader_Iface *images, Application_State_Iface *app_state)
    : image_path_writer(status_reader, image_writer), clock(time_source), images_reader(images), state(app_state)
{
}

Device_FOTA::~Device_FOTA()
{
    stop();
    if (thread.joinable()) {
        thread.join();
    }
}

bool Device_FOTA::start(Observer_Iface *observer)
{
    std::lock_guard<std::mutex> guard(start_mutex);
    if (thread.joinable()) {
        return false;
    }
    thread = std::thread([this, observer] { run(observer); });
    return true;
}

void Device_FOTA::stop()
{
    {
        std::lock_guard<std::mutex> guard(job_mutex);
        stopping = true;
    }
    job_ready.notify_all();
}

void Device_FOTA::hand_over(const std::string &job_text)
{
    {
        std::lock_guard<std::mutex> guard(job_mutex);
        pending_job = job_text;
    }
    job_ready.notify_one();
}

void Device_FOTA::keep_job(const std::string &job_text)
{
    const nlohmann::json job = nlohmann::json::parse(job_text, nullptr, false);
    if (state != nullptr && job.is_object()) {
        state->set(FOTA_STATE_KEY, nlohmann::json{{"doc", job}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

bool Device_FOTA::job_waiting()
{
    std::lock_guard<std::mutex> guard(job_mutex);
    return !pending_job.empty();
}

void Device_FOTA::forget_job()
{
    std::string waiting;
    {
        std::lock_guard<std::mutex> guard(job_mutex);
        waiting = pending_job;
    }
    if (!waiting.empty()) {
        keep_job(waiting);
    } else if (state != nullptr) {
        state->erase(FOTA_STATE_KEY);
    }
}

void Device_FOTA::restore_job(const std::string &job_text)
{
    pending_job = job_text;
}

bool Device_FOTA::job_pending()
{
    return !pending_job.empty();
}

void Device_FOTA::run(Observer_Iface *observer)
{
    for (;;) {
        // The run lock first: a job waits in pending_job (where a newer one replaces it) until the
        // running one is done.
        std::lock_guard<std::mutex> running(run_mutex);
        std::string job_text;
        bool sweep = false;
        {
            std::unique_lock<std::mutex> lock(job_mutex);
            job_ready.wait(lock, [this] { return stopping || job_pending() || sweep_wanted; });
            if (stopping) {
                return;
            }
            job_text = pending_job;
            pending_job.clear();
            sweep = sweep_wanted;
            sweep_wanted = false;
        }
        // A job first: its own start removes what other jobs left, and a sweep before it would
        // take the partial package of a job restored after a restart.
        if (!job_text.empty()) {
            run_job(job_text, observer);
            sweep = true;
        }
        if (sweep) {
            sweep_stage();
        }
    }
}

void Device_FOTA::request_sweep()
{
    {
        std::lock_guard<std::mutex> guard(job_mutex);
        sweep_wanted = true;
    }
    job_ready.notify_one();
}

void Device_FOTA::sweep_stage()
{
    const int kept = remove_other_jobs("");
    if (kept < 0) {
        log_Syslog(LOG_DEBUG, "fota: Stage not swept: the machine application's image list cannot be read");
    } else {
        log_Syslog(LOG_DEBUG, "fota: Stage swept, the files of %d jobs kept for the machine application", kept);
    }
}

bool Device_FOTA::check_document(const nlohmann::json &job, Observer_Iface *observer)
{
    auto pass = [&](int detail) { report_status(FOTA_STATUS_CHECKING, detail, observer, "", ""); };
    auto fail = [&](int detail, const std::string &message) {
        report_status(FOTA_STATUS_FAILED, detail, observer, message, "");
        return false;
    };

    const nlohmann::json &package_name = member(job, "packageName");
    if (!single_file_name(package_name)) {
        log_Syslog(LOG_ERR, "fota: Error, no package name");
        return fail(FOTA_STATUS_DETAIL_NO_PACKAGENAME, "");
    }
    log_Syslog(LOG_DEBUG, "fota: Found packageName <%s>", package_name.get_ref<const std::string &>().c_str());
    pass(FOTA_STATUS_DETAIL_PACKAGENAME);

    const nlohmann::json &cert_name = member(job, "certName");
    if (!single_file_name(cert_name)) {
        log_Syslog(LOG_ERR, "fota: Error, no signing cert name");
        return fail(FOTA_STATUS_DETAIL_NO_CERTNAME, "");
    }
    log_Syslog(LOG_DEBUG, "fota: Found certName <%s>", cert_name.get_ref<const std::string &>().c_str());
    pass(FOTA_STATUS_DETAIL_CERTNAME);

    const nlohmann::json &files = member(job, "files");
    if (!files.is_object() || files.empty()) {
        log_Syslog(LOG_ERR, "fota: Error, no files array");
        return fail(FOTA_STATUS_DETAIL_NO_FILES, "");
    }
    log_Syslog(LOG_DEBUG, "fota: Found files array object");
    pass(FOTA_STATUS_DETAIL_FILES);

    if (!job.contains("fileSource")) {
        log_Syslog(LOG_DEBUG, "fota: Failed to find fileSource");
        return fail(FOTA_STATUS_DETAIL_NO_FILESSOURCE, "");
    }
    log_Syslog(LOG_DEBUG, "fota: Found filesSource object");
    pass(FOTA_STATUS_DETAIL_FILESSOURCE);

    const nlohmann::json &presign = member(member(job, "fileSource"), "presign");
    if (!presign.is_string()) {
        log_Syslog(LOG_DEBUG, "fota: Failed to find fileSource presigned");
        return fail(FOTA_STATUS_DETAIL_NO_PRESIGNED, "");
    }
    if (presign.dump().find(package_name.get_ref<const std::string &>()) == std::string::npos) {
        log_Syslog(LOG_DEBUG, "fota: Failed, packageName and presign do not match");
        return fail(FOTA_STATUS_DETAIL_BAD_PACKAGE_URL, "Package name and presign url do not match");
    }
    log_Syslog(LOG_DEBUG, "fota: Found presigned payload url <%s>",
               fota_cut_queries(presign.get_ref<const std::string &>()).c_str());
    pass(FOTA_STATUS_DETAIL_PRESIGNED);

    const nlohmann::json &signature = member(member(member(job, "signature"), "presign"), "signature");
    if (!signature.is_string()) {
        log_Syslog(LOG_DEBUG, "fota: Failed to find signature");
        return fail(FOTA_STATUS_DETAIL_NO_SIGNATURE, "");
    }
    log_Syslog(LOG_INFO, "fota: Found signature <%s>", signature.get_ref<const std::string &>().c_str());
    pass(FOTA_STATUS_DETAIL_SIGNATURE);

    const nlohmann::json &cert_url = member(member(job, "certSource"), "presign");
    if (!cert_url.is_string()) {
        log_Syslog(LOG_DEBUG, "fota: Failed to find cert source url");
        return fail(FOTA_STATUS_DETAIL_NO_CERTURL, "");
    }
    log_Syslog(LOG_DEBUG, "fota: Found presigned cert url <%s>",
               fota_cut_queries(cert_url.get_ref<const std::string &>()).c_str());
    pass(FOTA_STATUS_DETAIL_CERTURL);
    return true;
}

bool Device_FOTA::stage_is_private(const std::string &folder)
{
    std::string host = boardroot_Path(folder);
    struct stat info {};
    if (lstat(host.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        return false;
    }
    // Our own folder, opened to others: closed again (nobody else may have written into it).
    return (info.st_mode & 077) == 0 || chmod(host.c_str(), 0700) == 0;
}

void Device_FOTA::prepare_stage(const nlohmann::json &job, Observer_Iface *observer)
{
    const std::string id = fota_job_id(job);
    const std::string stage = fota_job_stage(job);
    const std::string host_stage = boardroot_Path(stage);
    const std::string package_name = job["packageName"].get<std::string>();
    const std::string package = staged(stage, package_name);
    // Only a partial package of this very job is resumed.
    const nlohmann::json &partial = member(job, "partialFile");
    const bool resuming = partial.is_string() && partial.get_ref<const std::string &>() == package;
    const std::string parked = std::string(FOTA_STAGE) + "/" + id + ".partial";

    // The stage itself: the machine application makes it at its start; made here when missing.
    struct stat info {};
    if (lstat(boardroot_Path(FOTA_STAGE).c_str(), &info) != 0) {
        mkdir(boardroot_Path(FOTA_STAGE).c_str(), 0700);
    }

    if (resuming) {
        std::rename(boardroot_Path(package).c_str(), boardroot_Path(parked).c_str());
        log_Syslog(LOG_DEBUG, "APPSTATE: fota move file out: %s", (package + " -> " + parked).c_str());
    }

    std::error_code error;
    std::uintmax_t removed = std::filesystem::remove_all(host_stage, error);
    if (error) {
        removed = 0;
    }
    log_Syslog(LOG_DEBUG, "fota: Removed <%d> files from fota stage.", static_cast<int>(removed));
    report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_RM_STAGE, observer,
                  " " + std::to_string(removed) + " files.", "");

    if (lstat(host_stage.c_str(), &info) == 0) {
        log_Syslog(LOG_ERR, "fota: Fota stage <%s> exists but should have been removed!", stage.c_str());
        report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_STAGE_NOT_CLEAR, observer, "<" + stage + ">", "");
    } else if (mkdir(host_stage.c_str(), 0700) == 0) {
        log_Syslog(LOG_DEBUG, "fota: Created fota staging directory <%s>.", stage.c_str());
        report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_MK_STAGE, observer, "<" + stage + ">", "");
    } else {
        log_Syslog(LOG_ERR, "fota: Failed to created fota staging directory <%s>!", stage.c_str());
        report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_MK_STAGE_FAIL, observer, "<" + stage + ">", "");
    }

    if (resuming) {
        // Only a plain file of ours, linked once, goes back into the job's folder.
        struct stat parked_info {};
        if (lstat(boardroot_Path(parked).c_str(), &parked_info) == 0 && S_ISREG(parked_info.st_mode) &&
            parked_info.st_uid == geteuid() && parked_info.st_nlink == 1) {
            std::rename(boardroot_Path(parked).c_str(), boardroot_Path(package).c_str());
        } else {
            std::remove(boardroot_Path(parked).c_str());
        }
        log_Syslog(LOG_DEBUG, "APPSTATE: fota move file back in: %s", (parked + " -> " + package).c_str());
    }
    remove_other_jobs(id);
}

int Device_FOTA::remove_other_jobs(const std::string &own_id)
{
    // The machine application's image list says which images still wait for a file or take one;
    // without it nothing is removed.
    std::string text;
    if (images_reader == nullptr || images_reader->read(text) != 0) {
        return -1;
    }
    nlohmann::json images = nlohmann::json::parse(text, nullptr, false);
    if (!images.is_array()) {
        return -1;
    }
    std::set<std::string> busy;
    for (const nlohmann::json &image : images) {
        const nlohmann::json &name = member(image, "name");
        const nlohmann::json &status = member(image, "status");
        if (name.is_string() && status.is_string() && (status == "queued" || status == "applying")) {
            busy.insert(name.get<std::string>());
        }
    }
    std::vector<std::string> jobs;
    DIR *listing = opendir(boardroot_Path(FOTA_STAGE).c_str());
    if (listing == nullptr) {
        return 0;
    }
    // A job is known by its folder, its record of hand-overs or its parked package: whichever of
    // them an end or a restart left.
    std::set<std::string> found;
    while (const dirent *entry = readdir(listing)) {
        std::string name = entry->d_name;
        for (const char *suffix : {".images", ".partial"}) {
            const size_t length = std::strlen(suffix);
            if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0) {
                name.erase(name.size() - length);
                break;
            }
        }
        if (is_job_id(name) && name != own_id) {
            found.insert(name);
        }
    }
    closedir(listing);
    jobs.assign(found.begin(), found.end());
    int kept = 0;
    for (const std::string &id : jobs) {
        std::ifstream record(boardroot_Path(hand_over_record(id)));
        std::string module;
        bool keep = false;
        while (std::getline(record, module)) {
            keep = keep || busy.count(module) != 0;
        }
        if (keep) {
            ++kept;
            continue;
        }
        std::error_code error;
        std::filesystem::remove_all(boardroot_Path(std::string(FOTA_STAGE) + "/" + id), error);
        remove_board_file(hand_over_record(id));
        remove_board_file(std::string(FOTA_STAGE) + "/" + id + ".partial");
        log_Syslog(LOG_INFO, "fota: Removed what job <%s> left in the stage", id.c_str());
    }
    return kept;
}

bool Device_FOTA::record_hand_over(const std::string &job_id, const std::string &module)
{
    // Written before the hand-over and synced: a file that the machine application may have
    // queued is never taken for one nobody waits for.
    std::string path = boardroot_Path(hand_over_record(job_id));
    FILE *file = std::fopen(path.c_str(), "ae");
    if (file == nullptr) {
        return false;
    }
    bool written = std::fprintf(file, "%s\n", module.c_str()) > 0 && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    return std::fclose(file) == 0 && written;
}

void Device_FOTA::clean_up_job(const nlohmann::json &job, const std::vector<std::string> &handed_over)
{
    const std::string host_stage = boardroot_Path(fota_job_stage(job));
    if (handed_over.empty()) {
        std::error_code error;
        std::filesystem::remove_all(host_stage, error);
        remove_board_file(hand_over_record(fota_job_id(job)));
        return;
    }
    // Files already handed over stay: the machine application has them queued.
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(host_stage, error)) {
        const std::string name = entry.path().filename().string();
        if (std::find(handed_over.begin(), handed_over.end(), name) == handed_over.end()) {
            std::filesystem::remove_all(entry.path(), error);
        }
    }
}

bool Device_FOTA::finished_already(const std::string &job_id, std::string *status)
{
    if (!finished_loaded) {
        finished_loaded = true;
        std::string stored;
        if (state != nullptr && state->get(FOTA_DONE_KEY, stored) == 0) {
            const nlohmann::json list = nlohmann::json::parse(stored, nullptr, false);
            if (list.is_array()) {
                finished_jobs = list;
            }
        }
    }
    for (const nlohmann::json &entry : finished_jobs) {
        if (entry.is_object() && entry.value("id", "") == job_id) {
            *status = entry.value("status", "");
            return true;
        }
    }
    return false;
}

void Device_FOTA::record_finished(const std::string &job_id)
{
    const std::string status = status_doc.is_object() ? status_doc.value("Status", "") : "";
    if (status.empty() || status == fota_status_name(FOTA_STATUS_IN_PROGRESS) ||
        status == fota_status_name(FOTA_STATUS_CHECKING)) {
        return;
    }
    finished_jobs.push_back({{"id", job_id}, {"status", status}});
    while (finished_jobs.size() > FOTA_FINISHED_KEPT) {
        finished_jobs.erase(finished_jobs.begin());
    }
    if (state != nullptr) {
        state->set(FOTA_DONE_KEY, finished_jobs.dump());
    }
}

void Device_FOTA::discard_stored_job(Observer_Iface *observer)
{
    std::string stored;
    if (state == nullptr || state->get(FOTA_STATE_KEY, stored) != 0) {
        return;
    }
    const nlohmann::json saved = nlohmann::json::parse(stored, nullptr, false);
    if (!saved.is_object() || !saved.contains("doc") || !saved["doc"].is_object()) {
        return;
    }
    const std::string job_id = fota_job_id(saved["doc"]);
    std::lock_guard<std::mutex> guard(run_mutex);
    std::string status;
    if (finished_already(job_id, &status)) {
        // Handed over again after it ended: its end stands.
        return;
    }
    log_Syslog(LOG_ERR, "fota: Job <%s> discarded at a quick restart", job_id.c_str());
    reset_status(observer);
    report_status(FOTA_STATUS_FAILED, FOTA_STATUS_DETAIL_DISCARDED_AT_RESTART, observer, "", "");
    record_finished(job_id);
}

void Device_FOTA::run_job(const std::string &job_text, Observer_Iface *observer)
{
    // A job is known by its document: one that ended is not run again, whoever hands it over (the
    // full twin at every connect carries the last job still).
    const nlohmann::json parsed = nlohmann::json::parse(job_text, nullptr, false);
    const std::string job_id = parsed.is_object() ? fota_job_id(parsed) : "";
    std::string status;
    if (!job_id.empty() && finished_already(job_id, &status)) {
        log_Syslog(LOG_INFO, "fota: Job <%s> ended already <%s>, not run again", job_id.c_str(), status.c_str());
        forget_job();
        return;
    }
    job_checked = false;
    run_job_steps(job_text, observer);
    if (!job_checked) {
        // Nothing to resume of a document that failed its checks.
        forget_job();
    }
    // A document that fails its checks fails them again, without a step to repeat: only jobs
    // that got past them are recorded.
    if (!job_id.empty() && job_checked) {
        record_finished(job_id);
    }
}

void Device_FOTA::run_job_steps(const std::string &job_text, Observer_Iface *observer)
{
    log_Syslog(LOG_INFO, "fota: Checking document for jobId <%s>, doc <%s>", FOTA_JOB_ID,
               fota_cut_queries(job_text).c_str());
    reset_status(observer);
    report_status(FOTA_STATUS_CHECKING, FOTA_STATUS_DETAIL_CHECK_DOC, observer,
                  std::string("jobId <") + FOTA_JOB_ID + ">", job_text);

    nlohmann::json job;
    try {
        job = nlohmann::json::parse(job_text);
    } catch (const nlohmann::json::exception &e) {
        log_Syslog(LOG_ERR, "fota: Exception when trying to parse job document <%s>. Id: %d, At byte: %lu, Message: %s",
                   fota_cut_queries(job_text).c_str(), e.id, static_cast<unsigned long>(json_error_byte(e)), e.what());
        report_status(FOTA_STATUS_FAILED, FOTA_STATUS_DETAIL_PARSE_FAIL, observer,
                      "Id: " + std::to_string(e.id) + ", At byte: " + std::to_string(json_error_byte(e)) +
                          ", Message: " + e.what(),
                      "");
        return;
    }
    if (!check_document(job, observer)) {
        return;
    }
    job_checked = true;

    log_Syslog(LOG_INFO, "fota: Starting fota install.");
    report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_START_INSTALL, observer, "", "");

    prepare_stage(job, observer);
    const std::string stage = fota_job_stage(job);
    const std::string job_id = fota_job_id(job);
    std::vector<std::string> handed_over; // the files the machine application took
    auto full_clean_up = [&] {
        clean_up_job(job, handed_over);
        forget_job();
    };
    if (!stage_is_private(FOTA_STAGE) || !stage_is_private(stage)) {
        // Nothing is staged in a folder that others may write or that is not there.
        log_Syslog(LOG_ERR, "fota: Fota stage <%s> is not a folder of the agent alone.", stage.c_str());
        report_status(FOTA_STATUS_FAILED, FOTA_STATUS_DETAIL_MK_STAGE_FAIL, observer, "<" + stage + ">", "");
        forget_job();
        return;
    }

    log_Syslog(LOG_DEBUG, "fota: Starting payload and cert downloads");
    report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_DOWNLOAD, observer, "", "");
    if (download(stage, job, observer, "cert") != 0 || download(stage, job, observer, "package") != 0) {
        log_Syslog(LOG_ERR, "fota: Failed to download FOTA package files.");
        report_status(FOTA_STATUS_FAILED, FOTA_STATUS_DETAIL_DOWNLOAD_FAILED, observer, "", "");
        full_clean_up();
        return;
    }

    const std::string package = staged(stage, job["packageName"].get<std::string>());
    const std::string cert = staged(stage, job["certName"].get<std::string>());
    if (verify_signature(package, cert, job["signature"]["presign"]["signature"].get<std::string>(), observer) != 0) {
        log_Syslog(LOG_ERR, "fota: Signature verification for FOTA package failed.");
        report_status(FOTA_STATUS_FAILED, FOTA_STATUS_DETAIL_PKG_SIGNATURE_FAILED, observer, "", "");
        full_clean_up();
        return;
    }

    if (unzip_package(observer, package) != 0) {
        log_Syslog(LOG_ERR, "fota: Uncompressing FOTA package failed.");
        report_status(FOTA_STATUS_FAILED, FOTA_STATUS_DETAIL_UNZIP_PKG_FAILED, observer, "", "");
        full_clean_up();
        return;
    }

    const std::vector<const nlohmann::json *> entries = file_entries(job);
    for (const nlohmann::json *entry : entries) {
        const nlohmann::json &name = member(*entry, "fileName");
        const nlohmann::json &value = member(member(member(*entry, "checksum"), "inline"), "value");
        if (!single_file_name(name) || !value.is_string()) {
            log_Syslog(LOG_ERR, "fota: Invalid Fota package files array");
            report_status(FOTA_STATUS_FAILED, FOTA_STATUS_DETAIL_INVALID_FILES_ARRAY, observer, "", "");
            full_clean_up();
            return;
        }
        const std::string file_name = name.get<std::string>();
        log_Syslog(LOG_DEBUG, "fota: Verifying hash for <%s>, hash <%s>", file_name.c_str(),
                   value.get_ref<const std::string &>().c_str());
        if (verify_file_hash(staged(stage, file_name), value.get<std::string>(), observer) != 0) {
            log_Syslog(LOG_ERR, "fota: Hash verification for <%s> failed.", file_name.c_str());
            report_status(FOTA_STATUS_FAILED, FOTA_STATUS_DETAIL_VERIFY_FILE_HASH_FAILED, observer,
                          "<" + file_name + ">", "");
            full_clean_up();
            return;
        }
    }

    // Every module name is checked before the first hand-over, so a bad one hands over nothing.
    for (const nlohmann::json *entry : entries) {
        if (!image_module_name(member(*entry, "imageModule"))) {
            const std::string file_name = file_name_of(*entry);
            log_Syslog(LOG_ERR, "fota: Image name not found for <%s>.", file_name.c_str());
            report_status(FOTA_STATUS_FAILED, FOTA_STATUS_DETAIL_IMAGE_NAME_MISSING, observer, "<" + file_name + ">",
                          "");
            full_clean_up();
            return;
        }
    }
    for (const nlohmann::json *entry : entries) {
        const std::string image_path = "/images/" + (*entry)["imageModule"].get<std::string>();
        log_Syslog(LOG_DEBUG, "fota: Inform step.");
        report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_START_INFORM, observer, "", "");
        if (!record_hand_over(job_id, (*entry)["imageModule"].get<std::string>()) ||
            inform(image_path, staged(stage, file_name_of(*entry)), observer) != 0) {
            log_Syslog(LOG_ERR, "fota: Inform for image <%s> failed.", image_path.c_str());
            report_status(FOTA_STATUS_FAILED, FOTA_STATUS_DETAIL_INFORM_FAILED, observer, "<" + image_path + ">", "");
            full_clean_up();
            return;
        }
        handed_over.push_back(file_name_of(*entry));
    }

    log_Syslog(LOG_DEBUG, "fota: Done with inform.");
    report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_COMPLETED_INFORM, observer, "", "");
    // Only what the machine application took stays, until it is done with it (sweep_stage); gone
    // before the job is reported complete.
    clean_up_job(job, handed_over);
    log_Syslog(LOG_INFO, "fota: Complete.");
    report_status(FOTA_STATUS_SUCCESS, FOTA_STATUS_DETAIL_FOTA_COMPLETE, observer, "", "");
    forget_job();
}
