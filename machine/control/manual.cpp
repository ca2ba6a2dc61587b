#include "manual.h"

#include <atomic>

namespace {

std::atomic<bool> manual_requested{false};

} // namespace

void manual_Mode_Request(bool requested)
{
    manual_requested.store(requested);
}

bool manual_Mode_Requested()
{
    return manual_requested.load();
}
