/*
 * Reads a sound bank file into a ParsedBank, checks it against the banks loaded before it, and
 * renders it as text. ParseBank requires a BKHD chunk first, then walks tag-and-size chunks and
 * hands each known tag's payload to its decoder; chunks with other tags are only listed. Validate
 * seeds a Checker with the records, media and state groups of earlier banks, then walks this
 * bank's records in file order, so each reference must name something loaded before the record
 * that uses it. Dump prints the chunks in file order, with record lines built by RecordLine.
 * Validate and Dump only read what ParseBank filled in.
 */
#include <bankgen/Parse.h>

#include "Layout.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace bankgen {

namespace {

// A 4-byte tag plus a 32-bit size; fewer bytes than this cannot start another chunk.
constexpr size_t kChunkHeader = 8;
// Playlist compares its stack of open groups against this count, so the root group uses one of the
// 64 levels.
constexpr size_t kMaxPlaylistDepth = 64; // the reader's limit, the root included

// Callers pass absolute file offsets: ParseBank passes the whole-file reader's position, and
// ParseHierarchy adds the chunk's base.
std::string At(size_t offset) {
    return " at byte " + std::to_string(offset);
}

// The STID payload is a run of blocks, each a 32-bit kind followed by a counted table of names,
// read until the payload is used up. Each table is appended only after the reader is still Ok, and
// names from all blocks are concatenated in order with duplicates kept.
bool ParseNames(ByteReader& r, std::vector<BankName>& names) {
    ReadArchive a(r);
    while (r.Remaining() > 0) {
        std::uint32_t kind = 0; // not interpreted
        std::vector<BankName> table;
        a(kind);
        a.Count<std::uint32_t>(table, 5);
        for (BankName& n : table)
            Fields(a, n);
        if (!r.Ok()) return false;
        names.insert(names.end(), table.begin(), table.end());
    }
    return true;
}

// The whole payload holds exactly the chunk's fields.
template <typename T> bool ReadChunk(ByteReader& r, T& value) {
    // Fields reads the value's members in declaration order through the archive, and the result is
    // false if any read overran or if bytes remain, so trailing data in STMG or ENVS is rejected.
    ReadArchive a(r);
    Fields(a, value);
    return r.Ok() && r.Remaining() == 0;
}

// The HIRC payload is a 32-bit count followed by records, each a 1-byte type, a 32-bit size and a
// payload whose first 32 bits are the ID. `base` is the payload's file offset, which makes
// payloadOffset and the error offsets absolute. extraOwner is forwarded to the decoder. Records
// that are not decoded are still kept, with an empty record, and Validate reports them.
bool ParseHierarchy(ByteReader& r, size_t base, bool extraOwner, std::vector<ParsedRecord>& records,
                    std::string& error) {
    const std::uint32_t count = r.U32();
    // Each record needs at least its 5 header bytes, so an impossible count fails before the loop
    // starts: count 1000 with 3000 bytes left gives 5000 > 3000. The 64-bit product cannot wrap
    // for counts near 2^32.
    if (std::uint64_t{count} * 5 > r.Remaining()) {
        error = "HIRC: " + std::to_string(count) + " records cannot fit in the chunk";
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        ParsedRecord rec;
        // This is taken before the type byte is read, so errors point at the start of the record.
        const size_t headerAt = base + r.Position();
        rec.type = r.U8();
        rec.size = r.U32();
        rec.payloadOffset = base + r.Position();
        // The Ok check that follows catches a size that runs past the chunk.
        auto payload = r.Take(rec.size);
        if (!r.Ok()) {
            error = "HIRC record " + std::to_string(i) + ": size " + std::to_string(rec.size) +
                    " runs past the chunk" + At(headerAt);
            return false;
        }
        // The ID is read through a separate reader over the payload, so the outer reader stays at
        // the next record.
        ByteReader idReader(payload);
        rec.id = idReader.U32();
        // Only types 1 through 22 go to DecodePayload; any other type is stored with its raw size
        // and ID only.
        if (rec.type >= 1 && rec.type <= 22) {
            Record decoded;
            std::string why;
            if (!DecodePayload(rec.type, payload, extraOwner, decoded, why)) {
                error = std::string("HIRC record ") + std::to_string(i) + " (" + HierarchyTypeName(rec.type) +
                        " " + Hex(rec.id) + "): " + why + At(headerAt);
                return false;
            }
            rec.record = std::move(decoded);
        }
        records.push_back(std::move(rec));
    }
    // The count must cover every byte of the chunk; bytes left after the counted records are an
    // error.
    if (r.Remaining() != 0) {
        error = "HIRC: " + std::to_string(r.Remaining()) + " bytes after the last record";
        return false;
    }
    return true;
}

} // namespace

// This is a linear scan that returns the first match in file order, so a later duplicate is never
// returned. It returns nullptr when nothing matches.
const ParsedRecord* ParsedBank::Find(std::uint8_t type, std::uint32_t id) const {
    for (const ParsedRecord& r : records)
        if (r.type == type && r.id == id) return &r;
    return nullptr;
}

