#include "mqtt_link.h"

#include "cloud_fixture.h"
#include "iothub.h"
#include "mqtt_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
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

    // The maker of each login's password (none: no password); set before start().
    Login_Maker maker;
    bool acknowledge_at_once = true;

protected:
    Login_Maker login_maker() override { return maker; }
    std::vector<std::string> topics() override { return {}; }
    void on_ready() override { recorder_->add("ready"); }
    void on_failed(Link_Failure failure, bool) override { recorder_->add(std::string("failed ") + failure_name(failure)); }
    void on_message(const std::string &topic, const std::string &payload, uint64_t delivery) override
    {
        recorder_->add("message " + topic + " " + payload + (delivery != 0 ? " (to acknowledge)" : ""));
        if (acknowledge_at_once) {
            acknowledge(delivery);
        }
    }
    void on_acknowledged(int) override {}
    int64_t on_work(int64_t) override { return -1; }
    void on_stopped() override { recorder_->add("stopped"); }

private:
    Recorder *recorder_;
};

// Holds connector threads in their name lookup or their login until released, and tells when the
// last of them is gone (the closure and what it holds die with the last attempt that has it).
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

// A name lookup or a login's password (a signature of the board's TPM) that does not come holds up
// neither the attempt's deadline nor stop(): the attempt fails as no network or as no credential,
// and is abandoned to its connector thread, which closes it once the lookup or the maker returns.
TEST_F(LinkConnect, AStuckLookupOrLoginIsLeftToItsConnector)
{
    Dead_Hub dead;
    ASSERT_TRUE(dead.ok());
    ASSERT_TRUE(hub_Map_Hosts(root.root(), dead.port()));
    const struct {
        const char *name;
        bool login; // stuck in the login's maker, else in the lookup
        const char *failure;
    } cases[] = {
        {"lookup", false, "failed no network"},
        {"login", true, "failed no credential"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder heard;
        auto gate = std::make_shared<Lookup_Gate>();
        {
            auto signal = std::make_shared<Gone_Signal>();
            signal->gate = gate;
            auto link = std::make_unique<Probe_Link>(&heard);
            link->set_attempt_wait_ms(300);
            if (c.login) {
                link->maker = [signal](std::string *) {
                    signal->gate->enter();
                    return true;
                };
            } else {
                link->set_connector_gate([signal] { signal->gate->enter(); });
            }
            signal.reset();
            start(link.get());

            ASSERT_TRUE(heard.wait_count(c.failure, 1));
            ASSERT_TRUE(gate->wait([&] { return gate->entered >= 1; }));
            EXPECT_LT(timed_stop(link.get()), FEW_SECONDS);
            EXPECT_EQ(heard.events().back(), "stopped");
            link.reset();
        }
        {
            std::lock_guard<std::mutex> guard(gate->mutex);
            EXPECT_FALSE(gate->gone); // the connectors still hold their attempts
        }
        gate->release();
        EXPECT_TRUE(gate->wait([&] { return gate->gone; }));
    }
}

// The gate that the exit handler of the test's child process opens.
Lookup_Gate *exit_gate = nullptr;

void open_exit_gate()
{
    exit_gate->release();
}

// A connector still at work when the process ends (its login outlasting the link and the library's
// last user) finishes before the exit handlers take down the globals it uses: in a child process, a
// login held until the exit begins, then taking a while longer, still reports its end.
TEST_F(LinkConnect, TheProcessEndWaitsForAConnectorStillAtWork)
{
    Dead_Hub dead;
    ASSERT_TRUE(dead.ok());
    ASSERT_TRUE(hub_Map_Hosts(root.root(), dead.port()));
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ends[0]);
        // What the connector uses lives until the process is gone.
        exit_gate = new Lookup_Gate;
        auto *heard = new Recorder;
        auto *link = new Probe_Link(heard);
        const int report = ends[1];
        link->maker = [report](std::string *) {
            exit_gate->enter();
            // Long past the rest of an exit that does not wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const char line[] = "login ended\n";
            if (write(report, line, sizeof line - 1) < 0) {
                // The parent reads nothing and says so.
            }
            return false;
        };
        start(link);
        if (!exit_gate->wait([] { return exit_gate->entered >= 1; })) {
            _exit(2);
        }
        link->stop();
        delete link;
        IoTHub_Deinit();
        std::atexit(open_exit_gate); // runs ahead of the library's handlers, set up before it
        std::exit(0);
    }
    close(ends[1]);
    const std::string heard = read_to_end(ends[0]);
    close(ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(heard, "login ended\n");
}

// The login's password is made on the attempt's connector thread, never on the network thread: a
// maker that gives none fails the attempt at once (long before its deadline) as no credential.
TEST_F(LinkConnect, TheLoginIsMadeOnTheConnector)
{
    Dead_Hub dead; // no connect completes: only the login decides
    ASSERT_TRUE(dead.ok());
    ASSERT_TRUE(hub_Map_Hosts(root.root(), dead.port()));
    Recorder made;
    Probe_Link link(&recorder);
    link.set_attempt_wait_ms(60000); // far beyond the wait below
    link.maker = [&made](std::string *) {
        made.add("made");
        return false;
    };
    start(&link);
    ASSERT_TRUE(recorder.wait_count("failed", 1));
    EXPECT_EQ(recorder.with_prefix("failed")[0], "failed no credential");
    EXPECT_LT(timed_stop(&link), FEW_SECONDS);
    ASSERT_FALSE(made.threads().empty());
    for (const std::thread::id &thread : made.threads()) {
        EXPECT_EQ(recorder.threads().count(thread), 0u); // the hooks' thread made no login
    }
}

