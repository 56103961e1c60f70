// An output device's sink of the game's own: the sink plug-in named by the output's settings,
// behind the sinks' interface. The device mixes into this sink's buffer as into any other; each
// frame the plug-in is handed the mix, or silence. The sink is also the plug-in's context.
#pragma once

#include "plugins/AuPlugin.h"
#include "voices/AuSink.h"

class CAuPluginSink final : public CAuBufferedSink, public AU::IAuSinkPluginContext {
public:
    CAuPluginSink(AU::IAuSinkPlugin& plugin, bool isMain)
        : CAuBufferedSink(AuSinkKind_Plugin), m_plugin(plugin), m_bIsMain(isMain) {}

    // Starts the plug-in at the engine's rate in the layout asked for and takes the layout it
    // settles on; 1, or a failure (the caller then calls Term).
    AURESULT Init(AuChannelConfig requested);
    // Terminates the plug-in, then the sink.
    AURESULT Term(AU::IAuPluginMemAlloc* allocator) override;
    AURESULT IsDataNeeded(u32& buffers) noexcept override { return m_plugin.IsDataNeeded(buffers); }
    bool IsStarved() noexcept override { return m_plugin.IsStarved(); }
    void ResetStarved() noexcept override { m_plugin.ResetStarved(); }
    AURESULT WriteMix() noexcept override;
    AURESULT WriteSilence() noexcept override;
    u32 GetWaitTimeout() noexcept override;

    AU::IAuStreamMgr* GetStreamMgr() const noexcept override;
    u32 GetMaxBufferLength() const noexcept override;
    void GetPluginCustomGameData(void*& data, u32& size) const noexcept override {
        data = nullptr;
        size = 0;
    }
    bool IsPrimary() const noexcept override { return m_bIsMain; }
    AURESULT SignalAudioThread() noexcept override;

    AU::IAuSinkPlugin& Plugin() const { return m_plugin; }

private:
    AU::IAuSinkPlugin& m_plugin;
    const bool m_bIsMain;
};

// Makes the plug-in with the plug-in allocator and starts it at the engine's rate in the layout
// `requested`; the sink, or null when the creator gives nothing, a plug-in that is no sink, or one
// whose Init fails (it is terminated then).
CAuSinkBase* AuCreatePluginSink(AuCreatePluginCallback creator, AuChannelConfig requested, bool isMain);
