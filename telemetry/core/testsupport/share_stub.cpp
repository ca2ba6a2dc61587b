#include "share_stub.h"

#include <cstdlib>

namespace {

bool query_has(const std::string &query, const std::string &item)
{
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        if (query.compare(start, end - start, item) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// A whole decimal number, or -1.
long long number(const std::string &text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::strtoll(text.c_str(), nullptr, 10);
}

} // namespace

Share_Stub::Share_Stub(const TempBoardRoot &root)
{
    start(&root);
}

Share_Stub::~Share_Stub()
{
    stop();
}

std::string Share_Stub::directory_url() const
{
    return base_url() + directory + "?" + signature;
}

bool Share_Stub::has_file(const std::string &path) const
{
    std::lock_guard<std::mutex> guard(files_mutex_);
    return files_.count(path) != 0;
}

std::string Share_Stub::file(const std::string &path) const
{
    std::lock_guard<std::mutex> guard(files_mutex_);
    auto found = files_.find(path);
    return found == files_.end() ? "" : found->second;
}

void Share_Stub::fail_ranges(const std::set<int> &ordinals, int status)
{
    std::lock_guard<std::mutex> guard(files_mutex_);
    failing_ranges_ = ordinals;
    range_status_ = status;
}

void Share_Stub::fail_every_range(int status)
{
    std::lock_guard<std::mutex> guard(files_mutex_);
    fail_every_range_ = true;
    range_status_ = status;
}

void Share_Stub::fail_create(int status)
{
    std::lock_guard<std::mutex> guard(files_mutex_);
    create_status_ = status;
}

void Share_Stub::stall_ranges_from(int ordinal)
{
    std::lock_guard<std::mutex> guard(files_mutex_);
    stall_from_ = ordinal;
}

int Share_Stub::range_requests() const
{
    std::lock_guard<std::mutex> guard(files_mutex_);
    return ranges_seen_;
}

Stub_Answer Share_Stub::answer(const Stub_Request &request)
{
    if (request.method != "PUT") {
        return Stub_Answer::reply(405, "method not allowed");
    }
    if (request.path().rfind(directory, 0) != 0 || !query_has(request.query(), "sig=AbC%2Bd%2F9%3D")) {
        return Stub_Answer::reply(403, "not signed");
    }
    if (query_has(request.query(), "comp=range")) {
        return write_range(request);
    }
    return create(request);
}

Stub_Answer Share_Stub::create(const Stub_Request &request)
{
    std::lock_guard<std::mutex> guard(files_mutex_);
    if (create_status_ != 0) {
        return Stub_Answer::reply(create_status_, "refused");
    }
    long long size = number(request.header("x-ms-content-length"));
    if (request.header("x-ms-type") != "file" || size < 0 || !request.body.empty()) {
        return Stub_Answer::reply(400, "bad create");
    }
    files_[request.path()] = std::string(static_cast<size_t>(size), '\0');
    return Stub_Answer::reply(201, "");
}

Stub_Answer Share_Stub::write_range(const Stub_Request &request)
{
    std::lock_guard<std::mutex> guard(files_mutex_);
    int ordinal = ranges_seen_++;
    if (stall_from_ >= 0 && ordinal >= stall_from_) {
        return Stub_Answer::stall();
    }
    if (fail_every_range_ || failing_ranges_.count(ordinal) != 0) {
        return Stub_Answer::reply(range_status_, "range failed");
    }
    auto found = files_.find(request.path());
    if (found == files_.end()) {
        return Stub_Answer::reply(404, "no such file");
    }
    std::string range = request.header("x-ms-range");
    const std::string prefix = "bytes=";
    size_t dash = range.find('-');
    if (request.header("x-ms-write") != "update" || range.rfind(prefix, 0) != 0 || dash == std::string::npos) {
        return Stub_Answer::reply(400, "bad range");
    }
    long long first = number(range.substr(prefix.size(), dash - prefix.size()));
    long long last = number(range.substr(dash + 1));
    if (first < 0 || last < first || static_cast<size_t>(last) >= found->second.size() ||
        request.body.size() != static_cast<size_t>(last - first + 1)) {
        return Stub_Answer::reply(416, "range not satisfiable");
    }
    found->second.replace(static_cast<size_t>(first), request.body.size(), request.body);
    return Stub_Answer::reply(201, "");
}
