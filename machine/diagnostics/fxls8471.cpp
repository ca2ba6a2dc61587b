/*
 * Sets up the accelerometer through its device attributes and turns buffered scans into scaled
 * samples and a temperature. The set-up opens the buffer, obtains the event descriptor from it and
 * only then writes attributes, so a failed open leaves the part's settings as they were. The two
 * descriptors and the last temperature are shared by the functions below without a lock. A
 * negative descriptor makes the sample read or the event check return 0, so both may be called
 * before a set-up.
 */
#include "fxls8471.h"

#include "hw_sysfs.h"
#include "log.h"
#include "parameter_accessors.h"

#include <cstdio>
#include <poll.h>

namespace {

constexpr const char *DEVICE_NAME = "fxls8471";

int buffer_fd = -1;
int event_fd = -1;
float temperature = 0.0f;

struct Attribute_Row {
    const char *attribute;
    int value;
    const char *message;
};

// Steps 5 to 13 of the set-up, written in this order.
constexpr Attribute_Row SCAN_SETUP[] = {
    {"buffer/enable", 0, "Buffer disable"},
    {"scan_elements/in_accel_x_en", 1, "X-axis sample enable"},
    {"scan_elements/in_accel_y_en", 1, "Y-axis sample enable"},
    {"scan_elements/in_accel_z_en", 1, "Z-axis sample enable"},
    {"in_temp_en", 1, "Temperature enable"},
    {"scan_elements/in_temp_en", 1, "Temperature sample enable"},
    {"scan_elements/in_timestamp_en", 1, "Timestamp sample enable"},
    {"in_accel_sampling_frequency", FXLS8471_SAMPLE_RATE, "Sampling frequency"},
    {"buffer/length", 400, "Buffer length"},
};

// High-pass cutoffs by the position of Telemetry/Accelerometer3dBFilter.
constexpr const char *HIGH_PASS[] = {"0", "0.25", "0.5", "1", "2"};

void close_all()
{
    iio_Close(&buffer_fd);
    iio_Close(&event_fd);
}

} // namespace

int32_t fxls8471_Decode_Axis(const uint8_t *word)
{
    // The cast to a signed 16-bit type has to come before the shift, so that the shift carries the
    // sign down. Bytes FF FC give -4, then -1; bytes 12 34 give 4660, then 1165. The two lowest
    // bits are dropped.
    int16_t raw = static_cast<int16_t>(static_cast<uint16_t>((word[0] << 8) | word[1]));
    return raw >> 2;
}

int fxls8471_Init()
{
    close_all(); // a repeated set-up starts from fresh descriptors
    int device = hw_IIO_Device_Find(DEVICE_NAME);
    int32_t threshold = parameter_Get_ImpactDetectionThreshold();
    temperature = 0.0f;

    buffer_fd = iio_Buffer_Open(device);
    event_fd = -1;
    if (buffer_fd < 0) {
        log_Syslog(LOG_ERR, "could not open accelerometer");
        return -1;
    }
    int new_event_fd = iio_Event_Fd_Open(buffer_fd);
    if (new_event_fd < 0) {
        close_all();
        return -1;
    }
    event_fd = new_event_fd;

    // Scales the threshold so that 8192 becomes 127, cutting off the fraction: 4096 gives 63.5 and
    // writes 63. Zero means no threshold: the value is then 127 and all three axis events are
    // switched off.
    int value = threshold == 0 ? 127 : static_cast<int>(static_cast<float>(threshold) / 8192.0f * 127.0f);
    int enable = threshold != 0 ? 1 : 0;
    iio_Attribute_Write_Int(device, "events/in_accel_mag_rising_value", value, "Set threshold");
    iio_Attribute_Write_Int(device, "events/in_accel_x_mag_rising_en", enable, "X-axis threshold");
    iio_Attribute_Write_Int(device, "events/in_accel_y_mag_rising_en", enable, "Y-axis threshold");
    iio_Attribute_Write_Int(device, "events/in_accel_z_mag_rising_en", enable, "Z-axis threshold");
    // The rows begin by disabling the buffer, because the kernel refuses changes to scan elements
    // and buffer length while it runs. The matching enable therefore has to stay the last write of
    // the set-up.
    for (const Attribute_Row &row : SCAN_SETUP) {
        iio_Attribute_Write_Int(device, row.attribute, row.value, row.message);
    }
    int32_t position = parameter_Get_Accelerometer3dBFilter();
    // A position outside 0 to 4 writes nothing, which leaves the part's present cutoff in place.
    if (position >= 0 && position < static_cast<int32_t>(sizeof HIGH_PASS / sizeof HIGH_PASS[0])) {
        iio_Attribute_Write_Text(device, "in_accel_filter_high_pass_3db_frequency", HIGH_PASS[position],
                                 "High pass filter");
    }
    iio_Attribute_Write_Text(device, "in_accel_scale", "0.009577", "Accelerometer range");
    iio_Attribute_Write_Int(device, "buffer/enable", 1, "Buffer enable");
    return 0;
}

int fxls8471_Read_Samples(accel_Sample_t *samples, int capacity)
{
    if (buffer_fd < 0) {
        return 0;
    }
    int events = iio_Poll_In(buffer_fd);
    if (events < 0) {
        std::perror("could not poll\n");
        return 0;
    }
    int device = hw_IIO_Device_Find(DEVICE_NAME);
    // Scales and offset are read again at each call, so a changed attribute counts from the next
    // read on.
    float scale = iio_Attribute_Read_Float(device, "in_accel_scale", 1.0f, "acceleration scale");
    float temp_scale = iio_Attribute_Read_Float(device, "in_temp_scale", 1.0f, "temperature scale");
    float temp_offset = iio_Attribute_Read_Float(device, "in_temp_offset", 0.0f, "temperature offset");
    if ((events & POLLIN) == 0) {
        return 0;
    }
    uint8_t scans[IIO_READ_BYTES];
    int count = iio_Read_Scans(buffer_fd, scans, capacity);
    if (count < 0) {
        log_Syslog(LOG_DEBUG, "could not read buffer");
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const uint8_t *scan = scans + static_cast<size_t>(i) * IIO_SCAN_BYTES;
        int8_t t = static_cast<int8_t>(scan[6]);
        // With a scale of 500, an offset of 8 and a byte of -6 this is -6 * 0.5 + 4 = 1 degree.
        // Each scan overwrites the value, so the last one of the batch stays.
        temperature = static_cast<float>(t) * (temp_scale / 1000.0f) + temp_offset / 2.0f;
        int64_t timestamp = iio_Le64(scan + 8);
        samples[i] = {static_cast<float>(fxls8471_Decode_Axis(scan)) * scale,
                      static_cast<float>(fxls8471_Decode_Axis(scan + 2)) * scale,
                      static_cast<float>(fxls8471_Decode_Axis(scan + 4)) * scale, timestamp};
    }
    return count;
}

int fxls8471_Check_Event(uint8_t *x, uint8_t *y, uint8_t *z)
{
    if (event_fd < 0) {
        return 0;
    }
    return iio_Check_Event(event_fd, true, false, x, y, z);
}

float fxls8471_Temperature()
{
    return temperature;
}

void fxls8471_Deinit()
{
    close_all();
    temperature = 0.0f;
}
