#include "machine.h"

#include <atomic>

namespace {

std::atomic<bool> functional_test_requested{false};

} // namespace

bool machine_Functional_Test_Mode_Enabled()
{
    return functional_test_requested.load();
}

void machine_Functional_Test_Mode_Enabled_Set(bool enabled)
{
    functional_test_requested.store(enabled);
}
