/*
 * Maps the plug-in's OSC addresses onto stored per-object and engine-wide values, and builds reply
 * messages and state lines from those values. A fixed route table ties each address pattern to its
 * type tags, field and control name. match splits an incoming address into segments and compares
 * them with each pattern, reading the N and L segments as numbers. apply stores a matched
 * message's arguments, and set does the same from control-channel words and returns the message to
 * announce. objectReplies, value and describe read back from the same two maps and fill gaps with
 * defaults.
 */
#include "EngineModel.h"

#include <array>
#include <charconv>

namespace standin
{
namespace
{
// The plug-in's messages. "N" stands for the object number and "L" for the layer number;
// the replies use the same addresses and tags.
struct Route
{
    // Slash-separated segments; a segment of exactly "N" or "L" is a number slot, and any other
    // segment must equal the address segment as written.
    const char* pattern;
    // The exact type tag string, leading comma included, that apply compares against the message's
    // own tags.
    const char* tags;
    Field field;
    const char* name; // in control commands and state lines
};

// match tries these in table order and takes the first route whose segments fit, so the order
// decides between patterns that could both fit.
constexpr std::array<Route, 17> kRoutes { {
    { "/qv/plugin/obj/pos/xyz/N", ",fff", Field::Position, "pos" },
    { "/qv/plugin/obj/render/width/N", ",f", Field::Width, "width" },
    { "/qv/plugin/rev/obj/level/N", ",f", Field::ReverbLevel, "reverb-level" },
    { "/qv/plugin/rev/obj/on/N", ",i", Field::ReverbOn, "reverb-on" },
    { "/qv/plugin/obj/curve/pos/N", ",f", Field::CurvePosition, "curve" },
    { "/qv/plugin/obj/space/N", ",i", Field::Space, "space" },
    { "/qv/plugin/obj/pair/on/N", ",i", Field::PairOn, "pair-on" },
    { "/qv/plugin/obj/render/mode/N", ",i", Field::RenderMode, "render-mode" },
    { "/qv/plugin/obj/pair/spread/N", ",f", Field::Spread, "spread" },
    { "/qv/plugin/layer/L/obj/level/N", ",f", Field::LayerLevel, "layer-level" },
    { "/qv/plugin/layer/L/obj/on/N", ",i", Field::LayerOn, "layer-on" },
    { "/qv/plugin/master/level", ",f", Field::MasterLevel, "level" },
    { "/qv/plugin/master/on", ",i", Field::MasterOn, "on" },
    { "/qv/plugin/tempo", ",f", Field::Tempo, "tempo" },
    { "/qv/plugin/snapshot/num", ",f", Field::SnapshotNumber, "snapshot-number" },
    { "/qv/plugin/snapshot/rewrite", ",i", Field::SnapshotRewrite, "snapshot-rewrite" },
    { "/qv/plugin/obj/request/N", ",i", Field::Request, "request" },
} };

// The fields of an object, in the order of a request's answer.
constexpr Field kObjectFields[] = { Field::Position, Field::Width, Field::ReverbLevel, Field::ReverbOn, Field::CurvePosition, Field::Space, Field::PairOn, Field::RenderMode, Field::Spread };

// Linear search over the table; a field with no entry gets the last route, the request one.
const Route& routeOf (Field field)
{
    for (const auto& r : kRoutes)
        if (r.field == field)
            return r;
    return kRoutes.back();
}

// These five fields live in m_engine under layer 0 and take no object number; every other field is
// stored per object.
bool isEngineWide (Field field)
{
    return field == Field::MasterLevel || field == Field::MasterOn || field == Field::Tempo || field == Field::SnapshotNumber || field == Field::SnapshotRewrite;
}

// Skips the leading slash and splits the rest at each '/'. "/a/b" gives {"a", "b"}, a trailing
// slash adds an empty last segment, and an empty path gives no segments.
std::vector<std::string_view> segments (std::string_view path)
{
    std::vector<std::string_view> parts;
    size_t start = 1;
    while (start <= path.size())
    {
        const size_t end = std::min (path.find ('/', start), path.size());
        parts.push_back (path.substr (start, end - start));
        start = end + 1;
    }
    return parts;
}

// Accepts only a plain decimal in 1..max: "7" passes, while "0", "07", "-7", "+7", "7x" and values
// that overflow int all fail.
std::optional<int> readNumber (std::string_view text, int max)
{
    int v = 0;
    // Rejecting a leading '0' gives each number one spelling, so "3" and "03" cannot both address
    // object 3.
    if (text.empty() || text[0] == '0')
        return std::nullopt;
    const auto result = std::from_chars (text.data(), text.data() + text.size(), v);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || v < 1 || v > max)
        return std::nullopt;
    return v;
}

// The outcome of matching an address: the route that fit (null when none did) and the numbers read
// from its N and L segments.
struct Match
{
    const Route* route = nullptr;
    int object = 0;
    int layer = 0;
    // Stays true only if every number slot read a number in range; a bad number still counts as a
    // match, so apply can report it as ignored rather than unknown.
    bool numbersValid = true;
};

// Returns the first route whose segment count and literal segments all agree with the address.
Match match (const std::string& address)
{
    const auto parts = segments (address);
    for (const auto& r : kRoutes)
    {
        const auto pattern = segments (r.pattern);
        if (pattern.size() != parts.size())
            continue;

        Match m { &r };
        bool same = true;
        // Stops at the first literal mismatch; number slots never stop the loop, they only clear
        // numbersValid and store 0.
        for (size_t i = 0; i < parts.size() && same; ++i)
        {
            if (pattern[i] == "N" || pattern[i] == "L")
            {
                const auto n = readNumber (parts[i], pattern[i] == "N" ? EngineModel::kMaxObject : EngineModel::kMaxLayer);
                m.numbersValid = m.numbersValid && n.has_value();
                (pattern[i] == "N" ? m.object : m.layer) = n.value_or (0);
            }
            else
            {
                same = pattern[i] == parts[i];
            }
        }
        if (same)
            return m;
    }
    // A default Match, with a null route, means no plug-in address.
    return {};
}

} // namespace

