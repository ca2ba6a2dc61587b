// The system-information room (machine/service/sysinfo): what identifies the board and its
// software. The system information (this header) and the TPM identity (tpm.h). Below it: the update
// room (the boot loader's version, the board's images), the USB room (the system-information
// channel) and the supervision (the legacy telemetry check).
//
// System information and board identity: what identifies the board and its software, written into
// the parameters at start, and what a service tool asks for over the USB link's system-information
// channel (usb_sysinfo.h frames the replies; this module fills them).
//
// sysmgr_Init (start-up, after app_Init) registers the five channel-16 providers, writes the
// machine application's version (General/MachineAppVersion, 1.9.0.251), the board's hardware
// version (General/UIBoardHardwareVersion, "<revision>.00"), the TPM identity kept by tpm.h
// (Telemetry/BoardID, EndorsementKey, RegistrationID; what this start could not read keeps its
// stored value, with a warning, never an empty text), the boot loader's version (boot.h), the
// kernel, agent and package versions and the boot time, and sets the images UIBoardRootfs, UIBoardMachineApp and UIBoardCorvatel "ok" with
// their versions (a queued image stays queued).
//
// Version caches: one 32-byte text per module index for software and one for hardware versions
// (0 this board, 1 scrub controller / node 2, 2 water-conditioning module / node 11, 4 battery
// watering / node 13, 5 lithium-ion pack). A node's text is read from its object 0x100A (software)
// or 0x1009 (hardware) the first time it is asked for while empty ("N/A " or "N/A" meanwhile),
// turned the right way round (sysmgr_Version_Fix) and kept for the life of the process.
//
// Request 11 for a node module (5, 11/14, 13) reads the node's serial number through its 112-byte
// id exchange record (0x2000/2 then 0x2000/1), its software and hardware versions, and answers
// once all three have arrived; a new request 11 replaces the pending one, and a read that fails
// leaves its reply unsent (the host times out). Each completion knows the module it belongs to, so
// a late completion of a replaced request fills its own module's cache and nothing else.
//
// Threads: sysmgr_Init and the readers run on the main thread at start-up (the agent's version
// reader also on an installer's thread); the providers run in USBSys_Task on the main thread; the
// version accessors are called from the main thread, Application_Task and the CAN stack's receive
// thread (node set-ups); the read completions run on the CAN task. One mutex of this module guards
// the caches, the reads in flight and the pending record; it is a leaf, never held while the CAN
// layer, the parameter store, the image manager or the USB channel is called, and a finished
// module record is copied out under it and handed to the channel whole. Persists nothing itself
// (the parameter store saves what it is given).
#pragma once

#include "hooks.h" // the module ids

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

enum {
    SYSMGR_VERSION_SIZE = 32, // one cache text
    SYSMGR_CACHE_SLOTS = 6,
    SYSMGR_READER_SIZE = 256, // the readers' buffers
};

// The machine application's version, "%d.%d.%d.%s" of 1, 9, 0, "251".
extern const char *const sysmgr_Machine_App_Version;

// A node's parameter-by-id exchange record, used to read its serial number.
struct sysmgr_Id_Request_t {
    uint8_t status; // 0: the answer is valid
    uint8_t zero;
    uint8_t id[2];  // little-endian
    uint8_t zero32[4];
    uint8_t data[104];
};
static_assert(sizeof(sysmgr_Id_Request_t) == 112, "the id request record is 112 bytes");

// The 56 data bytes of the request-11 reply.
enum {
    SYSMGR_INFO_OFFLINE = 0x01, // the module is offline or unknown: the values are not filled
    SYSMGR_INFO_NODE = 0x04,    // set for modules 1, 5, 11/14 and 13
};
struct sysmgr_Module_Info_t {
    uint8_t flags;
    uint8_t module;
    uint8_t software_major;
    uint8_t software_minor;
    uint8_t hardware_major;
    uint8_t hardware_minor;
    uint8_t zero[8];
    char serial[15]; // not terminated when full
    char name[27];   // NUL-terminated
};
static_assert(sizeof(sysmgr_Module_Info_t) == 56, "the module information is 56 bytes");

// An item of a module's request-21 list, present when its conditions hold: the option of each
// condition that names one (need_a, need_b) must be installed (want true) or not (want false).
struct sysmgr_Item_Row_t {
    uint8_t module;   // the module id the row belongs to
    uint8_t module_b; // a second module id it also belongs to, or 0
    uint16_t item;
    bool (*need_a)();
    bool want_a;
    bool (*need_b)();
    bool want_b;
};
extern const sysmgr_Item_Row_t sysmgr_Item_Table[];
extern const size_t sysmgr_Item_Table_Size;

// Start-up; 0.
int sysmgr_Init();

// Version texts of a module by its id (see the header comment); "N/A " / "N/A" otherwise.
std::string sysmgr_Software_Version(int module);
std::string sysmgr_Hardware_Version(int module);

// The channel-16 providers (requests 3, 10, 11, 21, 12).
int sysmgr_USB_Serial(uint8_t *data);
int sysmgr_USB_Module_List(uint8_t *data);
void sysmgr_USB_Module_Info(uint8_t module, uint8_t *data);
int sysmgr_USB_Module_Ids(uint8_t module, uint8_t *data);
void sysmgr_USB_App_Version(uint8_t module, uint8_t *data);

// Readers: each clears its static 256-byte buffer and returns it, empty on failure (logged).
const char *sysmgr_Kernel_Version();   // first line of "/bin/uname -r"
const char *sysmgr_Corvatel_Version(); // first line of "/opt/vrd/corvatel -v"
const char *sysmgr_Package_Version();  // first line of "/VERSION"
const char *sysmgr_Boot_Time();        // now minus the whole seconds of "/proc/uptime", UTC

// The boot instant as the board's date tool prints it in UTC ISO 8601 to the second
// ("2024-05-01T12:34:56+0000"); 0, or -1 when it does not fit.
int sysmgr_Boot_Time_Text(time_t boot, char *out, size_t size);

// The water-conditioning module's id in the module list by its hardware version text, compared
// as a number: below 5.00 the older module (11), else the newer (14); a text that is no number
// ("N/A" while unknown) gives 14.
uint8_t sysmgr_Ionyx_Module_Id(const std::string &hardware);

// Turns a node's version text the right way round: a text of four characters or more whose third
// character is "." has its first four bytes reversed ("32.1" -> "1.23"); others stay.
void sysmgr_Version_Fix(char *text);

// The version read of request 11 for a node module (cache index 1, 2 or 4) with the id of its
// serial number: all three parts pending.
void sysmgr_Version_Read_Start(int index, uint16_t id);
// A read of the pending module finished: object 0x2000 (serial), 0x100A or 0x1009; failed reads
// leave their part pending. When no part is pending the reply goes out.
void sysmgr_Version_Read_Done(int index, uint16_t object, int failed);

// Tests: empties the caches, the reads in flight and the pending record.
void sysmgr_Reset();
