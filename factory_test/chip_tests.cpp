#include "chip_tests.h"

#include "board_io.h"
#include "boardroot.h"
#include "clock.h"
#include "console.h"
#include "startup.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace {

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

} // namespace

void MenuFlashTest::run()
{
    std::cout << "Flash test: " << std::flush;
    run_command({"modprobe", "mtd_dataflash"});
    int status = run_command_quietly({"fw_setenv", "test", "OK"});
    std::cout << (status == 0 ? "OK" : "FAIL") << "\n";
    run_command({"rmmod", "mtd_dataflash"});
}

void MenuEcc508Test::run()
{
    std::cout << "Secure Element test: " << std::flush;
    // p11tool's own messages reach the console; its token list is searched for the maker's name.
    std::string tokens;
    run_command_reading({"p11tool", "--provider=/usr/lib/libcryptoauth.so", "--list-tokens"}, &tokens);
    std::cout << (tokens.find("Microchip") != std::string::npos ? "OK" : "FAIL") << "\n";
}

void MenuTPMTest::run()
{
    std::cout << "TPM test: " << std::flush;
    int fd = open(boardroot_Path("/dev/tpm0").c_str(), O_RDONLY | O_CLOEXEC);
    std::cout << (fd >= 0 ? "OK" : "FAIL") << "\n";
    if (fd >= 0) {
        close(fd);
    }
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
