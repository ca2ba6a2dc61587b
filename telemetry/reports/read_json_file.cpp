#include "read_json_file.h"

#include "boardroot.h"
#include "json_error.h"
#include "log.h"

#include <cerrno>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The whole text of a regular file at a board path; false when there is none to read (missing,
// unreadable, a folder or a device: a stream over a folder throws from inside the parser).
bool read_file(const std::string &board_path, std::string &text)
{
    const int fd = open(boardroot_Path(board_path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    text.clear();
    char buffer[4096];
    while (ok) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
        }
    }
    close(fd);
    return ok;
}

} // namespace

Read_Json_File::Read_Json_File(std::string file_path, std::string json_pointer)
    : path(std::move(file_path)), pointer(std::move(json_pointer))
{
}

void Read_Json_File::set_path(const std::string &json_pointer)
{
    pointer = json_pointer;
}

int Read_Json_File::read(std::string &out)
{
    std::string in;
    if (!read_file(path, in)) {
        log_Syslog(LOG_ERR, "Failed to open json file: %s", path.c_str());
        return -1;
    }
    log_Syslog(LOG_DEBUG, "Opened json file: %s", path.c_str());
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception &error) {
        log_Syslog(LOG_ERR, "Failed to parse JSON file. Id: %d, At byte: %lu, Message: %s", error.id,
                   static_cast<unsigned long>(json_error_byte(error)), error.what());
        return -1;
    }
    if (document.is_null()) {
        log_Syslog(LOG_ERR, "Null json pointer after parse");
        return -1;
    }

    // Referenced files: their "properties" join the document's own.
    nlohmann::json collected = nlohmann::json::object();
    bool referenced = false;
    if (document.is_object()) {
        for (const char *combiner : {"allOf", "anyOf"}) {
            auto list = document.find(combiner);
            if (list == document.end() || !list->is_array()) {
                continue;
            }
            for (const auto &element : *list) {
                auto ref = element.is_object() ? element.find("$ref") : element.end();
                if (ref == element.end() || !ref->is_string()) {
                    continue;
                }
                const std::string target = ref->get<std::string>();
                const std::string scheme = "file://";
                if (target.compare(0, scheme.size(), scheme) != 0) {
                    continue;
                }
                std::string referenced_in;
                if (!read_file(target.substr(scheme.size()), referenced_in)) {
                    log_Syslog(LOG_ERR, "Failed to open $ref json file");
                    return -1;
                }
                nlohmann::json part;
                try {
                    part = nlohmann::json::parse(referenced_in);
                } catch (const nlohmann::json::exception &error) {
                    log_Syslog(LOG_ERR, "Failed to parse $ref JSON file. Id: %d, At byte: %lu, Message: %s", error.id,
                               static_cast<unsigned long>(json_error_byte(error)), error.what());
                    return -1;
                }
                auto properties = part.is_object() ? part.find("properties") : part.end();
                if (properties != part.end() && properties->is_object()) {
                    for (auto member = properties->begin(); member != properties->end(); ++member) {
                        collected[member.key()] = member.value();
                    }
                }
                referenced = true;
            }
        }
    }
    if (referenced) {
        document.merge_patch(nlohmann::json{{"properties", collected}});
    }

    // Tokens are member names taken literally.
    const nlohmann::json *node = &document;
    size_t start = 0;
    while (start <= pointer.size()) {
        size_t end = pointer.find('/', start);
        if (end == std::string::npos) {
            end = pointer.size();
        }
        std::string token = pointer.substr(start, end - start);
        start = end + 1;
        if (token.empty()) {
            continue;
        }
        auto member = node->is_object() ? node->find(token) : node->end();
        if (!node->is_object() || member == node->end()) {
            log_Syslog(LOG_ERR, "JSON pointer path <%s> not found in JSON file <%s>", token.c_str(), path.c_str());
            return -1;
        }
        node = &*member;
    }
    out.clear();
    if (node->is_string()) {
        out = node->get<std::string>();
    } else {
        out = node->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
