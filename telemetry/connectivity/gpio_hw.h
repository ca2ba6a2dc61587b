// One sysfs GPIO pin of the board ("/sys/class/gpio", a board path), for the wifi radio's power
// pin (GPIO 28) and the modem's pins (GPIOs 58 and 59) that the network manager's composition
// makes outputs at start-up.
//
// The pin files are named relative to "/sys/class/gpio" and reached through a Linux_FS_File over
// that folder: writes append (as the kernel takes them), reads take the first line. A pin is
// exported only when neither its value nor its direction file reads; a pin that was exported
// before keeps the direction it had. When the agent is not root (it runs as the service user
// "zenlo") it gives itself the export file and the pin's files with "sudo /usr/bin/chown zenlo ..."
// through the command runner, as argument vectors.
//
// Only the network manager's thread uses a pin after its construction on the main thread. No lock.
#pragma once

#include "interfaces.h"
#include "linux_fs_file.h"

class Gpio_Hw : public Hw_Iface {
public:
    // Runs setup(direction); its result is not kept (a failure is logged there).
    Gpio_Hw(int pin, int direction);

    // "1" for a non-zero value, "0" for 0; 0 or -1.
    int write(int value) override;
    // 0 or 1 from the value file; -1 when it does not read or holds anything else.
    int read() override;
    // Exports the pin when needed and, for a pin exported here, sets "out" (non-zero) or "in" (0).
    int setup(int direction) override;

private:
    std::string file(const char *attribute) const;

    int pin;
    Linux_FS_File gpio_files;
};
