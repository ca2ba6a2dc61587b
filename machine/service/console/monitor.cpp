/*
 * Turns typed characters into console commands and sends back the echo and the answers. The
 * receive hook edits characters into a line under a mutex and queues the line at its carriage
 * return; a pass of Monitor_Task copies the oldest one out, splits off the command word, finds it
 * in the command table and runs its handler. Handlers parse their argument and print through the
 * helpers here, which collect text in a per-thread buffer that goes out when full or flushed.
 * mon_Init must come first, because it empties the queue and registers the hook. The help listing
 * keeps its place between passes, so an empty line can continue it.
 */
#include "monitor.h"

#include "hw_sysfs.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "rtos.h"
#include "tarvel.h"
#include "usb_console.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

const char *const MON_BANNER = "R640 QX5";

namespace {

// The line as it is typed, and the completed lines that wait for Monitor_Task, oldest first.
struct Queued_Line {
    char text[MON_LINE_SIZE];
    bool too_long;          // more than 82 characters came before its carriage return
    unsigned dropped_after; // lines that came after it and found the queue full
};
// Guards the typed line and the queue, which the receive hook fills and Monitor_Task empties.
// command_line and the help state are not under it, so only the task that runs the passes may
// touch them.
std::mutex line_mutex;
char line[MON_LINE_SIZE];
int position = 0;
bool line_too_long = false;
Queued_Line queued[MON_LINE_QUEUE];
int queued_first = 0;
int queued_count = 0;

// Monitor_Task's own state: the line it took and the paged help listing.
char command_line[MON_LINE_SIZE];
// Set while a listing has pages left: an empty line then asks for the next page, and the prompt is
// held back.
bool help_paging = false;
int help_first = 0; // first row of the next page
char help_text[MON_HELP_TEXT_SIZE + 1];
const char help_pad[] = "                         "; // 25 blanks

// Output of one thread, one console record at most.
struct Output {
    char bytes[USB_CONSOLE_CHUNK];
    uint16_t used;
};
// Each thread has its own buffer, so the echo from the receive hook and an answer from
// Monitor_Task never mix within a record and need no lock. Each thread must therefore flush what
// it printed itself.
thread_local Output output = {{}, 0};

// Copies text into this thread's buffer, sending a record each time the buffer fills; a rest
// shorter than a record stays until mon_Flush.
void put(const char *text, size_t length)
{
    while (length > 0) {
        size_t room = sizeof output.bytes - output.used;
        size_t take = length < room ? length : room;
        std::memcpy(output.bytes + output.used, text, take);
        output.used = static_cast<uint16_t>(output.used + take);
        text += take;
        length -= take;
        // Flushing as soon as the buffer is full keeps room above zero at the top of the loop;
        // with no room, take would be 0 and the loop would not end.
        if (output.used == sizeof output.bytes) {
            mon_Flush();
        }
    }
}

// One typed character into the line being typed (under the line mutex); a carriage return queues
// the line whole, or, when the queue is full, drops it and counts it on the newest queued line.
void receive_char(char c)
{
    if (c == '\r') {
        if (queued_count < MON_LINE_QUEUE) {
            // The queue is a ring: were it 4 slots long, with first 3 and count 2, the new line
            // would go to slot (3 + 2) % 4 = 1.
            Queued_Line &slot = queued[(queued_first + queued_count) % MON_LINE_QUEUE];
            std::memcpy(slot.text, line, sizeof slot.text);
            slot.too_long = line_too_long;
            slot.dropped_after = 0;
            ++queued_count;
        } else {
            // Lines are dropped only while the queue is full, so the newest queued line is the
            // last one accepted before them. Counting there puts the notice after that line's
            // answer, where the gap really is.
            ++queued[(queued_first + queued_count - 1) % MON_LINE_QUEUE].dropped_after;
        }
        position = 0;
        line_too_long = false;
    } else if (c == '\b' || c == 127) {
        // Erases the character before it in the line being typed; a completed line stays complete.
        if (position > 0) {
            --position;
        }
    } else if (position > MON_LINE_LAST - 1) {
        // Further characters are echoed but not kept, so the screen and the stored line differ.
        // Erasing does not clear the flag; it lasts until the carriage return, and the line is
        // then refused instead of being run cut short.
        line_too_long = true;
    } else {
        line[position++] = c;
    }
    // Shared by all the branches: it ends the line after an added or erased character, and empties
    // it after a carriage return, when position is already 0.
    line[position] = '\0';
    mon_Putc(c);
}

// Takes the oldest completed line into command_line: 1, or 0 when none waits. *too_long tells
// whether it came too long to be run, *dropped how many lines after it found the queue full.
int take_line(bool *too_long, unsigned *dropped)
{
    // The copy is made under the mutex because the slot may be refilled by the receive hook as
    // soon as queued_count drops.
    std::lock_guard<std::mutex> guard(line_mutex);
    if (queued_count == 0) {
        return 0;
    }
    const Queued_Line &oldest = queued[queued_first];
    std::memcpy(command_line, oldest.text, sizeof command_line);
    *too_long = oldest.too_long;
    *dropped = oldest.dropped_after;
    queued_first = (queued_first + 1) % MON_LINE_QUEUE;
    --queued_count;
    return 1;
}

const char *true_false(uint8_t flag)
{
    return flag ? "True" : "False";
}

// Prints the word and the digit, such as True:1. Any nonzero flag counts as true, so 5 also gives
// True:1.
void print_flag(uint8_t flag)
{
    mon_Puts(true_false(flag));
    mon_Puts(flag ? ":1" : ":0");
}

// Builds the digits from the lowest up and then reverses them: 5 with a minimum of 3 is stored as
// 5, 0, 0 and printed as 005. Zero still prints one digit, since the loop body runs before its
// test.
void print_digits(uint32_t value, int minimum, unsigned base)
{
    static const char digits[] = "0123456789ABCDEF";
    // Ten digits hold the largest 32-bit value in decimal, 4294967295, and with the terminator
    // they fill the 11-byte arrays. A larger minimum would write past them.
    if (minimum > 10) {
        minimum = 10;
    }
    char text[11];
    int count = 0;
    do {
        text[count++] = digits[value % base];
        value /= base;
    } while (value != 0 && count < 10);
    while (count < minimum) {
        text[count++] = '0';
    }
    char reversed[11];
    for (int i = 0; i < count; i++) {
        reversed[i] = text[count - 1 - i];
    }
    reversed[count] = '\0';
    mon_Puts(reversed);
}

// One listing takes many of these sleeps inside a single command, so the check-in is made here too
// instead of waiting for Monitor_Task's loop to come round.
void help_pause()
{
    mon_Flush();
    rtos_Sleep_us(MON_HELP_PACE_MS * 1000ull);
    rtos_Task_Checkin(RTOS_SLOT_MONITOR, 1);
}

// Prints one segment of a help text, "| " and the segment.
void help_segment(const char *text, size_t length)
{
    mon_Puts("| ");
    put(text, length);
    mon_Puts("\r\n");
    help_pause();
}

// Prints a help text in segments of at most 41 characters: at a line feed, else at the last blank,
// else cut. A paged listing shows only the first segment.
void help_segments(const char *text, bool single)
{
    bool first = true;
    for (;;) {
        size_t rest = std::strlen(text);
        const char *feed = static_cast<const char *>(std::memchr(text, '\n', rest));
        if (!first) {
            mon_Puts("|                          ");
        }
        if (rest <= MON_HELP_SEGMENT && feed == nullptr) {
            help_segment(text, rest);
            return;
        }
        // The window is at least 1 here, as the text is either longer than a segment or holds a
        // line feed. Length plus skip is then at least 1 as well, so each round moves forward.
        size_t window = rest < MON_HELP_SEGMENT ? rest : static_cast<size_t>(MON_HELP_SEGMENT);
        size_t length = window;
        size_t skip = 0;
        const char *feed_in_window = static_cast<const char *>(std::memchr(text, '\n', window));
        if (feed_in_window != nullptr) {
            length = static_cast<size_t>(feed_in_window - text);
            // The line feed or blank at the break is stepped over, not printed: "ab\ncd" gives
            // length 2 and skip 1, and the next round starts at "cd". A cut inside a word skips
            // nothing.
            skip = 1;
        } else {
            for (size_t i = window; i > 0; i--) {
                if (text[i - 1] == ' ') {
                    length = i - 1;
                    skip = 1;
                    break;
                }
            }
        }
        help_segment(text, length);
        if (!single) {
            return;
        }
        text += length + skip;
        first = false;
    }
}

void help_header()
{
    mon_Puts("\r\n\r\n");
    mon_Version("");
    mon_Puts("+----------------------------------------------------------------------+\r\n");
    mon_Puts("|            Test Monitor: ");
    mon_Puts(MON_BANNER);
    mon_Puts("\r\n");
    mon_Puts("+ command -----------------+ function ---------------------------------+\r\n");
}

} // namespace

