// Test fixture of the operator inputs: the fake board with its key event device as a pipe that
// the test writes input event records into (the board's 16-byte layout), the fake clock, syslog
// capture, and a recorder of the input callbacks. The input manager is started on it as at
// start-up.
#pragma once

#include "inputs.h"

#include "bytes.h"
#include "clock.h"
#include "fakeboard.h"
#include "log.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace keypad_test {

// The key device as a pipe: open for writing by the test before the input manager opens it, so
// its open does not wait and its polls see data only when the test has written some.
class KeyPipe {
public:
    explicit KeyPipe(TempBoardRoot &root)
    {
        std::string path = root.path("/dev/input/event0");
        unlink(path.c_str());
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
    }
    ~KeyPipe() { close(fd_); }
    KeyPipe(const KeyPipe &) = delete;
    KeyPipe &operator=(const KeyPipe &) = delete;

    // One record: seconds, microseconds, type, code, value, little-endian.
    static std::vector<uint8_t> record(uint16_t type, uint16_t code, int32_t value)
    {
        std::vector<uint8_t> bytes(INPUTS_KEY_RECORD_SIZE);
        bytes_Put_U32_LE(&bytes[0], 1700000000u); // the records' own times are not used
        bytes_Put_U32_LE(&bytes[4], 250000u);
        bytes_Put_U16_LE(&bytes[8], type);
        bytes_Put_U16_LE(&bytes[10], code);
        bytes_Put_U32_LE(&bytes[12], static_cast<uint32_t>(value));
        return bytes;
    }

    void write_bytes(const std::vector<uint8_t> &bytes)
    {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // A key event followed by the synchronisation record, as the keypad driver sends it.
    void key(uint16_t code, int32_t value)
    {
        std::vector<uint8_t> bytes = record(1, code, value);
        std::vector<uint8_t> sync = record(0, 0, 0);
        bytes.insert(bytes.end(), sync.begin(), sync.end());
        write_bytes(bytes);
    }

private:
    int fd_ = -1;
};

// What the input callbacks were called with, in order: "active 9", "inactive 9 1500",
// "hold 9 1000".
inline std::vector<std::string> &calls()
{
    static std::vector<std::string> list;
    return list;
}

inline void record_active(int slot)
{
    calls().push_back("active " + std::to_string(slot));
}

inline void record_inactive(int slot, uint32_t ms)
{
    calls().push_back("inactive " + std::to_string(slot) + " " + std::to_string(ms));
}

inline void record_hold(int slot, uint32_t ms)
{
    calls().push_back("hold " + std::to_string(slot) + " " + std::to_string(ms));
}

enum : uint16_t {
    CODE_DOWN_PRESSURE = 23,
    CODE_SOLUTION = 24,
    CODE_PRESET_1 = 46,
    CODE_PRESET_2 = 35,
    CODE_DETERGENT = 49,
    CODE_QUIET = 36,
    CODE_IONYX = 18,
    CODE_PAD_CHANGE = 30,
    CODE_VACUUM = 33,
    CODE_ONE_STEP = 38,
};

class Keypad : public ::testing::Test {
protected:
    FakeBoard board;
    KeyPipe keys{board.root()};
    LogCapture log;

    void SetUp() override
    {
        clock_Fake_Enable(5000ull * 1000000000ull);
        calls().clear();
        inputs_Set_CAN_Table(nullptr);
        inputs_Set_Scan_Callback(nullptr);
        for (int slot = 0; slot < INPUTS_SLOT_COUNT; ++slot) {
            inputs_Configure(slot, 100, 0);
        }
        // The switches start inactive: the active-low lines high, the bail's (active high) low.
        for (int slot = IN_SW_1; slot <= IN_BAIL_SWITCH; ++slot) {
            const hw_GPIO_t *gpio = inputs_Slot_Config_Table[slot].gpio;
            board.set_gpio_value(gpio->base + gpio->offset, inputs_Slot_Config_Table[slot].polarity ? "0" : "1");
        }
        inputs_Init();
        run(); // the key device's first run finds nothing
        log.clear();
    }

    void TearDown() override
    {
        inputs_Set_CAN_Table(nullptr);
        inputs_Set_Scan_Callback(nullptr);
        clock_Fake_Disable();
    }

    static void advance_ms(uint64_t ms) { clock_Fake_Advance_ns(ms * 1000000ull); }

    // Runs the input task once.
    static void run() { Inputs_Task(); }

    // Log lines at a priority.
    std::vector<std::string> lines(int priority) const
    {
        std::vector<std::string> out;
        for (const LogRecord &record : log.records()) {
            if (record.priority == priority) {
                out.push_back(record.text);
            }
        }
        return out;
    }
};

} // namespace keypad_test
