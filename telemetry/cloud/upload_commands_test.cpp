// The upload commands run directly on a Cmd_Topic over a temporary board root: the hand-shake
// between the handler runs and the upload thread with a held fake transfer, the failures of the
// preparation, the archive names, and the refusal of a "filePrepared" that the agent did not make.
#include "command_table.h"

#include "agent_folder.h"
#include "clock.h"
#include "command_response.h"
#include "share_stub.h"
#include "status_vocabulary.h"
#include "testsupport.h"
#include "un_zip.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <mutex>

namespace {

const char *const STAMP = "2026-12-14T19:00:00.000Z";
const char *const UUID_A = "0a1b2c3d-0000-1111-2222-33334444aaaa";
const char *const UUID_B = "0a1b2c3d-0000-1111-2222-33334444bbbb";
const char *const UUID_H = "0a1b2c3d-0000-1111-2222-33334444cccc";
const char *const UUID_C = "0a1b2c3d-0000-1111-2222-33334444dddd";
const char *const UUID_D = "0a1b2c3d-0000-1111-2222-33334444eeee";
const char *const URL = "https://acct.file.core.windows.net/share/logs/?sv=1&sig=SECRET";

class Fixed_Time : public Current_Time_Iface {
public:
    std::string timestamp() override { return STAMP; }
};

// A reader that answers one text with one result, and remembers the path it was set to.
class Fixed_Reader : public Settings_Reader_Iface {
public:
    Fixed_Reader(int rc, std::string text) : rc(rc), text(std::move(text)) {}
    int read(std::string &out) override
    {
        out = text;
        return rc;
    }
    void set_path(const std::string &p) override { path = p; }

    int rc;
    std::string text;
    std::string path;
};

class Recording_Writer : public Settings_Writer_Iface {
public:
    int write(std::string &, const std::string &path, const std::string &value) override
    {
        writes.push_back(path + " " + value);
        return rc;
    }
    int rc = 0;
    std::vector<std::string> writes;
};

// A file share whose uploads hold until the test finishes them, one at a time, with a code.
class Held_Share : public Azure_File_Service {
public:
    int upload_log(const std::string &url, std::string &, const std::string &path) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        uploads.push_back(url + " " + path);
        const size_t mine = uploads.size();
        changed.notify_all();
        changed.wait(lock, [&] { return codes.size() >= mine; });
        return codes[mine - 1];
    }

    bool wait_uploads(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return uploads.size() >= count; });
    }

    void finish(int code)
    {
        std::lock_guard<std::mutex> guard(mutex);
        codes.push_back(code);
        changed.notify_all();
    }

    std::vector<std::string> started()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return uploads;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> uploads;
    std::vector<int> codes;
};

std::string upload_command(const std::string &name, const std::string &uuid,
                           const nlohmann::json &extra = nlohmann::json::object())
{
    nlohmann::json document = {{"command", name},
                               {"metadata", {{"message_UUID", uuid}}},
                               {"uploadDestination", {{"presign", URL}}}};
    document.update(extra);
    return document.dump();
}

std::string file_prepared(const std::string &message)
{
    const nlohmann::json document = nlohmann::json::parse(message);
    if (!document.contains(".workerThread")) {
        return "";
    }
    return document[".workerThread"].value("filePrepared", "");
}