// The bank is reset first, so after a failure it holds whatever was read before the error; `error`
// is written only when the function returns false.
bool ParseBank(std::span<const std::uint8_t> file, ParsedBank& bank, std::string& error) {
    bank = ParsedBank{};
    ByteReader r(file);
    auto tag = r.Take(4);
    // A file shorter than 4 bytes also fails here, because Take leaves the reader not Ok.
    if (!r.Ok() || std::string(tag.begin(), tag.end()) != "BKHD") {
        error = "the file does not start with a BKHD chunk";
        return false;
    }
    bank.headerSize = r.U32();
    // The fixed fields read below take 20 bytes (three 32-bit IDs, two 16-bit values, one 32-bit
    // value), so a smaller size cannot hold them, and a size past the end of the file cannot be
    // skipped.
    if (!r.Ok() || bank.headerSize < kBankHeaderSize || bank.headerSize > r.Remaining()) {
        error = "BKHD size " + std::to_string(bank.headerSize) + " is below 20 or past the end of the file";
        return false;
    }
    // The BKHD payload offset is 8, the position just past its tag and size.
    bank.chunks.push_back(ParsedChunk{"BKHD", bank.headerSize, r.Position()});
    bank.version = r.U32();
    bank.bankId = r.U32();
    bank.languageId = r.U32();
    // Any nonzero value sets the flag. HIRC decoding depends on it, and BKHD is always read first.
    bank.extraOwner = r.U16() != 0;
    // This 16-bit value and the 32-bit value after it are read only to move past them.
    r.U16();
    r.U32();
    // Skips any header bytes beyond the fixed 20: a headerSize of 28 skips 8.
    r.Take(bank.headerSize - kBankHeaderSize);

    while (r.Remaining() > 0) {
        const size_t at = r.Position();
        // A remainder of 1 to 7 bytes cannot hold a chunk header and is reported rather than
        // ignored.
        if (r.Remaining() < kChunkHeader) {
            error = std::to_string(r.Remaining()) + " stray bytes after the last chunk" + At(at);
            return false;
        }
        auto t = r.Take(4);
        // A braced initializer evaluates its elements left to right, so the tag is taken before
        // the size is read.
        ParsedChunk chunk{std::string(t.begin(), t.end()), r.U32(), 0};
        chunk.payloadOffset = r.Position();
        // The payload is taken for unknown tags too, which is how the loop moves past them.
        auto payload = r.Take(chunk.size);
        if (!r.Ok()) {
            error = chunk.tag + ": size " + std::to_string(chunk.size) + " runs past the end of the file" +
                    At(at);
            return false;
        }
        // Every chunk is listed, known or not, before its payload is decoded, in file order. Dump
        // and Validate's order checks rely on this list.
        bank.chunks.push_back(chunk);
        ByteReader c(payload);
        const size_t base = chunk.payloadOffset;
        bool ok = true;
        if (chunk.tag == "STMG") {
            // emplace replaces the settings of any earlier STMG chunk, so the last one wins.
            bank.settings.emplace();
            ok = ReadChunk(c, *bank.settings);
        } else if (chunk.tag == "ENVS") {
            bank.environment.emplace();
            ok = ReadChunk(c, *bank.environment);
        } else if (chunk.tag == "DIDX") {
            // Each DIDX entry is three 32-bit values read in the order of ParsedMedia's members,
            // with the braced list fixing that order. Size 36 gives 3 entries; size 30 fails.
            ok = chunk.size % 12 == 0;
            while (ok && c.Remaining() >= 12)
                bank.media.push_back(ParsedMedia{c.U32(), c.U32(), c.U32()});
        } else if (chunk.tag == "DATA") {
            // DATA is not decoded. Only its file offset and size are kept, because media offsets
            // are relative to this payload; a second DATA chunk overwrites them.
            bank.hasData = true;
            bank.dataOffset = chunk.payloadOffset;
            bank.dataSize = chunk.size;
        } else if (chunk.tag == "HIRC") {
            // ParseHierarchy writes its own detailed message, so a failure returns here instead of
            // taking the generic message below.
            if (!ParseHierarchy(c, base, bank.extraOwner, bank.records, error)) return false;
        } else if (chunk.tag == "STID") {
            ok = ParseNames(c, bank.names);
        }
        // The generic message covers STMG, ENVS, DIDX and STID failures.
        if (!ok) {
            error = chunk.tag + ": the payload does not hold exactly its fields" + At(at);
            return false;
        }
    }
    return true;
}

namespace {

// These types share the node ID table. Validate also stores their type in nodeTypes, which the
// music checks use.
bool IsNodeType(std::uint8_t t) {
    return t == 2 || (t >= 5 && t <= 7) || (t >= 9 && t <= 13) || t == 17;
}
// These types share the bus ID table, kept apart from nodes.
bool IsBusType(std::uint8_t t) {
    return t == 8 || t == 16 || t == 20;
}

// Object index table: nodes and busses live in separate tables, so a bus and a node
// may share an ID.
int TableOf(std::uint8_t t) {
    if (IsNodeType(t)) return 0;
    if (IsBusType(t)) return 1;
    // Each remaining decoded type gets its own table. Any type not listed returns -1, and all such
    // IDs share one set, so they collide only with each other.
    switch (t) {
    case 1:
        return 2;
    case 4:
        return 3;
    case 3:
        return 4;
    case 14:
        return 6;
    case 21:
    case 22:
        return 7;
    case 15:
        return 9;
    case 18:
        return 10;
    case 19:
        return 11;
    default:
        return -1;
    }
}

// The node block and child list of the records that have them.
struct NodeParts {
    // Each pointer stays null when the record's variant has no such part.
    const NodeCommon* node = nullptr;
    const std::vector<std::uint32_t>* children = nullptr;
};
// NodePart picks the visited alternative's sub-object. The requires-expressions test at compile
// time whether that sub-object has `node` or `children` members, so each alternative fills only
// the parts it has.
NodeParts PartsOf(const Record& r) {
    return std::visit(
        [](const auto& x) {
            const auto& part = NodePart(x);
            NodeParts p;
            if constexpr (requires { part.node; }) p.node = &part.node;
            if constexpr (requires { part.children; }) p.children = &part.children;
            return p;
        },
        r);
}

// Holds what is loaded so far while Validate walks the records. `present` holds (table, ID) pairs
// from earlier banks and from this bank's records already checked. `earlierMedia` and `nodeTypes`
// are keyed by ID, and `listedActions` holds action IDs that some event has already listed. Errors
// are collected in the order they are found.
struct Checker {
    std::vector<std::string> errors;
    std::set<std::pair<int, std::uint32_t>> present;
    // An ID gets here when its node names a loaded parent, or when a container lists it as a
    // child; Children reports any second claim.
    std::set<std::uint32_t> hasParent;
    std::set<std::uint32_t> listedActions;
    std::map<std::uint32_t, ParsedMedia> earlierMedia;
    std::map<std::uint32_t, std::uint8_t> nodeTypes;
    std::set<std::uint32_t> stateGroups; // declared by the settings read so far
    ValidateOptions options;

