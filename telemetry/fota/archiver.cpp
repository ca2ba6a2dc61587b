#include "archiver.h"

Archiver::Archiver(FS_Writer_Iface *writer_port) : writer(writer_port)
{
}

int Archiver::archive(const std::string &name, const std::string &text)
{
    return writer->append(name, text);
}