void mon_Init()
{
    {
        // The line and queue are emptied before the hook is registered, so nothing received
        // through it can be wiped here. Old slot contents may stay, since a count of 0 makes them
        // unreachable.
        std::lock_guard<std::mutex> guard(line_mutex);
        position = 0;
        std::memset(line, 0, sizeof line);
        line_too_long = false;
        queued_first = 0;
        queued_count = 0;
    }
    usb_Console_Init(mon_Line_Receive);
}

void Monitor_Task()
{
    rtos_Sleep_us(MON_TASK_START_MS * 1000ull);
    for (;;) {
        // Every waiting line in turn, each answered before the next is taken.
        while (mon_Task_Pass() != 0) {
            rtos_Task_Checkin(RTOS_SLOT_MONITOR, 1);
        }
        rtos_Sleep_us(MON_TASK_PERIOD_MS * 1000ull);
        rtos_Task_Checkin(RTOS_SLOT_MONITOR, 1);
    }
}

// Answers one queued line and returns 1, or returns 0 without printing when none waits, which is
// how callers know to stop.
int mon_Task_Pass()
{
    bool too_long = false;
    unsigned dropped = 0;
    if (take_line(&too_long, &dropped) == 0) {
        return 0;
    }
    // The echo of the carriage return only sent the cursor to the start of the line; this moves
    // the answer below the typed text.
    mon_Puts("\r\n");
    if (too_long) {
        mon_Puts("Line too long, not run: 82 characters at most\r\n");
        mon_Puts("\r\n>");
    } else if (mon_Command_Process()) {
        mon_Puts("\r\n>");
    }
    if (dropped != 0) {
        // Large enough for the whole message even with a ten-digit count.
        char text[96];
        std::snprintf(text, sizeof text,
                      "\r\n%u line(s) dropped: the console was busy; send each after the prompt\r\n>", dropped);
        mon_Puts(text);
    }
    mon_Flush();
    return 1;
}

