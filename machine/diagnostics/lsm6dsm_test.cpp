/*
 * Runs the driver against fake IIO devices and a fake event descriptor supplied by the MotionTest
 * fixture. Each test lays out the four devices with add_lsm6dsm, calls lsm6dsm_Init, and then
 * inspects attributes, log records, open descriptors or decoded samples. Devices are addressed by
 * number: 1 accelerometer, 2 gyroscope, 3 significant motion, 4 temperature. The two sample arrays
 * are shared between tests and not cleared, so only entries written by the latest read may be
 * checked.
 */
#include "lsm6dsm.h"

#include "motion_test_support.h"

#include <cerrno>

namespace {

using Lsm6dsmTest = MotionTest;

// Larger than the capacity of 256 that the reads pass.
accel_Sample_t accel[300];
accel_Sample_t gyro[300];

// Builds consecutive scans whose x and timestamp both count up from first, so a sample's timestamp
// tells its place in the stream: scans(3, 1000) carries 1000, 1001 and 1002. x is a signed 16-bit
// field, and the highest value used here, 4000 + 299, fits.
std::string scans(int count, int first)
{
    std::string stream;
    for (int i = 0; i < count; ++i) {
        stream += fakeiio_Lsm6dsm_Scan(first + i, 0, 0, first + i);
    }
    return stream;
}

// Compares the values left at the end, not the order of writing. The accelerometer and gyroscope
// buffers are first written 0 and then 1, so only the later value shows, while the motion device
// keeps its 0.
TEST_F(Lsm6dsmTest, SetUpWritesTheAttributesOfEachDevice)
{
    add_lsm6dsm();
    ASSERT_EQ(lsm6dsm_Init(), 0);
    const struct {
        unsigned device;
        const char *attribute;
        const char *value;
    } expected[] = {
        {1, "events/in_accel_mag_rising_value", "32"}, // the default threshold, 8192 mg
        {1, "buffer/enable", "1"},
        {2, "buffer/enable", "1"},
        {3, "buffer/enable", "0"},
        {1, "scan_elements/in_accel_x_en", "1"},
        {1, "scan_elements/in_accel_y_en", "1"},
        {1, "scan_elements/in_accel_z_en", "1"},
        {1, "scan_elements/in_timestamp_en", "1"},
        {2, "scan_elements/in_anglvel_x_en", "1"},
        {2, "scan_elements/in_anglvel_y_en", "1"},
        {2, "scan_elements/in_anglvel_z_en", "1"},
        {2, "scan_elements/in_timestamp_en", "1"},
        {1, "sampling_frequency", "208"},
        {2, "sampling_frequency", "208"},
        {1, "buffer/length", "416"},
        {2, "buffer/length", "416"},
        {1, "in_accel_x_scale", "0.004785"},
    };
    for (const auto &row : expected) {
        EXPECT_EQ(device(row.device).get(row.attribute), row.value) << row.device << " " << row.attribute;
    }
    // The set-up only looks the temperature device up and writes nothing to it.
    EXPECT_FALSE(device(4).has("buffer/enable"));
    EXPECT_TRUE(log.contains(LOG_INFO, "Initializing IMU"));
    EXPECT_TRUE(log.contains(LOG_INFO, "IMU fully Initialized"));
}

// The rows pin the truncation: 4096 gives 16.128 and 1000 gives 3.94, expected as 16 and 3.
// Calling lsm6dsm_Init once per row also runs the set-up repeatedly over descriptors that are
// already open.
TEST_F(Lsm6dsmTest, ThresholdRows)
{
    const struct {
        int32_t threshold;
        const char *value;
    } rows[] = {{0, "63"}, {8192, "32"}, {4096, "16"}, {1000, "3"}};
    add_lsm6dsm();
    for (const auto &row : rows) {
        ASSERT_EQ(parameter_Set_ImpactDetectionThreshold(row.threshold), PARAMETER_OK);
        ASSERT_EQ(lsm6dsm_Init(), 0);
        EXPECT_EQ(device(1).get("events/in_accel_mag_rising_value"), row.value) << row.threshold;
    }
}

TEST_F(Lsm6dsmTest, EachMissingDeviceFailsWithItsMessage)
{
    const struct {
        const char *missing;
        const char *message;
    } rows[] = {{"lsm6dsm_accel", "no accelerometer found"},
                {"lsm6dsm_gyro", "no gyro found"},
                {"lsm6dsm_sign_motion", "no significant motion found"},
                {"lsm6dsm_temperature", "no temperature found"}};
    add_lsm6dsm();
    unsigned number = 1; // the rows follow the devices iio:device1..4
    for (const auto &row : rows) {
        FakeIioDevice &missing = device(number++);
        // Renaming the device is enough to hide it, because the driver finds devices by their name
        // attribute.
        missing.set("name", "other\n");
        log.clear();
        EXPECT_EQ(lsm6dsm_Init(), -1) << row.missing;
        EXPECT_TRUE(log.contains(LOG_INFO, row.message)) << row.missing;
        EXPECT_FALSE(log.contains(LOG_INFO, "IMU fully Initialized"));
        // Restored before the next row; otherwise the earlier device in the check order would
        // still be missing and its message would be logged instead.
        missing.set("name", std::string(row.missing) + "\n");
    }
    // No event descriptor was asked for, since the device checks come before every open.
    EXPECT_EQ(events.handed_out(), 0);
}

TEST_F(Lsm6dsmTest, FailedSetUpClosesWhatItOpened)
{
    add_lsm6dsm();
    // Counted after the fakes are laid out, so descriptors they may hold are in both counts and
    // cancel out.
    int before = open_descriptors();

    // No gyroscope buffer device.
    ASSERT_EQ(unlink(board.path("/dev/iio:device2").c_str()), 0);
    // The accelerometer's node is still there, so its buffer is already open when the gyroscope
    // fails and has to be closed again.
    EXPECT_EQ(lsm6dsm_Init(), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "could not open gyro buffer"));
    EXPECT_EQ(open_descriptors(), before);

