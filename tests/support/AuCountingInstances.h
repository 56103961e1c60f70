// Node instances that start nothing and only count the starts: the plays of a benchmark or test
// end at the instance manager's door, so what is measured is the road up to it.
#pragma once

#include "hierarchy/AuNodePlayParams.h"

class AuCountingInstances final : public IAuNodeInstances {
public:
    AURESULT StartNode(CAuLeafNode&, const AuSourceInfo&, AuNodePlayParams&) override {
        ++starts;
        return AuResultSuccess;
    }
    void StopInstancesOfNode(CAuLeafNode&, CAuRegisteredObj*, i32, AuCurveInterpolation,
                             AuPlayingID) override {}
    void PauseInstancesOfNode(CAuLeafNode&, CAuRegisteredObj*, i32, AuCurveInterpolation,
                              AuPlayingID) override {}
    void ResumeInstancesOfNode(CAuLeafNode&, CAuRegisteredObj*, i32, AuCurveInterpolation, AuPlayingID, bool,
                               const CAuNodeBase*) override {}
    void ReleaseModulatorsOfNode(CAuLeafNode&, CAuRegisteredObj*, AuPlayingID) override {}
    u64 starts = 0;
};
