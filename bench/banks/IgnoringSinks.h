// Bank chunk sinks that take nothing, for benchmarks that measure one chunk's reader alone.
#pragma once

#include "banks/AuBankSinks.h"

// One object can fill every sink slot of a bank manager. It ignores every argument and only
// returns fixed results.
class IgnoringSinks : public IAuBankSettingsSink,
                      public IAuCurveTableSink,
                      public IAuBankMediaSink,
                      public IAuHierarchySink {
public:
    void SetVolumeThreshold(f32, u32) override {}
    void SetMaxNumVoices(u16, u32) override {}
    // AddStateGroup and IsReady always answer false.
    bool AddStateGroup(u32) override { return false; }
    void SetDefaultTransitionTime(u32, u32) override {}
    AURESULT AddStateTransition(u32, u32, u32, u32) override { return AuResultSuccess; }
    AURESULT AddSwitchRTPC(u32, u32, u8, const AuBankSwitchPoint*, u32) override { return AuResultFail; }
    AURESULT SetGameParameter(u32, f32, u32, f32, f32) override { return AuResultSuccess; }
    AURESULT AddBuiltInParamBinding(u32, u8) override { return AuResultFail; }
    bool IsReady() override { return false; }
    AURESULT SetCurve(u32, u32, bool, u8, const AuBankCurvePoint*, u32) override { return AuResultSuccess; }
    // No memory is ever handed out for data blocks.
    void* AllocateDataBlock(u32) override { return nullptr; }
    // Media registration and preparation, hierarchy records and extension records all return
    // AuResultFail; the settings and curve setters that return a result give AuResultSuccess.
    AURESULT RegisterMedia(const AuMediaIndexEntry*, u32, const u8*, u32) override { return AuResultFail; }
    AURESULT PrepareMedia(CAuBankReader&, const AuMediaIndexEntry*, u32, u32) override {
        return AuResultFail;
    }
    AURESULT BeginHierarchy(u32) override { return AuResultFail; }
    AURESULT LoadRecord(u8, const u8*, u32) override { return AuResultFail; }
    bool HasExtensionReader() override { return false; }
    AURESULT ReadExtensionRecord(u8, u32, CAuBankReader&) override { return AuResultFail; }
};
