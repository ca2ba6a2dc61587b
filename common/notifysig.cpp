#include "notifysig.h"

#include <csignal>

int notifysig_Number(void)
{
    return SIGRTMIN + 1;
}
