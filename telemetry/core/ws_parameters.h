// Client of one resource of the machine application's web service (parameters, images, events,
// histograms), or a writer of any of them.
//
// read: GET of the resource root, then the value at a JSON pointer path taken in the whole reply
// envelope (so the path begins with "/data"): a string as its plain text, a boolean, number, object
// or array as compact JSON; a null value, a missing member or a non-null "error" fail. On the event
// list the read first keeps only the leading events whose compact texts sum to less than the split
// limit, and remembers for poll_update whether it left any out.
// write: POST of {"value": text} to a path followed by "/update"; success is a reply whose "error"
// is null or absent.
// Inputs are checked against fixed patterns before anything goes on the wire; each request is tried
// up to 5 times with the back-off's waits between tries. The HTTP status is never read.
//
// The transport and the back-off are not owned. read, get_json and set_path change the instance
// (path, split_flag) and must not run on one instance from two threads at once; write keeps no
// state but the back-off's sequence. Every operation blocks for its whole try loop.
#pragma once

#include "interfaces.h"

#include <nlohmann/json.hpp>

// The URL root that reads fetch.
enum WS_Resource : int {
    WS_RESOURCE_PARAMETERS = 0, // "/parameters"
    WS_RESOURCE_IMAGES = 1,     // "/images"
    WS_RESOURCE_EVENTS = 2,     // "/events"
    WS_RESOURCE_HISTOGRAMS = 3, // "/histograms"
    WS_RESOURCE_NONE = 4,       // writers only
};

// The split limit of every instance but the operational report's events reader.
enum : int { WS_NO_SPLIT = 2147483647 };

class WS_Parameters : public Settings_Writer_Iface, public Settings_Reader_Iface, public Update_Checker_Iface {
public:
    WS_Parameters(std::string host, int port, Data_Transfer *transfer, WS_Resource resource, std::string path,
                  Backoff_Iface *backoff, int split_limit);

    // 0; -1 when a pattern fails, the reply is not JSON ("Caught json::parse_error" into err) or its
    // error is not null ("WS error: " and the error's JSON text into err); otherwise the transport's
    // result when every try failed (err unchanged).
    int write(std::string &err, const std::string &path, const std::string &value) override;
    // 0 when the last read of the event list left events out, -1 otherwise.
    int poll_update() override;
    // 0 and the value's text; -1 with out unchanged, or holding the reason after a reply failure.
    int read(std::string &out) override;
    // Checked at the next read, not here.
    void set_path(const std::string &path) override;

    // GET of the resource root parsed into document; 0 or -1.
    int get_json(nlohmann::json &document);

    // The values written are secrets (a passphrase): write's log lines show "<hidden>" in place of
    // the value, also inside the machine application's error text.
    bool secret_values = false;

private:
    int resolve_pointer(const nlohmann::json &document, std::string &out);

    std::string host;
    int port;
    Data_Transfer *transfer;
    WS_Resource resource;
    std::string roots[5];
    std::string path;
    Backoff_Iface *backoff;
    int split_limit;
    int split_flag = -1;
};
