/*
 * Tests MDNSHandler by replacing the hooks of its Environment (line observer, search, address
 * list, sleep) and watching what reaches a recording Owner and the log lines the handler reports.
 * The helpers in the anonymous namespace make the handler's threads observable and controllable.
 * RecordingOwner counts hand-overs of found remotes, HeldSearches keeps a search open until the
 * test releases it or the handler cancels it, and SteppedSleep parks the run thread at each sleep
 * until the test lets it go. The tests cover line classification, the local address list, when
 * discovery results are handed over relative to ownerReady and shutdown, the cap and
 * de-duplication of found engines, and how the run loop reacts to address changes. Some tests use
 * real sockets and run ip commands in a namespace through the test support helpers.
 */
#include "MDNSHandler.h"

#include "HostilePeer.h"
#include "mdns/MdnsTestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

using mdns_test::ChattyPeer;
using mdns_test::contains;
using mdns_test::LineRecorder;
using mdns_test::SilentEngine;
using mdns_test::startsWith;
using LineKind = MDNSHandler::LineKind;

namespace
{
// Stands in for the controller: records every hand-over.
class RecordingOwner final : public MDNSHandler::Owner
{
public:
    // Appends the addresses of every remote in one hand-over under the lock, then notifies after
    // the lock is released so a woken waiter does not block on the mutex.
    void FoundRemotes (const std::vector<RemoteInfo>& remotes) override
    {
        {
            const std::scoped_lock guard (mutex);
            for (const auto& remote : remotes)
                addresses.push_back (remote.ipAddress);
            // Counts hand-overs, not remotes: a call with an empty vector still counts as one,
            // which lets tests check that the handler hands over exactly once.
            ++handOvers;
        }
        changed.notify_all();
    }

    // Returns true once at least one hand-over has happened, or false if the deadline passes
    // first; the predicate form also covers a hand-over made before the wait began, and spurious
    // wakeups.
    bool waitForHandOver (std::chrono::milliseconds deadline = std::chrono::seconds (20))
    {
        std::unique_lock guard (mutex);
        return changed.wait_for (guard, deadline, [this] { return handOvers > 0; });
    }

    // Returns a copy, so callers can iterate without holding the lock while the handler's thread
    // may still append.
    std::vector<std::string> found()
    {
        const std::scoped_lock guard (mutex);
        return addresses;
    }

    int count()
    {
        const std::scoped_lock guard (mutex);
        return handOvers;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> addresses;
    int handOvers = 0;
};

// The lambda captures the recorder by reference, so the recorder must outlive any handler built
// from this environment; tests declare the recorder before the handler so that it is destroyed
// after it.
MDNSHandler::Environment observedBy (LineRecorder& recorder)
{
    MDNSHandler::Environment environment;
    environment.observeLine = [&recorder] (const std::string& line) { recorder.record (line); };
    return environment;
}

// Searches that stay open until the test releases them or the handler cancels them.
class HeldSearches
{
public:
    MDNSHandler::Environment environment (LineRecorder& recorder)
    {
        auto environment = observedBy (recorder);
        // Replaces the real search with one that blocks; the service name argument is ignored.
        environment.search = [this] (const std::string&, const std::atomic<bool>& cancel) { search (cancel); };
        return environment;
    }

    // Waits up to 20 seconds for at least n searches to have begun; returns false on timeout.
    bool waitForStarted (int n)
    {
        std::unique_lock guard (mutex);
        return changed.wait_for (guard, std::chrono::seconds (20), [&] { return started >= n; });
    }

    int count()
    {
        const std::scoped_lock guard (mutex);
        return started;
    }

    // Ends the open search, and every later one at once.
    void release()
    {
        {
            const std::scoped_lock guard (mutex);
            released = true;
        }
        // Setting released wakes the open search and also makes any later search return at once,
        // since its loop condition is already false.
        changed.notify_all();
    }

private:
    // Each call counts itself as started and notifies before blocking, so waitForStarted sees a
    // search as soon as it is entered. It then polls every 10 ms instead of waiting only for a
    // notify, because the handler sets its cancel flag without signalling this condition variable.
    // wait_for releases the mutex while waiting, so release and count are not blocked.
    void search (const std::atomic<bool>& cancel)
    {
        std::unique_lock guard (mutex);
        ++started;
        changed.notify_all();
        while (! released && ! cancel.load())
            changed.wait_for (guard, std::chrono::milliseconds (10));
    }

    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool released = false;
};

// Sleeps of the run thread, taken one at a time by the test.
class SteppedSleep
{
public:
    // Records the requested duration, then blocks until the test has released as many sleeps as
    // have been requested, so the n-th sleep returns only after the n-th release. finish frees it
    // regardless. Example: after two requests and one release, released is 1 and size is 2, so the
    // second sleep stays parked.
    void sleep (std::chrono::milliseconds duration)
    {
        std::unique_lock guard (mutex);
        requested.push_back (duration);
        changed.notify_all();
        changed.wait (guard, [this] { return released >= requested.size() || finished; });
    }

