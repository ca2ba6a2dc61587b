/*
 * Keeps the active faults as row indexes into a constant table and turns raises and clears into
 * log lines, trouble-code events and histogram counts. fault_Set resolves a code to its row,
 * queues a record and appends the row; fault_Clear takes the row out and either queues behind
 * waiting records or logs directly. process_log, reached only through fault_Get_List, removes one
 * due record under the mutex and acts on it after unlocking. The queue and the soft timer
 * therefore advance only while somebody keeps reading the list. Lookups by code read just the
 * constant table and take no lock.
 */
#include "fault.h"

#include "crc16.h"
#include "eventmgr.h"
#include "histomgr.h"
#include "log.h"
#include "swtimer.h"

#include <atomic>
#include <mutex>

// A row's index doubles as its priority: active_rows stores indexes and fault_Get_Highest_Severity
// picks the smallest, so moving a row in fault_table.def changes which fault wins.
const fault_Entry_t fault_Table[FAULT_TABLE_ROWS] = {
#define FAULT_ROW(code, severity, text) {code, severity, text},
#include "fault_table.def"
#undef FAULT_ROW
};

// Indexed by severity value, so the order must follow fault_Severity_t. A missing string would
// still compile and leave a null pointer at the end.
const char *const fault_Severity_Names[FAULT_SEVERITY_COUNT] = {
    "FSEV_INACTIVE",          "FSEV_INFO_LOCAL",       "FSEV_INFO_TRANSMIT",
    "FSEV_SILENT_WARN_LOCAL", "FSEV_SILENT_WARN_TRANSMIT", "FSEV_WARNING_LOCAL",
    "FSEV_WARNING_TRANSMIT",  "FSEV_WARNING_CRITICAL", "FSEV_FAULT_LOCAL",
    "FSEV_FAULT_TRANSMIT",    "FSEV_FAULT_CRITICAL",   "FSEV_FATAL",
};

