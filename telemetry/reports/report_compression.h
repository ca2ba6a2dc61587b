// The compressor of a report record, registered under "ZLIB" by the operational and real-time
// report factories.
//
// Works on a copy of the payload and hands the compression's result back: a payload whose
// compression failed stays as it was and the caller sees the failure, so it never publishes the
// raw text as compressed (it tries again on its next pass). The compression is not owned. No
// state; main's thread.
#pragma once

#include "compression.h"
#include "interfaces.h"

#include <string>

class Report_Compression : public Report_Compression_Iface {
public:
    explicit Report_Compression(Compression *compression);

    // 0 with the payload compressed; otherwise the compression's code with the payload unchanged.
    int compress(std::string &payload) override;
    // The reverse, with the same rules.
    int decompress(std::string &payload);

private:
    Compression *compression;
};
