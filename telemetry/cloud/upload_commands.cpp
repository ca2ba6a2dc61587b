// The upload commands of Cmd_Topic: UPLOAD_LOG, UPLOAD_HISTOGRAMS and UPLOAD_EVENTS_OOB.
//
// Each sends one zip archive to the cloud file share whose pre-signed directory address the command
// carries. A handler run never uploads: the first run prepares the archive on the command worker
// (the log lines of a time window, or the machine application's histograms or events as compact
// JSON, compressed by zip_writer) and records its path in the message under ".workerThread"
// ."filePrepared"; a run that finds the archive ready and no result waiting starts the upload
// thread when the agent's one upload slot is free, and answers WAIT. The upload thread stores its
// result in its kind's cell and frees the slot; the next run of the command that started it (by
// UUID) deletes the archive and answers SUCCESS or FAILURE. Another command of the same kind waits
// until the owner has taken its result.
//
// Files: the archives and the temporary files live in the agent's own folder (/tmp/corvatel), the
// temporary files are made exclusively with mode 0600 and deleted before the run ends. A
// "filePrepared" path is used only when it names an archive of this kind in that folder, so a
// tampered stored queue cannot make the agent upload or delete another file.
//
// Threads: the handlers on the command worker; upload_worker on its own detached thread, which
// touches only its copies of the address and path, and the slot, its result cell and the stop flag
// through its share of the Upload_Cells. A Cmd_Topic that ends during an upload sets the flag,
// which ends the thread's own transfer, and waits a bounded time for the thread; whatever the
// thread still does after that wait touches only its share.
#include "azure_cloud.h"
#include "command_frame.h"
#include "command_table.h"
#include "json_error.h"

#include "agent_folder.h"
#include "archiver.h"
#include "boardroot.h"
#include "clock.h"
#include "command_response.h"
#include "compress_file_interactor.h"
#include "curl_data_transfer.h"
#include "deflate_file.h"
#include "exp_backoff.h"
#include "file_read.h"
#include "linux_fs_file.h"
#include "log.h"
#include "log_archive_interactor.h"
#include "machine_service.h"
#include "status_vocabulary.h"
#include "ws_images.h"
#include "ws_parameters.h"
#include "zip_writer.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <strings.h>
#include <syslog.h>
#include <system_error>
#include <thread>
#include <unistd.h>

enum Upload_Content { UPLOAD_CONTENT_LOG, UPLOAD_CONTENT_HISTOGRAMS, UPLOAD_CONTENT_EVENTS };

// What differs between the three upload commands: their log lines, archive stem, UUID member and
// result cell.
struct Upload_Kind {
    Upload_Content content;
    const char *stem;
    std::string Cmd_Topic::*owner;
    std::atomic<int32_t> Upload_Cells::*result;
    const char *parse_failure;
    const char *launched;
    const char *no_lock;
    const char *success;
    const char *failure;
    const char *mismatch;
    const char *response;
    const char *compressed;
    const char *compression_failed;
};

