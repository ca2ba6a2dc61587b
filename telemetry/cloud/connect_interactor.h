// Connect_Interactor: the choice between the hub's primary (0) and secondary (1) endpoint.
//
// connect_with_retry blocks until the cloud link is up: it starts on the primary, waits a random
// whole number of 5-second steps after each failure (a window of 1, 3, 7, 15 or 31 steps, growing
// with the failures), moves to the secondary after the sixth failure and back to the primary for
// good after five more; an endpoint the configuration does not name (-2 from connect) flips to the
// other at once, without a wait. Waits sleep through the hub client's time scale.
//
// update is the SWITCH_ENDPOINT command's observer call: it moves the live connection to the
// other endpoint and answers with a text in the argument's value and the source's success flag;
// a failed switch falls back to connect_with_retry before it answers.
//
// Threads: main at start-up (connect_with_retry), the command worker (update, and the fallback
// loop); the two never overlap, so the endpoint index is a plain int. The cloud is borrowed.
#pragma once

#include "interfaces.h"

class Connect_Interactor : public Observer_Iface {
public:
    explicit Connect_Interactor(Connect_Cloud_Iface *cloud);

    // 0 once connected; it never returns otherwise.
    int connect_with_retry();
    void update(Observable_Iface *source, Observer_Arg *arg) override;

    Connect_Cloud_Iface *cloud;
    // The endpoint the next connect uses.
    int endpoint = 0;
};
