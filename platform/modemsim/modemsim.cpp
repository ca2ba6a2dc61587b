/*
 * Plays the modem's end of a pseudo-terminal. A serving thread gathers bytes into command lines,
 * records each one, composes its answer from the description and the switches, and writes it back,
 * while control lines from other threads change that same state under one mutex. A pipe interrupts
 * the thread's waits: one byte value stops it, another makes it look at its restart deadline
 * again. Delays, writes and log calls happen with the mutex released, so control lines are still
 * taken while an answer is waiting to go out.
 */
#include "modemsim.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The steady clock keeps pauses and deaf periods at their length when the host's date is changed.
long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An empty list gives just "\r\nOK\r\n"; a single "X" gives "\r\nX\r\n\r\nOK\r\n".
std::string ok_lines(const std::vector<std::string> &lines)
{
    std::string text;
    for (const auto &line : lines) {
        text += "\r\n" + line + "\r\n";
    }
    return text + "\r\nOK\r\n";
}

// The AT+CSQ rssi index of a received level in dBm (-113 and below 0, -51 and above 31).
int csq_index(int dbm)
{
    // Each step covers 2 dBm: -65 gives 48 / 2 = 24, and -64 gives 49 / 2, cut to 24 as well.
    return std::clamp((dbm + 113) / 2, 0, 31);
}

std::string escaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescaped(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash takes the next character with it: r and n become control characters, any
        // other character stands for itself, so a doubled backslash gives one. A lone backslash at
        // the end is kept.
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[++i];
            out += next == 'r' ? '\r' : next == 'n' ? '\n' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Writes out only on success, so callers keep their old value when the text is empty, has trailing
// characters ("12x") or does not fit an int.
bool parse_int(const std::string &text, int &out)
{
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would be
    // taken for a new one.
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

std::string host_utc_time()
{
    time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    char text[40];
    strftime(text, sizeof text, "%Y/%m/%d,%H:%M:%S+00,0", &utc);
    return text;
}

// The folder part of a path ("" for none).
std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Expects an absolute path and creates each prefix in turn: "/a/b" makes "/a", then "/a/b". mkdir
// failing on an existing folder is normal, so results are ignored here; the constructor notices a
// missing folder when it resolves the path.
void make_folders(const std::string &path)
{
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        partial += part.empty() && partial.empty() ? "" : "/" + part;
        if (!partial.empty()) {
            mkdir(partial.c_str(), 0755);
        }
    }
}

std::string real_path(const std::string &path)
{
    // Given a null buffer, realpath allocates the result itself, so it is freed after copying. A
    // path that does not exist gives "".
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved) {
        return "";
    }
    std::string out(resolved);
    std::free(resolved);
    return out;
}

} // namespace

std::string ModemDescription::parse(const std::string &json_text, ModemDescription &out)
{
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::exception &e) {
        return std::string("not JSON: ") + e.what();
    }
    if (!doc.is_object()) {
        return "not a JSON object";
    }
    // Members are read into a copy, which the tables below point into, so an error halfway leaves
    // out untouched.
    ModemDescription d = out;
    const std::map<std::string, std::string *> texts = {
        {"imei", &d.imei},
        {"iccid", &d.iccid},
        {"model", &d.model},
        {"firmware", &d.firmware},
        {"signal_mode", &d.signal_mode},
        {"network_time", &d.network_time},
        {"cell_technology", &d.cell_technology},
        {"cell_id", &d.cell_id},
        {"cell_area", &d.cell_area},
    };
    const std::map<std::string, int *> numbers = {
        {"signal_dbm", &d.signal_dbm}, {"cell_mcc", &d.cell_mcc}, {"cell_mnc", &d.cell_mnc}, {"cell_dbm", &d.cell_dbm}};
    for (auto member = doc.begin(); member != doc.end(); ++member) {
        const std::string &key = member.key();
        const nlohmann::json &value = member.value();
        if (texts.count(key)) {
            if (!value.is_string()) {
                return key + ": not a text";
            }
            *texts.at(key) = value.get<std::string>();
        } else if (numbers.count(key)) {
            // A number written with a fraction, such as -65.0, counts as floating point in this
            // library and is refused.
            if (!value.is_number_integer()) {
                return key + ": not an integer";
            }
            *numbers.at(key) = value.get<int>();
        } else if (key == "registration") {
            // Both 1 and "1" are accepted and kept as text, since the value is pasted as it stands
            // after "+CREG: 0,".
            if (value.is_number_integer()) {
                d.registration = std::to_string(value.get<int>());
            } else if (value.is_string()) {
                d.registration = value.get<std::string>();
            } else {
                return key + ": not a text or an integer";
            }
        } else if (key == "answers") {
            if (!value.is_object()) {
                return key + ": not an object";
            }
            for (auto answer = value.begin(); answer != value.end(); ++answer) {
                if (!answer.value().is_string()) {
                    return key + "/" + answer.key() + ": not a text";
                }
                // The JSON parser has already turned \r and \n escapes into characters, so
                // unescaped() is not applied as it is for control lines.
                d.answers[answer.key()] = answer.value().get<std::string>();
            }
        } else {
            return "unknown member " + key;
        }
    }
    out = d;
    return "";
}