    // Waits until the run thread asks for its n-th sleep, and returns what it asked for.
    std::chrono::milliseconds waitForSleep (size_t n)
    {
        std::unique_lock guard (mutex);
        // n counts from 1. On timeout the function returns -1 ms, so a sleep that never came shows
        // up as a failed comparison with the expected interval rather than as an index past the
        // vector.
        if (! changed.wait_for (guard, std::chrono::seconds (20), [&] { return requested.size() >= n; }))
            return std::chrono::milliseconds (-1);
        return requested[n - 1];
    }

    void release()
    {
        {
            const std::scoped_lock guard (mutex);
            ++released;
        }
        changed.notify_all();
    }

    // Lets the parked sleep and every later one return at once, so shutdown is not held up by a
    // sleep the test will no longer release.
    void finish()
    {
        {
            const std::scoped_lock guard (mutex);
            finished = true;
        }
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::milliseconds> requested;
    // Number of sleeps the test has let end; sleep compares it with requested.size().
    size_t released = 0;
    bool finished = false;
};

// Sets host, port 5342 and the plug-in service type before requestStart; tests then look for the
// host in the "Hostname:" line and the port in responder lines.
void advertise (MDNSHandler& handler, const std::string& host)
{
    handler.setServiceHostname (host);
    handler.setServicePort (5342);
    handler.setServiceName (MDNSHandler::kPluginServiceType);
    handler.requestStart();
}

// kSearchEnded matches the line reported when a search closes its sockets; closedResponder matches
// the line the run-loop tests count to tell whether the responder was closed.
const auto kSearchEnded = [] (const std::string& line) { return line == "Closed sockets\n"; };
const auto closedResponder = [] (const std::string& line) { return line == "Closed socket s\n"; };
// A plug-in question from an IPv4 sender on port 5353. kEngineAnswer starts at the port, so each
// test puts a sender address in front of it.
const std::string kPluginQuestion = "192.168.1.30:5353 : question PTR _qvplugin._udp.local.\n";
const std::string kEngineAnswer = ":5353 : answer _qvremote._udp.local. PTR e._qvremote._udp.local. rclass 0x1 ttl 10 length 4\n";
} // namespace

// Each case gives a raw line and the kind and address that classifyLine must return. The cases
// expect the address out-parameter to be filled only for remoteAnswer, and accept only
// answer-section PTR records from an IPv4 sender on port 5353, read from the start of the line.
TEST (MDNSHandlerLines, QuestionsAndAnswersAreReadOnlyFromIpv4Senders)
{
    struct Case
    {
        const char* what;
        std::string line;
        LineKind kind;
        std::string address;
    };

    const std::string remote = " : answer _qvremote._udp.local. PTR engine._qvremote._udp.local. rclass 0x1 ttl 4500 length 9\n";
    // A long run of one digit, placed in the name, after an IPv6 sender, and at the very start of
    // the line.
    const std::string digits (250, '7');

    const Case cases[] = {
        { "plug-in question", "192.168.1.30:5353 : question PTR _qvplugin._udp.local.\n", LineKind::pluginQuestion, "" },
        { "plug-in question from a five-digit port", "192.168.1.30:49152 : question PTR _qvplugin._udp.local.\n", LineKind::pluginQuestion, "" },
        { "plug-in question from IPv6", "[2001:db8::5]:5353 : question PTR _qvplugin._udp.local.\n", LineKind::other, "" },
        { "question for another name", "192.168.1.30:5353 : question PTR _qvremote._udp.local.\n", LineKind::other, "" },
        { "question for a longer name", "192.168.1.30:5353 : question PTR _qvplugin._udp.local.x\n", LineKind::other, "" },
        { "SRV question", "192.168.1.30:5353 : question SRV  _qvplugin._udp.local.\n", LineKind::other, "" },
        { "engine answer", "192.168.1.20:5353" + remote, LineKind::remoteAnswer, "192.168.1.20" },
        { "engine answer with cache-flush class", "10.0.0.7:5353 : answer _qvremote._udp.local. PTR e._qvremote._udp.local. rclass 0x8001 ttl 10 length 4\n", LineKind::remoteAnswer, "10.0.0.7" },
        { "engine answer from port 49152", "192.168.1.20:49152" + remote, LineKind::other, "" },
        { "engine answer in the additional section", "192.168.1.20:5353 : additional _qvremote._udp.local. PTR engine._qvremote._udp.local. rclass 0x1 ttl 4500 length 9\n", LineKind::other, "" },
        { "engine answer from IPv6", "[2001:db8::5]:5353" + remote, LineKind::other, "" },
        { "SRV of the engine", "192.168.1.20:5353 : answer _qvremote._udp.local. SRV engine.local. priority 0 weight 0 port 5341\n", LineKind::other, "" },
        { "other lines", "Opened 2 sockets for mDNS service\n", LineKind::other, "" },
        // A name from the network may carry a line break and a line of its own after it.
        { "IPv6 line smuggling an engine", "[2001:db8::5]:5353 : answer x\n192.168.1.66:5353" + remote, LineKind::other, "" },
        { "IPv6 line smuggling a question", "[2001:db8::5]:5353 : question PTR x\n192.168.1.66:5353 : question PTR _qvplugin._udp.local.\n", LineKind::other, "" },
        { "answer line smuggling a question", "192.168.1.20:5353 : answer x\n1.2.3.4:5353 : question PTR _qvplugin._udp.local. PTR  rclass 0x1 ttl 1 length 2\n", LineKind::other, "" },
        // A name with a line break smuggling a record of another sender behind a real IPv4
        // sender: only the start of the line tells who sent it.
        { "IPv4 line smuggling a question", "192.168.1.20:5353 : additional x\n1.2.3.4:5353 : question PTR _qvplugin._udp.local.\n", LineKind::other, "" },
        { "IPv4 line smuggling an engine", "192.168.1.20:5353 : additional x\n192.168.1.66:5353" + remote, LineKind::other, "" },
        // Runs of digits once made the expressions backtrack without end.
        { "digits in a question name", "192.168.1.30:5353 : question PTR " + digits + "\n", LineKind::other, "" },
        { "digits in an answer", "[2001:db8::5]:5353 : answer " + digits + ":5353 : answer _qvremote._udp.local. PTR x\n", LineKind::other, "" },
        { "digits at the start", digits + ":5353 : question PTR _qvplugin._udp.local.\n", LineKind::other, "" },
        { "a long line of digits", std::string (100000, '1') + ":5353 : answer _qvremote._udp.local. PTR x\n", LineKind::other, "" },
    };

    // address is fresh for each case, so a value left over from an earlier case cannot hide a
    // missing write.
    for (const auto& c : cases)
    {
        std::string address;
        EXPECT_EQ (MDNSHandler::classifyLine (c.line, address), c.kind) << c.what;
        EXPECT_EQ (address, c.address) << c.what;
    }
}

// Expects the namespace to start with only 127.0.0.1. An address added to lo must be listed after
// it, and it is deleted again so later tests see the single address; a failed EXPECT still reaches
// the deletion.
TEST (MDNSHandlerAddresses, ListsIpv4AddressesOfTheNamespaceInOrder)
{
    EXPECT_EQ (getIPAddresses(), std::vector<std::string> { "127.0.0.1" });
    ASSERT_EQ (mdns_test::runInNamespace ("ip addr add 127.0.0.9/8 dev lo"), 0);
    EXPECT_EQ (getIPAddresses(), (std::vector<std::string> { "127.0.0.1", "127.0.0.9" }));
    ASSERT_EQ (mdns_test::runInNamespace ("ip addr del 127.0.0.9/8 dev lo"), 0);
}

// With the owner ready from the start, the engine found by the first search is handed over exactly
// once, and every address reported is the loopback address the engine listens on.
TEST (MDNSHandlerDiscovery, FindsAnEngineOnTheNetworkAndHandsItOver)
{
    SilentEngine engine;
    ASSERT_TRUE (engine.listening());
    RecordingOwner owner;
    LineRecorder lines;
    MDNSHandler handler (owner, observedBy (lines));
    handler.ownerReady();

    ASSERT_TRUE (owner.waitForHandOver());
    ASSERT_FALSE (owner.found().empty());
    for (const auto& address : owner.found())
        EXPECT_EQ (address, "127.0.0.1");
    EXPECT_EQ (owner.count(), 1);
}

// Without ownerReady the first search runs to its end and sees the engine's answer, but nothing
// reaches the owner; calling ownerReady later hands over what that search found.
TEST (MDNSHandlerDiscovery, ASearchThatEndsBeforeTheOwnerIsReadyWaitsForIt)
{
    SilentEngine engine;
    ASSERT_TRUE (engine.listening());
    RecordingOwner owner;
    LineRecorder lines;
    MDNSHandler handler (owner, observedBy (lines));

    ASSERT_TRUE (lines.waitFor (kSearchEnded));
    ASSERT_GE (lines.count (contains (" : answer _qvremote._udp.local. PTR ")), 1u);
    EXPECT_EQ (owner.count(), 0);

    handler.ownerReady();
    ASSERT_TRUE (owner.waitForHandOver());
    EXPECT_EQ (owner.found().front(), "127.0.0.1");
}

TEST (MDNSHandlerDiscovery, NothingIsHandedOverAfterShutdownAndAChattyPeerCannotHoldItUp)
{
    // The peer repeats one mDNS response carrying a PTR record for the engine service type, so the
    // search keeps receiving answers while shutdown runs.
    ChattyPeer peer (mdns_test::Packet().header (0, 0x8400, 0, 1, 0, 0).name ("_qvremote._udp.local.").record (mdns_cpp::kTypePtr, 1, 10, { 0xc0, 0x0c }).bytes);
    ASSERT_TRUE (peer.listening());

    RecordingOwner owner;
    LineRecorder lines;
    {
        MDNSHandler handler (owner, observedBy (lines));
        ASSERT_TRUE (lines.waitFor (contains (" : answer _qvremote._udp.local. PTR "), 5));
        // shutdown is called while answers are still arriving; the test needs it to return despite
        // the peer before the scope ends and the handler is destroyed.
        handler.shutdown();
        // The owner was never ready and shutdown began: the engine found is dropped.
    }

    EXPECT_EQ (owner.count(), 0);
    EXPECT_EQ (lines.count (kSearchEnded), 0u) << "lines after shutdown no longer reach the handler";
}

// A handler whose first search is under way, held open until the test releases it.
class MDNSHandlerSearches : public testing::Test
{
protected:
    // ownerReady comes first so that results can be handed over; the fixture then waits until the
    // held search has begun, so each test feeds lines into a running search.
    void SetUp() override
    {
        handler.ownerReady();
        ASSERT_TRUE (searches.waitForStarted (1));
    }

