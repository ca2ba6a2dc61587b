/*
 * Runs the accelerometer driver against a fake IIO device whose attributes are files and whose
 * scans and events are queued by the test. Each test adds the device, usually runs the set-up,
 * then feeds raw scans or pushes events and compares what the driver returns, logs or writes to
 * the attributes. Failure cases also count open descriptors, to show that an aborted set-up leaves
 * none behind. The set-up has to come before an attribute is overridden, since it writes
 * attributes itself.
 */
#include "fxls8471.h"

#include "motion_test_support.h"

#include <cerrno>

namespace {

using Fxls8471Test = MotionTest;

// Shared by the tests and larger than the biggest capacity they pass, 256, so no read can run past
// its end.
accel_Sample_t samples[300];

TEST_F(Fxls8471Test, SetUpWritesTheAttributes)
{
    FakeIioDevice &dev = add_fxls8471();
    ASSERT_EQ(parameter_Set_Accelerometer3dBFilter(2), PARAMETER_OK);
    ASSERT_EQ(fxls8471_Init(), 0);
    // These are the values left after the set-up. The buffer attribute is written twice, 0 and
    // later 1, so finding 1 here shows that the enable came after the disable.
    const std::pair<const char *, const char *> expected[] = {
        {"events/in_accel_mag_rising_value", "127"}, // the default threshold, 8192 mg
        {"events/in_accel_x_mag_rising_en", "1"},
        {"events/in_accel_y_mag_rising_en", "1"},
        {"events/in_accel_z_mag_rising_en", "1"},
        {"scan_elements/in_accel_x_en", "1"},
        {"scan_elements/in_accel_y_en", "1"},
        {"scan_elements/in_accel_z_en", "1"},
        {"in_temp_en", "1"},
        {"scan_elements/in_temp_en", "1"},
        {"scan_elements/in_timestamp_en", "1"},
        {"in_accel_sampling_frequency", "800"},
        {"buffer/length", "400"},
        {"in_accel_filter_high_pass_3db_frequency", "0.5"},
        {"in_accel_scale", "0.009577"},
        {"buffer/enable", "1"},
    };
    for (const auto &row : expected) {
        EXPECT_EQ(dev.get(row.first), row.second) << row.first;
    }
    EXPECT_EQ(events.handed_out(), 1);
}

TEST_F(Fxls8471Test, ThresholdAndHighPassRows)
{
    struct Row {
        int32_t threshold;
        int32_t filter;
        const char *value;
        const char *enable;
        const char *high_pass;
    } rows[] = {
        {0, 0, "127", "0", "0"},     // no threshold: events off
        {8192, 1, "127", "1", "0.25"},
        {4096, 3, "63", "1", "1"},   // 63.5 truncated
        {100, 4, "1", "1", "2"},     // 1.55 truncated
    };
    FakeIioDevice &dev = add_fxls8471();
    // The set-up is repeated on the same device for each row, so a value left by the row before
    // would show up as a mismatch.
    for (const Row &row : rows) {
        ASSERT_EQ(parameter_Set_ImpactDetectionThreshold(row.threshold), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_Accelerometer3dBFilter(row.filter), PARAMETER_OK);
        ASSERT_EQ(fxls8471_Init(), 0);
        EXPECT_EQ(dev.get("events/in_accel_mag_rising_value"), row.value) << row.threshold;
        EXPECT_EQ(dev.get("events/in_accel_z_mag_rising_en"), row.enable) << row.threshold;
        EXPECT_EQ(dev.get("in_accel_filter_high_pass_3db_frequency"), row.high_pass) << row.filter;
    }
}

TEST_F(Fxls8471Test, MissingDeviceFailsAtTheOpen)
{
    // A device is present but under another name, so the lookup by name has to reject it rather
    // than take whatever exists.
    add(1, "lsm6dsm_accel", true);
    EXPECT_EQ(fxls8471_Init(), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "could not open accelerometer"));
    // The event descriptor is requested from the open buffer, so none may be handed out when the
    // buffer could not be opened.
    EXPECT_EQ(events.handed_out(), 0);
    EXPECT_EQ(fxls8471_Read_Samples(samples, 256), 0);
}

