// The board's TPM identity: read once during process set-up, kept in memory for the system
// information start-up (sysmgr_Init), which writes it into Telemetry/EndorsementKey, BoardID and
// RegistrationID, where the telemetry agent reads it.
//
// Through the provisioning client's security layer (platform/tpm, over the TPM software stack):
// tpm_Init loads the TPM driver ("/usr/sbin/modprobe tpm-tis-spi") and initialises the platform and
// security layers; tpm_Read_Endorsement_Key reads the endorsement key, keeps its base64 text whole
// and derives the board id from that text (its MD5 digest in 32 upper-case hexadecimal digits); a
// text too long for the store (longer than any RSA 4096 key's) is refused with its reason, never
// cut, so that no board id is made from part of a key; tpm_Read_Registration_Id keeps the
// registration id (at most 52 characters); tpm_Deinit releases the layers and what they handed
// out. Each step logs its own failures ("Failed to create tpm security device handle" ...) and
// leaves its texts empty: a board without a TPM starts all the same, and the start-up keeps the
// identity stored before (sysmgr_Init).
//
// Threads: the four steps run on the main thread during process set-up, before any other thread;
// the getters may be called from any thread afterwards (the texts never change again). No lock.
// Nothing is persisted here.
#pragma once

enum {
    // Characters of a kept key text: the base64 of a marshalled public area of up to RSA 4096
    // (about 800) with room to spare; the 2048-bit key's text has 424, the 3072-bit key's 616.
    TPM_ENDORSEMENT_KEY_MAX = 1024,
    TPM_BOARD_ID_LENGTH = 32,
    TPM_REGISTRATION_ID_MAX = 52,
};

// 0, or -1 after "Failed calling platform_init %d" / "Failed calling prov_dev_security_init %d".
int tpm_Init();
// 0 with the key and the board id kept; -1 after its error line ("Endorsement key text of %zu
// characters is longer than 1024: not stored" for a text that does not fit).
int tpm_Read_Endorsement_Key();
// Keeps a key text whole with its board id: 0, or -1 after the error line for a text longer than
// TPM_ENDORSEMENT_KEY_MAX (nothing kept). tpm_Read_Endorsement_Key's last step.
int tpm_Keep_Endorsement_Key(const char *text);
// 0 with the registration id kept; -1 after its error line.
int tpm_Read_Registration_Id();
void tpm_Deinit();

// The kept texts ("" until read).
const char *tpm_Endorsement_Key();
const char *tpm_Board_Id();
const char *tpm_Registration_Id();

// Tests: empties the kept texts.
void tpm_Reset();