    HeldSearches searches;
    RecordingOwner owner;
    LineRecorder lines;
    // Declared after searches, owner and lines, so it is built after them and destroyed before
    // them while its environment's lambdas still point at live objects.
    MDNSHandler handler { owner, searches.environment (lines) };
};

TEST_F (MDNSHandlerSearches, EachEngineIsKeptOnceAndOnlyTheFirstFewInTheOrderOfTheirLines)
{
    handler.handleLogLine ("192.168.1.21" + kEngineAnswer);
    handler.handleLogLine ("[2001:db8::5]" + kEngineAnswer);
    handler.handleLogLine ("192.168.1.20" + kEngineAnswer);
    handler.handleLogLine ("192.168.1.21" + kEngineAnswer);
    // A peer may answer with as many records and from as many addresses as it likes.
    for (int round = 0; round < 100; ++round)
        for (int engine = 1; engine <= 40; ++engine)
            handler.handleLogLine ("10.0.0." + std::to_string (engine) + kEngineAnswer);
    searches.release();

    std::vector<std::string> expected { "192.168.1.21", "192.168.1.20" };
    for (int engine = 1; expected.size() < MDNSHandler::kMaxFoundRemotes; ++engine)
        expected.push_back ("10.0.0." + std::to_string (engine));
    ASSERT_TRUE (owner.waitForHandOver());
    EXPECT_EQ (owner.found(), expected);
    EXPECT_EQ (owner.count(), 1);
}

TEST_F (MDNSHandlerSearches, QuestionsDuringASearchAskForOneMoreWithoutWaitingForIt)
{
    // The responder's thread delivers question lines; a burst of them while a search runs.
    auto burst = std::async (std::launch::async, [&] {
        // 300 questions arriving during a running search must all be handled within 5 seconds
        // without starting a second search while the first is open.
        for (int i = 0; i < 300; ++i)
            handler.handleLogLine (kPluginQuestion);
    });
    EXPECT_EQ (burst.wait_for (std::chrono::seconds (5)), std::future_status::ready) << "the responder waited for the search";
    EXPECT_EQ (searches.count(), 1);

    // After release, exactly one more search starts, so the whole burst collapses into a single
    // follow-up. That search returns at once because released stays true.
    searches.release();
    ASSERT_TRUE (searches.waitForStarted (2));
    handler.shutdown();
    burst.wait();
    EXPECT_EQ (searches.count(), 2);
}

TEST_F (MDNSHandlerSearches, AQuestionAsShutdownBeginsStartsNoSearch)
{
    // The question runs on another thread and gets up to one second before shutdown starts; the
    // test expects no second search whether the question is handled before shutdown or during it.
    auto question = std::async (std::launch::async, [&] { handler.handleLogLine (kPluginQuestion); });
    question.wait_for (std::chrono::seconds (1));
    handler.shutdown();
    question.wait();
    EXPECT_EQ (searches.count(), 1);
}

// Uses the real search and responder. The test expects the hostile helper's 300-question burst to
// report 0 and at least 100 of the questions to appear among the observed lines.
TEST (MDNSHandlerDiscovery, TheResponderAnswersAtOnceAfterABurstOfQuestionsForThePlugIn)
{
    RecordingOwner owner;
    LineRecorder lines;
    MDNSHandler handler (owner, observedBy (lines));
    handler.ownerReady();
    advertise (handler, "studio");
    ASSERT_TRUE (lines.waitForLine ("Hostname: studio\n"));

    // A services question after the burst is answered without waiting behind searches.
    hostile::BurstOptions burst;
    burst.count = 300;
    burst.timeoutSeconds = 10;
    EXPECT_EQ (hostile::questionBurst (burst), 0);
    EXPECT_GE (lines.count (contains (" : question PTR _qvplugin._udp.local.\n")), 100u);
}

// The first search runs before any engine exists and hands nothing over. The responder then
// advertises the plug-in with the settings from advertise.
TEST (MDNSHandlerDiscovery, AdvertisesThePlugInAndSearchesAgainWhenAnEngineAsks)
{
    RecordingOwner owner;
    LineRecorder lines;
    MDNSHandler handler (owner, observedBy (lines));
    handler.ownerReady();
    advertise (handler, "studio");

    // The first search finds nobody; the responder comes up with our settings.
    ASSERT_TRUE (lines.waitFor (kSearchEnded));
    ASSERT_TRUE (lines.waitForLine ("Hostname: studio\n"));
    EXPECT_EQ (lines.count ([] (const std::string& l) { return l == "Service mDNS: _qvplugin._udp.local.:5342\n"; }), 1u);
    EXPECT_EQ (owner.count(), 0);

    // An engine comes up and asks for plug-ins, as an engine does when it starts.
    SilentEngine engine;
    ASSERT_TRUE (engine.listening());
    // A separate mdns_cpp instance queries for the plug-in service type. The expected lines show
    // the responder answering with a PTR record and an additional SRV record on port 5342, and the
    // question triggering a new search that finds the SilentEngine.
    mdns_cpp::mDNS engineQuery;
    engineQuery.queryService (MDNSHandler::kPluginServiceType);

    EXPECT_GE (lines.count (contains (" : answer _qvplugin._udp.local. PTR studio._qvplugin._udp.local. rclass 0x8001 ttl 10 length 9\n")), 1u);
    EXPECT_GE (lines.count (contains (" : additional studio._qvplugin._udp.local. SRV studio.local. priority 0 weight 0 port 5342\n")), 1u);
    ASSERT_TRUE (owner.waitForHandOver());
    EXPECT_EQ (owner.found().front(), "127.0.0.1");
}

TEST (MDNSHandlerRunLoop, ShutdownEndsTheSettleAfterAnAddressChangeAtOnce)
{
    // The last instance's removal waits for this shutdown with the host's thread parked.
    std::atomic<int> reads { 0 };
    MDNSHandler::Environment environment;
    // The first read returns one address and every later read returns two, so the second poll sees
    // a change and the loop enters its settle wait; the search hook returns at once.
    environment.addresses = [&] { return reads++ == 0 ? std::vector<std::string> { "127.0.0.1" } : std::vector<std::string> { "127.0.0.1", "10.0.0.2" }; };
    environment.search = [] (const std::string&, const std::atomic<bool>&) {};

    RecordingOwner owner;
    MDNSHandler handler (owner, environment);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    // Polls for up to 10 seconds until the second read, which shows the run loop has compared the
    // changed list.
    while (reads.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    ASSERT_GE (reads.load(), 2) << "the run thread saw the change";

    const auto start = std::chrono::steady_clock::now();
    handler.shutdown();
    // shutdown must end the settle wait early, in less than half of kSettleTime.
    EXPECT_LT (std::chrono::steady_clock::now() - start, MDNSHandler::kSettleTime / 2) << "the settle was waited out";
}

TEST (MDNSHandlerRunLoop, AnAddressChangeRestartsTheResponderAfterTheNetworkSettles)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> before;
        std::vector<std::string> after;
        bool restarts;
    };

