// Test support of the console's commands over the recording CAN fake: a parameter store in a
// temporary board root, the fake board, the fake clock, and lines typed through the console
// channel's real receive hook, each run by one Monitor_Task pass; what the console printed is read
// back from the USB link's transmit ring as the service tool gets it.
#pragma once

#include "monitor.h"
#include "monitor_pages.h"
#include "monitor_power.h"
#include "monitor_service.h"
#include "monitor_start_state.h"

#include "usb.h"
#include "usb_console.h"
#include "usb_test_support.h"

#include "canfake.h"
#include "canmgr.h"
#include "clock.h"
#include "fakeboard.h"
#include "lion_pack_bms.h"
#include "machine.h"
#include "parameter_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace monitor_test {

// The CAN object id of an object of a node.
inline int id_of(uint16_t index, uint8_t subindex, uint8_t node)
{
    for (int id = 0; id < CANMGR_OBJECT_COUNT; id++) {
        const canmgr_Object_t &row = canmgr_Object_Table[id];
        if (row.index == index && row.subindex == subindex && row.node == node) {
            return id;
        }
    }
    ADD_FAILURE() << "no CAN object " << std::hex << index << "/" << int(subindex) << " of node " << int(node);
    return 0;
}

// The board's copy of an object, as the node's PDO or an upload leaves it (little-endian).
inline void set_id(int id, uint32_t value)
{
    canfake_Object_Set(id, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}
inline void set(uint16_t index, uint8_t subindex, uint8_t node, uint32_t value)
{
    set_id(id_of(index, subindex, node), value);
}

// Lines as the console prints them, each ended by "\r\n".
inline std::string lines(std::initializer_list<std::string> texts)
{
    std::string all;
    for (const std::string &text : texts) {
        all += text;
        all += "\r\n";
    }
    return all;
}

// Every recorded SDO download and NMT command, one line each: "3040/1@2: 01 B0 04 00", "NMT 0 129".
inline std::string describe(const std::vector<canfake_Op_t> &ops)
{
    std::string text;
    for (const canfake_Op_t &op : ops) {
        char line[64];
        if (op.kind == CANFAKE_NMT) {
            std::snprintf(line, sizeof line, "NMT %u %d\n", op.node, op.state);
            text += line;
            continue;
        }
        if (op.kind != CANFAKE_WRITE) {
            continue;
        }
        const canmgr_Object_t &row = canmgr_Object_Table[op.id];
        std::snprintf(line, sizeof line, "%04X/%u@%u:", row.index, row.subindex, row.node);
        text += line;
        for (uint8_t byte : op.bytes) {
            std::snprintf(line, sizeof line, " %02X", byte);
            text += line;
        }
        text += "\n";
    }
    return text;
}

class ConsoleOnFakeCan : public ParameterStoreTest {
protected:
    static constexpr uint64_t START_NS = 1000000000000ull;

    // The parameter file the store starts from.
    void start(const char *parameters)
    {
        ParameterStoreTest::SetUp();
        init(parameters);
        fake = std::make_unique<FakeBoard>(board.root());
        clock_Fake_Enable(START_NS);
        monitor_Start_State();
    }
    void TearDown() override
    {
        clock_Fake_Disable();
        fake.reset();
        ParameterStoreTest::TearDown();
    }

    // A command's answer: what the console printed after the typed line's "\r\n" and before the
    // prompt.
    static std::string between_echo_and_prompt(const std::string &text)
    {
        const std::string head = "\r\n";
        const std::string prompt = "\r\n>";
        if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + prompt.size() ||
            text.compare(text.size() - prompt.size(), prompt.size(), prompt) != 0) {
            ADD_FAILURE() << "not one answer and the prompt: " << text;
            return text;
        }
        return text.substr(head.size(), text.size() - head.size() - prompt.size());
    }

    // Everything the console sent since the last call.
    std::string sent()
    {
        std::string text;
        for (const Record &r : usb_test_Sent()) {
            text += UsbHost::console_text(r);
        }
        return text;
    }

    // Types the line, runs it: what the console printed between the line's "\r\n" and the prompt.
    std::string answer(const std::string &line)
    {
        const std::string typed = line + "\r";
        mon_Line_Receive(typed.data(), static_cast<uint16_t>(typed.size()));
        EXPECT_EQ(sent(), typed);
        EXPECT_EQ(mon_Task_Pass(), 1) << line;
        return between_echo_and_prompt(sent());
    }

    // As answer, for an answer longer than the link's transmit ring holds (32 records): while the
    // line runs, each wait of the console for room in the ring (on the fake clock) empties the ring,
    // as HID_Task empties it on the board meanwhile.
    std::string answer_long(const std::string &line)
    {
        const std::string typed = line + "\r";
        mon_Line_Receive(typed.data(), static_cast<uint16_t>(typed.size()));
        EXPECT_EQ(sent(), typed);
        drained().clear();
        clock_Fake_Sleep_Hook_Set(drain);
        EXPECT_EQ(mon_Task_Pass(), 1) << line;
        clock_Fake_Sleep_Hook_Set(nullptr);
        return between_echo_and_prompt(drained() + sent());
    }

    // What answer_long's waits took out of the ring.
    static std::string &drained()
    {
        static std::string text;
        return text;
    }
    static void drain()
    {
        for (const Record &r : usb_test_Sent()) {
            drained() += UsbHost::console_text(r);
        }
    }

    std::unique_ptr<FakeBoard> fake;
};

// One typed line, what the console answers and the CAN traffic it queued (describe()).
struct Row {
    const char *line;
    std::string answer;
    std::string traffic;
    bool long_answer = false; // more than the link's transmit ring holds: answer_long
};

} // namespace monitor_test
