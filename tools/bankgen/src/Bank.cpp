/*
 * Lays out a bank as a run of tagged, size-prefixed chunks. BankBuilder gathers media, streamed
 * media, records, names and extra chunks, and Build writes them in a fixed order: BKHD, STMG and
 * ENVS when set, DIDX and DATA, HIRC, STID, then the extra chunks. In-bank media come before HIRC
 * so that each record can look up its media's absolute file offset through
 * EncodeContext::findMedia while it is encoded. Problems are collected in the caller's error list
 * rather than stopping the build.
 */
#include <bankgen/Bank.h>

#include "Layout.h"

#include <cstdio>
#include <fstream>
#include <set>

namespace bankgen {

namespace {

constexpr std::uint32_t kChunkHeaderSize = 8;

// Rounds v up to a multiple of a, e.g. AlignUp(5, 16) = 16 and AlignUp(16, 16) = 16; a must not be
// zero.
std::uint32_t AlignUp(std::uint32_t v, std::uint32_t a) {
    return (v + a - 1) / a * a;
}

// Chunk payloads carry no authoring rules of their own: Build checks what the engine needs.
template <typename T> Bytes Encoded(const T& value) {
    Bytes out;
    ByteWriter w(out);
    WriteArchive a(w, nullptr);
    Fields(a, value);
    return out;
}

} // namespace

// The 8-byte header (tag, u32 payload size) is the kChunkHeaderSize that Build counts on when it
// computes offsets.
Bytes EncodeChunk(std::string_view tag, std::span<const std::uint8_t> payload) {
    Bytes out;
    ByteWriter w(out);
    w.Tag(tag);
    w.U32(static_cast<std::uint32_t>(payload.size()));
    w.Raw(payload);
    return out;
}

// Exactly kBankHeaderSize bytes: version, bank and language as u32, a u16 flag meaning every node
// and bus record ends with one more u32, then a u16 and a u32 of zero: 12 + 4 + 4 = 20.
Bytes EncodeHeaderPayload(std::uint32_t bankId, std::uint32_t languageId, bool extraOwner) {
    Bytes out;
    ByteWriter w(out);
    w.U32(kBankVersion);
    w.U32(bankId);
    w.U32(languageId);
    w.U16(extraOwner ? 1 : 0);
    w.U16(0);
    w.U32(0);
    return out;
}

Bytes EncodeSettings(const Settings& s) {
    return Encoded(s);
}

Bytes EncodeEnvironment(const Environment& e) {
    return Encoded(e);
}

Bytes EncodeBankNames(const std::vector<BankName>& names) {
    Bytes out;
    ByteWriter w(out);
    WriteArchive a(w, nullptr);
    w.U32(1); // string kind: not interpreted by the engine
    a.Count<std::uint32_t>(names, 5);
    for (const BankName& n : names)
        Fields(a, n);
    return out;
}

BankBuilder::BankBuilder(std::uint32_t bankId, std::uint32_t languageId)
    : bankId_(bankId), languageId_(languageId) {}

void BankBuilder::AddMedia(std::uint32_t mediaId, Bytes data) {
    media_.push_back(Media{mediaId, std::move(data)});
}

void BankBuilder::AddStreamedMedia(std::uint32_t mediaId, Bytes data) {
    streamed_.push_back(StreamedFile{mediaId, std::move(data)});
}

// Writes each streamed media to "<folder>/<id>.aum", replacing an existing file; a failed open or
// write is recorded and the remaining files are still tried. Returns true only if this call added
// no error.
bool WriteStreamedMedia(const BankBuilder& bank, const std::string& folder,
                        std::vector<std::string>& errors) {
    const size_t before = errors.size();
    for (const BankBuilder::StreamedFile& file : bank.StreamedMedia()) {
        const std::string path = folder + "/" + std::to_string(file.id) + ".aum";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data.data()),
                  static_cast<std::streamsize>(file.data.size()));
        if (!out) errors.push_back("cannot write " + path);
    }
    return errors.size() == before;
}

// The tag is cut or space-padded to four characters ("AB" becomes "AB  "), since Build writes
// exactly four tag bytes.
void BankBuilder::AddExtraChunk(std::string_view tag, Bytes payload) {
    Chunk c;
    for (size_t i = 0; i < 4; ++i)
        c.tag[i] = i < tag.size() ? tag[i] : ' ';
    c.payload = std::move(payload);
    extras_.push_back(std::move(c));
}