const char* fieldTags (Field field) { return routeOf (field).tags; }

// Rebuilds an address from the route pattern, putting object in each N slot and layer in each L
// slot: LayerLevel with object 3 and layer 2 gives "/qv/plugin/layer/2/obj/level/3". Engine-wide
// patterns have no slots, so object and layer are unused for them.
std::string fieldAddress (Field field, int object, int layer)
{
    std::string address;
    for (const auto part : segments (routeOf (field).pattern))
    {
        address += "/";
        if (part == "N")
            address += std::to_string (object);
        else if (part == "L")
            address += std::to_string (layer);
        else
            address += part;
    }
    return address;
}

// The values an object starts with: the nine object fields under layer 0, plus level and on for
// layer 1 only. Other layers are not seeded, so value answers them with its own fallbacks.
EngineModel::Values EngineModel::defaults()
{
    const auto f = [] (float v) { return OscArg::float32 (v); };
    const auto i = [] (int v) { return OscArg::int32 (v); };
    return {
        { { Field::Position, 0 }, { f (0.5f), f (0.5f), f (0.5f) } },
        { { Field::Width, 0 }, { f (1.0f) } },
        { { Field::ReverbLevel, 0 }, { f (-84.0f) } },
        { { Field::ReverbOn, 0 }, { i (1) } },
        { { Field::CurvePosition, 0 }, { f (0.0f) } },
        { { Field::Space, 0 }, { i (0) } },
        { { Field::PairOn, 0 }, { i (0) } },
        { { Field::RenderMode, 0 }, { i (0) } },
        { { Field::Spread, 0 }, { f (1.0f) } },
        { { Field::LayerLevel, 1 }, { f (0.0f) } },
        { { Field::LayerOn, 1 }, { i (1) } },
    };
}