    bool Has(int table, std::uint32_t id) const { return present.count({table, id}) != 0; }
    // Each message is prefixed with the record's type name and hex ID.
    void Error(const ParsedRecord& r, const std::string& what) {
        errors.push_back(std::string(HierarchyTypeName(r.type)) + " " + Hex(r.id) + ": " + what);
    }

    void Node(const ParsedRecord& rec, const NodeCommon& n) {
        if (n.outputBus != 0 && !Has(1, n.outputBus))
            Error(rec, "output bus " + Hex(n.outputBus) + " is not loaded before it");
        // A parent that is not loaded is not an error here; the node is simply not marked as
        // owned.
        if (n.parent != 0 && Has(0, n.parent)) hasParent.insert(rec.id);
        StateGroups(rec, n.stateGroups);
        for (const EffectEntry& e : n.effects)
            if (e.slot > 3) Error(rec, "effect slot above 3");
        // The 64-bit sum keeps a huge start from wrapping: a start of 0xFFFFFFF0 with a count of
        // 0x20 would wrap to 0x10 in 32 bits and pass.
        for (const PathItem& i : n.positioning.items)
            if (std::uint64_t{i.firstVertex} + i.vertexCount > n.positioning.vertices.size())
                Error(rec, "path item runs past the vertices");
    }

    // The engine's state manager knows only the groups of the settings chunks it has read: a
    // node linked to another fails its record, and with it the hierarchy chunk.
    void StateGroups(const ParsedRecord& rec, const std::vector<StateGroupLink>& links) {
        for (const StateGroupLink& g : links) {
            for (const StateLink& s : g.states)
                if (!Has(2, s.stateObject))
                    Error(rec, "state object " + Hex(s.stateObject) + " is not loaded before it");
            if (!stateGroups.count(g.group))
                Error(rec,
                      "state group " + Hex(g.group) +
                          " is declared by no settings loaded before it: the engine refuses the hierarchy");
        }
    }

    // A child must already be a loaded node. insert reports false when the child was already
    // claimed, either by its own parent field or by an earlier container.
    void Children(const ParsedRecord& rec, const std::vector<std::uint32_t>& children) {
        for (std::uint32_t c : children) {
            if (!Has(0, c))
                Error(rec, "child " + Hex(c) + " is not loaded before its container");
            else if (!hasParent.insert(c).second)
                Error(rec, "child " + Hex(c) + " already has a parent");
        }
    }

    // Music containers take only their own kinds of children: a segment tracks, a playlist segments,
    // a switch segments, playlists and switches.
    void MusicChildren(const ParsedRecord& rec, const std::vector<std::uint32_t>& children) {
        for (std::uint32_t c : children) {
            auto it = nodeTypes.find(c);
            // Children not yet in nodeTypes are skipped here, because Children already reports
            // them as not loaded.
            if (it == nodeTypes.end()) continue;
            const std::uint8_t t = it->second;
            // Type 10 takes only 11, type 13 takes only 10, and any other caller takes 10, 12 or
            // 13.
            const bool fits = rec.type == 10   ? t == 11
                              : rec.type == 13 ? t == 10
                                               : t == 10 || t == 12 || t == 13;
            if (!fits)
                Error(rec, "child " + Hex(c) + " is a " + HierarchyTypeName(t) + ", which a " +
                               HierarchyTypeName(rec.type) + " does not take");
        }
    }

    void SegmentRef(const ParsedRecord& rec, std::uint32_t id, const char* what) {
        // An ID of 0 means no segment is referenced.
        if (id == 0) return;
        auto it = nodeTypes.find(id);
        if (it == nodeTypes.end())
            Error(rec, std::string(what) + " " + Hex(id) + " is not loaded before it");
        else if (it->second != 10)
            Error(rec, std::string(what) + " " + Hex(id) + " is not a music segment");
    }

    void Music(const ParsedRecord& rec, const MusicNodePart& m) {
        MusicChildren(rec, m.children);
        if (m.timeOverride) {
            // The comparison is written negated so that a NaN tempo also fails, since every
            // comparison with NaN is false.
            if (!(m.tempo > 0.0f) || !std::isfinite(m.tempo) || m.beatValue == 0)
                Error(rec, "time settings need a finite tempo and a beat value above 0");
            // isfinite rejects NaN and infinities, and the sign checks reject negative values.
            if (!std::isfinite(m.gridPeriodMs) || !std::isfinite(m.gridOffsetMs) || m.gridPeriodMs < 0 ||
                m.gridOffsetMs < 0)
                Error(rec, "grid period and offset must be finite and not negative");
        }
        for (const Stinger& st : m.stingers)
            SegmentRef(rec, st.segment, "stinger segment");
    }

    // The any-ID 0xFFFFFFFF may stand only first, and the other entries must rise strictly, so
    // duplicates fail too. For example, [FFFFFFFF 3 7] passes because the comparison after the
    // any-ID is skipped, while [3 3] and [3 FFFFFFFF] fail. Each list reports at most one error.
    void IdList(const ParsedRecord& rec, const std::vector<std::uint32_t>& ids, const char* what) {
        for (size_t i = 0; i < ids.size(); ++i) {
            if (ids[i] == 0xFFFFFFFF && i > 0) {
                Error(rec, std::string("rule ") + what + " list holds the any-ID after its first entry");
                return;
            }
            if (i > 0 && ids[i - 1] != 0xFFFFFFFF && ids[i] <= ids[i - 1]) {
                Error(rec, std::string("rule ") + what + " list is not in ascending order");
                return;
            }
        }
    }

    void Rules(const ParsedRecord& rec, const std::vector<TransitionRule>& rules) {
        for (const TransitionRule& r : rules) {
            IdList(rec, r.sources, "source");
            IdList(rec, r.destinations, "destination");
            // Only rules that have a transition segment get the segment check.
            if (r.transitionSegment) SegmentRef(rec, r.transitionSegment->segment, "transition segment");
        }
    }