    // Only a change in the list triggers a restart, and order counts as a change. In the last case
    // every read returns the same list, so no restart is expected.
    const Case cases[] = {
        { "an address added", { "127.0.0.1" }, { "127.0.0.1", "10.0.0.2" }, true },
        { "an address removed", { "127.0.0.1", "10.0.0.2" }, { "127.0.0.1" }, true },
        { "the same addresses in another order", { "127.0.0.1", "10.0.0.2" }, { "10.0.0.2", "127.0.0.1" }, true },
        { "an unreadable list on every poll", { "127.0.0.1" }, { "127.0.0.1" }, false },
    };

    for (const auto& c : cases)
    {
        SteppedSleep sleeps;
        std::atomic<int> reads { 0 };
        LineRecorder lines;
        MDNSHandler::Environment environment = observedBy (lines);
        // The first read gives before, and every later read gives after.
        environment.addresses = [&] { return reads++ == 0 ? c.before : c.after; };
        environment.sleep = [&] (std::chrono::milliseconds d) { sleeps.sleep (d); };

        RecordingOwner owner;
        MDNSHandler handler (owner, environment);
        advertise (handler, "studio");

        // The first sleep is a poll interval; releasing it lets the loop read the list a second
        // time.
        ASSERT_EQ (sleeps.waitForSleep (1), MDNSHandler::kPollInterval) << c.what;
        sleeps.release();

        if (c.restarts)
        {
            // On a change the next sleep is the settle time and the responder stays open during
            // it. Once that sleep is released, the responder is closed exactly once before the
            // next poll, and a second hostname line appears as it restarts.
            EXPECT_EQ (sleeps.waitForSleep (2), MDNSHandler::kSettleTime) << c.what;
            EXPECT_EQ (lines.count (closedResponder), 0u) << c.what;
            sleeps.release();
            EXPECT_EQ (sleeps.waitForSleep (3), MDNSHandler::kPollInterval) << c.what;
            EXPECT_EQ (lines.count (closedResponder), 1u) << c.what;
            EXPECT_TRUE (lines.waitForLine ("Hostname: studio\n", 2)) << c.what;
        }
        else
        {
            // With no change, five more sleeps follow that are all poll intervals, with no settle
            // wait and no close.
            for (size_t n = 2; n <= 6; ++n)
            {
                EXPECT_EQ (sleeps.waitForSleep (n), MDNSHandler::kPollInterval) << c.what;
                sleeps.release();
            }
            EXPECT_TRUE (lines.waitForLine ("Hostname: studio\n")) << c.what;
            EXPECT_EQ (lines.count (closedResponder), 0u) << c.what;
        }

        // finish frees any parked sleep so that shutdown is not held up by it.
        sleeps.finish();
        handler.shutdown();
    }
}

TEST (MDNSHandlerRunLoop, ANewAddressOnTheNetworkRestartsTheResponderOnIt)
{
    RecordingOwner owner;
    LineRecorder lines;
    MDNSHandler handler (owner, observedBy (lines));
    advertise (handler, "studio");
    ASSERT_TRUE (lines.waitForLine ("Hostname: studio\n"));
    const auto onNewAddress = [] (const std::string& l) { return l == "Local IPv4 address: 127.0.0.2\n"; };
    EXPECT_EQ (lines.count (onNewAddress), 0u);

    ASSERT_EQ (mdns_test::runInNamespace ("ip addr add 127.0.0.2/8 dev lo"), 0);

    // About five seconds later the responder opens its sockets on the new address.
    ASSERT_TRUE (lines.waitForLine ("Hostname: studio\n", 2));
    EXPECT_EQ (lines.count (closedResponder), 1u);
    EXPECT_GE (lines.count (onNewAddress), 1u);
}
