// libFuzzer target of the level and archetype files: every input is loaded both ways by the object
// factory, so the JSON reader, the field readers and the components' setters all see it.
#include "level_fuzz.h"

#include "EngineTestControl.h"
#include "Zurari32.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

void Write(const std::filesystem::path& path, const uint8_t* data, std::size_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace

enginefuzz::LevelReads enginefuzz::ReadLevelEveryWay(const uint8_t* data, std::size_t size,
                                                     const std::filesystem::path& root) {
    EngineTest::SetResourceRoot(root.string());
    Write(root / "Levels" / "Fuzz.json", data, size);
    Write(root / "Archetypes" / "Fuzz.json", data, size);
    LevelReads reads;
    ObjectFactory& factory = *Engine::mFactory;
    reads.level = factory.LoadLevel("Fuzz");
    reads.archetype = !factory.CreateArchetypedObject(L"Fuzz").expired();
    Engine::RunFrames(1, 0.0f);
    reads.objects = factory.GetObjects().size();
    factory.DestroyAllObjects();
    Engine::RunFrames(1, 0.0f);
    return reads;
}

// The scratch folder of this process, removed at exit; never destroyed, so the exit handler can use it.
static const std::filesystem::path& FuzzRoot() {
    static const auto* root = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                                        ("torvik_level_fuzz_" + std::to_string(getpid())));
    return *root;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool cleanUp = [] {
        std::error_code ignored;
        std::filesystem::remove_all(FuzzRoot(), ignored);
        return std::atexit([] {
                   std::error_code ignored;
                   std::filesystem::remove_all(FuzzRoot(), ignored);
               }) == 0;
    }();
    (void)cleanUp;
    enginefuzz::ReadLevelEveryWay(data, size, FuzzRoot());
    return 0;
}
