// Replays the model fuzz target in the normal build: the test models whole, cut at many lengths
// and with bytes changed, through the game's road. Nothing may crash or read outside its memory
// (the sanitizers), the whole files load, and the damaged ones load or are refused.
#include "ResourceTestSupport.h"
#include "fuzz/ModelFuzz.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "TorvikPaths.h"

namespace {

namespace fs = std::filesystem;

class ModelFuzzReplayTest : public restest::ResourceTest {
protected:
    bool Load(const std::string& bytes) {
        ::testing::internal::CaptureStdout();
        const bool loaded =
            restest::LoadModelBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ::testing::internal::GetCapturedStdout();
        return loaded;
    }
};

TEST_F(ModelFuzzReplayTest, TestModelsWholeCutAndDamaged) {
    for (const auto& entry : fs::directory_iterator(TORVIK_TEST_MODELS)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(seed.empty());
        EXPECT_EQ(Load(seed), name != "truncated.fbx");
        // Cut: every length class, ends inside blocks, strings and numbers.
        for (std::size_t n = 1; n <= 16; ++n)
            Load(seed.substr(0, seed.size() * n / 17));
        // Damaged: digits and separators changed through the file.
        std::size_t k = 0;
        for (std::size_t at = 97; at < seed.size(); at += seed.size() / 23 + 1, ++k) {
            std::string damaged = seed;
            const char with[] = {'9', '-', ',', '}', '"', '\0', '{', '*'};
            damaged[at] = with[k % sizeof with];
            Load(damaged);
        }
    }
}

} // namespace
