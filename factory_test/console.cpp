#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

void end_program(int status)
{
    std::cout.flush();
    std::exit(status);
}

std::string read_input_line()
{
    std::string line;
    if (!std::getline(std::cin, line)) {
        // Standard input is read through stdio: a read error shows there, not in the stream.
        bool failed = std::cin.bad() || std::ferror(stdin);
        end_program(failed ? 1 : 0);
    }
    return line;
}

long read_number(const std::string &prompt)
{
    for (;;) {
        std::cout << prompt << std::flush;
        std::string line = read_input_line();
        errno = 0;
        char *end = nullptr;
        long value = std::strtol(line.c_str(), &end, 10);
        if (end != line.c_str() && errno == 0) {
            return value;
        }
        std::cout << "Please enter a number\n";
    }
}
