// Propel direction control over the real input manager on the fake board: the bail switch on its
// GPIO line, operator presence and the forward and reverse buttons from a CAN input table of the
// test's own readers, the presses delivered by Inputs_Task to the callbacks propelctrl_Init
// registers; the throttle potentiometer behind a recording stand-in.
#include "propelctrl.h"

#include "fault.h"
#include "inputs.h"
#include "keypad_fixture.h"
#include "parameter.h"
#include "ppi.h"
#include "propel.h"

#include <syslog.h>

using namespace keypad_test;

namespace {

// The tests set these by hand; the readers below hand them to the input manager, so a new value
// counts only after the next inputs_run.
int presence = 0;
int forward_button = 0;
int reverse_button = 0;
int read_presence() { return presence; }
int read_forward() { return forward_button; }
int read_reverse() { return reverse_button; }
int read_none() { return 0; }

// Rows are matched by position: presence must stay in row 0, forward in row 2 and reverse in row
// 3. The remaining rows listed read 0, so no other CAN input can disturb a test.
const inputs_CAN_Row_t test_table[INPUTS_CAN_SLOTS] = {
    {read_presence, read_presence}, {read_none, read_none},       {read_forward, read_forward},
    {read_reverse, read_reverse},   {read_none, read_none},       {read_none, read_none},
    {read_none, read_none},         {read_none, read_none},       {read_none, read_none},
};

int pot_register = 127;
int pot_read(uint8_t) { return pot_register; }
// Keeps the last value written, so a later read returns it as a real register would. The tests
// check only whether the throttle output is on, not this value.
int pot_write(uint8_t, uint8_t value)
{
    pot_register = value;
    return 0;
}

// One row per step: inputs before the step, then the state, direction and throttle after it.
struct Step {
    const char *what;
    int presence, bail;
    char press; // 'F', 'R' or '-'
    int state, direction, throttle;
};

class PropelCtrl : public Keypad {
protected:
    // The order matters: the data directory must exist before the parameter store opens, and the
    // inputs must be configured before the first pass. Faults and propel state outlive a single
    // test within the process, so both are cleared here.
    void SetUp() override
    {
        Keypad::SetUp();
        make_dirs(board.root().path("/mnt/data"));
        ASSERT_EQ(parameter_Init(), 0);
        presence = forward_button = reverse_button = 0;
        ppi_I2C_Set(pot_read, pot_write);
        inputs_Configure(IN_BAIL_SWITCH, 10, 0);
        for (int slot : {IN_OPERATOR_PRESENCE, IN_PROPEL_FORWARD, IN_PROPEL_REVERSE}) {
            inputs_Configure(slot, 10, 1);
        }
        inputs_Set_CAN_Table(test_table);
        fault_Reset();
        propelctrl_Reset();
        propelctrl_Init();
        // One pass before the test body, so the first step starts from inputs already sampled with
        // nobody present.
        inputs_run();
    }
    void TearDown() override
    {
        fault_Reset();
        ppi_I2C_Set(nullptr, nullptr);
        parameter_Deinit();
        Keypad::TearDown();
    }

    // Moves the fake clock before the pass, so the input manager sees 10 ms gone by since the last
    // one.
    void inputs_run()
    {
        advance_ms(10);
        run();
    }

    // The line number is the chip's base plus the offset within it. A pulled switch writes "0",
    // and the pass that follows also picks up a presence value set just before the call.
    void set_bail(int pulled)
    {
        const hw_GPIO_t *gpio = inputs_Slot_Config_Table[IN_BAIL_SWITCH].gpio;
        board.set_gpio_value(gpio->base + gpio->offset, pulled ? "0" : "1"); // active low
        inputs_run();
    }

    // Needs two passes: the first sees the button down, the second sees it up again. Without the
    // second, the next press of the same button would show no change.
    void press(int *button)
    {
        *button = 1;
        inputs_run();
        *button = 0;
        inputs_run();
    }

    // Runs one task turn per row, after all input passes of that row. A row without a press takes
    // one pass, or 10 ms; a row with a press takes three, or 30 ms.
    void run_steps(const Step *steps, size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            const Step &s = steps[i];
            presence = s.presence;
            set_bail(s.bail);
            if (s.press == 'F') {
                press(&forward_button);
            } else if (s.press == 'R') {
                press(&reverse_button);
            }
            PropelCtrl_Task();
            // The row index and its text are printed on a mismatch, because several rows share the
            // same expected values.
            EXPECT_EQ(propelctrl_State(), s.state) << i << " " << s.what;
            EXPECT_EQ(propelctrl_Direction(), s.direction) << i << " " << s.what;
            EXPECT_EQ(ppi_Throttle_Output_Is_On(), s.throttle) << i << " " << s.what;
        }
    }

    int log_count(const std::string &text)
    {
        int count = 0;
        for (const auto &line : log.texts()) {
            count += line == text;
        }
        return count;
    }
};