// Seeds the object with defaults the first time it is touched, so after any stored change describe
// lists every default field next to the changed one.
EngineModel::Values& EngineModel::objectValues (int object)
{
    auto found = m_objects.find (object);
    if (found == m_objects.end())
        found = m_objects.emplace (object, defaults()).first;
    return found->second;
}

// Reads without creating the object. Engine-wide fields come from m_engine, with fallbacks only
// for master level and on. Object fields come from the object's map, or from defaults when the
// object is unknown. Tempo and the snapshot fields answer an empty list until they are set.
std::vector<OscArg> EngineModel::value (Field field, int object, int layer) const
{
    if (isEngineWide (field))
    {
        const auto found = m_engine.find ({ field, 0 });
        if (found != m_engine.end())
            return found->second;
        if (field == Field::MasterLevel)
            return { OscArg::float32 (-84.0f) };
        if (field == Field::MasterOn)
            return { OscArg::int32 (0) };
        return {};
    }

    // Only the two layer fields are keyed by layer; every other object field lives under 0,
    // whatever layer is passed.
    const auto key = Key { field, field == Field::LayerLevel || field == Field::LayerOn ? layer : 0 };
    const auto object_ = m_objects.find (object);
    const auto& values = object_ != m_objects.end() ? object_->second : defaults();
    const auto found = values.find (key);
    if (found != values.end())
        return found->second;
    // Layers other than 1 are absent from defaults, so these fallbacks answer for them with layer
    // 1's default values.
    if (field == Field::LayerLevel)
        return { OscArg::float32 (0.0f) };
    if (field == Field::LayerOn)
        return { OscArg::int32 (1) };
    return {};
}

// The checks run in a fixed order: unknown address, then type tags, then number ranges. A message
// with wrong tags is therefore reported as such even when its numbers are also out of range.
EngineModel::Applied EngineModel::apply (const OscMessage& message)
{
    const auto m = match (message.address);
    if (m.route == nullptr)
        return { Applied::Kind::Unknown, 0, "not a plug-in address" };

    // An exact comparison: ",d" where ",f" is expected, or one argument too many, is ignored with
    // no conversion tried.
    if (message.typeTags() != m.route->tags)
        return { Applied::Kind::Ignored, m.object, std::string ("ignored: expects ") + m.route->tags };

    if (! m.numbersValid)
        return { Applied::Kind::Ignored, 0, "ignored: object or layer number out of range" };

    // A request stores nothing; objectReplies builds its answer.
    if (m.route->field == Field::Request)
        return { Applied::Kind::Request, m.object, {} };

    // Engine-wide values replace the whole argument list under layer 0. Object values go under the
    // matched layer, which is 0 for routes without an L segment.
    if (isEngineWide (m.route->field))
        m_engine[{ m.route->field, 0 }] = message.args;
    else
        objectValues (m.object)[{ m.route->field, m.layer }] = message.args;

    return { Applied::Kind::Updated, m.object, {} };
}

// Builds the replies in a fixed order: the nine fields in kObjectFields order, then each stored
// layer entry, then the partner's position.
std::vector<OscMessage> EngineModel::objectReplies (int object) const
{
    std::vector<OscMessage> replies;
    for (const auto field : kObjectFields)
        replies.push_back ({ fieldAddress (field, object), value (field, object) });

    const auto found = m_objects.find (object);
    const auto& values = found != m_objects.end() ? found->second : defaults();
    // The map is ordered by field and then by layer, so all LayerLevel replies come before all
    // LayerOn ones, each by rising layer. For an unknown object these are layer 1's defaults.
    for (const auto& [key, args] : values)
        if (key.first == Field::LayerOn || key.first == Field::LayerLevel)
            replies.push_back ({ fieldAddress (key.first, object, key.second), args });

    const auto pairOn = value (Field::PairOn, object);
    // With pairing on, object N also reports the position of N + 1, except object kMaxObject,
    // whose partner would be out of range. Reading i32 relies on PairOn having been stored with
    // its ",i" tags.
    if (! pairOn.empty() && pairOn[0].i32 != 0 && object < kMaxObject)
        replies.push_back ({ fieldAddress (Field::Position, object + 1), value (Field::Position, object + 1) });

    return replies;
}

