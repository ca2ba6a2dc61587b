#include "chip_tests.h"

#include "board_io.h"
#include "boardroot.h"
#include "clock.h"
#include "console.h"
#include "startup.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <cstdint>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char FW_SETENV[] = "fw_setenv";
const char FLASH_TEST_VARIABLE[] = "test";
const char FW_PRINTENV[] = "fw_printenv";
const char P11TOOL[] = "p11tool";
const char TPM2_GETRANDOM[] = "/usr/bin/tpm2_getrandom";

// The TPM the test asks: the TCTI configuration of BOARD_TPM_TCTI (a software TPM in tests and host
// runs), else the board's raw device, which is free while the telemetry agent is stopped.
const char TPM_TCTI_VARIABLE[] = "BOARD_TPM_TCTI";
const char TPM_DEVICE[] = "/dev/tpm0";
// How many random bytes the TPM is asked for, twice: each answer must have exactly this many.
const int TPM_RANDOM_BYTES = 16;
// The fewest different values an answer's bytes may take. Sixteen bytes drawn at random take fewer
// than 8 different values with probability 6.4e-13 (the sum over k = 1 .. 7 of
// C(256, k) * S(16, k) * k! / 256^16, S(n, k) the Stirling numbers of the second kind): a working
// TPM fails this about once in 1.5e12 tests. Two of its answers are equal with probability 2^-128.
const int TPM_RANDOM_VARIETY = 8;

// The revision inputs, least significant first: the telemetry board's, then the UI board's.
const int telemetry_revision_gpios[] = {496, 497, 498, 499};
const int ui_revision_gpios[] = {500, 501, 502, 503};

// The date's prompts in the order asked, each with where its answer goes in the calendar fields
// and what is taken off it there.
const struct {
    const char *prompt;
    int tm::*field;
    long offset;
} date_prompts[] = {
    {"Second (0-60): ", &tm::tm_sec, 0}, {"Minute (0-59): ", &tm::tm_min, 0},
    {"Hour (0-23): ", &tm::tm_hour, 0},  {"Day (1-31): ", &tm::tm_mday, 0},
    {"Month (1-12): ", &tm::tm_mon, 1},  {"Year (2000-2069): ", &tm::tm_year, 1900},
};

std::string utc_text(time_t seconds)
{
    tm fields{};
    char text[256] = "";
    if (gmtime_r(&seconds, &fields) != nullptr) {
        std::strftime(text, sizeof text, "%FT%TZ", &fields);
    }
    return text;
}

std::string read_text(FILE *file)
{
    std::string text;
    char chunk[1024];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, got);
    }
    return text.substr(0, text.find('\0'));
}

std::string saved_version(const char *name)
{
    std::string version;
    cJSON *document = parse_json_file(SAVED_PARAMETERS);
    cJSON *data = cJSON_GetObjectItem(document, "data");
    cJSON *general = cJSON_GetObjectItem(data, "General");
    cJSON *member = cJSON_GetObjectItem(general, name);
    if (cJSON_IsString(member) && member->valuestring != nullptr) {
        version = member->valuestring;
    }
    cJSON_Delete(document);
    return version;
}

// A revision input's value as read_gpio gives it (0 when unread); its number added to *unread when
// its value file gave none.
int read_revision_input(int gpio, std::string *unread)
{
    long value = 0;
    if (!read_gpio_input(gpio, &value)) {
        *unread += " " + std::to_string(gpio);
        return 0;
    }
    return static_cast<int>(value);
}

// The four values of a board's revision inputs, most significant first, with nothing between.
std::string revision_bits(const int (&values)[4])
{
    std::string bits;
    for (int bit = 3; bit >= 0; --bit) {
        bits += std::to_string(values[bit]);
    }
    return bits;
}

// "OK", or "FAIL: " and why, and a line end.
void print_chip_outcome(const std::string &failure)
{
    std::cout << (failure.empty() ? std::string("OK") : "FAIL: " + failure) << "\n";
}

// A value of this run's own for the flash's test variable: a value left in the environment by an
// earlier run (or a constant) would also come back from a flash that stores nothing.
std::string flash_test_value()
{
    uint8_t bytes[8] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // No randomness yet (early after boot): the time and the process make it this run's.
        uint64_t mix = clock_Monotonic_ns() ^ (static_cast<uint64_t>(getpid()) << 48) ^
                       static_cast<uint64_t>(clock_Realtime_s());
        std::memcpy(bytes, &mix, sizeof bytes);
    }
    static const char digits[] = "0123456789abcdef";
    std::string value = "fct-";
    for (uint8_t byte : bytes) {
        value += digits[byte >> 4];
        value += digits[byte & 0x0f];
    }
    return value;
}