    void Segment(const ParsedRecord& rec, const MusicSegmentRecord& s) {
        if (!std::isfinite(s.durationMs) || s.durationMs < 0)
            Error(rec, "duration must be finite and not negative");
        // Equal positions are allowed, but no marker may fall before the previous one or outside 0
        // to the duration. The first bad marker ends the scan with a single error.
        for (size_t i = 0; i < s.markers.size(); ++i) {
            const double at = s.markers[i].positionMs;
            if (!std::isfinite(at) || at < 0 || at > s.durationMs ||
                (i > 0 && at < s.markers[i - 1].positionMs)) {
                Error(rec, "markers must lie in time order within the duration");
                return;
            }
        }
    }

    void Track(const ParsedRecord& rec, const MusicTrackRecord& t) {
        // Each of the three loops below stops at its first bad entry, so each kind of fault is
        // reported once per track.
        for (const TrackClip& c : t.clips) {
            if (c.subTrack >= t.subTrackCount) {
                Error(rec, "a clip's sub-track is not below the sub-track count");
                break;
            }
        }
        for (const TrackClip& c : t.clips) {
            if (!(c.sourceDurationMs > 0) || !std::isfinite(c.sourceDurationMs)) {
                Error(rec, "a clip needs a finite source duration above 0");
                break;
            }
        }
        for (const ClipAutomation& a : t.automations) {
            if (a.clip >= t.clips.size()) {
                Error(rec, "automation names clip " + std::to_string(a.clip) + ", which the track lacks");
                break;
            }
        }
        // Only type-3 tracks are checked. A low five bits of syncType above 7 is reported as no
        // sync (0x28 gives 8) unless options.idleSwitchTracks allows it.
        if (t.trackType == 3 && (t.switchTrack.syncType & 0x1F) > 7 && !options.idleSwitchTracks)
            Error(rec, "switch-track sync type " + std::to_string(t.switchTrack.syncType & 0x1F) +
                           " is none: the track would never switch");
    }

    // The items in pre-order: every group's count must be met by the items that follow it, no
    // deeper than the reader follows.
    void Playlist(const ParsedRecord& rec, const std::vector<MusicPlaylistItem>& items) {
        if (items.empty()) return;
        // `open` is a stack holding how many items each open group still needs, starting with the
        // root's count. Each item consumes one from the top group, and an item with no segment and
        // a nonzero count opens a new group. For root(2), group(1), A, B: [2] → take the group:
        // [1,1] → take A: [1,0] → pop: [1] → take B: [0] → pop; next ends at 4.
        std::vector<std::uint32_t> open{items[0].childCount};
        size_t next = 1;
        while (!open.empty()) {
            if (open.back() == 0) {
                open.pop_back();
                continue;
            }
            if (next == items.size()) {
                Error(rec, "playlist groups name more items than the playlist holds");
                return;
            }
            --open.back();
            const MusicPlaylistItem& item = items[next++];
            if (item.segment == 0 && item.childCount) {
                // With the root counted, a stack of 64 entries cannot take another group.
                if (open.size() == kMaxPlaylistDepth) {
                    Error(rec, "playlist groups nested deeper than " + std::to_string(kMaxPlaylistDepth));
                    return;
                }
                open.push_back(item.childCount);
            }
        }
        // Items left once the root's count is met belong to no group.
        if (next != items.size()) Error(rec, "playlist items lie outside its tree");
    }

    void Source(const ParsedRecord& rec, const SourceRecord& s, const ParsedBank& bank) {
        // Only sources whose plugin's low four bits are 1 and whose stream type is 0 are checked;
        // all others return at once.
        const std::uint32_t kind = s.plugin & 0xF;
        if (kind != 1 || s.streamType != 0) return;
        for (const ParsedMedia& m : bank.media)
            if (m.id == s.sourceId) {
                if (s.inMemorySize != m.size) Error(rec, "in-memory size differs from the media index");
                // The offset is absolute in the file: with the DATA payload at byte 1000 and a
                // media offset of 64, fileOffset must be 1064.
                if (s.fileId != bank.bankId || s.fileOffset != bank.dataOffset + m.offset)
                    Error(rec, "file ID or file offset does not point at its media");
                return;
            }
        // Media from an earlier bank only has to exist there; its size and offset are not
        // compared.
        if (earlierMedia.count(s.sourceId) == 0)
            Error(rec, "media " + Hex(s.sourceId) + " is in no loaded bank");
    }
};

} // namespace

namespace {

// The level of each tree node reached from the root, -1 for the others, as the engine reads a
// tree: inner nodes above `depth`, children after their parent, inside the tree and each with one
// parent. Empty with `why` set when the engine would refuse the tree.
std::vector<int> TreeLevels(const std::vector<TreeNode>& tree, std::uint32_t depth, std::string& why) {
    // The nodes are visited in index order. Because children must come after their parent, each
    // node's level is set before the loop reaches it. The low 16 bits of childOrNode give the
    // first child and the high 16 bits the count, and nodes at level `depth` are leaves that are
    // not expanded. For example, with depth 1 and a root of 0x00020001, nodes 1 and 2 get level 1.
    std::vector<int> levels(tree.size(), -1);
    // An empty tree returns an empty result with `why` unset, so callers must tell this apart from
    // a refusal.
    if (tree.empty()) return levels;
    levels[0] = 0;
    for (size_t i = 0; i < tree.size(); ++i) {
        if (levels[i] < 0 || static_cast<std::uint32_t>(levels[i]) >= depth) continue;
        const std::uint32_t first = tree[i].childOrNode & 0xFFFF, count = tree[i].childOrNode >> 16;
        if (count == 0) continue;
        // Both fields fit in 16 bits, so first + count cannot overflow; first <= i would make a
        // node its own or an earlier node's child.
        if (first <= i || first + count > tree.size()) {
            why = "tree node " + std::to_string(i) + " has children outside the tree or before it";
            return {};
        }
        for (std::uint32_t c = first; c < first + count; ++c) {
            // The root cannot show up here, since first is always above 0.
            if (levels[c] >= 0) {
                why = "tree node " + std::to_string(c) + " has two parents";
                return {};
            }
            levels[c] = levels[i] + 1;
        }
    }
    return levels;
}

} // namespace

