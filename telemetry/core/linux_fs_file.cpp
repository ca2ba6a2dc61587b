#include "linux_fs_file.h"

#include "boardroot.h"
#include "filesave.h"
#include "log.h"

#include <cerrno>
#include <cstring>

Linux_FS_File::Linux_FS_File(std::string base_directory, Linux_FS_Overwrite mode)
    : base(std::move(base_directory)), overwrite_mode(mode)
{
}

Linux_FS_File::~Linux_FS_File()
{
    if (stream.is_open()) {
        stream.close();
    }
}

std::string Linux_FS_File::full_path(const std::string &name) const
{
    return boardroot_Path(base + "/" + name);
}

int Linux_FS_File::write_text(const std::string &name, const std::string &text, bool append_to_end)
{
    std::ofstream out;
    out.exceptions(std::ofstream::badbit);
    std::ios::openmode mode = std::ios::out | std::ios::binary | (append_to_end ? std::ios::app : std::ios::trunc);
    try {
        out.open(full_path(name), mode);
        if (!out.is_open()) {
            if (!append_to_end) {
                log_Syslog(LOG_ERR, "Failed to open <%s>", strerror(errno));
            }
            return -1;
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // The file stream buffers: a full disk shows only when the text is handed to the file.
        out.flush();
        out.close();
    } catch (const std::exception &error) {
        log_Syslog(LOG_ERR, "File write exception. Message: %s", error.what());
        out.exceptions(std::ofstream::goodbit);
        out.close();
        return -1;
    }
    return 0;
}

int Linux_FS_File::append(std::string name, std::string text)
{
    return write_text(name, text, true);
}

int Linux_FS_File::overwrite(std::string name, std::string text)
{
    if (overwrite_mode == LINUX_FS_ATOMIC_PRIVATE) {
        return replace_text(name, text);
    }
    return write_text(name, text, false);
}

int Linux_FS_File::replace_text(const std::string &name, const std::string &text)
{
    const int error = filesave_Replace(full_path(name), text.data(), text.size(), 0600);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

int Linux_FS_File::read_line(std::string name, std::string &line, int)
{
    std::ifstream in(full_path(name));
    if (!in.is_open()) {
        log_Syslog(LOG_ERR, "File failed to open. <%s/%s>", base.c_str(), name.c_str());
        return -1;
    }
    line.clear();
    std::getline(in, line);
    return 0;
}

int Linux_FS_File::read_next_line(std::string name, std::string &line)
{
    if (line_index == -1) {
        if (opened) {
            stream.close();
        }
        stream.clear();
        stream.open(full_path(name));
        opened = stream.is_open();
    }
    if (!opened) {
        log_Syslog(LOG_ERR, "File failed to open. <%s/%s>", base.c_str(), name.c_str());
        return -1;
    }
    if (stream.eof()) {
        stream.close();
        line_index = -1;
        return -1;
    }
    std::getline(stream, line);
    // A last line without its line break (a log still being written) is a line too; only a read
    // that took nothing ends the file.
    if (stream.fail()) {
        stream.close();
        line_index = -1;
        return -1;
    }
    line_index += 1;
    return line_index;
}

int Linux_FS_File::read_all(std::string name, std::string &text)
{
    std::ifstream in(full_path(name), std::ios::binary);
    text.clear();
    if (in.is_open()) {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return 0;
}

int Linux_FS_File::close()
{
    if (opened) {
        stream.close();
    }
    line_index = -1;
    return opened ? 1 : 0;
}