void mon_Line_Receive(const char *text, uint16_t count)
{
    if (text == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(line_mutex);
        for (uint16_t i = 0; i < count; i++) {
            if (text[i] != '\0') {
                receive_char(text[i]);
            }
        }
        // Sent before Monitor_Task can take the line, so the echo always comes before the answer.
        mon_Flush();
    }
}

// Runs the line in command_line and returns 1 when the prompt should follow, or 0 when a help
// listing waits for its next page. The line is changed in place: lowered in case, argument
// included, and cut at its first blank.
int mon_Command_Process()
{
    // An empty line continues a listing as if help had been typed. Any other line ends the paging
    // first, so typing help in the middle of a listing starts again at the first row.
    if (command_line[0] == '\0' && help_paging) {
        std::strcpy(command_line, "help");
    } else {
        help_paging = false;
    }
    for (char *c = command_line; *c != '\0'; c++) {
        *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    const char *argument = "";
    char *blank = std::strchr(command_line, ' ');
    if (blank != nullptr) {
        *blank = '\0';
        argument = blank + 1;
    }
    if (command_line[0] == '\0') {
        return 1;
    }
    for (const mon_Command_t &row : mon_Command_Table) {
        if (std::strcmp(command_line, row.name) == 0) {
            // What a command typed here changes is a person's: a change that cannot be stored is
            // undone, and said so once after the command's own answer.
            parameter_Person_Changes person;
            row.handler(argument);
            if (person.not_saved() > 0) {
                mon_Puts("parameters not saved: ");
                mon_Puts(std::strerror(parameter_Save_Error()));
                mon_Puts("\r\n");
            }
            return help_paging ? 0 : 1;
        }
    }
    mon_Puts("Unknown command ->");
    mon_Puts(command_line);
    mon_Puts("<-\r\n");
    return 1;
}

// Reads "x" as op x with value -1, and "x=12" as op x with value 12. Empty text, "x=" and anything
// else give op 0 and value -1. An explicit "x=-1" looks the same as no value, and "x=abc" gives 0.
mon_Arg_t mon_Parse_Arg(const char *text)
{
    mon_Arg_t arg = {0, -1};
    if (text == nullptr || text[0] == '\0') {
        return arg;
    }
    if (text[1] == '\0') {
        arg.op = static_cast<uint8_t>(text[0]);
        return arg;
    }
    if (text[1] == '=' && text[2] != '\0') {
        arg.op = static_cast<uint8_t>(text[0]);
        long number = std::strtol(text + 2, nullptr, 10);
        // Where long is wider than 32 bits, the cast below would otherwise change a large number:
        // 4294967297 would become 1 instead of the limit.
        if (number > INT32_MAX) {
            number = INT32_MAX;
        } else if (number < INT32_MIN) {
            number = INT32_MIN;
        }
        arg.value = static_cast<int32_t>(number);
    }
    return arg;
}

// Reads numbers separated by single commas and returns how many it stored, at most max. It stops
// at the first gap or other character, so "5,,6" and "5;6" both give just 5. Entries past the
// count are left untouched.
int mon_Parse_List(const char *text, int32_t *values, int max)
{
    int count = 0;
    const char *at = text;
    while (at != nullptr && count < max) {
        char *end = nullptr;
        long number = std::strtol(at, &end, 10);
        if (end == at) {
            break;
        }
        if (number > INT32_MAX) {
            number = INT32_MAX;
        } else if (number < INT32_MIN) {
            number = INT32_MIN;
        }
        values[count++] = static_cast<int32_t>(number);
        at = *end == ',' ? end + 1 : nullptr;
    }
    return count;
}

// Runs the first option whose letter matches. An option with op 0 would take an empty argument and
// a malformed one alike, as both parse to 0. The raw text is passed along too, because the parsed
// form holds a single number.
int mon_Run_Option(const char *argument, const mon_Option_t *options, unsigned count)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    for (unsigned i = 0; i < count; i++) {
        if (options[i].op == arg.op) {
            options[i].run(arg, argument);
            return 1;
        }
    }
    mon_Puts("Invalid Parameter.\r\n");
    return 1;
}