namespace {

const Upload_Kind LOG_KIND = {
    UPLOAD_CONTENT_LOG,
    "log",
    &Cmd_Topic::log_upload_uuid,
    &Upload_Cells::log,
    "Exception when trying to parse upload log command payload <%s>. Id: %d, At byte: %lu, Message: %s",
    "Log command launched thread. Waiting.",
    "Log command cant get thread lock. Waiting.",
    "Compressed log uploaded successfully.",
    "Compressed log upload failed <%d>",
    "Log command thread finished, but current command doesn't match uuid. Wait.",
    "Log response payload <%s>",
    "Log compressed successfully.",
    "Log compression failed <%d>",
};

const Upload_Kind HISTOGRAMS_KIND = {
    UPLOAD_CONTENT_HISTOGRAMS,
    "histodata",
    &Cmd_Topic::histograms_upload_uuid,
    &Upload_Cells::histograms,
    "Exception when trying to parse upload histogram command payload <%s>. Id: %d, At byte: %lu, Message: %s",
    "Histogram command launched thread. Waiting.",
    "Histo command cant get thread lock. Waiting.",
    "Histograms uploaded successfully.",
    "Compressed histograms upload failed <%d>",
    "Histogram upload command thread finished, but current command doesn't match uuid. Wait.",
    "Histogram response payload <%s>",
    "Histogram compressed successfully.",
    "Histogram compression failed <%d>",
};

const Upload_Kind EVENTS_KIND = {
    UPLOAD_CONTENT_EVENTS,
    "events",
    &Cmd_Topic::events_upload_uuid,
    &Upload_Cells::events,
    "Exception when trying to parse upload events command payload <%s>. Id: %d, At byte: %lu, Message: %s",
    "Event zip command launched thread. Waiting.",
    "Event zip command cant get thread lock. Waiting.",
    "Compressed events uploaded successfully.",
    "Compressed events upload failed <%d>",
    "Event upload command thread finished, but current command doesn't match uuid. Wait.",
    "Events zip response payload <%s>",
    "Event file compressed successfully.",
    "Event compression failed <%d>",
};

const char *const ISO8601_PATTERN = "^(-?(?:[1-9][0-9]*)?[0-9]{4})-(1[0-2]|0[1-9])-(3[01]|0[1-9]|[12][0-9])T(2[0-3]|"
                                    "[01][0-9]):([0-5][0-9]):([0-5][0-9])(\\.[0-9]+)?(Z)?$";

// The events go into the archive under this name (the file is made afresh, exclusively).
const char *const EVENTS_FILE = "events.json";

std::string compact(const nlohmann::json &value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The string member name of an object, when it is one.
bool string_member(const nlohmann::json &object, const char *name, std::string &out)
{
    if (!object.is_object()) {
        return false;
    }
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        return false;
    }
    out = found->get<std::string>();
    return true;
}

bool file_exists(const std::string &board_path)
{
    struct stat info{};
    return stat(boardroot_Path(board_path).c_str(), &info) == 0;
}

// An archive this agent prepares for the kind: directly in its folder, named by make_zip_name.
bool own_archive(const Upload_Kind &kind, const std::string &path)
{
    const std::string prefix = agent_folder_file(std::string(kind.stem) + "_");
    const std::string suffix = ".zip";
    if (path.size() <= prefix.size() + suffix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    for (size_t i = prefix.size(); i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') {
            return false;
        }
    }
    return path.find("..", prefix.size()) == std::string::npos;
}

// A new empty file from a name template ending in "XXXXXX" in the agent's folder, mode 0600: its
// descriptor and board path, or -1 with errno set.
int make_temp_file(const std::string &name_template, std::string &board_path)
{
    board_path = agent_folder_file(name_template);
    if (agent_folder_ready() != 0) {
        errno = EACCES;
        return -1;
    }
    std::string host_path = boardroot_Path(board_path);
    std::vector<char> buffer(host_path.begin(), host_path.end());
    buffer.push_back('\0');
    const int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd >= 0) {
        board_path.replace(board_path.size() - 6, 6, buffer.data() + host_path.size() - 6, 6);
    }
    return fd;
}

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string temp_failure_text(const std::string &name_template, int fd, const std::string &error)
{
    return "File <" + name_template + ">, fd resp <" + std::to_string(fd) + ">, <" + error + ">";
}

} // namespace

std::string Cmd_Topic::make_zip_name(const std::string &stem, const std::string &unique)
{
    std::string serial;
    if (params_reader != nullptr) {
        params_reader->set_path("/data/General/Serial");
        params_reader->read(serial);
    }
    for (char &c : serial) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    const time_t now = static_cast<time_t>(clock_Realtime_s());
    std::tm local{};
    localtime_r(&now, &local);
    // strftime's "%b" follows LC_TIME, which the agent never sets: the POSIX month names.
    char stamp[64] = "";
    strftime(stamp, sizeof stamp, "%b_%d_%Y_%H_%M_%S", &local);
    return agent_folder_file(stem + "_" + serial + "_" + stamp + "_" + unique + ".zip");
}

int Cmd_Topic::remove_temp_file(const std::string &path)
{
    const std::string local = boardroot_Path(path);
    if (access(local.c_str(), R_OK) != 0) {
        return 1;
    }
    if (unlink(local.c_str()) != 0) {
        log_Syslog(LOG_WARNING, "Failed to delete temporary log archive with name: %s", path.c_str());
        return 0;
    }
    return 1;
}

