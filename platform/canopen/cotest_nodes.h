// Nodes for the stack's own tests: a master and slaves with small dictionaries built by the
// simulator's dictionary builder, callbacks that write every event into one EventLog, and the
// fake clock. Included by the *_test.cpp files of this folder only.
#pragma once

#include "clock.h"
#include "conmt.h"
#include "conode.h"
#include "cosim.h"
#include "cotimer.h"
#include "testbus.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace cotest {

inline EventLog &events()
{
    static EventLog log;
    return log;
}

inline std::string id(conode_Node_t *node)
{
    return std::to_string(node->node_id);
}

inline std::string hex(uint32_t value, int width)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%0*X", width, value);
    return text;
}

// Set by a test: the master's pre-operational callback sets operational (as the board does).
inline bool &auto_start()
{
    static bool flag = false;
    return flag;
}

inline conode_Callbacks_t recording_callbacks()
{
    conode_Callbacks_t c{};
    c.on_initialisation = [](conode_Node_t *n) { events().add("init " + id(n)); };
    c.on_preoperational = [](conode_Node_t *n) {
        events().add("preop " + id(n));
        if (auto_start() && n->node_id == 1) {
            conmt_Set_State(n, CONMT_OPERATIONAL);
        }
    };
    c.on_operational = [](conode_Node_t *n) { events().add("op " + id(n)); };
    c.on_stopped = [](conode_Node_t *n) { events().add("stopped " + id(n)); };
    c.on_node_reset = [](conode_Node_t *n) { events().add("reset " + id(n)); };
    c.on_heartbeat_error = [](conode_Node_t *n, uint8_t node_id) {
        events().add("hb_error " + id(n) + ":" + std::to_string(node_id) + " recorded " +
                     std::to_string(conmt_Slave_State(n, node_id)));
    };
    c.on_sync = [](conode_Node_t *n) { events().add("sync " + id(n)); };
    c.on_emergency = [](conode_Node_t *n, uint8_t node_id, uint16_t code, uint8_t reg,
                        const uint8_t *m) {
        events().add("emcy " + id(n) + ":" + std::to_string(node_id) + " " + hex(code, 4) + " " +
                     hex(reg, 2) + " " + hex(m[0], 2) + hex(m[1], 2) + hex(m[2], 2) +
                     hex(m[3], 2) + hex(m[4], 2));
    };
    c.on_slave_bootup = [](conode_Node_t *n, uint8_t node_id) {
        events().add("bootup " + id(n) + ":" + std::to_string(node_id) + " recorded " +
                     std::to_string(conmt_Slave_State(n, node_id)));
    };
    c.on_slave_state_change = [](conode_Node_t *n, uint8_t node_id, int state) {
        events().add("state " + id(n) + ":" + std::to_string(node_id) + " " +
                     std::to_string(conmt_Slave_State(n, node_id)) + "->" + std::to_string(state));
        if (auto_start() && state == CONMT_PRE_OPERATIONAL) {
            conmt_Send_Command(n, node_id, CONMT_START); // what the board's layer does
        }
    };
    c.on_store = [](conode_Node_t *n, uint16_t index, uint8_t subindex) {
        events().add("store " + id(n) + ":" + hex(index, 4) + "/" + std::to_string(subindex));
    };
    return c;
}

// A node with a dictionary of its own, stopped (alarms cancelled) when it goes away.
struct TestNode {
    std::unique_ptr<cosim_Dict_t> dict;
    conode_Node_t node;

    explicit TestNode(const cosim_Config_t &config)
    {
        char error[200] = "";
        dict = cosim_Dict_Build(config, error, sizeof(error));
        EXPECT_TRUE(dict) << error;
        conode_Init(&node, &dict->dict, config.node_id);
        node.callbacks = recording_callbacks();
    }
    ~TestNode()
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        conode_Stop(&node);
    }
    void start()
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        conmt_Set_State(&node, CONMT_INITIALISATION);
    }
    void set_state(int state)
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        conmt_Set_State(&node, state);
    }
    uint32_t u32(uint16_t index, uint8_t subindex)
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        uint32_t value = 0;
        EXPECT_EQ(codict_Get_U32(node.dict, index, subindex, &value), 0);
        return value;
    }
    uint32_t write(uint16_t index, uint8_t subindex, const void *value, uint32_t size)
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        return conode_Write(&node, index, subindex, value, size, 0);
    }
    uint32_t write_u32(uint16_t index, uint8_t subindex, uint32_t value, uint32_t size)
    {
        return write(index, subindex, &value, size);
    }
};