void mon_Puts(const char *text)
{
    if (text != nullptr) {
        put(text, std::strlen(text));
    }
}

void mon_Putc(char c)
{
    put(&c, 1);
}

void mon_Flush()
{
    if (output.used > 0) {
        usb_Console_Write(output.bytes, output.used);
        output.used = 0;
    }
}

void mon_Print_Dec(uint32_t value, int minimum)
{
    print_digits(value, minimum, 10);
}

void mon_Print_Hex(uint32_t value, int minimum)
{
    print_digits(value, minimum, 16);
}

void mon_Print_Hex_0x(uint32_t value, int minimum)
{
    mon_Puts("0x");
    print_digits(value, minimum, 16);
}

// Prints a scaled integer without floating point: -1234 with divisor 100 gives -12.34, and 1205
// gives 12.05, the remainder padded to two digits. The digits read as a decimal fraction when the
// divisor is a power of ten; a divisor of 1 or less prints a whole number.
void mon_Print_Fixed(int32_t value, int32_t divisor)
{
    if (divisor < 1) {
        divisor = 1;
    }
    // Negating as unsigned also works for the lowest value, -2147483648, whose positive
    // counterpart does not fit in int32_t. The sign is printed apart, so -5 with divisor 10 keeps
    // it and gives -0.5.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    if (value < 0) {
        mon_Puts("-");
    }
    uint32_t scale = static_cast<uint32_t>(divisor);
    mon_Print_Dec(magnitude / scale, 0);
    if (scale >= 2) {
        int decimals = 0;
        // Counts the decimals: for 100 the power passes 1 and 10, giving 2. It is 64 bits wide
        // because for the largest divisors it must grow to 10000000000.
        for (uint64_t power = 1; power < scale; power *= 10) {
            decimals++;
        }
        mon_Puts(".");
        mon_Print_Dec(magnitude % scale, decimals);
    }
}

