#include "parameter.h"

#include "hooks.h"
#include "boardroot.h"
#include "clock.h"
#include "filesave.h"
#include "jsondoc.h"
#include "log.h"
#include "utf8.h"

#include <atomic>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <regex.h>
#include <strings.h>
#include <vector>

json_Item_t *parameter_Values = nullptr;
pthread_mutex_t parameter_Mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

const char PARAMETER_FILE[] = "/mnt/data/parameters.json";
const int32_t BOOLEAN_WIDTH = 5;
// The longest texts, in bytes: a parameter with an id travels in the USB link's records, whose
// answer carries 53 bytes in its first record; the others (versions, keys, addresses) get room
// for the longest the board writes (the TPM's endorsement key is some 400 characters).
const size_t ID_TEXT_MAX = 53;
const size_t TEXT_MAX = 1024;

bool mutex_ready = false;

// Counts the changes of the values tree (guarded by parameter_Mutex): the printed values document
// of parameter_Values_Text is kept with the count it was copied at, and holds while that is still
// the count.
uint64_t values_changes = 1;
std::string values_text;
uint64_t values_text_changes = 0;

// The item of each definition row in parameter_Values, so that a getter needs no name lookup.
// Kept in step by index_values (after the tree is built or loaded) and by replace_value.
json_Item_t *value_items[PARAMETER_ROW_COUNT];

class StoreLock {
public:
    StoreLock() { pthread_mutex_lock(&parameter_Mutex); }
    ~StoreLock() { unlock(); }
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
    // Releases the lock before the end of the scope (before a save's wait for the file).
    void unlock()
    {
        if (held_) {
            held_ = false;
            pthread_mutex_unlock(&parameter_Mutex);
        }
    }

private:
    bool held_ = true;
};

// A copy of the values tree made under parameter_Mutex and printed after it is released: the
// tree's items copied flat, each with its own key and text, so that nothing of it points into the
// tree. Its buffers are kept from one copy to the next, so that a copy seldom allocates while the
// lock is held. Every member of an option is a leaf (a value of its definition's kind).
struct Values_Copy {
    json_Item_t root{};
    std::vector<json_Item_t> options;
    std::vector<std::string> option_keys;
    std::vector<size_t> option_ends; // one past each option's last member in `members`
    std::vector<json_Item_t> members;
    std::vector<std::string> member_keys;
    std::vector<std::string> member_texts;
    std::vector<json_Item_t> shown;  // the members printed, linked as the print needs them
    std::vector<size_t> shown_ends;  // one past each option's last member in `shown`
};

// Caller holds parameter_Mutex.
void copy_values(Values_Copy &copy)
{
    copy.options.clear();
    copy.option_ends.clear();
    copy.members.clear();
    size_t options = 0;
    size_t members = 0;
    copy.root = parameter_Values ? *parameter_Values : json_Item_t{};
    for (const json_Item_t *option = parameter_Values ? parameter_Values->child : nullptr; option;
         option = option->next) {
        copy.options.push_back(*option);
        if (copy.option_keys.size() <= options) {
            copy.option_keys.emplace_back();
        }
        copy.option_keys[options++].assign(option->key ? option->key : "");
        for (const json_Item_t *member = option->child; member; member = member->next) {
            copy.members.push_back(*member);
            if (copy.member_keys.size() <= members) {
                copy.member_keys.emplace_back();
                copy.member_texts.emplace_back();
            }
            copy.member_keys[members].assign(member->key ? member->key : "");
            copy.member_texts[members].assign(member->text_value ? member->text_value : "");
            ++members;
        }
        copy.option_ends.push_back(members);
    }
}

// Prints a copy (no lock needed): as the file holds it, or as GET /parameters serves it (an option
// whose Installed is not true shows only its Installed; true without its print width, whose blank
// belongs to the file). A new text for json_Free, or null without memory.
char *print_values(Values_Copy &copy, bool reply)
{
    copy.shown.clear();
    copy.shown_ends.clear();
    size_t first = 0;
    for (size_t o = 0; o < copy.options.size(); ++o) {
        const size_t end = copy.option_ends[o];
        size_t installed = end;
        for (size_t m = first; m < end && installed == end; ++m) {
            if (strcasecmp(copy.member_keys[m].c_str(), "Installed") == 0) {
                installed = m;
            }
        }
        const bool whole = !reply || installed == end || copy.members[installed].type == JSON_TYPE_TRUE;
        for (size_t m = first; m < end; ++m) {
            if (whole || m == installed) {
                json_Item_t member = copy.members[m];
                member.key = &copy.member_keys[m][0];
                member.text_value = member.text_value ? &copy.member_texts[m][0] : nullptr;
                member.child = nullptr;
                if (reply && member.type == JSON_TYPE_TRUE) {
                    member.width = 0;
                }
                copy.shown.push_back(member);
            }
        }
        copy.shown_ends.push_back(copy.shown.size());
        first = end;
    }
    // Linked once `shown` no longer grows.
    size_t begin = 0;
    for (size_t o = 0; o < copy.options.size(); ++o) {
        const size_t end = copy.shown_ends[o];
        for (size_t i = begin; i < end; ++i) {
            copy.shown[i].prev = i > begin ? &copy.shown[i - 1] : nullptr;
            copy.shown[i].next = i + 1 < end ? &copy.shown[i + 1] : nullptr;
        }
        json_Item_t &option = copy.options[o];
        option.key = &copy.option_keys[o][0];
        option.child = end > begin ? &copy.shown[begin] : nullptr;
        option.prev = o > 0 ? &copy.options[o - 1] : nullptr;
        option.next = o + 1 < copy.options.size() ? &copy.options[o + 1] : nullptr;
        begin = end;
    }
    copy.root.child = copy.options.empty() ? nullptr : &copy.options[0];
    copy.root.next = nullptr;
    copy.root.prev = nullptr;
    return json_Print_Unformatted(&copy.root);
}

