#include "fakeboard.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace {

const unsigned board_gpios[] = {20,  504, 505, 506, 507, 69, 60, 508, 509, 510,
                                511, 500, 501, 502, 503, 54, 33, 35, 37, 38, 48};
const char *const membrane_leds[] = {
    "membrane:led1",  "membrane:led2",  "membrane:led3",  "membrane:led4",  "membrane:led5",
    "membrane:led6",  "membrane:led7",  "membrane:led8",  "membrane:led9",  "membrane:led10",
    "membrane:led11", "membrane:led12", "membrane:led13", "membrane:led14", "membrane:led15",
    "membrane:led16", "membrane:led17", "membrane:led18", "membrane:led19", "membrane:led20",
    "membrane:led21", "membrane:led22", "membrane:led23", "membrane:led24", "membrane:led25",
};

// Lines only the factory test tool reads: inputs of its GPIO menu and the telemetry board's
// revision inputs.
const unsigned factory_test_gpios[] = {17, 21, 32, 33, 34, 35, 36, 37, 38, 39, 48, 496, 497, 498, 499};

const char recorder_script[] = "#!/bin/sh\necho \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n";
// The boot-loader environment tools over a text file of name=value lines.
const char printenv_script[] = R"(#!/bin/sh
echo "$0 $*" >> "$BOARD_ROOT/tmp/commands.log"
env="$BOARD_ROOT/tmp/bootloader.env"
[ -f "$env" ] || { echo "Cannot read environment" >&2; exit 1; }
value_only=
if [ "$1" = "-n" ]; then value_only=1; shift; fi
if [ $# -eq 0 ]; then
  while IFS= read -r line || [ -n "$line" ]; do printf '%s
' "$line"; done < "$env"
  exit 0
fi
status=0
for name in "$@"; do
  found=
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      "$name="*) found=1
        if [ -n "$value_only" ]; then printf '%s
' "${line#*=}"; else printf '%s
' "$line"; fi
        break ;;
    esac
  done < "$env"
  [ -n "$found" ] || { echo "## Error: \"$name\" not defined" >&2; status=1; }
done
exit $status
)";
// The board's two root file system slots, /dev/mmcblk0p1 and /dev/mmcblk0p2, as folders
// $BOARD_ROOT/slot/mmcblk0p1 and .../mmcblk0p2: formatting empties a slot's folder, mounting a
// slot on a folder replaces the folder by a link to the slot's, unmounting puts an empty folder
// back; both keep the board's mount table (/proc/mounts, when it is a file of the board) up to date.
// Any other mount or unmount (a remount of "/", a partition) is only recorded.
const char mkfs_script[] = R"(#!/bin/sh
echo "$0 $*" >> "$BOARD_ROOT/tmp/commands.log"
for device; do :; done
case "$device" in
  "$BOARD_ROOT"/dev/mmcblk0p[12]) ;;
  *) echo "mkfs.ext4: $device: no such device" >&2; exit 1 ;;
esac
slot="$BOARD_ROOT/slot/${device##*/}"
rm -rf "$slot" && mkdir -p "$slot"
)";

const char mount_script[] = R"(#!/bin/sh
echo "$0 $*" >> "$BOARD_ROOT/tmp/commands.log"
device=
folder=
for arg; do device="$folder"; folder="$arg"; done
case "$device" in
  "$BOARD_ROOT"/dev/mmcblk0p[12])
    slot="$BOARD_ROOT/slot/${device##*/}"
    [ -d "$slot" ] || { echo "mount: $device: wrong fs type" >&2; exit 32; }
    rmdir "$folder" && ln -s "$slot" "$folder" || exit 32
    table="$BOARD_ROOT/proc/mounts"
    if [ ! -L "$BOARD_ROOT/proc" ] && [ -f "$table" ]; then
      echo "${device#"$BOARD_ROOT"} ${folder#"$BOARD_ROOT"} ext4 rw,noatime 0 0" >> "$table"
    fi ;;
esac
exit 0
)";

const char umount_script[] = R"(#!/bin/sh
echo "$0 $*" >> "$BOARD_ROOT/tmp/commands.log"
for folder; do :; done
if [ -L "$folder" ]; then rm "$folder" && mkdir "$folder" || exit 32; fi
table="$BOARD_ROOT/proc/mounts"
point="${folder#"$BOARD_ROOT"}"
if [ ! -L "$BOARD_ROOT/proc" ] && [ -f "$table" ]; then
  kept=""
  while IFS= read -r line; do
    case "$line" in
      *" $point "*) ;;
      *) kept="$kept$line
