/*
 * Builds "AUPK" package bytes from a Manifest, parses manifests from JSON, and lists packages read
 * back from disk. A package is a 28-byte fixed header (magic, header size, version and four table
 * sizes), then the language map and the bank, streamed and external tables, then file data aligned
 * to each file's block size. Write works out where the header ends from the table sizes before
 * placing data, then builds the tables and applies any Faults by patching the finished bytes. All
 * integers are 32-bit little-endian through Put32, Set32 and Get32.
 */
#include <pkggen/Package.h>

#include <AU/SoundEngine.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <tuple>

namespace pkggen {

namespace {

void Put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Overwrites in place. The caller must ensure that at + 4 does not exceed the size.
void Set32(Bytes& out, size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// No bounds check: every caller first proves that the four bytes lie inside the buffer.
std::uint32_t Get32(const Bytes& in, size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= std::uint32_t{in[at + i]} << (8 * i);
    return v;
}

// Keeps the map a multiple of 4 bytes so the tables after it stay 4-aligned.
void Pad4(Bytes& out) {
    while (out.size() % 4)
        out.push_back(0);
}

// Only ASCII A-Z change; any other byte, including UTF-8, is kept as is.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    return text;
}

// Points into manifest.files, which must outlive it. startBlock is filled in during placement.
struct Placed {
    const File* file;
    std::uint64_t key;
    std::uint32_t startBlock;
};

Bytes FileTable(std::vector<Placed> entries, bool external) {
    // Sorts a copy by key and then language, so one id in several languages forms adjacent
    // entries. Data placement is done earlier and is unaffected.
    std::sort(entries.begin(), entries.end(), [](const Placed& a, const Placed& b) {
        return std::tie(a.key, a.file->language) < std::tie(b.key, b.file->language);
    });
    Bytes table;
    // An empty group gives an empty table, which the header records as size 0 and List then skips.
    if (entries.empty()) return table;
    Put32(table, static_cast<std::uint32_t>(entries.size()));
    // Each entry is the key (4 bytes, or 8 for externals with the low half first), then block
    // size, byte size, start block and language: 20 or 24 bytes.
    for (const Placed& e : entries) {
        Put32(table, static_cast<std::uint32_t>(e.key));
        if (external) Put32(table, static_cast<std::uint32_t>(e.key >> 32));
        Put32(table, e.file->blockSize);
        Put32(table, static_cast<std::uint32_t>(e.file->content.size()));
        Put32(table, e.startBlock);
        Put32(table, e.file->language);
    }
    return table;
}

} // namespace

Bytes Synthetic(std::uint32_t size, std::uint32_t id) {
    Bytes bytes(size);
    for (std::uint32_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((std::uint64_t{i} * 7 + id) & 0xFF);
    return bytes;
}

std::uint64_t ExternalKey(const std::string& name) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    // FNV-1 order (multiply, then xor) with the standard 64-bit offset basis and prime. The bytes
    // are taken as unsigned char so high bytes are not sign-extended.
    for (unsigned char c : Lower(name))
        hash = (hash * 0x100000001B3ull) ^ c;
    return hash;
}

std::uint32_t NameID(const std::string& name) {
    // Uses the engine's own hash so that manifest names map to the IDs the engine looks up.
    return AU::SoundEngine::GetIDFromString(name.c_str());
}

Bytes Write(const Manifest& manifest) {
    const Faults& faults = manifest.faults;
    // Languages: sorted names (ASCII, so byte order is UTF-16 order), then the names.
    std::vector<Language> languages = manifest.languages;
    // Names are lower-cased before sorting, so the order follows the names as they are stored.
    for (Language& language : languages)
        language.name = Lower(language.name);
    std::sort(languages.begin(), languages.end(),
              [](const Language& a, const Language& b) { return a.name < b.name; });
    Bytes map;
    if (!languages.empty()) {
        Put32(map, static_cast<std::uint32_t>(languages.size()));
        // Name offsets are relative to the map's start and begin after the count and the 8-byte
        // (offset, id) pairs. With two languages the first name sits at 20; if it is "english" it
        // takes 16 bytes with its terminator, so the second sits at 36.
        std::uint32_t offset = 4 + 8 * static_cast<std::uint32_t>(languages.size());
        Bytes names;
        for (const Language& language : languages) {
            Put32(map, offset);
            Put32(map, language.id);
            for (char c : language.name) {
                names.push_back(static_cast<std::uint8_t>(c));
                names.push_back(0);
            }
            names.push_back(0);
            names.push_back(0);
            offset += 2 * static_cast<std::uint32_t>(language.name.size() + 1);
        }
        map.insert(map.end(), names.begin(), names.end());
        Pad4(map);
        if (faults.nameOutsideMap) Set32(map, 4, static_cast<std::uint32_t>(map.size()) + 100);
        if (faults.unterminatedName) {
            const std::uint32_t last = Get32(map, 4 + 8 * (static_cast<std::uint32_t>(languages.size()) - 1));
            // Offsets are always even, so 'x' lands on each low byte, and from the last name to
            // the map's end, padding included, no zero UTF-16 unit remains.
            for (size_t i = last; i < map.size(); ++i)
                map[i] = i % 2 ? 0 : 'x';
        }
    }

    // Place every file after the header: first the table sizes, so the header's end is known.
    std::vector<Placed> banks, streamed, externals;
    for (const File& file : manifest.files) {
        const Placed placed{&file, file.kind == Kind::External ? ExternalKey(file.name) : file.id, 0};
        (file.kind == Kind::Bank       ? banks
         : file.kind == Kind::Streamed ? streamed
                                       : externals)
            .push_back(placed);
    }
    // A 4-byte count plus the entries, or 0 for an empty group, matching what FileTable produces.
    auto tableBytes = [](size_t count, size_t entry) { return count ? 4 + count * entry : 0; };
    // For example, no languages and two banks give 28 + 4 + 40 = 72.
    const std::uint64_t headerEnd = 28 + map.size() + tableBytes(banks.size(), 20) +
                                    tableBytes(streamed.size(), 20) + tableBytes(externals.size(), 24);
    std::uint64_t cursor = headerEnd;
    Bytes data;
    for (auto* group : {&banks, &streamed, &externals}) {
        for (Placed& placed : *group) {
            // Placement runs over banks, then streamed, then externals, each in manifest order.
            // The max guards the division when a block size of 0 reaches Write; the zeroBlockSize
            // fault is patched in later, so placement still uses the real size.
            const std::uint32_t block = std::max<std::uint32_t>(placed.file->blockSize, 1);
            const std::uint64_t start = (cursor + block - 1) / block;
            placed.startBlock = static_cast<std::uint32_t>(start);
            // Start blocks count from the package's first byte. With headerEnd 72 and block 16,
            // start is ceil(72 / 16) = 5, giving 8 bytes of zero padding before byte 80. A
            // 5000-byte file then leaves the cursor at 5080, so a following 2048-byte block starts
            // at 3 × 2048 = 6144.
            data.resize(start * block - headerEnd, 0);
            data.insert(data.end(), placed.file->content.begin(), placed.file->content.end());
            cursor = headerEnd + data.size();
        }
    }
    Bytes bankTable = FileTable(banks, false);
    const Bytes streamedTable = FileTable(streamed, false);
    Bytes externalTable = FileTable(externals, true);
    // The last table claims one entry more than it holds: reading it runs past the header.
    if (faults.countAboveTable && !externalTable.empty())
        Set32(externalTable, 0, Get32(externalTable, 0) + 1);
    // Both faults need two bank entries (4 + 2 × 20 bytes). If both are set, only the swap is
    // applied.
    if ((faults.unsortedEntries || faults.duplicateIDs) && bankTable.size() >= 4 + 40) {
        Bytes first(bankTable.begin() + 4, bankTable.begin() + 24);
        if (faults.unsortedEntries) {
            std::copy(bankTable.begin() + 24, bankTable.begin() + 44, bankTable.begin() + 4);
            std::copy(first.begin(), first.end(), bankTable.begin() + 24);
        } else {
            // The second entry takes the first's key and language, which gives an equal sort key,
            // but it keeps its own size and start.
            std::copy(first.begin(), first.begin() + 4, bankTable.begin() + 24);
            std::copy(first.begin() + 16, first.end(), bankTable.begin() + 40);
        }
    }

    Bytes out;
    out.insert(out.end(), {'A', 'U', 'P', faults.badMagic ? std::uint8_t('X') : std::uint8_t('K')});
    // The header size excludes the magic and this field itself. The wrap fault's value plus 8
    // exceeds 32 bits.
    std::uint32_t headerSize = static_cast<std::uint32_t>(headerEnd - 8);
    if (faults.zeroHeaderSize) headerSize = 0;
    if (faults.headerSizeWraps) headerSize = 0xFFFFFFFCu;
    Put32(out, headerSize);
    Put32(out, faults.zeroVersion ? 0 : 1);
    Put32(out, static_cast<std::uint32_t>(map.size()));
    Put32(out, static_cast<std::uint32_t>(bankTable.size()));
    Put32(out, static_cast<std::uint32_t>(streamedTable.size()));
    // Only the declared size grows; the real header end stays the same, so the tables' sum
    // overruns it.
    Put32(out, static_cast<std::uint32_t>(externalTable.size()) + (faults.sizesAboveHeader ? 64 : 0));
    for (const Bytes* part :
         std::initializer_list<const Bytes*>{&map, &bankTable, &streamedTable, &externalTable})
        out.insert(out.end(), part->begin(), part->end());
    if (faults.zeroBlockSize) {
        // This is the first bank entry, after the fixed header, the map and the bank count; + 4
        // skips its key to reach the block size. Without banks nothing is patched.
        const size_t entry = 28 + map.size() + 4;
        if (!bankTable.empty()) Set32(out, entry + 4, 0);
    }
    out.insert(out.end(), data.begin(), data.end());
    // Cut to 6 bytes before the header's end, for example 66 of 72, which drops all the data.
    if (faults.truncatedHeader) out.resize(std::min<size_t>(out.size(), headerEnd - 6));
    return out;
}

bool ParseManifest(const std::string& text, const std::string& baseFolder, Manifest& manifest,
                   std::vector<std::string>& errors) {
    using json = nlohmann::json;
    json root;
    try {
        // A parse failure gives one error and stops, since nothing after it can be read.
        root = json::parse(text);
    } catch (const std::exception& e) {
        errors.push_back(std::string("not JSON: ") + e.what());
        return false;
    }
    if (!root.is_object()) {
        errors.push_back("the manifest is not an object");
        return false;
    }
    std::map<std::string, std::uint32_t> languageIDs;
    // A missing "languages" counts as empty. Bad entries are reported and skipped so that every
    // error is collected.
    for (const json& language : root.value("languages", json::array())) {
        if (!language.is_object() || !language.contains("name") || !language.contains("id") ||
            !language["name"].is_string() || !language["id"].is_number_unsigned() || language["id"] == 0 ||
            language["id"] > 65535) {
            errors.push_back("languages: each needs a name and an id from 1 to 65535");
            continue;
        }
        manifest.languages.push_back({language["name"], language["id"]});
        // The lookup is keyed lower-case so that files name their language in any case. If a name
        // repeats, the lookup keeps the last id.
        languageIDs[Lower(language["name"])] = language["id"];
    }
    for (const json& entry : root.value("files", json::array())) {
        File file;
        const std::string kind = entry.value("kind", "");
        const std::string where = "file " + entry.dump();
        if (kind == "bank")
            file.kind = Kind::Bank;
        else if (kind == "streamed")
            file.kind = Kind::Streamed;
        else if (kind == "external")
            file.kind = Kind::External;
        else {
            errors.push_back(where + ": kind must be bank, streamed or external");
            continue;
        }
        if (file.kind == Kind::External) {
            file.name = entry.value("name", "");
            if (file.name.empty()) errors.push_back(where + ": an external file needs a name");
        } else if (entry.contains("id") && entry["id"].is_number_unsigned()) {
            file.id = entry["id"];
        } else if (entry.contains("name") && entry["name"].is_string()) {
            const std::string name = entry["name"];
            // Only the part before the first '.' is hashed, so "Init.bnk" becomes NameID("Init");
            // a name without '.' is hashed whole.
            file.id = NameID(name.substr(0, name.find('.')));
        } else {
            errors.push_back(where + ": needs an id or a name");
        }
        if (entry.contains("language")) {
            const auto found = languageIDs.find(Lower(entry.value("language", "")));
            if (found == languageIDs.end())
                errors.push_back(where + ": unknown language");
            else
                file.language = found->second;
        }
        file.blockSize = entry.value("blockSize", 16u);
        // x & (x − 1) is zero only for powers of two; 48 & 47 = 32, so 48 is refused.
        if (file.blockSize == 0 || (file.blockSize & (file.blockSize - 1)) || file.blockSize > 16384)
            errors.push_back(where + ": blockSize must be a power of two up to 16384");
        if (entry.contains("source")) {
            std::ifstream in(baseFolder + "/" + entry.value("source", ""), std::ios::binary);
            if (!in)
                errors.push_back(where + ": cannot read the source");
            else
                file.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            // With no "size", the file is empty. External files are seeded with 0, since they have
            // no id.
            file.content = Synthetic(entry.value("size", 0u), file.kind == Kind::External ? 0 : file.id);
        }
        // A file is kept even after errors; the return value tells the caller not to use the
        // manifest.
        manifest.files.push_back(std::move(file));
    }
    const json faults = root.value("faults", json::object());
    for (const NamedFault& fault : kNamedFaults)
        manifest.faults.*fault.flag = faults.value(fault.name, false);
    // Errors the caller had already put in the vector also make this return false.
    return errors.empty();
}

bool List(const Bytes& package, std::string& listing) {
    std::ostringstream out;
    // Whatever was listed before the failure is kept, followed by the reason.
    auto fail = [&](const std::string& why) {
        listing = out.str() + "malformed: " + why + "\n";
        return false;
    };
    if (package.size() < 28) return fail("shorter than the fixed header");
    if (std::memcmp(package.data(), "AUPK", 4) != 0) return fail("no AUPK magic");
    // Computed in 64 bits, so a header size of 0xFFFFFFFC gives a large end and fails the next
    // check instead of wrapping.
    const std::uint64_t headerEnd = std::uint64_t{Get32(package, 4)} + 8;
    if (Get32(package, 4) == 0) return fail("header size 0");
    if (headerEnd > package.size()) return fail("header beyond the file");
    if (Get32(package, 8) == 0) return fail("version 0");
    std::uint64_t at = 28;
    std::uint32_t sizes[4];
    for (int i = 0; i < 4; ++i)
        sizes[i] = Get32(package, 12 + 4 * i);
    // The sum is in 64 bits so that large sizes cannot wrap past the check. Passing it keeps every
    // table read inside the header, and so inside the package.
    if (28ull + sizes[0] + sizes[1] + sizes[2] + sizes[3] > headerEnd)
        return fail("tables beyond the header");
    out << "header " << headerEnd << " bytes, version " << Get32(package, 8) << "\n";
    if (sizes[0]) {
        const std::uint32_t count = Get32(package, at);
        if (4ull + 8ull * count > sizes[0]) return fail("language count beyond its map");
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t offset = Get32(package, at + 4 + 8 * i);
            std::string name;
            std::uint64_t c = offset;
            // Reads UTF-16 units from the offset up to a zero unit, never past the map, keeping
            // only the low bytes. An offset outside the map, or a scan that hits the end, fails
            // below.
            for (; c + 1 < sizes[0] && (package[at + c] || package[at + c + 1]); c += 2)
                name += static_cast<char>(package[at + c]);
            if (offset >= sizes[0] || c + 1 >= sizes[0]) return fail("language name outside its map");
            out << "language " << name << " = " << Get32(package, at + 8 + 8 * i) << "\n";
        }
    }
    at += sizes[0];
    const char* kinds[3] = {"bank", "streamed", "external"};
    for (int t = 0; t < 3; ++t) {
        const std::uint32_t size = sizes[t + 1];
        const std::uint32_t entry = t == 2 ? 24 : 20;
        const std::uint32_t key = t == 2 ? 8 : 4;
        if (size) {
            const std::uint32_t count = Get32(package, at);
            if (4ull + std::uint64_t{entry} * count > size)
                return fail(std::string(kinds[t]) + " count beyond its table");
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint64_t e = at + 4 + std::uint64_t{entry} * i;
                const std::uint64_t id =
                    t == 2 ? (Get32(package, e) | std::uint64_t{Get32(package, e + 4)} << 32)
                           : Get32(package, e);
                const std::uint32_t block = Get32(package, e + key), bytes = Get32(package, e + key + 4);
                const std::uint32_t start = Get32(package, e + key + 8),
                                    language = Get32(package, e + key + 12);
                // Block size 0 is rejected before the multiplication that locates the data.
                if (block == 0) return fail(std::string(kinds[t]) + " entry of block size 0");
                // The data must end inside the package: start 5, block 16 and 5000 bytes end at
                // 5080.
                if (std::uint64_t{start} * block + bytes > package.size())
                    return fail("file data beyond the package");
                out << kinds[t] << " " << std::hex << "0x" << id << std::dec << " language " << language
                    << " block " << block << " at " << std::uint64_t{start} * block << " size " << bytes
                    << "\n";
            }
        }
        // Moves on by the declared table size rather than by count × entry, matching the layout
        // Write produces.
        at += size;
    }
    listing = out.str();
    return true;
}

} // namespace pkggen
