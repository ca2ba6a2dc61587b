#include "un_zip.h"

#include "boardroot.h"
#include "log.h"

#include <cstdint>
#include <zip.h>

namespace {

int negative(int libzip_code)
{
    return libzip_code > 0 ? -libzip_code : -ZIP_ER_INTERNAL;
}

} // namespace

un_zip::~un_zip()
{
    close_part();
    if (handle != nullptr) {
        zip_discard(handle);
    }
}

int un_zip::list_entries(const std::string &zip_path, std::vector<std::string> &names)
{
    if (handle == nullptr) {
        int error = 0;
        handle = zip_open(boardroot_Path(zip_path).c_str(), ZIP_RDONLY, &error);
        if (handle == nullptr) {
            log_Syslog(LOG_ERR, "Error %d opening zip file %s", negative(error), zip_path.c_str());
        }
    }
    if (handle == nullptr) {
        return -1;
    }
    zip_int64_t entries = zip_get_num_entries(handle, 0);
    if (entries < 1) {
        return -1;
    }
    for (zip_int64_t index = 0; index < entries; ++index) {
        const char *name = zip_get_name(handle, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS);
        if (name == nullptr) {
            break;
        }
        names.emplace_back(name);
    }
    return static_cast<int>(names.size());
}

int64_t un_zip::locate(const std::string &entry_name, bool ignore_case)
{
    if (handle == nullptr) {
        log_Syslog(LOG_ERR, "Could not find %s", entry_name.c_str());
        return -ZIP_ER_INVAL;
    }
    zip_int64_t index = zip_name_locate(handle, entry_name.c_str(), ignore_case ? ZIP_FL_NOCASE : 0);
    if (index < 0) {
        log_Syslog(LOG_ERR, "Could not find %s", entry_name.c_str());
        return negative(zip_error_code_zip(zip_get_error(handle)));
    }
    log_Syslog(LOG_DEBUG, "Found %s", entry_name.c_str());
    return index;
}

int64_t un_zip::entry_size(const std::string &entry_name)
{
    int64_t index = locate(entry_name, false);
    if (index < 0) {
        return index;
    }
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(handle, static_cast<zip_uint64_t>(index), 0, &info) != 0 ||
        (info.valid & ZIP_STAT_SIZE) == 0) {
        return negative(zip_error_code_zip(zip_get_error(handle)));
    }
    // The size plus one must still be counted: an archive may declare up to 2^64 - 1 bytes.
    if (info.size >= static_cast<zip_uint64_t>(INT64_MAX)) {
        log_Syslog(LOG_ERR, "Entry %s declares %llu bytes, more than can be read", entry_name.c_str(),
                   static_cast<unsigned long long>(info.size));
        return -ZIP_ER_INCONS;
    }
    return static_cast<int64_t>(info.size) + 1;
}

int un_zip::read_entry(const std::string &entry_name, char *buffer, int length)
{
    int64_t index = locate(entry_name, true);
    if (index < 0) {
        return static_cast<int>(index);
    }
    zip_file_t *entry = zip_fopen_index(handle, static_cast<zip_uint64_t>(index), 0);
    if (entry == nullptr) {
        return negative(zip_error_code_zip(zip_get_error(handle)));
    }
    zip_int64_t got = zip_fread(entry, buffer, length < 0 ? 0 : static_cast<zip_uint64_t>(length));
    int result = got < 0 ? negative(zip_error_code_zip(zip_file_get_error(entry))) : static_cast<int>(got);
    zip_fclose(entry);
    return result;
}

int un_zip::read_entry_part(const std::string &entry_name, char *buffer, int length)
{
    if (length <= 0) {
        close_part();
        return 0;
    }
    if (part == nullptr || part_name != entry_name) {
        close_part();
        int64_t index = locate(entry_name, false);
        if (index < 0) {
            return static_cast<int>(index);
        }
        part = zip_fopen_index(handle, static_cast<zip_uint64_t>(index), 0);
        if (part == nullptr) {
            return negative(zip_error_code_zip(zip_get_error(handle)));
        }
        part_name = entry_name;
    }
    zip_int64_t got = zip_fread(part, buffer, static_cast<zip_uint64_t>(length));
    if (got < 0) {
        int result = negative(zip_error_code_zip(zip_file_get_error(part)));
        close_part();
        return result;
    }
    if (got == 0) {
        close_part();
    }
    return static_cast<int>(got);
}

void un_zip::close_part()
{
    if (part != nullptr) {
        zip_fclose(part);
        part = nullptr;
    }
    part_name.clear();
}
