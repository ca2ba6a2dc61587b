/*
 * Finds the module's devices by name, opens two sample buffers and an event descriptor, writes the
 * sensor configuration through attributes, and turns raw scans into scaled samples. The
 * descriptors and the last temperature are shared state: lsm6dsm_Init fills the descriptors, and
 * the read and event functions return 0 while theirs is negative. The attributes are written only
 * once all three descriptors are open. A read polls both buffers but goes ahead on the
 * accelerometer's readiness alone, and it stores the temperature only when the accelerometer read
 * succeeded.
 */
#include "lsm6dsm.h"

#include "hw_sysfs.h"
#include "log.h"
#include "parameter_accessors.h"

#include <cstdio>
#include <poll.h>

namespace {

constexpr const char *ACCEL_NAME = "lsm6dsm_accel";
constexpr const char *GYRO_NAME = "lsm6dsm_gyro";
constexpr const char *MOTION_NAME = "lsm6dsm_sign_motion";
constexpr const char *TEMPERATURE_NAME = "lsm6dsm_temperature";

// Negative means not open. lsm6dsm_Read_Samples tests accel_fd alone, as the sign that both
// buffers are open.
int accel_fd = -1;
int gyro_fd = -1;
int event_fd = -1;
float temperature = 0.0f;

// The values index the local devices array in lsm6dsm_Init, so they must stay 0 to 2 unless that
// array grows with them. The temperature device has no entry because no SETUP row writes to it.
enum Device { ACCEL, GYRO, MOTION };

// One attribute write. The text form exists for values an integer cannot carry, such as the scale
// "0.004785"; in such a row the value field is ignored.
struct Attribute_Row {
    Device device;
    const char *attribute;
    const char *text; // written as it is when set, else value with "%d"
    int value;
    const char *message;
};

// Steps 2 to 19 of the set-up, written in this order after the threshold.
constexpr Attribute_Row SETUP[] = {
    {ACCEL, "buffer/enable", nullptr, 0, "Unable To Set Accel Buffer disable"},
    {GYRO, "buffer/enable", nullptr, 0, "Unable To Set Gyro Buffer disable"},
    {MOTION, "buffer/enable", nullptr, 0, "Unable To Set Motion Buffer disable"},
    {ACCEL, "scan_elements/in_accel_x_en", nullptr, 1, "X-axis sample enable"},
    {ACCEL, "scan_elements/in_accel_y_en", nullptr, 1, "Y-axis sample enable"},
    {ACCEL, "scan_elements/in_accel_z_en", nullptr, 1, "Z-axis sample enable"},
    {ACCEL, "scan_elements/in_timestamp_en", nullptr, 1, "Error Enabling Accel Timestamp"},
    {GYRO, "scan_elements/in_anglvel_x_en", nullptr, 1, "X-axis sample enable"},
    {GYRO, "scan_elements/in_anglvel_y_en", nullptr, 1, "Y-axis sample enable"},
    {GYRO, "scan_elements/in_anglvel_z_en", nullptr, 1, "Z-axis sample enable"},
    {GYRO, "scan_elements/in_timestamp_en", nullptr, 1, "Error Enabling Gyro Timestamp"},
    {ACCEL, "sampling_frequency", nullptr, LSM6DSM_SAMPLE_RATE, "Unable To Set Accel Sampling frequency"},
    {GYRO, "sampling_frequency", nullptr, LSM6DSM_SAMPLE_RATE, "Unable To Set Gyro Sampling frequency"},
    {ACCEL, "buffer/length", nullptr, 416, "Unable To Set Accel Buffer length"},
    {GYRO, "buffer/length", nullptr, 416, "Unable To Set Gyro Buffer length"},
    {ACCEL, "in_accel_x_scale", "0.004785", 0, "Accelerometer range"},
    {ACCEL, "buffer/enable", nullptr, 1, "Unable To Set Accel Buffer Enable"},
    {GYRO, "buffer/enable", nullptr, 1, "Unable To Set Gyro Buffer Enable"},
};

void close_all()
{
    iio_Close(&accel_fd);
    iio_Close(&gyro_fd);
    iio_Close(&event_fd);
}

// Needs 16 readable bytes at scan: the axes lie at offsets 0, 2 and 4 and the timestamp at 8, so
// bytes 6 and 7 are skipped. With scale 0.5 a raw 10 becomes 5.0.
accel_Sample_t decode(const uint8_t *scan, float scale)
{
    return {static_cast<float>(iio_Le16(scan)) * scale, static_cast<float>(iio_Le16(scan + 2)) * scale,
            static_cast<float>(iio_Le16(scan + 4)) * scale, iio_Le64(scan + 8)};
}

} // namespace

