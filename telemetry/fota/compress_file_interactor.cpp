#include "compress_file_interactor.h"

Compress_File_Interactor::Compress_File_Interactor(std::string source_path, std::string target_path,
                                                   Compress_File_Iface *compressor_port)
    : source(std::move(source_path)), target(std::move(target_path)), compressor(compressor_port)
{
}

int Compress_File_Interactor::compress()
{
    return compressor->compress_file(source, target);
}
