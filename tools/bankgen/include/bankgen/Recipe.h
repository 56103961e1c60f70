// Banks described as JSON recipes (assets/soundbanks/*.json) and the name-to-ID rule.
#pragma once

#include <bankgen/Bank.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bankgen {

// The engine's own hash of a name (bank files carry only IDs, so authoring must agree with it).
std::uint32_t IdOfName(std::string_view name);
// A bank's ID: its name cut at the first '.', hashed.
std::uint32_t BankIdOfName(std::string_view name);

// Reads a recipe into a builder. IDs in a recipe are numbers, "0x..." hexadecimal strings, or
// names hashed with IdOfName. Problems (unknown keys' types, missing fields) go to `errors`.
// A media entry with a "file" takes that file's bytes as they are (media made at build time by
// another tool, such as vorbispack); a relative path is taken from `mediaDir`. A media entry with
// "streamed": true is not put in the bank: the sounds and tracks naming it stream "<id>.aum", which
// bankgen writes beside the bank. Objects of type
// "delay", "stereoDelay" and "roomReverb" are the engine's effects' settings (keys named after the
// fields of AU/AuEffectBlocks.h, 0 when not given; "shared" makes a share set); busses and nodes
// take "effects" [{"slot", "id", "shared"}], and a node with effects overrides its parent's;
// "nodeBits" is the common record's bit vector (bits 2 to 5: the MIDI play and pitch settings).
// "settings" (engine-wide, normally the Init bank's): "volumeThresholdDb", "maxVoices",
// "gameParameters" [{"id", "default", "rampKind", "rampUp", "rampDown", "builtIn"}] and
// "stateGroups" [{"id", "defaultTransitionMs", "transitions" [{"from", "to", "ms"}]}], the only
// groups a node's state links (a music node's "stateSyncs") may name in this bank or a later one.
// Music objects ("musicTrack", "musicSegment", "musicPlaylist", "musicSwitch"; children before
// their parents, tests/tools/bankgen/Music.json shows each):
// - every music node but the track: "children", "flags", "stingers" [{"trigger", "segment",
//   "syncType", "cueFilter", "dontRepeatMs", "lookAhead"}], and time settings of its own when
//   "tempo" is given ("beatsPerBar", "beatValue", "gridPeriodMs", "gridOffsetMs");
// - segments: "durationMs", "entryCueMs"/"entryCueId", "exitCueMs"/"exitCueId" (default: the end)
//   and the "markers" between them [{"id", "ms", "name"}];
// - tracks: "sources" [{"media", "plugin", "streamType", "bits"}] of this bank's media, "clips"
//   [{"subTrack", "source", "playAtMs", "beginTrimMs", "endTrimMs", "sourceDurationMs"}],
//   "subTrackCount", "automations" [{"clip", "type", "points"}], "lookAheadMs", and for a switch
//   track "switchTrack" {"groupType", "group", "defaultValue", "values" (one per sub-track),
//   "syncType" (required), "cueFilter", "fadeOutMs", "fadeOutCurve", "fadeOutOffsetMs", "fadeInMs",
//   "fadeInCurve", "fadeInOffsetMs"};
// - playlists and switches: "rules" [{"sources", "destinations" (default any: 0xFFFFFFFF),
//   "syncType", "fadeOutMs", "fadeOutCurve", "fadeOutOffsetMs", "sourceCueFilter", "playPostExit",
//   "fadeInMs", "fadeInCurve", "fadeInOffsetMs", "destinationCueFilter", "jumpTo", "entryType",
//   "playPreEntry", "matchCueName", "transitionSegment" {"segment", "fadeInMs", "fadeInCurve",
//   "fadeInOffsetMs", "fadeOutMs", "fadeOutCurve", "fadeOutOffsetMs", "playPreEntry",
//   "playPostExit"}}], none: one rule from any to any at the exit cue;
// - playlists: "items" in pre-order, the root group first [{"segment" (none: a group),
//   "itemId", "childCount", "levelMode", "loopCount", "loopModifierMin", "loopModifierMax",
//   "weight", "avoidRepeat", "shuffle"}];
// - switches: "continuePlayback", "groups", "groupTypes", "decisionMode" and the decision "tree"
//   in breadth-first order ({"key", "firstChild", "count"} inner, {"key", "node"} leaf).
std::optional<BankBuilder> BuilderFromRecipe(std::string_view json, std::vector<std::string>& errors,
                                             std::string_view mediaDir = {});

} // namespace bankgen