int lsm6dsm_Init()
{
    close_all(); // a repeated set-up starts from fresh descriptors
    int devices[3];
    devices[ACCEL] = hw_IIO_Device_Find(ACCEL_NAME);
    devices[GYRO] = hw_IIO_Device_Find(GYRO_NAME);
    devices[MOTION] = hw_IIO_Device_Find(MOTION_NAME);
    int temperature_device = hw_IIO_Device_Find(TEMPERATURE_NAME);
    int32_t threshold = parameter_Get_ImpactDetectionThreshold();
    temperature = 0.0f;
    log_Syslog(LOG_INFO, "Initializing IMU");

    // Checked before anything is opened, so a missing device needs no clean-up. The order decides
    // which message is logged when several are missing, because the loop stops at the first.
    const struct {
        int device;
        const char *message;
    } required[] = {{devices[ACCEL], "no accelerometer found"},
                    {devices[GYRO], "no gyro found"},
                    {devices[MOTION], "no significant motion found"},
                    {temperature_device, "no temperature found"}};
    for (const auto &part : required) {
        if (part.device < 0) {
            log_Syslog(LOG_INFO, "%s", part.message);
            return -1;
        }
    }

    accel_fd = iio_Buffer_Open(devices[ACCEL]);
    if (accel_fd < 0) {
        log_Syslog(LOG_ERR, "could not open accelerometer buffer");
        return -1;
    }
    gyro_fd = iio_Buffer_Open(devices[GYRO]);
    if (gyro_fd < 0) {
        log_Syslog(LOG_ERR, "could not open gyro buffer");
        close_all();
        return -1;
    }
    // The event descriptor is obtained through the open accelerometer buffer, so this must follow
    // that open. A local variable keeps a failed result out of event_fd while close_all releases
    // both buffers.
    int new_event_fd = iio_Event_Fd_Open(accel_fd);
    if (new_event_fd < 0) {
        close_all();
        return -1;
    }
    event_fd = new_event_fd;

    // Scales the threshold to the register value and drops the fraction: 8192 gives 1 * 0.512 * 63
    // = 32.256, written as 32, and 1000 gives 3.94, written as 3. A threshold of 0 selects 63
    // instead of the least value.
    int value = threshold == 0 ? 63 : static_cast<int>(static_cast<float>(threshold) / 8192.0f * 0.512f * 63.0f);
    iio_Attribute_Write_Int(devices[ACCEL], "events/in_accel_mag_rising_value", value, "Set threshold");
    // Row order matters: the kernel refuses changes to scan elements and buffer length while a
    // buffer is enabled, so the disabling rows come first and the enabling rows last.
    for (const Attribute_Row &row : SETUP) {
        if (row.text != nullptr) {
            iio_Attribute_Write_Text(devices[row.device], row.attribute, row.text, row.message);
        } else {
            iio_Attribute_Write_Int(devices[row.device], row.attribute, row.value, row.message);
        }
    }
    log_Syslog(LOG_INFO, "IMU fully Initialized");
    return 0;
}

int lsm6dsm_Read_Samples(accel_Sample_t *accel, accel_Sample_t *gyro, int capacity)
{
    if (accel_fd < 0) {
        return 0;
    }
    int accel_events = iio_Poll_In(accel_fd);
    int gyro_events = iio_Poll_In(gyro_fd);
    // A failure on either descriptor ends the call before any scan is taken, so nothing waiting in
    // the other buffer is lost.
    if (accel_events < 0 || gyro_events < 0) {
        std::perror("could not poll accel\n");
        return 0;
    }
    int accel_device = hw_IIO_Device_Find(ACCEL_NAME);
    int temperature_device = hw_IIO_Device_Find(TEMPERATURE_NAME);
    // Read again on each call, so a scale changed after the set-up applies from the next read.
    float scale = iio_Attribute_Read_Float(accel_device, "in_accel_x_scale", 1.0f, "acceleration scale");
    int raw_temperature = iio_Attribute_Read_Int(temperature_device, "in_temp_raw", 0, "Error reading temperature");
    // With no accelerometer data waiting, the raw temperature just read is dropped and
    // lsm6dsm_Temperature keeps its earlier value.
    if ((accel_events & POLLIN) == 0) {
        return 0;
    }
    uint8_t accel_scans[IIO_READ_BYTES];
    uint8_t gyro_scans[IIO_READ_BYTES];
    int scans_a = iio_Read_Scans(accel_fd, accel_scans, capacity);
    if (scans_a < 0) {
        log_Syslog(LOG_DEBUG, "could not read buffer");
        return 0;
    }
    // Read on the accelerometer's poll result alone; an empty or failing gyroscope buffer gives
    // no gyroscope scans. Every accelerometer scan taken out of the kernel is handed on, however
    // many the gyroscope delivered: motion processing does not use the gyroscope, and a scan
    // that was read and not handed on would be lost for good.
    int scans_g = iio_Read_Scans(gyro_fd, gyro_scans, capacity);
    if (scans_g < 0) {
        scans_g = 0;
    }
    // The raw value counts 1/256 degree steps from 25 degrees, so 512 gives 512 / 256 + 25 = 27.
    temperature = static_cast<float>(raw_temperature) / 256.0f + 25.0f;
    int count = 0;
    for (; count < scans_a && count < capacity; ++count) {
        accel[count] = decode(accel_scans + static_cast<size_t>(count) * IIO_SCAN_BYTES, scale);
    }
    // The number of gyroscope samples is not returned. Entries of gyro past the scans read keep
    // whatever the caller had there.
    for (int j = 0; j < scans_g && j < capacity; ++j) {
        gyro[j] = decode(gyro_scans + static_cast<size_t>(j) * IIO_SCAN_BYTES, scale);
    }
    return count;
}

// Without a descriptor it returns 0 and leaves x, y and z as they were, so it may be called before
// the set-up.
int lsm6dsm_Check_Event(uint8_t *x, uint8_t *y, uint8_t *z)
{
    if (event_fd < 0) {
        log_Syslog(LOG_DEBUG, "Error, no event FD available");
        return 0;
    }
    return iio_Check_Event(event_fd, false, true, x, y, z);
}

float lsm6dsm_Temperature()
{
    return temperature;
}

void lsm6dsm_Deinit()
{
    close_all();
    temperature = 0.0f;
}
