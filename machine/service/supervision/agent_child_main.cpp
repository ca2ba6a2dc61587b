// Test program behind agent_child.h: a process whose command name is its file's (the tests copy it
// under the name they need into a board root). It blocks the notification signal and writes "r" on
// its standard output; then, for each byte read on its standard input, it writes the code of the
// oldest pending notification (an int in this machine's byte order, the signal taken) or -1 when
// none is pending, until its input ends.
#include "notifysig.h"

#include <csignal>
#include <ctime>
#include <unistd.h>

int main()
{
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, notifysig_Number());
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    char byte = 'r';
    if (write(STDOUT_FILENO, &byte, 1) != 1) {
        return 2;
    }
    while (read(STDIN_FILENO, &byte, 1) == 1) {
        int code = -1;
        struct timespec zero = {0, 0};
        siginfo_t info;
        if (sigtimedwait(&usr1, &info, &zero) == notifysig_Number()) {
            code = info.si_value.sival_int;
        }
        if (write(STDOUT_FILENO, &code, sizeof code) != static_cast<ssize_t>(sizeof code)) {
            return 2;
        }
    }
    return 0;
}