// Saving. A change takes the next generation number under parameter_Mutex, so generations follow
// the order of the changes; it prints nothing. The file is written by one thread at a time
// (`writing`): that thread copies the tree under parameter_Mutex, noting the newest generation
// (every change up to it is in the copy), and prints, writes and syncs the copy after releasing
// it. Changes made meanwhile share the next write. Each write takes the newest tree, so the file
// never goes back to an older state. The save lock is held only to hand generations over, never
// across a print or a write.
struct SaveState {
    std::mutex mutex;
    std::condition_variable changed; // posted, written, writing or stopping changed
    uint64_t posted = 0;             // generation of the newest change
    uint64_t taking = 0;             // generation of the copy being written (0: none taken yet)
    uint64_t written = 0;            // newest generation whose save is finished (done or failed)
    uint64_t deferred = 0;           // newest generation that no caller waits for
    uint64_t stored = 0;             // newest generation whose write reached the file
    int last_error = 0;              // the cause of the newest failed write
    // Back-off of the saver's writes again after a failure (none while saving works).
    std::chrono::milliseconds delay{0};
    std::chrono::steady_clock::time_point retry_at{};
    std::chrono::steady_clock::time_point failed_at{}; // the newest failed write
    unsigned long long room_needed = 0; // free bytes the file needs: its failed write's length and a page
    std::chrono::milliseconds retry_first{1000};
    std::chrono::milliseconds retry_most{60000};
    bool writing = false;            // a thread is writing the file (or undoing unsaved changes)
    bool stopping = false;
    bool saver_running = false;
    pthread_t saver{};
};

// Never destroyed: the saver thread may still wait on it while the program ends.
SaveState &saves = *new SaveState;
std::atomic<void (*)(void)> save_hook{nullptr};
// The copy that the writing thread prints; only the thread that set `writing` uses it.
Values_Copy &saved_values = *new Values_Copy;

// Caller holds parameter_Mutex. The generation of the change.
uint64_t post_change(bool deferred)
{
    std::lock_guard<std::mutex> lock(saves.mutex);
    ++saves.posted;
    if (deferred) {
        saves.deferred = saves.posted;
        saves.changed.notify_all();
    }
    return saves.posted;
}

const char *option_name(parameter_Row_Id_t row);
bool replace_value(json_Item_t *values, const char *option, const char *key, json_Item_t *fresh);

// The failures of the parameter file's writes, told as filesave_Log tells them.
filesave_Log &save_log = *new filesave_Log("parameters");

// A change that a person asked for (the web service, the USB link, the service console), kept
// until its save is settled: undone when the write that should have stored it failed. Guarded by
// parameter_Mutex.
struct Person_Change {
    uint64_t generation;
    parameter_Row_Id_t row;
    json_Item_t *before; // the value before the change (owned)
    json_Item_t *wrote;  // the value the change wrote (owned)
};
std::vector<Person_Change> &person_changes = *new std::vector<Person_Change>;
thread_local bool person_scope = false;
thread_local unsigned person_not_saved = 0; // PARAMETER_NOT_SAVED results of this thread

// Free bytes of the parameter file's partition.
unsigned long long data_free_bytes()
{
    return filesave_Free_Bytes(boardroot_Path("/mnt/data"));
}

// How often the saver looks at the partition's free bytes while it waits out its back-off.
constexpr std::chrono::milliseconds SPACE_LOOK{1000};

// One write of the file by this thread: copies the tree under parameter_Mutex (every change up to
// the newest generation is in the copy), prints and writes it with no lock held. The caller holds
// the save lock, no writer runs, and it is held again on return.
void write_once(std::unique_lock<std::mutex> &lock)
{
    saves.writing = true;
    lock.unlock();
    uint64_t taken = 0;
    {
        StoreLock store;
        copy_values(saved_values);
        std::lock_guard<std::mutex> hand(saves.mutex);
        taken = saves.posted;
        saves.taking = taken;
    }
    if (void (*hook)(void) = save_hook.load()) {
        hook();
    }
    char *text = print_values(saved_values, false);
    const int error = jsondoc_Write_Text(text, PARAMETER_FILE);
    const unsigned long long room_needed = (text != nullptr ? strlen(text) : 0) + 4096;
    json_Free(text);
    if (error == 0) {
        hook_Telemetry_Notify(TELEMETRY_NOTIFY_PARAMETERS);
    }
    lock.lock();
    saves.writing = false;
    saves.taking = 0;
    saves.written = taken > saves.written ? taken : saves.written;
    if (error != 0) {
        saves.last_error = error;
        saves.delay = saves.delay.count() == 0 ? saves.retry_first : std::min(saves.delay * 2, saves.retry_most);
        saves.failed_at = std::chrono::steady_clock::now();
        saves.retry_at = saves.failed_at + saves.delay;
        saves.room_needed = room_needed;
    } else {
        saves.stored = taken > saves.stored ? taken : saves.stored;
        saves.delay = std::chrono::milliseconds{0};
    }
    saves.changed.notify_all();
    // Told once the state says it, without the save lock.
    lock.unlock();
    if (error != 0) {
        save_log.failed(error, static_cast<int64_t>(clock_Monotonic_ns() / 1000000000ull));
    } else {
        save_log.saved();
    }
    lock.lock();
}

// Returns once the save of generation `generation` is finished (stored or failed): written by this
// thread when no other is writing (together with every newer change posted meanwhile), else by
// the writer that takes it. The caller holds the save lock (released during the write) and no
// other lock.
void write_until(std::unique_lock<std::mutex> &lock, uint64_t generation)
{
    while (saves.written < generation) {
        if (saves.writing) {
            saves.changed.wait(lock);
            continue;
        }
        write_once(lock);
    }
}

bool same_value(const json_Item_t *a, const json_Item_t *b)
{
    if (a == nullptr || b == nullptr || a->type != b->type) {
        return false;
    }
    if (a->type == JSON_TYPE_STRING) {
        return a->text_value != nullptr && b->text_value != nullptr && strcmp(a->text_value, b->text_value) == 0;
    }
    return a->type != JSON_TYPE_NUMBER || a->int_value == b->int_value;
}

// Caller holds parameter_Mutex: keeps the person's change of a row (its value before and after
// the write) under its generation.
void note_person_change(uint64_t generation, parameter_Row_Id_t row, const json_Item_t *before)
{
    json_Item_t *kept_before = json_Duplicate(before, 1);
    json_Item_t *kept_wrote = json_Duplicate(value_items[row], 1);
    if (kept_before == nullptr || kept_wrote == nullptr) {
        json_Delete(kept_before);
        json_Delete(kept_wrote);
        return; // without memory the change is kept, as the machine's own
    }
    person_changes.push_back(Person_Change{generation, row, kept_before, kept_wrote});
}

