/*
 * Turns a JSON recipe text into a BankBuilder, or into a list of error messages when anything in
 * the recipe is wrong. BuilderFromRecipe parses the text, then reads the bank name and language,
 * the optional settings, every media entry and every object, and finally the extra bank names,
 * each through its own reader. Every reader wraps its JSON in an Obj, which reads keys by name,
 * converts them with range checks and appends located messages such as "object 3 effect: slot
 * above 3" to one shared error list. Readers never stop at the first problem, so one run reports
 * every mistake. The builder is returned only when that list did not grow.
 */
#include <bankgen/Recipe.h>

#include <bankgen/Effects.h>
#include <bankgen/Media.h>

#include <AU/SoundEngine.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>

namespace bankgen {

// The view is copied into a std::string because a string_view need not end in a null character and
// the engine call takes a C string.
std::uint32_t IdOfName(std::string_view name) {
    return AU::SoundEngine::GetIDFromString(std::string(name).c_str());
}

// Only the part before the first '.' names the bank, so "Music.bnk" and "Music" give the same ID;
// with no '.', find returns npos and substr keeps the whole name.
std::uint32_t BankIdOfName(std::string_view name) {
    return IdOfName(name.substr(0, name.find('.')));
}

namespace {

using json = nlohmann::json;

// A recipe object whose keys are read once each; keys nobody read are reported as typos.
class Obj {
public:
    // A non-object is reported once here; every later Get on it returns nullptr, so each accessor
    // falls back to its default instead of failing.
    Obj(const json& j, std::string where, std::vector<std::string>& errors)
        : j_(j), where_(std::move(where)), errors_(errors) {
        if (!j_.is_object()) Error("is not an object");
    }
    // Unknown-key errors are appended only when the Obj goes out of scope, so they follow the
    // errors of the keys that were read. A key tested only with Has and never fetched counts as
    // unknown: a property holding both "int" and "float" reads only "int" and reports "float".
    ~Obj() {
        if (!j_.is_object()) return;
        for (const auto& [key, value] : j_.items())
            if (!used_.count(key)) Error("unknown key \"" + key + "\"");
    }

    // The key is marked as read before the lookup, so asking for an absent key is harmless and the
    // destructor never reports a key that any code asked for.
    const json* Get(const char* key) {
        used_.insert(key);
        if (!j_.is_object()) return nullptr;
        auto it = j_.find(key);
        return it == j_.end() ? nullptr : &*it;
    }
    // Unlike Get, this does not mark the key as read.
    bool Has(const char* key) const { return j_.is_object() && j_.contains(key); }

    // An absent key gives the fallback without any error; a present key that is not a valid ID
    // gives an error and 0.
    std::uint32_t Id(const char* key, std::uint32_t fallback = 0) {
        const json* v = Get(key);
        return v ? ToId(*v, key) : fallback;
    }
    // A missing key adds "needs" and then also yields 0 through Id, so callers always receive a
    // value and carry on reading.
    std::uint32_t RequiredId(const char* key) {
        if (!Has(key)) Error(std::string("needs \"") + key + "\"");
        return Id(key);
    }
    // Accepts an unsigned JSON number up to 0xFFFFFFFF, a hex string, or any other string, which
    // is turned into an ID by name. "0x1F" gives 31, while "0x" alone is only two characters long
    // and is therefore treated as a name. "0x1G" stops strtoull at 'G', so end does not point at
    // the terminator and the error below is reported. Negative numbers, floats and other JSON
    // types also fall through to that error.
    std::uint32_t ToId(const json& v, const std::string& what) {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull)
            return static_cast<std::uint32_t>(v.get<std::uint64_t>());
        if (v.is_string()) {
            const std::string text = v.get<std::string>();
            if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
                char* end = nullptr;
                const unsigned long long n = std::strtoull(text.c_str() + 2, &end, 16);
                if (*end == 0 && n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
            } else {
                return IdOfName(text);
            }
        }
        Error("\"" + what + "\" is not an ID (number, \"0x...\" or a name)");
        return 0;
    }
    // Booleans become 0 or 1, and "0x..." strings are read as hex when the result fits T. For T =
    // uint8_t, 300 and "0x1FF" both fail the range test and produce an error plus the fallback.
    template <typename T> T Uint(const char* key, T fallback) {
        const json* v = Get(key);
        if (!v) return fallback;
        if (v->is_boolean()) return static_cast<T>(v->get<bool>() ? 1 : 0);
        if (v->is_string() && v->get<std::string>().rfind("0x", 0) == 0) {
            const std::uint32_t n = ToId(*v, key); // "0x0403"
            if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
        }
        if (!v->is_number_unsigned() || v->get<std::uint64_t>() > std::numeric_limits<T>::max()) {
            Error(std::string("\"") + key + "\" is not an unsigned number in range");
            return fallback;
        }
        return static_cast<T>(v->get<std::uint64_t>());
    }
    // A float such as 1.5 is rejected because is_number_integer is false for it; an integer
    // outside int32 gives an error and the fallback.
    std::int32_t Int(const char* key, std::int32_t fallback) {
        const json* v = Get(key);
        if (!v) return fallback;
        if (!v->is_number_integer() || v->get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
            v->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
            Error(std::string("\"") + key + "\" is not a 32-bit integer");
            return fallback;
        }
        return static_cast<std::int32_t>(v->get<std::int64_t>());
    }
    // Accepts integers and floats alike; strings, booleans and null give an error and the
    // fallback.
    double Number(const char* key, double fallback) {
        const json* v = Get(key);
        if (!v) return fallback;
        if (!v->is_number()) {
            Error(std::string("\"") + key + "\" is not a number");
            return fallback;
        }
        return v->get<double>();
    }
    // The key has no fallback: a missing or non-string value is an error and yields an empty
    // string. Callers such as ReadObject rely on that empty result to avoid reporting the same
    // problem twice.
    std::string String(const char* key) {
        const json* v = Get(key);
        if (!v || !v->is_string()) {
            Error(std::string("needs the string \"") + key + "\"");
            return {};
        }
        return v->get<std::string>();
    }
    // The array at `key`, or an empty one; a non-array is an error.
    const json& Array(const char* key) {
        // A function-local static, so the returned reference stays valid after the call ends, and
        // loops over it run zero times.
        static const json empty = json::array();
        const json* v = Get(key);
        if (!v) return empty;
        if (!v->is_array()) {
            Error(std::string("\"") + key + "\" is not an array");
            return empty;
        }
        return *v;
    }
    // Each element that is not an ID reports an error and is pushed as 0, so the result keeps one
    // entry per element.
    std::vector<std::uint32_t> Ids(const char* key) {
        std::vector<std::uint32_t> out;
        for (const json& v : Array(key))
            out.push_back(ToId(v, key));
        return out;
    }

