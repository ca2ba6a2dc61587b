#include "web_stub.h"

Web_Stub::Web_Stub() : default_(Stub_Answer::reply(200, R"({"error":null,"data":"OK"})"))
{
    start();
}

Web_Stub::Web_Stub(const TempBoardRoot &root) : default_(Stub_Answer::reply(200, R"({"error":null,"data":"OK"})"))
{
    start(&root);
}

Web_Stub::~Web_Stub()
{
    stop();
}

void Web_Stub::script(const std::vector<Stub_Answer> &answers)
{
    std::lock_guard<std::mutex> guard(script_mutex_);
    script_.insert(script_.end(), answers.begin(), answers.end());
}

void Web_Stub::set_default(const Stub_Answer &answer)
{
    std::lock_guard<std::mutex> guard(script_mutex_);
    default_ = answer;
}

Stub_Answer Web_Stub::answer(const Stub_Request &)
{
    std::lock_guard<std::mutex> guard(script_mutex_);
    if (script_.empty()) {
        return default_;
    }
    Stub_Answer next = script_.front();
    script_.pop_front();
    return next;
}
