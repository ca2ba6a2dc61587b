// A fake board under a temporary board root, for tests of everything that touches the board's
// devices: sysfs GPIO lines (as if exported), membrane LED class devices, the ADC's IIO device,
// the USB device controller, the backlight, the key event device, the first virtual terminal, a
// pseudo-terminal standing in for the propel drive's serial port and one standing in for the USB
// gadget's HID device.
//
// The kernel's reactions (export creating gpioN/, attribute files existing once their folder does)
// cannot happen on plain files, so the lines and devices are laid out in advance.
#pragma once

#include "testsupport.h"

#include <map>
#include <memory>
#include <string>

// A pseudo-terminal in raw mode whose device is linked at host_link (replacing what is there).
// Returns the controlling side's descriptor; *device_side (when given) gets a descriptor of the
// device side, which keeps the terminal up while no board program has it open (the controlling
// side then never reads as hung up). Throws std::runtime_error when no terminal can be made.
int fakeboard_Pty_Link(const std::string &host_link, int *device_side = nullptr);

// A copy of the host's zone database in a board folder's /usr/share/zoneinfo: its files, and files
// that links inside it lead to; nothing of the copy leads back to the host.
void fakeboard_Zone_Database(const std::string &board_folder);

// The agent's init script ("/etc/init.d/S70telemetry") for boards whose agent is a real process
// (the installer's tests, the update crash bench): start runs the program at /opt/vrd/corvatel in
// the background (it writes its pid file once it runs), stop sends SIGTERM to the process the pid
// file names, when it runs a "corvatel" of the board folder, without waiting for its end, restart
// does both. The prelude runs first (a recorder).
std::string fakeboard_Agent_Init_Script(const std::string &prelude = "");

class FakeBoard {
public:
    // Lays out the whole board: every GPIO line of the board exported as an input reading 0, the
    // membrane LEDs with max_brightness 255, the ADC as iio:device0, the USB controller, the
    // backlight, /dev/input/event0 and /dev/tty1.
    FakeBoard();
    // Lays the same board into an existing folder, which it neither owns nor removes (host runs).
    explicit FakeBoard(const std::string &folder);
    ~FakeBoard();
    FakeBoard(const FakeBoard &) = delete;
    FakeBoard &operator=(const FakeBoard &) = delete;

    // The temporary root (only for a board made without a folder).
    TempBoardRoot &root() { return *temp_; }
    const std::string &folder() const { return folder_; }

    // Host-run extras: recording stand-ins for the init scripts and shell tools the programs run
    // (each appends its name and arguments to /tmp/commands.log), among them the agent's network
    // tools and a sudo that runs the board's own program of the path it is given; PPP tools whose
    // pon brings the board's ppp0 up (the agent's uplink) and whose poff takes it down; the network
    // manager's GPIO lines 28, 58 and 59 as exported outputs; the data folders, the watchdog
    // device, a copy of the host's zone database (add_zone_database), what the system information
    // start-up reads (uname, the agent's "-v", /VERSION, an /proc/uptime file of the board's own),
    // and the agent's report schemas in /opt/vrd. The
    // service tool's commands find hwclock (a recorder), iw and ping (recorders with the answers a
    // test lays under /tmp/answers: the output of "iw <arguments>" in the file of that name, the
    // exit status of "ping <host>" in "/tmp/answers/ping <host>", 1 without one), and openssl and
    // awk, scripts that run the host's programs (openssl keeps its argument vector in
    // /tmp/openssl.argv, one argument a line); the agent's diagnostic commands find ls, cat and ps,
    // scripts that run the host's programs.
    void add_host_run_extras();
    // The host run's machine settings in /mnt/data/parameters.json (the rest keep their defaults):
    // a lithium-ion pack is installed (the board keeps asking for it until it answers, however late
    // it joins the bus), and its battery brand is Samsung, so that the battery type stays known
    // when charge mode sets it from the battery profile; telemetry is installed, so the machine
    // application serves the Telemetry parameters and supervises the agent's thread flags.
    void add_host_run_settings();
    // fakeboard_Zone_Database for this board.
    void add_zone_database();
    // For a host run, whose board keeps running: /proc/uptime and /proc/self/cmdline as links to
    // the kernel's own read-only files (the host's uptime, each process's own command line). The
    // board's kernel command line and mount table stay files of the board (add_update_tools): the
    // board folder holds no other link to the host's /proc.
    void add_host_run_process_files() const;