TEST_F(Fxls8471Test, DeviceWithoutEventsFailsAndClosesItsBuffer)
{
    FakeIioDevice &dev = add_fxls8471();
    int before = open_descriptors();
    events.fail_with(ENODEV);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fxls8471_Init(), -1);
    std::string errors = testing::internal::GetCapturedStderr();
    // The newline sits before the colon because perror appends ": " and the cause to its prefix,
    // and this prefix itself ends in a newline.
    EXPECT_NE(errors.find("ioctl failed\n: No such device"), std::string::npos) << errors;
    EXPECT_TRUE(log.contains(LOG_DEBUG, "this device does not support events\n"));
    // The buffer was already open when the event request failed, so an equal count proves that it
    // was closed again.
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_FALSE(dev.has("buffer/enable")); // nothing written

    events.fail_with(EINVAL); // another error: no extra line
    log.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(fxls8471_Init(), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(log.contains(LOG_DEBUG, "this device does not support events\n"));
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Fxls8471Test, RepeatedSetUpKeepsOneSetOfDescriptors)
{
    add_fxls8471();
    ASSERT_EQ(fxls8471_Init(), 0);
    int after_first = open_descriptors();
    ASSERT_EQ(fxls8471_Init(), 0);
    // The second set-up closes the first pair before opening its own; without that the count would
    // grow at each call.
    EXPECT_EQ(open_descriptors(), after_first);
}

// Raw bytes of one axis word and the value they carry.
TEST_F(Fxls8471Test, ScanDecoding)
{
    struct Row {
        uint8_t high;
        uint8_t low;
        int32_t value;
    } rows[] = {
        {0x80, 0x00, -8192}, {0x7F, 0xFC, 8191}, {0xFF, 0xFF, -1}, {0x00, 0x03, 0},
        {0x00, 0x04, 1},     {0xFF, 0xFC, -1},   {0x12, 0x34, 0x1234 >> 2},
    };
    FakeIioDevice &dev = add_fxls8471();
    ASSERT_EQ(fxls8471_Init(), 0);
    // Must follow the set-up, which writes 0.009577 here. With a scale of 1 the samples equal the
    // decoded integers, which a float holds exactly, so plain equality works.
    dev.set("in_accel_scale", "1");
    std::string stream;
    for (const Row &row : rows) {
        // The row's word on x, its neighbours on y and z show the byte order of the fields.
        std::string scan = fakeiio_Fxls8471_Scan(0, 1, -2, -5, -123456789012345);
        scan[0] = static_cast<char>(row.high);
        scan[1] = static_cast<char>(row.low);
        stream += scan;
    }
    ASSERT_TRUE(dev.feed(stream));
    ASSERT_EQ(fxls8471_Read_Samples(samples, 256), static_cast<int>(sizeof rows / sizeof rows[0]));
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        EXPECT_EQ(samples[i].x, static_cast<float>(rows[i].value)) << i;
        EXPECT_EQ(samples[i].y, 1.0f);
        EXPECT_EQ(samples[i].z, -2.0f);
        // The value is negative and needs more than 32 bits, so a wrong byte order or a shortened
        // timestamp would be noticed.
        EXPECT_EQ(samples[i].timestamp, -123456789012345);
    }
}

TEST_F(Fxls8471Test, ScaleAndTemperatureFromTheAttributes)
{
    FakeIioDevice &dev = add_fxls8471();
    ASSERT_EQ(fxls8471_Init(), 0);
    EXPECT_EQ(fxls8471_Temperature(), 0.0f);
    dev.set("in_temp_scale", "500");
    dev.set("in_temp_offset", "8");
    ASSERT_TRUE(dev.feed(fakeiio_Fxls8471_Scan(1000, 0, -1000, 30, 1) + fakeiio_Fxls8471_Scan(0, 0, 0, -6, 2)));
    ASSERT_EQ(fxls8471_Read_Samples(samples, 256), 2);
    EXPECT_FLOAT_EQ(samples[0].x, 1000 * 0.009577f);
    EXPECT_FLOAT_EQ(samples[0].z, -1000 * 0.009577f);
    // A scale of 500 becomes 0.5 and an offset of 8 becomes 4, so the result is 1. The first
    // scan's byte of 30 would have given 19.
    EXPECT_FLOAT_EQ(fxls8471_Temperature(), -6 * 0.5f + 4.0f); // the last scan's value

    // Attributes that cannot be read fall back to scale 1, temperature scale 1 and offset 0.
    for (const char *attribute : {"in_accel_scale", "in_temp_scale", "in_temp_offset"}) {
        ASSERT_EQ(unlink(board.path("/sys/bus/iio/devices/iio:device1/" + std::string(attribute)).c_str()), 0);
    }
    ASSERT_TRUE(dev.feed(fakeiio_Fxls8471_Scan(-7, 0, 0, 100, 3)));
    testing::internal::CaptureStderr();
    ASSERT_EQ(fxls8471_Read_Samples(samples, 256), 1);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(samples[0].x, -7.0f);
    // With the fallbacks, the byte 100 gives 100 * (1 / 1000) + 0 = 0.1.
    EXPECT_FLOAT_EQ(fxls8471_Temperature(), 0.1f);
    for (const char *message : {"acceleration scale: ", "temperature scale: ", "temperature offset: "}) {
        EXPECT_NE(errors.find(message), std::string::npos) << message;
    }
}