// Direction and throttle can trail the state by one turn. When the operator leaves, the state is
// idle at once, but direction stays reverse and throttle stays 1 until the next row. Reverse
// pressed while driving likewise spends one turn in neutral with direction still forward.
TEST_F(PropelCtrl, ForwardThenReverseThroughNeutral)
{
    const Step steps[] = {
        {"start-up", 0, 0, '-', PSM_IDLE, PROPEL_DIRECTION_NONE, 0},
        {"nobody there", 0, 0, '-', PSM_IDLE, PROPEL_DIRECTION_NONE, 0},
        {"operator sits", 1, 0, '-', PSM_OPERATOR, PROPEL_DIRECTION_SELECT, 0},
        {"bail before a button", 1, 1, '-', PSM_OPERATOR, PROPEL_DIRECTION_ALERT, 0},
        {"button with the bail held", 1, 1, 'F', PSM_OPERATOR, PROPEL_DIRECTION_ALERT, 0},
        {"bail released", 1, 0, '-', PSM_OPERATOR, PROPEL_DIRECTION_SELECT, 0},
        {"forward", 1, 0, 'F', PSM_NEUTRAL, PROPEL_DIRECTION_FORWARD, 0},
        {"bail pulled", 1, 1, '-', PSM_FORWARD, PROPEL_DIRECTION_FORWARD, 1},
        {"driving", 1, 1, '-', PSM_FORWARD, PROPEL_DIRECTION_FORWARD, 1},
        {"bail released", 1, 0, '-', PSM_NEUTRAL, PROPEL_DIRECTION_FORWARD, 1},
        {"forward again", 1, 0, 'F', PSM_NEUTRAL, PROPEL_DIRECTION_FORWARD, 1},
        {"bail pulled", 1, 1, '-', PSM_FORWARD, PROPEL_DIRECTION_FORWARD, 1},
        {"reverse while driving", 1, 1, 'R', PSM_NEUTRAL, PROPEL_DIRECTION_FORWARD, 1},
        {"reverse taken", 1, 1, '-', PSM_REVERSE, PROPEL_DIRECTION_REVERSE, 1},
        {"operator leaves", 0, 1, '-', PSM_IDLE, PROPEL_DIRECTION_REVERSE, 1},
        {"idle", 0, 1, '-', PSM_IDLE, PROPEL_DIRECTION_NONE, 0},
    };
    run_steps(steps, sizeof steps / sizeof steps[0]);
    // Forward is pressed twice while it can be taken, yet logged once: choosing the direction
    // already set logs nothing.
    EXPECT_EQ(log_count("propel direction set to forward"), 1);
    EXPECT_EQ(log_count("propel direction set to reverse"), 1);
}

TEST_F(PropelCtrl, SuspendAndOperatorCycle)
{
    const Step to_operator[] = {
        {"start-up", 1, 0, '-', PSM_IDLE, PROPEL_DIRECTION_NONE, 0},
        {"operator", 1, 0, '-', PSM_OPERATOR, PROPEL_DIRECTION_SELECT, 0},
    };
    run_steps(to_operator, 2);
    // The call takes effect in the next task turn. The first row after it is already suspended but
    // still shows the select direction, which is cleared one turn later.
    propelctrl_Suspend(1);
    const Step suspended[] = {
        {"suspended", 1, 0, '-', PSM_SUSPEND, PROPEL_DIRECTION_SELECT, 0},
        {"stays", 1, 0, '-', PSM_SUSPEND, PROPEL_DIRECTION_NONE, 0},
    };
    run_steps(suspended, 2);
    propelctrl_Operator_Cycle_Request();
    propelctrl_Suspend(0);
    // Checked before any task turn, so the pending cycle request alone must make the operator not
    // ready.
    EXPECT_EQ(propelctrl_Operator_Ready(), 0);
    // The forward press made while still seated must be dropped. If it were kept, the last row
    // would show neutral and forward instead of operator and select.
    const Step cycle[] = {
        {"released", 1, 0, '-', PSM_IDLE, PROPEL_DIRECTION_NONE, 0},
        {"must leave first", 1, 0, '-', PSM_OPERATOR_CYCLE, PROPEL_DIRECTION_NONE, 0},
        {"still seated", 1, 0, 'F', PSM_OPERATOR_CYCLE, PROPEL_DIRECTION_NONE, 0},
        {"leaves", 0, 0, '-', PSM_IDLE, PROPEL_DIRECTION_NONE, 0},
        {"back", 1, 0, '-', PSM_OPERATOR, PROPEL_DIRECTION_SELECT, 0},
        {"no stale press", 1, 0, '-', PSM_OPERATOR, PROPEL_DIRECTION_SELECT, 0},
    };
    run_steps(cycle, sizeof cycle / sizeof cycle[0]);
    EXPECT_EQ(propelctrl_Operator_Ready(), 1);
}

TEST_F(PropelCtrl, DriveFaultsStopActiveWithoutChangingTheState)
{
    const Step drive[] = {
        {"start-up", 1, 0, '-', PSM_IDLE, PROPEL_DIRECTION_NONE, 0},
        {"operator", 1, 0, '-', PSM_OPERATOR, PROPEL_DIRECTION_SELECT, 0},
        {"reverse", 1, 0, 'R', PSM_NEUTRAL, PROPEL_DIRECTION_REVERSE, 0},
        {"bail", 1, 1, '-', PSM_REVERSE, PROPEL_DIRECTION_REVERSE, 1},
    };
    run_steps(drive, sizeof drive / sizeof drive[0]);
    EXPECT_EQ(propelctrl_Active(), 1);
    // Each code is set alone, since the reset at the end of the loop clears it before the next
    // one.
    for (int code : {0x0910, 0x0907, 0x0902, 0x0916}) {
        ASSERT_EQ(fault_Set(code), 1);
        EXPECT_EQ(propelctrl_Drive_Fault(), 1) << std::hex << code;
        EXPECT_EQ(propelctrl_Active(), 0) << std::hex << code;
        PropelCtrl_Task();
        // Still reverse after a task turn with the fault set, so it is the fault and not a state
        // change that makes active 0.
        EXPECT_EQ(propelctrl_State(), PSM_REVERSE);
        fault_Reset();
    }
    // With the last fault cleared, active returns without a new button press, because the state
    // was kept throughout.
    EXPECT_EQ(propelctrl_Active(), 1);
}

} // namespace
