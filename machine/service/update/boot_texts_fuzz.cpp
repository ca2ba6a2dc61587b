// libFuzzer program over what the boot-slot code reads from the system: the kernel command line
// "/proc/cmdline" (from the board root on /dev/shm, as the boot steps read it) with the slot it
// names, and fw_printenv's output for "vrd_bootflag" (in memory: the tool itself is an outside
// program).
//
// Input: byte 0 even, the rest is /proc/cmdline; odd, the rest is fw_printenv's output. Promises:
// the command line read is its first line; a slot is named only by a blank-separated "root="
// parameter naming its partition exactly; the flag is read only from a first line that starts with
// "vrd_bootflag=", and is the rest of that line.
#include "boot.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>

namespace {

bool has_parameter(const std::string &line, const std::string &parameter)
{
    for (size_t at = line.find(parameter); at != std::string::npos; at = line.find(parameter, at + 1)) {
        const size_t end = at + parameter.size();
        const bool starts = at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t';
        const bool ends = end == line.size() || line[end] == ' ' || line[end] == '\t';
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

void command_line(TempBoardRoot &root, const std::string &text)
{
    root.write("/proc/cmdline", text);
    std::string line;
    if (boot_Kernel_Cmdline(&line) != 0) {
        return;
    }
    fuzz_Check(line.find('\n') == std::string::npos);
    fuzz_Check(text.compare(0, line.size(), line) == 0);
    const int slot = boot_Rootfs_Slot(line);
    fuzz_Check(slot >= 0 && slot <= 2);
    if (slot != 0) {
        fuzz_Check(has_parameter(line, "root=/dev/mmcblk0p" + std::to_string(slot)));
    }
}

void flag(const std::string &output)
{
    std::string value = "before";
    const int rc = boot_Flag_From_Output(output, &value);
    const std::string line = output.substr(0, output.find('\n'));
    if (line.compare(0, 13, "vrd_bootflag=") == 0) {
        fuzz_Check(rc == 0 && value == line.substr(13));
    } else {
        fuzz_Check(rc == -1 && value.empty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    TempBoardRoot &root = fuzz_Board_Root();
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        command_line(root, rest);
    } else {
        flag(rest);
    }
    return 0;
}
