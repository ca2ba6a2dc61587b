// Forwards line reading to a file reader, for the log window filter. Closes the reader when it ends.
#pragma once

#include "interfaces.h"

class File_Read : public ReadFS_Iface {
public:
    explicit File_Read(FS_Reader_Iface *reader);
    ~File_Read() override;
    File_Read(const File_Read &) = delete;
    File_Read &operator=(const File_Read &) = delete;

    int read_line(std::string name, std::string &line, int count) override;
    int read_next_line(std::string name, std::string &line) override;
    int read_all(std::string name, std::string &text) override;
    int close() override;

private:
    FS_Reader_Iface *reader;
};