ModemSim::ModemSim(const std::string &board_folder, const std::string &board_path,
                   const ModemDescription &description)
    : link_(board_folder + board_path), description_(description)
{
    std::string folder = folder_of(link_);
    make_folders(folder);
    // Resolving has to follow make_folders(), because realpath fails on missing folders. Only the
    // resolved form shows a symbolic link that leads out of the board.
    std::string board = real_path(board_folder);
    std::string resolved = real_path(folder);
    // A matching prefix alone would let "/tmp/board2" pass for the board "/tmp/board", so the next
    // character must be a slash unless both paths are equal. A folder that could not be resolved
    // is "" and fails the comparison.
    if (board.empty() || resolved.compare(0, board.size(), board) != 0 ||
        (resolved.size() > board.size() && resolved[board.size()] != '/')) {
        throw std::runtime_error("modem link folder outside the board folder: " + folder);
    }
    // O_NONBLOCK keeps a full line from stalling the serving thread in write().
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    terminal_ = ptsname(master_);
    termios raw{};
    tcgetattr(master_, &raw);
    // Without raw mode the terminal would echo each answer back to the master, where serve() would
    // read it as a command, and would turn "\r" into "\n" on the way to the agent.
    cfmakeraw(&raw);
    tcsetattr(master_, TCSANOW, &raw);
    terminal_held_ = open(terminal_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_held_ >= 0) {
        tcgetattr(terminal_held_, &raw);
        cfmakeraw(&raw);
        tcsetattr(terminal_held_, TCSANOW, &raw);
    }
    struct stat existing{};
    // lstat looks at the link itself, so one whose target is gone is found too; symlink() would
    // fail on any name still there.
    if (lstat(link_.c_str(), &existing) == 0) {
        unlink(link_.c_str());
    }
    if (symlink(terminal_.c_str(), link_.c_str()) != 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // No destructor runs for an object whose constructor throws, so the descriptors are closed
        // by hand.
        if (terminal_held_ >= 0) {
            close(terminal_held_);
        }
        close(master_);
        throw std::runtime_error("cannot link the modem channel " + link_);
    }
    // Started last, because serve() uses the descriptors and fields set up above from its first
    // moment.
    thread_ = std::thread([this] { serve(); });
}

ModemSim::~ModemSim()
{
    // The 's' ends serve(), also out of a pause. The join has to come before the closes below, or
    // the thread could use a descriptor that is already gone.
    char stop = 's';
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
    // Only our own link goes: a later simulator may have taken the path meanwhile.
    char target[256];
    ssize_t length = readlink(link_.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == terminal_) {
        unlink(link_.c_str());
    }
    close(wake_[0]);
    close(wake_[1]);
    if (terminal_held_ >= 0) {
        close(terminal_held_);
    }
    close(master_);
}

