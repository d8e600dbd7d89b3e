/*
 * The engine's behaviour without sockets. Recorder turns each event into one line (time stamp,
 * decoded OSC or the decoder's error, note, hex) and passes it to every sink. Engine takes
 * datagrams through receive, records them and, depending on the mode, echoes them or answers
 * object requests from EngineModel. Replies go through reply, which either sends at once or parks
 * them in a time-ordered multimap. Control lines queue in command and run in advance, which a
 * "wait" can hold back. The caller supplies every time point and calls advance when nextDue says
 * so.
 */
#include "Engine.h"

#include <charconv>
#include <cstdio>
#include <sstream>

namespace standin
{
namespace
{
// Splits on any whitespace; a blank line gives an empty vector, which advance skips.
std::vector<std::string> splitWords (const std::string& line)
{
    std::istringstream in (line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back (w);
    return words;
}

// Accepts only a whole decimal string within [min, max]. The ptr check rejects trailing text, so
// "12ms" gives nullopt. from_chars also rejects a leading '+' or space, and an overflow comes back
// as an error code, so it gives nullopt too.
std::optional<int> readInt (const std::string& text, int min, int max)
{
    int v = 0;
    const auto result = std::from_chars (text.data(), text.data() + text.size(), v);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || v < min || v > max)
        return std::nullopt;
    return v;
}

// Joins with no separator, so "raw 2f 61 00" yields "2f6100" and hex may be spread over several
// words; a start past the end gives "".
std::string joinFrom (const std::vector<std::string>& words, size_t first)
{
    std::string text;
    for (size_t i = first; i < words.size(); ++i)
        text += words[i];
    return text;
}
} // namespace

//==============================================================================
Recorder::Recorder (Clock::time_point start, bool withHex)
    : m_start (start)
    , m_withHex (withHex)
{
}

void Recorder::addSink (Sink sink) { m_sinks.push_back (std::move (sink)); }

// Returns before building the endpoint string when nothing would be written, which keeps floods
// cheap.
void Recorder::datagramIn (Clock::time_point when, const Endpoint& from, const Bytes& bytes, const std::string& note)
{
    if (! m_datagramLines || m_sinks.empty())
        return;
    datagram (when, "in  " + from.toString(), bytes, note);
}

void Recorder::datagramOut (Clock::time_point when, const Endpoint& to, const std::string& fromAddress, const Bytes& bytes, const std::string& note)
{
    if (! m_datagramLines || m_sinks.empty())
        return;
    datagram (when, "out " + to.toString() + (fromAddress.empty() ? "" : " (from " + fromAddress + ")"), bytes, note);
}

void Recorder::info (const std::string& text) { write ("# " + text); }
void Recorder::error (const std::string& text) { write ("! " + text); }

void Recorder::datagram (Clock::time_point when, const std::string& head, const Bytes& bytes, const std::string& note)
{
    // Checked again because datagram is the shared path for both directions.
    if (! m_datagramLines || m_sinks.empty())
        return;

    // Offset from the recorder's start; 2,500,123 µs is printed as "2.500123".
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds> (when - m_start).count();
    char stamp[32];
    std::snprintf (stamp, sizeof (stamp), "%lld.%06lld", (long long) (micros / 1000000), (long long) (micros % 1000000));

    const auto decoded = decodeOsc (bytes);
    std::string line = std::string (stamp) + " " + head + " ";
    // Bytes that do not decode still get a line, with the decoder's reason and their length.
    line += decoded.message ? describeOsc (*decoded.message) : "(not OSC: " + decoded.error + ", " + std::to_string (bytes.size()) + " bytes)";
    if (! note.empty())
        line += "  [" + note + "]";
    if (m_withHex)
        line += "  | " + toHex (bytes);
    write (line);
}

// Sinks are called in the order they were added.
void Recorder::write (const std::string& line)
{
    for (const auto& sink : m_sinks)
        sink (line);
}

//==============================================================================
std::optional<Mode> modeFromName (const std::string& name)
{
    if (name == "silent")
        return Mode::Silent;
    if (name == "echo")
        return Mode::Echo;
    if (name == "model")
        return Mode::Model;
    return std::nullopt;
}

const char* modeName (Mode mode)
{
    switch (mode)
    {
        case Mode::Silent:
            return "silent";
        case Mode::Echo:
            return "echo";
        case Mode::Model:
            return "model";
    }
    // Reached only for a value outside the enum.
    return "?";
}

Engine::Engine (EngineOptions options, Transport& transport, Recorder& recorder)
    : m_options (std::move (options))
    , m_transport (transport)
    , m_recorder (recorder)
{
}

Endpoint Engine::replyTarget (const std::string& senderAddress) const
{
    if (! m_options.replyAddress.empty())
        return { m_options.replyAddress, m_options.replyPort };
    if (! senderAddress.empty())
        return { senderAddress, m_options.replyPort };
    return { m_lastSender.empty() ? "127.0.0.1" : m_lastSender, m_options.replyPort };
}

void Engine::receive (const Bytes& bytes, const Endpoint& from, Clock::time_point now)
{
    // Updated before the mode check, so even a silent engine tracks the peer for later command
    // sends.
    m_lastSender = from.address;
    ++m_datagramsIn;

    // Only the model reads the message; a silent engine just counts and records.
    if (m_options.mode == Mode::Silent)
    {
        m_recorder.datagramIn (now, from, bytes, {});
        return;
    }

    const auto decoded = decodeOsc (bytes);
    EngineModel::Applied applied;
    std::string note;

    // In model mode a datagram that is not OSC changes nothing and is recorded with an empty note.
    if (m_options.mode == Mode::Model && decoded.message)
    {
        applied = m_model.apply (*decoded.message);
        note = applied.note;
    }

    m_recorder.datagramIn (now, from, bytes, note);

    // When muted, the model has already applied the message; only the replies are suppressed.
    if (m_muted)
        return;

    // Echoes the original bytes whether or not they decoded.
    if (m_options.mode == Mode::Echo)
        reply ({ bytes, replyTarget (from.address), {}, "echo" }, now);

    // Only requests are answered; each of the object's reply messages is sent or delayed on its
    // own.
    if (m_options.mode == Mode::Model && applied.kind == EngineModel::Applied::Kind::Request)
        for (const auto& message : m_model.objectReplies (applied.object))
            reply ({ encodeOsc (message), replyTarget (from.address), {}, "answer" }, now);
}

// With a delay of 50 ms, a reply at time t is keyed t+50ms and leaves on the first advance at or
// after that. Equal keys keep insertion order, so replies from one request stay in sequence.
void Engine::reply (Outgoing out, Clock::time_point now)
{
    if (m_options.delayMs <= 0)
        sendNow (out, now);
    else
        m_delayed.emplace (now + std::chrono::milliseconds (m_options.delayMs), std::move (out));
}

// Only successful sends are counted; a failure is still recorded, with the error in place of the
// note.
void Engine::sendNow (const Outgoing& out, Clock::time_point now)
{
    std::string error;
    const bool sent = m_transport.send (out.bytes, out.to, out.fromAddress, error);
    if (sent)
        ++m_datagramsOut;
    m_recorder.datagramOut (now, out.to, out.fromAddress, out.bytes, sent ? out.note : "send failed: " + error);
}

void Engine::command (const std::string& line, Clock::time_point now)
{
    // Queued rather than run directly, so a pending wait also holds this line; advance runs it at
    // once when nothing holds.
    m_heldCommands.push_back (line);
    advance (now);
}

void Engine::advance (Clock::time_point now)
{
    // Delayed replies go out first. They are stamped with the current time, not their due time, so
    // the record shows when they actually left. Each is erased before sending.
    while (! m_delayed.empty() && m_delayed.begin()->first <= now)
    {
        const auto out = std::move (m_delayed.begin()->second);
        m_delayed.erase (m_delayed.begin());
        sendNow (out, now);
    }

    // The hold is re-checked for every line, so a "wait" stops the lines after it. After "quit"
    // the remaining lines stay queued and are never run.
    while (! m_heldCommands.empty() && now >= m_heldUntil && ! m_quit)
    {
        const auto words = splitWords (m_heldCommands.front());
        m_heldCommands.pop_front();
        // Lines whose first word starts with '#' are treated as comments.
        if (! words.empty() && words[0][0] != '#')
            runCommand (words, now);
    }
}

// The earlier of the first delayed reply and the hold end (only while commands are queued);
// nullopt means advance has nothing pending.
std::optional<Clock::time_point> Engine::nextDue() const
{
    std::optional<Clock::time_point> due;
    if (! m_delayed.empty())
        due = m_delayed.begin()->first;
    if (! m_heldCommands.empty() && (! due || m_heldUntil < *due))
        due = m_heldUntil;
    return due;
}

void Engine::runCommand (const std::vector<std::string>& words, Clock::time_point now)
{
    // Non-empty: advance never passes an empty word list.
    const auto& verb = words[0];
    std::string error;

    // addressAt is 1 for send and 2 for send-from, which has the IP before it. "send /a ,i 2"
    // gives address "/a", tags ",i" and values {"2"}. Command sends use sendNow, so delay and mute
    // do not apply.
    const auto sendMessage = [&] (size_t addressAt, const std::string& from) {
        if (words.size() <= addressAt)
            return m_recorder.error ("usage: " + verb + (from.empty() ? "" : " IP") + " ADDRESS [TAGS VALUES...]");
        const std::string tags = words.size() > addressAt + 1 ? words[addressAt + 1] : "";
        // The min keeps the start from passing the end when no tags are given.
        const std::vector<std::string> values (words.begin() + long (std::min (words.size(), addressAt + 2)), words.end());
        if (const auto message = makeOscMessage (words[addressAt], tags, values, error))
            sendNow ({ encodeOsc (*message), replyTarget ({}), from, "sent" }, now);
        else
            m_recorder.error (error);
    };

    const auto sendRaw = [&] (size_t hexAt, const std::string& from) {
        // An empty result is rejected as well as bad hex.
        if (const auto bytes = fromHex (joinFrom (words, hexAt)); bytes && ! bytes->empty())
            sendNow ({ *bytes, replyTarget ({}), from, "raw" }, now);
        else
            m_recorder.error ("usage: " + verb + (from.empty() ? "" : " IP") + " HEX (pairs of hex digits)");
    };

    if (verb == "help")
    {
        std::istringstream lines (help());
        for (std::string l; std::getline (lines, l);)
            m_recorder.info (l);
    }
    else if (verb == "send")
        sendMessage (1, {});
    else if (verb == "send-from" && words.size() >= 2)
        sendMessage (2, words[1]);
    else if (verb == "raw")
        sendRaw (1, {});
    else if (verb == "raw-from" && words.size() >= 2)
        sendRaw (2, words[1]);
    else if (verb == "set")
    {
        const std::vector<std::string> rest (words.begin() + 1, words.end());
        // Sent at once through sendNow, so it is neither delayed nor muted.
        if (const auto message = m_model.set (rest, error))
            sendNow ({ encodeOsc (*message), replyTarget ({}), {}, "engine change" }, now);
        else
            m_recorder.error (error);
    }
    else if (verb == "request" && words.size() == 2)
    {
        // Objects run from 1 to kMaxObject; a bad number is reported as "no object".
        if (const auto object = readInt (words[1], 1, EngineModel::kMaxObject))
            for (const auto& message : m_model.objectReplies (*object))
                sendNow ({ encodeOsc (message), replyTarget ({}), {}, "answer" }, now);
        else
            m_recorder.error ("no object " + words[1]);
    }
    else if (verb == "state")
    {
        // An invalid number is passed on as no object, the same as omitting it.
        const auto object = words.size() > 1 ? readInt (words[1], 1, EngineModel::kMaxObject) : std::nullopt;
        for (const auto& l : m_model.describe (object))
            m_recorder.info (l);
    }
    else if (verb == "mode" && words.size() == 2 && modeFromName (words[1]))
    {
        m_options.mode = *modeFromName (words[1]);
        m_recorder.info (std::string ("mode ") + modeName (m_options.mode));
    }
    else if (verb == "delay" && words.size() == 2 && readInt (words[1], 0, 600000))
    {
        // A bad value such as "delay -5" fails the condition and ends at "unknown command".
        // Replies already queued keep their due times.
        m_options.delayMs = *readInt (words[1], 0, 600000);
        m_recorder.info ("delay " + words[1] + " ms");
    }
    else if (verb == "silent" || verb == "resume")
    {
        // Muting leaves the mode unchanged, so resume brings back replies in whatever mode is
        // current.
        m_muted = verb == "silent";
        m_recorder.info (m_muted ? "silent: recording only" : std::string ("resumed: ") + modeName (m_options.mode));
    }
    else if (verb == "target" && words.size() >= 2)
    {
        // "sender" clears the address, so replyTarget falls back to the sender. An invalid port is
        // ignored without an error, and the line below reports the old port.
        m_options.replyAddress = words[1] == "sender" ? std::string() : words[1];
        if (words.size() >= 3)
            if (const auto port = readInt (words[2], 1, 65535))
                m_options.replyPort = *port;
        m_recorder.info ("replies go to " + (m_options.replyAddress.empty() ? std::string ("the sender") : m_options.replyAddress) + " port " + std::to_string (m_options.replyPort));
    }
    else if (verb == "wait" && words.size() == 2 && readInt (words[1], 0, 3600000))
        m_heldUntil = now + std::chrono::milliseconds (*readInt (words[1], 0, 3600000));
    else if (verb == "count")
        m_recorder.info ("count: " + std::to_string (m_datagramsIn) + " in, " + std::to_string (m_datagramsOut) + " out");
    else if (verb == "quit")
    {
        // Stops advance from running any further held commands; quitRequested exposes the flag.
        m_quit = true;
        m_recorder.info ("quit");
    }
    else
        m_recorder.error ("unknown command: " + verb + " (try help)");
}

std::string Engine::help()
{
    // This text is used both by the "help" command and by the program's --help.
    return "commands, one per line:\n"
           "  send ADDRESS [TAGS VALUES...]        encode and send, e.g. send /qv/plugin/obj/space/3 ,i 2\n"
           "                                       tags i f h d s b T F N I; floats take nan, inf, -inf\n"
           "  send-from IP ADDRESS [TAGS VALUES...] the same from another local address (a foreign sender)\n"
           "  raw HEX                              send raw bytes, e.g. raw 2f61000000\n"
           "  raw-from IP HEX                      the same from another local address\n"
           "  set OBJECT FIELD [LAYER] VALUES...   change the model and send the reply; fields: pos X Y Z,\n"
           "                                       width, reverb-level, reverb-on, curve, space, pair-on,\n"
           "                                       render-mode, spread, layer-level L V, layer-on L V\n"
           "  set master level|on VALUE            the engine-wide values\n"
           "  request OBJECT                       send an object's replies as if it had been asked\n"
           "  state [OBJECT]                       print the model\n"
           "  mode silent|echo|model               change the mode\n"
           "  delay MS                             delay echoes and answers\n"
           "  count                                print the datagrams received and sent so far\n"
           "  silent | resume                      stop and resume all automatic replies\n"
           "  target IP|sender [PORT]              where replies go (default: the sender, port 5342)\n"
           "  wait MS                              hold the following commands back\n"
           "  quit                                 end the program\n";
}
} // namespace standin
