// Replays the package-header fuzz target on packages from the writer: whole, every malformed
// variant, cut at every length and with single bytes changed. Only whole, well-formed headers are
// accepted; nothing reads outside the header copy.
#include "StreamTestSupport.h"
#include "fuzz/PackageHeaderFuzz.h"

#include <pkggen/Package.h>

#include <random>

namespace {

pkggen::Manifest Seed() {
    pkggen::Manifest manifest;
    manifest.languages = {{"English(US)", 1}, {"French(France)", 2}, {"German", 3}};
    for (u32 id : {100u, 200u, 300u}) {
        for (pkggen::Kind kind : {pkggen::Kind::Bank, pkggen::Kind::Streamed}) {
            pkggen::File file;
            file.kind = kind;
            file.id = id;
            file.language = id == 200 ? 2 : 0;
            file.content = pkggen::Synthetic(10, id);
            manifest.files.push_back(file);
        }
    }
    pkggen::File external;
    external.kind = pkggen::Kind::External;
    external.name = "1234.aum";
    external.content = pkggen::Synthetic(10, 0);
    manifest.files.push_back(external);
    return manifest;
}

// The header alone: H + 8 bytes.
pkggen::Bytes Header(const pkggen::Bytes& package) {
    const u32 h = package[4] | package[5] << 8 | package[6] << 16 | u32(package[7]) << 24;
    return pkggen::Bytes(package.begin(), package.begin() + std::min<size_t>(package.size(), u64{h} + 8));
}

TEST(PackageFuzzReplay, OnlyWholeWellFormedHeadersAreAccepted) {
    const pkggen::Bytes header = Header(pkggen::Write(Seed()));
    EXPECT_EQ(streamtest::ReadPackageHeader(header.data(), header.size()), AuResultSuccess);
    for (size_t length = 0; length < header.size(); ++length)
        EXPECT_EQ(streamtest::ReadPackageHeader(header.data(), length), AuResultFail) << length;

    for (const pkggen::NamedFault& fault : pkggen::kNamedFaults) {
        pkggen::Manifest manifest = Seed();
        manifest.faults.*fault.flag = true;
        const pkggen::Bytes bad = pkggen::Write(manifest);
        const pkggen::Bytes cut = Header(bad);
        // The magic and H are the loader's to check; from the version on the tables refuse.
        const bool loaders = fault.flag == &pkggen::Faults::badMagic ||
                             fault.flag == &pkggen::Faults::zeroHeaderSize ||
                             fault.flag == &pkggen::Faults::headerSizeWraps;
        if (!loaders) {
            EXPECT_EQ(streamtest::ReadPackageHeader(cut.data(), cut.size()), AuResultFail) << fault.name;
        }
        streamtest::ReadPackageHeader(bad.data(), bad.size());
    }

    std::mt19937 random(110);
    for (int round = 0; round < 3000; ++round) {
        pkggen::Bytes changed = header;
        for (int n = 1 + random() % 3; n > 0; --n)
            changed[random() % changed.size()] = static_cast<u8>(random());
        streamtest::ReadPackageHeader(changed.data(), changed.size());
    }
}

} // namespace
