// The factory tests of the board's chips and identity: the data flash through the boot-loader
// environment tools, the secure element through its PKCS#11 provider, the TPM through a TPM
// command (tpm2_getrandom of tpm2-tools), the system
// and hardware clocks, and the board revisions with the software versions that the machine
// application published in its parameters. Each test is a Menu node whose run prints on standard
// output; the clock setting also asks for the date on standard input.
//
// The clock is set through the clock seam (recorded under a board root, never the host's clock)
// from fields taken as UTC with timegm, so the tool's time zone is never changed; the hardware
// clock then takes the system time ("hwclock -w"). The versions come from the parameters saved at
// start-up ("/tmp/fct-shadow.json", or the same name with ".tmp" added), read with cJSON.
// Commands run through board_io's runner, each tool ended at its time limit. A chip
// test passes only on an answer compared with what was asked; its failure carries the reason, with
// the tool's own first error line where a tool ran ("FAIL: fw_setenv ended with status 1: \"Cannot
// access MTD device\""). Single-threaded.
#pragma once

#include "menu.h"

#include <cjson/cJSON.h>
#include <string>

// "Flash test: " and "OK" when, with the flash's driver loaded ("modprobe mtd_dataflash"), the
// boot-loader environment takes the variable "test" with a value of this run's own ("fct-" and 16
// random hexadecimal digits) and gives exactly that value back (fw_setenv, then fw_printenv -n),
// and the driver unloads again ("rmmod mtd_dataflash"). "FAIL: <reason>" when not, naming every
// tool that failed or reached its limit, "; " between them ("FAIL: fw_printenv gave
// test=\"fct-...\" back, not \"fct-...\"", "FAIL: modprobe: no answer within 10 s; rmmod ended with
// status 1"). When the driver does not load, the environment is not tried.
class MenuFlashTest : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// "Secure Element test: " and "OK" when p11tool's token list names Microchip, "FAIL: <reason>" when
// not (p11tool missing, its error, or a list without that token).
class MenuEcc508Test : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// "TPM test: " and "OK" when the TPM answers two requests for 16 random bytes with exactly 16 each
// (the TPM of BOARD_TPM_TCTI, else the character device "/dev/tpm0"), each answer's bytes of at
// least 8 different values and the two answers different; "FAIL: <reason>" when not ("tpm2_getrandom
// gave 16 bytes all 0x00", "... of only 3 different values, fewer than 8: ...", "... the same 16
// bytes twice: ...").
class MenuTPMTest : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// Asks for second, minute, hour, day, month and year, sets the clock to them as UTC ("Set time to
// 2030-01-01T00:00:00Z", or "Could not set system clock: " and the system's error) and writes it
// to the hardware clock; "<name>=FAILED: hwclock -w ended with status <n>" (board_io.h) when the
// hardware clock refuses it.
class MenuDateSet : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// Prints the clock in UTC, "2030-01-01T00:00:00Z".
class MenuDateGet : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// Prints the telemetry and UI board revisions (their GPIO inputs, most significant first) and the
// machine application's and boot loader's versions; then a failure line naming the inputs that
// could not be read (they print as 0), and one when there are no saved parameters at all.
class MenuRevisionRead : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// The JSON document in a board file, or in the same name with ".tmp" added when the file does not
// open; null when neither opens, the file is empty or it does not parse. Read up to its first zero
// byte. The caller deletes the document.
cJSON *parse_json_file(const std::string &board_path);

// data/General/MachineAppVersion and data/General/UIBoardBootloaderVersion of the saved
// parameters (member names in any letter case); "" when the file, a member or a text is missing.
std::string machine_app_version();
std::string bootloader_version();
