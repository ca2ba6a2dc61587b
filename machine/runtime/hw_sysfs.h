// Board I/O over sysfs: GPIO lines, the six low-side-driver outputs and their fault lines, the
// indicator LEDs (GPIO LEDs and membrane LED class devices), the board revision lines, the local
// switch inputs, the key input device and the lookup of IIO devices by name.
//
// Every operation opens, uses and closes its sysfs file (through the board root) on each call; only
// the key input device stays open, from hw_Inputs_Init for the life of the process. Failures are
// reported in the perror form ("text: system error") on the standard error stream, which the process
// turns into debug syslog lines, and the operation goes on or returns as documented. No locks: the
// LED calls come from LED_Task under the LED manager's mutex, the others from the main-thread tasks,
// Application_Task and the debug console; calls on different lines are independent.
#pragma once

#include <cstdint>
#include <poll.h>

// A GPIO line: the sysfs GPIO number is base + offset.
struct hw_GPIO_t {
    uint32_t base;
    uint32_t offset;
};

struct hw_LED_GPIO_t {
    const hw_GPIO_t *gpio; // nullptr: no GPIO
    uint8_t active_level;
};

enum { HW_LED_NAME_COUNT = 54 };

extern const hw_LED_GPIO_t hw_LED_GPIO_Table[6];
extern const char *const hw_LED_Name_Table[HW_LED_NAME_COUNT];

// The board's lines.
extern const hw_GPIO_t hw_GPIO_LSD_Enable;
extern const hw_GPIO_t hw_GPIO_LSD_Out[6];
extern const hw_GPIO_t hw_GPIO_LSD0_1_Fault;
extern const hw_GPIO_t hw_GPIO_LSD2_Fault;
extern const hw_GPIO_t hw_GPIO_LSD3_Fault;
extern const hw_GPIO_t hw_GPIO_LSD4_5_Fault;
extern const hw_GPIO_t hw_GPIO_Revision[3];
extern const hw_GPIO_t hw_GPIO_Board_Id;

// GPIO. A null descriptor stands for no line.
int hw_GPIO_Export(const hw_GPIO_t *gpio, int output);
int hw_GPIO_Set(const hw_GPIO_t *gpio, int value);
int hw_GPIO_Get(const hw_GPIO_t *gpio);

// Low-side drivers.
void hw_LSD_Init();
int hw_LSD0_On(int on);
int hw_LSD1_On(int on);
int hw_LSD2_On(int on);
int hw_LSD3_On(int on);
int hw_LSD4_On(int on);
int hw_LSD5_On(int on);
int hw_LSD0_1_Fault_Status();
int hw_LSD2_Fault_Status();
int hw_LSD3_Fault_Status();
int hw_LSD4_5_Fault_Status();
int hw_LSD_Enable(int enable);

// LEDs.
void hw_LED_GPIO_Init();
int hw_LED_Brightness_Set(unsigned slot, int percent);
void hw_LED_On(unsigned slot);
void hw_LED_Off(unsigned slot);
void hw_LED_Sysfs_Set(unsigned slot, int percent);
const char *hw_LED_Name(unsigned slot);

// Board revision 0..7 from GPIO 500 (bit 0), 501, 502.
int hw_Board_Revision();

// Inputs.
void hw_Inputs_Init();
void hw_Input_Devices_Open();
void hw_Input_Devices_Get(struct pollfd **devices, int *count);
int hw_Input_Read(int slot);

// The number N of the IIO device "iio:deviceN" whose name contains the text, -1 when none.
int hw_IIO_Device_Find(const char *text);
