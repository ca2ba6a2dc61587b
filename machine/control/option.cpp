#include "option.h"

#include "canmgr.h"
#include "log.h"
#include "parameter_accessors.h"

namespace {

struct Option {
    uint8_t node;
    bool (*get)(void);
    parameter_Result_t (*set)(bool);
    const char *line;
};

const Option kOptions[] = {
    {cCANOPEN_NODE_ID_IONYX, parameter_Get_IonyxWater_Installed, parameter_Set_IonyxWater_Installed,
     "ionyxwater detected"},
    {cCANOPEN_NODE_ID_SCRUB_CONTROLLER, parameter_Get_ScrubController_Installed,
     parameter_Set_ScrubController_Installed, "scrub controller (R6x) detected"},
    {cCANOPEN_NODE_ID_BATTERY_WATERING, parameter_Get_BatteryWatering_Installed,
     parameter_Set_BatteryWatering_Installed, "battery watering detected"},
    {cCANOPEN_NODE_ID_SPE_CHARGER, parameter_Get_Charger_Installed, parameter_Set_Charger_Installed,
     "onboard spe charger detected"},
};

} // namespace

void option_Node_Detected(uint8_t node) {
    for (const Option &o : kOptions) {
        if (o.node != node)
            continue;
        if (!o.get()) {
            log_Syslog(LOG_INFO, "%s", o.line);
            o.set(true);
        }
        break;
    }
    if (node == cCANOPEN_NODE_ID_SPE_CHARGER) {
        const int32_t spe = parameter_ChargerManufacturer_From_String("SPE");
        if (parameter_Get_ChargerManufacturer() != spe)
            parameter_Set_ChargerManufacturer(spe);
    }
}
