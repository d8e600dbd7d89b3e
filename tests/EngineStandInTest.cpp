#include "Engine.h"
#include "EngineModel.h"
#include "OscCodec.h"
#include "ReplyReceiver.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

using namespace standin;

namespace
{
// value() throws when fromHex fails, so a bad literal fails its test instead of quietly giving
// empty bytes. Several literals below have spaces between groups, so fromHex must skip them.
Bytes hex (const char* text) { return fromHex (text).value(); }

OscMessage message (const std::string& address, std::vector<OscArg> args) { return { address, std::move (args) }; }

// Short builders for float32 and int32 arguments keep each case table entry on one line.
OscArg f (float v) { return OscArg::float32 (v); }
OscArg i (int32_t v) { return OscArg::int32 (v); }

// Records what the engine sends instead of sending it.
struct FakeTransport final : Transport
{
    // One captured send: the raw bytes, the destination, and the source address the engine asked
    // to send from, which is empty when no "-from" command gave one.
    struct Sent
    {
        Bytes bytes;
        Endpoint to;
        std::string fromAddress;
    };

    // While failing is set, nothing is recorded and "unreachable" comes back through error. This
    // drives the engine's failure path, which the recorder shows as "[send failed: unreachable]".
    bool send (const Bytes& bytes, const Endpoint& to, const std::string& fromAddress, std::string& error) override
    {
        if (failing)
        {
            error = "unreachable";
            return false;
        }
        sent.push_back ({ bytes, to, fromAddress });
        return true;
    }

    // Decodes each captured datagram back to text. Bytes that do not decode still give a line,
    // "not OSC: " plus hex, so vector comparisons stay readable.
    std::vector<std::string> sentText() const
    {
        std::vector<std::string> text;
        for (const auto& s : sent)
        {
            const auto decoded = decodeOsc (s.bytes);
            text.push_back (decoded.message ? describeOsc (*decoded.message) : "not OSC: " + toHex (s.bytes));
        }
        return text;
    }

    std::vector<Sent> sent;
    // Tests toggle this partway through, and it affects only later sends.
    bool failing = false;
};

// An engine with a clock that moves only when told.
struct EngineFixture
{
    // Members are built in declaration order, so transport and recorder exist before engine takes
    // them. The 5342 in the engine config is the port that every reply in the expectations below
    // is addressed to, whatever port the sender used.
    explicit EngineFixture (Mode mode, int delayMs = 0)
        : recorder (start, false)
        , engine ({ mode, 5342, {}, delayMs }, transport, recorder)
    {
        // The lambda holds this, so the fixture is used where it is constructed and is never
        // copied.
        recorder.addSink ([this] (const std::string& line) { lines.push_back (line); });
    }

    // Encodes the message and delivers it as if it came from port 40000 of the given host at the
    // current fake time.
    void receive (const OscMessage& m, const std::string& from = "127.0.0.1")
    {
        engine.receive (encodeOsc (m), { from, 40000 }, now);
    }
    void command (const std::string& line) { engine.command (line, now); }
    // The clock moves first, then the engine fires whatever is now due. With a 100 ms echo delay,
    // advance (99) sends nothing and advance (1) reaches 100 and flushes both echoes.
    void advance (int ms)
    {
        now += std::chrono::milliseconds (ms);
        engine.advance (now);
    }

    // Recorder timestamps count from this default time point, which is why the first received
    // tempo is logged at "0.000000".
    Clock::time_point start {};
    Clock::time_point now = start;
    FakeTransport transport;
    Recorder recorder;
    Engine engine;
    std::vector<std::string> lines;
};
} // namespace