    // No accelerometer buffer device.
    ASSERT_EQ(unlink(board.path("/dev/iio:device1").c_str()), 0);
    // Both nodes are gone now, and the set-up stops at the accelerometer, the first it opens.
    EXPECT_EQ(lsm6dsm_Init(), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "could not open accelerometer buffer"));
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Lsm6dsmTest, NoEventSupportClosesBothBuffers)
{
    add_lsm6dsm();
    int before = open_descriptors();
    // Makes the last open fail, after both buffers were opened, which is the path with the most to
    // release.
    events.fail_with(ENODEV);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lsm6dsm_Init(), -1);
    // perror puts ": " after the text it is given, so the newline inside that text comes before
    // the colon.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ioctl failed\n: "), std::string::npos);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "this device does not support events\n"));
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Lsm6dsmTest, ScanDecodingScaleAndTemperature)
{
    FakeIioDevice &a = add_lsm6dsm();
    ASSERT_EQ(lsm6dsm_Init(), 0);
    // Set after lsm6dsm_Init, which writes its own scale. A scale of 1 lets the raw values be
    // compared directly.
    a.set("in_accel_x_scale", "1");
    device(4).set("in_temp_raw", "512");
    // Eight different timestamp bytes, so a wrong byte order or offset cannot give the expected
    // number.
    std::string scan = fakeiio_Lsm6dsm_Scan(0, 0, 0, 0x0102030405060708);
    const uint8_t words[] = {0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF}; // -32768, 32767, -1
    // Replaces only the first six bytes, the three axes; the timestamp further on stays as built.
    for (size_t i = 0; i < sizeof words; ++i) {
        scan[i] = static_cast<char>(words[i]);
    }
    ASSERT_TRUE(a.feed(scan));
    ASSERT_TRUE(device(2).feed(fakeiio_Lsm6dsm_Scan(300, -300, 2, 9)));
    ASSERT_EQ(lsm6dsm_Read_Samples(accel, gyro, 256), 1);
    EXPECT_EQ(accel[0].x, -32768.0f);
    EXPECT_EQ(accel[0].y, 32767.0f);
    EXPECT_EQ(accel[0].z, -1.0f);
    EXPECT_EQ(accel[0].timestamp, 0x0102030405060708);
    EXPECT_EQ(gyro[0].x, 300.0f); // with the accelerometer's scale
    EXPECT_EQ(gyro[0].y, -300.0f);
    EXPECT_EQ(gyro[0].timestamp, 9);
    EXPECT_FLOAT_EQ(lsm6dsm_Temperature(), 27.0f);

    // Changed without a new set-up, to show that the scale and temperature are read on each call:
    // 10 * 0.5 = 5, and a raw 0 is 25 degrees.
    a.set("in_accel_x_scale", "0.5");
    device(4).set("in_temp_raw", "0");
    ASSERT_TRUE(a.feed(fakeiio_Lsm6dsm_Scan(10, 0, 0, 1)));
    ASSERT_TRUE(device(2).feed(fakeiio_Lsm6dsm_Scan(0, 0, 0, 1)));
    ASSERT_EQ(lsm6dsm_Read_Samples(accel, gyro, 256), 1);
    EXPECT_EQ(accel[0].x, 5.0f);
    EXPECT_FLOAT_EQ(lsm6dsm_Temperature(), 25.0f);
}