TEST_F(Fxls8471Test, ReadsAreBoundedAndTheRestWaits)
{
    FakeIioDevice &dev = add_fxls8471();
    ASSERT_EQ(fxls8471_Init(), 0);
    std::string stream;
    // Each scan carries its index as timestamp, so the later checks can tell which scans a read
    // returned. The three reads take 0 to 255, 256 to 265 and 266 to 299.
    for (int i = 0; i < 300; ++i) {
        stream += fakeiio_Fxls8471_Scan(i, 0, 0, 0, i);
    }
    ASSERT_TRUE(dev.feed(stream));
    EXPECT_EQ(fxls8471_Read_Samples(samples, 256), 256);
    EXPECT_EQ(fxls8471_Read_Samples(samples, 10), 10); // a smaller capacity loses nothing
    EXPECT_EQ(samples[0].timestamp, 256);
    EXPECT_EQ(fxls8471_Read_Samples(samples, 256), 34);
    EXPECT_EQ(samples[33].timestamp, 299);
    EXPECT_EQ(fxls8471_Read_Samples(samples, 256), 0); // empty: no wait
}

TEST_F(Fxls8471Test, EventsByChannelAndModifier)
{
    struct Row {
        int channel;
        int modifier;
        int type;
        int result;
        uint8_t x, y, z;
        const char *line; // notice line, or null
    } rows[] = {
        {3, 1, 1, 1, 1, 0, 0, "x-axis acceleration exceeds threshold\n"},
        {3, 2, 1, 1, 0, 1, 0, "y-axis acceleration exceeds threshold\n"},
        {3, 3, 1, 1, 0, 0, 1, "z-axis acceleration exceeds threshold\n"},
        {3, 0, 1, 1, 0, 0, 0, "acceleration exceeds threshold\n"},
        {4, 1, 1, 0, 0, 0, 0, nullptr}, // another channel's magnitude event is ignored
        {3, 1, 2, 0, 0, 0, 0, nullptr}, // not a magnitude event
    };
    add_fxls8471();
    uint8_t x = 0, y = 0, z = 0;
    EXPECT_EQ(fxls8471_Check_Event(&x, &y, &z), 0); // before the set-up
    ASSERT_EQ(fxls8471_Init(), 0);
    // All events are queued up front, so each check below has to take exactly one; taking more
    // would shift the rows that follow.
    for (const Row &row : rows) {
        events.push(fakeiio_Event(row.channel, row.modifier, row.type, 5));
    }
    for (const Row &row : rows) {
        // The check only sets the flag of the event's axis, so a flag left from the row before
        // would otherwise stay at 1. The row with modifier 0 returns 1 yet sets no flag.
        x = y = z = 0;
        log.clear();
        EXPECT_EQ(fxls8471_Check_Event(&x, &y, &z), row.result) << row.channel << "/" << row.modifier;
        EXPECT_EQ(x, row.x);
        EXPECT_EQ(y, row.y);
        EXPECT_EQ(z, row.z);
        if (row.line != nullptr) {
            EXPECT_TRUE(log.contains(LOG_NOTICE, row.line));
        } else {
            EXPECT_TRUE(log.records().empty());
        }
    }
    EXPECT_EQ(fxls8471_Check_Event(&x, &y, &z), 0); // nothing queued

    // Eight bytes are half of the kernel's 16-byte event record, so this must count as a failed
    // read and not as an event.
    events.push(std::string(8, '\0')); // a short record
    EXPECT_EQ(fxls8471_Check_Event(&x, &y, &z), 0);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "could not read event\n"));
}

} // namespace
