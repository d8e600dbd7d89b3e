/*
 * Runs the mDNS object end to end over real sockets: a responder started with startService,
 * clients using queryService and executeDiscovery, and the log lines both produce. The fixture
 * installs a LineRecorder as the logger sink, and each test waits for or counts exact lines, since
 * the log is the only view of what the background responder thread did. Tests cover answering over
 * loopback, stopping, restarting while running, running without sockets, cancelling a query, and a
 * peer that never stops answering.
 */
#include "mdns/mDNS.h"

#include "MdnsTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using mdns_test::contains;
using mdns_test::LineRecorder;
using mdns_test::startsWith;

// These tests use real sockets; every test process runs in a network namespace of its own,
// whose only interface is loopback with multicast on.
namespace
{
class MdnsSockets : public testing::Test
{
protected:
    void SetUp() override { recorder.install(); }
    void TearDown() override
    {
        // Replaces the sink with one that drops lines, so logging after the test no longer reaches
        // this fixture's recorder.
        mdns_cpp::Logger::setLoggerSink ([] (const std::string&) {});
    }

    // Sets the host, service type and port fields that startService uses.
    static void configure (mdns_cpp::mDNS& mdns, const std::string& host, const std::string& type, uint16_t port)
    {
        mdns.host_name = host;
        mdns.service_type = type;
        mdns.service_port = port;
    }

    LineRecorder recorder;
};
} // namespace

TEST_F (MdnsSockets, ResponderAnswersAQueryOverLoopback)
{
    mdns_cpp::mDNS responder;
    configure (responder, "engine", "_qvremote._udp.local.", 5341);
    responder.startService();
    // The hostname line comes after the socket and address lines checked below, so waiting for it
    // is enough.
    ASSERT_TRUE (recorder.waitForLine ("Hostname: engine\n"));

    const auto opened = recorder.snapshot();
    EXPECT_NE (std::find (opened.begin(), opened.end(), "Opened 2 sockets for mDNS service\n"), opened.end());
    EXPECT_NE (std::find (opened.begin(), opened.end(), "Service mDNS: _qvremote._udp.local.:5341\n"), opened.end());
    EXPECT_NE (std::find (opened.begin(), opened.end(), "Local IPv4 address: 127.0.0.1\n"), opened.end());

    mdns_cpp::mDNS client;
    // Runs the whole query on this thread; it returns once its reply window has closed.
    client.queryService ("_qvremote._udp.local.");

    // The question asked for a unicast answer, which comes back from the mDNS port.
    EXPECT_EQ (recorder.count ([] (const std::string& l) { return l == "127.0.0.1:5353 : answer _qvremote._udp.local. PTR engine._qvremote._udp.local. rclass 0x8001 ttl 10 length 9\n"; }), 1u);
    EXPECT_EQ (recorder.count (contains (" : additional engine._qvremote._udp.local. SRV engine.local. priority 0 weight 0 port 5341\n")), 1u);
    EXPECT_EQ (recorder.count (contains (" : additional engine.local. A 127.0.0.1\n")), 1u);
    EXPECT_EQ (recorder.count (contains (" : additional engine._qvremote._udp.local. TXT asdf = 1\n")), 1u);
    EXPECT_EQ (recorder.count (startsWith ("127.0.0.1:")), recorder.count (contains ("question PTR _qvremote._udp.local.")) + 4);

    const auto lines = recorder.snapshot();
    const auto query = std::find (lines.begin(), lines.end(), "Sending mDNS query: _qvremote._udp.local.\n");
    ASSERT_NE (query, lines.end());
    // The query socket is opened right before the question is sent.
    EXPECT_EQ (*std::prev (query), "Opened 1 sockets for mDNS query\n");
    EXPECT_EQ (lines.back(), "Closed sockets\n");

    responder.stopResponder();
    EXPECT_FALSE (responder.running.load());
    // Stopping closes the responder's sockets exactly once.
    EXPECT_EQ (recorder.count ([] (const std::string& l) { return l == "Closed socket s\n"; }), 1u);
}

TEST_F (MdnsSockets, TheServicesQueryReachesTheResponderAndStopsIt)
{
    mdns_cpp::mDNS responder;
    configure (responder, "studio", "_qvplugin._udp.local.", 5342);
    responder.startService();
    ASSERT_TRUE (recorder.waitForLine ("Hostname: studio\n"));

    // The query that stopping sends is heard and answered by a running responder.
    mdns_cpp::mDNS other;
    // executeDiscovery sends the services question, which the responder logs and answers with its
    // type.
    other.executeDiscovery();
    EXPECT_TRUE (recorder.waitFor (contains (" : question PTR _services._dns-sd._udp.local.\n")));
    EXPECT_TRUE (recorder.waitForLine ("  --> answer _qvplugin._udp.local. \n"));

    const auto before = recorder.snapshot().size();
    responder.stopResponder();

    auto lines = recorder.snapshot();
    // Keeps only what was logged during stopResponder.
    lines.erase (lines.begin(), lines.begin() + static_cast<long> (before));
    EXPECT_EQ (std::count (lines.begin(), lines.end(), "Closed socket s\n"), 1);
    // What the responder and the query saw of each other may come in between.
    std::erase_if (lines, [] (const std::string& l) { return l == "Closed socket s\n" || l.rfind ("127.0.0.1:", 0) == 0 || l.rfind ("  --> ", 0) == 0; });
    // Apart from the responder's own traffic, stopping logs a full DNS-SD discovery run on
    // separate sockets.
    EXPECT_EQ (lines, (std::vector<std::string> { "Local IPv4 address: 127.0.0.1\n", "Opened 1 sockets for DNS-SD\n", "Sending DNS-SD discovery\n", "Reading DNS-SD replies\n", "Closed sockets\n" }));
}