void mon_Print_Get_Bool(const char *name, uint8_t flag)
{
    mon_Puts(name);
    mon_Puts("() = ");
    print_flag(flag);
    mon_Puts("\r\n");
}

void mon_Print_Get_Value(const char *name, int32_t value, int32_t divisor)
{
    mon_Puts(name);
    mon_Puts("() = ");
    mon_Print_Fixed(value, divisor);
    mon_Puts("\r\n");
}

// Prints the text and its number, such as "name() = text:3"; a null text leaves just the colon and
// the number.
void mon_Print_Get_Enum(const char *name, int32_t value, const char *text)
{
    mon_Puts(name);
    mon_Puts("() = ");
    mon_Puts(text);
    mon_Puts(":");
    if (value < 0) {
        mon_Puts("-");
    }
    mon_Print_Dec(value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value), 0);
    mon_Puts("\r\n");
}

void mon_Print_Set_Bool(const char *name, uint8_t flag)
{
    mon_Puts(name);
    mon_Puts("( ");
    mon_Puts(true_false(flag));
    mon_Puts(" )\r\n");
}

void mon_Print_Set_Value(const char *name, int32_t value, int32_t divisor)
{
    mon_Puts(name);
    mon_Puts("( ");
    mon_Print_Fixed(value, divisor);
    mon_Puts(" )\r\n");
}

void mon_Print_Set_Pair(const char *name, int32_t a, int32_t divisor_a, int32_t b, int32_t divisor_b)
{
    mon_Puts(name);
    mon_Puts("( ");
    mon_Print_Fixed(a, divisor_a);
    mon_Puts(", ");
    mon_Print_Fixed(b, divisor_b);
    mon_Puts(" )\r\n");
}

void mon_Print_Set_Result(const char *name, int32_t value, int32_t divisor, uint8_t flag)
{
    mon_Puts(name);
    mon_Puts("( ");
    mon_Print_Fixed(value, divisor);
    mon_Puts(" ) = ");
    print_flag(flag);
    mon_Puts("\r\n");
}

// Shows the value scaled and raw: 150 with divisor 10 prints 15.0 : 0x00000096, and a negative
// value appears in hex as its two's complement.
void mon_Print_Variable(const char *name, int32_t value, int32_t divisor)
{
    mon_Puts("  ");
    mon_Puts(name);
    mon_Puts(" = ");
    mon_Print_Fixed(value, divisor);
    mon_Puts(" : 0x");
    mon_Print_Hex(static_cast<uint32_t>(value), 8);
    mon_Puts("\r\n");
}

void mon_Print_Call(const char *name)
{
    mon_Puts(name);
    mon_Puts("()\r\n");
}

// Prints the low part of the word as a number, then a line for each flag of the family that is
// set. A set bit with no row in the family gets no line.
void mon_Print_Fault_Flags(const char *name, IL_Fault_Flags_t word, const mon_Fault_Family_t &family)
{
    mon_Puts(name);
    mon_Puts("() = ");
    mon_Print_Dec(word.low, 0);
    mon_Puts("\r\n");
    if (IL_Fault_Flags_Is_Clear(word)) {
        return;
    }
    for (uint32_t i = 0; i < family.count; i++) {
        if (IL_Fault_Flags_Test(word, static_cast<int>(family.flags[i].bit))) {
            mon_Puts("    Fault: ");
            mon_Puts(family.flags[i].name);
            mon_Puts(" \r\n");
        }
    }
}

