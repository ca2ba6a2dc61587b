// The fake GUI: joins the GUI link's channels as the GUI engine would, prints every event the
// machine application sends on "tarvel_OUT", and sends buttons, commands, the fault flag, login
// and logout on "tarvel_IN".
//
// Once listening it does what the GUI application does when it comes up: it asks the machine for
// its identity and versions (command 0, answered by message 0x1001). That first message is what
// the machine's start-up waits for (up to 60 s) before it goes on. The machine makes "tarvel_IN"
// only once it has connected to "tarvel_OUT": until then the channel is looked for again after a
// wait that doubles (10 ms up to 1 s between looks), as the machine looks for this side's channel,
// for at most 90 s (the machine gives up on this side after about 82 s); "greeted the machine"
// or "fakegui: no tarvel_IN within 90 s" is printed.
//
//   fakegui                 listen; then one action per line on standard input
//   fakegui ACTION...       send one action and end, e.g. "fakegui command 13", "fakegui login Ann 42"
//
// Actions: button ID | command VALUE | fault FLAG | login NAME [ID] | logout. The channels are
// those of the board root in BOARD_ROOT. Prints "ready" once listening.
#include "fakegui.h"
#include "guiio.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int send_action(const std::vector<std::string> &words)
{
    std::vector<uint8_t> data = fakegui_Action(words);
    if (data.empty()) {
        std::fprintf(stderr, "fakegui: unknown action\n");
        return 2;
    }
    guiio_Channel_t *in = guiio_Open("tarvel_IN", GUIIO_SEND_NONBLOCK);
    guiio_Buffer_t *buffer = guiio_Encode("Application", "tarvel_message", "2u1 id 2u1 len", data.data(), data.size());
    int result = in && buffer && guiio_Send(in, buffer) == 0 ? 0 : 1;
    if (result) {
        std::perror("fakegui: send on tarvel_IN");
    }
    guiio_Free(buffer);
    guiio_Close(in);
    return result;
}

void listen(guiio_Channel_t *out)
{
    for (;;) {
        guiio_Buffer_t *buffer = nullptr;
        if (guiio_Receive(out, &buffer) < 0) {
            std::perror("fakegui: receive on tarvel_OUT");
            return;
        }
        guiio_Event_t event;
        if (guiio_Decode(buffer, &event) == 0) {
            std::printf("%s\n", fakegui_Describe(event).c_str());
        } else {
            std::printf("malformed event (%zu bytes)\n", buffer->size);
        }
        std::fflush(stdout);
        guiio_Free(buffer);
    }
}

// The first message, from a thread of its own so that the action lines are read meanwhile. The
// waits between looks end early once the input has ended (the program's end).
class Greeter {
public:
    Greeter() : thread_([this] { run(); }) {}
    ~Greeter()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Greeter(const Greeter &) = delete;
    Greeter &operator=(const Greeter &) = delete;

private:
    void run()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        std::chrono::milliseconds wait(10);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            guiio_Channel_t *in = guiio_Open("tarvel_IN", GUIIO_SEND_NONBLOCK);
            if (in != nullptr) {
                guiio_Close(in);
                lock.unlock();
                if (send_action({"command", "0"}) == 0) {
                    std::printf("greeted the machine\n");
                    std::fflush(stdout);
                }
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(stderr, "fakegui: no tarvel_IN within 90 s\n");
                return;
            }
            wake_.wait_for(lock, wait, [this] { return stopping_; });
            wait = std::min(wait * 2, std::chrono::milliseconds(1000));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false; // under mutex_
    std::thread thread_;    // last: it starts once the members above are made
};

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        return send_action(std::vector<std::string>(argv + 1, argv + argc));
    }
    guiio_Channel_t *out = guiio_Open("tarvel_OUT", GUIIO_RECEIVE);
    if (!out) {
        std::perror("fakegui: open tarvel_OUT");
        return 1;
    }
    std::thread listener(listen, out);
    std::printf("ready\n");
    std::fflush(stdout);
    Greeter greeter;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
        if (!words.empty()) {
            send_action(words);
        }
    }
    // Removing the channel ends the listener's blocking receive.
    guiio_Remove("tarvel_OUT");
    listener.join();
    guiio_Close(out);
    return 0;
}
