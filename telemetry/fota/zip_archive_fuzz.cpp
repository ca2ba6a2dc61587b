// libFuzzer program over the firmware package reader: the input is a zip archive from the cloud,
// placed in the job's folder of a temporary board root and unpacked into the stage as the firmware
// job unpacks it (listing, the checks of the whole archive, every entry streamed in pieces), then
// read again entry by entry as the job's readers read (the size, one read ignoring case, the pieces).
//
// Whatever the archive holds: nothing is written outside the stage, the stage holds plain files
// only (flat: no folder, no link), no more bytes than the unpacker's limit, and no file more than
// once per name; reads stay inside their buffers (the sanitizers watch) and give no more than asked.
#include "fuzz_support.h"
#include "inflate_archive.h"
#include "linux_fs_file.h"
#include "un_zip.h"
#include "unzip_interactor.h"

#include <cstdint>
#include <dirent.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int64_t BYTE_LIMIT = 4 * 1024 * 1024;
const char *const STAGE = "/tmp/fotaStage";
const char *const PACKAGE = "/tmp/job/package.zip";

int64_t stage_bytes;
int strays;

int look_at(const char *path, const struct stat *info, int type, struct FTW *)
{
    const std::string text = path;
    const std::string root = fuzz_Board_Root().root();
    const std::string stage = root + STAGE + "/";
    if (type == FTW_D || type == FTW_DP) {
        return 0; // the root's own folders; the stage is checked for folders below
    }
    if (text == root + PACKAGE) {
        return 0;
    }
    if (text.compare(0, stage.size(), stage) != 0 || text.find('/', stage.size()) != std::string::npos ||
        type != FTW_F || !S_ISREG(info->st_mode)) {
        ++strays;
        return 0;
    }
    stage_bytes += info->st_size;
    return 0;
}

void check_stage()
{
    stage_bytes = 0;
    strays = 0;
    nftw(fuzz_Board_Root().root().c_str(), look_at, 16, FTW_PHYS);
    fuzz_Check(strays == 0);
    fuzz_Check(stage_bytes <= BYTE_LIMIT);
    DIR *folder = opendir(fuzz_Board_Root().path(STAGE).c_str());
    fuzz_Check(folder != nullptr);
    while (dirent *entry = readdir(folder)) {
        const std::string name = entry->d_name;
        fuzz_Check(name == "." || name == ".." || entry->d_type == DT_REG);
    }
    closedir(folder);
}

void empty_stage()
{
    remove_tree(fuzz_Board_Root().path(STAGE));
    make_dirs(fuzz_Board_Root().path(STAGE));
}

void read_entries(const std::vector<std::string> &names)
{
    un_zip reader;
    std::vector<std::string> listed;
    if (reader.list_entries(PACKAGE, listed) < 1) {
        return;
    }
    std::vector<char> buffer(4096);
    for (const std::string &name : names) {
        reader.entry_size(name);
        const int got = reader.read_entry(name, buffer.data(), static_cast<int>(buffer.size()));
        fuzz_Check(got <= static_cast<int>(buffer.size()));
        for (int part = 0; part < 64; ++part) {
            const int piece = reader.read_entry_part(name, buffer.data(), static_cast<int>(buffer.size()));
            fuzz_Check(piece <= static_cast<int>(buffer.size()));
            if (piece <= 0) {
                break;
            }
        }
        reader.read_entry_part(name, nullptr, 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TempBoardRoot &root = fuzz_Board_Root();
    empty_stage();
    root.write(PACKAGE, std::string(reinterpret_cast<const char *>(data), size));
    std::vector<std::string> names;
    {
        Linux_FS_File stage(STAGE);
        un_zip reader;
        Inflate_Archive archive(&stage, &reader, BYTE_LIMIT);
        Unzip_Interactor unzip(PACKAGE, &archive);
        unzip.run();
        fuzz_Check(unzip.files_written() <= (unzip.entry_count() < 0 ? 0 : unzip.entry_count()));
        names = unzip.entry_names();
    }
    check_stage();
    read_entries(names);
    return 0;
}
