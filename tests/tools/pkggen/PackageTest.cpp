/*
 * Exercises the package writer, its lister and the manifest parser together. A fixed two-language
 * manifest is written with Write, read back with List, and the text listing is searched for the
 * expected table lines, their order and the data offsets. Each named fault is then written alone
 * and must make List fail with "malformed". Finally a JSON manifest in a temporary folder must
 * parse into the expected files and faults, while each of a set of bad manifests must fail with at
 * least one error.
 */
#include <pkggen/Package.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using pkggen::Kind;

// Content is Synthetic(size, id), so a test can compare the bytes at a listed offset with
// Synthetic of the same size and id.
pkggen::File Entry(Kind kind, std::uint32_t id, std::uint32_t size, std::uint32_t blockSize,
                   std::uint32_t language = 0) {
    pkggen::File file;
    file.kind = kind;
    file.id = id;
    file.blockSize = blockSize;
    file.language = language;
    file.content = pkggen::Synthetic(size, id);
    return file;
}

// Languages come unsorted and mixed-case, and banks come out of id order with id 200 in two
// languages, so the sorted listing differs from the input order.
pkggen::Manifest TwoLanguages() {
    pkggen::Manifest manifest;
    manifest.languages = {{"French(France)", 2}, {"English(US)", 1}};
    manifest.files = {Entry(Kind::Bank, 200, 1000, 16, 2), Entry(Kind::Bank, 100, 3000, 2048),
                      Entry(Kind::Bank, 200, 900, 16, 1), Entry(Kind::Streamed, 300, 70000, 16)};
    pkggen::File external;
    external.kind = Kind::External;
    external.name = "1234.aum";
    external.blockSize = 1;
    external.content = pkggen::Synthetic(50, 0);
    manifest.files.push_back(external);
    return manifest;
}