TEST_F (MdnsSockets, RestartingARunningResponderRunsOneThreadAtATime)
{
    mdns_cpp::mDNS responder;
    configure (responder, "studio", "_qvplugin._udp.local.", 5342);
    responder.startService();
    ASSERT_TRUE (recorder.waitForLine ("Hostname: studio\n"));
    responder.startService();
    ASSERT_TRUE (recorder.waitForLine ("Hostname: studio\n", 2));
    // Exactly one close line means the first thread closed its sockets once before the second took
    // over, and the responder still reports running.
    EXPECT_EQ (recorder.count ([] (const std::string& l) { return l == "Closed socket s\n"; }), 1u);
    EXPECT_TRUE (responder.running.load());
}

TEST_F (MdnsSockets, ResponderWithoutAnySocketEndsAndCanBeStartedOrDestroyedAgain)
{
    // A socket that holds the mDNS port without sharing it keeps every responder socket out.
    const int blocker = socket (AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 anyAddress {};
    anyAddress.sin6_family = AF_INET6;
    anyAddress.sin6_port = htons (mdns_cpp::kMdnsPort);
    // The bind must succeed for the test to mean anything; the responder's later failure depends
    // on it.
    ASSERT_EQ (bind (blocker, reinterpret_cast<const sockaddr*> (&anyAddress), sizeof (anyAddress)), 0);

    {
        mdns_cpp::mDNS responder;
        responder.startService();
        ASSERT_TRUE (recorder.waitForLine ("Error: Failed to open any client sockets\n"));

        // The thread ended on its own; starting again must wait for it, not replace it.
        responder.startService();
        ASSERT_TRUE (recorder.waitForLine ("Error: Failed to open any client sockets\n", 2));
    } // and destroying it must join it too

    close (blocker);
    mdns_cpp::mDNS responder;
    responder.startService();
    // With the port free again, a new responder opens both of its sockets.
    EXPECT_TRUE (recorder.waitFor (startsWith ("Opened 2 sockets for mDNS service")));
}

TEST_F (MdnsSockets, QueryWindowEndsAtOnceWhenCancelled)
{
    mdns_cpp::mDNS client;
    // Cancelled before the call starts.
    const std::atomic<bool> cancelled { true };
    client.queryService ("_qvremote._udp.local.", &cancelled);
    // The query still reads replies once and closes its sockets before returning.
    EXPECT_EQ (recorder.snapshot().back(), "Closed sockets\n");
    EXPECT_EQ (recorder.count (startsWith ("Reading mDNS query replies")), 1u);
}

TEST_F (MdnsSockets, APeerThatKeepsAnsweringCannotHoldTheReplyWindowOpen)
{
    // One harmless record every 50 ms, for as long as the peer likes.
    mdns_test::ChattyPeer peer (mdns_test::Packet().header (0, 0x8400, 0, 1, 0, 0).name ("other.local.").record (mdns_cpp::kTypeA, 1, 10, { 127, 0, 0, 1 }).bytes);
    ASSERT_TRUE (peer.listening());

    // Ends a window that would otherwise stay open for good.
    std::atomic<bool> giveUp { false };
    std::mutex mutex;
    std::condition_variable done;
    bool returned = false;
    // Sets giveUp after 20 seconds unless the query has returned; the predicate guards against a
    // missed or spurious wake-up.
    std::thread watchdog ([&] {
        std::unique_lock guard (mutex);
        if (! done.wait_for (guard, std::chrono::seconds (20), [&] { return returned; }))
            giveUp.store (true);
    });

    mdns_cpp::mDNS client;
    const auto start = std::chrono::steady_clock::now();
    client.queryService ("_qvremote._udp.local.", &giveUp);
    const auto took = std::chrono::steady_clock::now() - start;
    {
        // returned is set under the mutex so the watchdog's predicate is sure to see it.
        const std::scoped_lock guard (mutex);
        returned = true;
    }
    done.notify_all();
    watchdog.join();

    // At least 10 records show the peer kept sending while the window was open.
    EXPECT_GE (recorder.count (contains (" : answer other.local. A 127.0.0.1\n")), 10u) << "the peer kept answering";
    // Replies that never leave a quiet second must be ended by the three-second limit, before the
    // watchdog fires.
    EXPECT_FALSE (giveUp.load()) << "the window stayed open";
    EXPECT_LT (took, std::chrono::seconds (10));
}
