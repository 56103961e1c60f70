// pkggen manifest.json out.pck   writes a package from a JSON manifest
// pkggen --list package.pck       lists a package's tables (exit 1 when it is malformed)
#include <pkggen/Package.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

int Usage() {
    std::fprintf(stderr, "usage: pkggen manifest.json out.pck | pkggen --list package.pck\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // Any argument count other than two gives usage code 2, kept apart from code 1 for malformed
    // input or failed output.
    if (argc != 3) return Usage();
    const std::string first = argv[1];
    // With "--list" the comparison is false and argv[2] is opened; otherwise it is true and the
    // manifest, argv[1], is opened.
    std::ifstream in(argv[2 - (first != "--list")], std::ios::binary);
    if (first == "--list") {
        if (!in) return Usage();
        const pkggen::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string listing;
        const bool ok = pkggen::List(bytes, listing);
        // The listing is printed even when List fails, before exit code 1.
        std::fputs(listing.c_str(), stdout);
        return ok ? 0 : 1;
    }
    if (!in) return Usage();
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    pkggen::Manifest manifest;
    std::vector<std::string> errors;
    // "assets/m.json" passes "assets"; a bare "m.json" passes an empty string.
    if (!pkggen::ParseManifest(text, std::filesystem::path(argv[1]).parent_path().string(), manifest,
                               errors)) {
        for (const std::string& error : errors)
            std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    const pkggen::Bytes bytes = pkggen::Write(manifest);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream state reflects both opening and writing.
    return out ? 0 : 1;
}