// Expects OBJECT FIELD [LAYER] VALUES..., or master followed by level or on. The values are parsed
// by makeOscMessage against the route's tags, so their count must match, and nothing is stored
// unless the message builds. {"3", "layer-level", "2", "-6"} gives
// "/qv/plugin/layer/2/obj/level/3" with the single float -6.
std::optional<OscMessage> EngineModel::set (const std::vector<std::string>& words, std::string& error)
{
    if (words.size() < 3)
    {
        error = "usage: set OBJECT FIELD [LAYER] VALUES... | set master level|on VALUE";
        return std::nullopt;
    }

    const bool master = words[0] == "master";
    const auto object = master ? std::optional<int> (0) : readNumber (words[0], kMaxObject);
    if (! object)
    {
        error = "no object " + words[0];
        return std::nullopt;
    }

    const Route* route = nullptr;
    for (const auto& r : kRoutes)
        if (words[1] == r.name && (master ? (r.field == Field::MasterLevel || r.field == Field::MasterOn) : ! isEngineWide (r.field) && r.field != Field::Request))
            route = &r;
    if (route == nullptr)
    {
        error = "no field " + words[1];
        return std::nullopt;
    }

    size_t next = 2;
    int layer = 0;
    if (route->field == Field::LayerLevel || route->field == Field::LayerOn)
    {
        // words[2] exists here, since calls with fewer than three words were turned away above.
        const auto l = readNumber (words[next++], kMaxLayer);
        if (! l)
        {
            error = "no layer " + words[2];
            return std::nullopt;
        }
        layer = *l;
    }

    // Everything after the object, the field and the optional layer is a value. A layer field with
    // exactly three words leaves this empty, and makeOscMessage then reports too few values.
    const std::vector<std::string> values (words.begin() + long (next), words.end());
    auto message = makeOscMessage (fieldAddress (route->field, *object, layer), route->tags, values, error);
    if (! message)
        return std::nullopt;

    // Stored the same way apply stores, so a later request answers with the new value.
    if (master)
        m_engine[{ route->field, 0 }] = message->args;
    else
        objectValues (*object)[{ route->field, layer }] = message->args;
    return message;
}

// One line per stored object in rising number order, limited to the asked object if one is given.
// Then a line for an asked object never stored, then the engine line.
std::vector<std::string> EngineModel::describe (std::optional<int> object) const
{
    std::vector<std::string> lines;
    for (const auto& [number, values] : m_objects)
    {
        if (object.has_value() && *object != number)
            continue;
        std::string line = "object " + std::to_string (number) + ":";
        for (const auto& [key, args] : values)
        {
            // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "literal" + temporary.
            line.append (" ").append (routeOf (key.first).name);
            // Only layer fields carry a nonzero layer, so only they show as name[layer].
            if (key.second != 0)
                line.append ("[").append (std::to_string (key.second)).append ("]");
            line.append ("=").append (describeArgs (args));
        }
        lines.push_back (line);
    }

    if (object.has_value() && m_objects.count (*object) == 0)
        lines.push_back ("object " + std::to_string (*object) + ": not heard of (defaults)");

    // Master level and on always appear, through value's fallbacks; tempo and the snapshot fields
    // appear only once they have been stored.
    std::string engine = "engine: master-level=" + describeArgs (value (Field::MasterLevel)) + " master-on=" + describeArgs (value (Field::MasterOn));
    for (const auto field : { Field::Tempo, Field::SnapshotNumber, Field::SnapshotRewrite })
        if (const auto v = value (field); ! v.empty())
            engine += " " + std::string (routeOf (field).name) + "=" + describeArgs (v);
    lines.push_back (engine);
    return lines;
}
} // namespace standin