// Each case is checked both ways: the encoding must match the golden hex byte for byte, and
// decoding the golden hex must describe the same message. The last case covers OSC string padding:
// "abcd" is already four characters long, yet it still takes four more zero bytes for its
// terminator.
TEST (EngineStandInCodec, EncodesTheGoldenBytes)
{
    const struct
    {
        OscMessage message;
        const char* bytes;
    } cases[] = {
        { message ("/qv/plugin/obj/pos/xyz/12", { f (0.1f), f (0.2f), f (0.3f) }),
          "2f71762f706c7567696e2f6f626a2f706f732f78797a2f31320000002c666666000000003dcccccd3e4ccccd3e99999a" },
        { message ("/qv/plugin/obj/request/12", { i (12) }), "2f71762f706c7567696e2f6f626a2f726571756573742f31320000002c6900000000000c" },
        { message ("/qv/plugin/tempo", {}), "2f71762f706c7567696e2f74656d706f000000002c000000" },
        { message ("/s", { OscArg::string ("abc"), OscArg::string ("abcd") }), "2f7300002c737300616263006162636400000000" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (toHex (encodeOsc (c.message)), c.bytes) << c.message.address;
        const auto decoded = decodeOsc (hex (c.bytes));
        ASSERT_TRUE (decoded.message.has_value());
        EXPECT_EQ (describeOsc (*decoded.message), describeOsc (c.message));
    }
}

// Cross-checks the encoder against quorv::decodeOscMessage, which yields a JUCE message. The
// arguments are edge values: INT32_MIN, a NaN with non-default payload bits, infinity, an empty
// string, and a five-byte blob whose length is not a multiple of four.
TEST (EngineStandInCodec, AgreesWithThePlugInsDecoderOnEveryTypeJuceKnows)
{
    OscArg blob;
    blob.tag = 'b';
    blob.blob = { 1, 2, 3, 4, 5 };
    // NaN never compares equal to itself, so the check below compares bit patterns, which also
    // shows that the payload survives both encoding and JUCE's decoding.
    const float nan = std::bit_cast<float> (0x7fc01234u);
    const auto m = message ("/qv/plugin/x", { i (std::numeric_limits<int32_t>::min()), f (-3.3f), f (nan), f (INFINITY), OscArg::string (""), OscArg::string ("ab"), blob });

    const auto bytes = encodeOsc (m);
    const auto juce = quorv::decodeOscMessage (bytes.data(), bytes.size());

    ASSERT_TRUE (juce.has_value());
    EXPECT_EQ (juce->getAddressPattern().toString(), "/qv/plugin/x");
    ASSERT_EQ (juce->size(), 7);
    EXPECT_EQ ((*juce)[0].getInt32(), std::numeric_limits<int32_t>::min());
    EXPECT_EQ ((*juce)[1].getFloat32(), -3.3f);
    EXPECT_EQ (std::bit_cast<uint32_t> ((*juce)[2].getFloat32()), 0x7fc01234u);
    EXPECT_EQ ((*juce)[3].getFloat32(), INFINITY);
    EXPECT_EQ ((*juce)[4].getString(), "");
    EXPECT_EQ ((*juce)[5].getString(), "ab");
    EXPECT_EQ ((*juce)[6].getBlob(), juce::MemoryBlock (blob.blob.data(), blob.blob.size()));
}

TEST (EngineStandInCodec, RoundTripsEveryTagAndRejectsMalformedDatagrams)
{
    std::string error;
    const auto all = makeOscMessage ("/all", ",ifhdsbTFNI", { "-7", "2.5", "-9000000000", "1e300", "text", "0a0b0c" }, error);
    ASSERT_TRUE (all.has_value()) << error;
    const auto back = decodeOsc (encodeOsc (*all));
    ASSERT_TRUE (back.message.has_value());
    EXPECT_EQ (describeOsc (*back.message), "/all ,ifhdsbTFNI -7 2.5 -9000000000 1e+300 \"text\" <0a0b0c>");

    const struct
    {
        const char* name;
        const char* bytes;
    } malformed[] = {
        { "empty", "" },
        { "not a multiple of 4", "2f610000002c" },
        { "bundle", "2362756e646c6500000000000000000100000000" },
        { "no address", "616263002c000000" },
        { "address without terminator", "2f616263" },
        { "tags without ','", "2f61000069000000 00000001" },
        { "unknown tag", "2f6100002c780000 00000001" },
        { "int cut short", "2f6100002c690000" },
        { "blob past the end", "2f6100002c620000 00000008 61626364" },
        { "trailing bytes", "2f6100002c690000 00000001 00000002" },
    };
    // Every malformed datagram must give no message and a non-empty error. That includes bundles
    // and "trailing bytes", where data after the last declared argument is an error rather than
    // being ignored.
    for (const auto& c : malformed)
    {
        const auto result = decodeOsc (hex (c.bytes));
        EXPECT_FALSE (result.message.has_value()) << c.name;
        EXPECT_FALSE (result.error.empty()) << c.name;
    }
}

TEST (EngineStandInCodec, CommandValuesCoverTheInjectionCases)
{
    std::string error;
    // nan, inf and -inf are accepted as words. 1e39 is beyond float's range and becomes +inf
    // instead of an error, and INT32_MAX is the largest int accepted.
    const auto special = makeOscMessage ("/x", ",ffffi", { "nan", "inf", "-inf", "1e39", "2147483647" }, error);
    ASSERT_TRUE (special.has_value()) << error;
    EXPECT_TRUE (std::isnan (special->args[0].f32));
    EXPECT_EQ (special->args[1].f32, INFINITY);
    EXPECT_EQ (special->args[2].f32, -INFINITY);
    EXPECT_EQ (special->args[3].f32, INFINITY);
    EXPECT_EQ (special->args[4].i32, 2147483647);

    const struct
    {
        const char* address;
        const char* tags;
        std::vector<std::string> values;
    } bad[] = {
        { "/x", ",i", { "2147483648" } },
        { "/x", ",i", { "1.5" } },
        { "/x", ",f", {} },
        { "/x", ",i", { "1", "2" } },
        { "/x", ",q", { "1" } },
        { "x", ",i", { "1" } },
        { "/x", ",b", { "abc" } },
    };
    // In order these are rejected for: int32 overflow by one, a fraction for an int, too few
    // values, too many values, an unknown tag, an address without a leading '/', and a blob with
    // an odd number of hex digits.
    for (const auto& c : bad)
        EXPECT_FALSE (makeOscMessage (c.address, c.tags, c.values, error).has_value()) << c.address << " " << c.tags;
}

// Each plug-in message must be Updated and then read back by (field, object, layer). Global fields
// such as master, tempo and snapshot are read with object 0 and layer 0.
TEST (EngineStandInModel, LearnsEveryPlugInMessage)
{
    EngineModel model;
    const struct
    {
        OscMessage message;
        Field field;
        int object;
        int layer;
        const char* values;
    } cases[] = {
        { message ("/qv/plugin/obj/pos/xyz/12", { f (0.1f), f (0.2f), f (0.3f) }), Field::Position, 12, 0, "0.1 0.2 0.3" },
        { message ("/qv/plugin/layer/3/obj/level/12", { f (-3.3f) }), Field::LayerLevel, 12, 3, "-3.3" },
        { message ("/qv/plugin/layer/3/obj/on/12", { i (0) }), Field::LayerOn, 12, 3, "0" },
        { message ("/qv/plugin/obj/render/width/12", { f (0.7f) }), Field::Width, 12, 0, "0.7" },
        { message ("/qv/plugin/rev/obj/level/12", { f (-20.0f) }), Field::ReverbLevel, 12, 0, "-20" },
        { message ("/qv/plugin/rev/obj/on/12", { i (0) }), Field::ReverbOn, 12, 0, "0" },
        { message ("/qv/plugin/obj/curve/pos/12", { f (0.25f) }), Field::CurvePosition, 12, 0, "0.25" },
        { message ("/qv/plugin/obj/space/12", { i (3) }), Field::Space, 12, 0, "3" },
        { message ("/qv/plugin/obj/render/mode/12", { i (2) }), Field::RenderMode, 12, 0, "2" },
        { message ("/qv/plugin/obj/pair/spread/12", { f (1.5f) }), Field::Spread, 12, 0, "1.5" },
        { message ("/qv/plugin/obj/pair/on/12", { i (1) }), Field::PairOn, 12, 0, "1" },
        { message ("/qv/plugin/master/level", { f (-6.0f) }), Field::MasterLevel, 0, 0, "-6" },
        { message ("/qv/plugin/master/on", { i (1) }), Field::MasterOn, 0, 0, "1" },
        { message ("/qv/plugin/tempo", { f (98.5f) }), Field::Tempo, 0, 0, "98.5" },
        { message ("/qv/plugin/snapshot/num", { f (7.0f) }), Field::SnapshotNumber, 0, 0, "7" },
        { message ("/qv/plugin/snapshot/rewrite", { i (1) }), Field::SnapshotRewrite, 0, 0, "1" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (model.apply (c.message).kind, EngineModel::Applied::Kind::Updated) << c.message.address;
        EXPECT_EQ (describeArgs (model.value (c.field, c.object, c.layer)), c.values) << c.message.address;
    }

    const struct
    {
        OscMessage message;
        EngineModel::Applied::Kind kind;
    } others[] = {
        { message ("/qv/plugin/obj/request/12", { i (12) }), EngineModel::Applied::Kind::Request },
        { message ("/qv/plugin/obj/render/width/12", { i (1) }), EngineModel::Applied::Kind::Ignored },
        { message ("/qv/plugin/obj/pos/xyz/12", { f (0.1f) }), EngineModel::Applied::Kind::Ignored },
        { message ("/qv/plugin/obj/space/0", { i (1) }), EngineModel::Applied::Kind::Ignored },
        { message ("/qv/plugin/obj/space/012", { i (1) }), EngineModel::Applied::Kind::Ignored },
        { message ("/qv/plugin/obj/space/99999", { i (1) }), EngineModel::Applied::Kind::Ignored },
        { message ("/qv/plugin/obj/unknown/12", { i (1) }), EngineModel::Applied::Kind::Unknown },
    };
    // An int where width expects a float, a single float for a position, object 0, a leading zero
    // and an out-of-range object number are all Ignored. Only an unrecognised path is Unknown.
    for (const auto& c : others)
        EXPECT_EQ (model.apply (c.message).kind, c.kind) << c.message.address << " " << c.message.typeTags();

    // Proves that the int-typed width message in the table above did not overwrite the earlier
    // 0.7.
    EXPECT_EQ (describeArgs (model.value (Field::Width, 12)), "0.7") << "ignored messages change nothing";
}

// The reply list has a fixed order, and fields never set come back with defaults: width 1, reverb
// level -84, reverb on 1, layer 1 on. Here twelve replies appear because layer 2's level was also
// set.
TEST (EngineStandInModel, AnswersARequestWithTheRepliesThePlugInReads)
{
    EngineModel model;
    model.apply (message ("/qv/plugin/obj/pos/xyz/5", { f (0.1f), f (0.2f), f (0.3f) }));
    model.apply (message ("/qv/plugin/layer/2/obj/level/5", { f (-6.5f) }));

    std::vector<std::string> expected = {
        "/qv/plugin/obj/pos/xyz/5 ,fff 0.1 0.2 0.3",
        "/qv/plugin/obj/render/width/5 ,f 1",
        "/qv/plugin/rev/obj/level/5 ,f -84",
        "/qv/plugin/rev/obj/on/5 ,i 1",
        "/qv/plugin/obj/curve/pos/5 ,f 0",
        "/qv/plugin/obj/space/5 ,i 0",
        "/qv/plugin/obj/pair/on/5 ,i 0",
        "/qv/plugin/obj/render/mode/5 ,i 0",
        "/qv/plugin/obj/pair/spread/5 ,f 1",
        "/qv/plugin/layer/1/obj/level/5 ,f 0",
        "/qv/plugin/layer/2/obj/level/5 ,f -6.5",
        "/qv/plugin/layer/1/obj/on/5 ,i 1",
    };
    std::vector<std::string> answered;
    for (const auto& m : model.objectReplies (5))
        answered.push_back (describeOsc (m));
    EXPECT_EQ (answered, expected);

    // With its pair on, the second object's position (object + 1) comes along.
    model.apply (message ("/qv/plugin/obj/pair/on/5", { i (1) }));
    model.apply (message ("/qv/plugin/obj/pos/xyz/6", { f (0.9f), f (0.8f), f (0.7f) }));
    const auto paired = model.objectReplies (5);
    // With pairing on, object 6's position is appended after object 5's own replies.
    EXPECT_EQ (describeOsc (paired.back()), "/qv/plugin/obj/pos/xyz/6 ,fff 0.9 0.8 0.7");

    std::string error;
    // set takes tokens (object or "master", field name, layer where the field has one, then
    // values) and returns the message to send.
    const auto changed = model.set ({ "5", "layer-on", "2", "0" }, error);
    ASSERT_TRUE (changed.has_value()) << error;
    EXPECT_EQ (describeOsc (*changed), "/qv/plugin/layer/2/obj/on/5 ,i 0");
    EXPECT_EQ (describeOsc (*model.set ({ "master", "level", "nan" }, error)), "/qv/plugin/master/level ,f nan");
    // These are rejected in order for: too many values for width, object 0, and tempo, which has
    // no per-object form.
    EXPECT_FALSE (model.set ({ "5", "width", "1", "2" }, error).has_value());
    EXPECT_FALSE (model.set ({ "0", "width", "1" }, error).has_value());
    EXPECT_FALSE (model.set ({ "5", "tempo", "1" }, error).has_value());
}

// A learnt change sends nothing. A request is answered to the sender's host, but on the configured
// port rather than the sender's port 40000.
TEST (EngineStandIn, ModelModeAnswersRequestsToTheSendersAddress)
{
    EngineFixture e (Mode::Model);
    e.receive (message ("/qv/plugin/obj/render/width/3", { f (0.25f) }), "127.0.0.9");
    EXPECT_TRUE (e.transport.sent.empty()) << "changes are learnt, not answered";

    e.receive (message ("/qv/plugin/obj/request/3", { i (3) }), "127.0.0.9");
    // Eleven replies: the twelve of the model test less its extra layer-2 level.
    ASSERT_EQ (e.transport.sent.size(), 11u);
    EXPECT_EQ (e.transport.sent[1].to.toString(), "127.0.0.9:5342");
    EXPECT_EQ (e.transport.sentText()[1], "/qv/plugin/obj/render/width/3 ,f 0.25");

    // silent keeps recording but stops sending. After resume the same request adds another eleven,
    // for 22 in total.
    e.command ("silent");
    e.receive (message ("/qv/plugin/obj/request/3", { i (3) }));
    EXPECT_EQ (e.transport.sent.size(), 11u) << "silent records only";
    e.command ("resume");
    e.receive (message ("/qv/plugin/obj/request/3", { i (3) }));
    EXPECT_EQ (e.transport.sent.size(), 22u);
}

// Echo returns whatever arrived, valid OSC or junk, byte for byte after the delay, in arrival
// order and to the configured port.
TEST (EngineStandIn, EchoSendsBackTheSameBytesAfterItsDelay)
{
    EngineFixture e (Mode::Echo, 100);
    const auto first = encodeOsc (message ("/qv/plugin/obj/space/1", { i (2) }));
    const Bytes junk { 1, 2, 3 };
    e.engine.receive (first, { "127.0.0.1", 40000 }, e.now);
    e.engine.receive (junk, { "127.0.0.1", 40000 }, e.now);

    e.advance (99);
    EXPECT_TRUE (e.transport.sent.empty());
    e.advance (1);
    ASSERT_EQ (e.transport.sent.size(), 2u);
    EXPECT_EQ (e.transport.sent[0].bytes, first);
    EXPECT_EQ (e.transport.sent[1].bytes, junk);
    EXPECT_EQ (e.transport.sent[1].to.toString(), "127.0.0.1:5342");
    // Once everything queued has gone out, nothing is due any more.
    EXPECT_FALSE (e.engine.nextDue().has_value());

    EngineFixture silent (Mode::Silent);
    silent.receive (message ("/qv/plugin/obj/request/1", { i (1) }));
    silent.advance (1000);
    EXPECT_TRUE (silent.transport.sent.empty());
    // Silent mode sends nothing even long after the request, and it logs only the one incoming
    // datagram.
    EXPECT_EQ (silent.lines.size(), 1u);
}

TEST (EngineStandIn, ControlCommandsInjectWhatTheTestsNeed)
{
    EngineFixture e (Mode::Model);
    e.receive (message ("/qv/plugin/tempo", { f (120.0f) }), "127.0.0.5");

    // send with no tags gives the empty tag list ",". send-from and raw-from set the source
    // address. raw takes hex with or without spaces. set sends the message built by the model.
    e.command ("send /qv/plugin/obj/pos/xyz/1 ,fff nan inf 0.5");
    e.command ("send /qv/plugin/obj/space/1");
    e.command ("send-from 127.0.0.2 /qv/plugin/obj/space/1 ,i 2147483647");
    e.command ("raw 2f 61 00 00 2c 00 00 00");
    e.command ("raw-from 127.0.0.3 2f6100002c540000");
    e.command ("set 1 pos 0.1 0.2 0.3");

    const std::vector<std::string> expected = {
        "/qv/plugin/obj/pos/xyz/1 ,fff nan inf 0.5",
        "/qv/plugin/obj/space/1 ,",
        "/qv/plugin/obj/space/1 ,i 2147483647",
        "/a ,",
        "/a ,T",
        "/qv/plugin/obj/pos/xyz/1 ,fff 0.1 0.2 0.3",
    };
    ASSERT_EQ (e.transport.sentText(), expected);
    EXPECT_EQ (e.transport.sent[0].to.toString(), "127.0.0.5:5342") << "replies go to the last sender";
    EXPECT_EQ (e.transport.sent[2].fromAddress, "127.0.0.2");
    EXPECT_EQ (e.transport.sent[4].fromAddress, "127.0.0.3");
    EXPECT_EQ (e.transport.sent[0].fromAddress, "");

    // "wait" holds the following commands back until the clock passes it.
    e.command ("wait 500");
    e.command ("set master on 1");
    e.command ("target 127.0.0.7 6000");
    e.command ("request 1");
    // While the wait is pending, none of the three held commands has sent anything.
    EXPECT_EQ (e.transport.sent.size(), 6u);
    e.advance (499);
    EXPECT_EQ (e.transport.sent.size(), 6u);
    e.advance (1);
    // Six earlier sends, plus master on, plus the eleven replies to "request 1". Those replies go
    // to the target set after the wait, not to the last sender.
    ASSERT_EQ (e.transport.sent.size(), 7u + 11u);
    EXPECT_EQ (e.transport.sentText()[6], "/qv/plugin/master/on ,i 1");
    EXPECT_EQ (e.transport.sent.back().to.toString(), "127.0.0.7:6000");

    // With the transport failing, the failure is only logged. An unknown command and a tag list
    // with no value each produce a "!" line, and quit only sets a flag.
    e.transport.failing = true;
    e.command ("send /x");
    e.command ("bogus");
    e.command ("send /x ,i");
    e.command ("quit");
    EXPECT_TRUE (e.engine.quitRequested());

    const auto has = [&] (const std::string& text) {
        return std::any_of (e.lines.begin(), e.lines.end(), [&] (const std::string& l) { return l.find (text) != std::string::npos; });
    };
    EXPECT_TRUE (has ("out 127.0.0.7:6000 /x ,  [send failed: unreachable]"));
    EXPECT_TRUE (has ("! unknown command: bogus"));
    EXPECT_TRUE (has ("! too few values for the type tags"));
    // "in" is padded with two spaces so that it lines up with "out".
    EXPECT_TRUE (has ("0.000000 in  127.0.0.5:40000 /qv/plugin/tempo ,f 120"));
}

// The line format is: seconds since the start with six decimals, direction, endpoint, an optional
// "(from ...)", the decoded message or "(not OSC: reason)", an optional bracketed note, then "| "
// and the raw hex. For example, 1'234'567 µs prints as "1.234567".
TEST (EngineStandIn, RecordsEveryDatagramReadablyAndInHex)
{
    Recorder recorder (Clock::time_point {}, true);
    std::vector<std::string> lines;
    recorder.addSink ([&] (const std::string& l) { lines.push_back (l); });

    const auto bytes = encodeOsc (message ("/qv/plugin/obj/request/12", { i (12) }));
    recorder.datagramIn (Clock::time_point {} + std::chrono::microseconds (1'234'567), { "127.0.0.1", 40000 }, bytes, "");
    recorder.datagramOut (Clock::time_point {} + std::chrono::seconds (2), { "127.0.0.1", 5342 }, "127.0.0.2", { 0x2f, 0x61 }, "raw");

    ASSERT_EQ (lines.size(), 2u);
    EXPECT_EQ (lines[0], "1.234567 in  127.0.0.1:40000 /qv/plugin/obj/request/12 ,i 12  | " + toHex (bytes));
    EXPECT_EQ (lines[1], "2.000000 out 127.0.0.1:5342 (from 127.0.0.2) (not OSC: size not a multiple of 4, 2 bytes)  [raw]  | 2f61");
}

TEST (EngineStandIn, CountsWhatItReceivesAndSendsAlsoWithoutDatagramLines)
{
    // The flood benchmark's stand-in: silent, no datagram lines, only the count.
    EngineFixture e (Mode::Silent);
    e.recorder.setDatagramLines (false);
    for (int n = 0; n < 3; ++n)
        e.receive (message ("/qv/plugin/obj/request/3", { i (3) }));
    // Three requests plus these two bytes make four in, and the one send makes one out.
    e.engine.receive ({ 0x2f, 0x61 }, { "127.0.0.1", 40000 }, e.now); // not OSC: counted all the same
    e.command ("send /qv/plugin/obj/space/1 ,i 2");
    e.command ("count");

    ASSERT_FALSE (e.lines.empty());
    EXPECT_EQ (e.lines.back(), "# count: 4 in, 1 out");
    // rfind with position 0 is a starts-with test. Every collected line must be a "# " status
    // line, which shows that setDatagramLines (false) removed all per-datagram lines.
    for (const auto& line : e.lines)
        EXPECT_EQ (line.rfind ("# ", 0), 0u) << "no datagram line: " << line;
}