// The data flash's check: the boot-loader environment takes the test variable with this run's
// value and gives exactly that back. "" or why not.
std::string flash_failure()
{
    const std::string value = flash_test_value();
    std::string output;
    std::string errors;
    int status = run_command_limited({FW_SETENV, FLASH_TEST_VARIABLE, value}, &output, &errors);
    std::string failure = tool_failure(FW_SETENV, status, output, errors);
    if (!failure.empty()) {
        return failure;
    }
    status = run_command_limited({FW_PRINTENV, "-n", FLASH_TEST_VARIABLE}, &output, &errors);
    failure = tool_failure(FW_PRINTENV, status, output, errors);
    if (!failure.empty()) {
        return failure;
    }
    if (output != value + "\n" && output != value) {
        return std::string(FW_PRINTENV) + " gave " + FLASH_TEST_VARIABLE + "=" + printable_line(output) +
               " back, not \"" + value + "\"";
    }
    return "";
}

// Runs a tool of the flash test whose output says nothing to the test; adds why it failed or hung
// (with its first error line) to *failures.
void run_flash_tool(const std::vector<std::string> &argv, std::vector<std::string> *failures)
{
    std::string output;
    std::string errors;
    std::string failure = tool_failure(argv[0], run_command_limited(argv, &output, &errors), output, errors);
    if (!failure.empty()) {
        failures->push_back(failure);
    }
}

// The secure element's check: its PKCS#11 provider lists the maker's token. "" or why not.
std::string secure_element_failure()
{
    std::string tokens;
    std::string errors;
    int status = run_command_limited({P11TOOL, "--provider=/usr/lib/libcryptoauth.so", "--list-tokens"}, &tokens,
                                     &errors);
    std::string failure = tool_failure(P11TOOL, status, tokens, errors);
    if (!failure.empty()) {
        return failure;
    }
    if (tokens.find("Microchip") == std::string::npos) {
        return std::string(P11TOOL) + " lists no Microchip token: " + printable_line(errors + tokens);
    }
    return "";
}

// One answer of the TPM to a request for random bytes: "" with *digits the hexadecimal digits of
// exactly TPM_RANDOM_BYTES bytes, or why not.
std::string tpm_random_answer(const std::string &tcti, std::string *digits)
{
    std::string output;
    std::string errors;
    int status =
        run_command_limited({TPM2_GETRANDOM, "-T", tcti, "--hex", std::to_string(TPM_RANDOM_BYTES)}, &output, &errors);
    std::string failure = tool_failure("tpm2_getrandom", status, output, errors);
    if (!failure.empty()) {
        return failure;
    }
    *digits = output.substr(0, output.find_last_not_of("\r\n") + 1);
    bool hexadecimal = digits->size() == 2 * TPM_RANDOM_BYTES;
    for (char c : *digits) {
        hexadecimal = hexadecimal && std::isxdigit(static_cast<unsigned char>(c));
    }
    if (!hexadecimal) {
        return "tpm2_getrandom gave " + printable_line(output) + " for " + std::to_string(TPM_RANDOM_BYTES) +
               " random bytes";
    }
    return "";
}

// An answer's variety: "" when its bytes take at least TPM_RANDOM_VARIETY different values, or why
// they are no random answer.
std::string tpm_variety_failure(const std::string &digits)
{
    bool seen[256] = {};
    int values = 0;
    for (size_t at = 0; at + 1 < digits.size(); at += 2) {
        unsigned byte = static_cast<unsigned>(std::stoul(digits.substr(at, 2), nullptr, 16));
        values += seen[byte] ? 0 : 1;
        seen[byte] = true;
    }
    const std::string bytes = std::to_string(TPM_RANDOM_BYTES) + " bytes";
    if (values == 1) {
        return "tpm2_getrandom gave " + bytes + " all 0x" + digits.substr(0, 2);
    }
    if (values < TPM_RANDOM_VARIETY) {
        return "tpm2_getrandom gave " + bytes + " of only " + std::to_string(values) + " different values, fewer than " +
               std::to_string(TPM_RANDOM_VARIETY) + ": " + printable_line(digits);
    }
    return "";
}

// The TPM's check: asked twice for random bytes, it gives exactly as many each time (in
// hexadecimal), each answer of some variety, and the two answers differ. "" or why not.
std::string tpm_failure()
{
    const char *configured = std::getenv(TPM_TCTI_VARIABLE);
    std::string tcti;
    if (configured != nullptr && *configured != '\0') {
        tcti = configured;
    } else {
        // A file or a folder in the device's place is no TPM, whatever a tool makes of it.
        struct stat device {};
        if (stat(boardroot_Path(TPM_DEVICE).c_str(), &device) != 0) {
            return std::string("cannot open ") + TPM_DEVICE + ": " + std::strerror(errno);
        }
        if (!S_ISCHR(device.st_mode)) {
            return std::string(TPM_DEVICE) + " is no device";
        }
        tcti = "device:" + boardroot_Path(TPM_DEVICE);
    }
    std::string answers[2];
    for (std::string &answer : answers) {
        std::string failure = tpm_random_answer(tcti, &answer);
        if (failure.empty()) {
            failure = tpm_variety_failure(answer);
        }
        if (!failure.empty()) {
            return failure;
        }
    }
    // Hexadecimal digits in either letter case are the same bytes.
    std::string first = answers[0];
    std::string second = answers[1];
    for (std::string *digits : {&first, &second}) {
        for (char &c : *digits) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (first == second) {
        return "tpm2_getrandom gave the same " + std::to_string(TPM_RANDOM_BYTES) + " bytes twice: " +
               printable_line(answers[0]);
    }
    return "";
}

} // namespace