void Cmd_Topic::upload_worker(Azure_File_Service *service, std::string url, std::string archive,
                              std::shared_ptr<Upload_Cells> cells, std::atomic<int32_t> Upload_Cells::*result)
{
    std::string response;
    int code;
    if (service != nullptr) {
        code = service->upload_log(url, response, archive);
    } else {
        Curl_Data_Transfer transfer;
        transfer.stop_when(&cells->stop);
        code = transfer.upload_log(url, response, archive);
    }
    ((*cells).*result).store(code);
    cells->slot.release();
}

Cmd_Topic::~Cmd_Topic()
{
    upload_cells->stop.store(true);
    if (!upload_cells->slot.wait_free(upload_stop_wait_ms)) {
        log_Syslog(LOG_ERR, "The upload thread has not ended within %d ms", upload_stop_wait_ms);
    }
}

std::string Cmd_Topic::upload_log(std::string &message, Observer_Iface *, Observable_Iface *)
{
    return run_upload(LOG_KIND, message);
}

std::string Cmd_Topic::upload_histograms(std::string &message, Observer_Iface *, Observable_Iface *)
{
    return run_upload(HISTOGRAMS_KIND, message);
}

std::string Cmd_Topic::upload_events_oob(std::string &message, Observer_Iface *, Observable_Iface *)
{
    return run_upload(EVENTS_KIND, message);
}

namespace {

// What one run of an upload handler works with.
struct Upload_Run {
    Cmd_Topic *topic;
    const Upload_Kind &kind;
    const std::string &message;
    std::string uuid;
    std::string reply;

    std::string respond(int status, int detail, const std::string &text)
    {
        reply = make_command_response(topic->timestamp, status, detail, text, uuid);
        return reply;
    }
};

// Compresses source into the archive and deletes source; 0, or -1 with the failure reply (the
// archive deleted as far as it exists).
int compress_into(Upload_Run &run, const std::string &source, const std::string &archive)
{
    zip_writer writer;
    Deflate_File deflate(&writer);
    Compress_File_Interactor compressor(source, archive, &deflate);
    const int rc = compressor.compress();
    unlink(boardroot_Path(source).c_str());
    if (rc != 0) {
        Cmd_Topic::remove_temp_file(archive);
        log_Syslog(LOG_ERR, run.kind.compression_failed, rc);
        run.respond(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_COMPRESSION_FAILED, std::to_string(rc));
        return -1;
    }
    return 0;
}

int prepare_log(Upload_Run &run, const std::string &start, const std::string &end, std::string &archive)
{
    archive = run.topic->make_zip_name(run.kind.stem, run.uuid);
    std::string temp;
    const int fd = make_temp_file("Log-XXXXXX", temp);
    if (fd < 0) {
        const std::string error = std::strerror(errno);
        log_Syslog(LOG_ERR, "Failed to create temp log file <%s>, with fd resp <%d>, <%s>", temp.c_str(), fd,
                   error.c_str());
        run.respond(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_TEMP_LOG_FAIL_CREATE,
                    temp_failure_text(temp, fd, error));
        return -1;
    }
    log_Syslog(LOG_DEBUG, "Created temp log file <%s>, <%s>", temp.c_str(), std::strerror(errno));
    close(fd);

    Linux_FS_File logs(run.topic->log_dir);
    File_Read reader(&logs);
    Linux_FS_File output("");
    Archiver archiver(&output);
    Log_Archive_Interactor filter(run.topic->log_files, temp, &reader, &archiver, start, end);
    filter.run();
    return compress_into(run, temp, archive);
}

// Reads a resource of the machine application and parses it; 0, or -1 with the failure reply.
int read_resource(Upload_Run &run, Settings_Reader_Iface *reader, const char *name, nlohmann::json &value)
{
    std::string text;
    if (reader == nullptr || reader->read(text) != 0) {
        log_Syslog(LOG_ERR, "Failed to get %s resource <%s>", name, text.c_str());
        run.respond(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_HISTOGRAM_FAIL_RETRIEVE, "");
        return -1;
    }
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &error) {
        log_Syslog(LOG_ERR, "Exception when trying to parse %s <%s>. Id: %d, At byte: %lu, Message: %s", name,
                   text.c_str(), error.id, static_cast<unsigned long>(json_error_byte(error)), error.what());
        run.respond(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_HISTOGRAM_PARSE_FAIL,
                    "Command payload <" + run.message + ">. Id: " + std::to_string(error.id) +
                        ", At byte: " + std::to_string(json_error_byte(error)) + ", Message: " + error.what());
        return -1;
    }
    return 0;
}

