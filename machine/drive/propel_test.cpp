// The propel facade and the throttle interface: the potentiometer behind a recording stand-in of
// the I2C register, the scrub controller's objects in the board's mirror, the drive's values
// through the real link and the drive simulator; one scenario over the virtual CAN bus.
#include "propel.h"

#include "ppi.h"
#include "traxo_test_support.h"

#include "canlayer_fixture.h"
#include "canmgr.h"
#include "log.h"
#include "parameter_accessors.h"
#include "sdomgr.h"

#include <atomic>
#include <syslog.h>
#include <thread>
#include <vector>

namespace {

// The potentiometer: one register, every write recorded.
struct Pot {
    static int value;
    static std::vector<int> writes;
    static int read(uint8_t) { return value; }
    // Storing the written value keeps later reads consistent with the log, so a test can compare
    // the final register as well as the sequence of writes.
    static int write(uint8_t, uint8_t v)
    {
        writes.push_back(v);
        value = v;
        return 0;
    }
};
int Pot::value = 0;
std::vector<int> Pot::writes;

class Throttle : public ::testing::Test {
protected:
    // The log is emptied before ppi_Init, so tests that compare the whole list also show that
    // neither ppi_Init nor the profile setting writes to the register.
    void SetUp() override
    {
        Pot::value = 127;
        Pot::writes.clear();
        ppi_I2C_Set(Pot::read, Pot::write);
        ppi_Init();
        propel_Variable_Bail_Set(1);
    }
    // Detaches the static functions so that code running after this test no longer reaches Pot.
    void TearDown() override { ppi_I2C_Set(nullptr, nullptr); }
};

TEST_F(Throttle, ScaleMapsToThePotentiometerPerProfile)
{
    // Scales 1 to 999 cover 63 to 101 with the variable bail and 40 to 65 without it, so the
    // midpoint 500 gives 82 or 53. Both ends lie outside that line: 0 gives 0, and 1000 or more
    // gives 127.
    const struct {
        int variable_bail;
        uint16_t scale;
        int pot;
    } cases[] = {
        {1, 500, 82}, {1, 1, 63},  {1, 999, 101}, {1, 1000, 127}, {1, 1500, 127},
        {1, 0, 0},    {0, 500, 53}, {0, 1, 40},   {0, 999, 65},   {0, 1000, 127},
    };
    for (const auto &c : cases) {
        propel_Variable_Bail_Set(c.variable_bail);
        propel_Throttle_Scale_Set(c.scale);
        EXPECT_EQ(ppi_Pot_Value(), c.pot) << c.variable_bail << " " << c.scale;
        EXPECT_EQ(Pot::value, c.pot) << c.variable_bail << " " << c.scale;
        // The scale reads back as it was set, even above the range: 1500 stays 1500 although the
        // potentiometer stops at 127.
        EXPECT_EQ(propel_Throttle_Scale(), c.scale);
    }
}

TEST_F(Throttle, SameValueIsNotWrittenAgain)
{
    propel_Throttle_Scale_Set(500);
    propel_Throttle_Scale_Set(500);
    // An exact list rather than the last value: a repeated write of 82 would leave the register
    // the same and show up only here.
    EXPECT_EQ(Pot::writes, (std::vector<int>{82}));
}

// Switching off writes 0 once, and the second call adds nothing. Scale 500 set meanwhile is kept
// without a write, and switching on then writes its 82, again once.
TEST_F(Throttle, OutputOffHoldsTheValueUntilSwitchedOn)
{
    propel_Throttle_Enable(0);
    propel_Throttle_Enable(0);
    EXPECT_EQ(Pot::writes, (std::vector<int>{0}));
    propel_Throttle_Scale_Set(500);
    EXPECT_EQ(Pot::writes, (std::vector<int>{0}));
    propel_Throttle_Enable(1);
    propel_Throttle_Enable(1);
    EXPECT_EQ(Pot::writes, (std::vector<int>{0, 82}));
}

class PropelFacade : public TraxoLink {
protected:
    // The link fixture comes up first and the register is attached on top of it; TearDown undoes
    // the two in reverse order.
    void SetUp() override
    {
        TraxoLink::SetUp();
        Pot::value = 127;
        Pot::writes.clear();
        ppi_I2C_Set(Pot::read, Pot::write);
    }
    void TearDown() override
    {
        ppi_I2C_Set(nullptr, nullptr);
        TraxoLink::TearDown();
    }

