// The log window filter of UPLOAD_LOG: copies the lines of a list of log files whose leading time
// falls in a window into one output file, each ended with "\r\n", in file order and line order.
//
// The window's bounds are texts "YYYY-MM-DDTHH:MM:SS..." (already checked by the command handler);
// anything after the seconds is not read, and a text ending in 'Z' is UTC, any other local time.
// Log lines carry local time. Both bounds belong to the window. A line without a leading time is
// logged and skipped. A line end "\r\n" in a log file is taken whole. Runs once, on the command
// worker; reads the process's time zone (mktime).
#pragma once

#include "interfaces.h"

#include <ctime>

class Log_Archive_Interactor {
public:
    Log_Archive_Interactor(std::vector<std::string> log_files, std::string output, ReadFS_Iface *reader,
                           Archive_Iface *archiver, const std::string &start_text, const std::string &end_text);
    ~Log_Archive_Interactor();
    Log_Archive_Interactor(const Log_Archive_Interactor &) = delete;
    Log_Archive_Interactor &operator=(const Log_Archive_Interactor &) = delete;

    // The number of lines written, or -1 when a write failed (the lines before it stay written).
    int run();

private:
    std::vector<std::string> log_files;
    std::string output;
    std::tm start{};
    std::tm end{};
    ReadFS_Iface *reader;
    Archive_Iface *archiver;
    bool start_utc = false;
    bool end_utc = false;
};
