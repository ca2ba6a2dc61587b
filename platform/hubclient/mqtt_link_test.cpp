#include "mqtt_link.h"

#include "cloud_fixture.h"
#include "iothub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *const HUB = "quiet-hub.azure-devices.net";

// "A few seconds": what stop() and the owner's timers may wait at most for a host that does not
// answer (a pending connect to a dead host lasts about two minutes).
const auto FEW_SECONDS = std::chrono::seconds(5);

const char *failure_name(Link_Failure failure)
{
    switch (failure) {
    case LINK_NO_NETWORK:
        return "no network";
    case LINK_REFUSED:
        return "refused";
    case LINK_LOST:
        return "lost";
    case LINK_NO_PING:
        return "no ping";
    case LINK_RETRY_EXPIRED:
        return "retry expired";
    case LINK_NO_CREDENTIAL:
        return "no credential";
    case LINK_RENEWING:
        return "renewing";
    }
    return "?";
}

// A link whose owner only records what it hears.
class Probe_Link : public Mqtt_Link {
public:
    explicit Probe_Link(Recorder *recorder) : recorder_(recorder) {}
    ~Probe_Link() override { stop(); }

    using Mqtt_Link::set_attempt_wait_ms;
    using Mqtt_Link::set_connector_gate;

protected:
    std::vector<std::string> topics() override { return {}; }
    void on_ready() override { recorder_->add("ready"); }
    void on_failed(Link_Failure failure, bool) override { recorder_->add(std::string("failed ") + failure_name(failure)); }
    void on_message(const std::string &, const std::string &) override {}
    void on_acknowledged(int) override {}
    int64_t on_work(int64_t) override { return -1; }
    void on_stopped() override { recorder_->add("stopped"); }

private:
    Recorder *recorder_;
};

// Holds connector threads in their name lookup until released, and tells when the last of them is
// gone (the closure and what it holds die with the last attempt that has it).
struct Lookup_Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool released = false;
    bool gone = false;

    void enter()
    {
        std::unique_lock<std::mutex> lock(mutex);
        entered++;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }

    void release()
    {
        std::lock_guard<std::mutex> guard(mutex);
        released = true;
        changed.notify_all();
    }

    bool wait(const std::function<bool()> &condition)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), condition);
    }
};

struct Gone_Signal {
    std::shared_ptr<Lookup_Gate> gate;
    ~Gone_Signal()
    {
        std::lock_guard<std::mutex> guard(gate->mutex);
        gate->gone = true;
        gate->changed.notify_all();
    }
};

// A listener that completes the TCP handshake (the kernel does) but never answers the CONNECT.
struct Silent_Broker {
    Silent_Broker()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(fd, 8) == 0 &&
             getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0;
        port = ntohs(address.sin_port);
    }
    ~Silent_Broker() { close(fd); }
    int fd = -1;
    int port = 0;
    bool ok = false;
};

class LinkConnect : public ::testing::Test {
protected:
    void SetUp() override { IoTHub_Init(); }
    void TearDown() override { IoTHub_Deinit(); }

    void start(Probe_Link *link)
    {
        Mqtt_Link::Settings settings;
        settings.host_name = HUB;
        settings.client_id = "SC2-4711";
        settings.username = std::string(HUB) + "/SC2-4711";
        link->start(settings);
    }

    // How long stop() took.
    static std::chrono::steady_clock::duration timed_stop(Probe_Link *link)
    {
        const auto begin = std::chrono::steady_clock::now();
        link->stop();
        return std::chrono::steady_clock::now() - begin;
    }

    TempBoardRoot root;
    Recorder recorder;
};

// stop() while the TCP connect to a dead host is pending ends the attempt at once.
TEST_F(LinkConnect, StopDoesNotWaitForAPendingConnect)
{
    Dead_Hub dead;
    ASSERT_TRUE(dead.ok());
    ASSERT_TRUE(hub_Map_Hosts(root.root(), dead.port()));
    Probe_Link link(&recorder);
    start(&link);
    ASSERT_TRUE(dead.wait_connect_pending());

    EXPECT_LT(timed_stop(&link), FEW_SECONDS);
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"stopped"});
    EXPECT_TRUE(dead.wait_connect_pending(false)); // the abandoned connection is closed
}

// An attempt without a CONNACK fails at its deadline: as no network while the TCP connection never
// stood, as a lost connection when the host took it and stayed silent.
TEST_F(LinkConnect, AnUnansweredAttemptFailsAtItsDeadline)
{
    Dead_Hub dead;
    Silent_Broker silent;
    ASSERT_TRUE(dead.ok());
    ASSERT_TRUE(silent.ok);
    const struct {
        const char *host;
        int port;
        const char *failure;
    } cases[] = {
        {"dead host", dead.port(), "failed no network"},
        {"silent broker", silent.port, "failed lost"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        Recorder heard;
        ASSERT_TRUE(hub_Map_Hosts(root.root(), c.port));
        Probe_Link link(&heard);
        link.set_attempt_wait_ms(300);
        start(&link);
        ASSERT_TRUE(heard.wait_count("failed", 1));
        EXPECT_EQ(heard.with_prefix("failed")[0], c.failure);
        EXPECT_LT(timed_stop(&link), FEW_SECONDS);
    }
}

// A name lookup that does not return holds up neither the attempt's deadline nor stop(): the
// attempts are abandoned to their connector threads, which close them once their lookup returns.
TEST_F(LinkConnect, ALookupThatDoesNotReturnIsLeftToItsConnector)
{
    Dead_Hub dead;
    ASSERT_TRUE(dead.ok());
    ASSERT_TRUE(hub_Map_Hosts(root.root(), dead.port()));
    auto gate = std::make_shared<Lookup_Gate>();
    {
        auto signal = std::make_shared<Gone_Signal>();
        signal->gate = gate;
        auto link = std::make_unique<Probe_Link>(&recorder);
        link->set_attempt_wait_ms(300);
        link->set_connector_gate([signal] { signal->gate->enter(); });
        signal.reset();
        start(link.get());

        ASSERT_TRUE(recorder.wait_count("failed no network", 1));
        ASSERT_TRUE(gate->wait([&] { return gate->entered >= 1; }));
        EXPECT_LT(timed_stop(link.get()), FEW_SECONDS);
        EXPECT_EQ(recorder.events().back(), "stopped");
        link.reset();
    }
    {
        std::lock_guard<std::mutex> guard(gate->mutex);
        EXPECT_FALSE(gate->gone); // the connectors still hold their attempts
    }
    gate->release();
    EXPECT_TRUE(gate->wait([&] { return gate->gone; }));
}

} // namespace