    // Takes class and tag from the link's own passive table, so a test sets the same drive value
    // that the link polls under that index.
    void set_passive(int index, uint16_t value)
    {
        sim->set_value(txi_Passive_Tags[index].tag_class, txi_Passive_Tags[index].tag, value);
    }
};

TEST_F(PropelFacade, DriveValuesFromThePassiveTags)
{
    connect();
    sim->set_value(0, PROPEL_TAG_THROTTLE_GAIN, 1);
    propel_Init();
    run_ms(200);
    // With gain 1 a full tiller of 1023 gives 15 and 682 gives 682 * 15 / 1023 = 10. The speed
    // limit is permille of 1023, rounded down: 512 gives 500 and 1 gives 0. Demand is signed and
    // its magnitude counts: 0xC000 is -16384, half scale, so 500, while 0x8000 has no positive
    // 16-bit counterpart and must still give 1000. Current is signed and scaled by ten: 0xFFFF is
    // -1, so -10.
    const struct {
        uint16_t tiller, speed, demand, current;
        uint16_t throttle, limit, pwm;
        int16_t motor_current;
    } cases[] = {
        {1023, 1023, 0x8001, 5, 15, 1000, 1000, 50},
        {0, 512, 0x7FFF, 0xFFFF, 0, 500, 1000, -10},
        {682, 0, 0xC000, 100, 10, 0, 500, 1000},
        {1023, 1, 0x8000, 0, 15, 0, 1000, 0},
    };
    for (const auto &c : cases) {
        set_passive(TXPT_ANLG_TILLER_FLOAT, c.tiller);
        set_passive(TXPT_ANLG_SPEED_FLOAT, c.speed);
        set_passive(TXPT_ANLG_THROTTLE_DEMAND, c.demand);
        set_passive(TXPT_ANLG_MOTOR_CURRENT, c.current);
        // The facade reads what the link last stored, so the polls need time to fetch all four new
        // values before the checks.
        run_ms(1500);
        EXPECT_EQ(propel_Throttle(), c.throttle) << c.tiller;
        EXPECT_EQ(propel_Speed_Limit(), c.limit) << c.speed;
        EXPECT_EQ(propel_Drive_PWM(), c.pwm) << c.demand;
        EXPECT_EQ(propel_Motor_Current(), c.motor_current) << c.current;
    }
    EXPECT_EQ(propel_Speed(), 0);
    EXPECT_EQ(propel_Motor_Temp(), 0);
    EXPECT_EQ(propel_Controller_Temp(), 0);
}

// Gain 100 at full tiller gives 15 * 100 = 1500, which is cut to 1000. Gain 4370 gives 65550,
// which kept in 16 bits would wrap to 14 and read as almost no throttle.
TEST_F(PropelFacade, GainFromTheDriveLimitsTheThrottleToFullScale)
{
    connect();
    sim->set_value(0, PROPEL_TAG_THROTTLE_GAIN, 100);
    set_passive(TXPT_ANLG_TILLER_FLOAT, 1023);
    propel_Init();
    run_ms(1500);
    EXPECT_EQ(propel_Throttle(), 1000);
    // A gain whose product passes 16 bits still reads as full throttle.
    sim->set_value(0, PROPEL_TAG_THROTTLE_GAIN, 4370);
    // Called again to have the changed gain fetched; the shorter run then leaves time for the
    // answer.
    propel_Init();
    run_ms(300);
    EXPECT_EQ(propel_Throttle(), 1000);
}

// propel_Profile does not wait for the drive: it returns the value stored so far and queues a
// read. The first call therefore gives 0, and the second gives the 3 that the first one asked for.
TEST_F(PropelFacade, ProfileAnswersTheEarlierCall)
{
    connect();
    sim->set_value(0, PROPEL_TAG_PROFILE, 3);
    uint16_t first = propel_Profile();
    run_ms(300);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(propel_Profile(), 3);
}

// The gain and the profile arrive on the link's task (the scheduler's main thread) while
// Application_Task reads them on its own: both are read from a second thread while the link runs.
// The reader queues a profile read whenever slot 0 is free, and requests go before the passive
// polls, so it could keep the tiller from being polled for as long as it runs: the link polls
// every passive tag before the reader starts.
TEST_F(PropelFacade, GainAndProfileAreReadWhileTheLinkStoresThem)
{
    connect();
    sim->set_value(0, PROPEL_TAG_THROTTLE_GAIN, 100);
    sim->set_value(0, PROPEL_TAG_PROFILE, 3);
    set_passive(TXPT_ANLG_TILLER_FLOAT, 1023);
    run_ms(1500);
    // Checked before the reader starts, because the final throttle of 1000 needs the full tiller
    // value already stored.
    ASSERT_EQ(traxo_Get_Passive_Tag(TXPT_ANLG_TILLER_FLOAT), 1023);
    propel_Init();
    std::atomic<bool> done{false};
    std::thread link([&] {
        run_ms(300);
        propel_Profile(); // queues the read that the next steps answer, should the reader not have
        run_ms(300);
        done.store(true);
    });
    uint16_t throttle = 0;
    uint16_t profile = 0;
    // Reads without pause until the link thread has finished both runs, so that loads here overlap
    // the stores made there.
    while (!done.load()) {
        throttle = propel_Throttle();
        profile = propel_Profile();
    }
    // Joined before the final checks, so the link is at rest and the last answers are stored; the
    // thread also captures done by reference and must end before it goes out of scope.
    link.join();
    EXPECT_EQ(propel_Throttle(), 1000);
    EXPECT_EQ(propel_Profile(), 3);
    // The last values read in the loop may predate an answer, so they are held only to their upper
    // bounds.
    EXPECT_LE(throttle, 1000);
    EXPECT_LE(profile, 3);
}

TEST_F(PropelFacade, FaultStatusFromTheDriveError)
{
    connect();
    // 0x0300 shows a code without a status of its own: it becomes PFE_UNKNOWN and still counts as
    // a detected fault, as does 0xFFFF. Of these rows only 0x0000 reports none.
    const struct {
        uint16_t error;
        int status;
    } cases[] = {
        {0x0000, PFE_NONE},          {0x2F01, PFE_HIGH_THROTTLE},   {0x5300, PFE_POWER_CYCLE_NEEDED},
        {0x0300, PFE_UNKNOWN},       {0xFFFF, PFE_NO_COMMUNICATION},
    };
    for (const auto &c : cases) {
        set_passive(TXPT_ERROR, c.error);
        run_ms(1500);
        EXPECT_EQ(propel_Fault_Status(), c.status) << std::hex << c.error;
        EXPECT_EQ(propel_Fault_Is_Detected(), c.status != PFE_NONE ? 1 : 0);
    }
}

TEST_F(PropelFacade, LostLinkReadsNoCommunication)
{
    start_sim();
    // Silenced before traxo_Init, so the link never receives a first answer.
    sim->set_silent(true);
    traxo_Init();
    // Counts misses instead of assuming how long one takes.
    while (txi_Missed_Count() < 16) {
        run_ms(20, false);
    }
    EXPECT_EQ(propel_Fault_Status(), PFE_NO_COMMUNICATION);
}

// The limit is logged in permille with one decimal: 512 gives 500 and "50.0%", and 130 gives 130 *
// 1000 / 1023 = 127 and "12.7%".
TEST_F(PropelFacade, SpeedLimitChangesAreLogged)
{
    LogCapture log;
    connect();
    set_passive(TXPT_ANLG_SPEED_FLOAT, 512);
    run_ms(1500);
    EXPECT_TRUE(log.contains(LOG_INFO, "traxo throttle limiter set to 50.0%"));
    set_passive(TXPT_ANLG_SPEED_FLOAT, 1);
    run_ms(1500);
    EXPECT_TRUE(log.contains(LOG_INFO, "traxo throttle limiter set to 0.0%"));
    // Emptied so that the next check sees only lines written after the raw value goes from 1 to 0,
    // both of which are 0 permille.
    log.clear();
    set_passive(TXPT_ANLG_SPEED_FLOAT, 0); // still 0 permille: no new line
    run_ms(1500);
    EXPECT_TRUE(log.texts().empty());
    set_passive(TXPT_ANLG_SPEED_FLOAT, 130);
    run_ms(1500);
    EXPECT_TRUE(log.contains(LOG_INFO, "traxo throttle limiter set to 12.7%"));
}

// The wait is measured in whole seconds and must exceed four, so it ends about four to five
// seconds after the link sees the change. At 4.5 s the drive is still reported inactive; at 6.5 s
// even a change seen only after 1.5 s has waited long enough.
TEST_F(PropelFacade, DriveActiveIsDebouncedOverFourSeconds)
{
    connect();
    set_passive(TXPT_STATUS, 1);
    run_ms(1500);
    // The raw status has already arrived, so the 0 that follows comes from the debounce and not
    // from a late poll.
    ASSERT_EQ(txi_Status_Get(), 1);
    EXPECT_EQ(propel_Is_Active(), 0);
    run_ms(3000);
    EXPECT_EQ(propel_Is_Active(), 0);
    run_ms(2000);
    EXPECT_EQ(propel_Is_Active(), 1);

    // A drop shorter than the wait changes nothing.
    set_passive(TXPT_STATUS, 0);
    // Long enough for the link to see the 0 but too short to accept it; the return to 1 restarts
    // the wait, which then ends on the value already in force.
    run_ms(1500);
    set_passive(TXPT_STATUS, 1);
    run_ms(4500);
    EXPECT_EQ(propel_Is_Active(), 1);

    set_passive(TXPT_STATUS, 0);
    run_ms(7500);
    EXPECT_EQ(propel_Is_Active(), 0);
}

// Bit 0 is active, bit 5 means reverse and bit 7 is the breaker, so 0xA1 sets all three. 0x5E sets
// exactly the other five bits and must read like 0x00.
TEST_F(PropelFacade, ScrubControllerObjectsFromTheMirror)
{
    const struct {
        uint8_t status;
        int active, forward, breaker;
    } cases[] = {
        {0x00, 0, 1, 0}, {0x01, 1, 1, 0}, {0x20, 0, 0, 0}, {0x80, 0, 1, 1}, {0xA1, 1, 0, 1}, {0x5E, 0, 1, 0},
    };
    // With the scrub controller installed, the active flag is taken from the mirrored status at
    // once, without the link or its debounce.
    parameter_Set_ScrubController_Installed(true);
    for (const auto &c : cases) {
        canmgr_Object_Write_Local(PPI_ID_STATUS, &c.status);
        EXPECT_EQ(propel_Is_Active(), c.active) << int(c.status);
        EXPECT_EQ(propel_Direction_Is_Forward(), c.forward) << int(c.status);
        EXPECT_EQ(propel_Breaker_Is_Tripped(), c.breaker) << int(c.status);
    }
    uint8_t byte = 0xFF;
    canmgr_Object_Write_Local(PPI_ID_ENABLE, &byte);
    canmgr_Object_Write_Local(PPI_ID_INSTALLED, &byte);
    EXPECT_EQ(propel_Enable(), 1);
    EXPECT_EQ(ppi_Propel_Installed(), 1);
    // All bits but bit 0 are set, and the result is still 0: enable depends on that bit alone.
    byte = 0xFE;
    canmgr_Object_Write_Local(PPI_ID_ENABLE, &byte);
    EXPECT_EQ(propel_Enable(), 0);
}

} // namespace

