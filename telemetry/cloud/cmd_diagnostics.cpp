#include "cmd_diagnostics.h"

#include "azure_cloud.h"
#include "boardroot.h"
#include "cmdrun.h"
#include "command_frame.h"
#include "command_table.h"
#include "log.h"
#include "observer_arg.h"
#include "read_json_file.h"
#include "status_vocabulary.h"

#include <regex>
#include <syslog.h>

namespace {

// The folders DIR_STAT lists, in order.
const char *const listed_folders[] = {"/opt/vrd/", "/dev/", "/dev/pts/", "/mnt/media/log/", "/mnt/data/", "/tmp/"};

std::string diagnostic_reply(Timestamp_Holder *timestamp, const std::string &message, const char *handler,
                             const std::vector<Diagnostic_Line> &lines)
{
    nlohmann::json document;
    std::string reply;
    if (command_frame_parse(timestamp, message, handler, document, reply) != 0) {
        return reply;
    }
    return command_response_fitted(timestamp, COMMAND_STATUS_SUCCESS, COMMAND_STATUS_DETAIL_NONE,
                                   diagnostic_collect(lines), command_frame_uuid(document));
}

} // namespace

std::vector<Diagnostic_Line> dir_stat_lines()
{
    std::vector<Diagnostic_Line> lines;
    for (const char *folder : listed_folders) {
        lines.push_back({std::string("# ls -lash ") + folder, {"ls", "-lash", boardroot_Path(folder)}});
    }
    return lines;
}

std::vector<Diagnostic_Line> net_stat_lines(const std::string &ping_host, const std::string &ping_address)
{
    std::vector<Diagnostic_Line> lines = {
        {"# ip link", {"ip", "link"}},
        {"ip route", {"ip", "route"}},
        {"cat /etc/resolv.conf", {"cat", boardroot_Path("/etc/resolv.conf")}},
    };
    for (const std::string *target : {&ping_host, &ping_address}) {
        if (!net_stat_target_usable(*target)) {
            log_Syslog(LOG_ERR, "Net stat ping target <%s> is neither a host name nor an IPv4 address, not pinged",
                       target->c_str());
            continue;
        }
        lines.push_back({"ping -c 1 " + *target, {"ping", "-c", "1", *target}});
    }
    return lines;
}

std::vector<Diagnostic_Line> ps_stat_lines() { return {{"# ps", {"ps"}}}; }

std::string diagnostic_collect(const std::vector<Diagnostic_Line> &lines)
{
    std::string text;
    for (const Diagnostic_Line &line : lines) {
        text += line.header + "\n";
        std::string output;
        cmd_Run(line.argv, DIAGNOSTIC_PROGRAM_TIMEOUT_MS, &output);
        text += output;
    }
    return text;
}

bool net_stat_target_usable(const std::string &target)
{
    // Never destroyed: the agent's threads may still use them while the program exits.
    static const std::regex &ipv4 = *new std::regex(R"(((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\.){3})"
                                 R"((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9]))");
    static const std::regex &host_name = *new std::regex(R"([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)"
                                      R"((\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\.?)");
    if (target.empty() || target.size() > 253 || target[0] == '-') {
        return false;
    }
    return std::regex_match(target, ipv4) || std::regex_match(target, host_name);
}

void Cmd_Topic::load_net_stat_settings()
{
    Read_Json_File reader(AZURE_CLOUD_CONFIG_PATH, "/net_stat_ping_host");
    reader.read(net_stat_ping_host);
    reader.set_path("/net_stat_ping_address");
    reader.read(net_stat_ping_address);
}

std::string Cmd_Topic::dir_stat(std::string &message, Observer_Iface *, Observable_Iface *)
{
    return diagnostic_reply(timestamp, message, "dir stat", dir_stat_lines());
}

std::string Cmd_Topic::net_stat(std::string &message, Observer_Iface *, Observable_Iface *)
{
    return diagnostic_reply(timestamp, message, "net stat", net_stat_lines(net_stat_ping_host, net_stat_ping_address));
}

std::string Cmd_Topic::ps_stat(std::string &message, Observer_Iface *, Observable_Iface *)
{
    return diagnostic_reply(timestamp, message, "ps stat", ps_stat_lines());
}

std::string Cmd_Topic::switch_endpoint(std::string &message, Observer_Iface *observer, Observable_Iface *source)
{
    nlohmann::json document;
    std::string reply;
    if (command_frame_parse(timestamp, message, "switch endpoint", document, reply) != 0) {
        return reply;
    }
    if (source != nullptr) {
        source->success = false;
    }
    Observer_Arg arg;
    if (observer != nullptr) {
        observer->update(source, &arg);
    }
    bool failed = false;
    std::string text = arg.getString(&failed);
    if (failed) {
        log_Syslog(LOG_ERR, "Failed to get string argument from connect interactor <%s>", arg.error().c_str());
        text.clear();
    }
    const bool switched = source != nullptr && source->success;
    return command_response_fitted(timestamp, switched ? COMMAND_STATUS_SUCCESS : COMMAND_STATUS_FAILURE,
                                   COMMAND_STATUS_DETAIL_NONE, text, command_frame_uuid(document));
}
