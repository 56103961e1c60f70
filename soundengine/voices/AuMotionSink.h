// The sink of a player's motion output (type 32): one channel of the motion frame count, mixed
// like any sink's and handed to the player's motion device at the end of each frame.
#pragma once

#include "voices/AuSink.h"

namespace AU {
class IAuMotionDevice;
}

class CAuMotionSink final : public CAuSinkBase {
public:
    CAuMotionSink();
    ~CAuMotionSink() override;

    // The buffer, 16-byte aligned from the lower-engine pool; 1, or 52 without memory.
    AURESULT Init();
    // The device that receives the buffer from now on; null hands it to nobody.
    void Attach(AU::IAuMotionDevice* device) { m_pDevice = device; }
    AU::IAuMotionDevice* Device() const { return m_pDevice; }

    AURESULT GetInfo(AuSinkInfo& info) override {
        info = {AuSinkKind_Dummy, 0};
        return AuResultSuccess;
    }
    // The device takes a buffer every frame.
    AURESULT IsDataNeeded(u32& buffers) noexcept override {
        buffers = 1;
        return AuResultSuccess;
    }
    // Mono into the buffer, from the first channel of the mix, ramping the gain.
    void PassData(const AuPipelineBuffer& buffer, f32 previousGain, f32 targetGain) noexcept override;
    void HoldToFullScale() noexcept override;
    AURESULT OnFrameEnd() noexcept override;
    bool IsStarved() noexcept override { return false; }
    void ResetStarved() noexcept override {}
    AuPipelineBuffer& NextWriteBuffer() noexcept override { return m_buffer; }
    AURESULT WriteMix() noexcept override { return AuResultSuccess; }
    AURESULT WriteSilence() noexcept override { return AuResultSuccess; }
    // The audio thread's pace is the main output's, never this one's.
    u32 GetWaitTimeout() noexcept override { return 0xFFFFFFFFu; }

private:
    AuPipelineBuffer m_buffer;
    AU::IAuMotionDevice* m_pDevice = nullptr;
};

// From the lower-engine pool; null without memory.
CAuMotionSink* AuCreateMotionSink();