    // What the installers and the boot-slot steps run (part of the host-run extras): the boot-loader
    // tools /sbin/fw_printenv and /sbin/fw_setenv over the text file /tmp/bootloader.env
    // ("vrd_bootflag=active_1", "ver=..."); the two root file system slots as the folders
    // /slot/mmcblk0p1 and /slot/mmcblk0p2, which mkfs.ext4 empties and mount and umount put in
    // place of a mount folder (as a link) and take away again (other mounts only recorded);
    // recorders for modprobe, rmmod,
    // the init scripts and the modem scripts, /bin/tar, /bin/cp and /bin/mv as recording scripts
    // that run the host's programs (so archives are really extracted under the board root), the
    // kernel command line of slot 1, a mount table with slot 1 as the root, the process's own
    // command line "/opt/vrd/Kestrin" and an empty frame buffer file.
    void add_update_tools();

    // What the factory test tool reaches beyond the machine application's board: the remaining
    // GPIO lines of its menus and the telemetry board's revision inputs (496 to 499, all 0: no
    // telemetry board), the ADC's channels 4 to 7, membrane LEDs 26 to 32, the GPIO unexport file,
    // the console cursor blink, the backlight brightness and an empty frame buffer /dev/fb0, the
    // USB gadget g1 with its mass-storage unit (its UDC and lun.0/file attributes), the TPM
    // /dev/tpm0 and the I2C bus /dev/i2c-1 (plain files: no device answers through them);
    // recording stand-ins for killall, clear, the agent's init script, ip, modprobe, rmmod, hwclock
    // and the touch-screen tools ts_test and ts_calibrate (these also record their TSLIB_
    // environment, one variable a line), the boot-loader environment tools fw_setenv and
    // fw_printenv in /usr/sbin (over /tmp/bootloader.env, as add_update_tools lays them in /sbin),
    // tpm2_getrandom running the host's tool (a test gives it a software TPM through
    // BOARD_TPM_TCTI), i2cget, which answers as the inertial module does ("0x6a"), and p11tool,
    // which lists the secure element's token; and /bin/curl, which runs the host's own curl, so
    // that the tool reads the real web service on the loopback. Lines and files the board already
    // has are left as they are.
    void add_factory_test_extras();

    void add_gpio(unsigned number, const std::string &direction, const std::string &value);
    void remove_gpio(unsigned number);
    std::string gpio_value(unsigned number) const;     // first character, "" when missing
    std::string gpio_direction(unsigned number) const; // "in", "out" or ""
    void set_gpio_value(unsigned number, const std::string &value);

    void add_led(const std::string &name, int max_brightness);
    std::string led_brightness(const std::string &name) const;

    void add_iio_device(unsigned number, const std::string &name);
    void set_adc_raw(unsigned channel, const std::string &samples); // iio:device0

    // The pseudo-terminal behind /dev/ttyS<port>; returns the controlling side's descriptor, which
    // stays open until the port is added again or the board goes.
    int add_serial_port(unsigned port);
    // Closes the controlling side of a port added before: the line hangs up.
    void hang_up_serial_port(unsigned port);

    // The USB gadget's HID device /dev/hidg0 as a pseudo-terminal in raw mode; returns the
    // controlling side's descriptor (the host's end of the USB cable), which the board keeps and
    // closes.
    int add_hid_device();
    // Closes the host's end of the HID device: the cable is pulled.
    void hang_up_hid_device();
    // A host that stops polling the HID device (false) or polls it again (true). While it does
    // not, the device takes no report at all, as the gadget's device with a report pending: a
    // write finds no room and nothing is buffered on the way (a terminal that merely fills up
    // would free room later, when the kernel moves its buffers on, which no stopped host does).
    void set_hid_host_polling(bool polling);
    // A pseudo-terminal behind a board path (a link to its terminal side, e.g. "/dev/pts/0" for
    // the modem's AT channel); returns the controlling side's descriptor, which the caller owns
    // (closing it hangs the terminal side up).
    int add_pseudo_terminal(const std::string &board_path);

    // A board file's content ("" when missing).
    std::string get(const std::string &board_path) const;

    // First line of a board file, without its newline.
    std::string first_line(const std::string &board_path) const;

private:
    void lay();
    void put(const std::string &board_path, const std::string &content, int mode = 0644) const;

    std::unique_ptr<TempBoardRoot> temp_;
    std::string folder_;
    std::map<unsigned, int> pty_masters_; // by port
    int hid_master_ = -1;
    int hid_device_ = -1;
};
