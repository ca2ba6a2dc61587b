#include "inflate_archive.h"

#include "log.h"

#include <cinttypes>
#include <cstdio>
#include <set>

namespace {

// The piece of an entry held in memory at a time: small enough that the allocator serves each piece
// from memory it holds already (a larger one may be mapped afresh for every piece and faulted in
// page by page).
constexpr int piece_bytes = 64 * 1024;

std::string last_component(const std::string &name)
{
    std::string::size_type separator = name.find_last_of("/\\");
    return separator == std::string::npos ? name : name.substr(separator + 1);
}

bool has_control_character(const std::string &name)
{
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string printable_name(const std::string &name)
{
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            shown += "\\x";
            shown += hex[c >> 4];
            shown += hex[c & 0x0f];
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

Inflate_Archive::Inflate_Archive(FS_Writer_Iface *writer_port, Inflate_Iface *reader_port, int64_t limit)
    : writer(writer_port), reader(reader_port), byte_limit(limit)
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

bool Inflate_Archive::acceptable(std::vector<int64_t> *sizes)
{
    std::set<std::string> files;
    for (const std::string &name : entry_names) {
        if (has_control_character(name)) {
            log_Syslog(LOG_ERR, "Entry <%s> refused: its name holds a control character", printable_name(name).c_str());
            return false;
        }
        std::string file_name = last_component(name);
        if (file_name.empty() || file_name == "." || file_name == "..") {
            continue; // names no file: not written, counted so
        }
        if (!files.insert(file_name).second) {
            log_Syslog(LOG_ERR, "Entry <%s> refused: another entry has the file name <%s>", name.c_str(),
                       file_name.c_str());
            return false;
        }
    }
    int64_t total = 0;
    for (const std::string &name : entry_names) {
        int64_t size = reader->entry_size(name);
        sizes->push_back(size);
        if (size < 1) {
            continue; // unreadable: not written, counted so
        }
        if (total > byte_limit - (size - 1)) {
            log_Syslog(LOG_ERR, "Entry <%s> refused: the entries declare more than the limit of %" PRId64 " bytes",
                       name.c_str(), byte_limit);
            return false;
        }
        total += size - 1;
    }
    return true;
}

int Inflate_Archive::write_files()
{
    int written = 0;
    std::vector<int64_t> sizes;
    if (entry_count < 1 || !acceptable(&sizes)) {
        return 0;
    }
    for (size_t i = 0; i < entry_names.size(); ++i) {
        const std::string &name = entry_names[i];
        int64_t size = sizes[i];
        std::printf("file: %s : %" PRId64 "bytes.\n", name.c_str(), size);
        std::fflush(stdout);
        std::string file_name = last_component(name);
        if (file_name.empty() || file_name == "." || file_name == "..") {
            log_Syslog(LOG_ERR, "Entry %s names no file; not written", name.c_str());
            continue;
        }
        if (size > 0 && write_entry(name, file_name, size - 1)) {
            written += 1;
        }
    }
    return written;
}

bool Inflate_Archive::write_entry(const std::string &entry_name, const std::string &file_name, int64_t declared)
{
    std::vector<char> piece(piece_bytes);
    bool first = true;
    int64_t total = 0;
    for (;;) {
        int got = reader->read_entry_part(entry_name, piece.data(), piece_bytes);
        if (got < 0) {
            return false;
        }
        total += got;
        if (total > declared) {
            // More than it declared: nothing past the declaration reaches the disk.
            log_Syslog(LOG_ERR, "Entry <%s> holds more than its declared %" PRId64 " bytes", entry_name.c_str(),
                       declared);
            reader->read_entry_part(entry_name, nullptr, 0);
            return false;
        }
        if (got == 0 && !first) {
            break;
        }
        std::string text(piece.data(), static_cast<size_t>(got));
        int result = first ? writer->overwrite(file_name, std::move(text)) : writer->append(file_name, std::move(text));
        first = false;
        if (result != 0) {
            reader->read_entry_part(entry_name, nullptr, 0);
            return false;
        }
        if (got == 0) {
            break;
        }
    }
    if (total != declared) {
        log_Syslog(LOG_ERR, "Entry <%s> holds %" PRId64 " bytes, not its declared %" PRId64, entry_name.c_str(), total,
                   declared);
        return false;
    }
    return true;
}