// "signal -70 CAT-NB1" splits into verb "signal", arg "-70" and rest "CAT-NB1". Only one space is
// dropped before rest, so a raw answer may begin with spaces. A line that is refused changes
// nothing.
std::string ModemSim::command(const std::string &line)
{
    std::istringstream words(line);
    std::string verb;
    std::string arg;
    words >> verb >> arg;
    std::string rest;
    std::getline(words, rest);
    if (!rest.empty() && rest[0] == ' ') {
        rest.erase(0, 1);
    }
    // These two helpers write fields that mutex_ guards, so they are called only below, once the
    // lock is held.
    auto on_off = [&](bool &flag) -> std::string {
        if (arg != "on" && arg != "off") {
            return "expected on or off";
        }
        flag = arg == "on";
        return "";
    };
    auto milliseconds = [&](int &value) -> std::string {
        int ms = 0;
        if (arg == "off") {
            value = 0;
            return "";
        }
        if (!parse_int(arg, ms) || ms < 0) {
            return "expected milliseconds or off";
        }
        value = ms;
        return "";
    };

    std::unique_lock<std::mutex> lock(mutex_);
    if (verb == "silent") {
        return on_off(silent_);
    }
    if (verb == "echo") {
        return on_off(echo_);
    }
    if (verb == "split") {
        return milliseconds(split_ms_);
    }
    if (verb == "slow") {
        return milliseconds(slow_ms_);
    }
    if (verb == "reset") {
        int ms = 0;
        if (!parse_int(arg, ms) || ms < 0) {
            return "expected milliseconds";
        }
        // A reset also ends a power down. With 0 ms the deadline has already passed, and serve()
        // announces "RDY" on its next turn.
        powered_down_ = false;
        deaf_until_ms_ = now_ms() + ms;
        lock.unlock();
        // The serving thread may be in a poll() without a time limit; this byte makes it go round
        // and pick up the new deadline.
        char wake = 'w';
        (void)!write(wake_[1], &wake, 1);
        return "";
    }
    if (verb == "signal") {
        if (arg == "none") {
            description_.signal_mode = "NOSERVICE";
            return "";
        }
        int dbm = 0;
        if (!parse_int(arg, dbm)) {
            return "expected dBm or none";
        }
        description_.signal_dbm = dbm;
        // Without a mode the current one stays, except that a level given after "signal none" has
        // to bring service back.
        if (!rest.empty()) {
            description_.signal_mode = rest;
        } else if (description_.signal_mode == "NOSERVICE") {
            description_.signal_mode = "CAT-M1";
        }
        return "";
    }
    if (verb == "creg") {
        if (arg.empty()) {
            return "expected a registration state";
        }
        description_.registration = arg;
        return "";
    }
    if (verb == "cell") {
        if (arg.empty()) {
            return "expected an access technology";
        }
        description_.cell_technology = arg;
        return "";
    }
    if (verb == "time") {
        if (arg.empty()) {
            return "expected a time text or now";
        }
        // An empty text is what makes build_answer() use the host's time.
        description_.network_time = arg == "now" ? "" : arg;
        return "";
    }
    if (verb == "answer") {
        if (arg.empty()) {
            return "expected a command";
        }
        if (rest.empty()) {
            description_.answers.erase(arg);
        } else {
            // The text goes out exactly as given: no framing and no final OK are added, so it has
            // to contain its own.
            description_.answers[arg] = unescaped(rest);
        }
        return "";
    }
    return "unknown line";
}

std::vector<std::string> ModemSim::received() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
}

bool ModemSim::wait_received(size_t n, int wait_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before waiting, so lines that arrived earlier count. The result is
    // false when the time runs out first.
    return received_changed_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                      [&] { return received_.size() >= n; });
}

void ModemSim::set_log(std::function<void(const std::string &)> sink)
{
    // Waits for a running sink to finish, as log_line() holds this mutex during the call. A sink
    // must therefore not call set_log() itself.
    std::lock_guard<std::mutex> calls(log_call_mutex_);
    std::lock_guard<std::mutex> guard(mutex_);
    log_ = std::move(sink);
}

void ModemSim::log_line(const std::string &text)
{
    std::lock_guard<std::mutex> calls(log_call_mutex_);
    std::function<void(const std::string &)> sink;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Copied so that the sink runs without mutex_ and may call received() or command(). For
        // the same reason log_line() must not be called with mutex_ held.
        sink = log_;
    }
    if (sink) {
        sink(escaped(text));
    }
}

