// Test fixture of propel direction control over the real input manager on the fake board: the
// bail switch on its GPIO line, operator presence and the forward and reverse buttons from a CAN
// input table of the test's own readers, the presses delivered by Inputs_Task to the callbacks
// propelctrl_Init registers; the throttle potentiometer behind a recording stand-in.
#pragma once

#include "propelctrl.h"

#include "fault.h"
#include "inputs.h"
#include "keypad_fixture.h"
#include "parameter.h"
#include "ppi.h"
#include "propel.h"

#include <string>

namespace propel_test {

using namespace keypad_test;


inline int presence = 0;
inline int forward_button = 0;
inline int reverse_button = 0;
inline int read_presence() { return presence; }
inline int read_forward() { return forward_button; }
inline int read_reverse() { return reverse_button; }
inline int read_none() { return 0; }

inline const inputs_CAN_Row_t test_table[INPUTS_CAN_SLOTS] = {
    {read_presence, read_presence}, {read_none, read_none},       {read_forward, read_forward},
    {read_reverse, read_reverse},   {read_none, read_none},       {read_none, read_none},
    {read_none, read_none},         {read_none, read_none},       {read_none, read_none},
};

inline int pot_register = 127;
inline int pot_read(uint8_t) { return pot_register; }
inline int pot_write(uint8_t, uint8_t value)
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
        inputs_run();
    }
    void TearDown() override
    {
        fault_Reset();
        ppi_I2C_Set(nullptr, nullptr);
        parameter_Deinit();
        Keypad::TearDown();
    }

    void inputs_run()
    {
        advance_ms(10);
        run();
    }

    void set_bail(int pulled)
    {
        const hw_GPIO_t *gpio = inputs_Slot_Config_Table[IN_BAIL_SWITCH].gpio;
        board.set_gpio_value(gpio->base + gpio->offset, pulled ? "0" : "1"); // active low
        inputs_run();
    }

    void press(int *button)
    {
        *button = 1;
        inputs_run();
        *button = 0;
        inputs_run();
    }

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

} // namespace propel_test
