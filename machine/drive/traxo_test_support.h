// Test fixture of the propel drive link and the modules above it: a fake board whose
// pseudo-terminal stands in for the drive's serial port, the drive simulator on its other side,
// the parameter store under the same board root, and the fake clock. Traxo_Task runs every 20 ms
// of fake time; a step that sent a frame waits (real time, bounded) for the simulator's answer.
#pragma once

#include "traxo.h"
#include "txi.h"

#include "clock.h"
#include "fakeboard.h"
#include "hw_devices.h"
#include "parameter_test_support.h"
#include "propelsim.h"

#include <memory>

class TraxoLink : public ParameterStoreTest {
protected:
    void SetUp() override
    {
        ParameterStoreTest::SetUp();
        fakeboard = std::make_unique<FakeBoard>(board.root());
        master = fakeboard->add_serial_port(HW_PROPEL_PORT);
        clock_Fake_Enable(1000000000000ull);
        init();
    }
    void TearDown() override
    {
        hw_UART_Close(HW_PROPEL_PORT);
        sim.reset();
        clock_Fake_Disable();
        ParameterStoreTest::TearDown();
    }

    // A drive that knows the passive tags.
    void start_sim()
    {
        sim = std::make_unique<PropelSim>(master);
        for (const txi_Passive_Tag_Def_t &def : txi_Passive_Tags) {
            sim->set_value(def.tag_class, def.tag, 0);
        }
    }

    // Runs Traxo_Task every 20 ms for the given time; with an answering drive each frame sent is
    // answered before the next step.
    void run_ms(int ms, bool answered = true)
    {
        for (int t = 0; t < ms; t += 20) {
            clock_Fake_Advance_ns(20000000ull);
            Traxo_Task();
            if (answered) {
                ASSERT_TRUE(txi_Wait_Reply(5000));
            }
        }
    }

    // Past the supervision window, with the drive answering: the link is Idle.
    void connect()
    {
        start_sim();
        traxo_Init();
        run_ms(10100);
        ASSERT_EQ(txi_Link_State(), TXI_IDLE);
    }

    std::unique_ptr<FakeBoard> fakeboard;
    int master = -1;
    std::unique_ptr<PropelSim> sim;
};

