#include "hooks.h"

#include <atomic>

namespace {

#define HOOK(name, result, parameters, arguments, none) std::atomic<hook_##name##_Fn_t> hook_##name##_fn{nullptr};
#include "hooks.def"
#undef HOOK

} // namespace

#define HOOK(name, result, parameters, arguments, none)                                                      \
    result hook_##name parameters                                                                            \
    {                                                                                                        \
        hook_##name##_Fn_t fn = hook_##name##_fn.load();                                                     \
        return fn ? fn arguments : none;                                                                     \
    }                                                                                                        \
    void hook_##name##_Register(hook_##name##_Fn_t fn) { hook_##name##_fn.store(fn); }
#include "hooks.def"
#undef HOOK

std::vector<std::string> hook_Unregistered()
{
    std::vector<std::string> names;
#define HOOK(name, result, parameters, arguments, none)                                                      \
    if (hook_##name##_fn.load() == nullptr) {                                                                \
        names.push_back(#name);                                                                              \
    }
#include "hooks.def"
#undef HOOK
    return names;
}
