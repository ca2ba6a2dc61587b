// libFuzzer program: the firmware job's base64 decoder of package signatures takes any text and
// writes only inside its buffer (the sanitizers watch), ending it with the zero byte.
#include "device_fota.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class No_Time : public Current_Time_Iface {
public:
    std::string timestamp() override { return ""; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static No_Time time;
    static Device_FOTA fota(nullptr, nullptr, &time, nullptr, nullptr);
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<unsigned char> out;
    int decoded = -1;
    const int length = fota.base64_decode(text, out, decoded);
    if (length >= 0 && (out.size() != static_cast<size_t>(length) + 1 || out.back() != 0 || decoded > length)) {
        std::abort();
    }
    return 0;
}