" ;;
    esac
  done < "$table"
  printf '%s' "$kept" > "$table"
fi
exit 0
)";

const char setenv_script[] = R"(#!/bin/sh
echo "$0 $*" >> "$BOARD_ROOT/tmp/commands.log"
env="$BOARD_ROOT/tmp/bootloader.env"
name="$1"
[ -n "$name" ] || exit 1
shift
kept=""
if [ -f "$env" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      "$name="*) ;;
      *) kept="$kept$line
" ;;
    esac
  done < "$env"
fi
if [ $# -gt 0 ]; then kept="$kept$name=$*
"; fi
printf '%s' "$kept" > "$env"
)";

const char tpm2_getrandom_script[] = "#!/bin/sh\n"
                                     "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                                     "exec /usr/bin/tpm2_getrandom \"$@\"\n";
// The inertial module's identity register, as i2cget prints it.
const char i2cget_script[] = "#!/bin/sh\necho \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\necho 0x6a\n";
// The secure element's token as p11tool lists it through the element's PKCS#11 provider.
const char p11tool_script[] = "#!/bin/sh\n"
                              "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                              "echo 'Token 0:'\n"
                              "echo '\tURL: pkcs11:model=ATECC508A;manufacturer=Microchip%20Technology%20Inc'\n"
                              "echo '\tManufacturer: Microchip Technology Inc'\n";
// The service tool's commands: iw prints the answer the test laid as "/tmp/answers/iw <arguments>"
// (nothing without one), ping ends with the status laid as "/tmp/answers/ping <host>" (1, no
// reply, without one); openssl and awk run the host's programs, openssl after keeping its argument
// vector one argument a line in "/tmp/openssl.argv".
const char iw_script[] = "#!/bin/sh\n"
                         "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                         "answer=\"$BOARD_ROOT/tmp/answers/iw $*\"\n"
                         "[ -f \"$answer\" ] && cat \"$answer\"\n"
                         "exit 0\n";
const char ping_script[] = "#!/bin/sh\n"
                           "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                           "for host; do :; done\n"
                           "answer=\"$BOARD_ROOT/tmp/answers/ping $host\"\n"
                           "[ -f \"$answer\" ] && exit \"$(cat \"$answer\")\"\n"
                           "exit 1\n";
const char openssl_script[] = "#!/bin/sh\n"
                              "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                              "printf '%s\\n' \"$@\" > \"$BOARD_ROOT/tmp/openssl.argv\"\n"
                              "exec /usr/bin/openssl \"$@\"\n";
const char awk_script[] = "#!/bin/sh\n"
                          "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                          "exec /usr/bin/awk \"$@\"\n";
const char touch_tool_script[] = "#!/bin/sh\n"
                                 "{ echo \"$0 $*\"; env | grep '^TSLIB_' | sort; } >> \"$BOARD_ROOT/tmp/commands.log\"\n";