// Returns every fault found, in the order found, and an empty list when there are none. `earlier`
// is taken as the load order: a later bank's node type overwrites an earlier one with the same ID.
std::vector<std::string> Validate(const ParsedBank& bank, const std::vector<const ParsedBank*>& earlier,
                                  const ValidateOptions& options) {
    Checker k;
    k.options = options;
    for (const ParsedBank* e : earlier) {
        for (const ParsedRecord& r : e->records) {
            k.present.insert({TableOf(r.type), r.id});
            if (IsNodeType(r.type)) k.nodeTypes[r.id] = r.type;
        }
        for (const ParsedMedia& m : e->media)
            k.earlierMedia[m.id] = m;
        if (e->settings)
            for (const StateGroupSettings& g : e->settings->stateGroups)
                k.stateGroups.insert(g.group);
        // Actions already listed by events in earlier banks count as listed, so an event in this
        // bank cannot list them again.
        for (const ParsedRecord& r : e->records)
            if (r.record && r.type == 4)
                for (std::uint32_t a : std::get<EventRecord>(*r.record).actions)
                    k.listedActions.insert(a);
    }

    // The bank's own settings are read before its hierarchy.
    if (bank.settings)
        for (const StateGroupSettings& g : bank.settings->stateGroups)
            k.stateGroups.insert(g.group);
    if (bank.version != kBankVersion)
        k.errors.push_back("bank version " + std::to_string(bank.version) + " is not " +
                           std::to_string(kBankVersion));
    if (bank.extraOwner)
        k.errors.push_back("the extra-owner flag is set: every node record carries one more bus ID");

    // A DATA chunk is reported only when no DIDX appears anywhere before it in the chunk list.
    bool sawDidx = false;
    for (const ParsedChunk& c : bank.chunks) {
        if (c.tag == "DIDX") sawDidx = true;
        if (c.tag == "DATA" && !sawDidx)
            k.errors.push_back("DATA comes before DIDX: its media would not be registered");
        if (c.tag == "DATA" && c.size == 0) k.errors.push_back("DATA is empty");
        if (c.tag == "ENVS" && c.size == 0) k.errors.push_back("ENVS is empty");
    }
    if (bank.environment)
        for (const EnvironmentCurve& c : bank.environment->curves)
            if (c.points.empty()) k.errors.push_back("ENVS: a curve without points");
    std::set<std::uint32_t> mediaIds;
    for (const ParsedMedia& m : bank.media) {
        if (!mediaIds.insert(m.id).second) k.errors.push_back("media " + Hex(m.id) + " is indexed twice");
        // The 64-bit sum avoids wrapping: offset 100 with size 50 needs a dataSize of at least
        // 150, and any media in a bank without DATA fails.
        if (!bank.hasData || std::uint64_t{m.offset} + m.size > bank.dataSize)
            k.errors.push_back("media " + Hex(m.id) + " lies outside DATA");
    }

    // A record is added to `present` only after its checks, so it cannot satisfy its own
    // references or those of earlier records, and a duplicate ID within this bank is caught by the
    // Has check below.
    for (const ParsedRecord& rec : bank.records) {
        if (!rec.record) {
            k.Error(rec, "type " + std::to_string(rec.type) +
                             " fails the load when the music engine is installed");
            // Undecoded records are never marked present, so later references to them also fail.
            continue;
        }
        const int table = TableOf(rec.type);
        if (k.Has(table, rec.id)) k.Error(rec, "already loaded: this record would not be read");
        // Only tables 0 and 11 reserve IDs with the top bit set, for example 0x80000001.
        if ((table == 0 || table == 11) && (rec.id & 0x80000000u))
            k.Error(rec, "IDs with the top bit are taken for objects made at run time");

        const Record& r = *rec.record;
        const NodeParts parts = PartsOf(r);
        if (parts.node) k.Node(rec, *parts.node);
        if (parts.children) k.Children(rec, *parts.children);
        // The type is recorded after Children, so music checks of later records can see this node.
        if (IsNodeType(rec.type)) k.nodeTypes[rec.id] = rec.type;

        if (const auto* bus = std::get_if<BusRecord>(&r)) {
            if (bus->parent != 0 && !k.Has(1, bus->parent))
                k.Error(rec, "parent bus " + Hex(bus->parent) + " is not loaded before it");
            k.StateGroups(rec, bus->stateGroups);
        } else if (const auto* sound = std::get_if<SoundRecord>(&r)) {
            k.Source(rec, sound->source, bank);
        } else if (const auto* action = std::get_if<ActionRecord>(&r)) {
            if (rec.id == 0) k.Error(rec, "action ID 0");
            // Only scopes 2 and 3 need their target to be loaded, looked up in the bus or node
            // table by isBus; a target of 0 is exempt.
            const std::uint8_t scope = action->type & 0xFF;
            if ((scope == 2 || scope == 3) && action->target != 0 &&
                !k.Has(action->isBus ? 1 : 0, action->target))
                k.Error(rec, "target " + Hex(action->target) + " is not loaded");
        } else if (const auto* event = std::get_if<EventRecord>(&r)) {
            for (std::uint32_t a : event->actions) {
                if (a == 0)
                    k.Error(rec, "action ID 0");
                else if (!k.Has(4, a))
                    k.Error(rec, "action " + Hex(a) + " is not loaded before the event");
                // The action is recorded even when it is 0 or not loaded, so a repeat within the
                // same event is also reported.
                if (!k.listedActions.insert(a).second)
                    k.Error(rec, "action " + Hex(a) + " is listed by another event or twice");
            }
        } else if (const auto* ranSeq = std::get_if<RandomSequenceRecord>(&r)) {
            // Only a playlist mode whose low three bits are 1 allows repeated children.
            if ((ranSeq->playlistMode & 7) != 1) {
                std::set<std::uint32_t> seen;
                for (const PlaylistEntry& e : ranSeq->playlist)
                    if (!seen.insert(e.child).second)
                        k.Error(rec, "child " + Hex(e.child) + " repeated in a random playlist");
            }
        } else if (const auto* sw = std::get_if<SwitchRecord>(&r)) {
            if (sw->groupType > 1) k.Error(rec, "group type above 1");
            for (const SwitchPackage& p : sw->packages) {
                std::set<std::uint32_t> seen;
                for (std::uint32_t c : p.children)
                    if (!seen.insert(c).second) k.Error(rec, "child " + Hex(c) + " twice in one package");
            }
        } else if (const auto* att = std::get_if<AttenuationRecord>(&r)) {
            if (att->curves.empty() || att->curves.size() > 7) k.Error(rec, "needs 1 to 7 curves");
            // A curve use of 255 is exempt; any other value must index an existing curve.
            for (std::uint8_t use : att->curveUse)
                if (use != 255 && use >= att->curves.size())
                    k.Error(rec, "a curve use names a missing curve");
        } else if (const auto* leaf = std::get_if<MotionLeafRecord>(&r)) {
            for (const MotionSource& s : leaf->sources)
                k.Source(rec, s.source, bank);
        } else if (const auto* segment = std::get_if<MusicSegmentRecord>(&r)) {
            k.Music(rec, segment->music);
            k.Segment(rec, *segment);
        } else if (const auto* track = std::get_if<MusicTrackRecord>(&r)) {
            k.Track(rec, *track);
            for (const SourceRecord& s : track->sources)
                k.Source(rec, s, bank);
        } else if (const auto* musicSwitch = std::get_if<MusicSwitchRecord>(&r)) {
            k.Music(rec, musicSwitch->music);
            k.Rules(rec, musicSwitch->rules);
        } else if (const auto* playlist = std::get_if<MusicPlaylistRecord>(&r)) {
            k.Music(rec, playlist->music);
            k.Rules(rec, playlist->rules);
            k.Playlist(rec, playlist->items);
        } else if (const auto* dialogue = std::get_if<DialogueEventRecord>(&r)) {
            std::string why;
            // TreeLevels also returns empty for an empty tree without setting `why`, hence the
            // empty-tree guard.
            if (TreeLevels(dialogue->tree, static_cast<std::uint32_t>(dialogue->arguments.size()), why)
                    .empty() &&
                !dialogue->tree.empty())
                k.Error(rec, why);
        }
        k.present.insert({table, rec.id});
    }
    return k.errors;
}

