// Fake IIO motion sensors under the board root, for the tests of the motion sensor drivers and
// motion processing and for the replay tool.
//
// A FakeIioDevice lays out "/sys/bus/iio/devices/iio:deviceN/" with its name and the attribute
// folders the drivers write into (events/, buffer/, scan_elements/), and, for a device with a
// buffer, "/dev/iio:deviceN" as a FIFO that the test feeds with scans in the kernel's byte layout.
// The FIFO's writing end is held open by the fake, so the driver's non-blocking reads see data or
// nothing, never an end of file. FakeIioEvents stands in for the event-descriptor ioctl through the
// drivers' seam: each set-up gets a duplicate of a pipe's read end, and the test pushes 16-byte
// event records into the pipe.
//
// Use from one thread; BOARD_ROOT must already name the temporary root (TempBoardRoot).
#pragma once

#include <cstdint>
#include <string>

class FakeIioDevice {
public:
    FakeIioDevice(unsigned number, const std::string &name, bool has_buffer);
    ~FakeIioDevice();
    FakeIioDevice(const FakeIioDevice &) = delete;
    FakeIioDevice &operator=(const FakeIioDevice &) = delete;

    unsigned number() const { return number_; }
    // An attribute file of the device (relative to its sysfs folder); "" when missing.
    void set(const std::string &attribute, const std::string &value) const;
    std::string get(const std::string &attribute) const;
    bool has(const std::string &attribute) const;
    // Writes bytes into the buffer FIFO; false when they did not all fit.
    bool feed(const std::string &bytes) const;

private:
    std::string sysfs(const std::string &attribute) const;
    unsigned number_;
    int writer_ = -1;
};

// Scans and event records in the kernel's layouts.
// fxls8471: x, y, z 14-bit values (-8192..8191) in bits 15..2 of big-endian words, a signed
// temperature byte, an unused byte, a little-endian timestamp.
std::string fakeiio_Fxls8471_Scan(int x, int y, int z, int temperature, int64_t timestamp);
// lsm6dsm accelerometer and gyroscope: x, y, z signed 16-bit little-endian, two unused bytes, a
// little-endian timestamp.
std::string fakeiio_Lsm6dsm_Scan(int x, int y, int z, int64_t timestamp);
// An event record: the code (channel type, modifier, event type) and a timestamp.
std::string fakeiio_Event(int channel_type, int modifier, int event_type, int64_t timestamp);

class FakeIioEvents {
public:
    FakeIioEvents();  // installs itself in place of the ioctl
    ~FakeIioEvents(); // restores the ioctl
    FakeIioEvents(const FakeIioEvents &) = delete;
    FakeIioEvents &operator=(const FakeIioEvents &) = delete;

    // Queues bytes (normally one record) for the drivers' event descriptor.
    void push(const std::string &bytes) const;
    // Set-ups from now on fail as the ioctl does, with this errno (0: succeed again).
    void fail_with(int error);
    // Number of event descriptors handed out.
    int handed_out() const;
};