int mon_Version(const char *)
{
    mon_Puts(MON_BANNER);
    mon_Puts(" SW Rev: ");
    // The returned string lives until the end of this statement, which is enough because mon_Puts
    // copies the bytes before it returns.
    mon_Puts(parameter_Get_MachineAppVersion().c_str());
    mon_Puts(" HW Rev:");
    mon_Print_Dec(static_cast<uint32_t>(hw_Board_Revision()), 0);
    mon_Puts(".00\r\n");
    return 1;
}

int mon_Clear(const char *)
{
    // Terminal escape sequences: cursor to the top left, then erase the screen.
    mon_Puts("\x1b[H\x1b[2J");
    return 1;
}

// Prints one command's full help when the argument is its name, else the next page of the listing.
// help_paging still set on entry means a continuation from help_first; otherwise the listing
// starts at row 0.
int mon_Help(const char *argument)
{
    if (!help_paging) {
        help_first = 0;
    }
    help_paging = true;
    int first = help_first;
    int last = first + MON_HELP_PAGE_ROWS < MON_COMMAND_COUNT ? first + MON_HELP_PAGE_ROWS : MON_COMMAND_COUNT;
    bool single = false;
    for (int i = 0; i < MON_COMMAND_COUNT; i++) {
        if (std::strcmp(argument, mon_Command_Table[i].name) == 0) {
            first = i;
            last = i + 1;
            single = true;
            break;
        }
    }
    if (first == 0 || single) {
        help_header();
    }
    help_pause();
    for (int i = first; i < last; i++) {
        const mon_Command_t &row = mon_Command_Table[i];
        std::strncpy(help_text, row.help, MON_HELP_TEXT_SIZE);
        // strncpy writes no terminator when the help text fills the buffer, so it is set here;
        // longer texts are cut.
        help_text[MON_HELP_TEXT_SIZE] = '\0';
        mon_Puts("| ");
        mon_Puts(row.name);
        mon_Puts(" ");
        mon_Puts(row.args);
        size_t width = std::strlen(row.name) + 1 + std::strlen(row.args);
        if (width < MON_HELP_COLUMN) {
            // Starts partway into the blanks so that name and arguments fill the column: a width
            // of 8 leaves 17 of the 25. MON_HELP_COLUMN must not outgrow the pad, or this would
            // point past its end.
            mon_Puts(help_pad + width);
        }
        help_segments(help_text, single);
    }
    help_first = last;
    if (last == MON_COMMAND_COUNT || single) {
        mon_Puts("+--------------------------+-------------------------------------------+\r\n");
        // Ending the paging here brings the prompt back and makes the next help start from the
        // first row.
        help_paging = false;
    }
    if (help_paging) {
        mon_Puts("<Enter> to Continue...\r\n");
    }
    return 1;
}

int mon_Scratch(const char *)
{
    mon_Puts("Nothing to see here.\r\n");
    return 1;
}

int mon_Touch(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    // Only the low byte of the setting is compared.
    if ((static_cast<uint32_t>(parameter_Get_ColorLCD_Installed()) & 0xFF) != 1) {
        mon_Puts("Only pro panel configurations are supported.\r\n");
    } else if (arg.op == 'c') {
        tarvel_Send_Value(MON_GUI_TOUCH_MESSAGE, MON_GUI_TOUCH_CALIBRATE);
    } else if (arg.op == 'v') {
        tarvel_Send_Value(MON_GUI_TOUCH_MESSAGE, MON_GUI_TOUCH_VERIFY);
    } else {
        mon_Puts("Invalid Parameter.\r\n");
    }
    return 1;
}

// Returns the console to its idle state without registering the receive hook again. Unsent output
// is discarded, not flushed, and only the calling thread's, since the buffer is per thread.
void mon_Reset()
{
    {
        std::lock_guard<std::mutex> guard(line_mutex);
        position = 0;
        std::memset(line, 0, sizeof line);
        line_too_long = false;
        queued_first = 0;
        queued_count = 0;
    }
    std::memset(command_line, 0, sizeof command_line);
    help_paging = false;
    help_first = 0;
    output.used = 0;
}
