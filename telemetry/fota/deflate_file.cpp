#include "deflate_file.h"

Deflate_File::Deflate_File(Deflate_Iface *deflater_port) : deflater(deflater_port)
{
}

int Deflate_File::compress_file(const std::string &source, const std::string &target)
{
    return deflater->zip_file(source, target);
}
