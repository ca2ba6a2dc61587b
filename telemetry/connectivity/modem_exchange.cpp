#include "modem_exchange.h"

#include "clock.h"
#include "log.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

namespace {

struct Command_Texts {
    const char *command;
    const char *resetting;
    const char *after_wait;
    const char *failed;
};

// The log lines of every command sent with the reset wait.
constexpr Command_Texts command_texts[] = {
    {"AT+GSN\r", "+GSN cell device resetting. Waiting 20s", "Write +GSN to cell device failed after reset wait.",
     "Write +GSN to cell device failed."},
    {"AT+QCCID\r", "+QCCID cell device resetting. Waiting 20s",
     "Write +QCCID to cell device failed after reset wait.", "Write +QCCID to cell device failed."},
    {"AT+GMM\r", "+GMM cell device resetting. Waiting 20s", "Write +GMM to cell device failed after reset wait.",
     "Write +GMM to cell device failed."},
    {"AT+CREG?\r", "+CREG?  cell device resetting. Waiting 20s",
     "Write +CREG? to cell device failed after reset wait.", "Write +CREG? to cell device failed."},
    {"AT+QCSQ\r", "+QCSQ cell device resetting. Waiting 20s", "Write +QCSQ to cell device failed after reset wait.",
     "Write +QCSQ to cell device failed."},
    {"AT+CSQ\r", "+CSQ cell device resetting. Waiting 20s", "Write +CSQ to cell device failed after reset wait.",
     "Write +CSQ to cell device failed."},
    {"AT+QENG=\"servingcell\"\r", "Cell location device resetting. Waiting 20s",
     "Write to cell location device failed after reset wait.", "Write to cell location device failed."},
};

constexpr Command_Texts generic_texts = {"", "Cell device resetting. Waiting 20s",
                                         "Write to cell device failed after reset wait.",
                                         "Write to cell device failed."};

constexpr uint64_t RESET_WAIT_US = 20ull * 1000000ull;

const Command_Texts &texts_for(const std::string &command)
{
    for (const auto &texts : command_texts) {
        if (command == texts.command) {
            return texts;
        }
    }
    return generic_texts;
}

} // namespace

int modem_exchange(AT_Drv_Iface *at, const std::string &command, std::string &reply)
{
    const Command_Texts &texts = texts_for(command);
    int rc = at->send(command, reply);
    if (rc == -2) {
        log_Syslog(LOG_ERR, "%s", texts.resetting);
        clock_Sleep_us(RESET_WAIT_US);
        rc = at->send(command, reply);
        if (rc != 0) {
            log_Syslog(LOG_ERR, "%s", texts.after_wait);
            return -1;
        }
    } else if (rc != 0) {
        log_Syslog(LOG_ERR, "%s", texts.failed);
        return -1;
    }
    return 0;
}

std::string modem_line_from(const std::string &reply, size_t start)
{
    if (start >= reply.size()) {
        return "";
    }
    size_t end = reply.find('\r', start);
    return reply.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool modem_int(const std::string &text, int &value)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    size_t i = begin;
    if (i < end && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    if (i == end || end - i > 9) {
        return false;
    }
    for (size_t j = i; j < end; ++j) {
        if (!std::isdigit(static_cast<unsigned char>(text[j]))) {
            return false;
        }
    }
    value = modem_leading_int(text.substr(begin, end - begin));
    return true;
}

int modem_leading_int(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        if (value <= static_cast<long long>(INT_MAX) + 1) {
            value = value * 10 + (text[i] - '0');
        }
        ++i;
    }
    value = negative ? -value : value;
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

std::vector<std::string> modem_split(const std::string &text)
{
    std::vector<std::string> tokens;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            tokens.push_back(text.substr(start));
            return tokens;
        }
        tokens.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}
