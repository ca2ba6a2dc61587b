#include "unzip_interactor.h"

Unzip_Interactor::Unzip_Interactor(std::string path, Uncompress_Iface *uncompressor_port)
    : zip_path(std::move(path)), uncompressor(uncompressor_port)
{
}

void Unzip_Interactor::run()
{
    count = uncompressor->inflate(zip_path, names);
    if (count > 0) {
        written = uncompressor->write_files();
    }
}

std::vector<std::string> Unzip_Interactor::entry_names()
{
    return names;
}

int Unzip_Interactor::entry_count()
{
    return count;
}

int Unzip_Interactor::files_written()
{
    return written;
}