    // Every message is prefixed with where_, which nested readers build up as, for example,
    // "object 2 curve".
    void Error(const std::string& what) { errors_.push_back(where_ + ": " + what); }
    const std::string& Where() const { return where_; }
    std::vector<std::string>& Errors() { return errors_; }

private:
    // A reference to the caller's JSON, so that JSON must outlive this Obj.
    const json& j_;
    std::string where_;
    // Shared by every Obj of one recipe read, so nested readers append to the same list.
    std::vector<std::string>& errors_;
    // The names passed to Get; the destructor compares the object's keys against this set.
    std::set<std::string> used_;
};

// Each property needs an "id" that fits 8 bits and exactly one value, with "int" taking precedence
// over "float". An entry with neither is reported and left out of the result.
std::vector<Prop> ReadProps(Obj& o) {
    std::vector<Prop> out;
    for (const json& p : o.Array("props")) {
        Obj po(p, o.Where() + " property", o.Errors());
        const std::uint8_t id = po.Uint<std::uint8_t>("id", 0);
        if (po.Has("int"))
            out.push_back(PropI(id, po.Int("int", 0)));
        else if (po.Has("float"))
            out.push_back(PropF(id, static_cast<float>(po.Number("float", 0))));
        else
            po.Error("needs \"int\" or \"float\"");
    }
    return out;
}

// Each point is [x, y] or [x, y, shape], and a missing shape becomes 4. A malformed point is
// reported and skipped, so the others are still read; for example [[0, 0], [1], [2, 1, 0]] yields
// two points and one error.
std::vector<CurvePoint> ReadPoints(const json& points, Obj& owner) {
    std::vector<CurvePoint> out;
    if (!points.is_array()) {
        owner.Error("points are not an array");
        return out;
    }
    for (const json& p : points) {
        if (!p.is_array() || p.size() < 2 || p.size() > 3 || !p[0].is_number() || !p[1].is_number() ||
            (p.size() == 3 && !p[2].is_number_unsigned())) {
            owner.Error("a point is not [x, y] or [x, y, shape]");
            continue;
        }
        out.push_back(
            CurvePoint{p[0].get<float>(), p[1].get<float>(), p.size() == 3 ? p[2].get<std::uint32_t>() : 4});
    }
    return out;
}

// The curve reads "gameParameter" as a required ID and "points" as a required array. "curveId"
// defaults to 1, and every other field defaults to 0.
std::vector<RtpcCurve> ReadRtpcs(Obj& o) {
    std::vector<RtpcCurve> out;
    for (const json& c : o.Array("rtpcs")) {
        Obj co(c, o.Where() + " curve", o.Errors());
        RtpcCurve r;
        r.gameParameter = co.RequiredId("gameParameter");
        r.drivingType = co.Uint<std::uint8_t>("drivingType", 0);
        r.mode = co.Uint<std::uint8_t>("mode", 0);
        r.target = co.Uint<std::uint8_t>("target", 0);
        r.curveId = co.Uint<std::uint32_t>("curveId", 1);
        r.scaling = co.Uint<std::uint8_t>("scaling", 0);
        const json* points = co.Get("points");
        r.points = points ? ReadPoints(*points, co) : std::vector<CurvePoint>{};
        if (r.points.empty()) co.Error("needs points");
        out.push_back(std::move(r));
    }
    return out;
}

// "effects": [{"slot", "id", "shared"}], at most four slots of 0 to 3.
std::vector<EffectEntry> ReadEffects(Obj& o) {
    // A slot above 3 is reported, but its entry is still kept so that later checks and messages
    // see it.
    std::vector<EffectEntry> out;
    for (const json& e : o.Array("effects")) {
        Obj eo(e, o.Where() + " effect", o.Errors());
        EffectEntry entry;
        entry.slot = eo.Uint<std::uint8_t>("slot", 0);
        entry.id = eo.RequiredId("id");
        entry.shared = eo.Uint<std::uint8_t>("shared", 0);
        if (entry.slot > 3) eo.Error("slot above 3");
        out.push_back(entry);
    }
    // The count is checked only after every entry is read, so five valid entries give a single
    // error on the owner.
    if (out.size() > 4) o.Error("more than four effects");
    return out;
}

// Settings of one of the engine's effects; keys not given are 0 in the block.
void ReadEffectSettings(Obj& o, const std::string& type, BankBuilder& bank) {
    // "shared" picks the hierarchy type of the written settings: any non-zero value selects the
    // shared form.
    const std::uint32_t id = o.RequiredId("id");
    const HierarchyType kind = o.Uint<std::uint8_t>("shared", 0) ? HierarchyType::SharedPluginSettings
                                                                 : HierarchyType::PluginSettings;
    // Missing keys read as 0 because every field in this function is read with a fallback of 0.
    const auto f32 = [&](const char* key) { return static_cast<float>(o.Number(key, 0)); };
    if (type == "delay") {
        AuDelayBlock b;
        b.fDelayTime = f32("delayTime");
        b.fFeedback = f32("feedback");
        b.fWetDryMix = f32("wetDryMix");
        b.fOutputLevel = f32("outputLevel");
        b.uFeedbackEnabled = o.Uint<std::uint8_t>("feedbackEnabled", 0);
        b.uProcessLFE = o.Uint<std::uint8_t>("processLFE", 0);
        bank.Add(EffectSettings(id, b, kind));
    } else if (type == "stereoDelay") {
        AuStereoDelayBlock b;
        b.uLeftInput = o.Uint<std::uint32_t>("leftInput", 0);
        b.fLeftDelayTime = f32("leftDelayTime");
        b.fLeftFeedback = f32("leftFeedback");
        b.fLeftToRightFeedback = f32("leftToRightFeedback");
        b.uRightInput = o.Uint<std::uint32_t>("rightInput", 0);
        b.fRightDelayTime = f32("rightDelayTime");
        b.fRightFeedback = f32("rightFeedback");
        b.fRightToLeftFeedback = f32("rightToLeftFeedback");
        b.iFilterType = o.Int("filterType", 0);
        b.fFilterGain = f32("filterGain");
        b.fFilterFrequency = f32("filterFrequency");
        b.fFilterQ = f32("filterQ");
        b.fDryLevel = f32("dryLevel");
        b.fWetLevel = f32("wetLevel");
        b.fBalance = f32("balance");
        b.uFeedbackEnabled = o.Uint<std::uint8_t>("feedbackEnabled", 0);
        b.uCrossFeedbackEnabled = o.Uint<std::uint8_t>("crossFeedbackEnabled", 0);
        bank.Add(EffectSettings(id, b, kind));
    } else {
        AuRoomReverbBlock b;
        b.fDecayTime = f32("decayTime");
        b.fDampingRatio = f32("dampingRatio");
        b.fDiffusion = f32("diffusion");
        b.fStereoWidth = f32("stereoWidth");
        const json& filters = o.Array("filters");
        // Extra filters are reported once and then ignored by the loop bound, so only the first
        // kNumFilters reach the block.
        if (filters.size() > AuRoomReverbBlock::kNumFilters) o.Error("more than three filters");
        for (size_t i = 0; i < filters.size() && i < AuRoomReverbBlock::kNumFilters; ++i) {
            // Each filter gets its own Obj, labelled with its index, so a typo names the filter it
            // is in.
            Obj fo(filters[i], o.Where() + " filter " + std::to_string(i), o.Errors());
            AuRoomReverbBlockFilter& filter = b.aFilters[i];
            filter.fGain = static_cast<float>(fo.Number("gain", 0));
            filter.fFrequency = static_cast<float>(fo.Number("frequency", 0));
            filter.fQ = static_cast<float>(fo.Number("q", 0));
            filter.uPosition = fo.Uint<std::uint32_t>("position", 0);
            filter.uType = fo.Uint<std::uint32_t>("type", 0);
        }
        b.fFrontLevel = f32("frontLevel");
        b.fRearLevel = f32("rearLevel");
        b.fCenterLevel = f32("centerLevel");
        b.fLFELevel = f32("lfeLevel");
        b.fDryLevel = f32("dryLevel");
        b.fERLevel = f32("erLevel");
        b.fReverbLevel = f32("reverbLevel");
        b.uEREnabled = o.Uint<std::uint8_t>("erEnabled", 0);
        b.uPattern = o.Uint<std::uint32_t>("pattern", 0);
        b.fPreDelay = f32("preDelay");
        b.fERSize = f32("erSize");
        b.fRearDelay = f32("rearDelay");
        b.fRoomSize = f32("roomSize");
        b.fRoomShape = f32("roomShape");
        b.uDensity = o.Uint<std::uint32_t>("density", 0);
        b.uEQEnabled = o.Uint<std::uint8_t>("eqEnabled", 0);
        b.fCenterInputLevel = f32("centerInputLevel");
        b.fLFEInputLevel = f32("lfeInputLevel");
        const json& tuning = o.Array("tuning");
        // As with the filters, only the first kNumTuningValues entries are copied.
        if (tuning.size() > AuRoomReverbBlock::kNumTuningValues) o.Error("more than eleven tuning values");
        for (size_t i = 0; i < tuning.size() && i < AuRoomReverbBlock::kNumTuningValues; ++i) {
            // A non-number entry is reported, and that slot of afTuning keeps its value from the
            // block's initialisation.
            if (!tuning[i].is_number())
                o.Error("tuning value " + std::to_string(i) + " is not a number");
            else
                b.afTuning[i] = tuning[i].get<float>();
        }
        bank.Add(EffectSettings(id, b, kind));
    }
}

// The common node part shared by sounds, containers and music objects. The parent's effects are
// overridden exactly when the node lists effects of its own, and "bus" and "parent" default to ID
// 0.
void ReadNode(Obj& o, NodeCommon& n) {
    n.effects = ReadEffects(o);
    n.overrideParentEffects = n.effects.empty() ? 0 : 1;
    n.outputBus = o.Id("bus");
    n.parent = o.Id("parent");
    n.bitVector = o.Uint<std::uint8_t>("nodeBits", 0);
    n.props = ReadProps(o);
    n.rtpcs = ReadRtpcs(o);
}

// Builds one channel of samples at the media's rate, and "amplitude" defaults to 0.5. For "noise"
// and "dc" the frame count is seconds × rate rounded, so 0.5 seconds at 48000 gives 24000 frames.
// For "impulse", "frames" defaults to the rate, which is one second of samples.
std::vector<float> ReadSignal(const json& j, std::uint32_t rate, Obj& owner) {
    Obj s(j, owner.Where() + " signal", owner.Errors());
    const std::string kind = s.String("kind");
    const double amplitude = s.Number("amplitude", 0.5);
    if (kind == "sine") return Sine(s.Number("frequency", 440), s.Number("seconds", 1), rate, amplitude);
    if (kind == "impulse")
        return Impulse(s.Uint<std::uint32_t>("frames", rate), s.Uint<std::uint32_t>("at", 0), amplitude);
    if (kind == "noise")
        return Noise(s.Uint<std::uint32_t>("seed", 1),
                     static_cast<std::uint32_t>(std::lround(s.Number("seconds", 1) * rate)), amplitude);
    if (kind == "dc")
        return Dc(static_cast<std::uint32_t>(std::lround(s.Number("seconds", 1) * rate)), amplitude);
    if (kind == "chirp")
        return Chirp(s.Number("from", 100), s.Number("to", 10000), s.Number("seconds", 1), rate, amplitude);
    // An unknown or missing kind gives an empty channel, which ReadMedia then also reports as
    // empty.
    s.Error("kind \"" + kind + "\" is not sine, impulse, noise, dc or chirp");
    return {};
}

// One media entry comes from exactly one source, checked in this order: a "file" on disk, then
// "midi", then generated "channels". The first source found returns, so keys of a later source are
// never read and are reported as unknown.
void ReadMedia(const json& j, BankBuilder& bank, std::vector<std::string>& errors,
               std::string_view mediaDir) {
    Obj o(j, "media", errors);
    const std::uint32_t id = o.RequiredId("id");
    // "streamed": the media goes to its own file beside the bank.
    const bool streamed =
        o.Has("streamed") && o.Get("streamed")->is_boolean() && o.Get("streamed")->get<bool>();
    auto add = [&](Bytes data) {
        if (streamed)
            bank.AddStreamedMedia(id, std::move(data));
        else
            bank.AddMedia(id, std::move(data));
    };
    if (o.Has("file")) {
        std::filesystem::path path(o.String("file"));
        // Relative paths are resolved against mediaDir when one is given; otherwise they are
        // opened relative to the working directory.
        if (path.is_relative() && !mediaDir.empty()) path = std::filesystem::path(mediaDir) / path;
        std::ifstream in(path, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Reading to the end sets eof without bad, so a complete read passes. An unopenable file
        // reads zero bytes and is reported as missing or empty.
        if (!in.good() && !in.eof())
            o.Error("cannot read media file " + path.string());
        else if (bytes.empty())
            o.Error("media file " + path.string() + " is missing or empty");
        else
            add(bytes);
        return;
    }
    // MIDI media of a music track's source: {"ticksPerQuarter", "tempo", "runningStatus", "events":
    // one line of ParseMidiEvents each}.
    if (const json* midi = o.Get("midi")) {
        Obj mo(*midi, o.Where() + " midi", o.Errors());
        std::string text;
        // The event lines are joined with newlines for ParseMidiEvents. A non-string line becomes
        // "?", so the parser still sees a line at that position.
        for (const json& line : mo.Array("events"))
            text += (line.is_string() ? line.get<std::string>() : std::string("?")) + "\n";
        std::vector<MidiEvent> events;
        std::string error;
        if (!ParseMidiEvents(text, events, error)) {
            mo.Error(error);
            return;
        }
        MidiOptions options;
        options.runningStatus = mo.Uint<std::uint8_t>("runningStatus", 0) != 0;
        // A tempo written as a string ("nan", "inf") makes bad media that JSON numbers cannot.
        const json* tempoText = mo.Get("tempo");
        // Only a string tempo goes through strtod; any other value is read as a number with 120 as
        // the default.
        const double tempo = tempoText && tempoText->is_string()
                                 ? std::strtod(tempoText->get<std::string>().c_str(), nullptr)
                                 : mo.Number("tempo", 120);
        // MIDI media always goes in the bank itself, whatever "streamed" says.
        bank.AddMedia(id, MakeMidi(mo.Uint<std::uint16_t>("ticksPerQuarter", 120), static_cast<float>(tempo),
                                   events, options));
        return;
    }
    const std::uint32_t rate = o.Uint<std::uint32_t>("rate", 48000);
    std::vector<std::vector<float>> channels;
    for (const json& s : o.Array("channels"))
        channels.push_back(ReadSignal(s, rate, o));
    // Channels are read before this check, so their own errors are reported too. Nine channels
    // give only this error, and nothing is added.
    if (channels.empty() || channels.size() > 8) {
        o.Error("needs 1 to 8 channel signals");
        return;
    }
    // Every channel is compared with the first. For lengths {100, 100, 90} one error is added, and
    // an empty first channel adds one error per channel.
    for (const auto& c : channels)
        if (c.size() != channels[0].size() || c.empty())
            o.Error("channel signals must be non-empty and of equal length");
    // "codec" defaults to "pcm"; only "pcm" and "adpcm" produce media.
    const std::string codec = o.Has("codec") ? o.String("codec") : "pcm";
    const auto count = static_cast<std::uint16_t>(channels.size());
    if (codec == "adpcm")
        add(MakeAdpcmWave(ToPcm16(channels), count, rate));
    else if (codec == "pcm")
        add(MakePcmWave(ToPcm16(channels), count, rate));
    else
        o.Error("codec \"" + codec + "\" is not pcm or adpcm");
}

// The action kind defaults to 0x0403 and the curve to 4. When "bankId" is not given, the action
// uses the ID of the bank being built.
void ReadAction(Obj& o, ActionRecord& a, std::uint32_t bankId) {
    a.id = o.RequiredId("id");
    a.type = o.Uint<std::uint16_t>("action", 0x0403);
    a.target = o.Id("target");
    a.isBus = o.Uint<std::uint8_t>("isBus", 0);
    a.props = ReadProps(o);
    a.curve = o.Uint<std::uint8_t>("curve", 4);
    a.bankId = o.Id("bankId", bankId);
    a.option = o.Uint<std::uint8_t>("option", 0);
    a.valueMeaning = o.Uint<std::uint8_t>("valueMeaning", 0);
    a.bypassTransition = o.Uint<std::uint8_t>("bypassTransition", 0);
    a.base = static_cast<float>(o.Number("base", 0));
    a.min = static_cast<float>(o.Number("min", 0));
    a.max = static_cast<float>(o.Number("max", 0));
    a.slotMask = o.Uint<std::uint8_t>("slotMask", 0);
    a.snapToMarker = o.Uint<std::uint8_t>("snapToMarker", 0);
    a.groupId = o.Id("group");
    a.valueId = o.Id("value");
    for (const json& e : o.Array("exceptions")) {
        Obj eo(e, o.Where() + " exception", o.Errors());
        a.exceptions.push_back(ActionException{eo.RequiredId("id"), eo.Uint<std::uint8_t>("isBus", 0)});
    }
    // The kind is checked after every field is read, so a wrong kind does not hide errors in the
    // other fields.
    if (!IsBankActionKind(a.type)) o.Error("action type cannot be written to a bank");
}

// The part every music record starts with: "children", time settings (written when "tempo" is
// given), "stingers", "stateSyncs" and the node's common part.
void ReadMusicNode(Obj& o, MusicNodePart& m) {
    // The node part is read here, before the children and the time settings, so their errors
    // follow its errors in the list.
    m.id = o.RequiredId("id");
    m.flags = o.Uint<std::uint8_t>("flags", 0);
    ReadNode(o, m.node);
    m.children = o.Ids("children");
    // Without "tempo", the other time keys are never read, so "beatsPerBar" given alone is
    // reported as an unknown key.
    if (o.Get("tempo")) {
        m.timeOverride = 1;
        m.tempo = static_cast<float>(o.Number("tempo", 120));
        m.beatsPerBar = o.Uint<std::uint8_t>("beatsPerBar", 4);
        m.beatValue = o.Uint<std::uint8_t>("beatValue", 4);
        m.gridPeriodMs = o.Number("gridPeriodMs", 0);
        m.gridOffsetMs = o.Number("gridOffsetMs", 0);
        // The tempo is compared after it is narrowed to float; a beat value of 0 is also rejected.
        if (m.tempo <= 0.0f || m.beatValue == 0) o.Error("tempo and beat value must be above 0");
    }
    // State groups whose changes wait for a sync point of the playing music.
    for (const json& j : o.Array("stateSyncs")) {
        Obj go(j, o.Where() + " state sync", o.Errors());
        StateGroupLink link;
        link.group = go.RequiredId("group");
        // The recipe key "syncType" fills the link's syncByte.
        link.syncByte = go.Uint<std::uint8_t>("syncType", 0);
        m.node.stateGroups.push_back(link);
    }
    for (const json& j : o.Array("stingers")) {
        Obj so(j, o.Where() + " stinger", o.Errors());
        // Stinger fields in the order trigger (required), segment, sync type, cue filter,
        // no-repeat time in ms and look-ahead; every missing number is 0.
        m.stingers.push_back(
            Stinger{so.RequiredId("trigger"), so.Id("segment"), so.Uint<std::uint32_t>("syncType", 0),
                    so.Uint<std::uint32_t>("cueFilter", 0), so.Uint<std::uint32_t>("dontRepeatMs", 0),
                    so.Uint<std::uint32_t>("lookAhead", 0)});
    }
}

// "rules": each {"sources", "destinations" (default: any), "syncType", fades and offsets in ms, cue
// filters, "jumpTo", "entryType", "transitionSegment"}; none: the one rule from any to any at the exit
// cue. ID lists are written as given: the bank's check refuses them unsorted.
std::vector<TransitionRule> ReadRules(Obj& o) {
    std::vector<TransitionRule> rules;
    for (const json& j : o.Array("rules")) {
        Obj ro(j, o.Where() + " rule", o.Errors());
        TransitionRule r;
        // When "sources" or "destinations" is absent, the list keeps TransitionRule's default
        // value.
        if (ro.Get("sources")) r.sources = ro.Ids("sources");
        if (ro.Get("destinations")) r.destinations = ro.Ids("destinations");
        // Rule defaults: sync type 7, fade curves 4 and playPostExit 1. All other numbers default
        // to 0.
        r.syncType = ro.Uint<std::uint32_t>("syncType", 7);
        r.sourceFadeMs = ro.Uint<std::uint32_t>("fadeOutMs", 0);
        r.sourceCurve = ro.Uint<std::uint32_t>("fadeOutCurve", 4);
        r.sourceOffsetMs = ro.Uint<std::uint32_t>("fadeOutOffsetMs", 0);
        r.playPostExit = ro.Uint<std::uint8_t>("playPostExit", 1);
        r.destFadeMs = ro.Uint<std::uint32_t>("fadeInMs", 0);
        r.destCurve = ro.Uint<std::uint32_t>("fadeInCurve", 4);
        r.destOffsetMs = ro.Uint<std::uint32_t>("fadeInOffsetMs", 0);
        r.sourceCueFilter = ro.Id("sourceCueFilter");
        r.destCueFilter = ro.Id("destinationCueFilter");
        r.jumpTo = ro.Uint<std::uint32_t>("jumpTo", 0);
        r.entryType = ro.Uint<std::uint16_t>("entryType", 0);
        r.playPreEntry = ro.Uint<std::uint8_t>("playPreEntry", 0);
        r.matchCueName = ro.Uint<std::uint8_t>("matchCueName", 0);
        // This j holds the transition segment and hides the loop's j for the rest of this block.
        if (const json* j = ro.Get("transitionSegment")) {
            Obj so(*j, ro.Where() + " transition segment", o.Errors());
            TransitionSegment t;
            t.segment = so.RequiredId("segment");
            t.fadeInMs = so.Uint<std::uint32_t>("fadeInMs", 0);
            t.fadeInCurve = so.Uint<std::uint32_t>("fadeInCurve", 4);
            t.fadeInOffsetMs = so.Uint<std::uint32_t>("fadeInOffsetMs", 0);
            t.fadeOutMs = so.Uint<std::uint32_t>("fadeOutMs", 0);
            t.fadeOutCurve = so.Uint<std::uint32_t>("fadeOutCurve", 4);
            t.fadeOutOffsetMs = so.Uint<std::uint32_t>("fadeOutOffsetMs", 0);
            t.playPreEntry = so.Uint<std::uint8_t>("playPreEntry", 0);
            t.playPostExit = so.Uint<std::uint8_t>("playPostExit", 0);
            r.transitionSegment = t;
        }
        // An explicit empty array such as "sources": [] replaces the default, leaves the list
        // empty and is reported here.
        if (r.sources.empty() || r.destinations.empty()) ro.Error("a rule needs sources and destinations");
        rules.push_back(std::move(r));
    }
    // The default rule only sets syncType 7 and playPostExit 1; every other field keeps
    // TransitionRule's defaults.
    if (rules.empty()) {
        TransitionRule r;
        r.syncType = 7;
        r.playPostExit = 1;
        rules.push_back(r);
    }
    return rules;
}

void ReadMusicObject(Obj& o, const std::string& type, BankBuilder& bank) {
    if (type == "musicSegment") {
        MusicSegmentRecord s;
        ReadMusicNode(o, s.music);
        // "durationMs" defaults to 0, which is also where the exit cue lands by default.
        s.durationMs = o.Number("durationMs", 0);
        // The entry and exit cues are markers too; by default at 0 and at the end.
        s.markers.push_back(Marker{o.Uint<std::uint32_t>("entryCueId", 1), o.Number("entryCueMs", 0), ""});
        for (const json& j : o.Array("markers")) {
            Obj mo(j, o.Where() + " marker", o.Errors());
            s.markers.push_back(Marker{mo.RequiredId("id"), mo.Number("ms", 0), mo.String("name")});
        }
        // The exit cue is always the last marker. Its ID defaults to 2 and its position to the
        // segment's duration.
        s.markers.push_back(
            Marker{o.Uint<std::uint32_t>("exitCueId", 2), o.Number("exitCueMs", s.durationMs), ""});
        // Markers must not go back in time. With a duration of 2000 and a user marker at 2500, the
        // exit cue at 2000 comes after 2500 and is reported; equal times are allowed.
        for (size_t i = 1; i < s.markers.size(); ++i)
            if (s.markers[i].positionMs < s.markers[i - 1].positionMs)
                o.Error("markers are not in time order");
        // The exit cue must lie within the duration, and a negative duration is reported here as
        // well.
        if (s.durationMs < 0 || s.markers.back().positionMs > s.durationMs)
            o.Error("the exit cue lies past the end");
        bank.Add(std::move(s));
    } else if (type == "musicTrack") {
        MusicTrackRecord t;
        t.id = o.RequiredId("id");
        t.flags = o.Uint<std::uint8_t>("flags", 0);
        ReadNode(o, t.node);
        for (const json& j : o.Array("sources")) {
            Obj so(j, o.Where() + " source", o.Errors());
            SourceRecord source;
            // Track sources default to the PCM codec and always refer to media held in the bank.
            source.plugin = so.Uint<std::uint32_t>("plugin", kCodecPcm);
            source.sourceId = so.RequiredId("media");
            source.streamType = so.Uint<std::uint8_t>("streamType", 0);
            source.bits = so.Uint<std::uint8_t>("bits", 0);
            source.fromBank = true;
            t.sources.push_back(source);
        }
        t.subTrackCount = o.Uint<std::uint32_t>("subTrackCount", 1);
        for (const json& j : o.Array("clips")) {
            Obj co(j, o.Where() + " clip", o.Errors());
            TrackClip clip;
            clip.subTrack = co.Uint<std::uint32_t>("subTrack", 0);
            clip.source = co.RequiredId("source");
            clip.playAtMs = co.Number("playAtMs", 0);
            clip.beginTrimMs = co.Number("beginTrimMs", 0);
            clip.endTrimMs = co.Number("endTrimMs", 0);
            clip.sourceDurationMs = co.Number("sourceDurationMs", 0);
            // A clip's sub-track index must be below "subTrackCount", which defaults to 1, so only
            // sub-track 0 is valid by default.
            if (clip.subTrack >= t.subTrackCount) co.Error("sub-track out of range");
            if (clip.sourceDurationMs <= 0) co.Error("needs a source duration above 0");
            t.clips.push_back(clip);
        }
        for (const json& j : o.Array("automations")) {
            Obj ao(j, o.Where() + " automation", o.Errors());
            ClipAutomation a;
            a.clip = ao.Uint<std::uint32_t>("clip", 0);
            a.type = ao.Uint<std::uint32_t>("type", 0);
            const json* points = ao.Get("points");
            a.points = points ? ReadPoints(*points, ao) : std::vector<CurvePoint>{};
            if (a.points.empty()) ao.Error("needs points");
            // Automations index the track's clips in recipe order, counting from 0. The clips are
            // read first, so an index of 2 with two clips is reported.
            if (a.clip >= t.clips.size()) ao.Error("names no clip of the track");
            t.automations.push_back(std::move(a));
        }
        // "switchTrack" makes a switch track: its group, one switch value per sub-track and the
        // transition between sub-tracks.
        if (const json* j = o.Get("switchTrack")) {
            Obj so(*j, o.Where() + " switch track", o.Errors());
            SwitchTrack& w = t.switchTrack;
            w.groupType = so.Uint<std::uint8_t>("groupType", 0);
            w.group = so.RequiredId("group");
            w.defaultValue = so.Id("defaultValue");
            w.values = so.Ids("values");
            w.fadeOutMs = so.Uint<std::uint32_t>("fadeOutMs", 0);
            w.fadeOutCurve = so.Uint<std::uint32_t>("fadeOutCurve", 4);
            w.fadeOutOffsetMs = so.Uint<std::uint32_t>("fadeOutOffsetMs", 0);
            // "syncType" is required here even though it is read with a fallback, so its absence
            // is reported while 0 is still stored.
            if (!so.Has("syncType")) so.Error("needs \"syncType\"");
            w.syncType = so.Uint<std::uint32_t>("syncType", 0);
            w.cueFilter = so.Id("cueFilter");
            w.fadeInMs = so.Uint<std::uint32_t>("fadeInMs", 0);
            w.fadeInCurve = so.Uint<std::uint32_t>("fadeInCurve", 4);
            w.fadeInOffsetMs = so.Uint<std::uint32_t>("fadeInOffsetMs", 0);
            // With "subTrackCount" 3, "values" must list exactly three switch values.
            if (w.values.size() != t.subTrackCount) so.Error("needs one switch value per sub-track");
        }
        // A track with "switchTrack" defaults to type 3, and any other track to type 0. The check
        // below rejects a type 3 without it, or a "switchTrack" with another type.
        t.trackType = o.Uint<std::uint8_t>("trackType", o.Has("switchTrack") ? 3 : 0);
        if (t.trackType > 3) o.Error("track type above 3");
        if ((t.trackType == 3) != o.Has("switchTrack"))
            o.Error("a switch track and its \"switchTrack\" go together");
        t.lookAheadMs = o.Uint<std::uint32_t>("lookAheadMs", 0);
        bank.Add(std::move(t));
    } else if (type == "musicPlaylist") {
        MusicPlaylistRecord p;
        ReadMusicNode(o, p.music);
        p.rules = ReadRules(o);
        // "items" in depth-first order, the root group first; a group says how many follow it as
        // its children.
        for (const json& j : o.Array("items")) {
            Obj io(j, o.Where() + " item", o.Errors());
            MusicPlaylistItem item;
            item.segment = io.Id("segment");
            item.itemId = io.Uint<std::uint32_t>("itemId", 0);
            item.childCount = io.Uint<std::uint32_t>("childCount", 0);
            item.levelMode = io.Uint<std::uint32_t>("levelMode", 0);
            item.loopCount = io.Uint<std::uint16_t>("loopCount", 1);
            const std::int32_t loopMin = io.Int("loopModifierMin", 0), loopMax = io.Int("loopModifierMax", 0);
            // The modifiers are read as 32-bit values so that out-of-range values can be reported
            // before they are narrowed to 16 bits.
            if (loopMin < INT16_MIN || loopMax > INT16_MAX) io.Error("loop modifiers must fit 16 bits");
            if (loopMin > loopMax) io.Error("loop modifier minimum above its maximum");
            item.loopMin = static_cast<std::int16_t>(loopMin);
            item.loopMax = static_cast<std::int16_t>(loopMax);
            // An item without "weight" is written as kUnweighted, and "loopCount" defaults to 1.
            item.weight = io.Uint<std::uint32_t>("weight", kUnweighted);
            item.avoidRepeat = io.Uint<std::uint16_t>("avoidRepeat", 0);
            item.shuffle = io.Uint<std::uint8_t>("shuffle", 0);
            p.items.push_back(item);
        }
        // A playlist is reported when it has no items, but it is still added to the builder.
        if (p.items.empty()) o.Error("a playlist needs items");
        bank.Add(std::move(p));
    } else {
        MusicSwitchRecord w;
        ReadMusicNode(o, w.music);
        w.rules = ReadRules(o);
        w.continuePlayback = o.Uint<std::uint8_t>("continuePlayback", 0);
        w.groups = o.Ids("groups");
        // Group types are taken without an Obj or error. Any element that is not an unsigned
        // number becomes 0, and the count check below still applies.
        for (const json& j : o.Array("groupTypes"))
            w.groupTypes.push_back(j.is_number_unsigned() ? j.get<std::uint8_t>() : 0);
        if (w.groupTypes.size() != w.groups.size()) o.Error("one group type per group");
        w.decisionMode = o.Uint<std::uint8_t>("decisionMode", 0);
        // "tree" in breadth-first order: {"key", "firstChild", "count"} inner, {"key", "node"} leaf.
        for (const json& j : o.Array("tree")) {
            Obj to(j, o.Where() + " tree node", o.Errors());
            // A tree node is a leaf exactly when it has a "node" key; any other node is inner,
            // with its child range given by "firstChild" and "count".
            if (to.Get("node"))
                w.tree.push_back(LeafTreeNode(to.Id("key"), to.Id("node")));
            else
                w.tree.push_back(InnerTreeNode(to.Id("key"), to.Uint<std::uint16_t>("firstChild", 0),
                                               to.Uint<std::uint16_t>("count", 0)));
        }
        bank.Add(std::move(w));
    }
}

// The "type" string chooses a reader. The label "object N" counts positions in the "objects" array
// from 0, including skipped entries.
void ReadObject(const json& j, size_t index, BankBuilder& bank, std::vector<std::string>& errors) {
    Obj o(j, "object " + std::to_string(index), errors);
    const std::string type = o.String("type");
    if (type == "bus" || type == "defaultBus" || type == "bus20") {
        BusRecord b;
        // Maps "bus" to Bus and "defaultBus" to DefaultBus; the only other type that reaches here,
        // "bus20", maps to BusType20.
        b.type = type == "bus"          ? HierarchyType::Bus
                 : type == "defaultBus" ? HierarchyType::DefaultBus
                                        : HierarchyType::BusType20;
        b.id = o.RequiredId("id");
        b.parent = o.Id("parent");
        b.props = ReadProps(o);
        b.flags1 = o.Uint<std::uint8_t>("flags1", 0);
        b.flags2 = o.Uint<std::uint8_t>("flags2", 0);
        b.maxInstances = o.Uint<std::uint16_t>("maxInstances", 0);
        b.channelConfig = o.Uint<std::uint32_t>("channelConfig", 0);
        b.flags3 = o.Uint<std::uint8_t>("flags3", 0);
        b.rtpcs = ReadRtpcs(o);
        b.effects = ReadEffects(o);
        bank.Add(std::move(b));
    } else if (type == "delay" || type == "stereoDelay" || type == "roomReverb") {
        ReadEffectSettings(o, type, bank);
    } else if (type == "sound") {
        SoundRecord s;
        s.id = o.RequiredId("id");
        // A sound's source defaults to the PCM codec and always comes from the bank; "media" names
        // the media ID.
        s.source.plugin = o.Uint<std::uint32_t>("plugin", kCodecPcm);
        s.source.sourceId = o.RequiredId("media");
        s.source.fromBank = true;
        ReadNode(o, s.node);
        bank.Add(std::move(s));
    } else if (type == "randomSequence" || type == "grouping") {
        const std::uint32_t id = o.RequiredId("id");
        NodeCommon node;
        ReadNode(o, node);
        const std::vector<std::uint32_t> children = o.Ids("children");
        // Both container kinds read the same node and children. Only the random or sequence
        // container reads the playback keys below, so those keys on a grouping are reported as
        // unknown.
        if (type == "grouping") {
            bank.Add(GroupingRecord{id, std::move(node), children});
        } else {
            RandomSequenceRecord c;
            c.id = id;
            c.node = std::move(node);
            c.children = children;
            c.loopCount = o.Uint<std::uint16_t>("loopCount", 1);
            c.playlistMode = o.Uint<std::uint8_t>("playlistMode", 1);
            c.randomMode = o.Uint<std::uint8_t>("randomMode", 0);
            c.avoidRepeat = o.Uint<std::uint16_t>("avoidRepeat", 0);
            c.flags = o.Uint<std::uint8_t>("flags", 0);
            // Each child gets one unweighted playlist entry in child order, so children [5, 9]
            // give the playlist 5 then 9.
            for (std::uint32_t child : children)
                c.playlist.push_back(PlaylistEntry{child, kUnweighted});
            bank.Add(std::move(c));
        }
    } else if (type == "state") {
        StateRecord s;
        s.id = o.RequiredId("id");
        s.props = ReadProps(o);
        bank.Add(std::move(s));
    } else if (type == "action") {
        ActionRecord a;
        ReadAction(o, a, bank.BankId());
        bank.Add(std::move(a));
    } else if (type == "musicSegment" || type == "musicTrack" || type == "musicPlaylist" ||
               type == "musicSwitch") {
        ReadMusicObject(o, type, bank);
    } else if (type == "event") {
        EventRecord e;
        e.id = o.RequiredId("id");
        e.actions = o.Ids("actions");
        bank.Add(std::move(e));
    } else if (!type.empty()) {
        o.Error("type \"" + type +
                "\" is not bus, defaultBus, bus20, delay, stereoDelay, roomReverb, sound, "
                "randomSequence, grouping, state, action, event, musicSegment, musicTrack, musicPlaylist or "
                "musicSwitch");
    }
}

// Keys that are not given keep the defaults of a fresh Settings. Nested entries are labelled "game
// parameter", "state group" and "state transition" without the settings prefix.
Settings ReadSettings(const json& j, std::vector<std::string>& errors) {
    Obj o(j, "settings", errors);
    Settings s;
    s.volumeThresholdDb = static_cast<float>(o.Number("volumeThresholdDb", s.volumeThresholdDb));
    s.maxVoices = o.Uint<std::uint16_t>("maxVoices", s.maxVoices);
    for (const json& p : o.Array("gameParameters")) {
        Obj po(p, "game parameter", errors);
        GameParameter g;
        g.id = po.RequiredId("id");
        g.defaultValue = static_cast<float>(po.Number("default", 0));
        g.rampKind = po.Uint<std::uint32_t>("rampKind", 0);
        g.rampUp = static_cast<float>(po.Number("rampUp", 0));
        g.rampDown = static_cast<float>(po.Number("rampDown", 0));
        g.builtIn = po.Uint<std::uint8_t>("builtIn", 0);
        // Built-in bindings from 0 to 6 are accepted.
        if (g.builtIn > 6) po.Error("built-in binding above 6");
        s.gameParameters.push_back(g);
    }
    for (const json& g : o.Array("stateGroups")) {
        Obj go(g, "state group", errors);
        StateGroupSettings group;
        group.group = go.RequiredId("id");
        group.defaultTransitionMs = go.Uint<std::uint32_t>("defaultTransitionMs", 0);
        for (const json& t : go.Array("transitions")) {
            Obj to(t, "state transition", errors);
            // Each transition needs its "from" and "to" state IDs; "ms" defaults to 0.
            group.transitions.push_back(
                StateTransition{to.RequiredId("from"), to.RequiredId("to"), to.Uint<std::uint32_t>("ms", 0)});
        }
        s.stateGroups.push_back(group);
    }
    return s;
}

} // namespace

std::optional<BankBuilder> BuilderFromRecipe(std::string_view text, std::vector<std::string>& errors,
                                             std::string_view mediaDir) {
    // With exceptions turned off, a parse failure gives a discarded value instead of throwing.
    const json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) {
        errors.push_back("the recipe is not valid JSON");
        return std::nullopt;
    }
    // Only errors added during this call decide the result; messages already in the list from
    // earlier calls are kept but do not count.
    const size_t before = errors.size();
    std::optional<BankBuilder> bank;
    {
        Obj root(j, "recipe", errors);
        const std::string name = root.String("bank");
        // A missing "bank" name gives an error, and the builder is still created from the ID of
        // the empty name so that reading can go on.
        bank.emplace(BankIdOfName(name), root.Uint<std::uint32_t>("language", 0));
        if (const json* s = root.Get("settings")) bank->SetSettings(ReadSettings(*s, errors));
        // Media is read before the objects, and objects in recipe order, so the builder receives
        // records in the order they appear in the recipe.
        for (const json& m : root.Array("media"))
            ReadMedia(m, *bank, errors, mediaDir);
        size_t index = 0;
        for (const json& o : root.Array("objects"))
            ReadObject(o, index++, *bank, errors);
        // Each extra bank name is stored under the ID of its part before the first '.', with that
        // part as its text: "Sfx.bnk" is stored as "Sfx".
        for (const json& n : root.Array("bankNames")) {
            if (!n.is_string() || n.get<std::string>().empty()) {
                root.Error("bankNames holds a non-string");
                continue;
            }
            const std::string bankName = n.get<std::string>();
            bank->AddBankName(BankName{BankIdOfName(bankName), bankName.substr(0, bankName.find('.'))});
        }
    }
    // Any new error discards the whole builder, even when the error came from an unknown key.
    if (errors.size() != before) return std::nullopt;
    return bank;
}

} // namespace bankgen
