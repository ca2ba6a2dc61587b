// factory_test: the console menu that production uses to exercise the board's hardware. Started
// by hand, no arguments. Start-up takes the board over; then menus are shown until the operator
// quits (Q) or standard input ends.
#include "menu.h"
#include "startup.h"

int main()
{
    bool telemetry_board = start_up();
    std::unique_ptr<Menu> root = build_menu_tree(telemetry_board);
    Menu *current = root.get();
    for (;;) {
        current = show_menu(current);
    }
}
