// The report sources over the network manager's published state: its latest signal report
// (Get_Network_Cell_Strength, the "Connection" object with the signal strength) and its current
// connection type (Get_Network_Type, {"Connection": {"Type": ...}}). They sit beside the manager
// because they read it directly; the operational and real-time reports hold one of each.
//
// Main's thread; both copy the manager's texts under the manager's own mutex. The manager is not
// owned.
#pragma once

#include "get_network_interactor.h"
#include "interfaces.h"

#include <string>

class Get_Network_Cell_Strength : public Report_Generator_Iface {
public:
    explicit Get_Network_Cell_Strength(Get_Network_Interactor *manager);
    // The manager's signal report, rc its scan's result; empty when that result is not 0.
    std::string generate(int *rc) override;

private:
    Get_Network_Interactor *manager;
};

class Get_Network_Type : public Report_Generator_Iface {
public:
    explicit Get_Network_Type(Get_Network_Interactor *manager);
    // rc always 0.
    std::string generate(int *rc) override;

private:
    Get_Network_Interactor *manager;
};