namespace {

// Expands every row of the table into one increment. The array's fixed bound rejects surplus rows
// by itself but would fill missing ones with code 0 and a null text, which is why the count is
// checked.
constexpr int count_rows()
{
    int rows = 0;
#define FAULT_ROW(code, severity, text) ++rows;
#include "fault_table.def"
#undef FAULT_ROW
    return rows;
}
static_assert(count_rows() == FAULT_TABLE_ROWS, "fault_table.def must hold every row of the table");

enum : uint32_t { LOG_SET = 1, LOG_CLEARED = 0 };

struct fault_Log_Record_t {
    uint32_t code; // 0: free slot
    uint32_t state; // LOG_SET or LOG_CLEARED
    uint32_t severity; // the code's severity when queued
};

// Not recursive: a function that locks it must not be called while it is held. fault_Get_Text and
// fault_Is_Warning do not lock.
std::mutex registry_mutex;
// Only the first active_count entries count; they hold no duplicates, since raise_listed refuses a
// row that is already there.
uint16_t active_rows[FAULT_ACTIVE_MAX]; // row indexes, in the order raised
uint32_t active_count = 0;
// Unlisted codes already logged. Clearing a fault does not remove them; only fault_Reset does.
uint32_t unlisted_codes[FAULT_ACTIVE_MAX];
uint32_t unlisted_count = 0;
fault_Log_Record_t log_queue[FAULT_LOG_QUEUE_SIZE];
uint32_t log_count = 0;
// Atomic because fault_Set reads it before taking the mutex.
std::atomic<fault_Standby_Test_t> standby_test{nullptr};

const char *const UNKNOWN_TEXT = "unknown";

// Row index of the code, -1 when the code is unlisted.
int row_of(int code)
{
    for (int row = 0; row < FAULT_TABLE_ROWS; ++row) {
        // Widened to 64 bits so that the signed and unsigned values compare as numbers: -1 does
        // not become 0xffffffff, and 0x10501 does not match 0x0501.
        if (static_cast<int64_t>(fault_Table[row].code) == code) {
            return row;
        }
    }
    return -1;
}

uint32_t severity_of(int code)
{
    int row = row_of(code);
    return row < 0 ? FSEV_INACTIVE : fault_Table[row].severity;
}

const char *severity_name(uint32_t severity)
{
    // The empty string keeps the %s of the log lines valid for a value outside the names.
    return severity < FAULT_SEVERITY_COUNT ? fault_Severity_Names[severity] : "";
}

bool severity_is_warning(uint32_t severity)
{
    // Covers 3 to 6. FSEV_WARNING_CRITICAL (7) lies outside, so its log lines say "fault".
    return severity >= FSEV_SILENT_WARN_LOCAL && severity <= FSEV_WARNING_TRANSMIT;
}

const char *kind_text(int code)
{
    return fault_Is_Warning(code) ? "warning" : "fault";
}

// Position of the code in the active list, -1 when not active. Registry mutex held.
int active_position(int code)
{
    for (uint32_t i = 0; i < active_count; ++i) {
        if (static_cast<int64_t>(fault_Table[active_rows[i]].code) == code) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Appends a record to the log queue; a raise (re)starts the 2000 ms wait. False when the queue is
// full: the record is dropped. Registry mutex held.
bool queue_record(uint32_t code, uint32_t state, uint32_t severity)
{
    if (log_count == FAULT_LOG_QUEUE_SIZE) {
        return false;
    }
    log_queue[log_count++] = fault_Log_Record_t{code, state, severity};
    // A clear leaves the timer alone, so it neither delays nor hastens the records ahead of it.
    if (state == LOG_SET) {
        swtimer_Stop(SWTIMER_FAULT_MANAGER);
        swtimer_Set_ms(SWTIMER_FAULT_MANAGER, FAULT_LOG_DELAY_MS);
        swtimer_Start(SWTIMER_FAULT_MANAGER);
    }
    return true;
}

// Adds a listed code to the active list and queues its raise record. 1 accepted, 0 refused.
// Registry mutex held.
int raise_listed(int row)
{
    // The row is used unchecked as an index, so callers must pass one that exists.
    if (active_count == FAULT_ACTIVE_MAX || active_position(static_cast<int>(fault_Table[row].code)) >= 0) {
        return 0;
    }
    // The result is ignored on purpose of the raise: with a full queue the fault still becomes
    // active, but its line, event and histogram count are lost with the record.
    queue_record(fault_Table[row].code, LOG_SET, fault_Table[row].severity);
    active_rows[active_count++] = static_cast<uint16_t>(row);
    return 1;
}

bool in_standby()
{
    // Loaded once, so the null check and the call use the same pointer even if another thread
    // replaces the test in between.
    fault_Standby_Test_t test = standby_test.load();
    return test != nullptr && test();
}

// Logs the oldest queued record once the wait after the latest raise is over; stops the timer
// when the queue has run empty.
void process_log()
{
    fault_Log_Record_t record;
    {
        // The lock covers only taking the record; logging and the event and histogram calls below
        // run without it.
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (!swtimer_Expired(SWTIMER_FAULT_MANAGER)) {
            return;
        }
        if (log_count == 0) {
            swtimer_Stop(SWTIMER_FAULT_MANAGER);
            return;
        }
        // Copied out before the shift overwrites slot 0. Only one record leaves per call, so a
        // backlog of 30 needs 30 reads of the list.
        record = log_queue[0];
        for (uint32_t i = 1; i < log_count; ++i) {
            log_queue[i - 1] = log_queue[i];
        }
        log_queue[--log_count] = fault_Log_Record_t{};
    }
    int code = static_cast<int>(record.code);
    log_Syslog(LOG_WARNING, "%s %s %s (0x%04x) %s", fault_Get_Text(code), kind_text(code),
               record.state == LOG_SET ? "set" : "cleared", record.code, severity_name(record.severity));
    if (record.state == LOG_SET) {
        // Only transmitted codes open an event and are counted, whereas the clear branch asks for
        // the stop whatever the severity.
        if (fault_Is_Transmit(code)) {
            eventmgr_Start_Diagnostic_Trouble_Code(code, fault_Get_Text(code));
            histomgr_Increment_Fault(code);
        }
    } else {
        eventmgr_Stop_Diagnostic_Trouble_Code(code);
    }
}

} // namespace

int fault_Set(int code)
{
    // Asked before the lock is taken, so the registered test does not run with the registry mutex
    // held.
    if (in_standby()) {
        return 0;
    }
    bool log_unlisted = false;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        // Checked ahead of the lookup, so a full list also turns away unlisted codes before they
        // are remembered or logged.
        if (code == 0 || active_count == FAULT_ACTIVE_MAX) {
            return 0;
        }
        int row = row_of(code);
        if (row >= 0) {
            return raise_listed(row);
        }
        // Every unlisted code raises the one "unknown fault" row (quietly refused when it is
        // already active); each distinct code is logged once, for the first 20 codes.
        raise_listed(row_of(FAULT_UNKNOWN_CODE));
        bool known = false;
        for (uint32_t i = 0; i < unlisted_count; ++i) {
            known = known || unlisted_codes[i] == static_cast<uint32_t>(code);
        }
        if (!known && unlisted_count < FAULT_ACTIVE_MAX) {
            unlisted_codes[unlisted_count++] = static_cast<uint32_t>(code);
            log_unlisted = true;
        }
    }
    // The flag carries the decision out of the locked block, so the line is written with the mutex
    // released.
    if (log_unlisted) {
        log_Syslog(LOG_WARNING, "%s %s occurrence (0x%04x) %s", "FAULT_UNKNOWN", "silent warning",
                   static_cast<unsigned>(code), "severity unknown");
    }
    return 1;
}

int fault_Clear(int code)
{
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        // An unlisted code never matches here, even when it was what raised 0xffff; that row has
        // to be cleared by its own code.
        int position = active_position(code);
        if (position < 0) {
            return 0;
        }
        uint32_t severity = fault_Table[active_rows[position]].severity;
        // For example 0xfff0 has severity 9 and stays active, while 0x0501 has severity 6 and is
        // removed below.
        if (severity > FSEV_WARNING_TRANSMIT) {
            return 1; // latched until fault_Reset
        }
        // Closes the gap by shifting rather than swapping in the last entry, because
        // fault_Get_List and its checksum depend on the order.
        for (uint32_t i = static_cast<uint32_t>(position) + 1; i < active_count; ++i) {
            active_rows[i - 1] = active_rows[i];
        }
        --active_count;
        if (log_count != 0) {
            // Behind the waiting records, so that the lines keep their order.
            queue_record(static_cast<uint32_t>(code), LOG_CLEARED, severity);
            return 0;
        }
    }
    log_Syslog(LOG_WARNING, "%s %s cleared (0x%04x) %s", fault_Get_Text(code), kind_text(code),
               static_cast<unsigned>(code), severity_name(severity_of(code)));
    // Every clear that removes a fault closes its trouble-code events, as a queued clear does.
    eventmgr_Stop_Diagnostic_Trouble_Code(code);
    return 0;
}

