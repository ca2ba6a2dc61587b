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
