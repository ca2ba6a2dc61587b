// The factory tests of the colour display and its touch panel: a bar picture painted into the
// frame buffer for the operator to judge, and the touch-screen library's own test and calibration
// tools, which take the screen over until the operator ends them. All three switch the console's
// screen blanking off and the backlight on first.
//
// The touch tools run through the command runner with the TSLIB_ variables set in the tool's own
// environment (they stay set for later runs); their output is thrown away. Outcomes: the touch
// tests print "<name>=OK" when their tool ended with status 0; every test prints "<name>=FAILED:
// <reason>" (board_io.h) when the frame buffer, the backlight or its tool fails (console blanking
// and the cursor are cosmetic and not checked), and "<name>=FAILED: <tool>: no answer within 120 s"
// when the operator could not end the tool in that time (a dead panel takes no touches).
// Single-threaded; the touch tests block until their tool ends or is ended at that limit.
#pragma once

#include "menu.h"

// Sets the console's blanking interval to 0 minutes on /dev/tty1; nothing when it does not open.
void disable_console_blanking();

// Paints red, green and blue bands 266 columns wide (and a black strip of the last two columns)
// over the 800 x 480 frame buffer.
class MenuLcdTest : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// Runs ts_test until the operator touches its Quit button (at most 120 s).
class MenuTsTest : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// Runs ts_calibrate until it ends (at most 120 s).
class MenuTsCalibrate : public Menu {
public:
    using Menu::Menu;
    void run() override;
};
