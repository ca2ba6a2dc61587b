#include "inflate_archive.h"

#include "log.h"

#include <cinttypes>
#include <cstdio>

namespace {

// The piece of an entry held in memory at a time.
constexpr int piece_bytes = 256 * 1024;

std::string last_component(const std::string &name)
{
    std::string::size_type separator = name.find_last_of("/\\");
    return separator == std::string::npos ? name : name.substr(separator + 1);
}

} // namespace

Inflate_Archive::Inflate_Archive(FS_Writer_Iface *writer_port, Inflate_Iface *reader_port)
    : writer(writer_port), reader(reader_port)
{
}

int Inflate_Archive::inflate(const std::string &zip_path, std::vector<std::string> &names)
{
    entry_count = reader->list_entries(zip_path, names);
    if (entry_count >= 1) {
        entry_names = names;
    }
    return entry_count;
}

int Inflate_Archive::write_files()
{
    int written = 0;
    if (entry_count < 1) {
        return 0;
    }
    for (const std::string &name : entry_names) {
        int64_t size = reader->entry_size(name);
        std::printf("file: %s : %" PRId64 "bytes.\n", name.c_str(), size);
        std::fflush(stdout);
        std::string file_name = last_component(name);
        if (file_name.empty() || file_name == "." || file_name == "..") {
            log_Syslog(LOG_ERR, "Entry %s names no file; not written", name.c_str());
            continue;
        }
        if (size > 0 && write_entry(name, file_name)) {
            written += 1;
        }
    }
    return written;
}

bool Inflate_Archive::write_entry(const std::string &entry_name, const std::string &file_name)
{
    std::vector<char> piece(piece_bytes);
    bool first = true;
    for (;;) {
        int got = reader->read_entry_part(entry_name, piece.data(), piece_bytes);
        if (got < 0) {
            return false;
        }
        if (got == 0 && !first) {
            return true;
        }
        std::string text(piece.data(), static_cast<size_t>(got));
        int result = first ? writer->overwrite(file_name, std::move(text)) : writer->append(file_name, std::move(text));
        first = false;
        if (result != 0) {
            reader->read_entry_part(entry_name, nullptr, 0);
            return false;
        }
        if (got == 0) {
            return true;
        }
    }
}