namespace canlayer_test {
namespace {

// Objects that node 2 offers beyond its defaults; the scenario writes 0x30A0 and 0x30A2.
const char *const kPropelInterfaceEntries = R"(
    {"index": "0x30A0", "subindex": 1, "type": "u8", "value": 0},
    {"index": "0x30A1", "subindex": 1, "type": "u8", "value": 0},
    {"index": "0x30A2", "subindex": 1, "type": "u8", "value": 0})";

// The frames go to 0x602, the SDO request identifier of node 2. In 2F A0 30 01 01, 2F announces a
// one-byte expedited download, A0 30 is index 0x30A0 with the low byte first, then come subindex 1
// and the value 1.
TEST_F(CanLayer, PropelEnableAndInstalledReachTheScrubController)
{
    bring_up();
    start_node(2, kPropelInterfaceEntries);
    advance(5000);
    propel_Enable_Set(1);
    propel_Installed(1);
    // Waits for the transfers to finish, so both frames are there to be taken in the order of the
    // calls.
    ASSERT_TRUE(run_until([] { return sdomgr_Is_Idle() == 1; }));
    EXPECT_EQ(next_frame(0x602).substr(0, 27), "602 [8] 2F A0 30 01 01 00 0");
    EXPECT_EQ(next_frame(0x602).substr(0, 27), "602 [8] 2F A2 30 01 01 00 0");
    EXPECT_EQ(propel_Enable(), 1);
    propel_Enable_Set(0);
    ASSERT_TRUE(run_until([] { return sdomgr_Is_Idle() == 1; }));
    EXPECT_EQ(next_frame(0x602).substr(0, 27), "602 [8] 2F A0 30 01 00 00 0");
    EXPECT_EQ(txi_Request_Busy(0), 1); // supervision off
}

} // namespace
} // namespace canlayer_test