// Little-endian read; the last byte is widened to uint32 before the 24-bit shift, so a byte above
// 0x7f does not land in int's sign bit.
std::uint32_t Get32(const pkggen::Bytes& bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

TEST(PackageWriter, WritesSortedTablesAndDataAtTheirBlocks) {
    const pkggen::Bytes package = pkggen::Write(TwoLanguages());
    std::string listing;
    ASSERT_TRUE(pkggen::List(package, listing)) << listing;
    // Languages lower-cased and sorted; banks by id then language; each file at start x block size.
    EXPECT_NE(listing.find("language english(us) = 1\nlanguage french(france) = 2\n"), std::string::npos)
        << listing;
    // Comparing these listing positions checks the order: id 100 before 200, and language 1 before
    // language 2.
    const size_t bank100 = listing.find("bank 0x64 language 0 block 2048");
    const size_t english = listing.find("bank 0xc8 language 1 block 16");
    const size_t french = listing.find("bank 0xc8 language 2 block 16");
    ASSERT_NE(bank100, std::string::npos) << listing;
    EXPECT_LT(bank100, english);
    EXPECT_LT(english, french);
    EXPECT_NE(listing.find("streamed 0x12c language 0 block 16"), std::string::npos) << listing;
    EXPECT_NE(listing.find("external 0x574669e10a300074 language 0 block 1"), std::string::npos) << listing;
    // The data of bank 100 lies at a multiple of 2048 after the header.
    const size_t at = std::stoul(listing.substr(listing.find("at ", bank100) + 3));
    // The decimal after "at " on bank 100's line is its offset: 4096 passes, 4100 fails.
    EXPECT_EQ(at % 2048, 0u);
    // The test takes the word at offset 4, plus 8, as the end of the header, and the data must
    // start at or after it.
    EXPECT_GE(at, Get32(package, 4) + 8u);
    EXPECT_EQ(pkggen::Bytes(package.begin() + at, package.begin() + at + 3000), pkggen::Synthetic(3000, 100));
    // The four words at offsets 12 to 24 must add up to the word at offset 4 minus 20.
    EXPECT_EQ(Get32(package, 4) + 8 - 28,
              Get32(package, 12) + Get32(package, 16) + Get32(package, 20) + Get32(package, 24));
}

TEST(PackageWriter, TheListerRefusesTheMalformedVariants) {
    // Each pass starts from a fresh manifest, so exactly one fault is on per write.
    for (const pkggen::NamedFault& c : pkggen::kNamedFaults) {
        // Entry order is the engine's to refuse: the lister shows what is there.
        if (c.flag == &pkggen::Faults::unsortedEntries || c.flag == &pkggen::Faults::duplicateIDs) continue;
        pkggen::Manifest manifest = TwoLanguages();
        // The flag is a pointer to a bool member of Faults, set through .* on this manifest's
        // faults.
        manifest.faults.*c.flag = true;
        std::string listing;
        EXPECT_FALSE(pkggen::List(pkggen::Write(manifest), listing)) << c.name << "\n" << listing;
        EXPECT_NE(listing.find("malformed"), std::string::npos) << c.name;
    }
}

TEST(PackageWriter, ManifestsNameTheirFilesAndFaults) {
    // create_directories leaves an existing folder alone, so a rerun reuses it and overwrites
    // init.bnk.
    const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / "torvik_pkggen";
    std::filesystem::create_directories(folder);
    {
        // The inner scope closes the stream, so the file is flushed before ParseManifest reads it
        // through "source".
        std::ofstream source(folder / "init.bnk", std::ios::binary);
        source << "BKHDbank";
    }
    const std::string json = R"json({
        "languages": [{"name": "English(US)", "id": 1}, {"name": "French(France)", "id": 2}],
        "files": [
            {"kind": "bank", "name": "Init.bnk", "source": "init.bnk", "blockSize": 1},
            {"kind": "bank", "id": 200, "language": "french(france)", "size": 10},
            {"kind": "streamed", "id": 300, "size": 100, "blockSize": 2048},
            {"kind": "external", "name": "1234.aum", "size": 5}
        ],
        "faults": {"zeroVersion": true}
    })json";
    pkggen::Manifest manifest;
    std::vector<std::string> errors;
    ASSERT_TRUE(pkggen::ParseManifest(json, folder.string(), manifest, errors)) << errors.front();
    ASSERT_EQ(manifest.files.size(), 4u);
    // This entry has a name but no id; its id must equal NameID of the name without ".bnk".
    EXPECT_EQ(manifest.files[0].id, pkggen::NameID("Init"));
    EXPECT_EQ(manifest.files[0].content, (pkggen::Bytes{'B', 'K', 'H', 'D', 'b', 'a', 'n', 'k'}));
    // The language is given by its lower-case name and must resolve to the id of "French(France)",
    // 2.
    EXPECT_EQ(manifest.files[1].language, 2u);
    // Without a source, the content is Synthetic(size, id).
    EXPECT_EQ(manifest.files[1].content, pkggen::Synthetic(10, 200));
    EXPECT_EQ(manifest.files[2].blockSize, 2048u);
    EXPECT_EQ(manifest.files[3].name, "1234.aum");
    EXPECT_TRUE(manifest.faults.zeroVersion);

    // Each text breaks one thing: a non-object root, an unknown kind, block size 3, an unknown
    // language, an external file without a name, a missing source file, language id 70000, and
    // truncated JSON.
    const char* bad[] = {
        "[1]",
        R"({"files": [{"kind": "sound", "id": 1}]})",
        R"({"files": [{"kind": "bank", "id": 1, "blockSize": 3}]})",
        R"({"files": [{"kind": "bank", "id": 1, "language": "german"}]})",
        R"({"files": [{"kind": "external"}]})",
        R"({"files": [{"kind": "bank", "source": "missing.bnk", "id": 2}]})",
        R"({"languages": [{"name": "x", "id": 70000}]})",
        "{",
    };
    for (const char* text : bad) {
        pkggen::Manifest refused;
        std::vector<std::string> why;
        EXPECT_FALSE(pkggen::ParseManifest(text, folder.string(), refused, why)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
}

} // namespace