int prepare_histograms(Upload_Run &run, std::string &archive)
{
    nlohmann::json histograms;
    if (read_resource(run, run.topic->histograms_reader, "histograms", histograms) != 0) {
        return -1;
    }
    std::string temp;
    const int fd = make_temp_file("Histo-XXXXXX", temp);
    if (fd < 0) {
        const std::string error = std::strerror(errno);
        log_Syslog(LOG_ERR, "Failed to create temp file <%s>, with fd resp <%d>, <%s>", temp.c_str(), fd,
                   error.c_str());
        run.respond(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_TEMP_LOG_FAIL_CREATE,
                    temp_failure_text(temp, fd, error));
        return -1;
    }
    log_Syslog(LOG_DEBUG, "Created temp file <%s>, <%s>", temp.c_str(), std::strerror(errno));
    // A short file would upload as if it were the histograms, which are then reset.
    bool written = write_all(fd, compact(histograms));
    int saved = errno;
    if (close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written) {
        const std::string error = std::strerror(saved);
        unlink(boardroot_Path(temp).c_str());
        log_Syslog(LOG_ERR, "Failed to write temp file <%s>, <%s>", temp.c_str(), error.c_str());
        run.respond(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_TEMP_LOG_FAIL_CREATE,
                    temp_failure_text(temp, fd, error));
        return -1;
    }
    archive = run.topic->make_zip_name(run.kind.stem, run.uuid);
    return compress_into(run, temp, archive);
}

int prepare_events(Upload_Run &run, std::string &archive)
{
    archive = run.topic->make_zip_name(run.kind.stem, run.uuid);
    nlohmann::json events;
    if (read_resource(run, run.topic->events_reader, "events", events) != 0) {
        return -1;
    }
    const std::string temp = agent_folder_file(EVENTS_FILE);
    if (agent_folder_write(EVENTS_FILE, compact(events)) != 0) {
        agent_folder_remove(EVENTS_FILE);
        run.respond(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_TEMP_LOG_FAIL_CREATE, "File <" + temp + ">");
        return -1;
    }
    return compress_into(run, temp, archive);
}

} // namespace

