// Test helpers of the archive tests: a host tool run as a child with its output captured, and zip
// archives of chosen entries built with libzip directly (names the agent's writer never makes).
#pragma once

#include <zip.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

struct ToolRun {
    int status = -1; // exit status, -1 when it did not end normally
    std::string output; // standard output and standard error
};

inline ToolRun run_tool(const std::vector<std::string> &argv)
{
    ToolRun run;
    int fds[2];
    if (pipe(fds) != 0) {
        return run;
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> args;
        for (const std::string &arg : argv) {
            args.push_back(const_cast<char *>(arg.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    char buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
        run.output.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return run;
}

// Writes a zip archive at host path with the entries (name, content) in this order; true on success.
inline bool write_zip(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries)
{
    int error = 0;
    zip_t *archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        return false;
    }
    for (const auto &entry : entries) {
        zip_source_t *source = zip_source_buffer(archive, entry.second.data(), entry.second.size(), 0);
        if (source == nullptr || zip_file_add(archive, entry.first.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

// Finds the zip's entry of that name in its central directory and calls change(central entry's
// offset, local header's offset); false when there is none.
template <typename Change> bool for_zip_entry(std::string &zip, const std::string &name, Change change)
{
    auto u16 = [&](size_t at) { return static_cast<size_t>(static_cast<unsigned char>(zip[at]) |
                                                         static_cast<unsigned char>(zip[at + 1]) << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
        size_t name_length = u16(at + 28);
        if (zip.compare(at + 46, name_length, name) == 0 && name_length == name.size()) {
            change(at, u32(at + 42));
            return true;
        }
    }
    return false;
}

// The uncompressed size an entry declares, in its central directory record and its local header
// (what the archive says, whatever its data holds).
inline bool set_declared_size(std::string &zip, const std::string &name, uint32_t size)
{
    return for_zip_entry(zip, name, [&](size_t central, size_t local) {
        for (int i = 0; i < 4; ++i) {
            zip[central + 24 + i] = static_cast<char>(size >> (8 * i));
            zip[local + 22 + i] = static_cast<char>(size >> (8 * i));
        }
    });
}

// Renames an entry in place (a name of the same length), in both records.
inline bool rename_zip_entry(std::string &zip, const std::string &name, const std::string &new_name)
{
    return new_name.size() == name.size() && for_zip_entry(zip, name, [&](size_t central, size_t local) {
               zip.replace(central + 46, name.size(), new_name);
               zip.replace(local + 30, name.size(), new_name);
           });
}