// sudo of the host run: records its command line, then runs the board's own program of the absolute
// path it is given, or of a bare name found in the board's sbin and bin folders as the board's sudo
// searches them (never a host program); its -E (keep the environment) is what it does anyway.
const char sudo_script[] = "#!/bin/sh\n"
                           "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                           "[ \"$1\" = -E ] && shift\n"
                           "p=\n"
                           "case \"$1\" in\n"
                           "/*) p=\"$BOARD_ROOT$1\" ;;\n"
                           "*/*) exit 127 ;;\n"
                           "*) for d in /usr/sbin /usr/bin /sbin /bin; do\n"
                           "     [ -x \"$BOARD_ROOT$d/$1\" ] && { p=\"$BOARD_ROOT$d/$1\"; break; }\n"
                           "   done ;;\n"
                           "esac\n"
                           "shift\n"
                           "[ -n \"$p\" ] && [ -x \"$p\" ] && exec \"$p\" \"$@\"\n"
                           "exit 127\n";
// The PPP tools: pon brings the board's ppp0 up (the host run's uplink), poff takes it down.
const char pon_script[] = "#!/bin/sh\n"
                          "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                          "mkdir -p \"$BOARD_ROOT/sys/class/net/ppp0\"\n"
                          "echo unknown > \"$BOARD_ROOT/sys/class/net/ppp0/operstate\"\n";
const char poff_script[] = "#!/bin/sh\n"
                           "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                           "rm -rf \"$BOARD_ROOT/sys/class/net/ppp0\"\n";
// wpa_passphrase prints a network block for the SSID and the passphrase (a fixed key in place of
// the derived one). Like the real tool it reads the passphrase from standard input when only the
// SSID is given and refuses one outside 8..63 characters; the passphrase is not recorded.
const char wpa_passphrase_script[] =
    "#!/bin/sh\n"
    "echo \"$0 $1\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
    "if [ $# -ge 2 ]; then pass=$2; else echo '# reading passphrase from stdin'; IFS= read -r pass; fi\n"
    "if [ ${#pass} -lt 8 ] || [ ${#pass} -gt 63 ]; then echo 'Passphrase must be 8..63 characters'; exit 1; fi\n"
    "printf 'network={\\n\\tssid=\"%s\"\\n\\tpsk=%s\\n}\\n' \"$1\" "
    "0000000000000000000000000000000000000000000000000000000000000000\n";

// wpa_supplicant -B -i <interface> -c <file>: like the real one it reads its configuration (a
// board path) at the start and ends at once with status 255 when it cannot, its message on standard
// output as the real one's without a log file. The SSID line of each network it was given goes to
// the command log after the call, never a key: a test reads what the supplicant got, however soon
// the agent rewrites or removes the file.
const char wpa_supplicant_script[] =
    "#!/bin/sh\n"
    "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
    "conf=\n"
    "while [ $# -gt 0 ]; do [ \"$1\" = -c ] && [ $# -ge 2 ] && { conf=$2; shift; }; shift; done\n"
    "if [ -z \"$conf\" ] || [ ! -r \"$BOARD_ROOT$conf\" ]; then\n"
    "  echo \"Failed to read or parse configuration '$conf'.\"; exit 255\n"
    "fi\n"
    "while IFS= read -r line || [ -n \"$line\" ]; do\n"
    "  line=${line#\"${line%%[! \t]*}\"}\n"
    "  case \"$line\" in ssid=*) echo \"wpa_supplicant network $line\" ;; esac\n"
    "done < \"$BOARD_ROOT$conf\" >> \"$BOARD_ROOT/tmp/commands.log\"\n";

std::string gpio_dir(unsigned number)
{
    return "/sys/class/gpio/gpio" + std::to_string(number);
}

const char HOST_ZONE_DATABASE[] = "/usr/share/zoneinfo";

// Copies the zone files of a host folder into a board folder: regular files, and files reached
// through links that stay inside the host's zone database, as files of their own. Links that lead
// elsewhere ("localtime") and linked folders (a "posix" that is the database itself) are left out,
// so nothing in the copy leads back to the host.
void copy_zone_folder(const std::string &from, const std::string &to)
{
    DIR *folder = opendir(from.c_str());
    if (folder == nullptr) {
        return;
    }
    make_dirs(to);
    const std::string top = std::string(HOST_ZONE_DATABASE) + "/";
    while (const dirent *entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string source = from + "/" + name;
        struct stat link {};
        struct stat target {};
        if (lstat(source.c_str(), &link) != 0 || stat(source.c_str(), &target) != 0) {
            continue;
        }
        if (S_ISLNK(link.st_mode)) {
            char *resolved = realpath(source.c_str(), nullptr);
            bool inside = resolved != nullptr && std::string(resolved).compare(0, top.size(), top) == 0;
            std::free(resolved);
            if (!inside || !S_ISREG(target.st_mode)) {
                continue;
            }
        }
        if (S_ISDIR(target.st_mode)) {
            copy_zone_folder(source, to + "/" + name);
        } else if (S_ISREG(target.st_mode)) {
            std::ifstream in(source, std::ios::binary);
            std::ofstream out(to + "/" + name, std::ios::binary | std::ios::trunc);
            out << in.rdbuf();
        }
    }
    closedir(folder);
}

} // namespace

int fakeboard_Pty_Link(const std::string &host_link, int *device_side)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0) {
            close(master);
        }
        throw std::runtime_error("no pseudo-terminal");
    }
    // Raw settings, made on the device side when it is kept open (a control request on the
    // controlling side reaches the device side's settings too).
    int device = device_side != nullptr ? open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios raw{};
    tcgetattr(device >= 0 ? device : master, &raw);
    cfmakeraw(&raw);
    tcsetattr(device >= 0 ? device : master, TCSANOW, &raw);
    std::string folder = host_link.substr(0, host_link.rfind('/'));
    make_dirs(folder);
    unlink(host_link.c_str());
    if (symlink(ptsname(master), host_link.c_str()) != 0) {
        close(master);
        if (device >= 0) {
            close(device);
        }
        throw std::runtime_error("symlink failed");
    }
    if (device_side != nullptr) {
        *device_side = device;
    }
    return master;
}