// The one entry of an archive (a board path): its name and content.
std::pair<std::string, std::string> archive_entry(const std::string &archive)
{
    un_zip reader;
    std::vector<std::string> names;
    if (reader.list_entries(archive, names) != 1) {
        return {};
    }
    const int64_t size = reader.entry_size(names[0]);
    std::string content(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
    if (!content.empty()) {
        reader.read_entry(names[0], &content[0], static_cast<int>(content.size()));
    }
    return {names[0], content};
}

class Uploads : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *old = getenv("TZ");
        had_tz = old != nullptr;
        saved_tz = had_tz ? old : "";
        setenv("TZ", "EST5", 1);
        tzset();
        make_dirs(root.path("/mnt/media/log"));
        make_dirs(root.path("/tmp"));
        topic.params_reader = &serial;
        topic.histograms_reader = &histograms;
        topic.events_reader = &events;
        topic.reset_writer = &reset;
        topic.file_service = &share;
    }

    void TearDown() override
    {
        // Every upload thread ends before the topic does.
        for (int i = 0; i < 8 && !topic.upload_mutex.wait_free(0); ++i) {
            share.finish(0);
            topic.upload_mutex.wait_free(20000);
        }
        if (had_tz) {
            setenv("TZ", saved_tz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    std::string reply(int status, int detail, const std::string &text, const std::string &uuid)
    {
        return make_command_response(&timestamp, status, detail, text, uuid);
    }

    // Runs the handler of a command name on its message.
    std::string run(const std::string &name, std::string &message)
    {
        if (name == "UPLOAD_LOG") {
            return topic.upload_log(message, nullptr, nullptr);
        }
        if (name == "UPLOAD_HISTOGRAMS") {
            return topic.upload_histograms(message, nullptr, nullptr);
        }
        return topic.upload_events_oob(message, nullptr, nullptr);
    }

    // Lets the running upload end with the code and waits until its thread has freed the slot.
    void finish(int code)
    {
        share.finish(code);
        ASSERT_TRUE(topic.upload_mutex.wait_free(20000));
    }

    // The files left in the agent's folder.
    std::vector<std::string> folder_files()
    {
        std::vector<std::string> names;
        DIR *dir = opendir(root.path(agent_folder_path).c_str());
        if (dir == nullptr) {
            return names;
        }
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }

    TempBoardRoot root;
    bool had_tz = false;
    std::string saved_tz;
    Fixed_Time time;
    Timestamp_Holder timestamp{&time};
    Fixed_Reader serial{0, "SC2-4711"};
    Fixed_Reader histograms{0, "[{\"name\":\"Temperature\",\"data\":[1,2]}]"};
    Fixed_Reader events{0, "{\"RecordedEvents\":[{\"UUID\":\"e-1\"}]}"};
    Recording_Writer reset;
    Held_Share share;
    Cmd_Topic topic{&timestamp};
};

// Two log commands, a histogram command waiting for the slot, and the results answered only to
// the command that started the upload: a transfer code, a success with the histogram reset, -1.
TEST_F(Uploads, HandShakeAnswersEachResultToItsOwner)
{
    root.write("/mnt/media/log/kestrin.log", "2026-03-01T05:00:00.000 one line\n");
    std::map<char, std::pair<std::string, std::string>> commands = {
        {'A', {"UPLOAD_LOG", upload_command("UPLOAD_LOG", UUID_A)}},
        {'B', {"UPLOAD_LOG", upload_command("UPLOAD_LOG", UUID_B)}},
        {'H', {"UPLOAD_HISTOGRAMS", upload_command("UPLOAD_HISTOGRAMS", UUID_H)}},
        {'C', {"UPLOAD_LOG", upload_command("UPLOAD_LOG", UUID_C)}},
        {'D', {"UPLOAD_LOG", upload_command("UPLOAD_LOG", UUID_D)}},
    };
    const std::map<char, std::string> uuids = {{'A', UUID_A}, {'B', UUID_B}, {'H', UUID_H}, {'C', UUID_C},
                                               {'D', UUID_D}};
    std::map<char, std::string> archives;
    struct Step {
        const char *name;
        char who;        // the command that runs, or '!' to end the running upload with code
        int code;
        int status;
        int detail;
        const char *text; // "@" for the archive's file name
        const char *line; // a debug, info or error line of this run ("" for none)
    };
    const Step steps[] = {
        {"A prepares and starts its upload", 'A', 0, 2, 17, "", "Log command launched thread. Waiting."},
        {"B of the same kind finds the slot taken", 'B', 0, 2, 17, "", "Log command cant get thread lock. Waiting."},
        {"H of another kind finds the slot taken", 'H', 0, 2, 17, "", "Histo command cant get thread lock. Waiting."},
        {"A's upload ends with a transfer code", '!', 22, 0, 0, "", ""},
        {"B does not take A's code", 'B', 0, 2, 17, "",
         "Log command thread finished, but current command doesn't match uuid. Wait."},
        {"H takes the free slot", 'H', 0, 2, 17, "", "Histogram command launched thread. Waiting."},
        {"A takes its code", 'A', 0, -1, 12, " <22>", "Bad return value from thread <22>"},
        {"B waits while H uploads", 'B', 0, 2, 17, "", "Log command cant get thread lock. Waiting."},
        {"H's upload succeeds", '!', 0, 0, 0, "", ""},
        {"H answers success", 'H', 0, 0, 11, "@", "Histograms uploaded successfully."},
        {"B starts its upload at last", 'B', 0, 2, 17, "", "Log command launched thread. Waiting."},
        {"B's upload fails", '!', -1, 0, 0, "", ""},
        {"B answers the failure", 'B', 0, -1, 10, "-1", "Compressed log upload failed <-1>"},
        {"C starts an upload", 'C', 0, 2, 17, "", "Log command launched thread. Waiting."},
        {"D waits for the slot", 'D', 0, 2, 17, "", "Log command cant get thread lock. Waiting."},
        {"C's upload succeeds", '!', 0, 0, 0, "", ""},
        {"D does not take C's success", 'D', 0, 2, 17, "",
         "Log command thread finished, but current command doesn't match uuid. Wait."},
        {"C answers success", 'C', 0, 0, 11, "@", "Compressed log uploaded successfully."},
        {"D starts its upload", 'D', 0, 2, 17, "", "Log command launched thread. Waiting."},
        {"D's upload succeeds", '!', 0, 0, 0, "", ""},
        {"D answers success", 'D', 0, 0, 11, "@", "Compressed log uploaded successfully."},
    };
    size_t uploads = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        if (step.who == '!') {
            finish(step.code);
            continue;
        }
        LogCapture log;
        auto &command = commands[step.who];
        const std::string answer = run(command.first, command.second);
        if (archives[step.who].empty()) {
            archives[step.who] = file_prepared(command.second);
            EXPECT_TRUE(root.exists(archives[step.who]));
        }
        // Later runs reuse the archive the first one recorded.
        EXPECT_EQ(file_prepared(command.second), archives[step.who]);
        const std::string archive = archives[step.who];
        const std::string text = std::string(step.text) == "@" ? archive.substr(archive.rfind('/') + 1) : step.text;
        EXPECT_EQ(answer, reply(step.status, step.detail, text, uuids.at(step.who)));
        bool found = false;
        for (const std::string &line : log.texts()) {
            found = found || line == step.line;
        }
        EXPECT_TRUE(found) << step.line;
        if (std::string(step.line).find("launched") != std::string::npos) {
            ASSERT_TRUE(share.wait_uploads(++uploads));
            EXPECT_EQ(share.started().back(), std::string(URL) + " " + archive);
        }
        // An archive is deleted once its command has its answer, and only then.
        EXPECT_EQ(root.exists(archive), step.status == 2);
    }
    EXPECT_EQ(share.started().size(), 5u);
    EXPECT_EQ(reset.writes, std::vector<std::string>{"/histograms a"});
    EXPECT_EQ(topic.log_upload_result.load(), -99);
    EXPECT_EQ(topic.histograms_upload_result.load(), -99);
    // " <22>" after the detail text and ". ": two blanks before the '<'.
    EXPECT_NE(reply(-1, 12, " <22>", UUID_A).find("\"Bad return value from thread.  <22>\""), std::string::npos);
    EXPECT_TRUE(folder_files().empty());
}

TEST_F(Uploads, ArchiveNameCarriesSerialLocalTimeAndCommand)
{
    // 19:05:09 UTC on 4 March 2021 is 14:05:09 in EST5.
    ASSERT_EQ(clock_Set_Realtime_s(1614884709), 0);
    serial.text = "A-123";
    EXPECT_EQ(topic.make_zip_name("log", UUID_A),
              std::string("/tmp/corvatel/log_A_123_Mar_04_2021_14_05_09_") + UUID_A + ".zip");
    EXPECT_EQ(serial.path, "/data/General/Serial");
    serial.rc = -1;
    serial.text = "";
    EXPECT_EQ(topic.make_zip_name("events", "u"), "/tmp/corvatel/events__Mar_04_2021_14_05_09_u.zip");
}

TEST_F(Uploads, RemoveTempFile)
{
    root.write("/tmp/corvatel/log_x.zip", "zip");
    EXPECT_EQ(Cmd_Topic::remove_temp_file("/tmp/corvatel/log_x.zip"), 1);
    EXPECT_FALSE(root.exists("/tmp/corvatel/log_x.zip"));
    EXPECT_EQ(Cmd_Topic::remove_temp_file("/tmp/corvatel/never.zip"), 1);
    // A folder in its place cannot be unlinked.
    root.write("/tmp/corvatel/log_dir.zip/inside", "x");
    LogCapture log;
    EXPECT_EQ(Cmd_Topic::remove_temp_file("/tmp/corvatel/log_dir.zip"), 0);
    EXPECT_TRUE(
        log.contains(LOG_WARNING, "Failed to delete temporary log archive with name: /tmp/corvatel/log_dir.zip"));
}

// The log window's bounds from "parameters" (later elements override earlier ones), the lines of
// both log files in the window, in file order, and the temporary file gone.
TEST_F(Uploads, LogArchiveHoldsTheWindowsLines)
{
    root.write("/mnt/media/log/kestrin.log.1", "2021-02-28T18:59:59.000 before\n2021-02-28T19:00:00.000 first\n");
    root.write("/mnt/media/log/kestrin.log", "2021-03-01T18:59:59.000 last\nno time\n2021-03-01T19:00:01.000 after\n");
    std::string message = upload_command(
        "UPLOAD_LOG", UUID_A,
        {{"parameters",
          {{{"start", "2020-01-01T00:00:00Z"}}, {{"start", "2021-03-01T00:00:00Z"}, {"other", 5}},
           {{"end", "2021-03-02T00:00:00Z"}}, "not an object"}}});
    LogCapture log;
    EXPECT_EQ(topic.upload_log(message, nullptr, nullptr), reply(2, 17, "", UUID_A));
    // The address's query holds the signature: never logged.
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Upload url <https://acct.file.core.windows.net/share/logs/>"));
    for (const std::string &line : log.texts()) {
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    }
    const std::string archive = file_prepared(message);
    const auto entry = archive_entry(archive);
    EXPECT_EQ(entry.first.compare(0, 5, "/Log-"), 0) << entry.first;
    EXPECT_EQ(entry.second, "2021-02-28T19:00:00.000 first\r\n2021-03-01T18:59:59.000 last\r\n");
    EXPECT_EQ(folder_files(), std::vector<std::string>{archive.substr(archive.rfind('/') + 1)});
    finish(0);
}

TEST_F(Uploads, HistogramAndEventArchivesHoldCompactJson)
{
    histograms.text = "[ {\"name\" : \"Temperature\", \"data\": [1, 2]} ]";
    std::string histogram_message = upload_command("UPLOAD_HISTOGRAMS", UUID_H);
    EXPECT_EQ(topic.upload_histograms(histogram_message, nullptr, nullptr), reply(2, 17, "", UUID_H));
    const auto histogram_entry = archive_entry(file_prepared(histogram_message));
    EXPECT_EQ(histogram_entry.first.compare(0, 7, "/Histo-"), 0) << histogram_entry.first;
    EXPECT_EQ(histogram_entry.second, "[{\"data\":[1,2],\"name\":\"Temperature\"}]");
    finish(0);

    std::string events_message = upload_command("UPLOAD_EVENTS_OOB", UUID_B);
    EXPECT_EQ(topic.upload_events_oob(events_message, nullptr, nullptr), reply(2, 17, "", UUID_B));
    EXPECT_EQ(archive_entry(file_prepared(events_message)),
              std::make_pair(std::string("/events.json"), std::string("{\"RecordedEvents\":[{\"UUID\":\"e-1\"}]}")));
    EXPECT_FALSE(root.exists("/tmp/corvatel/events.json"));
    finish(0);
}

// Failures before any upload: each answered once, nothing left in the agent's folder.
TEST_F(Uploads, PreparationFailures)
{
    struct Row {
        const char *name;
        const char *command;
        std::string message;
        int reader_rc;
        const char *reader_text;
        int detail;
        std::string text;
        std::string uuid;
        std::string line;
    };
    nlohmann::json no_presign = nlohmann::json::parse(upload_command("UPLOAD_LOG", UUID_A));
    no_presign["uploadDestination"] = {{"url", URL}};
    nlohmann::json presign_number = no_presign;
    presign_number["uploadDestination"] = {{"presign", 5}};
    const Row rows[] = {
        {"message does not parse", "UPLOAD_LOG", "{\"command\":", 0, "", 4,
         "Command payload <{\"command\":>. Id: 101, At byte: 12, Message: [json.exception.parse_error.101]", "",
         "Exception when trying to parse upload log command payload <{\"command\":>. Id: 101, At byte: 12, Message: "},
        {"no presign", "UPLOAD_LOG", no_presign.dump(), 0, "", 5, "", UUID_A, ""},
        {"presign not a text", "UPLOAD_EVENTS_OOB", presign_number.dump(), 0, "", 5, "", UUID_A, ""},
        {"start month of one digit", "UPLOAD_LOG",
         upload_command("UPLOAD_LOG", UUID_A, {{"parameters", {{{"start", "2021-3-01T00:00:00Z"}}}}}), 0, "", 6, "",
         UUID_A, "Log send start param <2021-3-01T00:00:00Z> failed iso8601 regex check <"},
        {"end without seconds", "UPLOAD_LOG",
         upload_command("UPLOAD_LOG", UUID_A, {{"parameters", {{{"end", "2021-03-01T00:00Z"}}}}}), 0, "", 7, "",
         UUID_A, "Log send end param <2021-03-01T00:00Z> failed iso8601 regex check <"},
        {"histograms not read", "UPLOAD_HISTOGRAMS", upload_command("UPLOAD_HISTOGRAMS", UUID_H), -1, "WS down", 29,
         "", UUID_H, "Failed to get histograms resource <WS down>"},
        {"histograms not JSON", "UPLOAD_HISTOGRAMS", upload_command("UPLOAD_HISTOGRAMS", UUID_H), 0, "[1,", 28,
         "Command payload <" + upload_command("UPLOAD_HISTOGRAMS", UUID_H) +
             ">. Id: 101, At byte: 4, Message: [json.exception.parse_error.101]",
         UUID_H, "Exception when trying to parse histograms <[1,>. Id: 101, At byte: 4, Message: "},
        {"events not read", "UPLOAD_EVENTS_OOB", upload_command("UPLOAD_EVENTS_OOB", UUID_B), -1, "", 29, "", UUID_B,
         "Failed to get events resource <>"},
        {"events not JSON", "UPLOAD_EVENTS_OOB", upload_command("UPLOAD_EVENTS_OOB", UUID_B), 0, "{", 28, "", UUID_B,
         "Exception when trying to parse events <{>. Id: 101, At byte: 2, Message: "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        histograms.rc = events.rc = row.reader_rc;
        histograms.text = events.text = row.reader_text;
        std::string message = row.message;
        LogCapture log;
        const nlohmann::json answer = nlohmann::json::parse(run(row.command, message));
        EXPECT_EQ(answer["status"], "COMMAND_STATUS_FAILURE");
        EXPECT_EQ(answer["StatusDetailCode"], row.detail);
        const std::string text = answer["message"];
        if (!row.text.empty()) {
            const std::string prefix = command_status_detail_message(row.detail) + ". " + row.text;
            EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
        } else if (row.detail != 28) {
            EXPECT_EQ(text, command_status_detail_message(row.detail));
        }
        EXPECT_EQ(answer["metadata"]["message_UUID"], row.uuid.empty() ? nlohmann::json() : nlohmann::json(row.uuid));
        bool found = row.line.empty();
        for (const LogRecord &record : log.records()) {
            found = found || (record.priority == LOG_ERR && record.text.compare(0, row.line.size(), row.line) == 0);
        }
        EXPECT_TRUE(found) << row.line;
        EXPECT_EQ(message, row.message);
        EXPECT_TRUE(folder_files().empty());
        EXPECT_FALSE(topic.upload_mutex.taken());
    }
}

// A recorded "filePrepared" that is not an archive of the agent's for this kind is neither
// uploaded nor deleted: the command prepares its own archive.
TEST_F(Uploads, CraftedFilePreparedIsRefused)
{
    root.write("/mnt/data/corvatel_state.json", "{\"secret\":1}");
    root.write("/tmp/corvatel/histodata_x.zip", "another kind's");
    root.write("/mnt/media/log/kestrin.log", "2026-03-01T05:00:00.000 line\n");
    const char *const crafted[] = {
        "/mnt/data/corvatel_state.json",
        "/tmp/corvatel/../../mnt/data/corvatel_state.json",
        "/tmp/corvatel/log_../../../mnt/data/corvatel_state.json",
        "/tmp/corvatel/log_/../../../mnt/data/x.zip",
        "/tmp/corvatel/histodata_x.zip",
        "/tmp/log_x.zip",
    };
    size_t uploads = 0;
    for (const char *path : crafted) {
        SCOPED_TRACE(path);
        nlohmann::json document = nlohmann::json::parse(upload_command("UPLOAD_LOG", UUID_A));
        document[".workerThread"] = {{"filePrepared", path}};
        std::string message = document.dump();
        LogCapture log;
        EXPECT_EQ(topic.upload_log(message, nullptr, nullptr), reply(2, 17, "", UUID_A));
        EXPECT_TRUE(log.contains(LOG_ERR, std::string("Prepared file <") + path +
                                              "> is not an archive of this command kind; preparing anew"));
        const std::string own = file_prepared(message);
        EXPECT_NE(own, path);
        ASSERT_TRUE(share.wait_uploads(++uploads));
        EXPECT_EQ(share.started().back(), std::string(URL) + " " + own);
        finish(0);
        EXPECT_EQ(topic.upload_log(message, nullptr, nullptr),
                  reply(0, 11, own.substr(own.rfind('/') + 1), UUID_A));
        EXPECT_FALSE(root.exists(own));
    }
    EXPECT_EQ(root.read("/mnt/data/corvatel_state.json"), "{\"secret\":1}");
    EXPECT_EQ(root.read("/tmp/corvatel/histodata_x.zip"), "another kind's");
}

// After a restart the results and owners are gone but the queued message keeps its archive: a
// run with the archive still there uploads it without preparing again; without it, prepares anew.
TEST_F(Uploads, RecordedArchiveIsReusedWhileItExists)
{
    root.write("/mnt/media/log/kestrin.log", "2026-03-01T05:00:00.000 line\n");
    const std::string kept = std::string("/tmp/corvatel/log_SC2_4711_Mar_04_2021_14_05_09_") + UUID_A + ".zip";
    root.write(kept, "prepared before the restart");
    nlohmann::json document = nlohmann::json::parse(upload_command("UPLOAD_LOG", UUID_A));
    document[".workerThread"] = {{"filePrepared", kept}};
    std::string message = document.dump();
    const std::string queued = message;
    EXPECT_EQ(topic.upload_log(message, nullptr, nullptr), reply(2, 17, "", UUID_A));
    EXPECT_EQ(message, queued);
    ASSERT_TRUE(share.wait_uploads(1));
    EXPECT_EQ(share.started().back(), std::string(URL) + " " + kept);
    finish(0);
    topic.upload_log(message, nullptr, nullptr);
    EXPECT_FALSE(root.exists(kept));

    std::string again = queued;
    EXPECT_EQ(topic.upload_log(again, nullptr, nullptr), reply(2, 17, "", UUID_A));
    EXPECT_NE(file_prepared(again), kept);
    EXPECT_TRUE(root.exists(file_prepared(again)));
    finish(0);
}

// The agent may stop while an upload runs through a service that does not stop (or takes longer
// than the end's wait): the topic ends, its upload thread goes on and still has its slot and result
// cell when the transfer ends.
TEST_F(Uploads, ATopicEndedDuringItsUploadLeavesTheThreadWhatItUses)
{
    root.write("/mnt/media/log/kestrin.log", "2026-03-01T05:00:00.000 line\n");
    std::unique_ptr<Cmd_Topic> ending(new Cmd_Topic(&timestamp));
    ending->params_reader = &serial;
    ending->file_service = &share;
    ending->upload_stop_wait_ms = 0;
    std::string message = upload_command("UPLOAD_LOG", UUID_A);
    EXPECT_EQ(ending->upload_log(message, nullptr, nullptr), reply(2, 17, "", UUID_A));
    ASSERT_TRUE(share.wait_uploads(1));
    const std::shared_ptr<Upload_Cells> cells = ending->upload_cells;
    ending.reset();
    share.finish(7);
    ASSERT_TRUE(cells->slot.wait_free(20000));
    EXPECT_EQ(cells->log.load(), 7);
}

// The agent stops while the upload thread's own transfer sends to a share that stopped answering:
// the topic's end stops the transfer and returns once the thread has stored the stop's code and
// freed the slot, long before the transfer's own time limit.
TEST_F(Uploads, ATopicEndedDuringItsOwnTransferStopsItAndWaitsForTheThread)
{
    Share_Stub held(root);
    held.stall_ranges_from(0);
    root.write("/mnt/media/log/kestrin.log", "2026-03-01T05:00:00.000 line\n");
    std::unique_ptr<Cmd_Topic> ending(new Cmd_Topic(&timestamp));
    ending->params_reader = &serial;
    ending->upload_stop_wait_ms = 60000;
    std::string message =
        upload_command("UPLOAD_LOG", UUID_A, {{"uploadDestination", {{"presign", held.directory_url()}}}});
    EXPECT_EQ(ending->upload_log(message, nullptr, nullptr), reply(2, 17, "", UUID_A));
    // The creation and the held first range.
    ASSERT_TRUE(held.wait_for_requests(2, 20000));
    const std::shared_ptr<Upload_Cells> cells = ending->upload_cells;
    ending.reset();
    EXPECT_FALSE(cells->slot.taken());
    EXPECT_EQ(cells->log.load(), CURLE_ABORTED_BY_CALLBACK);
}

// Without a transfer of the test's, the upload thread makes its own: an address without its query
// fails before any transfer, -1, answered as the failed upload.
TEST_F(Uploads, AddressWithoutQueryFailsTheUpload)
{
    topic.file_service = nullptr;
    root.write("/mnt/media/log/kestrin.log", "2026-03-01T05:00:00.000 line\n");
    std::string message =
        upload_command("UPLOAD_LOG", UUID_A, {{"uploadDestination", {{"presign", "https://127.0.0.1:9/share/"}}}});
    EXPECT_EQ(topic.upload_log(message, nullptr, nullptr), reply(2, 17, "", UUID_A));
    ASSERT_TRUE(topic.upload_mutex.wait_free(20000));
    LogCapture log;
    EXPECT_EQ(topic.upload_log(message, nullptr, nullptr), reply(-1, 10, "-1", UUID_A));
    EXPECT_TRUE(log.contains(LOG_ERR, "Compressed log upload failed <-1>"));
    EXPECT_NE(reply(-1, 10, "-1", UUID_A).find("\"Payload failed to upload.. -1\""), std::string::npos);
    EXPECT_TRUE(folder_files().empty());
}

// A reset the machine application refuses is only logged: the upload stays a success.
TEST_F(Uploads, FailedHistogramResetIsOnlyLogged)
{
    reset.rc = -1;
    std::string message = upload_command("UPLOAD_HISTOGRAMS", UUID_H);
    EXPECT_EQ(topic.upload_histograms(message, nullptr, nullptr), reply(2, 17, "", UUID_H));
    finish(0);
    LogCapture log;
    const std::string archive = file_prepared(message);
    EXPECT_EQ(topic.upload_histograms(message, nullptr, nullptr),
              reply(0, 11, archive.substr(archive.rfind('/') + 1), UUID_H));
    EXPECT_TRUE(log.contains(LOG_ERR, "Histogram reset command failed <>."));
    EXPECT_EQ(reset.writes, std::vector<std::string>{"/histograms a"});
}

} // namespace
