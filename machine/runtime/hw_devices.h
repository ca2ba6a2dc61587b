// Board devices: the ADC inputs, the USB composite gadget (HID channel and mass storage) through
// configfs, the serial ports with their shared reader thread, I2C register access to the throttle
// potentiometer, the LCD backlight and console blanking.
//
// Callers: the power module and battery watering (ADC and power sensing), the USB link, HID_Task and the firmware
// download over USB (gadget), the propel serial protocol (serial), the propel interface (I2C), the
// application's mode changes and the GUI screens (backlight), process start-up (console).
// Threads: the serial reader thread calls the receive callbacks on its own thread; it sleeps in one
// wait on its ports and an event descriptor that opening and closing a port signal. Everything else
// runs on its caller's thread. The serial slots are guarded by one mutex, never held during a
// callback; no other locks. Every path goes through the board root; the configfs mount
// goes through the command runner. Nothing is persisted.
#pragma once

#include <cstddef>
#include <cstdint>

struct hw_ADC_Channel_t {
    uint32_t channel;
    uint32_t gain; // voltage divider ratio x 1000
};

extern const hw_ADC_Channel_t hw_ADC_Battery;
extern const hw_ADC_Channel_t hw_ADC_Charger_Sense;

typedef void (*hw_UART_Callback_t)(const uint8_t *bytes, int count);

struct hw_UART_t {
    uint32_t port;      // /dev/ttyS<port>, 0 to 5
    uint32_t speed;     // 0: 9600, 1: 19200, 2: 115200
    uint32_t data_bits; // 1: 6, 2: 7, 3: 8, other: 5
    uint32_t parity;    // 1: odd, 2: even, other: none
    uint32_t stop_bits; // 2: two, other: one
    hw_UART_Callback_t callback;
    uint8_t vmin;
};

struct hw_I2C_Device_t {
    uint8_t bus;
    uint8_t address;
};

extern const hw_I2C_Device_t hw_I2C_Throttle;

enum { HW_HID_REPORT_SIZE = 64, HW_PROPEL_PORT = 4 };

// The USB vendor id written to the gadget (a build setting).
#ifndef HW_USB_VENDOR_ID
#define HW_USB_VENDOR_ID 0x1D6B
#endif

// ADC. hw_ADC_Read_mV returns 0 when the input cannot be read.
int hw_ADC_Init();
unsigned hw_ADC_Read_Raw(uint32_t channel);
unsigned hw_ADC_Read_mV(const hw_ADC_Channel_t *input);

// Power sensing (0.01 V), from the pack while it is online, else from the ADC inputs.
int hw_Power_Battery_Voltage();
int hw_Power_Charger_Voltage();
bool hw_Power_Keyswitch_Is_On();
bool hw_Power_Charger_Is_Connected();

// USB gadget.
int hw_USB_Gadget_Setup();
// Binds the gadget to the controller and opens the HID device, non-blocking.
int hw_USB_Gadget_Bind();
void hw_USB_Gadget_Unbind();
bool hw_USB_HID_Is_Open();
// The open HID device's descriptor for a wait on it, or -1.
int hw_USB_HID_Device();
bool hw_USB_HID_Poll();
int hw_USB_HID_Read(uint8_t *report);
// Writes one report: the bytes written, or -1 (no device, or no room within wait_ms: the host is
// not reading). Never waits longer than wait_ms.
int hw_USB_HID_Write(const uint8_t *report, int wait_ms);
void hw_USB_Connect_Check();
int hw_USB_Mass_Storage_File_Set(const char *path);

// Serial ports.
void hw_UART_Open(const hw_UART_t *config);
int hw_UART_Write(int port, const void *data, uint16_t count);
void hw_Propel_UART_Open(hw_UART_Callback_t callback);
int hw_Propel_UART_Write(const void *data, uint16_t count);
// Closes a port (its slot loses the callback).
void hw_UART_Close(int port);
// Times the serial reader thread has come back from its wait (bytes, an open or close), for tests.
uint64_t hw_UART_Reader_Passes();

// I2C. A failed read returns -1.
int hw_I2C_Register_Read(const hw_I2C_Device_t *device, uint8_t reg);
int hw_I2C_Register_Write(const hw_I2C_Device_t *device, uint8_t reg, uint8_t value);
void hw_I2C_Init();
int hw_I2C_Read(uint8_t reg);
int hw_I2C_Write(uint8_t reg, uint8_t value);

// Display.
void hw_Backlight_Power(int on);
void hw_Console_Blank_Disable();