// Caller holds parameter_Mutex: settles the person's changes of the generation, undoing them when
// `undo` (their write failed). A change that a newer one of the same row replaced is not undone
// itself: the newer one, when it is undone, goes back to this one's earlier value.
void settle_person_changes(uint64_t generation, bool undo)
{
    for (size_t i = 0; i < person_changes.size();) {
        Person_Change &change = person_changes[i];
        if (change.generation != generation) {
            ++i;
            continue;
        }
        if (undo) {
            json_Item_t *current = value_items[change.row];
            if (same_value(current, change.wrote)) {
                json_Item_t *back = json_Duplicate(change.before, 1);
                if (back != nullptr && current != nullptr) {
                    json_Set_Width(back, current->width);
                }
                replace_value(parameter_Values, option_name(change.row), parameter_Row_Table[change.row].key, back);
            } else {
                for (Person_Change &later : person_changes) {
                    if (later.generation > generation && later.row == change.row &&
                        same_value(later.before, change.wrote)) {
                        json_Delete(later.before);
                        later.before = json_Duplicate(change.before, 1);
                    }
                }
            }
        }
        json_Delete(change.before);
        json_Delete(change.wrote);
        person_changes.erase(person_changes.begin() + static_cast<long>(i));
    }
}

// Waits for the save of the generation and settles its person's changes: 0 when it is stored,
// else the cause of the failed write (the changes then undone). While a change is undone this
// thread holds the writer's place, so no write can store the change behind its back.
int settle(uint64_t generation)
{
    std::unique_lock<std::mutex> lock(saves.mutex);
    write_until(lock, generation);
    if (saves.stored < generation) {
        // A write under way may still store it.
        saves.changed.wait(lock, [] { return !saves.writing; });
    }
    if (saves.stored >= generation) {
        lock.unlock();
        StoreLock store;
        settle_person_changes(generation, false);
        return 0;
    }
    const int error = saves.last_error != 0 ? saves.last_error : EIO;
    saves.writing = true;
    lock.unlock();
    {
        StoreLock store;
        settle_person_changes(generation, true);
    }
    lock.lock();
    saves.writing = false;
    saves.changed.notify_all();
    return error;
}

void await_saved(uint64_t generation)
{
    std::unique_lock<std::mutex> lock(saves.mutex);
    write_until(lock, generation);
}

// The saver thread: writes what the deferred setters posted, since their callers may not wait,
// and writes the file again after a failed write until it is stored (the back-off of write_once;
// a new change writes at once).
void *saver_main(void *)
{
    std::unique_lock<std::mutex> lock(saves.mutex);
    for (;;) {
        if (saves.stopping) {
            return nullptr;
        }
        if (saves.writing) {
            saves.changed.wait(lock);
        } else if (saves.written < saves.deferred) {
            write_until(lock, saves.deferred);
        } else if (saves.stored < saves.written) {
            // Written again when the back-off has passed, or at once when the partition has room
            // for the file again (a look each second, no lock held).
            const unsigned long long needed = saves.room_needed;
            lock.unlock();
            const bool room = data_free_bytes() >= needed;
            lock.lock();
            const auto now = std::chrono::steady_clock::now();
            if (saves.writing || saves.stopping || saves.written < saves.deferred || !(saves.stored < saves.written)) {
                continue;
            }
            // Room seen counts a second after the failure at the earliest: a write that fails for
            // another cause with room to spare is tried no more than once a second.
            if ((room && now >= saves.failed_at + SPACE_LOOK) || now >= saves.retry_at) {
                write_once(lock);
            } else {
                saves.changed.wait_until(lock, std::min(saves.retry_at, now + SPACE_LOOK));
            }
        } else {
            saves.changed.wait(lock);
        }
    }
}

// A child made by fork() has no saver thread and no writer: the parent's go on in the parent. The
// copy a parent's writer had taken is the parent's to write; the child counts it as written.
void saves_before_fork()
{
    saves.mutex.lock();
}

void saves_after_fork_in_parent()
{
    saves.mutex.unlock();
}

void saves_after_fork_in_child()
{
    if (saves.writing) {
        saves.writing = false;
        saves.written = saves.taking > saves.written ? saves.taking : saves.written;
        saves.taking = 0;
    }
    saves.saver_running = false;
    // The parent's saver thread may be counted among the waiters of the condition variable; in
    // the child nobody waits on it, so it starts afresh (placed over the old one, which holds no
    // resource).
    new (&saves.changed) std::condition_variable;
    saves.mutex.unlock();
}