bool ModemSim::pause_ms(int ms)
{
    // A fixed end time keeps wake-ups during the pause from lengthening it.
    long long until = now_ms() + ms;
    for (;;) {
        long long left = until - now_ms();
        if (left <= 0) {
            return true;
        }
        pollfd wake{wake_[0], POLLIN, 0};
        if (poll(&wake, 1, static_cast<int>(left)) > 0) {
            char byte = 0;
            // A reset's 'w' byte may be swallowed here without loss, since serve() reads the
            // deadline afresh on every turn.
            while (read(wake_[0], &byte, 1) == 1) {
                if (byte == 's') {
                    // Put the stop back for the serving loop.
                    (void)!write(wake_[1], &byte, 1);
                    return false;
                }
            }
        }
    }
}

void ModemSim::send(const std::string &text, int split_ms)
{
    // A split cuts at half the length: 9 characters go out as 4, then 5. With split_ms 0 the first
    // write takes everything.
    size_t first = split_ms > 0 ? text.size() / 2 : text.size();
    (void)!write(master_, text.data(), first);
    if (first < text.size() && pause_ms(split_ms)) {
        (void)!write(master_, text.data() + first, text.size() - first);
    }
    // Logged once written, so a watcher of the log knows the text is on its way.
    log_line("< " + text);
}

void ModemSim::serve()
{
    std::string line;
    bool announce_ready = false;
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // A passed deadline is cleared in the same locked step that notes the announcement, so
            // "RDY" goes out once per restart.
            if (deaf_until_ms_ != 0) {
                long long left = deaf_until_ms_ - now_ms();
                if (left <= 0) {
                    deaf_until_ms_ = 0;
                    announce_ready = true;
                } else {
                    timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
                }
            }
        }
        // Sent after the lock is released, because send() ends in log_line(), which takes mutex_
        // again.
        if (announce_ready) {
            announce_ready = false;
            send("\r\nRDY\r\n", 0);
            continue;
        }
        pollfd watched[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(watched, 2, timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake pipe is looked at before the terminal, so a stop does not wait for queued
        // commands to be answered.
        if (watched[1].revents & POLLIN) {
            char byte = 0;
            while (read(wake_[0], &byte, 1) == 1) {
                if (byte == 's') {
                    return;
                }
            }
        }
        if (!(watched[0].revents & POLLIN)) {
            continue;
        }
        char chunk[512];
        ssize_t n = read(master_, chunk, sizeof chunk);
        for (ssize_t i = 0; i < n; ++i) {
            // Commands end at "\r" and "\n" is skipped, so "\r\n" counts once. The line outlives
            // the chunk, so a command may arrive in pieces; characters beyond 1024 are dropped.
            if (chunk[i] == '\r') {
                handle(line);
                line.clear();
            } else if (chunk[i] != '\n' && line.size() < 1024) {
                line += chunk[i];
            }
        }
    }
}

void ModemSim::handle(const std::string &line)
{
    if (line.empty()) {
        return;
    }
    bool silent = false;
    bool deaf = false;
    bool echo = false;
    int split = 0;
    int slow = 0;
    bool power_down = false;
    int reset_ms = -1;
    std::string answer;
    {
        // Switches and answer are fixed under one lock, so a control line that comes during the
        // delay below affects the next command, not this one. The line is recorded even when no
        // answer will follow.
        std::lock_guard<std::mutex> guard(mutex_);
        received_.push_back(line);
        received_changed_.notify_all();
        silent = silent_;
        deaf = powered_down_ || deaf_until_ms_ != 0;
        echo = echo_;
        split = split_ms_;
        slow = slow_ms_;
        if (!silent && !deaf) {
            // The echo setting at arrival counts: ATE0 is still echoed, ATE1 not yet.
            answer = build_answer(line, power_down, reset_ms);
        }
    }
    log_line("> " + line);
    if (silent || deaf) {
        return;
    }
    // False means the simulator is stopping, so the answer is dropped.
    if (slow > 0 && !pause_ms(slow)) {
        return;
    }
    send((echo ? line + "\r" : std::string()) + answer, split);
    // Power down and restart take effect only after the answer has gone out, so the deaf time
    // counts from then and is not used up by a slow or split answer.
    std::lock_guard<std::mutex> guard(mutex_);
    if (power_down) {
        powered_down_ = true;
    }
    if (reset_ms >= 0) {
        deaf_until_ms_ = now_ms() + reset_ms;
    }
}

