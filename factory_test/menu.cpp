/*
 * Turns one line of operator input into a step through a tree of nodes. show_menu runs the node it
 * is given, prints its choices, reads lines until parse_choice finds something in one, and returns
 * a pointer into the tree for the caller to pass back in. No position is kept here between calls,
 * so the caller's loop holds it.
 */
#include "menu.h"

#include "board_io.h"
#include "cmdrun.h"
#include "console.h"

#include <cctype>
#include <climits>
#include <iostream>

Menu::Menu(const std::string &name) : name(name)
{
}

Menu::~Menu() = default;

void Menu::add(std::unique_ptr<Menu> child)
{
    // Set before the move, which leaves child null.
    child->parent = this;
    children.push_back(std::move(child));
}

void MenuItem::run()
{
}

void MenuQuit::run()
{
    end_program(0);
}

Choice parse_choice(const std::string &line)
{
    Choice choice;
    size_t at = 0;
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) {
        ++at;
    }
    if (at == line.size()) {
        return choice;
    }
    if (std::isdigit(static_cast<unsigned char>(line[at]))) {
        choice.kind = Choice::NUMBER;
        for (; at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])); ++at) {
            unsigned long digit = static_cast<unsigned long>(line[at] - '0');
            // The limit is tested before multiplying, as unsigned overflow would wrap to a small,
            // valid-looking number. Once saturated, further digits keep ULONG_MAX.
            if (choice.number > (ULONG_MAX - digit) / 10) {
                choice.number = ULONG_MAX;
            } else {
                choice.number = choice.number * 10 + digit;
            }
        }
        return choice;
    }
    choice.kind = Choice::CHARACTER;
    choice.character = line[at];
    return choice;
}

Menu *show_menu(Menu *node)
{
    // A terminal tool that hangs costs its limit: that is said, not passed over in silence.
    int cleared = run_command({"clear"});
    if (cleared == CMD_TIMED_OUT) {
        std::cout << command_failure("clear", cleared) << "\n";
    }
    std::cout << node->name << "\n";
    node->run();
    std::cout << "--------------------------------\n";
    for (size_t i = 0; i < node->children.size(); ++i) {
        std::cout << "  " << i + 1 << ") " << node->children[i]->name << "\n";
    }
    if (node->parent != nullptr) {
        std::cout << "  B) Go back to " << node->parent->name << "\n";
        std::cout << "  M) Go back to Main Menu\n";
    }

    Choice choice;
    while (choice.kind == Choice::NOTHING) {
        std::cout << "\nSelect option: \r\n#:" << std::flush;
        choice = parse_choice(read_input_line());
    }

    char c = choice.kind == Choice::CHARACTER ? choice.character : 0;
    if (c == 'Q' || c == 'q') {
        end_program(0);
    }
    if ((c == 'B' || c == 'b') && node->parent != nullptr) {
        return node->parent;
    }
    if ((c == 'M' || c == 'm') && node->parent != nullptr) {
        Menu *root = node;
        while (root->parent != nullptr) {
            root = root->parent;
        }
        return root;
    }
    unsigned long number = choice.kind == Choice::NUMBER ? choice.number : 0;
    // Zero stands for a typed 0 and for a character not handled above, such as B at the root;
    // refusing it also keeps number - 1 from wrapping.
    if (number == 0 || number > node->children.size()) {
        std::cout << "No such menu\n";
        return node;
    }
    return node->children[number - 1].get();
}