void start_saver()
{
    static pthread_once_t fork_handlers = PTHREAD_ONCE_INIT;
    pthread_once(&fork_handlers, [] {
        pthread_atfork(saves_before_fork, saves_after_fork_in_parent, saves_after_fork_in_child);
    });
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    {
        std::lock_guard<std::mutex> lock(saves.mutex);
        saves.stopping = false;
    }
    const int error = pthread_create(&saves.saver, nullptr, saver_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    saves.saver_running = error == 0;
    if (error != 0) {
        // Deferred saves then wait for the next save of any caller, or the store's end.
        log_Syslog(LOG_ERR, "Could not start the parameter saver");
    }
}

// Stops the saver thread and writes what is still posted.
void stop_saver()
{
    if (saves.saver_running) {
        {
            std::lock_guard<std::mutex> lock(saves.mutex);
            saves.stopping = true;
            saves.changed.notify_all();
        }
        pthread_join(saves.saver, nullptr);
        saves.saver_running = false;
    }
    std::unique_lock<std::mutex> lock(saves.mutex);
    write_until(lock, saves.posted);
    // What a failed write left unsaved is tried once more.
    if (saves.stored < saves.written && !saves.writing) {
        write_once(lock);
    }
}

const char *option_name(parameter_Row_Id_t row)
{
    return parameter_Option_Table[parameter_Row_Table[row].option].name;
}

size_t row_text_max(const parameter_Row_Def_t &row)
{
    return row.id != 0 ? ID_TEXT_MAX : TEXT_MAX;
}

void index_values()
{
    ++values_changes;
    int row = 0;
    for (json_Item_t *option = parameter_Values ? parameter_Values->child : nullptr; option;
         option = option->next) {
        for (json_Item_t *item = option->child; item && row < PARAMETER_ROW_COUNT;
             item = item->next) {
            value_items[row++] = item;
        }
    }
    while (row < PARAMETER_ROW_COUNT) {
        value_items[row++] = nullptr;
    }
}

json_Item_t *find_value(const json_Item_t *values, const char *option, const char *key)
{
    return json_Get_Object_Item(json_Get_Object_Item(values, option), key);
}

const json_Item_t *find_definition(const json_Item_t *definitions, const char *option,
                                   const char *key)
{
    const json_Item_t *option_item = json_Get_Object_Item(definitions, option);
    return json_Get_Object_Item(json_Get_Object_Item(option_item, "properties"), key);
}

// Puts fresh in the place of the option's member, under the key spelling given, and releases the
// old member. False (fresh released) when there is no such member or no fresh item.
bool replace_value(json_Item_t *values, const char *option, const char *key, json_Item_t *fresh)
{
    json_Item_t *option_item = json_Get_Object_Item(values, option);
    json_Item_t *old = json_Get_Object_Item(option_item, key);
    if (old == nullptr || fresh == nullptr) {
        json_Delete(fresh);
        return false;
    }
    json_Replace_Item_In_Object(option_item, key, fresh);
    if (values == parameter_Values) {
        ++values_changes;
        for (json_Item_t *&slot : value_items) {
            if (slot == old) {
                slot = fresh;
            }
        }
    }
    return true;
}

// Rejection texts into the caller's buffer, cut to fit.
void put_message(char *message, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void put_message(char *message, size_t size, const char *format, ...)
{
    if (message == nullptr || size == 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    vsnprintf(message, size, format, args);
    va_end(args);
}

void append_message(char *message, size_t size, const char *text)
{
    if (message == nullptr || size == 0) {
        return;
    }
    size_t used = strnlen(message, size - 1);
    snprintf(message + used, size - used, "%s", text);
}

// Whether length bytes may stand as the text of the row: UTF-8 without NUL, within the row's
// limit. Otherwise the refusal goes into the message buffer.
bool text_fits(const parameter_Row_Def_t &row, const char *text, size_t length, char *message, size_t size)
{
    if (!utf8_Valid_Text(text, length)) {
        put_message(message, size, "'%s' expected UTF-8 text without NUL", row.key);
        return false;
    }
    if (length > row_text_max(row)) {
        if (row.id != 0) {
            put_message(message, size, "'%s' parameter with 'sarnithId' cannot exceed %zu characters", row.key,
                        ID_TEXT_MAX);
        } else {
            put_message(message, size, "'%s' cannot exceed %zu characters", row.key, TEXT_MAX);
        }
        return false;
    }
    return true;
}

// A secret's value (a wifi passphrase, a password) never goes to the standard output, which ends
// in the system log; the caller's own answer still names it.
const char *printable_value(const char *key, const char *text)
{
    if (key != nullptr && (strcasestr(key, "passphrase") != nullptr || strcasestr(key, "password") != nullptr)) {
        return "<hidden>";
    }
    return text ? text : "";
}

// 1 match, 0 no match, -1 the pattern does not compile.
int pattern_match(const char *pattern, const char *text)
{
    regex_t regex;
    if (regcomp(&regex, pattern, REG_EXTENDED | REG_NOSUB) != 0) {
        return -1;
    }
    int found = regexec(&regex, text, 0, nullptr, 0) == 0 ? 1 : 0;
    regfree(&regex);
    return found;
}

int32_t integer_width(const parameter_Row_Def_t &row)
{
    if (row.minimum == PARAMETER_NO_LIMIT && row.maximum == PARAMETER_NO_LIMIT) {
        return parameter_Decimal_Length(INT32_MIN);
    }
    int32_t width = 0;
    for (int64_t limit : {row.minimum, row.maximum}) {
        if (limit != PARAMETER_NO_LIMIT) {
            int32_t length = parameter_Decimal_Length(static_cast<int32_t>(limit));
            width = length > width ? length : width;
        }
    }
    return width;
}

json_Item_t *default_item(const parameter_Row_Def_t &row)
{
    json_Item_t *item = nullptr;
    if (parameter_Kind_Is_Boolean(row.kind)) {
        item = json_Create_Bool(row.default_true ? 1 : 0);
        json_Set_Width(item, BOOLEAN_WIDTH);
    } else if (row.kind == PARAMETER_KIND_INTEGER) {
        item = json_Create_Number(row.default_integer);
        json_Set_Width(item, integer_width(row));
    } else {
        item = json_Create_String(row.default_text);
    }
    return item;
}

bool list_has(const parameter_List_t &list, const char *text)
{
    for (int32_t i = 0; i < list.count; ++i) {
        if (strcmp(list.texts[i], text) == 0) {
            return true;
        }
    }
    return false;
}

// Whether a member of the parameter file may stand as the row's value: the type of its
// definition, within its limits, in its list, matching its pattern (the default is accepted as it
// stands, as it is at start-up).
bool member_fits(const parameter_Row_Def_t &row, const json_Item_t *member)
{
    if (row.kind == PARAMETER_KIND_CONSTANT) {
        return json_Is_True(member) != 0; // General is always installed
    }
    if (parameter_Kind_Is_Boolean(row.kind)) {
        return json_Is_Bool(member) != 0;
    }
    if (row.kind == PARAMETER_KIND_INTEGER) {
        return json_Is_Number(member) && (member->marks & JSON_MARK_ROUNDED) == 0 &&
               (row.minimum == PARAMETER_NO_LIMIT || member->int_value >= row.minimum) &&
               (row.maximum == PARAMETER_NO_LIMIT || member->int_value <= row.maximum);
    }
    const char *text = json_Get_String_Value(member);
    if (text == nullptr || (member->marks & JSON_MARK_CUT) != 0 ||
        !utf8_Valid_Text(text, strlen(text)) || strlen(text) > row_text_max(row)) {
        return false;
    }
    if (row.list.count > 0) {
        return list_has(row.list, text);
    }
    if (row.pattern != nullptr && strcmp(text, row.default_text) != 0) {
        return pattern_match(row.pattern, text) == 1;
    }
    return true;
}

// Whether the whole text is a number in JSON's form: "-"? int ("." digits)? ([eE] [+-]? digits)?
bool number_text(const char *text)
{
    const char *p = text;
    p += *p == '-';
    if (!isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    if (*p == '0' && isdigit(static_cast<unsigned char>(p[1]))) {
        return false; // leading zeros
    }
    while (isdigit(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (*p == '.') {
        ++p;
        if (!isdigit(static_cast<unsigned char>(*p))) {
            return false;
        }
        while (isdigit(static_cast<unsigned char>(*p))) {
            ++p;
        }
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        p += *p == '+' || *p == '-';
        if (!isdigit(static_cast<unsigned char>(*p))) {
            return false;
        }
        while (isdigit(static_cast<unsigned char>(*p))) {
            ++p;
        }
    }
    return *p == 0;
}

parameter_Result_t write_listed(const char *list_key, const char *text, const char *option,
                                const char *key, json_Item_t *values,
                                const json_Item_t *definitions, char *message, size_t size)
{
    const json_Item_t *list =
        json_Get_Object_Item(find_definition(definitions, option, key), list_key);
    for (const json_Item_t *entry = list ? list->child : nullptr; entry; entry = entry->next) {
        const char *allowed = json_Get_String_Value(entry);
        if (allowed != nullptr && text != nullptr && strcmp(allowed, text) == 0) {
            return replace_value(values, option, key, json_Create_String(text)) ? PARAMETER_OK
                                                                                : PARAMETER_REJECTED;
        }
    }
    append_message(message, size, "Allowed values are: '");
    printf("%s: Attempted to set to '%s', but allowed values are:", key, printable_value(key, text));
    for (const json_Item_t *entry = list ? list->child : nullptr; entry; entry = entry->next) {
        const char *allowed = json_Get_String_Value(entry);
        if (entry != list->child) {
            append_message(message, size, "' '");
        }
        append_message(message, size, allowed ? allowed : "");
        printf(" '%s'", allowed ? allowed : "");
    }
    append_message(message, size, "'");
    printf("\n");
    return PARAMETER_REJECTED;
}

} // namespace

int parameter_Decimal_Length(int32_t value)
{
    char text[16];
    return snprintf(text, sizeof text, "%d", value);
}

int parameter_Init(void)
{
    if (mutex_ready) {
        parameter_Deinit();
    }
    parameter_Build_Definitions();
    parameter_Values = json_Create_Object();
    for (const parameter_Option_Def_t &option : parameter_Option_Table) {
        json_Item_t *object = json_Create_Object();
        for (uint16_t r = option.first_row; r < option.first_row + option.row_count; ++r) {
            json_Add_Item_To_Object(object, parameter_Row_Table[r].key,
                                    default_item(parameter_Row_Table[r]));
        }
        json_Add_Item_To_Object(parameter_Values, option.name, object);
    }
    index_values();
    parameter_Load();
    {
        // A new store starts from its file: nothing of it is unsaved.
        std::lock_guard<std::mutex> lock(saves.mutex);
        saves.written = saves.posted;
        saves.stored = saves.posted;
        saves.delay = std::chrono::milliseconds{0};
    }
    int error = pthread_mutex_init(&parameter_Mutex, nullptr);
    if (error != 0) {
        log_Syslog(LOG_ERR, "Could not init mutex");
    }
    mutex_ready = error == 0;
    if (mutex_ready) {
        start_saver();
    }
    return error;
}

void parameter_Deinit(void)
{
    if (mutex_ready) {
        stop_saver();
    }
    for (Person_Change &change : person_changes) {
        json_Delete(change.before);
        json_Delete(change.wrote);
    }
    person_changes.clear();
    json_Delete(parameter_Values);
    parameter_Values = nullptr;
    index_values();
    parameter_Free_Definitions();
    if (mutex_ready) {
        pthread_mutex_destroy(&parameter_Mutex);
        mutex_ready = false;
    }
}

void parameter_Load(void)
{
    json_Item_t *loaded = jsondoc_Load(PARAMETER_FILE);
    if (loaded == nullptr) {
        log_Syslog(LOG_ERR, "Could not parse settings file");
        return;
    }
    for (const parameter_Option_Def_t &option : parameter_Option_Table) {
        const json_Item_t *loaded_option = json_Get_Object_Item(loaded, option.name);
        if (loaded_option == nullptr) {
            continue;
        }
        for (uint16_t r = option.first_row; r < option.first_row + option.row_count; ++r) {
            const parameter_Row_Def_t &row = parameter_Row_Table[r];
            const json_Item_t *member = json_Get_Object_Item(loaded_option, row.key);
            if (member == nullptr) {
                continue;
            }
            if (!member_fits(row, member)) {
                log_Syslog(LOG_ERR, "Invalid parameter %s::%s in settings file, default kept",
                           option.name, row.key);
                continue;
            }
            log_Syslog(LOG_INFO, "Loaded parameter %s::%s\n", option.name, row.key);
            json_Item_t *copy = json_Duplicate(member, 0);
            if (copy != nullptr && value_items[r] != nullptr) {
                json_Set_Width(copy, value_items[r]->width);
            }
            replace_value(parameter_Values, option.name, row.key, copy);
        }
    }
    json_Delete(loaded);
}

void parameter_Save(void)
{
    StoreLock lock;
    const uint64_t generation = post_change(false);
    lock.unlock();
    await_saved(generation);
}

void parameter_Flush(void)
{
    std::unique_lock<std::mutex> lock(saves.mutex);
    write_until(lock, saves.posted);
}

void parameter_Save_Hook_Set(void (*hook)(void))
{
    save_hook.store(hook);
}

json_Item_t *parameter_Get_Values_Copy(void)
{
    StoreLock lock;
    json_Item_t *copy = json_Duplicate(parameter_Values, 1);
    for (json_Item_t *option = copy ? copy->child : nullptr; option; option = option->next) {
        for (json_Item_t *member = option->child; member; member = member->next) {
            if (member->type == JSON_TYPE_TRUE) {
                json_Set_Width(member, 0); // the blank after true is the file's, not a reply's
            }
        }
        json_Item_t *installed = json_Get_Object_Item(option, "Installed");
        if (installed == nullptr || json_Is_True(installed)) {
            continue;
        }
        json_Item_t *member = option->child;
        while (member != nullptr) {
            json_Item_t *next = member->next;
            if (member != installed) {
                json_Delete(json_Detach_Item_Via_Pointer(option, member));
            }
            member = next;
        }
    }
    return copy;
}

int parameter_Get_Value_Copy(const char *option, const char *key, json_Item_t **copy)
{
    *copy = nullptr;
    StoreLock lock;
    const json_Item_t *option_item = json_Get_Object_Item(parameter_Values, option);
    const json_Item_t *installed = json_Get_Object_Item(option_item, "Installed");
    const json_Item_t *item = json_Get_Object_Item(option_item, key);
    if (item == nullptr || (item != installed && installed != nullptr && !json_Is_True(installed))) {
        return 1;
    }
    *copy = json_Duplicate(item, 1);
    if (*copy != nullptr && (*copy)->type == JSON_TYPE_TRUE) {
        json_Set_Width(*copy, 0); // the blank after true is the file's, not a reply's
    }
    return *copy != nullptr ? 0 : -1;
}

bool parameter_Values_Text(std::string *text)
{
    Values_Copy *copy = nullptr;
    uint64_t copied = 0;
    {
        StoreLock lock;
        if (values_text_changes == values_changes) {
            *text = values_text;
            return true;
        }
        // Each thread keeps its own copy's buffers from one print to the next.
        thread_local Values_Copy kept;
        copy = &kept;
        copy_values(kept);
        copied = values_changes;
    }
    char *printed = print_values(*copy, true);
    if (printed == nullptr) {
        return false;
    }
    text->assign(printed);
    json_Free(printed);
    StoreLock lock;
    if (values_changes == copied && values_text_changes != copied) {
        values_text = *text;
        values_text_changes = copied;
    }
    return true;
}

json_Item_t *parameter_Get_Definitions_Copy(void)
{
    StoreLock lock;
    return json_Duplicate(parameter_Definitions, 1);
}

parameter_Result_t parameter_Set_By_Name(const char *option, const char *key,
                                         const json_Item_t *value, char *message, size_t size)
{
    uint64_t save = 0;
    const parameter_Result_t result = parameter_Set_By_Name_Unsaved(option, key, value, message, size, &save);
    const int error = parameter_Await_Save(save);
    if (error != 0 && result == PARAMETER_OK) {
        put_message(message, size, "parameters not saved: %s", strerror(error));
        return PARAMETER_NOT_SAVED;
    }
    return result;
}

parameter_Result_t parameter_Set_By_Name_Unsaved(const char *option, const char *key,
                                                 const json_Item_t *value, char *message, size_t size,
                                                 uint64_t *save)
{
    *save = 0;
    key = key ? key : "";
    if (value == nullptr || json_Is_Null(value)) {
        put_message(message, size, "expected value, got 'null'");
        return PARAMETER_REJECTED;
    }
    const json_Item_t *option_def =
        json_Get_Object_Item_Case_Sensitive(parameter_Definitions, option);
    if (option == nullptr || option_def == nullptr) {
        put_message(message, size, "Unknown option '%s'", option ? option : "");
        return PARAMETER_REJECTED;
    }

    StoreLock lock;
    if (strcmp(key, "Installed") != 0 &&
        !json_Is_True(find_value(parameter_Values, option, "Installed"))) {
        put_message(message, size, "Option '%s' not installed, parameter '%s' not available",
                    option, key);
        return PARAMETER_REJECTED;
    }
    const json_Item_t *definition = json_Get_Object_Item_Case_Sensitive(
        json_Get_Object_Item(option_def, "properties"), key);
    if (definition == nullptr) {
        put_message(message, size, "Unknown parameter '%s'", key);
        return PARAMETER_REJECTED;
    }
    if (json_Is_True(json_Get_Object_Item(definition, "readOnly"))) {
        put_message(message, size, "'%s' is read-only", key);
        return PARAMETER_REJECTED;
    }
    const char *type = json_Get_String_Value(json_Get_Object_Item(definition, "type"));
    type = type ? type : "";
    const parameter_Row_Def_t &row = parameter_Row_Table[parameter_Find_Row(option, key)];
    const char *text = json_Get_String_Value(value);
    bool wanted_flag = false;
    int32_t wanted_number = 0;
    if (strcmp(type, "string") == 0) {
        if (text == nullptr) {
            put_message(message, size, "'%s' expected string", key);
            return PARAMETER_REJECTED;
        }
        if ((value->marks & JSON_MARK_CUT) != 0) {
            put_message(message, size, "'%s' expected UTF-8 text without NUL", key);
            return PARAMETER_REJECTED;
        }
        if (!text_fits(row, text, strlen(text), message, size)) {
            return PARAMETER_REJECTED;
        }
    } else if (strcmp(type, "boolean") == 0) {
        if (!parameter_Value_Boolean(value, &wanted_flag)) {
            put_message(message, size, "'%s' expected boolean", key);
            return PARAMETER_REJECTED;
        }
    } else if (!parameter_Value_Integer(value, &wanted_number)) {
        put_message(message, size, "'%s' expected integer", key);
        return PARAMETER_REJECTED;
    }

    parameter_Result_t result = PARAMETER_OK;
    const parameter_Row_Id_t row_id = static_cast<parameter_Row_Id_t>(parameter_Find_Row(option, key));
    json_Item_t *before = json_Duplicate(find_value(parameter_Values, option, key), 1);
    struct Release {
        json_Item_t *item;
        ~Release() { json_Delete(item); }
    } release{before};
    if (strcmp(type, "boolean") == 0) {
        uint8_t current = 0;
        parameter_Read_Boolean(&current, option, key, parameter_Values);
        if (wanted_flag == (current != 0)) {
            return PARAMETER_OK;
        }
        result = parameter_Write_Boolean(wanted_flag, option, key, parameter_Values);
    } else if (strcmp(type, "integer") == 0) {
        int32_t current = 0;
        parameter_Read_Integer(&current, option, key, parameter_Values);
        if (wanted_number == current && json_Is_Number(find_value(parameter_Values, option, key))) {
            return PARAMETER_OK;
        }
        result = parameter_Write_Integer(wanted_number, option, key, parameter_Values,
                                         parameter_Definitions, message, size);
    } else {
        const char *current = nullptr;
        parameter_Read_String(&current, option, key, parameter_Values);
        if (current != nullptr && strcmp(current, text) == 0) {
            return PARAMETER_OK;
        }
        if (json_Has_Object_Item(definition, "enum")) {
            result = parameter_Write_Enum(text, option, key, parameter_Values,
                                          parameter_Definitions, message, size);
        } else if (json_Has_Object_Item(definition, "array")) {
            result = parameter_Write_Array(text, option, key, parameter_Values,
                                           parameter_Definitions, message, size);
        } else {
            result = parameter_Write_String(text, option, key, parameter_Values,
                                            parameter_Definitions, message, size);
        }
    }
    // The file is written after the lock is released, by the caller's wait for the save, which
    // undoes the change when that write fails.
    *save = post_change(false);
    if (result == PARAMETER_OK && before != nullptr) {
        note_person_change(*save, row_id, before);
    }
    return result;
}

int parameter_Await_Save(uint64_t save)
{
    return save != 0 ? settle(save) : 0;
}

int parameter_Save_Error(void)
{
    std::lock_guard<std::mutex> lock(saves.mutex);
    return saves.last_error;
}

bool parameter_Unsaved(void)
{
    std::lock_guard<std::mutex> lock(saves.mutex);
    return saves.stored < saves.written || saves.written < saves.posted;
}

void parameter_Retry_Delays_Set(uint32_t first_ms, uint32_t most_ms)
{
    std::lock_guard<std::mutex> lock(saves.mutex);
    saves.retry_first = std::chrono::milliseconds(first_ms);
    saves.retry_most = std::chrono::milliseconds(most_ms);
}

parameter_Person_Changes::parameter_Person_Changes() : previous_(person_scope), not_saved_at_(person_not_saved)
{
    person_scope = true;
}

unsigned parameter_Person_Changes::not_saved() const
{
    return person_not_saved - not_saved_at_;
}

parameter_Person_Changes::~parameter_Person_Changes()
{
    person_scope = previous_;
}

size_t parameter_Row_Text_Max(parameter_Row_Id_t row)
{
    return row_text_max(parameter_Row_Table[row]);
}

bool parameter_Value_Boolean(const json_Item_t *value, bool *flag)
{
    if (json_Is_Bool(value)) {
        *flag = json_Is_True(value) != 0;
        return true;
    }
    if (json_Is_Number(value) && (value->marks & JSON_MARK_ROUNDED) == 0 &&
        (value->int_value == 0 || value->int_value == 1)) {
        *flag = value->int_value == 1;
        return true;
    }
    const char *text = json_Get_String_Value(value);
    if (text == nullptr) {
        return false;
    }
    if (strcasecmp(text, "true") == 0 || strcmp(text, "1") == 0) {
        *flag = true;
        return true;
    }
    if (strcasecmp(text, "false") == 0 || strcmp(text, "0") == 0) {
        *flag = false;
        return true;
    }
    return false;
}

bool parameter_Value_Integer(const json_Item_t *value, int32_t *number)
{
    if (json_Is_Number(value)) {
        if ((value->marks & JSON_MARK_ROUNDED) != 0) {
            return false;
        }
        *number = value->int_value;
        return true;
    }
    const char *text = json_Get_String_Value(value);
    if (text == nullptr || (value->marks & JSON_MARK_CUT) != 0 || !number_text(text)) {
        return false;
    }
    double converted = strtod(text, nullptr);
    if (!(converted >= -2147483648.0 && converted <= 2147483647.0) || std::floor(converted) != converted) {
        return false;
    }
    *number = static_cast<int32_t>(converted);
    return true;
}

void parameter_Read_String(const char **out, const char *option, const char *key,
                           const json_Item_t *values)
{
    *out = json_Get_String_Value(find_value(values, option, key));
}

void parameter_Read_Integer(int32_t *out, const char *option, const char *key,
                            const json_Item_t *values)
{
    const json_Item_t *item = find_value(values, option, key);
    *out = item ? item->int_value : 0;
}

void parameter_Read_Boolean(uint8_t *out, const char *option, const char *key,
                            const json_Item_t *values)
{
    *out = json_Is_True(find_value(values, option, key)) ? 1 : 0;
}

parameter_Result_t parameter_Write_String(const char *text, const char *option, const char *key,
                                          json_Item_t *values, const json_Item_t *definitions,
                                          char *message, size_t size)
{
    if (text == nullptr) {
        return PARAMETER_REJECTED;
    }
    const char *pattern = json_Get_String_Value(
        json_Get_Object_Item(find_definition(definitions, option, key), "pattern"));
    if (pattern != nullptr) {
        int match = pattern_match(pattern, text);
        if (match < 0) {
            put_message(message, size, "BUG - Bad regex pattern!\n");
            printf("%s: Bad regex pattern!\n", key);
            return PARAMETER_REJECTED;
        }
        if (match == 0) {
            put_message(message, size, "Attempted to set to '%s', but value must match '%s'",
                        text, pattern);
            printf("%s: Attempted to set to '%s', but value must match '%s'\n", key, printable_value(key, text),
                   pattern);
            return PARAMETER_REJECTED;
        }
    }
    return replace_value(values, option, key, json_Create_String(text)) ? PARAMETER_OK
                                                                        : PARAMETER_REJECTED;
}

parameter_Result_t parameter_Write_Integer(int32_t value, const char *option, const char *key,
                                           json_Item_t *values, const json_Item_t *definitions,
                                           char *message, size_t size)
{
    const json_Item_t *definition = find_definition(definitions, option, key);
    const json_Item_t *minimum = json_Get_Object_Item(definition, "minimum");
    const json_Item_t *maximum = json_Get_Object_Item(definition, "maximum");
    if (json_Is_Number(minimum) && value < minimum->int_value) {
        put_message(message, size, "Attempted to set to %d, but minimum value is %d", value,
                    minimum->int_value);
        printf("%s: Attempted to set to %d, but minimum value is %d\n", key, value,
               minimum->int_value);
        return PARAMETER_REJECTED;
    }
    if (json_Is_Number(maximum) && value > maximum->int_value) {
        put_message(message, size, "Attempted to set to %d, but maximum value is %d", value,
                    maximum->int_value);
        printf("%s: Attempted to set to %d, but maximum value is %d\n", key, value,
               maximum->int_value);
        return PARAMETER_REJECTED;
    }
    const json_Item_t *old = find_value(values, option, key);
    json_Item_t *fresh = json_Create_Number(value);
    json_Set_Width(fresh, old ? old->width : 0);
    return replace_value(values, option, key, fresh) ? PARAMETER_OK : PARAMETER_REJECTED;
}

parameter_Result_t parameter_Write_Boolean(uint8_t value, const char *option, const char *key,
                                           json_Item_t *values)
{
    json_Item_t *fresh = json_Create_Bool(value != 0);
    json_Set_Width(fresh, BOOLEAN_WIDTH);
    replace_value(values, option, key, fresh);
    return PARAMETER_OK;
}

parameter_Result_t parameter_Write_Enum(const char *text, const char *option, const char *key,
                                        json_Item_t *values, const json_Item_t *definitions,
                                        char *message, size_t size)
{
    return write_listed("enum", text, option, key, values, definitions, message, size);
}

parameter_Result_t parameter_Write_Array(const char *text, const char *option, const char *key,
                                         json_Item_t *values, const json_Item_t *definitions,
                                         char *message, size_t size)
{
    return write_listed("array", text, option, key, values, definitions, message, size);
}

bool parameter_Row_Get_Boolean(parameter_Row_Id_t row)
{
    StoreLock lock;
    return json_Is_True(value_items[row]) != 0;
}

int32_t parameter_Row_Get_Integer(parameter_Row_Id_t row)
{
    StoreLock lock;
    const json_Item_t *item = value_items[row];
    return item ? item->int_value : 0;
}

std::string parameter_Row_Get_Text(parameter_Row_Id_t row)
{
    StoreLock lock;
    const char *text = json_Get_String_Value(value_items[row]);
    return text ? text : "";
}

int32_t parameter_Row_Get_Number(parameter_Row_Id_t row)
{
    StoreLock lock;
    return parameter_Row_From_String(row, json_Get_String_Value(value_items[row]));
}

namespace {

// The rule of every setter, under the lock: a value equal to the stored one changes nothing;
// any other goes to its write primitive and then to a save, whatever the write's result.
// A deferred change returns without waiting for its save, which the saver thread does.
// A person's change (parameter_Person_Changes) whose save fails is undone and answered
// PARAMETER_NOT_SAVED; the machine's own is kept and written again by the saver.
template <typename Unchanged, typename Write>
parameter_Result_t change(parameter_Row_Id_t row, Unchanged unchanged, Write write, bool deferred = false)
{
    StoreLock lock;
    if (unchanged()) {
        return PARAMETER_OK;
    }
    const bool person = person_scope && !deferred;
    json_Item_t *before = person ? json_Duplicate(value_items[row], 1) : nullptr;
    parameter_Result_t result = write();
    const uint64_t generation = post_change(deferred);
    if (person && result == PARAMETER_OK) {
        note_person_change(generation, row, before);
    }
    json_Delete(before);
    lock.unlock();
    if (deferred) {
        return result;
    }
    if (!person) {
        await_saved(generation);
        return result;
    }
    const int error = settle(generation);
    if (error != 0 && result == PARAMETER_OK) {
        ++person_not_saved;
        return PARAMETER_NOT_SAVED;
    }
    return result;
}

parameter_Result_t set_boolean(parameter_Row_Id_t row, bool value, bool deferred)
{
    return change(row, [&] { return json_Is_True(value_items[row]) == (value ? 1 : 0); },
                  [&] {
                      return parameter_Write_Boolean(value, option_name(row),
                                                     parameter_Row_Table[row].key,
                                                     parameter_Values);
                  },
                  deferred);
}

parameter_Result_t set_number(parameter_Row_Id_t row, int32_t number, bool deferred)
{
    const parameter_Row_Def_t &def = parameter_Row_Table[row];
    const char *text = parameter_Row_Entry(row, number);
    if (text == nullptr) {
        printf("%s: Attempted to set to %d, which names no allowed value\n", def.key, number);
        return PARAMETER_REJECTED;
    }
    auto write = def.kind == PARAMETER_KIND_PROFILE ? parameter_Write_Array : parameter_Write_Enum;
    return change(
        row,
        [&] {
            return parameter_Row_From_String(row, json_Get_String_Value(value_items[row])) ==
                   number;
        },
        [&] {
            return write(text, option_name(row), def.key, parameter_Values,
                         parameter_Definitions, nullptr, 0);
        },
        deferred);
}

} // namespace

parameter_Result_t parameter_Row_Set_Boolean(parameter_Row_Id_t row, bool value)
{
    return set_boolean(row, value, false);
}

parameter_Result_t parameter_Row_Set_Boolean_Deferred(parameter_Row_Id_t row, bool value)
{
    return set_boolean(row, value, true);
}

parameter_Result_t parameter_Row_Set_Integer(parameter_Row_Id_t row, int32_t value)
{
    return change(
        row, [&] { return json_Is_Number(value_items[row]) && value_items[row]->int_value == value; },
        [&] {
            return parameter_Write_Integer(value, option_name(row), parameter_Row_Table[row].key,
                                           parameter_Values, parameter_Definitions, nullptr, 0);
        });
}

parameter_Result_t parameter_Rows_Set_Integer(const parameter_Row_Id_t *rows, const int32_t *values,
                                              size_t count)
{
    StoreLock lock;
    parameter_Result_t result = PARAMETER_OK;
    bool written = false;
    for (size_t i = 0; i < count; ++i) {
        const json_Item_t *item = value_items[rows[i]];
        if (json_Is_Number(item) && item->int_value == values[i]) {
            continue;
        }
        written = true;
        if (parameter_Write_Integer(values[i], option_name(rows[i]), parameter_Row_Table[rows[i]].key,
                                    parameter_Values, parameter_Definitions, nullptr, 0) != PARAMETER_OK) {
            result = PARAMETER_REJECTED;
        }
    }
    if (written) {
        const uint64_t generation = post_change(false);
        lock.unlock();
        await_saved(generation);
    }
    return result;
}

parameter_Result_t parameter_Row_Set_Text(parameter_Row_Id_t row, const char *text)
{
    if (text == nullptr) {
        return PARAMETER_REJECTED;
    }
    char refusal[128] = {};
    if (!text_fits(parameter_Row_Table[row], text, strlen(text), refusal, sizeof refusal)) {
        printf("%s\n", refusal);
        return PARAMETER_REJECTED;
    }
    return change(
        row,
        [&] {
            const char *current = json_Get_String_Value(value_items[row]);
            return current != nullptr && strcmp(current, text) == 0;
        },
        [&] {
            return parameter_Write_String(text, option_name(row), parameter_Row_Table[row].key,
                                          parameter_Values, parameter_Definitions, nullptr, 0);
        });
}

parameter_Result_t parameter_Row_Set_Number(parameter_Row_Id_t row, int32_t number)
{
    return set_number(row, number, false);
}

parameter_Result_t parameter_Row_Set_Number_Deferred(parameter_Row_Id_t row, int32_t number)
{
    return set_number(row, number, true);
}

int32_t parameter_Row_From_String(parameter_Row_Id_t row, const char *text)
{
    const parameter_Row_Def_t &def = parameter_Row_Table[row];
    if (text == nullptr) {
        return 0;
    }
    for (int32_t i = 0; i < def.list.count; ++i) {
        if (strcmp(def.list.texts[i], text) == 0) {
            return def.kind == PARAMETER_KIND_PROFILE ? atoi(text) : i;
        }
    }
    return 0;
}

const char *parameter_Row_Entry(parameter_Row_Id_t row, int32_t number)
{
    const parameter_Row_Def_t &def = parameter_Row_Table[row];
    if (def.kind == PARAMETER_KIND_PROFILE) {
        for (int32_t i = 0; i < def.list.count; ++i) {
            if (atoi(def.list.texts[i]) == number) {
                return def.list.texts[i];
            }
        }
        return nullptr;
    }
    return number >= 0 && number < def.list.count ? def.list.texts[number] : nullptr;
}

const char *parameter_Row_To_String(parameter_Row_Id_t row, int32_t number)
{
    const parameter_Row_Def_t &def = parameter_Row_Table[row];
    const char *text = parameter_Row_Entry(row, number);
    if (text != nullptr) {
        return text;
    }
    return def.kind == PARAMETER_KIND_PROFILE ? def.default_text
                                              : def.list.count > 0 ? def.list.texts[0] : "";
}
