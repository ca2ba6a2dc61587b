// A scripted stand-in for the machine application's web service, only for what the real service
// cannot be made to do: a stalled reply, a body that is not JSON, a dropped connection, a reply
// held to show whether requests overlap. It also serves as the plain HTTP peer of the transport's
// own tests, and over HTTPS as the cloud server of its uploads.
//
// Each request takes the next scripted answer; when the script is used up, the default answer
// (200 with {"error":null,"data":"OK"} unless set otherwise).
#pragma once

#include "http_stub.h"

#include <deque>

class Web_Stub : public Http_Stub {
public:
    Web_Stub();
    // Over HTTPS, trusted under the board root (a cloud server's stand-in).
    explicit Web_Stub(const TempBoardRoot &root);
    ~Web_Stub() override;

    // Appends answers for the next requests, in order.
    void script(const std::vector<Stub_Answer> &answers);
    void set_default(const Stub_Answer &answer);
    // Every request is held until another one is in flight or this time passed (see most_in_flight).
    void hold_alone(int wait_ms) { hold_alone_ms = wait_ms; }

protected:
    Stub_Answer answer(const Stub_Request &request) override;

private:
    std::mutex script_mutex_;
    std::deque<Stub_Answer> script_;
    Stub_Answer default_;
};
