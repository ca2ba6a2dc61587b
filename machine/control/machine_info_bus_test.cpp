// The propel drive's share of the battery current estimate, with the drive simulator on the
// serial link reporting its motor current as the drive does.
#include "machine_info.h"

#include "parameter_accessors.h"
#include "power.h"
#include "propel.h"
#include "traxo_test_support.h"

namespace {

class MachineInfoPropel : public TraxoLink {
protected:
    void SetUp() override
    {
        TraxoLink::SetUp();
        fakeboard->set_adc_raw(hw_ADC_Battery.channel, "1400\n1400\n1400\n1400\n");
        fakeboard->set_adc_raw(hw_ADC_Charger_Sense.channel, "0\n0\n0\n0\n");
        power_Init();
        ASSERT_EQ(power_Source(), POWER_SOURCE_KEYSWITCH);
        machine_Info_Init();
    }

    // The estimate with the drive reporting the given motor current.
    int estimate(uint16_t reported)
    {
        const txi_Passive_Tag_Def_t &tag = txi_Passive_Tags[TXPT_ANLG_MOTOR_CURRENT];
        sim->set_value(tag.tag_class, tag.tag, reported);
        run_ms(1500);
        mInfoi_Current_Update();
        return mInfoi_Battery_Current();
    }
};

TEST_F(MachineInfoPropel, DriveMotorCurrentCountsOnlyWithSelfPropelInstalled)
{
    connect();
    const int standing = estimate(0);
    EXPECT_EQ(estimate(5) - standing, 0) << "without self-propel the drive is not counted";

    ASSERT_EQ(parameter_Set_SelfPropel_Installed(true), PARAMETER_OK);
    const struct {
        uint16_t reported;
        int share; // 0.01 A beyond the standing drive's
    } cases[] = {
        {5, 500},
        {0xFFFF, -100}, // the drive feeding back
        {0, 0},
    };
    const int base = estimate(0);
    EXPECT_EQ(base - standing, 3) << "the drive's own draw";
    for (const auto &c : cases) {
        EXPECT_EQ(estimate(c.reported) - base, c.share) << c.reported;
    }
}

} // namespace