namespace {

// Formats IDs as space-separated hex inside brackets; an empty list gives "[]".
std::string Join(const std::vector<std::uint32_t>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i)
        out += (i ? " " : "") + Hex(ids[i]);
    return out + "]";
}

// %g prints at most six significant digits, so a float such as 0.1f prints as 0.1.
std::string F(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    return text;
}

// The record does not say how each prop's 32 bits are meant, so they are shown three ways: as hex,
// as a float and as a signed integer. For example, bits 0x3F800000 print 1f and 1065353216i.
// memcpy reinterprets the bits without breaking aliasing rules.
std::string Props(const std::vector<Prop>& props) {
    std::string out;
    for (const Prop& p : props) {
        float f;
        std::memcpy(&f, &p.bits, 4);
        out += " prop" + std::to_string(p.id) + "=" + Hex(p.bits) + "(" + F(f) + "f/" +
               std::to_string(static_cast<std::int32_t>(p.bits)) + "i)";
    }
    return out;
}

std::string Rtpcs(const std::vector<RtpcCurve>& curves) {
    std::string out;
    for (const RtpcCurve& c : curves) {
        out += " rtpc{param=" + Hex(c.gameParameter) + " target=" + std::to_string(c.target) +
               " curve=" + std::to_string(c.curveId) + " points=";
        for (const CurvePoint& p : c.points)
            out += "(" + F(p.x) + "," + F(p.y) + "," + std::to_string(p.shape) + ")";
        out += "}";
    }
    return out;
}