// Called with the mutex held.
std::string ModemSim::build_answer(const std::string &line, bool &power_down, int &reset_ms)
{
    const ModemDescription &d = description_;
    // Looked up by the whole line before anything else, so a raw answer also replaces the side
    // effects: with one set for AT+QPOWD, the modem stays on.
    auto raw = d.answers.find(line);
    if (raw != d.answers.end()) {
        return raw->second;
    }
    if (line == "AT") {
        return ok_lines({});
    }
    if (line == "ATE0" || line == "ATE1") {
        echo_ = line == "ATE1";
        return ok_lines({});
    }
    if (line == "AT+GSN") {
        return ok_lines({d.imei});
    }
    if (line == "AT+QCCID") {
        return ok_lines({"+QCCID: " + d.iccid});
    }
    if (line == "AT+GMM") {
        return ok_lines({d.model});
    }
    if (line == "AT+QGMR") {
        return ok_lines({d.firmware});
    }
    if (line == "AT+CREG?") {
        return ok_lines({"+CREG: 0," + d.registration});
    }
    if (line == "AT+QCSQ") {
        if (d.signal_mode == "NOSERVICE") {
            return ok_lines({"+QCSQ: \"NOSERVICE\""});
        }
        if (d.signal_mode == "GSM") {
            return ok_lines({"+QCSQ: \"GSM\"," + std::to_string(d.signal_dbm)});
        }
        // The second level is set 20 below the first, so -65 gives "-65,-85,135,-12".
        return ok_lines({"+QCSQ: \"" + d.signal_mode + "\"," + std::to_string(d.signal_dbm) + "," +
                         std::to_string(d.signal_dbm - 20) + ",135,-12"});
    }
    if (line == "AT+CSQ") {
        int index = d.signal_mode == "NOSERVICE" ? 99 : csq_index(d.signal_dbm);
        return ok_lines({"+CSQ: " + std::to_string(index) + ",99"});
    }
    if (line == "AT+QLTS=1") {
        return ok_lines({"+QLTS: \"" + (d.network_time.empty() ? host_utc_time() : d.network_time) + "\""});
    }
    if (line == "AT+QENG=\"servingcell\"") {
        const std::string head = "+QENG: \"servingcell\",";
        if (d.cell_technology == "SEARCH") {
            return ok_lines({head + "\"SEARCH\""});
        }
        std::string mcc = std::to_string(d.cell_mcc);
        std::string mnc = std::to_string(d.cell_mnc);
        std::string dbm = std::to_string(d.cell_dbm);
        // The field order differs by technology: here the area comes before the cell id, while in
        // the form below the id comes first and the area only just before the level.
        if (d.cell_technology == "GSM") {
            return ok_lines({head + "\"NOCONN\",\"GSM\"," + mcc + "," + mnc + "," + d.cell_area + "," + d.cell_id +
                             ",32,75,0," + dbm + ",255,33,1"});
        }
        return ok_lines({head + "\"NOCONN\",\"" + d.cell_technology + "\",\"FDD\"," + mcc + "," + mnc + "," +
                         d.cell_id + ",212,5110,12,5,5," + d.cell_area + "," + dbm + ",-9,-65,14,37"});
    }
    if (line == "AT+CFUN?") {
        return ok_lines({"+CFUN: " + std::to_string(cfun_)});
    }
    // rfind at position 0 tests the prefix only. "AT+CFUN=1,1" leaves "1,1": the part before the
    // comma is the function, and a "1" after it asks for a restart, with 2000 ms of deafness. A
    // refused function leaves cfun_ as it was.
    if (line.rfind("AT+CFUN=", 0) == 0) {
        std::string args = line.substr(8);
        int function = 0;
        std::string first = args.substr(0, args.find(','));
        if (!parse_int(first, function) || (function != 0 && function != 1 && function != 4)) {
            return "\r\nERROR\r\n";
        }
        cfun_ = function;
        if (args.find(',') != std::string::npos && args.substr(args.find(',') + 1) == "1") {
            reset_ms = 2000;
        }
        return ok_lines({});
    }
    if (line == "AT+QPOWD" || line == "AT+QPOWD=1" || line == "AT+QPOWD=0") {
        // Only reported to handle(), which sets powered_down_ once this answer has been sent.
        power_down = true;
        return "\r\nOK\r\n\r\nPOWERED DOWN\r\n";
    }
    return "\r\nERROR\r\n";
}