FakeBoard::FakeBoard() : temp_(new TempBoardRoot), folder_(temp_->root())
{
    lay();
}

FakeBoard::FakeBoard(const std::string &folder) : folder_(folder)
{
    lay();
}

void FakeBoard::put(const std::string &board_path, const std::string &content, int mode) const
{
    std::string host = folder_ + board_path;
    make_dirs(host.substr(0, host.rfind('/')));
    // A link at the place is replaced, never written through: it may lead out of the board.
    struct stat existing {};
    if (lstat(host.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
        unlink(host.c_str());
    }
    {
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(host.c_str(), static_cast<mode_t>(mode));
}

std::string FakeBoard::get(const std::string &board_path) const
{
    std::ifstream in(folder_ + board_path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void FakeBoard::lay()
{
    put("/sys/class/gpio/export", "");
    for (unsigned number : board_gpios) {
        add_gpio(number, "in", "0");
    }
    for (const char *led : membrane_leds) {
        add_led(led, 255);
    }
    add_iio_device(0, "TI-am335x-adc");
    put("/sys/class/udc/musb-hdrc.0.auto/state", "configured\n");
    put("/sys/class/backlight/lcd_backlight/bl_power", "0\n");
    put("/dev/input/event0", "");
    put("/dev/tty1", "");
    make_dirs(folder_ + "/sys/kernel/config/usb_gadget");
}

FakeBoard::~FakeBoard()
{
    for (const auto &port : pty_masters_) {
        close(port.second);
    }
    for (int fd : {hid_master_, hid_device_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void FakeBoard::add_gpio(unsigned number, const std::string &direction, const std::string &value)
{
    put(gpio_dir(number) + "/direction", direction + "\n");
    put(gpio_dir(number) + "/value", value + "\n");
}

void FakeBoard::remove_gpio(unsigned number)
{
    remove_tree(folder_ + gpio_dir(number));
}

std::string FakeBoard::gpio_value(unsigned number) const
{
    return get(gpio_dir(number) + "/value").substr(0, 1);
}

std::string FakeBoard::gpio_direction(unsigned number) const
{
    std::string content = get(gpio_dir(number) + "/direction");
    if (content.compare(0, 3, "out") == 0) {
        return "out";
    }
    if (content.compare(0, 2, "in") == 0) {
        return "in";
    }
    return "";
}

void FakeBoard::set_gpio_value(unsigned number, const std::string &value)
{
    put(gpio_dir(number) + "/value", value + "\n");
}

void FakeBoard::add_led(const std::string &name, int max_brightness)
{
    put("/sys/class/leds/" + name + "/max_brightness", std::to_string(max_brightness) + "\n");
    put("/sys/class/leds/" + name + "/brightness", "");
}

std::string FakeBoard::led_brightness(const std::string &name) const
{
    return first_line("/sys/class/leds/" + name + "/brightness");
}

void FakeBoard::add_iio_device(unsigned number, const std::string &name)
{
    std::string dir = "/sys/bus/iio/devices/iio:device" + std::to_string(number);
    put(dir + "/name", name + "\n");
    make_dirs(folder_ + dir + "/scan_elements");
}

void FakeBoard::set_adc_raw(unsigned channel, const std::string &samples)
{
    std::string dir = "/sys/bus/iio/devices/iio:device0";
    put(dir + "/in_voltage" + std::to_string(channel) + "_raw", samples);
    put(dir + "/scan_elements/in_voltage" + std::to_string(channel) + "_en", "0\n");
}

int FakeBoard::add_serial_port(unsigned port)
{
    int master = add_pseudo_terminal("/dev/ttyS" + std::to_string(port));
    auto old = pty_masters_.find(port);
    if (old != pty_masters_.end()) {
        close(old->second);
    }
    pty_masters_[port] = master;
    return master;
}

int FakeBoard::add_pseudo_terminal(const std::string &board_path)
{
    return fakeboard_Pty_Link(folder_ + board_path);
}

int FakeBoard::add_hid_device()
{
    for (int fd : {hid_master_, hid_device_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    hid_master_ = fakeboard_Pty_Link(folder_ + "/dev/hidg0", &hid_device_);
    return hid_master_;
}

void FakeBoard::hang_up_hid_device()
{
    if (hid_master_ >= 0) {
        close(hid_master_);
        hid_master_ = -1;
    }
}

void FakeBoard::set_hid_host_polling(bool polling)
{
    // Output flow control on the device side: a stopped terminal has no room for a write.
    if (hid_device_ < 0 || tcflow(hid_device_, polling ? TCOON : TCOOFF) != 0) {
        throw std::runtime_error("no HID device to stop or restart");
    }
}

void FakeBoard::hang_up_serial_port(unsigned port)
{
    auto found = pty_masters_.find(port);
    if (found != pty_masters_.end()) {
        close(found->second);
        pty_masters_.erase(found);
    }
}

void FakeBoard::add_host_run_settings()
{
    put("/mnt/data/parameters.json",
        "{\"Battery\": {\"BatteryBrand\": \"Samsung\"}, \"LithiumIonBattery\": {\"Installed\": true},"
        " \"Telemetry\": {\"Installed\": true}}\n");
}

std::string FakeBoard::first_line(const std::string &board_path) const
{
    std::string content = get(board_path);
    return content.substr(0, content.find('\n'));
}

void FakeBoard::add_host_run_extras()
{
    const char *const recorders[] = {
        "/etc/init.d/S01rsyslogd", "/etc/init.d/S70telemetry", "/bin/sync", "/sbin/reboot",
        "/bin/mount", "/usr/sbin/iptables", "/etc/init.d/S60cmux.sh",
        "/bin/killall",
        // The agent's network tools: the wifi module's driver and control tool, addressing, the
        // regulatory region, the PPP link's module and route, the device owner.
        "/sbin/modprobe", "/sbin/rmmod", "/sbin/wpa_cli", "/sbin/dhclient",
        "/etc/init.d/S80dhcp-server", "/usr/sbin/ifconfig", "/sbin/crda", "/sbin/ip", "/usr/bin/chown",
    };
    for (const char *path : recorders) {
        put(path, recorder_script, 0755);
    }
    put("/usr/bin/sudo", sudo_script, 0755);
    put("/usr/bin/pon", pon_script, 0755);
    put("/usr/bin/poff", poff_script, 0755);
    put("/usr/bin/wpa_passphrase", wpa_passphrase_script, 0755);
    put("/sbin/wpa_supplicant", wpa_supplicant_script, 0755);
    // The network manager's pins (the wifi module's power, the modem's two), exported by an
    // earlier start as outputs, and the kernel's view of wlan0 before its driver is loaded.
    for (unsigned line : {28u, 58u, 59u}) {
        add_gpio(line, "out", "0");
    }
    make_dirs(folder_ + "/sys/class/net");
    add_update_tools();
    make_dirs(folder_ + "/mnt/data");
    make_dirs(folder_ + "/etc/rsyslog.d");
    make_dirs(folder_ + "/run");
    make_dirs(folder_ + "/tmp");
    put("/dev/watchdog", "");
    // A machine at rest: switches open (their lines are active low), the bail released (its line
    // low: the scrub system reads it active high), a charged battery of about 25 V on the battery
    // input, no charger.
    for (unsigned line : {33u, 35u, 37u, 38u}) {
        add_gpio(line, "in", "1");
    }
    add_gpio(48, "in", "0");
    set_adc_raw(4, "1400\n");
    set_adc_raw(5, "0\n");
    // What the TPM and system information start-ups run and read: the kernel version (a script of its own that runs
    // the host's uname), the agent's version, the package version and the uptime, which the host's
    // gives once when the board is laid (only into a process folder of the board's own, never
    // through a link to the host's).
    put("/usr/sbin/modprobe", recorder_script, 0755); // the TPM driver's loading
    // What the service tool's commands run: the clock's hardware clock write, the wifi scan, the
    // ping, the certificate request.
    put("/sbin/hwclock", recorder_script, 0755);
    put("/sbin/iw", iw_script, 0755); // also the agent's iw, a recorder while no answer is laid
    put("/bin/ping", ping_script, 0755);
    put("/usr/bin/openssl", openssl_script, 0755);
    put("/usr/bin/awk", awk_script, 0755);
    // The agent's diagnostic commands list board folders and read board files (their paths under
    // the board root) with the host's ls and cat, and list the host's processes with its ps.
    put("/bin/ls", "#!/bin/sh\nexec /bin/ls \"$@\"\n", 0755);
    put("/bin/cat", "#!/bin/sh\nexec /bin/cat \"$@\"\n", 0755);
    put("/bin/ps", "#!/bin/sh\nexec /bin/ps \"$@\"\n", 0755);
    make_dirs(folder_ + "/tmp/answers");
    make_dirs(folder_ + "/mnt/media");
    put("/bin/uname", "#!/bin/sh\nexec /bin/uname \"$@\"\n", 0755);
    put("/opt/vrd/corvatel", "#!/bin/sh\n[ \"$1\" = -v ] && echo \"corvatel (host run stand-in)\"\n", 0755);
    put("/VERSION", "R640 host run\n");
    // The report schemas installed beside the agent.
    for (const char *schema : {"schema.json", "TwinSchema.json", "ParameterSchema.json"}) {
        std::ifstream source(std::string(REPORT_SCHEMA_DIR) + "/" + schema);
        std::stringstream text;
        text << source.rdbuf();
        put(std::string("/opt/vrd/") + schema, text.str());
    }
    // The uptime as the host's was when the board was laid (a host run links the running one,
    // add_host_run_process_files).
    std::ifstream uptime("/proc/uptime");
    std::string line;
    std::getline(uptime, line);
    put("/proc/uptime", line.empty() ? "0.00 0.00\n" : line + "\n");
    add_zone_database();
}

std::string fakeboard_Agent_Init_Script(const std::string &prelude)
{
    // A pid file outlives its agent, and the system gives its pid to another process: only a process
    // that runs an agent program of this board (a "corvatel" in the board folder: the installed
    // one, or the one a test started) is signalled.
    return prelude + R"script(pid=$(tr -d '\0' 2>/dev/null < "$BOARD_ROOT/run/corvatel.pid")
runs_agent() {
  case "$(readlink "/proc/$1/exe" 2>/dev/null)" in
    "$BOARD_ROOT"/*/corvatel | "$BOARD_ROOT"/*/"corvatel (deleted)") return 0 ;;
  esac
  return 1
}
case "$1" in
  stop|restart) [ -n "$pid" ] && runs_agent "$pid" && kill "$pid" 2>/dev/null ;;
esac
case "$1" in
  start|restart) "$BOARD_ROOT/opt/vrd/corvatel" </dev/null >/dev/null 2>&1 & ;;
esac
exit 0
)script";
}

void FakeBoard::add_zone_database()
{
    fakeboard_Zone_Database(folder_);
}

void fakeboard_Zone_Database(const std::string &board_folder)
{
    const std::string zoneinfo = board_folder + "/usr/share/zoneinfo";
    struct stat existing {};
    if (lstat(zoneinfo.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
        unlink(zoneinfo.c_str()); // a link laid before: replaced, never written through
    }
    copy_zone_folder(HOST_ZONE_DATABASE, zoneinfo);
}

void FakeBoard::add_host_run_process_files() const
{
    // Only read-only kernel files, each linked by itself: the board's kernel command line and mount
    // table stay the board's own files (add_update_tools).
    for (const char *file : {"/proc/uptime", "/proc/self/cmdline"}) {
        std::string host = folder_ + file;
        make_dirs(host.substr(0, host.rfind('/')));
        unlink(host.c_str());
        if (symlink(file, host.c_str()) != 0) {
            std::perror(file);
        }
    }
}

void FakeBoard::add_update_tools()
{
    put("/sbin/fw_printenv", printenv_script, 0755);
    put("/sbin/fw_setenv", setenv_script, 0755);
    put("/tmp/bootloader.env", "vrd_bootflag=active_1\nver=U-Boot 2019.04 (vorlund)\n");
    put("/sbin/mkfs.ext4", mkfs_script, 0755);
    put("/bin/mount", mount_script, 0755);
    put("/bin/umount", umount_script, 0755);
    make_dirs(folder_ + "/slot/mmcblk0p1");
    make_dirs(folder_ + "/slot/mmcblk0p2");
    const char *const recorders[] = {
        "/sbin/modprobe", "/sbin/rmmod",
        "/etc/init.d/S01rsyslogd", "/etc/init.d/S51mount_mmcparts.sh", "/etc/init.d/S60cmux.sh",
        "/etc/init.d/S70telemetry", "/opt/vrd/modemUp_bg9596.sh", "/opt/vrd/fota_bg9596.sh",
    };
    for (const char *path : recorders) {
        put(path, recorder_script, 0755);
    }
    // Scripts of their own that run the host's programs, never links to them: a test that
    // replaces one with a stand-in must not write through to the host's program.
    for (const char *tool : {"tar", "cp", "mv"}) {
        put(std::string("/bin/") + tool,
            std::string("#!/bin/sh\necho \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\nexec /bin/") + tool +
                " \"$@\"\n",
            0755);
    }
    // Booted from slot 1, which is mounted as the root; the media partition mounted; started as the
    // installed program.
    put("/proc/cmdline", "console=ttyS0,115200 root=/dev/mmcblk0p1 rootwait\n");
    put("/proc/mounts", "/dev/mmcblk0p1 / ext4 ro,relatime 0 0\n/dev/mmcblk0p4 /mnt/media vfat rw,relatime 0 0\n");
    put("/proc/self/cmdline", std::string("/opt/vrd/Kestrin") + '\0');
    if (access((folder_ + "/dev/fb0").c_str(), F_OK) != 0) {
        put("/dev/fb0", "");
    }
    make_dirs(folder_ + "/mnt/media");
    make_dirs(folder_ + "/opt/vrd");
}

void FakeBoard::add_factory_test_extras()
{
    auto missing = [this](const std::string &board_path) { return access((folder_ + board_path).c_str(), F_OK) != 0; };
    for (unsigned number : factory_test_gpios) {
        if (missing(gpio_dir(number))) {
            add_gpio(number, "in", "0");
        }
    }
    // The ADC inputs of the factory menu: the battery at about 25 V, no charger, no current through
    // the shunt and its reference at half the range.
    const struct {
        unsigned channel;
        const char *raw;
    } adc_inputs[] = {{4, "1400\n"}, {5, "0\n"}, {6, "2048\n"}, {7, "2048\n"}};
    for (const auto &input : adc_inputs) {
        if (missing("/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(input.channel) + "_raw")) {
            set_adc_raw(input.channel, input.raw);
        }
    }
    for (int led = 26; led <= 32; ++led) {
        std::string name = "membrane:led" + std::to_string(led);
        if (missing("/sys/class/leds/" + name)) {
            add_led(name, 255);
        }
    }
    const struct {
        const char *path;
        const char *content;
    } files[] = {
        {"/sys/class/gpio/unexport", ""},
        {"/sys/class/graphics/fbcon/cursor_blink", "1\n"},
        {"/sys/class/backlight/lcd_backlight/brightness", "0\n"},
        {"/dev/fb0", ""},
        {"/sys/kernel/config/usb_gadget/g1/UDC", ""},
        {"/sys/kernel/config/usb_gadget/g1/functions/mass_storage.0/lun.0/file", ""},
        {"/dev/tpm0", ""},
        {"/dev/i2c-1", ""},
    };
    for (const auto &file : files) {
        if (missing(file.path)) {
            put(file.path, file.content);
        }
    }
    for (const char *path : {"/usr/bin/killall", "/usr/bin/clear", "/etc/init.d/S70telemetry", "/sbin/ip",
                             "/sbin/modprobe", "/sbin/rmmod", "/sbin/hwclock"}) {
        put(path, recorder_script, 0755);
    }
    put("/usr/sbin/fw_setenv", setenv_script, 0755);
    put("/usr/sbin/fw_printenv", printenv_script, 0755);
    // The TPM tool: the host's tpm2_getrandom, reaching the TPM its -T names (a software TPM's
    // resource manager in tests; a plain file in the device's place answers nothing).
    put("/usr/bin/tpm2_getrandom", tpm2_getrandom_script, 0755);
    put("/sbin/i2cget", i2cget_script, 0755);
    put("/usr/bin/p11tool", p11tool_script, 0755);
    for (const char *path : {"/bin/ts_test", "/bin/ts_calibrate"}) {
        put(path, touch_tool_script, 0755);
    }
    make_dirs(folder_ + "/tmp");
    // A script of its own that runs the host's curl, never a link to it: a test that replaces the
    // board's curl with a stand-in must not write through to the host's program.
    if (missing("/bin/curl")) {
        put("/bin/curl", "#!/bin/sh\nexec /usr/bin/curl \"$@\"\n", 0755);
    }
}
