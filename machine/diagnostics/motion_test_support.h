// Fixture of the motion sensor and motion processing tests: the event log's fixture (temporary
// board root with the parameter store, fake clock at 1000 s, log capture) plus the histograms, the
// Telemetry option installed, the fake event descriptor in place of the ioctl, and fake IIO
// devices laid out on demand (the ADC stays iio:device0, as on the board).
#pragma once

#include "accel.h"
#include "event_test_support.h"
#include "fakeiio.h"
#include "histomgr.h"

#include <dirent.h>
#include <memory>
#include <vector>

class MotionTest : public EventStoreTest {
protected:
    void SetUp() override
    {
        EventStoreTest::SetUp();
        ASSERT_EQ(parameter_Set_Telemetry_Installed(true), PARAMETER_OK);
        histomgr_Load();
        event_Store_Load();
        add(0, "TI-am335x-adc", false);
    }

    void TearDown() override
    {
        accel_Deinit();
        histomgr_Unload();
        EventStoreTest::TearDown();
    }

    FakeIioDevice &add(unsigned number, const char *name, bool has_buffer)
    {
        devices.push_back(std::make_unique<FakeIioDevice>(number, name, has_buffer));
        return *devices.back();
    }

    // The accelerometer as iio:device1, its temperature read as the scan's byte in degrees.
    FakeIioDevice &add_fxls8471()
    {
        FakeIioDevice &device = add(1, "fxls8471", true);
        device.set("in_temp_scale", "1000");
        device.set("in_temp_offset", "0");
        return device;
    }

    // The inertial module's four devices as iio:device1..4; returns the accelerometer.
    FakeIioDevice &add_lsm6dsm()
    {
        FakeIioDevice &accel = add(1, "lsm6dsm_accel", true);
        add(2, "lsm6dsm_gyro", true);
        add(3, "lsm6dsm_sign_motion", false);
        add(4, "lsm6dsm_temperature", false).set("in_temp_raw", "0");
        return accel;
    }
    FakeIioDevice &device(unsigned number) { return *devices.at(number); }

    // Descriptors open in this process.
    static int open_descriptors()
    {
        int count = 0;
        DIR *dir = opendir("/proc/self/fd");
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
        return count;
    }

    // The values an increment put into the histograms, in order, from its debug lines.
    std::vector<int> binned(const std::string &increment) const
    {
        std::vector<int> values;
        std::string prefix = increment + ": binned ";
        for (const LogRecord &record : log.records()) {
            if (record.priority == LOG_DEBUG && record.text.rfind(prefix, 0) == 0) {
                values.push_back(std::stoi(record.text.substr(prefix.size())));
            }
        }
        return values;
    }

    FakeIioEvents events;
    std::vector<std::unique_ptr<FakeIioDevice>> devices;
};