// A broker played by hand on plain TCP: it takes one connection, reads the client's CONNECT, sends
// its script's bytes and records what the client sends until the client closes the connection.
class Scripted_Broker {
public:
    explicit Scripted_Broker(std::string script) : script_(std::move(script))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
              listen(fd_, 8) == 0 && getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) == 0;
        port_ = ntohs(address.sin_port);
        if (ok_) {
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~Scripted_Broker()
    {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        close(fd_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    // Waits until the client has closed the connection; the bytes it sent after its CONNECT.
    bool wait_closed(std::string *sent)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool done = changed_.wait_for(lock, std::chrono::seconds(20), [this] { return closed_; });
        *sent = sent_;
        return done;
    }

private:
    void serve()
    {
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        std::string received;
        char buffer[4096];
        bool connect_read = false;
        for (;;) {
            const ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            received.append(buffer, static_cast<size_t>(got));
            uint8_t first = 0;
            uint32_t remaining = 0;
            size_t header = 0;
            if (!connect_read &&
                mqtt_Read_Header(reinterpret_cast<const uint8_t *>(received.data()), received.size(), &first,
                                 &remaining, &header) == MQTT_READ_DONE &&
                received.size() >= header + remaining) {
                connect_read = true;
                received.erase(0, header + remaining);
                if (send(client, script_.data(), script_.size(), MSG_NOSIGNAL) < 0) {
                    break;
                }
            }
        }
        close(client);
        std::lock_guard<std::mutex> guard(mutex_);
        sent_ = received;
        closed_ = true;
        changed_.notify_all();
    }

    std::string script_;
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::string sent_;
};

std::string raw(std::initializer_list<int> values)
{
    std::string out;
    for (int value : values) {
        out.push_back(static_cast<char>(value));
    }
    return out;
}

// What the broker sends decides: a refusing CONNACK is a refusal; a malformed packet, one no broker
// sends a client, a first packet other than CONNACK or an acknowledgement of nothing ends the
// connection as lost. A QoS 1 message is acknowledged once its owner says so, and only then.
TEST_F(LinkConnect, TheBrokersPacketsAreReadStrictly)
{
    const std::string connack = raw({0x20, 2, 0, 0});
    const std::string message = mqtt_Encode_Publish("devices/x/messages/devicebound/", "hello", 1, 77);
    const struct {
        const char *name;
        std::string script;
        const char *failure;
        std::vector<std::string> heard; // before the failure
        std::string sent;               // by the client after its CONNECT (before any PINGREQ)
    } cases[] = {
        {"refused", raw({0x20, 2, 0, 5}), "failed refused", {}, ""},
        {"publication before the CONNACK", message, "failed lost", {}, ""},
        {"second CONNACK", connack + connack, "failed lost", {"ready"}, ""},
        {"length of five bytes", connack + raw({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}), "failed lost", {"ready"}, ""},
        {"PUBREL", connack + raw({0x62, 2, 0, 1}), "failed lost", {"ready"}, ""},
        {"PUBACK of nothing sent", connack + raw({0x40, 2, 0, 9}), "failed lost", {"ready"}, ""},
        {"SUBACK of nothing asked", connack + raw({0x90, 3, 0, 9, 1}), "failed lost", {"ready"}, ""},
        {"publication at QoS 2", connack + raw({0x34, 5, 0, 1, 't', 0, 1}), "failed lost", {"ready"}, ""},
        {"topic with a wildcard", connack + raw({0x30, 4, 0, 2, 'a', '#'}), "failed lost", {"ready"}, ""},
        // Lost before its owner acknowledged it: no PUBACK, the broker delivers it again.
        {"a message, then a malformed packet", connack + message + raw({0xd0, 1, 0}), "failed lost",
         {"ready", "message devices/x/messages/devicebound/ hello (to acknowledge)"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scripted_Broker broker(c.script);
        ASSERT_TRUE(broker.ok());
        ASSERT_TRUE(hub_Map_Hosts(root.root(), broker.port()));
        Recorder heard;
        Probe_Link link(&heard);
        link.acknowledge_at_once = false;
        start(&link);
        ASSERT_TRUE(heard.wait_count("failed", 1));
        std::vector<std::string> events = heard.events();
        events.erase(std::find(events.begin(), events.end(), c.failure), events.end());
        EXPECT_EQ(heard.with_prefix("failed")[0], c.failure);
        EXPECT_EQ(events, c.heard);
        std::string sent;
        ASSERT_TRUE(broker.wait_closed(&sent));
        // A polite DISCONNECT may follow what the client sent while the connection stood.
        if (sent.size() >= 2 && sent.compare(sent.size() - 2, 2, mqtt_Encode_Disconnect()) == 0) {
            sent.erase(sent.size() - 2);
        }
        EXPECT_EQ(sent, c.sent);
        link.stop();
    }
}

} // namespace
