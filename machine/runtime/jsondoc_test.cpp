#include "jsondoc.h"
#include "json_testing.h"

#include "clock.h"
#include "log.h"
#include "testsupport.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const doc_path = "/mnt/data/doc.json";
const char *const companion_path = "/mnt/data/doc.json.tmp";

class Jsondoc : public ::testing::Test {
protected:
    void SetUp() override { make_dirs(root.path("/mnt/data")); }

    std::vector<std::string> error_texts() const
    {
        std::vector<std::string> texts;
        for (const LogRecord &r : log.records()) {
            EXPECT_EQ(r.priority, LOG_ERR) << r.text;
            texts.push_back(r.text);
        }
        return texts;
    }

    TempBoardRoot root;
    LogCapture log;
};

using Texts = std::vector<std::string>;

TEST_F(Jsondoc, SaveThenLoadGivesTheSameMembersInOrder)
{
    JsonTree tree(json_Create_Object());
    json_Item_t *general = json_Add_Object_To_Object(tree.get(), "General");
    json_Set_Width(json_Add_Number_To_Object(general, "Level", 50), 11);
    json_Set_Width(json_Add_True_To_Object(general, "On"), 11);
    json_Add_String_To_Object(general, "Serial", "SN \"7\"");
    json_Add_Bool_To_Object(tree.get(), "Off", 0);

    EXPECT_TRUE(jsondoc_Save(tree.get(), doc_path));

    EXPECT_EQ(error_texts(), Texts{});
    EXPECT_EQ(root.read(doc_path), print_json(tree.get())); // one line, no line feed, no NUL
    EXPECT_EQ(root.read(doc_path),
              "{\"General\":{\"Level\":50         ,\"On\":true       ,\"Serial\":\"SN \\\"7\\\"\"},\"Off\":false}");
    EXPECT_FALSE(root.exists(companion_path));
    struct stat st;
    ASSERT_EQ(stat(root.path(doc_path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    JsonTree loaded(jsondoc_Load(doc_path));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(print_json(loaded.get()), "{\"General\":{\"Level\":50,\"On\":true,\"Serial\":\"SN \\\"7\\\"\"},\"Off\":false}");
    EXPECT_EQ(json_Get_Object_Item(json_Get_Object_Item(loaded.get(), "general"), "level")->width, 0);
    EXPECT_EQ(error_texts(), Texts{}); // the load never logs
}

struct LoadCase {
    const char *name;
    const char *file;      // nullptr: absent
    size_t file_size;      // bytes of file to write (to place NULs)
    const char *companion; // nullptr: absent
    const char *loaded;    // print of the loaded tree; nullptr: none
};

void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

#define TEXT(s) s, sizeof(s) - 1

const LoadCase load_cases[] = {
    {"file_only", TEXT("{\"v\":1}"), nullptr, "{\"v\":1}"},
    {"file_before_companion", TEXT("{\"v\":1}"), "{\"v\":2}", "{\"v\":1}"},
    {"companion_when_file_missing", nullptr, 0, "{\"v\":2}", "{\"v\":2}"},
    {"damaged_file_no_fallback", TEXT("{\"v\":"), "{\"v\":2}", nullptr},
    {"empty_file_no_fallback", TEXT(""), "{\"v\":2}", nullptr},
    {"damaged_companion", nullptr, 0, "{\"v\"", nullptr},
    {"neither", nullptr, 0, nullptr, nullptr},
    {"read_stops_at_nul", TEXT("{\"v\":1}\0{garbage"), nullptr, "{\"v\":1}"},
    {"nul_first", TEXT("\0{\"v\":1}"), nullptr, nullptr},
};

class JsondocLoad : public Jsondoc, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(JsondocLoad, FallsBackOnlyWhenTheFileCannotBeOpened)
{
    const LoadCase &c = GetParam();
    if (c.file) {
        root.write(doc_path, std::string(c.file, c.file_size));
    }
    if (c.companion) {
        root.write(companion_path, c.companion);
    }
    JsonTree loaded(jsondoc_Load(doc_path));
    if (c.loaded) {
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(print_json(loaded.get()), c.loaded);
    } else {
        EXPECT_EQ(loaded, nullptr);
    }
    EXPECT_EQ(error_texts(), Texts{});
}

INSTANTIATE_TEST_SUITE_P(Table, JsondocLoad, ::testing::ValuesIn(load_cases),
                         [](const ::testing::TestParamInfo<LoadCase> &info) { return info.param.name; });

TEST_F(Jsondoc, LargeDocumentGrowsTheReadBuffer)
{
    JsonTree tree(json_Create_Object());
    for (int i = 0; i < 2000; ++i) {
        json_Add_Number_To_Object(tree.get(), ("key" + std::to_string(i)).c_str(), i);
    }
    jsondoc_Save(tree.get(), doc_path);
    JsonTree loaded(jsondoc_Load(doc_path));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(print_json(loaded.get()), print_json(tree.get()));
    EXPECT_GT(root.read(doc_path).size(), 20000u);
}

TEST_F(Jsondoc, AFileBeyondTheSizeLimitIsRefusedWithALogLine)
{
    const struct {
        const char *name;
        size_t size;
        bool loads;
    } cases[] = {
        {"at the limit", JSONDOC_FILE_MAX, true},
        {"one byte beyond", JSONDOC_FILE_MAX + 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        root.write(doc_path, "{}" + std::string(c.size - 2, ' '));
        log.clear();
        JsonTree loaded(jsondoc_Load(doc_path));
        EXPECT_EQ(loaded != nullptr, c.loads);
        EXPECT_EQ(error_texts(), c.loads ? Texts{} : Texts{"Document file too large: /mnt/data/doc.json"});
    }
}

TEST_F(Jsondoc, PathLengthLimit)
{
    JsonTree tree(json_Create_Object());
    const std::string longest = "/mnt/data/" + std::string(JSONDOC_PATH_MAX - 10, 'p');
    ASSERT_EQ(longest.size(), 251u);
    jsondoc_Save(tree.get(), longest.c_str());
    EXPECT_EQ(error_texts(), Texts{});
    EXPECT_NE(JsonTree(jsondoc_Load(longest.c_str())), nullptr);

    const std::string too_long = longest + "q";
    root.write(too_long, "{}");
    EXPECT_EQ(JsonTree(jsondoc_Load(too_long.c_str())), nullptr);
    jsondoc_Save(tree.get(), too_long.c_str());
    EXPECT_EQ(error_texts(), (Texts{too_long + " not saved: File name too long"}));
}

TEST_F(Jsondoc, TreeThatDoesNotPrintLeavesTheFile)
{
    root.write(doc_path, "{\"old\":1}");
    JsonTree tree(json_Create_Object());
    json_Add_Number_To_Object(tree.get(), "bad", 1)->type = JSON_TYPE_INVALID;
    EXPECT_FALSE(jsondoc_Save(tree.get(), doc_path));
    EXPECT_FALSE(jsondoc_Save(nullptr, doc_path));
    EXPECT_EQ(error_texts(), (Texts{"Could not serialize json", "Could not serialize json"}));
    EXPECT_EQ(root.read(doc_path), "{\"old\":1}");
    EXPECT_FALSE(root.exists(companion_path));
}

TEST_F(Jsondoc, MissingFolder)
{
    JsonTree tree(json_Create_Object());
    EXPECT_FALSE(jsondoc_Save(tree.get(), "/mnt/nowhere/doc.json"));
    EXPECT_EQ(error_texts(), (Texts{root.path("/mnt/nowhere/doc.json") + " not saved: No such file or directory"}));
}

TEST_F(Jsondoc, RenameOverAFolderFails)
{
    root.write("/mnt/data/doc.json/inside", "x");
    JsonTree tree(json_Create_Object());
    EXPECT_FALSE(jsondoc_Save(tree.get(), doc_path));
    EXPECT_EQ(error_texts(), (Texts{root.path(doc_path) + " not saved: Is a directory"}));
    EXPECT_EQ(root.read("/mnt/data/doc.json/inside"), "x");
    EXPECT_FALSE(root.exists(companion_path)); // a failed write leaves no companion behind
}

TEST_F(Jsondoc, StaleCompanionIsReplaced)
{
    root.write(doc_path, "{\"old\":1}");
    root.write(companion_path, "{\"half", 0644);
    JsonTree tree = JsonTree(json_Parse("{\"new\":2}"));
    jsondoc_Save(tree.get(), doc_path);
    EXPECT_EQ(error_texts(), Texts{});
    EXPECT_EQ(root.read(doc_path), "{\"new\":2}");
    EXPECT_FALSE(root.exists(companion_path));
    struct stat st;
    ASSERT_EQ(stat(root.path(doc_path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // a fresh file, not the stale one's mode
}

TEST_F(Jsondoc, PlantedLinkAtTheCompanionRedirectsNothing)
{
    root.write("/etc/victim", "precious");
    ASSERT_EQ(symlink(root.path("/etc/victim").c_str(), root.path(companion_path).c_str()), 0);
    ASSERT_EQ(symlink(root.path("/etc/created").c_str(), root.path("/mnt/data/other.json.tmp").c_str()), 0);
    JsonTree tree = JsonTree(json_Parse("{\"new\":2}"));
    jsondoc_Save(tree.get(), doc_path);
    jsondoc_Save(tree.get(), "/mnt/data/other.json");
    EXPECT_EQ(error_texts(), Texts{});
    EXPECT_EQ(root.read("/etc/victim"), "precious");
    EXPECT_FALSE(root.exists("/etc/created"));
    struct stat st;
    ASSERT_EQ(lstat(root.path(doc_path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(root.read(doc_path), "{\"new\":2}");
    EXPECT_EQ(root.read("/mnt/data/other.json"), "{\"new\":2}");
}

// The loader for files in a folder others can write to: what stands at the name decides.
TEST_F(Jsondoc, RegularFileLoaderReadsOnlyARegularFile)
{
    root.write("/mnt/data/target.json", "{\"planted\":1}");
    const struct {
        const char *name;
        std::function<void()> lay; // what stands at doc_path and its companion
        const char *expected;      // printed tree, nullptr: nothing loaded
    } cases[] = {
        {"regular file", [&] { root.write(doc_path, "{\"a\":1}"); }, "{\"a\":1}"},
        {"missing file, regular companion", [&] { root.write(companion_path, "{\"b\":2}"); }, "{\"b\":2}"},
        {"missing file, nothing else", [] {}, nullptr},
        {"link at the file",
         [&] { ASSERT_EQ(symlink(root.path("/mnt/data/target.json").c_str(), root.path(doc_path).c_str()), 0); },
         nullptr},
        {"link at the file with a companion beside it",
         [&] {
             ASSERT_EQ(symlink(root.path("/mnt/data/target.json").c_str(), root.path(doc_path).c_str()), 0);
             root.write(companion_path, "{\"b\":2}");
         },
         nullptr},
        {"link at the companion",
         [&] {
             ASSERT_EQ(symlink(root.path("/mnt/data/target.json").c_str(), root.path(companion_path).c_str()), 0);
         },
         nullptr},
        {"fifo at the file (no writer: must not wait)",
         [&] { ASSERT_EQ(mkfifo(root.path(doc_path).c_str(), 0600), 0); }, nullptr},
        {"folder at the file", [&] { make_dirs(root.path(doc_path)); }, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(root.path(doc_path));
        remove_tree(root.path(companion_path));
        c.lay();
        JsonTree tree(jsondoc_Load_Regular_File(doc_path));
        if (c.expected == nullptr) {
            EXPECT_EQ(tree.get(), nullptr);
        } else {
            ASSERT_NE(tree.get(), nullptr);
            EXPECT_EQ(print_json(tree.get()), c.expected);
        }
    }
    EXPECT_EQ(error_texts(), Texts{});
}

TEST_F(Jsondoc, CompanionThatCannotBeRemovedIsNotReused)
{
    root.write(doc_path, "{\"old\":1}");
    root.write("/mnt/data/doc.json.tmp/blocker", "x");
    JsonTree tree = JsonTree(json_Parse("{\"new\":2}"));
    jsondoc_Save(tree.get(), doc_path);
    EXPECT_EQ(error_texts(), (Texts{root.path(doc_path) + " not saved: File exists"}));
    EXPECT_EQ(root.read(doc_path), "{\"old\":1}");
}

// Runs a save in a child process whose file-size limit makes the write fail, and returns the
// child's log texts.
Texts save_with_file_size_limit(const json_Item_t *tree, rlim_t limit)
{
    ChildRun run = run_logged_child([&] {
        signal(SIGXFSZ, SIG_IGN); // the write then fails with EFBIG instead of killing us
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        jsondoc_Save(tree, doc_path);
        _exit(0);
    });
    if (run.status < 0) {
        return {"fork failed"};
    }
    Texts texts;
    size_t start = 0;
    for (size_t end; (end = run.log.find('\n', start)) != std::string::npos; start = end + 1) {
        texts.push_back(run.log.substr(start, end - start));
    }
    return texts;
}

struct WriteFailCase {
    const char *name;
    rlim_t limit;
    const char *message;
};

void PrintTo(const WriteFailCase &c, std::ostream *os) { *os << c.name; }

const WriteFailCase write_fail_cases[] = {
    {"write_refused", 0, " not saved: File too large"},
    {"short_write", 10, " not saved: File too large"},
};

class JsondocWriteFails : public Jsondoc, public ::testing::WithParamInterface<WriteFailCase> {};

TEST_P(JsondocWriteFails, OldFileStays)
{
    const WriteFailCase &c = GetParam();
    root.write(doc_path, "{\"old\":1}");
    JsonTree tree = JsonTree(json_Parse("{\"new\":\"a text well past the ten bytes the file may hold\"}"));
    EXPECT_EQ(save_with_file_size_limit(tree.get(), c.limit), (Texts{root.path(doc_path) + c.message}));
    EXPECT_EQ(root.read(doc_path), "{\"old\":1}");
    EXPECT_FALSE(root.exists(companion_path)); // no empty or partial companion left
    JsonTree loaded(jsondoc_Load(doc_path));
    EXPECT_EQ(print_json(loaded.get()), "{\"old\":1}");
}

// A path whose saves keep failing is told once, then at most once a minute with the count, and
// once more when a save works again (the fake clock stands in for the hours of a full partition).
TEST_F(Jsondoc, FailingSavesAreLoggedOnceThenOnceAMinute)
{
    clock_Fake_Enable(1000000000000ull);
    JsonTree tree(json_Parse("{\"a\":1}"));
    const char *const path = "/mnt/later/doc.json";
    const std::string name = root.path(path);
    struct Step {
        uint64_t at_s; // seconds after the first try
        bool folder;   // the folder exists, so the save works
        Texts added;   // the lines this save adds
    } steps[] = {
        {0, false, {name + " not saved: No such file or directory"}},
        {1, false, {}},
        {59, false, {}},
        {60, false, {name + " still not saved: 4 failures since the first, last No such file or directory"}},
        {61, false, {}},
        {119, false, {}},
        {120, false, {name + " still not saved: 7 failures since the first, last No such file or directory"}},
        {121, true, {name + " saved again after 7 failed saves"}},
        {122, true, {}},
        {123, false, {name + " not saved: No such file or directory"}},
    };
    size_t seen = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.at_s);
        clock_Fake_Set_ns(1000000000000ull + step.at_s * 1000000000ull);
        if (step.folder) {
            make_dirs(root.path("/mnt/later"));
        } else {
            remove_tree(root.path("/mnt/later"));
        }
        EXPECT_EQ(jsondoc_Save(tree.get(), path), step.folder);
        std::vector<std::string> texts;
        for (const LogRecord &r : log.records()) {
            texts.push_back(r.text);
        }
        EXPECT_EQ(Texts(texts.begin() + static_cast<long>(seen), texts.end()), step.added);
        seen = texts.size();
    }
    clock_Fake_Disable();
}

INSTANTIATE_TEST_SUITE_P(Table, JsondocWriteFails, ::testing::ValuesIn(write_fail_cases),
                         [](const ::testing::TestParamInfo<WriteFailCase> &info) { return info.param.name; });

// ---- crash consistency ----

// Version v of a growing document: v items, and a check member that ties them together.
JsonTree make_version(int v)
{
    JsonTree tree(json_Create_Object());
    json_Add_Number_To_Object(tree.get(), "version", v);
    json_Item_t *items = json_Create_Array();
    for (int i = 0; i < v; ++i) {
        json_Add_Item_To_Array(items, json_Create_String(("item " + std::to_string(i) + " of a growing document").c_str()));
    }
    json_Add_Item_To_Object(tree.get(), "items", items);
    json_Add_Number_To_Object(tree.get(), "check", v * 7 + 1);
    return tree;
}

// The version the file holds when it holds one complete version, else -1.
int complete_version(const json_Item_t *loaded)
{
    const json_Item_t *version = json_Get_Object_Item_Case_Sensitive(loaded, "version");
    if (!json_Is_Number(version)) {
        return -1;
    }
    JsonTree expected = make_version(version->int_value);
    return print_json(loaded) == print_json(expected.get()) ? version->int_value : -1;
}

TEST_F(Jsondoc, KilledSaveLeavesOneCompleteVersion)
{
    const char *path = "/mnt/data/growing.json";
    jsondoc_Save(make_version(1).get(), path);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int version = 1;
    for (int round = 0; round < 20; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            for (int v = version + 1;; ++v) {
                jsondoc_Save(make_version(v).get(), path);
                if (write(fds[1], &v, sizeof v) != sizeof v) {
                    _exit(1);
                }
            }
        }
        close(fds[1]);
        // Let a random number of saves complete, then kill at a random point of a later one.
        int confirmed = version;
        unsigned saves = rng() % 4;
        for (unsigned i = 0; i < saves && read(fds[0], &confirmed, sizeof confirmed) == sizeof confirmed; ++i) {
        }
        for (volatile unsigned spin = rng() % 200000; spin > 0; spin = spin - 1) {
        }
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        int v;
        while (read(fds[0], &v, sizeof v) == sizeof v) {
            confirmed = v;
        }
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        JsonTree loaded(jsondoc_Load(path));
        ASSERT_NE(loaded, nullptr) << "round " << round;
        int found = complete_version(loaded.get());
        ASSERT_NE(found, -1) << "round " << round << ": " << print_json(loaded.get());
        // The last confirmed save, or the one the kill interrupted after its rename.
        EXPECT_GE(found, confirmed) << "round " << round;
        EXPECT_LE(found, confirmed + 1) << "round " << round;
        version = found;
    }
    EXPECT_EQ(error_texts(), Texts{});
}

} // namespace
