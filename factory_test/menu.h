// The menu of the factory test tool: its node class, the show-and-select step and the tree.
//
// Every node of the tree is a Menu: a title, the node's children in the order they were added and
// the parent that holds it (none for the root). A node's action, run, runs every time the node is
// shown; a submenu's action does nothing, a hardware test's action is the test (one class per
// test, in the tests' own files). show_menu clears the screen ("clear: no answer within 10 s" when
// the clear tool hangs), shows a node with its action's
// output and its list of choices, reads the operator's choice from standard input and gives back
// the node to show next. Q (at any prompt, or the "Q" entry) ends the program with status 0.
//
// The tree is built once by build_menu_tree at start-up and lives until the process ends.
// Single-threaded.
#pragma once

#include <memory>
#include <string>
#include <vector>

class Menu {
public:
    explicit Menu(const std::string &name);
    virtual ~Menu();
    Menu(const Menu &) = delete;
    Menu &operator=(const Menu &) = delete;

    // The node's action, run every time the node is shown.
    virtual void run() = 0;

    // Takes the child over, makes this node its parent and appends it to the children.
    void add(std::unique_ptr<Menu> child);

    std::string name;
    std::vector<std::unique_ptr<Menu>> children;
    Menu *parent = nullptr;
};

// A submenu: its action does nothing.
class MenuItem : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// The "Q" entry: ends the program with status 0.
class MenuQuit : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// What an operator's line asks for: a number when the line starts with digits (white space before
// them skipped, anything after them ignored), else the line's first character that is not white
// space; nothing for an empty or blank line.
struct Choice {
    enum Kind { NOTHING, NUMBER, CHARACTER } kind = NOTHING;
    unsigned long number = 0; // saturated at the largest value
    char character = 0;
};
Choice parse_choice(const std::string &line);

// Shows the node, reads the choice and returns the node to show next: the node itself (after
// "No such menu"), its parent (B), the root (M) or one of its children. Does not return when the
// operator quits or the input ends.
Menu *show_menu(Menu *node);

// The whole tree under the root "Main Menu": 20 entries, four more when the telemetry board is
// fitted, and "Q" last.
std::unique_ptr<Menu> build_menu_tree(bool telemetry_board);
