// The console's command table: the 39 commands in help order with their argument summaries and
// help texts, shown by help as they stand (several name fewer or other options than the handler
// takes).
#include "monitor.h"
#include "monitor_pages.h"
#include "monitor_power.h"
#include "monitor_service.h"

// Ties each command word to its handler and to the two texts that help prints. Typed text is
// lowered before the lookup and the whole word must match, so names stand here in lower case. The
// argument summary is plain text and does not steer the handler's parsing. Row order is page
// order: 39 rows at fifteen a page make pages of 15, 15 and 9. Name and summary share a column 25
// wide, so the 27 characters of can push its bar out. In a listing a command shows the first line
// of its help; help with a name prints up to 320 characters.
const mon_Command_t mon_Command_Table[MON_COMMAND_COUNT] = {
    {"version", "", "Displays local software version.", mon_Version},
    {"clear", "", "Clears the screen.", mon_Clear},
    {"help", "[cmd]", "Displays help text.", mon_Help},
    {"scratch", "", "Command for developers to execute new code", mon_Scratch},
    {"led", "o,p,i,e,d",
     "LED Module Control\n"
     "  o = On (0:Off, 1:On with params)\n"
     "  p = pattern parameter (0-7)\n"
     "  i = invert parameter (0:False, 1:True)\n"
     "  e = Enable specific LED (0-n)\n"
     "  d = Disable specific LED (0-n)",
     mon_Led},
    {"lsd", "?,e,a,b,c,x,y,a,s,n,f",
     "Low Side Driver IL Commands\n"
     "  ? = LSD Status\n"
     "  e = LSD Enable (0:Disable,1:Enable)\n"
     "  a = LSD0 Enable (0:False,1:True)\n"
     "  b = LSD1 Enable (0:False,1:True)\n"
     "  c = LSD2 Enable (0:False,1:True)\n"
     "  x = LSD3 Enable (0:False,1:True)\n"
     "  y = LSD4 Enable (0:False,1:True)\n"
     "  z = LSD5 Enable (0:False,1:True)\n"
     "  s = LSD State (1-#LSD)\n"
     "  n = LSD Turn On (1-#LSD)\n"
     "  f = LSD Turn Off (1-#LSD)",
     mon_Lsd},
    {"inputs", "?", "Digital Inputs\n  ?   Input States", mon_Inputs},
    {"lpbms", "?,a,c,f,m,n,p,v,w",
     "Lion Pack BMS Commands \n"
     "  ?   Status \n"
     "  m   Module info \n"
     "  c   Charge mode \n"
     "  n   Number of cells \n"
     "  f   Fault codes and times \n"
     "  p   Protection count \n"
     "  v\t  Pack Module voltage \n"
     "  w   Warning count \n"
     "  a   All Status",
     mon_Lpbms},
    {"spe", "?,c,a,p,o",
     "SPE Charger Commands \n"
     "  ?   Status \n"
     "  c   Counters\n"
     "  a   All Status\n"
     "  p = Profile Set\n"
     "  o = Output Power Set",
     mon_Spe},
    {"ppi", "?,e",
     "Propel Interface Commands \n"
     "  e = Enable (0:False, 1:True) \n"
     "  ?   Input Read",
     mon_Ppi},
    {"propel", "?,i,b,e",
     "Propel Module Commands \n"
     "  i = Installed (0:False, 1:True) \n"
     "  e = Enable (0:False, 1:True) \n"
     "  b = Bail Limit (Percent x 10) \n"
     "  ?   Input Read",
     mon_Propel},
    {"txi", "?",
     "Traxo_Interface Module Commands\n"
     "  r = Read Parameter (decimal)\n"
     "  l = Loopback Test Mode (1:ON 0:OFF)",
     mon_Txi},
    {"traxo", "?,t,a",
     "Traxo Module Commands\n"
     "  t = Parameter Tag Number\n"
     "  a = Analog Number",
     mon_Traxo},
    {"vac", "?,v,i",
     "Vacuum IL Commands \n"
     "  ?   Status\n"
     "  v = Operating Voltage (x100)\n"
     "  i = Current Limit Threshold (x100)",
     mon_Vac},
    {"motor", "?,v,i",
     "Motor IL Test \n"
     "  ?   Status\n"
     "  v = Operating Voltage (x100)\n"
     "  i = Current Limit Threshold (x10)",
     mon_Motor},
    {"machine", "?,s,t",
     "Machine Control \n"
     "  ?   Status\n"
     "  s = Suspend All(0:False 1:True)\n"
     "  t = Test Mode Enable(0:False 1:True)",
     mon_Machine},
    {"sctrl", "?,e",
     "Solution Control \n"
     "  ?   Status\n"
     "  e = Enable (0:False,1:True)",
     mon_Sctrl},
    {"actrl", "?,c,%",
     "Actuator Control IL Commands \n"
     "  ?   Status\n"
     "  c = Actuator Command\n"
     "       0:Stop\n"
     "       1:Move to Position A\n"
     "       2:Move to Position B\n"
     "       3:Move to Position C\n"
     "       4:Move to Position D\n"
     "       5:Move to Position E\n"
     "  % = Speed (x10)",
     mon_Actrl},
    {"act", "?,m,e,r,s,h,j",
     "Actuator IL Commands \n"
     "  ?   Status\n"
     "  d = Direction (0:Retract,1:Extend)\n"
     "  % = Move Speed (%x10)\n"
     "  t = Run Time (ms)\n"
     "  m   Move Actuator(d, %, t)\n"
     "  e = Extend to Limit at speed (%) \n"
     "  r = Retract to Limit at speed (%)\n"
     "  s   Stop\n"
     "  h = Current threshold Amps (x100)\n"
     "  j = Stall time (ms)",
     mon_Act},
    {"dpump", "?,v,b",
     "Detergent Pump IL Commands \n"
     "  ?   Status\n"
     "  v = Operating Voltage (x100)\n"
     "  b = Battery Voltage (x100)",
     mon_DPump},
    {"ionyx", "?,a,w,r,x",
     "Ionyx IL Commands\n"
     "  ?   Status\n"
     "  a   All Status\n"
     "  w   WCM Status\n"
     "  r = Run Cell (Ax100)\n"
     "  x = Set WCM Expiration Period (Days)",
     mon_Ionyx},
    {"ionyxpump", "?,v",
     "IONYX Pump IL Commands \n"
     "  ?   Status\n"
     "  v = Operating Voltage (x100)",
     mon_IonyxPump},
    {"cell", "?,c,t",
     "Cell IL Commands \n"
     "  ?   Status\n"
     "  c = Current Target (x100)",
     mon_Cell},
    {"sol", "?,e,d,p",
     "Solution Flow IL Commands \n"
     "  ?   Status\n"
     "  e = Enable(0:Off,1:On)\n"
     "  d = Duty Cycle(x10)\n"
     "  p = Period(sec x10)",
     mon_Sol},
    {"valve", "?,o",
     "Valve IL Commands \n"
     "  ?   Status\n"
     "  o = Open (0:False,1:True)",
     mon_Valve},
    {"det", "?,f,e,t,m",
     "Detergent Peripherals IL Commands \n"
     "  ?   Status \n"
     "  e = Enable (0:False,1:True) \n"
     "  f = Flow Rate Set \n"
     "  t = Timeout Set \n"
     "  m = Mode Set",
     mon_Det},
    {"detp", "?",
     "Detergent Peripherals IL Commands \n"
     "  ?   Status",
     mon_Detp},
    {"system", "?,r,n,o,0,s,f,h",
     "System Information \n"
     "  ?   Firmware Versions  \n"
     "  r   CAN broadcast NMT System reset\n"
     "  n   CAN node NMT reset n=xx decimal\n"
     "  o   CAN node NMT operational 0=xx decimal\n"
     "  0   Reset all hour meters\n"
     "  s   Set machine meter\n"
     "  c = read CPU register\n"
     "  w   force a watchdog reset\n"
     "  f   Lists all tasks and last loop time in ms\n"
     "  h   Hour Meters",
     mon_System},
    {"time", "?,d,c,t",
     "Time IL Commands \n"
     "  ?   Status\n"
     "  d = Set Day (1-31)\n"
     "  c = Set Local Calendar Date (Day,Month,Year)\n"
     "  t = Set Local Time (Hour,Minute,Second)",
     mon_Time},
    {"power", "?,b",
     "Power IL Status.\n"
     "  ?   Status\n"
     "  b = Battery Level (x1)\n"
     "  c = OnBoard Charged Flag (x1)",
     mon_Power},
    {"fault", "?, s, c",
     "Application Fault Information\n"
     "  ?   Query Active Faults\n"
     "  s=  Set fault (decimal)\n"
     "  c=  Clear fault (decimal)",
     mon_Fault},
    {"bwpump", "?,v,b",
     "Battery Water Pump IL Commands \n"
     "  ?   Status\n"
     "  v = Operating Voltage (x100)\n"
     "  b = Battery Voltage (x100)",
     mon_BWPump},
    {"mach", "?",
     "Machine Info IL Commands \n"
     "  ?   Status",
     mon_Mach},
    {"hdctrl", "?,c",
     "Head Control IL Commands \n"
     "  ?   Status\n"
     "  c = Target Command\n"
     "       1:Transport\n"
     "       2:Transport\n"
     "       3:Ready\n"
     "       4:Scrub Low\n"
     "       5:Scrub High",
     mon_Hdctrl},
    {"ppctrl", "?,s",
     "Propel Control IL Commands \n"
     "  ?   Status\n"
     "  s = Suspend(0=False, 1=True)",
     mon_Ppctrl},
    {"h2opump", "?,v,b",
     "H2O Pump IL Commands \n"
     "  ?   Status\n"
     "  v = Operating Voltage (x100)\n"
     "  b = Battery Voltage (x100)",
     mon_H2OPump},
    {"bw", "?,e",
     "Water Battery IL Test \n"
     "  ?   Status\n"
     "  e = Enable (0:False,1:True)\n"
     "  a = Ah Threshold (Ahx100, Range: 1 - 65000)",
     mon_Bw},
    {"can", "?,c,i,s,n,b,w,p,r,l,x,f",
     "Can Module\n"
     "  ?   CAN status\n"
     "  c   Clear SDO buf max used\n"
     "  i   CAN index\n"
     "  s   CAN sub index\n"
     "  n   Node for remote CAN\n"
     "  b   Byte size for CAN operation\n"
     "  Can operations:\n"
     "  w=val   Write (val) to remote CAN\n"
     "  p   Print can value read\n"
     "  f   Force CAN SDO lockup\n"
     "  r   Read remote CAN\n"
     "  l   Read local CAN\n"
     "  x   Read Remote Local CAN",
     mon_Can},
    {"touch", "c,v",
     "Touch Panel Control\n"
     "  c = Run Calibration Routine\n"
     "  v = Run Verify Routine",
     mon_Touch},
};
