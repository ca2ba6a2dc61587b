// Kestrin, the machine application: the fixed start-up order, then the scheduler loop.
//
// Each step runs to completion before the next; main tests no result. Steps 1 to 18 run on the
// main thread alone; from step 19 the slot threads run beside it; the periodic slots run only in
// the scheduler loop (step 24), which never returns. Before step 1, main sets the hooks through
// which a service room reaches a room above it.
#include "app.h"
#include "canmgr.h"
#include "canopen.h"
#include "composition.h"
#include "detergent.h"
#include "eventmgr.h"
#include "gui.h"
#include "headctrl.h"
#include "histomgr.h"
#include "imgmgr.h"
#include "imgmgr_apply.h"
#include "inputs.h"
#include "led.h"
#include "lion_pack_bms.h"
#include "machine_info.h"
#include "main_process.h"
#include "metrics.h"
#include "monitor.h"
#include "netmgr.h"
#include "power.h"
#include "propelctrl.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "rtos.h"
#include "spe.h"
#include "swtimer.h"
#include "sysmgr.h"
#include "tarvel.h"
#include "timedate.h"
#include "traxo.h"
#include "usb.h"
#include "usb_command.h"
#include "usb_config.h"
#include "usb_data_object.h"
#include "usb_db.h"
#include "usb_remote_command.h"
#include "usb_sysinfo.h"
#include "usb_traxo.h"
#include "usbfw.h"
#include "watchdog.h"
#include "water.h"
#include "wd_telem.h"
#include "webservice.h"

#include <cstdio>
#include <cstring>

namespace {

// The service rooms' hooks upward: a room calls a room above it only through what is set here.
void connect_service_rooms()
{
    imgmgr_Agent_Version_Reader_Set(sysmgr_Corvatel_Version); // installers <- system information
}

// Step 5: the USB service link and the channels of its USB block (drive tags, data objects,
// remote commands).
void start_usb()
{
    usb_Init();
    usb_Traxo_Init();
    usb_Data_Object_Init();
    usb_Remote_Command_Init();
}

// Step 9: CAN manager, SDO queue, driver loading and bus bring-up; an NMT reset of this board's
// own node reboots it.
void start_can()
{
    canopen_Node_Reset_Action_Set(hw_System_Reboot);
    canopen_Start();
}

// Step 19: the slot threads, in this order.
void start_slot_threads()
{
    rtos_Thread_Create(Main_Task, RTOS_SLOT_MAIN, 0);
    rtos_Thread_Create(Monitor_Task, RTOS_SLOT_MONITOR, 0);
    rtos_Thread_Create(LED_Task, RTOS_SLOT_LED, 0);
    rtos_Thread_Create(HID_Task, RTOS_SLOT_HID, 0);
    rtos_Thread_Create(IMGMgr_Task, RTOS_SLOT_IMGMGR, 0);
    rtos_Thread_Create(NETMgr_Task, RTOS_SLOT_NETMGR, 0);
    rtos_Thread_Create(Application_Task, RTOS_SLOT_APPLICATION, 0);
}

// Step 20: the periodic slots with their own start offsets, periods and flags.
void register_periodic_slots()
{
    rtos_Task_Register_Slot(RTOS_SLOT_MS_TIMER, ms_Timer_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_CAN, CAN_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_TIMER, Timer_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_INPUTS, Inputs_Task); // after app_Init has set up the inputs
    rtos_Task_Register_Slot(RTOS_SLOT_USBCTRL, USBCtrl_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_POWER, Power_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_TRAXO, Traxo_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_DET, Det_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_MACHINE_INFO, Machine_Info_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_TARVEL, Tarvel_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_USBTRAXO, USBTraxo_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_USBFW, usbfw_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_USBCONFIG, USBCONFIG_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_USBDB, USBDB_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_USBSYS, USBSys_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_CHARGER_INFO, Charger_Info_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_LION_PACK_BMS_INFO, Lion_Pack_BMS_Info_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_WATER, Water_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_HEADCTRL, HeadCtrl_Task);
    rtos_Task_Register_Slot(RTOS_SLOT_PROPELCTRL, PropelCtrl_Task);
}

} // namespace

int main(int argc, char **argv)
{
    // "Kestrin -v" prints the version and ends, touching nothing: the image manager's trial of a
    // new program before it is put in place.
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
        std::printf("%s\n", sysmgr_Machine_App_Version);
        return 0;
    }
    connect_service_rooms();
    composition_Hooks_Register();          // the lower rooms' calls into the upper ones, before step 1
    main_Process_Init();                   // 1
    swtimer_Init();                        // 2
    parameter_Init();                      // 3
    app_Run_Mark();                        // this run marked on disk, then the data reserve
    main_Model_Check();                    // 4
    start_usb();                           // 5
    mon_Init();                            // 6
    syslog_Config_Write();                 // 7
    led_Init(0);                           // 8
    start_can();                           // 9
    power_Init();                          // 10
    traxo_Init();
    water_Battery_Callback_Register(nullptr); // no watering callback on this machine
    if (parameter_Get_ColorLCD_Installed()) {
        gui_Events_Init();                 // 11
    }
    app_Init();                            // 12
    sysmgr_Init();                         // 13
    machine_Info_Init();                   // 14
    time_Timezone_Init();                  // 15
    webservice_Start();                    // 16
    eventmgr_Init();                       // 17
    histomgr_Load();
    time_Source_Set(NETWORK_SOURCE_TIME);  // 18
    start_slot_threads();                  // 19
    register_periodic_slots();             // 20
    if (parameter_Get_Telemetry_Installed()) { // 21
        wd_telem_Init();
        rtos_Thread_Create(Telem_Watchdog_Task, RTOS_SLOT_TELEM_WATCHDOG, 0);
        metrics_Init();
        rtos_Task_Register_Slot(RTOS_SLOT_MACH_METRICS, Mach_Metrics_Task);
    }
    rtos_Thread_Create(Watchdog_Task, RTOS_SLOT_WATCHDOG, 0); // 22
    hw_Watchdog_Open();                    // 23
    rtos_Run();                            // 24
}
