#include "option.h"

#include "canmgr.h"
#include "log.h"
#include "parameter_accessors.h"

namespace {

struct Option {
    uint8_t node;
    parameter_Row_Id_t installed;
    const char *line;
};

const Option kOptions[] = {
    {cCANOPEN_NODE_ID_IONYX, PARAMETER_ROW_IonyxWater_Installed, "ionyxwater detected"},
    {cCANOPEN_NODE_ID_SCRUB_CONTROLLER, PARAMETER_ROW_ScrubController_Installed,
     "scrub controller (R6x) detected"},
    {cCANOPEN_NODE_ID_BATTERY_WATERING, PARAMETER_ROW_BatteryWatering_Installed,
     "battery watering detected"},
    {cCANOPEN_NODE_ID_SPE_CHARGER, PARAMETER_ROW_Charger_Installed, "onboard spe charger detected"},
};

} // namespace

void option_Node_Detected(uint8_t node) {
    for (const Option &o : kOptions) {
        if (o.node != node)
            continue;
        if (!parameter_Row_Get_Boolean(o.installed)) {
            log_Syslog(LOG_INFO, "%s", o.line);
            parameter_Row_Set_Boolean_Deferred(o.installed, true);
        }
        break;
    }
    if (node == cCANOPEN_NODE_ID_SPE_CHARGER) {
        const int32_t spe = parameter_ChargerManufacturer_From_String("SPE");
        if (parameter_Get_ChargerManufacturer() != spe)
            parameter_Row_Set_Number_Deferred(PARAMETER_ROW_ChargerManufacturer, spe);
    }
}
