// Test fixture of machine information and metrics: a fake board under a temporary board root with
// the parameter store beside it, the recording CAN fake (no loads running until a test fills their
// mirrors), the fault registry reset, the fake clock and the power module deciding its source from
// the battery and charger-sense ADC files. Test programs that link the CAN fake only.
#pragma once

#include "canfake.h"
#include "clock.h"
#include "event.h"
#include "fakeboard.h"
#include "fault.h"
#include "hw_devices.h"
#include "machine_info.h"
#include "parameter_test_support.h"
#include "power.h"

#include <memory>

// Battery on the key switch (about 25 V), with or without the charger's sense line; power_Init
// decides the source from them.
inline void machine_info_power(FakeBoard &board, bool charger)
{
    board.set_adc_raw(hw_ADC_Battery.channel, "1400\n1400\n1400\n1400\n");
    board.set_adc_raw(hw_ADC_Charger_Sense.channel, charger ? "1400\n1400\n1400\n1400\n" : "0\n0\n0\n0\n");
    power_Init();
    ASSERT_EQ(power_Source(), charger ? POWER_SOURCE_CHARGER : POWER_SOURCE_KEYSWITCH);
}

class MachineInfoBoard : public ParameterStoreTest {
protected:
    explicit MachineInfoBoard(uint64_t clock_start_ns) : clock_start_ns_(clock_start_ns) {}

    void SetUp() override
    {
        ParameterStoreTest::SetUp();
        fakeboard = std::make_unique<FakeBoard>(board.root());
        clock_Fake_Enable(clock_start_ns_);
        init();
        canfake_Reset();
        fault_Reset();
        machine_info_power(*fakeboard, false);
        machine_Info_Init();
    }
    void TearDown() override
    {
        fault_Reset();
        event_Store_Free(); // the trouble-code events of raises
        canfake_Reset();
        clock_Fake_Disable();
        ParameterStoreTest::TearDown();
    }

    std::unique_ptr<FakeBoard> fakeboard;

private:
    uint64_t clock_start_ns_;
};
