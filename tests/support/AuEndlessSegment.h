// A segment whose chain plays it again and again at each exit cue, without end: music that can
// never be left at a user marker, for the switch's bounded search and its benchmark.
#pragma once

#include "music/AuMusicChainCtx.h"
#include "music/AuMusicNodes.h"
#include "music/AuMusicSegmentCtx.h"

class AuEndlessChain final : public CAuMusicChainCtx {
public:
    AuEndlessChain(CAuMusicCtx* parent, CAuSegmentNode& node) noexcept
        : CAuMusicChainCtx(parent, &node), m_node(node) {}
    AURESULT GetSegmentInfo(AuSegmentInfo&) noexcept override { return AuResultFail; }
    bool SeekTime(i32&, bool) noexcept override { return false; }
    bool SeekPercent(f32&, bool) noexcept override { return false; }
    bool TakeSegmentChanged() noexcept override { return false; }
    // Each further item is the segment again, at the previous one's exit cue.
    bool ExtendChain() noexcept override {
        ++extended;
        return Add(LastItem() ? LastItem()->lTime + m_node.ActiveDuration() : 0);
    }
    bool Add(i64 time) {
        auto* segment = AuMusicNew<CAuSegmentCtx>(this, m_node, Starter());
        if (!segment) return false;
        segment->AddRef();
        const bool added = AppendItem(time, segment) != nullptr;
        segment->Release();
        return added;
    }
    u32 extended = 0;

private:
    CAuSegmentNode& m_node;
};

class AuEndlessSegment final : public CAuSegmentNode {
public:
    explicit AuEndlessSegment(u32 id) : CAuSegmentNode(id) {}
    CAuMusicChainCtx* CreateContext(CAuMusicCtx* parent, const AuRTPCKey&) noexcept override {
        auto* chain = AuMusicNew<AuEndlessChain>(parent, *this);
        if (!chain) return nullptr;
        chain->AddRef();
        chain->Add(0);
        made = chain;
        return chain;
    }
    AuEndlessChain* made = nullptr;
};
