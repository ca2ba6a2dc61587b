#include "report_compression.h"

Report_Compression::Report_Compression(Compression *stack) : compression(stack)
{
}

int Report_Compression::compress(std::string &payload)
{
    std::string copy = payload;
    Compression_Iface *port = compression;
    int rc = port->compress(copy);
    if (rc == 0) {
        payload.swap(copy);
    }
    return rc;
}

int Report_Compression::decompress(std::string &payload)
{
    std::string copy = payload;
    Compression_Iface *port = compression;
    int rc = port->decompress(copy);
    if (rc == 0) {
        payload.swap(copy);
    }
    return rc;
}
