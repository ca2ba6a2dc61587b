// Exponential back-off: the waits between retries of an operation that failed.
//
// The web-service clients reset it before each request and ask it for the next wait after each
// failed try; the TPM registration loop uses it the same way. A step doubles the delay (or, linear,
// adds the initial delay), caps it, and with jitter hands out a uniformly random whole number of
// seconds between 0 and that delay. Every instance of the agent uses cap and jitter.
//
// No lock: an instance is used by one thread at a time (a user shared by two threads serialises
// its calls). Persists nothing.
#pragma once

#include "interfaces.h"

#include <cstdint>

// Bits of the constructor's flags.
enum Backoff_Flag : int {
    BACKOFF_CAP_AT_MAX = 1,   // the delay is capped at the maximum (else at the largest int64)
    BACKOFF_JITTER = 2,       // the delay handed out is random in [0, computed delay]
    BACKOFF_RESET_AT_MAX = 4, // the step count returns to 0 when the delay reaches the cap
    BACKOFF_LINEAR = 8,       // initial x count instead of initial x 2^count
};

class Exp_Backoff : public Backoff_Iface {
public:
    Exp_Backoff(int64_t initial, int64_t max, int flags);

    int64_t next() override;
    int64_t get() override;
    void reset() override;

private:
    int64_t current;
    int64_t max;
    int64_t initial;
    bool reset_at_max;
    bool jitter;
    bool cap;
    bool linear;
    int32_t count = 0;
};
