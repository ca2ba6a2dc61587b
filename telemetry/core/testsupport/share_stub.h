// A stand-in for a cloud file share's REST interface, as the agent's file-share upload uses it:
// a PUT with "x-ms-type: file" and "x-ms-content-length" creates a file of that size (zeros); a PUT
// whose query holds comp=range writes its body at the "x-ms-range: bytes=a-b" of an existing file
// ("x-ms-write: update", a body of exactly b - a + 1 bytes). Files are kept by their URL path, so a
// test reads back what the upload reassembled. Chosen range requests (counted from 0 over the
// stub's life) or the creation can be made to fail with an HTTP error, after the body was read.
// Every request is recorded with its method, raw query and headers.
// Like the cloud's shares it answers only HTTPS, trusted under the test's board root (http_stub.h).
#pragma once

#include "http_stub.h"

#include <map>
#include <set>

class Share_Stub : public Http_Stub {
public:
    // The directory every pre-signed address of the tests names.
    static constexpr const char *directory = "/share/logs/";
    // The query of that address (a signature-like text).
    static constexpr const char *signature = "sv=2020-08-04&ss=f&srt=o&sp=rwc&sig=AbC%2Bd%2F9%3D";

    explicit Share_Stub(const TempBoardRoot &root);
    ~Share_Stub() override;

    // base URL, directory, "?" and the signature.
    std::string directory_url() const;

    bool has_file(const std::string &path) const;
    // The content of the file at a URL path ("/share/logs/testlog/a.zip").
    std::string file(const std::string &path) const;

    void fail_ranges(const std::set<int> &ordinals, int status = 500);
    void fail_every_range(int status = 500);
    void fail_create(int status);
    // Range requests from this ordinal on are held unanswered (a share that stopped answering in
    // the middle of an upload).
    void stall_ranges_from(int ordinal);
    int range_requests() const;

protected:
    Stub_Answer answer(const Stub_Request &request) override;

private:
    Stub_Answer create(const Stub_Request &request);
    Stub_Answer write_range(const Stub_Request &request);

    mutable std::mutex files_mutex_;
    std::map<std::string, std::string> files_;
    std::set<int> failing_ranges_;
    bool fail_every_range_ = false;
    int range_status_ = 500;
    int create_status_ = 0;
    int ranges_seen_ = 0;
    int stall_from_ = -1;
};
