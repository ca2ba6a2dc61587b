// Writer that hands a staged file to one of the machine application's images: POST of
// {"filename": text} to a path ("/images/" and the image's name) followed by "/" and a fixed last
// segment (the suffix: "update" for the firmware hand-over, "reset" and "reboot" for the cloud
// commands).
//
// Both the file name and the path are checked against fixed patterns before anything goes on the
// wire (the firmware hand-over builds the path from a cloud job's module name). The request is tried
// up to 5 times with the back-off's waits between tries. A delivered request that the machine
// application answers with its error (an image not ready for an update, an image applying) fails
// at once with -1 and that text in the error; so does a reply that is no JSON object ("Caught
// json::parse_error").
//
// The transport and the back-off are not owned; write keeps no state but the back-off's sequence and
// blocks for its whole try loop.
#pragma once

#include "interfaces.h"

class WS_Images : public Settings_Writer_Iface {
public:
    WS_Images(std::string host, int port, Data_Transfer *transfer, Backoff_Iface *backoff, std::string suffix);

    // 0 when the machine application took the request, -1 when the file name or the path fails its
    // pattern or the reply refuses or is no JSON object, otherwise the last transfer's result.
    int write(std::string &err, const std::string &path, const std::string &file_name) override;

private:
    std::string host;
    int port;
    Data_Transfer *transfer;
    Backoff_Iface *backoff;
    std::string suffix;
};
