// libFuzzer program over the device key the provisioning service hands over in its answer 401:
// the "authenticationKey" text's base64 decoding and the unpacking of the wrapped key's parts that
// the import does before it asks the TPM anything (no TPM here).
//
// Input: byte 0 even, the rest is the "authenticationKey" text; odd, the rest is the key's bytes
// as they come out of the decoding. Promises: a text that decodes is the one encoding of its bytes
// (the encoding of the bytes gives the text back), and bytes that hold every part still do with
// more bytes behind them (what may follow the parts is not read).
#include "fuzz_support.h"
#include "provauth.h"
#include "tpmkeys.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    fuzz_Board_Root();
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string key = rest;
    if (data[0] % 2 == 0) {
        if (rest.find('\0') != std::string::npos) {
            return 0; // the answer's reader hands the decoder no text with a NUL inside
        }
        BUFFER_HANDLE decoded = Azure_Base64_Decode(rest.c_str());
        if (decoded == nullptr) {
            return 0;
        }
        key.assign(reinterpret_cast<const char *>(BUFFER_u_char(decoded)), BUFFER_length(decoded));
        STRING_HANDLE again = Azure_Base64_Encode(decoded);
        fuzz_Check(again != nullptr && rest == STRING_c_str(again));
        STRING_delete(again);
        BUFFER_delete(decoded);
    }
    if (tpmkeys_Wrapped_Key_Whole(key)) {
        fuzz_Check(tpmkeys_Wrapped_Key_Whole(key + std::string(3, '\0')));
    }
    return 0;
}
