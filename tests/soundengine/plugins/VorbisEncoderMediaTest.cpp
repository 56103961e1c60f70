// Ogg Vorbis files of the standard encoder, made at build time for every rate from 8 to 48 kHz,
// mono to 5.1 and qualities -1 to 10: the packer takes each, and the engine's decoder gives the
// reference library's samples.
#include "VorbisSourcePoolTest.h"
#include "VorbisTestSupport.h"

#include <vorbispack/Pack.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "TorvikPaths.h"

namespace {

using VorbisEncoderMediaTest = vorbistest::SourcePoolTest;

// Parameterised by sample rate; each rate runs four qualities and one to six channels.
class VorbisEncoderRateTest : public VorbisEncoderMediaTest, public testing::WithParamInterface<long> {};

TEST_P(VorbisEncoderRateTest, EveryChannelCountAndQualityPacksAndDecodesAsTheReference) {
    const long rate = GetParam();
    for (const int quality : {-1, 2, 6, 10})
        for (std::uint32_t channels = 1; channels <= 6; ++channels) {
            // Files are named by quality, rate and channel count, for example q6/r22050_c2.ogg
            // under the media directory.
            const std::string name = std::string(TORVIK_ENCODER_MEDIA_DIR) + "/q" + std::to_string(quality) +
                                     "/r" + std::to_string(rate) + "_c" + std::to_string(channels) + ".ogg";
            SCOPED_TRACE(name);
            std::ifstream file(name, std::ios::binary);
            ASSERT_TRUE(file) << "missing encoder media";
            const vorbispack::Bytes ogg{std::istreambuf_iterator<char>(file),
                                        std::istreambuf_iterator<char>()};
            vorbispack::EncodedStream stream;
            vorbispack::Bytes media;
            vorbispack::PackedInfo info;
            std::string error;
            // The Ogg file is parsed into a stream and then packed; the reference decodes the
            // stream, the engine the packed media.
            ASSERT_TRUE(vorbispack::ReadOgg(ogg, stream, error)) << error;
            ASSERT_TRUE(vorbispack::Pack(stream, {}, media, error, &info)) << error;
            const auto reference = vorbistest::ReferenceDecode(stream);
            const auto engine = vorbistest::EngineDecode(media);
            ASSERT_EQ(engine.size(), reference.size());
            ASSERT_EQ(engine.size(), std::size_t(info.totalSamples) * channels);
            int worst = 0, loudest = 0;
            for (std::size_t i = 0; i < engine.size(); ++i) {
                worst = std::max(worst, std::abs(int(engine[i]) - int(reference[i])));
                loudest = std::max(loudest, std::abs(int(reference[i])));
            }
            EXPECT_GT(loudest, 4000); // the tones are there, not two silences alike
            // Standard-encoder media must come within one step of the reference for every sample.
            EXPECT_LE(worst, 1);
            std::printf("%ld Hz %u ch q%d: %zu samples, worst %d\n", rate, channels, quality, engine.size(),
                        worst);
        }
}

// Seven rates, from 8000 to 48000 Hz.
INSTANTIATE_TEST_SUITE_P(Rates, VorbisEncoderRateTest,
                         testing::Values(8000L, 11025L, 16000L, 22050L, 32000L, 44100L, 48000L));

} // namespace