std::string Cmd_Topic::run_upload(const Upload_Kind &kind, std::string &message)
{
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(message);
    } catch (const nlohmann::json::exception &error) {
        log_Syslog(LOG_ERR, kind.parse_failure, Azure_Cloud::without_url_queries(message).c_str(), error.id,
                   static_cast<unsigned long>(json_error_byte(error)), error.what());
        return make_command_response(timestamp, COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_PARSE_FAIL,
                                     "Command payload <" + message + ">. Id: " + std::to_string(error.id) +
                                         ", At byte: " + std::to_string(json_error_byte(error)) + ", Message: " + error.what(),
                                     "");
    }
    Upload_Run run{this, kind, message, command_frame_uuid(document), ""};

    std::string url;
    const auto destination = document.is_object() ? document.find("uploadDestination") : document.end();
    if (!document.is_object() || destination == document.end() || !string_member(*destination, "presign", url)) {
        return run.respond(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_NO_UPLOAD_DEST, "");
    }
    // The query holds the signature.
    log_Syslog(LOG_DEBUG, "Upload url <%s>", url.substr(0, url.find('?')).c_str());
    // The cloud's shares are reached over HTTPS alone; any other scheme could name a file of the
    // board or a host in the clear.
    if (strncasecmp(url.c_str(), "https://", 8) != 0) {
        log_Syslog(LOG_ERR, "Upload url <%s> is not an https address", url.substr(0, url.find('?')).c_str());
        return run.respond(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_NO_UPLOAD_DEST, "Not an https address.");
    }

    std::string start = "1970-01-01T00:00:00Z";
    std::string end = "9999-01-01T00:00:00Z";
    if (kind.content == UPLOAD_CONTENT_LOG) {
        // Never destroyed: the agent's threads may still use it while the program exits.
        static const std::regex &iso8601 = *new std::regex(ISO8601_PATTERN);
        const auto parameters = document.find("parameters");
        if (parameters != document.end() && parameters->is_array()) {
            for (const nlohmann::json &element : *parameters) {
                std::string value;
                if (string_member(element, "start", value)) {
                    if (!std::regex_match(value, iso8601)) {
                        log_Syslog(LOG_ERR, "Log send start param <%s> failed iso8601 regex check <%s>",
                                   value.c_str(), ISO8601_PATTERN);
                        return run.respond(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_PARAM_START_FAIL_REGEX, "");
                    }
                    start = value;
                }
                if (string_member(element, "end", value)) {
                    if (!std::regex_match(value, iso8601)) {
                        log_Syslog(LOG_ERR, "Log send end param <%s> failed iso8601 regex check <%s>", value.c_str(),
                                   ISO8601_PATTERN);
                        return run.respond(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_PARAM_END_FAIL_REGEX, "");
                    }
                    end = value;
                }
            }
        }
    }

    std::string archive;
    bool prepared = false;
    const auto progress = document.find(".workerThread");
    std::string recorded;
    if (progress != document.end() && string_member(*progress, "filePrepared", recorded)) {
        if (own_archive(kind, recorded)) {
            archive = recorded;
            prepared = file_exists(archive);
        } else {
            log_Syslog(LOG_ERR, "Prepared file <%s> is not an archive of this command kind; preparing anew",
                       recorded.c_str());
        }
    }
    if (!prepared) {
        int rc;
        switch (kind.content) {
        case UPLOAD_CONTENT_LOG:
            rc = prepare_log(run, start, end, archive);
            break;
        case UPLOAD_CONTENT_HISTOGRAMS:
            rc = prepare_histograms(run, archive);
            break;
        default:
            rc = prepare_events(run, archive);
            break;
        }
        if (rc != 0) {
            return run.reply;
        }
        document[".workerThread"] = nlohmann::json{{"filePrepared", archive}};
        message = compact(document);
        log_Syslog(LOG_INFO, "%s", kind.compressed);
    }

    std::atomic<int32_t> &cell = (*upload_cells).*kind.result;
    std::string &owner = this->*kind.owner;
    const int32_t value = cell.load();
    if (value == -99) {
        if (upload_mutex.try_take()) {
            try {
                std::thread(upload_worker, file_service, url, archive, upload_cells, kind.result).detach();
                log_Syslog(LOG_DEBUG, "%s", kind.launched);
                owner = run.uuid;
            } catch (const std::system_error &error) {
                upload_mutex.release();
                log_Syslog(LOG_ERR, "Upload thread not started <%s>", error.what());
            }
        } else {
            log_Syslog(LOG_DEBUG, "%s", kind.no_lock);
        }
        run.respond(COMMAND_STATUS_WAIT, COMMAND_STATUS_DETAIL_NONE, "");
    } else if (owner != run.uuid) {
        // The result is another command's: it alone answers it and deletes its archive.
        log_Syslog(LOG_DEBUG, "%s", kind.mismatch);
        run.respond(COMMAND_STATUS_WAIT, COMMAND_STATUS_DETAIL_NONE, "");
    } else if (value == 0) {
        remove_temp_file(archive);
        log_Syslog(LOG_INFO, "%s", kind.success);
        run.respond(COMMAND_STATUS_SUCCESS, COMMAND_STATUS_DETAIL_UPLOAD_SUCCEEDED,
                    archive.substr(archive.rfind('/') + 1));
        cell.store(-99);
        if (kind.content == UPLOAD_CONTENT_HISTOGRAMS) {
            std::string error;
            if (reset_writer == nullptr || reset_writer->write(error, "/histograms", "a") != 0) {
                log_Syslog(LOG_ERR, "Histogram reset command failed <%s>.", error.c_str());
            }
        }
    } else if (value == -1) {
        remove_temp_file(archive);
        log_Syslog(LOG_ERR, kind.failure, value);
        run.respond(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_UPLOAD_FAILED, "-1");
        cell.store(-99);
    } else {
        remove_temp_file(archive);
        cell.store(-99);
        log_Syslog(LOG_ERR, "Bad return value from thread <%d>", value);
        return run.respond(COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_BAD_THREAD_RESP,
                           " <" + std::to_string(value) + ">");
    }
    log_Syslog(LOG_DEBUG, kind.response, run.reply.c_str());
    return run.reply;
}
