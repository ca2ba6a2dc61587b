// libFuzzer program over what the CAN nodes upload for the system information: the serial number
// exchange record, the version texts (0x100A, 0x1009), the battery pack's and cell modules'
// version words and serial parts, the charger's version text. The service tool's request goes to
// the system-information channel, its task runs, and every transfer it queued on the recording CAN
// fake completes with the input's bytes, as the node's upload would; the task runs again and the
// reply records go out.
//
// Input: byte 0 picks the request (11, module information, or 12, the application version), byte 1
// the module; then transfers, each a byte (even: success, odd: failure) and a count followed by
// that many bytes of the upload. Promises: no fault, and every record sent is a record of the
// system-information channel.
#include "canfake.h"
#include "fuzz_support.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "spe.h"
#include "sysmgr.h"
#include "usb.h"
#include "usb_sysinfo.h"
#include "usb_test_support.h"

#include <cstdint>
#include <vector>

namespace {

const uint8_t MODULES[] = {1, 5, 9, 10, 11, 14, 26, 45, 128, 129, 130, 153, 200};

void check_sent()
{
    for (const Record &record : usb_test_Sent()) {
        fuzz_Check(record[0] == USB_CHANNEL_SYSINFO);
    }
}

} // namespace

// Once, before the first input: the board root and the parameter store.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    TempBoardRoot &root = fuzz_Board_Root();
    make_dirs(root.path("/mnt/data"));
    fuzz_Check(parameter_Init() == 0);
    parameter_Set_ScrubController_Installed(true);
    parameter_Set_IonyxWater_Installed(true);
    parameter_Set_LithiumIonBattery_Installed(true);
    parameter_Set_SelfPropel_Installed(true);
    parameter_Set_ChargerManufacturer(parameter_ChargerManufacturer_From_String("SPE"));
    canfake_Reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // The CAN fake as reset (before the first input, and at the end of every input).
    canfake_Grace_Expired_Set(1);
    for (uint8_t node : {2, 10, 11, 13, 45}) {
        canfake_Node_State_Set(node, CANMGR_NMT_OPERATIONAL);
    }
    usb_Reset();
    usb_Sysinfo_Init(sysmgr_USB_Serial, sysmgr_USB_Module_List, sysmgr_USB_Module_Info, sysmgr_USB_Module_Ids,
                     sysmgr_USB_App_Version);
    sysmgr_Reset();

    const uint8_t request = data[0] % 2 == 0 ? 11 : 12;
    const uint8_t module = MODULES[data[1] % sizeof MODULES];
    if (module == 10) {
        spe_Charger_Version_Request();
    }
    usb_test_Dispatch(USB_CHANNEL_SYSINFO, {1, 3, 0, request, module});
    USBSys_Task();
    check_sent();
    size_t at = 2;
    while (at + 2 <= size && canfake_Pending_Count() > 0) {
        const int result = data[at] % 2 == 0 ? CANFAKE_SUCCESS : CANFAKE_FAILURE;
        size_t count = data[at + 1];
        at += 2;
        count = count < size - at ? count : size - at;
        canfake_Complete(result, std::vector<uint8_t>(data + at, data + at + count));
        at += count;
        check_sent();
    }
    USBSys_Task();
    check_sent();
    for (int id = 0; id < 256; ++id) {
        sysmgr_Software_Version(id);
        sysmgr_Hardware_Version(id);
    }
    // What the input made the CAN fake hold (an object's value resized by an upload) is freed
    // within the input. Left for the next input's reset, an input often ended with more
    // allocations than frees, and libFuzzer then ran it again and stopped every thread to scan the
    // whole heap for a leak: two thirds of the program's time went to those scans.
    canfake_Reset();
    return 0;
}