void MenuFlashTest::run()
{
    std::cout << "Flash test: " << std::flush;
    // The driver's load and unload are part of the test: a flash whose driver does not load (or
    // whose tool hangs) is no working flash, and each tool that failed is named.
    std::vector<std::string> failures;
    run_flash_tool({"modprobe", "mtd_dataflash"}, &failures);
    if (failures.empty()) {
        std::string failure = flash_failure();
        if (!failure.empty()) {
            failures.push_back(failure);
        }
    }
    run_flash_tool({"rmmod", "mtd_dataflash"}, &failures);
    std::string reasons;
    for (const std::string &failure : failures) {
        reasons += (reasons.empty() ? "" : "; ") + failure;
    }
    print_chip_outcome(reasons);
}

void MenuEcc508Test::run()
{
    std::cout << "Secure Element test: " << std::flush;
    print_chip_outcome(secure_element_failure());
}

void MenuTPMTest::run()
{
    std::cout << "TPM test: " << std::flush;
    print_chip_outcome(tpm_failure());
}

void MenuDateSet::run()
{
    // The fields not asked for come from the current time.
    time_t now = static_cast<time_t>(clock_Realtime_s());
    tm fields{};
    gmtime_r(&now, &fields);
    int error = 0;
    for (const auto &prompt : date_prompts) {
        long answer = read_number(prompt.prompt);
        if (answer < static_cast<long>(INT_MIN) + prompt.offset || answer - prompt.offset > INT_MAX) {
            error = EOVERFLOW; // the calendar fields cannot hold it
        } else {
            fields.*prompt.field = static_cast<int>(answer - prompt.offset);
        }
    }
    // timegm takes the fields as UTC and normalises them (second 60 is the next minute's first),
    // whatever the tool's time zone.
    time_t seconds = -1;
    if (error == 0) {
        errno = 0;
        seconds = timegm(&fields);
        if (seconds == -1 && errno != 0) {
            error = errno;
        }
    }
    if (error == 0 && clock_Set_Realtime_s(static_cast<int64_t>(seconds)) != 0) {
        error = errno;
    }
    if (error != 0) {
        std::cout << "Could not set system clock: " << std::strerror(error) << "\n";
    } else {
        std::cout << "Set time to " << utc_text(seconds) << "\n";
    }
    // The real-time clock is what this entry sets: its write is the test's outcome too.
    std::string failure = command_failure("hwclock -w", run_command({"hwclock", "-w"}));
    if (!failure.empty()) {
        print_failed(name, failure);
    }
}

void MenuDateGet::run()
{
    std::cout << utc_text(static_cast<time_t>(clock_Realtime_s())) << "\n";
}

void MenuRevisionRead::run()
{
    int telemetry[4];
    int ui[4];
    std::string unread;
    for (int bit = 0; bit < 4; ++bit) {
        telemetry[bit] = read_revision_input(telemetry_revision_gpios[bit], &unread);
    }
    for (int bit = 0; bit < 4; ++bit) {
        ui[bit] = read_revision_input(ui_revision_gpios[bit], &unread);
    }
    std::cout << "Telemetry board revision: " << revision_bits(telemetry) << "\n";
    std::cout << "UI board revision:        " << revision_bits(ui) << "\n";
    std::cout << "Machine app revision:     " << machine_app_version() << "\n";
    std::cout << "Bootloader revision:      " << bootloader_version() << "\n";
    // A 0 that was never read is no revision bit.
    if (!unread.empty()) {
        print_failed(name, "revision inputs not readable:" + unread);
    }
    cJSON *saved = parse_json_file(SAVED_PARAMETERS);
    if (saved == nullptr) {
        print_failed(name, std::string("no saved parameters in ") + SAVED_PARAMETERS);
    }
    cJSON_Delete(saved);
}

cJSON *parse_json_file(const std::string &board_path)
{
    std::string path = boardroot_Path(board_path);
    FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        file = std::fopen((path + ".tmp").c_str(), "re");
    }
    if (file == nullptr) {
        return nullptr;
    }
    std::string text = read_text(file);
    std::fclose(file);
    if (text.empty()) {
        return nullptr;
    }
    return cJSON_Parse(text.c_str());
}

std::string machine_app_version()
{
    return saved_version("MachineAppVersion");
}

std::string bootloader_version()
{
    return saved_version("UIBoardBootloaderVersion");
}
