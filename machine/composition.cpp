#include "composition.h"

#include "app.h"
#include "boot.h"
#include "fwupdate.h"
#include "hooks.h"
#include "imgmgr.h"
#include "legacy_telemetry.h"
#include "lion_pack_bms.h"
#include "machine.h"
#include "machine_info.h"
#include "manual.h"
#include "normal.h"
#include "option.h"
#include "power.h"
#include "propel.h"
#include "sysmgr.h"
#include "telemetry.h"
#include "tpm.h"
#include "usb_parameter.h"
#include "water.h"

void composition_Hooks_Register()
{
    hook_Image_Init_Register(imgmgr_Init);
    hook_Image_Status_Set_Register(imgmgr_Set_Status);
    hook_Image_Status_Register(imgmgr_Get_Status);
    hook_Image_Version_Set_Register(imgmgr_Set_Version);
    hook_Image_Applying_Register(imgmgr_Is_Applying);
    hook_Rootfs_Reboot_Requested_Register(imgmgr_Rootfs_Reboot_Requested);
    hook_Reboot_Claim_Register(imgmgr_Reboot_Claim);
    hook_Firmware_Init_Register(fwupdate_Init);
    hook_Firmware_Active_Register(fwupdate_Is_Active);
    hook_Firmware_State_Run_Register(fwupdate_State_Run);

    hook_Usb_Parameter_Init_Register(usb_Parameter_Init);

    hook_Software_Version_Register(sysmgr_Software_Version);
    hook_Hardware_Version_Register(sysmgr_Hardware_Version);
    hook_Version_Fix_Register(sysmgr_Version_Fix);
    hook_Tpm_Init_Register(tpm_Init);
    hook_Tpm_Read_Endorsement_Key_Register(tpm_Read_Endorsement_Key);
    hook_Tpm_Read_Registration_Id_Register(tpm_Read_Registration_Id);
    hook_Tpm_Deinit_Register(tpm_Deinit);
    hook_Boot_Mark_Active_Rootfs_Register(boot_Mark_Active_Rootfs);
    hook_Boot_Apply_Self_Update_Register(boot_Apply_Self_Update);

    hook_Telemetry_Notify_Register(telemetry_Notify);
    hook_Agent_Pid_Register(telemetry_Read_Pid);
    hook_Pid_Is_Agent_Register(telemetry_Pid_Is_Agent);
    hook_Legacy_Telemetry_Check_Register(legacy_Telemetry_Check);
    hook_Legacy_Telemetry_Enable_Register(legacy_Telemetry_Enable);
    hook_Legacy_Telemetry_Charge_Mode_Register(legacy_Telemetry_Charge_Mode);

    hook_Shutdown_Save_Register(app_Shutdown_Save);
    hook_Option_Node_Detected_Register(option_Node_Detected);
    hook_Suspend_All_Register(machine_Suspend_All);
    hook_Manual_Mode_Request_Register(manual_Mode_Request);
    hook_Login_Reset_Register(normal_Login_Reset);
    hook_Lithium_Ion_Configure_Register(machine_Lithium_Ion_Configure);
    hook_Ionyx_Active_Set_Register(mInfoi_Ionyx_Active_Set);

    hook_Pack_Info_Start_Register(lion_pack_bms_Hook_Register);
    hook_Pack_Is_Sole_Node_Register(lion_pack_bms_Is_Sole_Node);
    hook_Pack_Online_Register(lion_pack_bms_Online);
    hook_Pack_Charger_Connected_Register(lion_pack_bms_Battery_Charger_Connected);
    hook_Pack_Battery_Voltage_Register(lion_pack_bms_Battery_Voltage);
    hook_Watering_Mode_Register(water_Battery_ABW_Mode);

    hook_Power_Source_Register(power_Source);
    hook_Power_Source_Detect_Register(power_Source_Detect);
    hook_Battery_Type_Register(power_Battery_Type);
    hook_Propel_Throttle_Enable_Register(propel_Throttle_Enable);
    hook_Propel_Enable_Set_Register(propel_Enable_Set);
}
