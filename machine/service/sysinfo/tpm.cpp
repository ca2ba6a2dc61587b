#include "tpm.h"

#include "cmdrun.h"
#include "log.h"
#include "provauth.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The TPM driver's loading is stopped after this.
const int MODPROBE_LIMIT_MS = 10000;

char endorsement_key[TPM_ENDORSEMENT_KEY_MAX + 1];
char board_id[TPM_BOARD_ID_LENGTH + 1];
char registration_id[TPM_REGISTRATION_ID_MAX + 1];

// What the layer handed out, released by tpm_Deinit.
BUFFER_HANDLE key_buffer = nullptr;
char *registration_text = nullptr;

void keep(char *target, size_t capacity, const char *text)
{
    std::snprintf(target, capacity, "%s", text);
}

// The MD5 digest of the text in upper-case hexadecimal; "" when there is no digest.
void digest_board_id(const char *text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    board_id[0] = '\0';
    if (EVP_Digest(text, std::strlen(text), digest, &length, EVP_md5(), nullptr) != 1 || length * 2 != TPM_BOARD_ID_LENGTH) {
        return;
    }
    for (unsigned int i = 0; i < length; i++) {
        std::snprintf(board_id + 2 * i, 3, "%02X", digest[i]);
    }
}

} // namespace

int tpm_Init()
{
    cmd_Run({"/usr/sbin/modprobe", "tpm-tis-spi"}, MODPROBE_LIMIT_MS);
    int result = platform_init();
    if (result != 0) {
        log_Syslog(LOG_ERR, "Failed calling platform_init %d", result);
        return -1;
    }
    result = prov_dev_security_init(SECURE_DEVICE_TYPE_TPM);
    if (result != 0) {
        log_Syslog(LOG_ERR, "Failed calling prov_dev_security_init %d", result);
        return -1;
    }
    return 0;
}

int tpm_Read_Endorsement_Key()
{
    PROV_AUTH_HANDLE handle = prov_auth_create();
    if (handle == nullptr) {
        log_Syslog(LOG_ERR, "Failed to create tpm security device handle");
        return -1;
    }
    BUFFER_delete(key_buffer);
    key_buffer = prov_auth_get_endorsement_key(handle);
    if (key_buffer == nullptr) {
        log_Syslog(LOG_ERR, "Failed to get endorsement key from device");
        prov_auth_destroy(handle);
        return -1;
    }
    STRING_HANDLE encoded = Azure_Base64_Encode(key_buffer);
    int result = 0;
    if (encoded == nullptr) {
        log_Syslog(LOG_ERR, "Failed to base64 encode ek");
        result = -1;
    } else {
        result = tpm_Keep_Endorsement_Key(STRING_c_str(encoded));
    }
    STRING_delete(encoded);
    prov_auth_destroy(handle);
    return result;
}

int tpm_Keep_Endorsement_Key(const char *text)
{
    size_t length = std::strlen(text);
    if (length > TPM_ENDORSEMENT_KEY_MAX) {
        // Part of a key is no identity: nothing is kept rather than a cut text and its digest.
        log_Syslog(LOG_ERR, "Endorsement key text of %zu characters is longer than %d: not stored", length,
                   static_cast<int>(TPM_ENDORSEMENT_KEY_MAX));
        return -1;
    }
    keep(endorsement_key, sizeof endorsement_key, text);
    digest_board_id(endorsement_key);
    return 0;
}

int tpm_Read_Registration_Id()
{
    PROV_AUTH_HANDLE handle = prov_auth_create();
    if (handle == nullptr) {
        log_Syslog(LOG_ERR, "Failed to create tpm security device handle");
        return -1;
    }
    std::free(registration_text);
    registration_text = prov_auth_get_registration_id(handle);
    if (registration_text == nullptr) {
        log_Syslog(LOG_ERR, "Failed to get registration id from device");
        prov_auth_destroy(handle);
        return -1;
    }
    keep(registration_id, sizeof registration_id, registration_text);
    prov_auth_destroy(handle);
    return 0;
}

void tpm_Deinit()
{
    prov_dev_security_deinit();
    platform_deinit();
    BUFFER_delete(key_buffer);
    key_buffer = nullptr;
    std::free(registration_text);
    registration_text = nullptr;
}

const char *tpm_Endorsement_Key()
{
    return endorsement_key;
}

const char *tpm_Board_Id()
{
    return board_id;
}

const char *tpm_Registration_Id()
{
    return registration_id;
}

void tpm_Reset()
{
    endorsement_key[0] = '\0';
    board_id[0] = '\0';
    registration_id[0] = '\0';
}