// The master of these tests: node 1 with four heartbeat consumer entries, a heartbeat period, SDO
// clients to nodes 2 and 3 (no node 3 answers), and room for PDOs.
inline cosim_Config_t master_config(uint16_t heartbeat_ms = 0)
{
    cosim_Config_t c;
    c.node_id = 1;
    c.heartbeat_ms = heartbeat_ms;
    for (uint8_t k = 1; k <= 4; k++) {
        c.entries.push_back(cosim_Entry(0x1016, k, CODICT_UNSIGNED32, CODICT_RW, 0));
    }
    const uint8_t servers[] = {2, 3};
    for (uint8_t k = 0; k < 2; k++) {
        uint16_t index = static_cast<uint16_t>(0x1280 + k);
        c.entries.push_back(cosim_Entry(index, 1, CODICT_UNSIGNED32, CODICT_RW, 0x600u + servers[k]));
        c.entries.push_back(cosim_Entry(index, 2, CODICT_UNSIGNED32, CODICT_RW, 0x580u + servers[k]));
        c.entries.push_back(cosim_Entry(index, 3, CODICT_UNSIGNED8, CODICT_RW, servers[k]));
    }
    return c;
}

// A slave with values of 1, 4, 5 and 112 bytes, and entries that refuse reads or writes.
inline cosim_Config_t slave_config(uint8_t node_id, uint16_t heartbeat_ms = 0)
{
    cosim_Config_t c;
    c.node_id = node_id;
    c.heartbeat_ms = heartbeat_ms;
    c.entries = {
        cosim_Entry(0x2001, 0, CODICT_UNSIGNED8, CODICT_RW, 0x11),
        cosim_Entry(0x2004, 0, CODICT_UNSIGNED32, CODICT_RW, 0x44332211),
        cosim_String_Entry(0x2005, 0, CODICT_RW, 5, "fives"),
        cosim_String_Entry(0x2070, 0, CODICT_RW, 112, "a long text"),
        cosim_Entry(0x2100, 0, CODICT_UNSIGNED16, CODICT_RO, 0x1234),
        cosim_Entry(0x2101, 0, CODICT_UNSIGNED16, CODICT_WO, 0),
    };
    return c;
}

inline uint32_t map(uint16_t index, uint8_t subindex, uint8_t bits)
{
    return (uint32_t{index} << 16) | (uint32_t{subindex} << 8) | bits;
}

// The master with receive PDOs on 0x182 (as the board's first) and 0x20B (an 8-bit value into a
// 2-byte entry), and one event-driven transmit PDO on 0x381 (50 ms inhibit, 1000 ms event timer).
inline cosim_Config_t pdo_master_config()
{
    cosim_Config_t c = master_config();
    for (uint8_t sub : {1, 2, 3, 7, 14}) {
        c.entries.push_back(cosim_Entry(0x3001, sub, sub <= 2 ? CODICT_UNSIGNED8 : CODICT_UNSIGNED16,
                                        CODICT_RO, 0));
    }
    c.entries.push_back(cosim_Entry(0x3201, 10, CODICT_UNSIGNED16, CODICT_RO, 0xFFFF));
    c.entries.push_back(cosim_Entry(0x3201, 1, CODICT_UNSIGNED8, CODICT_RO, 0));
    c.entries.push_back(cosim_Entry(0x5006, 0, CODICT_UNSIGNED8, CODICT_WO, 1));
    c.entries.push_back(cosim_Entry(0x54F2, 1, CODICT_UNSIGNED8, CODICT_WO, 0));
    c.entries.push_back(cosim_String_Entry(0x2070, 0, CODICT_RO, 20, "unchanged"));
    cosim_Pdo_t rpdo1{0x182, 0, 0, 0, {map(0x3001, 2, 8), map(0x3001, 1, 8), map(0x3001, 3, 16),
                                       map(0x3001, 7, 16), map(0x3001, 14, 16)}};
    cosim_Pdo_t rpdo2{0x20B, 0, 0, 0, {map(0x3201, 1, 8), map(0x3201, 10, 8)}};
    c.rpdos = {rpdo1, rpdo2};
    cosim_Pdo_t tpdo{0x381, 255, 500, 1000, {map(0x5006, 0, 8), map(0x54F2, 1, 8)}};
    c.tpdos = {tpdo};
    return c;
}

// Fake clock from a fixed start; each test's nodes cancel their alarms when they go away.
class FakeClock {
public:
    FakeClock() { clock_Fake_Enable(1000ull * 1000000000ull); }
    ~FakeClock() { clock_Fake_Disable(); }
};

// Moves the fake clock on and runs what fell due, then delivers what that sent.
inline void advance_ms(LoopBus *bus, uint64_t ms)
{
    clock_Fake_Advance_ns(ms * 1000000ull);
    cotimer_Dispatch();
    if (bus != nullptr) {
        bus->pump();
    }
}

} // namespace cotest
