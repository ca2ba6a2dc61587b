// Firewall: the iptables rule set installed once per process start by NETMgr_Task (thread slot
// 33), which checks in after each rule, then switches its own slot off and ends.
//
// Every rule is one run of "/usr/sbin/iptables" through the command runner, in a fixed order:
// everything open and flushed first; with Telemetry/Firewall true, then only loopback traffic, DNS,
// ping, NTP and the cloud ports out (plus the web page port in with Telemetry/ZorboWebpage, the
// remote syslog port out when Telemetry/RemoteLogIP is set), replies to what went out, and every
// chain's policy DROP. Results are ignored. The machine application's web service listens on the
// loopback interface only, whatever the firewall says.
//
// Thread: the slot 33 thread (once). Reads parameters through their accessors; no lock of its own,
// no state, nothing persisted.
#pragma once

#include <string>
#include <vector>

// The argument vectors (without the program) for the current parameters, in order.
std::vector<std::vector<std::string>> netmgr_Firewall_Rules();
// Runs "/usr/sbin/iptables" with each rule in order, calling after_rule (when given) after each
// run; results ignored.
void netmgr_Firewall_Apply(void (*after_rule)() = nullptr);
// Body of thread slot 33: the firewall once, checking in after every rule, then rtos_Task_Disable
// on its own slot; returns (the thread ends).
void NETMgr_Task();
