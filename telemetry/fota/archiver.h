// Appends text to a file through a file writer: the output of the log window filter.
#pragma once

#include "interfaces.h"

class Archiver : public Archive_Iface {
public:
    explicit Archiver(FS_Writer_Iface *writer);
    // 0 when the text was appended to the named file, -1 when not.
    int archive(const std::string &name, const std::string &text) override;

private:
    FS_Writer_Iface *writer;
};