bool fault_Is_Active(int code)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (code == 0) {
        return active_count == 0;
    }
    return active_position(code) >= 0;
}

uint32_t fault_Count()
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    return active_count;
}

uint16_t fault_Get_List(uint16_t *codes)
{
    uint16_t crc;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (active_count == 0) {
            codes[0] = 0;
            // The empty list is not summed like the others: two zero bytes starting from 0 would
            // give 0, not the 0x1D0F that callers get.
            const uint8_t empty[2] = {0, 0};
            crc = crc16_Compute(empty, sizeof empty);
        } else {
            crc = 0;
            for (uint32_t i = 0; i < active_count; ++i) {
                uint16_t code = static_cast<uint16_t>(fault_Table[active_rows[i]].code);
                codes[i] = code;
                // Split by hand so the checksum does not depend on the processor's byte order:
                // 0x0501 is fed as 01 05.
                const uint8_t bytes[2] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8)};
                crc = crc16_Update(crc, bytes, sizeof bytes);
            }
        }
    }
    // Must stay outside the block above, since process_log takes the same mutex.
    process_log();
    return crc;
}

fault_Severity_t fault_Get_Severity(int code)
{
    return static_cast<fault_Severity_t>(severity_of(code));
}

int fault_Get_Highest_Severity()
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    // 0xFFFF means none found; it lies beyond the last row index, 201.
    uint32_t best = 0xFFFF;
    for (uint32_t i = 0; i < active_count; ++i) {
        if (active_rows[i] < best) {
            best = active_rows[i];
        }
    }
    return best == 0xFFFF ? 0 : static_cast<int>(fault_Table[best].code);
}

bool fault_Is_Warning(int code)
{
    return code == 0 || severity_is_warning(severity_of(code));
}

bool fault_Is_Transmit(int code)
{
    // A severity added to the enum counts as not transmitted until it is listed here.
    switch (severity_of(code)) {
    case FSEV_INFO_TRANSMIT:
    case FSEV_SILENT_WARN_TRANSMIT:
    case FSEV_WARNING_TRANSMIT:
    case FSEV_WARNING_CRITICAL:
    case FSEV_FAULT_TRANSMIT:
    case FSEV_FAULT_CRITICAL:
    case FSEV_FATAL:
        return true;
    default:
        return false;
    }
}

bool fault_Is_Only_Active(int code)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (active_count != 1) {
        return false;
    }
    // With a single active fault, position 0 is the only match possible. Code 0 is answered
    // separately because it stands for no fault.
    return code == 0 ? false : active_position(code) == 0;
}

const char *fault_Get_Text(int code)
{
    int row = row_of(code);
    return row < 0 ? UNKNOWN_TEXT : fault_Table[row].text;
}

void fault_Reset()
{
    // Resetting the counts is what empties the lists. Waiting records are dropped unlogged, and a
    // timer still running is stopped by the first process_log that finds it expired with nothing
    // queued.
    std::lock_guard<std::mutex> lock(registry_mutex);
    active_count = 0;
    unlisted_count = 0;
    log_count = 0;
    for (fault_Log_Record_t &record : log_queue) {
        record = fault_Log_Record_t{};
    }
}

void fault_Standby_Test_Set(fault_Standby_Test_t test)
{
    standby_test.store(test);
}
