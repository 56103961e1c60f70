// libFuzzer target of model files: ResourceHub::LoadResource, the model manager, FBXLoader and
// the FBX stand-in over the model library. A file must load or be refused with its line; no crash,
// no hang and memory bounded by the loader's budget (plus what the library itself takes).
#include "ModelFuzz.h"

#include <resources/Managers.h>
#include <resources/ResourceHub.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

bool restest::LoadModelBytes(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out("../../Resources/Models/fuzz.fbx", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    ResourceHub hub(nullptr, GraphicsAPI(0));
    hub.LoadResource("fuzz", RESOURCE_MODEL);
    return hub.mModelManager->GetResource("fuzz") != nullptr;
}

#ifdef TORVIK_MODEL_FUZZER
// Blocks lost inside the model library when it refuses a file are its own (as in the tests'
// main); our leaks still end the run.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libassimp.so\n";
}

// The working directory the road expects: <root>/run/bin with <root>/Resources/Models beside it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("torvik_model_fuzz_" + std::to_string(::getpid()));
    fs::create_directories(root / "run" / "bin");
    fs::create_directories(root / "Resources" / "Models");
    fs::current_path(root / "run" / "bin");
    // The road prints a few lines per file: not to the fuzzer's console.
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    restest::LoadModelBytes(data, size);
    return 0;
}
#endif
