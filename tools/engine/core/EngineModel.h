#pragma once

// What the engine keeps of each object, learnt from the plug-in's messages and answered back
// in the forms the plug-in reads.

#include "OscCodec.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace standin
{
enum class Field
{
    Position,
    Width,
    ReverbLevel,
    ReverbOn,
    CurvePosition,
    Space,
    PairOn,
    RenderMode,
    Spread,
    LayerLevel,
    LayerOn,
    MasterLevel,
    MasterOn,
    Tempo,
    SnapshotNumber,
    SnapshotRewrite,
    Request
};

class EngineModel
{
public:
    static constexpr int kMaxObject = 1024;
    static constexpr int kMaxLayer = 64;

    struct Applied
    {
        enum class Kind
        {
            Updated, // a value was stored
            Request, // an object-state request for `object`
            Ignored, // a known address with the wrong arguments or numbers
            Unknown  // not one of the plug-in's addresses
        };

        Kind kind = Kind::Unknown;
        int object = 0;
        std::string note; // for the record, when ignored
    };

    Applied apply (const OscMessage& message);

    // The replies that answer a request for `object`: its values, its layers' values, and
    // the position of object + 1 while its pair is on.
    std::vector<OscMessage> objectReplies (int object) const;

    // An engine-side change from the control channel, e.g. {"3", "width", "0.7"},
    // {"3", "layer-level", "2", "-6"}, {"master", "on", "1"}. Returns the reply announcing it.
    std::optional<OscMessage> set (const std::vector<std::string>& words, std::string& error);

    // One line per object known (or the one asked for), plus the engine-wide values.
    std::vector<std::string> describe (std::optional<int> object = std::nullopt) const;

    // The stored arguments of a value; defaults for an object not yet heard of.
    std::vector<OscArg> value (Field field, int object = 0, int layer = 0) const;

private:
    using Key = std::pair<Field, int>; // the field and its layer (0 when it has none)
    using Values = std::map<Key, std::vector<OscArg>>;

    static Values defaults();
    Values& objectValues (int object);

    std::map<int, Values> m_objects;
    Values m_engine; // master, tempo, snapshot
};

// The argument tags and the reply address of a field, for building messages by hand.
const char* fieldTags (Field field);
std::string fieldAddress (Field field, int object, int layer = 0);
} // namespace standin
