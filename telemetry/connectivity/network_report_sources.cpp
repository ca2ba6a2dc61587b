#include "network_report_sources.h"

#include <nlohmann/json.hpp>

Get_Network_Cell_Strength::Get_Network_Cell_Strength(Get_Network_Interactor *network_manager)
    : manager(network_manager)
{
}

std::string Get_Network_Cell_Strength::generate(int *rc)
{
    int result = 0;
    std::string text = manager->signal_report(result);
    if (rc) {
        *rc = result;
    }
    return result == 0 ? text : std::string();
}

Get_Network_Type::Get_Network_Type(Get_Network_Interactor *network_manager) : manager(network_manager)
{
}

std::string Get_Network_Type::generate(int *rc)
{
    nlohmann::json value = {{"Connection", {{"Type", manager->network_type()}}}};
    if (rc) {
        *rc = 0;
    }
    return value.dump();
}