// Successive reads after the buffers were fed: each read hands on every accelerometer scan it
// took out of the kernel, whatever the gyroscope delivered in the same read.
TEST_F(Lsm6dsmTest, ReadsByTheScansWaiting)
{
    // Each reads list ends in 0 to prove the buffer was drained. With 300 scans waiting and a
    // capacity of 256, the first read gives 256 and the second the remaining 44, ending at
    // timestamp 299.
    const struct {
        int accel_scans;
        int gyro_scans;
        std::vector<int> reads;
        int64_t last; // timestamp of the last sample of the last non-empty read
    } rows[] = {
        {10, 8, {10, 0}, 9},      // fewer gyroscope scans: no accelerometer scan is lost
        {5, 0, {5, 0}, 4},        // an empty gyroscope buffer: no wait, the samples still come
        {8, 10, {8, 0}, 7},
        {300, 300, {256, 44, 0}, 299},
        {300, 20, {256, 44, 0}, 299},
    };
    FakeIioDevice &a = add_lsm6dsm();
    ASSERT_EQ(lsm6dsm_Init(), 0);
    int64_t first = 0;
    for (const auto &row : rows) {
        ASSERT_TRUE(a.feed(scans(row.accel_scans, static_cast<int>(first))));
        ASSERT_TRUE(device(2).feed(scans(row.gyro_scans, static_cast<int>(first))));
        int64_t last = -1;
        for (int expected : row.reads) {
            int count = lsm6dsm_Read_Samples(accel, gyro, 256);
            EXPECT_EQ(count, expected) << row.accel_scans << "/" << row.gyro_scans;
            if (count > 0) {
                last = accel[count - 1].timestamp - first;
                // The returned count is the accelerometer's, so the gyroscope's last sample sits
                // at the same index only when both were fed equally.
                if (row.gyro_scans == row.accel_scans) {
                    EXPECT_EQ(gyro[count - 1].timestamp - first, last);
                }
            }
        }
        EXPECT_EQ(last, row.last) << row.accel_scans << "/" << row.gyro_scans;
        // Moves each row's timestamps to a new range, so a sample left over from an earlier row
        // would show as a wrong offset.
        first += 1000;
    }
}

TEST_F(Lsm6dsmTest, EventsOfAnyChannelAreTaken)
{
    add_lsm6dsm();
    uint8_t x = 0, y = 0, z = 0;
    // Called before the set-up on purpose, while no event descriptor exists.
    EXPECT_EQ(lsm6dsm_Check_Event(&x, &y, &z), 0);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Error, no event FD available"));
    ASSERT_EQ(lsm6dsm_Init(), 0);

    events.push(fakeiio_Event(9, 3, 1, 0)); // another channel type
    log.clear();
    EXPECT_EQ(lsm6dsm_Check_Event(&x, &y, &z), 1);
    EXPECT_EQ(z, 1);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Motion event!"));
    EXPECT_TRUE(log.contains(LOG_NOTICE, "z-axis acceleration exceeds threshold\n"));

    events.push(fakeiio_Event(3, 1, 0, 0)); // not a magnitude event
    // Cleared because the event before this one set z; the check on x then shows that this call
    // left it alone.
    x = y = z = 0;
    EXPECT_EQ(lsm6dsm_Check_Event(&x, &y, &z), 0);
    EXPECT_EQ(x, 0);

    // Four bytes are fewer than one event record, so this is a short read.
    events.push(std::string(4, '\1'));
    log.clear();
    EXPECT_EQ(lsm6dsm_Check_Event(&x, &y, &z), 0);
    // Compares the whole log, which also proves that no axis message was written for the broken
    // event.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Motion event!", "could not read event\n"}));
}

} // namespace