bool BankBuilder::Build(Bytes& out, std::vector<std::string>& errors) const {
    out.clear();
    // Only errors added by this call decide the result; the bytes are produced even when some were
    // reported.
    const size_t firstError = errors.size();
    auto append = [&out](std::string_view tag, const Bytes& payload) {
        const Bytes chunk = EncodeChunk(tag, payload);
        out.insert(out.end(), chunk.begin(), chunk.end());
    };

    append("BKHD", EncodeHeaderPayload(bankId_, languageId_, extraOwner_));
    if (settings_) append("STMG", EncodeSettings(*settings_));
    if (environment_) {
        for (const EnvironmentCurve& c : environment_->curves)
            if (c.points.empty()) errors.push_back("ENVS: every curve needs at least one point");
        append("ENVS", EncodeEnvironment(*environment_));
    }

    // DATA follows DIDX directly, so each media's absolute file offset is known before the
    // sounds that name it are encoded.
    std::vector<std::pair<std::uint32_t, MediaPlacement>> placements;
    if (!media_.empty()) {
        Bytes index, data;
        ByteWriter iw(index);
        std::set<std::uint32_t> seen;
        // Absolute offset of the DATA payload: everything written so far, the DIDX header, 12
        // bytes per index entry and the DATA header. With a 28-byte BKHD chunk before it and two
        // media: 28 + 8 + 24 + 8 = 68. This holds only because DIDX and DATA are appended right
        // here, one after the other.
        const std::uint32_t dataPayloadAt =
            static_cast<std::uint32_t>(out.size() + kChunkHeaderSize + 12 * media_.size() + kChunkHeaderSize);
        for (const Media& m : media_) {
            if (m.id == 0) errors.push_back("media ID 0 is ignored by the engine");
            if (!seen.insert(m.id).second)
                errors.push_back("media ID " + std::to_string(m.id) + " appears twice");
            if (m.data.empty()) errors.push_back("media " + std::to_string(m.id) + " is empty");
            // Each media starts at the next multiple of kMediaAlignment, zero-padded; for an
            // alignment of 16, media of 10 and 4 bytes land at 0 and 16. DIDX gets this
            // payload-relative offset, the placement the absolute one.
            const std::uint32_t at = AlignUp(static_cast<std::uint32_t>(data.size()), kMediaAlignment);
            data.resize(at, 0);
            data.insert(data.end(), m.data.begin(), m.data.end());
            iw.U32(m.id);
            iw.U32(at);
            iw.U32(static_cast<std::uint32_t>(m.data.size()));
            placements.emplace_back(
                m.id, MediaPlacement{dataPayloadAt + at, static_cast<std::uint32_t>(m.data.size())});
        }
        append("DIDX", index);
        append("DATA", data);
    }
    // Streamed media get offset 0 and the streamed flag; the duplicate check also sees earlier
    // streamed entries, since each is appended to placements.
    for (const StreamedFile& m : streamed_) {
        if (m.id == 0) errors.push_back("media ID 0 is ignored by the engine");
        if (m.data.empty()) errors.push_back("media " + std::to_string(m.id) + " is empty");
        for (const auto& [id, placed] : placements)
            if (id == m.id) errors.push_back("media ID " + std::to_string(m.id) + " appears twice");
        placements.emplace_back(m.id, MediaPlacement{0, static_cast<std::uint32_t>(m.data.size()), true});
    }

    if (!records_.empty()) {
        EncodeContext ctx;
        ctx.extraOwner = extraOwner_;
        ctx.bankId = bankId_;
        // The first match wins, so for a duplicated ID the in-bank placement is returned.
        ctx.findMedia = [&placements](std::uint32_t id) -> std::optional<MediaPlacement> {
            for (const auto& [mediaId, placed] : placements)
                if (mediaId == id) return placed;
            return std::nullopt;
        };
        Bytes hirc;
        ByteWriter hw(hirc);
        hw.U32(static_cast<std::uint32_t>(records_.size()));
        for (const Record& r : records_) {
            const Bytes rec = EncodeRecord(r, ctx);
            hw.Raw(rec);
        }
        // Record errors join the caller's list only after every record has been encoded.
        errors.insert(errors.end(), ctx.errors.begin(), ctx.errors.end());
        append("HIRC", hirc);
    }

    if (!names_.empty()) {
        for (const BankName& n : names_)
            if (n.name.size() > 255) errors.push_back("bank name longer than 255 bytes: " + n.name);
        append("STID", EncodeBankNames(names_));
    }
    for (const Chunk& c : extras_)
        append(std::string_view(c.tag.data(), 4), c.payload);
    return errors.size() == firstError;
}

} // namespace bankgen
