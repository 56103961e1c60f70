// The package writer: "AUPK" files of banks, streamed and external files with their lookup
// tables, from a manifest; switches write the malformed variants. Its own reader lists a package.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pkggen {

using Bytes = std::vector<std::uint8_t>;

enum class Kind { Bank, Streamed, External };

struct Language {
    std::string name; // written lower-cased (A-Z only)
    std::uint32_t id; // 1 to 65535
};

struct File {
    Kind kind = Kind::Bank;
    std::uint32_t id = 0;       // banks and streamed files
    std::string name;           // external files: the name whose key is stored
    std::uint32_t language = 0; // 0: not language-specific
    std::uint32_t blockSize = 16;
    Bytes content;
};

// The malformed variants, each alone or together.
struct Faults {
    bool badMagic = false;
    bool zeroHeaderSize = false;
    bool sizesAboveHeader = false;
    bool headerSizeWraps = false; // H + 8 beyond 32 bits
    bool zeroVersion = false;
    bool countAboveTable = false;  // the bank table's count
    bool nameOutsideMap = false;   // the first language's name offset
    bool unterminatedName = false; // the last language's name runs to the map's end
    bool unsortedEntries = false;  // the first two bank entries swapped
    bool zeroBlockSize = false;    // the first file's entry
    bool duplicateIDs = false;     // the second bank entry repeats the first's key
    bool truncatedHeader = false;  // the file ends inside its header
};

// Every fault under its manifest name, for the manifest reader and for tests that try each one.
struct NamedFault {
    const char* name;
    bool Faults::*flag;
};
inline constexpr NamedFault kNamedFaults[] = {
    {"badMagic", &Faults::badMagic},
    {"zeroHeaderSize", &Faults::zeroHeaderSize},
    {"sizesAboveHeader", &Faults::sizesAboveHeader},
    {"headerSizeWraps", &Faults::headerSizeWraps},
    {"zeroVersion", &Faults::zeroVersion},
    {"countAboveTable", &Faults::countAboveTable},
    {"nameOutsideMap", &Faults::nameOutsideMap},
    {"unterminatedName", &Faults::unterminatedName},
    {"unsortedEntries", &Faults::unsortedEntries},
    {"zeroBlockSize", &Faults::zeroBlockSize},
    {"duplicateIDs", &Faults::duplicateIDs},
    {"truncatedHeader", &Faults::truncatedHeader},
};

struct Manifest {
    std::vector<Language> languages;
    std::vector<File> files;
    Faults faults;
};

// Byte i of synthetic file `id`: (i x 7 + id) & 0xFF.
Bytes Synthetic(std::uint32_t size, std::uint32_t id);
// The external-file key of a name: 64-bit FNV-1 of its bytes with A-Z lower-cased.
std::uint64_t ExternalKey(const std::string& name);
// The 32-bit id of a name, as the engine computes it.
std::uint32_t NameID(const std::string& name);

Bytes Write(const Manifest& manifest);

// Reads a manifest in JSON; errors say what is wrong and where. The manifest:
//   {"languages": [{"name": "English(US)", "id": 1}, ...],
//    "files": [{"kind": "bank" | "streamed" | "external",
//               "id": 123 | "name": "Init.bnk" (banks and streamed files: the id of the name before
//               its first '.'; external files: the name whose key is stored),
//               "language": "English(US)" (optional), "blockSize": 16 (a power of two up to 16384),
//               "source": "file relative to the manifest" | "size": 5000 (synthetic bytes)}, ...],
//    "faults": {"badMagic": true, ...} (the names of the Faults fields)}
bool ParseManifest(const std::string& json, const std::string& baseFolder, Manifest& manifest,
                   std::vector<std::string>& errors);

// Lists a package's header and tables; false (with the reason in `listing`) when malformed.
bool List(const Bytes& package, std::string& listing);

} // namespace pkggen
