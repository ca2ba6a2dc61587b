#include "netmgr.h"

#include "cmdrun.h"
#include "parameter_accessors.h"
#include "rtos.h"

#include <sstream>

namespace {

// Each firewall rule's iptables run is stopped after this.
const int IPTABLES_LIMIT_MS = 10000;

const char IPTABLES[] = "/usr/sbin/iptables";

std::vector<std::string> words(const std::string &rule)
{
    std::vector<std::string> argv;
    std::istringstream stream(rule);
    std::string word;
    while (stream >> word) {
        argv.push_back(word);
    }
    return argv;
}

} // namespace

std::vector<std::vector<std::string>> netmgr_Firewall_Rules()
{
    std::vector<std::string> rules = {"-P INPUT ACCEPT", "-P OUTPUT ACCEPT", "-P FORWARD ACCEPT", "-F"};
    if (parameter_Get_Firewall()) {
        rules.insert(rules.end(), {
                                      "-A INPUT -i lo -j ACCEPT",
                                      "-A OUTPUT -o lo -j ACCEPT",
                                      "-A OUTPUT -p tcp -m tcp --dport 53 -j ACCEPT",
                                      "-A OUTPUT -p udp -m udp --dport 53 -j ACCEPT",
                                      "-A OUTPUT -p icmp -m icmp --icmp-type 8 -j ACCEPT",
                                      "-A OUTPUT -p udp -m udp --dport 123 -j ACCEPT",
                                      "-A OUTPUT -p tcp -m tcp --dport 8883 -j ACCEPT",
                                      "-A OUTPUT -p tcp -m tcp --dport 443 -j ACCEPT",
                                      "-A OUTPUT -p tcp -m tcp --dport 5671 -j ACCEPT",
                                  });
        if (parameter_Get_ZorboWebpage()) {
            rules.push_back("-A INPUT -p tcp -m tcp --dport 80 -j ACCEPT");
        }
        if (parameter_Get_RemoteLogIP() != "0.0.0.0") {
            rules.push_back("-A OUTPUT -p udp -m udp --dport " + std::to_string(parameter_Get_RemoteLogPort()) +
                            " -j ACCEPT");
        }
        rules.insert(rules.end(), {
                                      "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT",
                                      "-A OUTPUT -m state --state RELATED,ESTABLISHED -j ACCEPT",
                                      "-P INPUT DROP",
                                      "-P OUTPUT DROP",
                                      "-P FORWARD DROP",
                                  });
    }
    std::vector<std::vector<std::string>> argvs;
    for (const std::string &rule : rules) {
        argvs.push_back(words(rule));
    }
    return argvs;
}

void netmgr_Firewall_Apply(void (*after_rule)())
{
    for (std::vector<std::string> argv : netmgr_Firewall_Rules()) {
        argv.insert(argv.begin(), IPTABLES);
        cmd_Run(argv, IPTABLES_LIMIT_MS);
        if (after_rule) {
            after_rule();
        }
    }
}

void NETMgr_Task()
{
    // The slot is watched from its thread's start: a check-in after every rule keeps a slow
    // iptables (each run may take up to its limit) from tripping the software watchdog, which
    // would reset the board and run the same rules again at the next start.
    netmgr_Firewall_Apply([] { rtos_Task_Checkin(RTOS_SLOT_NETMGR, 1); });
    rtos_Task_Disable(RTOS_SLOT_NETMGR);
}
