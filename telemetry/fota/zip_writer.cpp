#include "zip_writer.h"

#include "boardroot.h"
#include "log.h"

#include <zip.h>

namespace {

int negative(int libzip_code)
{
    return libzip_code > 0 ? -libzip_code : -ZIP_ER_INTERNAL;
}

} // namespace

zip_writer::~zip_writer()
{
    if (handle != nullptr) {
        zip_discard(handle);
    }
}

int zip_writer::zip_file(const std::string &source, const std::string &archive)
{
    int open_error = 0;
    handle = zip_open(boardroot_Path(archive).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
    if (handle == nullptr) {
        return negative(open_error);
    }
    log_Syslog(LOG_DEBUG, "Zip reader was opened at %s", archive.c_str());

    std::string::size_type slash = source.rfind('/');
    std::string entry_name = slash == std::string::npos ? "/" + source : source.substr(slash);

    int result = 0;
    zip_source_t *file = zip_source_file_create(boardroot_Path(source).c_str(), 0, -1, nullptr);
    if (file == nullptr) {
        result = negative(zip_error_code_zip(zip_get_error(handle)));
    } else if (zip_file_add(handle, entry_name.c_str(), file, ZIP_FL_ENC_UTF_8) < 0) {
        result = negative(zip_error_code_zip(zip_get_error(handle)));
        zip_source_free(file);
    }
    if (result != 0) {
        zip_discard(handle);
        handle = nullptr;
        return result;
    }
    // The source is read here, when the archive is written.
    if (zip_close(handle) != 0) {
        result = negative(zip_error_code_zip(zip_get_error(handle)));
        zip_discard(handle);
    }
    handle = nullptr;
    return result;
}
