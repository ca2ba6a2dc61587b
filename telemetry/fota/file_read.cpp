#include "file_read.h"

File_Read::File_Read(FS_Reader_Iface *reader_port) : reader(reader_port)
{
}

File_Read::~File_Read()
{
    close();
}

int File_Read::read_line(std::string name, std::string &line, int count)
{
    return reader->read_line(std::move(name), line, count);
}

int File_Read::read_next_line(std::string name, std::string &line)
{
    return reader->read_next_line(std::move(name), line);
}

int File_Read::read_all(std::string name, std::string &text)
{
    return reader->read_all(std::move(name), text);
}

int File_Read::close()
{
    return reader->close();
}