// Ten significant digits keep more of a double's precision than F's six.
std::string D(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

std::string U(std::uint32_t v) {
    return std::to_string(v);
}

std::string NodeLine(const NodeCommon& n) {
    return " bus=" + Hex(n.outputBus) + " parent=" + Hex(n.parent) + Props(n.props) + Rtpcs(n.rtpcs);
}

std::string SourceLine(const SourceRecord& s) {
    return " source=" + Hex(s.sourceId) + " plugin=" + Hex(s.plugin) +
           " stream=" + std::to_string(s.streamType) + " file=" + Hex(s.fileId) +
           " offset=" + std::to_string(s.fileOffset) + " size=" + std::to_string(s.inMemorySize);
}

// Music records list one part per line below their record line, each field as written.
constexpr const char* kPart = "\n    ";

std::string MusicLines(const MusicNodePart& m) {
    std::string out = kPart + std::string("flags=") + U(m.flags) + " time own=" + U(m.timeOverride) +
                      " tempo=" + F(m.tempo) + " signature=" + U(m.beatsPerBar) + "/" + U(m.beatValue) +
                      " grid=" + D(m.gridPeriodMs) + "ms offset=" + D(m.gridOffsetMs) + "ms";
    for (const Stinger& s : m.stingers)
        out += kPart + std::string("stinger trigger=") + Hex(s.trigger) + " segment=" + Hex(s.segment) +
               " sync=" + U(s.syncType) + " cue=" + Hex(s.cueFilter) + " dont-repeat=" + U(s.dontRepeatMs) +
               "ms look-ahead=" + U(s.lookAhead);
    return out;
}

std::string RuleLines(const std::vector<TransitionRule>& rules) {
    std::string out;
    for (const TransitionRule& r : rules) {
        out += kPart + std::string("rule sources=") + Join(r.sources) +
               " destinations=" + Join(r.destinations) + " sync=" + U(r.syncType) +
               " source-fade=" + U(r.sourceFadeMs) + "ms/" + U(r.sourceCurve) +
               " source-offset=" + U(r.sourceOffsetMs) + "ms source-cue=" + Hex(r.sourceCueFilter) +
               " post-exit=" + U(r.playPostExit) + " destination-fade=" + U(r.destFadeMs) + "ms/" +
               U(r.destCurve) + " destination-offset=" + U(r.destOffsetMs) +
               "ms destination-cue=" + Hex(r.destCueFilter) + " jump-to=" + U(r.jumpTo) +
               " entry=" + U(r.entryType) + " pre-entry=" + U(r.playPreEntry) +
               " match-cue=" + U(r.matchCueName);
        if (const auto& t = r.transitionSegment)
            out += kPart + std::string("  transition segment=") + Hex(t->segment) +
                   " fade-in=" + U(t->fadeInMs) + "ms/" + U(t->fadeInCurve) +
                   " fade-in-offset=" + U(t->fadeInOffsetMs) + "ms fade-out=" + U(t->fadeOutMs) + "ms/" +
                   U(t->fadeOutCurve) + " fade-out-offset=" + U(t->fadeOutOffsetMs) +
                   "ms pre-entry=" + U(t->playPreEntry) + " post-exit=" + U(t->playPostExit);
    }
    return out;
}

std::string Points(const std::vector<CurvePoint>& points) {
    std::string out;
    for (const CurvePoint& p : points)
        out += "(" + F(p.x) + "," + F(p.y) + "," + U(p.shape) + ")";
    return out;
}

std::string MusicRecordLines(const Record& r) {
    if (const auto* s = std::get_if<MusicSegmentRecord>(&r)) {
        std::string out = MusicLines(s->music) + kPart + "duration=" + D(s->durationMs) + "ms";
        for (const Marker& m : s->markers)
            out += kPart + std::string("marker id=") + Hex(m.id) + " at=" + D(m.positionMs) + "ms name=\"" +
                   m.name + "\"";
        return out;
    }
    if (const auto* t = std::get_if<MusicTrackRecord>(&r)) {
        std::string out = kPart + std::string("track flags=") + U(t->flags) + " type=" + U(t->trackType) +
                          " sub-tracks=" + U(t->subTrackCount) + " look-ahead=" + U(t->lookAheadMs) + "ms";
        for (const SourceRecord& source : t->sources)
            out += kPart + std::string("source") + SourceLine(source).substr(7) + " bits=" + U(source.bits);
        for (const TrackClip& c : t->clips)
            out += kPart + std::string("clip sub-track=") + U(c.subTrack) + " source=" + Hex(c.source) +
                   " play-at=" + D(c.playAtMs) + "ms begin-trim=" + D(c.beginTrimMs) +
                   "ms end-trim=" + D(c.endTrimMs) + "ms source-duration=" + D(c.sourceDurationMs) + "ms";
        for (const ClipAutomation& a : t->automations)
            out += kPart + std::string("automation clip=") + U(a.clip) + " type=" + U(a.type) +
                   " points=" + Points(a.points);
        if (t->trackType == 3) {
            const SwitchTrack& w = t->switchTrack;
            out += kPart + std::string("switch group-type=") + U(w.groupType) + " group=" + Hex(w.group) +
                   " default=" + Hex(w.defaultValue) + " values=" + Join(w.values) +
                   " fade-out=" + U(w.fadeOutMs) + "ms/" + U(w.fadeOutCurve) +
                   " fade-out-offset=" + U(w.fadeOutOffsetMs) + "ms sync=" + U(w.syncType) +
                   " cue=" + Hex(w.cueFilter) + " fade-in=" + U(w.fadeInMs) + "ms/" + U(w.fadeInCurve) +
                   " fade-in-offset=" + U(w.fadeInOffsetMs) + "ms";
        }
        return out;
    }
    if (const auto* w = std::get_if<MusicSwitchRecord>(&r)) {
        std::string out = MusicLines(w->music) + RuleLines(w->rules) + kPart +
                          "continue=" + U(w->continuePlayback) + " groups=" + Join(w->groups) +
                          " group-types=[";
        for (size_t i = 0; i < w->groupTypes.size(); ++i)
            out += (i ? " " : "") + U(w->groupTypes[i]);
        out += "] mode=" + U(w->decisionMode);
        for (const TreeNode& n : w->tree)
            out += kPart + std::string("tree key=") + Hex(n.key) + " child-or-node=" + Hex(n.childOrNode) +
                   " weight=" + U(n.weight) + " probability=" + U(n.probability);
        return out;
    }
    if (const auto* p = std::get_if<MusicPlaylistRecord>(&r)) {
        std::string out = MusicLines(p->music) + RuleLines(p->rules);
        // Items indented by their depth in the tree; any past the root's count stand at the left.
        std::vector<std::uint32_t> open;
        // Unlike Playlist, this never reports an error. For root(2), group(1), A, B, the group is
        // indented 2 spaces, A 4 and B 2, because the exhausted count is popped before B is
        // printed.
        for (size_t i = 0; i < p->items.size(); ++i) {
            while (!open.empty() && open.back() == 0)
                open.pop_back();
            if (!open.empty()) --open.back();
            const MusicPlaylistItem& item = p->items[i];
            out += kPart + std::string(2 * open.size(), ' ') +
                   (item.segment ? "item segment=" + Hex(item.segment) : std::string("group"));
            out += " id=" + U(item.itemId) + " children=" + U(item.childCount) +
                   " mode=" + U(item.levelMode) + " loops=" + U(item.loopCount) +
                   " modifiers=" + std::to_string(item.loopMin) + ".." + std::to_string(item.loopMax) +
                   " weight=" + U(item.weight) + " avoid-repeat=" + U(item.avoidRepeat) +
                   " shuffle=" + U(item.shuffle);
            // The first item always opens the root's count, even if it names a segment; a group
            // with no children pushes 0, which is popped at the next step.
            if (item.segment == 0 || i == 0) open.push_back(item.childCount);
        }
        return out;
    }
    return {};
}

// Each record gets a two-space indent, its type name, ID and size; records that were not decoded
// end there.
std::string RecordLine(const ParsedRecord& rec) {
    std::string line = std::string("  ") + HierarchyTypeName(rec.type) + " id=" + Hex(rec.id) +
                       " size=" + std::to_string(rec.size);
    if (!rec.record) return line;
    const Record& r = *rec.record;
    if (const auto* s = std::get_if<SoundRecord>(&r)) return line + SourceLine(s->source) + NodeLine(s->node);
    if (const auto* a = std::get_if<ActionRecord>(&r)) {
        char type[8];
        std::snprintf(type, sizeof type, "0x%04X", a->type);
        line += std::string(" type=") + type + " target=" + Hex(a->target) +
                " is-bus=" + std::to_string(a->isBus) + Props(a->props);
        // Only when the action type's high byte is 0x04 is a bank ID printed.
        if ((a->type >> 8) == 0x04) line += " bank=" + Hex(a->bankId);
        return line;
    }
    if (const auto* e = std::get_if<EventRecord>(&r)) return line + " actions=" + Join(e->actions);
    if (const auto* d = std::get_if<DialogueEventRecord>(&r)) {
        const auto depth = static_cast<std::uint32_t>(d->arguments.size());
        line += " probability=" + std::to_string(d->probability) + " arguments=" + std::to_string(depth) +
                " mode=" + (d->mode == 0 ? "exact" : "weighted") + " nodes=" + std::to_string(d->tree.size());
        std::string why;
        const std::vector<int> levels = TreeLevels(d->tree, depth, why);
        // A refused tree prints the reason instead of its nodes, and nodes not reached from the
        // root are skipped.
        if (!why.empty()) return line + " refused: " + why;
        for (size_t i = 0; i < d->tree.size(); ++i) {
            if (levels[i] < 0) continue;
            const TreeNode& n = d->tree[i];
            line += "\n    TreeNode " + std::to_string(i) + " level=" + std::to_string(levels[i]) +
                    " key=" + Hex(n.key);
            // Nodes above the last level show their first child and count; nodes at the last level
            // show childOrNode as a node ID.
            if (static_cast<std::uint32_t>(levels[i]) < depth)
                line += " children=" + std::to_string(n.childOrNode & 0xFFFF) + "+" +
                        std::to_string(n.childOrNode >> 16);
            else
                line += " node=" + Hex(n.childOrNode);
            line += " weight=" + std::to_string(n.weight) + " probability=" + std::to_string(n.probability);
        }
        return line;
    }
    if (const auto* b = std::get_if<BusRecord>(&r))
        return line + " parent=" + Hex(b->parent) + " flags3=" + std::to_string(b->flags3) + Props(b->props) +
               Rtpcs(b->rtpcs);
    if (const auto* p = std::get_if<PluginSettingsRecord>(&r)) {
        line += " plugin=" + Hex(p->plugin) + " block=" + std::to_string(p->block.size()) + " media=[";
        for (size_t i = 0; i < p->media.size(); ++i)
            line += (i ? " " : "") + std::to_string(p->media[i].index) + ":" + Hex(p->media[i].media);
        line += "]" + Rtpcs(p->rtpcs) + " values=[";
        for (size_t i = 0; i < p->initialValues.size(); ++i)
            line +=
                (i ? " " : "") + std::to_string(p->initialValues[i].key) + ":" + F(p->initialValues[i].value);
        return line + "]";
    }
    // Records without a case above get their node and child lines here, then any music lines,
    // which are empty for records that are not music.
    if (const NodeParts parts = PartsOf(r); parts.node) {
        line += NodeLine(*parts.node);
        if (parts.children) line += " children=" + Join(*parts.children);
    }
    return line + MusicRecordLines(r);
}

} // namespace

