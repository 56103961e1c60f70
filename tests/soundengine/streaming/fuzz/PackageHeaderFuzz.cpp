// libFuzzer target of the package header: the tables are set up from the input as from a loaded
// package, then languages and files are looked up, so any read past the header copy shows under
// the sanitizers.
#include "PackageHeaderFuzz.h"

#include <AU/AuFilePackage.h>

#include <cstring>
#include <memory>

namespace streamtest {

AURESULT ReadPackageHeader(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size: the sanitizer sees the header copy's end.
    std::unique_ptr<u8[]> header(new u8[size ? size : 1]);
    if (size) memcpy(header.get(), data, size);
    CAuFilePackageLUT lut;
    const AURESULT result = lut.Setup(header.get(), size, u64{size} * 4);
    if (result != AuResultSuccess) return result;
    for (const wchar_t* language : {L"english(us)", L"FRENCH(France)", L"", L"x"})
        lut.SetCurrentLanguage(language);
    CAuFilePackageLUT::FileEntry entry{};
    for (u32 id : {0u, 1u, 100u, 200u, 300u, 0xFFFFFFFFu}) {
        for (bool language : {false, true}) {
            lut.LookupBank(id, language, entry);
            lut.LookupStreamed(id, language, entry);
            lut.LookupExternal(u64{id} * 0x9E3779B97F4A7C15ull, language, entry);
        }
    }
    lut.LookupExternal(CAuFilePackageLUT::ExternalKey(L"1234.aum"), false, entry);
    return result;
}

} // namespace streamtest

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    streamtest::ReadPackageHeader(data, size);
    return 0;
}
