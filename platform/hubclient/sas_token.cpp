/*
 * Builds the tokens: both token functions go through one helper that has the TPM sign the text,
 * then sets the fields around the signature.
 */
#include "sas_token.h"

#include "hub_topics.h"
#include "provauth.h"

namespace {

std::string signed_token(const std::string &resource, int64_t expiry, const std::string &key_name, bool hub)
{
    PROV_AUTH_HANDLE tpm = prov_auth_create();
    if (tpm == nullptr) {
        return "";
    }
    const std::string signed_text = sas_String_To_Sign(resource, expiry);
    const auto *data = reinterpret_cast<const unsigned char *>(signed_text.data());
    // The flag picks the signing key; a null signature skips the encoding and leaves the token
    // empty.
    BUFFER_HANDLE signature = hub ? prov_auth_sign_hub_data(tpm, data, signed_text.size())
                                  : prov_auth_sign_data(tpm, data, signed_text.size());
    STRING_HANDLE text = signature != nullptr ? Azure_Base64_Encode(signature) : nullptr;
    std::string token;
    if (text != nullptr) {
        // Base64 can hold '+', '/' and '=', hence the encoding; resource and expiry must match the
        // signed text.
        token = "SharedAccessSignature sr=" + hub_Url_Encode(resource) + "&sig=" + hub_Url_Encode(STRING_c_str(text)) +
                "&se=" + std::to_string(expiry) + (key_name.empty() ? "" : "&skn=" + hub_Url_Encode(key_name));
    }
    // Reached after a failed signature too, so either handle may be null here.
    STRING_delete(text);
    BUFFER_delete(signature);
    prov_auth_destroy(tpm);
    return token;
}

} // namespace

std::string sas_String_To_Sign(const std::string &resource, int64_t expiry)
{
    // For example, hub/devices/a and 1700000000 give hub%2Fdevices%2Fa, a line feed, then
    // 1700000000.
    return hub_Url_Encode(resource) + "\n" + std::to_string(expiry);
}

std::string sas_Token(const std::string &resource, int64_t expiry)
{
    return signed_token(resource, expiry, "", true);
}

std::string sas_Registration_Token(const std::string &resource, int64_t expiry, const std::string &key_name)
{
    return signed_token(resource, expiry, key_name, false);
}