// Prints one line per listed chunk in file order: tag, payload size and payload offset. Known tags
// add details taken from the bank's parsed fields rather than from the chunk's own bytes, so STMG
// details appear only when settings were parsed.
std::string Dump(const ParsedBank& bank) {
    std::string out;
    for (const ParsedChunk& c : bank.chunks) {
        out += c.tag + " size=" + std::to_string(c.size) + " at=" + std::to_string(c.payloadOffset);
        if (c.tag == "BKHD") {
            out += " version=" + std::to_string(bank.version) + " bank=" + Hex(bank.bankId) +
                   " language=" + Hex(bank.languageId) + " extra-owner=" + (bank.extraOwner ? "1" : "0") +
                   "\n";
        } else if (c.tag == "STMG" && bank.settings) {
            const Settings& s = *bank.settings;
            out += " threshold=" + F(s.volumeThresholdDb) + " voices=" + std::to_string(s.maxVoices) +
                   " state-groups=" + std::to_string(s.stateGroups.size()) +
                   " switch-bindings=" + std::to_string(s.switchBindings.size()) + "\n";
            for (const GameParameter& p : s.gameParameters)
                out += "  GameParameter id=" + Hex(p.id) + " default=" + F(p.defaultValue) +
                       " ramp=" + std::to_string(p.rampKind) + " built-in=" + std::to_string(p.builtIn) +
                       "\n";
        } else if (c.tag == "DIDX") {
            out += " entries=" + std::to_string(bank.media.size()) + "\n";
            for (const ParsedMedia& m : bank.media)
                out += "  Media id=" + Hex(m.id) + " offset=" + std::to_string(m.offset) +
                       " size=" + std::to_string(m.size) + "\n";
        } else if (c.tag == "HIRC") {
            out += " records=" + std::to_string(bank.records.size()) + "\n";
            for (const ParsedRecord& r : bank.records)
                out += RecordLine(r) + "\n";
        } else if (c.tag == "STID") {
            out += "\n";
            for (const BankName& n : bank.names)
                out += "  BankName id=" + Hex(n.bankId) + " name=" + n.name + "\n";
        } else {
            out += "\n";
        }
    }
    return out;
}

} // namespace bankgen
