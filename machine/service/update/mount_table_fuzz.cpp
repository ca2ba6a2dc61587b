// libFuzzer program over the board's mount table ("/proc/mounts") as the root file system
// installer reads it: its entries, from which it tells whether the slot to write is mounted and
// which of its own mount folders a cut-short installation left mounted.
//
// Input: the table's text. Promises: the entries are, line by line, the first two fields of each
// line that has two (fields end at blanks: space, tab, line feed, vertical tab, form feed, carriage
// return), so neither is empty nor holds a blank; written back one "<device> <point> ext4 rw 0 0"
// line each, they read back the same.
#include "fuzz_support.h"
#include "fwupdate.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The entries worked out apart from the installer's reading.
std::vector<fwupdate_Mount_t> reference(const std::string &text)
{
    std::vector<fwupdate_Mount_t> table;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::vector<std::string> fields;
        size_t at = start;
        while (at < end && fields.size() < 2) {
            while (at < end && blank(text[at])) {
                ++at;
            }
            size_t from = at;
            while (at < end && !blank(text[at])) {
                ++at;
            }
            if (at > from) {
                fields.push_back(text.substr(from, at - from));
            }
        }
        if (fields.size() == 2) {
            table.push_back({fields[0], fields[1]});
        }
        start = end + 1;
    }
    return table;
}

bool same(const std::vector<fwupdate_Mount_t> &a, const std::vector<fwupdate_Mount_t> &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].device != b[i].device || a[i].point != b[i].point) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::vector<fwupdate_Mount_t> table = fwupdate_Mount_Table(text);
    fuzz_Check(same(table, reference(text)));
    std::string written;
    for (const fwupdate_Mount_t &mount : table) {
        fuzz_Check(!mount.device.empty() && !mount.point.empty());
        written += mount.device + " " + mount.point + " ext4 rw 0 0\n";
    }
    fuzz_Check(same(fwupdate_Mount_Table(written), table));
    return 0;
}
