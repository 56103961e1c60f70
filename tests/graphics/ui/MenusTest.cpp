/*
 * Covers the Menus collection inside the graphics system: its eleven records, how ShowMenuMessage
 * turns them on and off, the order and menu state each screen is drawn with, and the sound posted
 * when every screen is taken away. SetUp installs a draw observer that records each drawn type
 * together with GameState's menu state at that moment, so a test compares mDrawn after Frame().
 * Show goes through Engine::ImmediateMessage, so a record's visibility can be checked right after
 * the call, before any frame.
 */
#include "GuiTestSupport.h"

#include <GameState.h>
#include <MessageRecorder.h>
#include <ui/MenuScreens.h>
#include <ui/Menus.h>

namespace {

using guitest::GuiTest;

class MenusTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // The observer captures this, so TearDown must clear it before the fixture goes away.
        Menus::SetDrawObserver([this](eMENUTYPE type) {
            mDrawn.push_back({type, GameState::GetMenuState()});
        });
    }
    void TearDown() override {
        Menus::SetDrawObserver({});
        GuiTest::TearDown();
    }
    Menus& TheMenus() { return *mGraphics->mMenus; }
    void Show(eMENUTYPE type, bool visible) {
        Engine::ImmediateMessage(std::make_shared<ShowMenuMessage>(L"Graphics", type, visible));
    }
    // Each entry pairs a drawn type with the menu state read while it was drawn, in draw order.
    std::vector<std::pair<eMENUTYPE, int>> mDrawn;
};

TEST_F(MenusTest, ElevenHiddenRecordsOfTheTypesInOrderShareTheHub) {
    // The records are indexed by type, so record i holds type i for 0 to 10.
    ASSERT_EQ(TheMenus().mRecords.size(), 11u);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(TheMenus().mRecords[std::size_t(i)].type, i);
        EXPECT_FALSE(TheMenus().mRecords[std::size_t(i)].visible);
        EXPECT_EQ(TheMenus().mRecords[std::size_t(i)].resources, mGraphics->mHub);
    }
    Frame();
    // All records start hidden, so the first frame draws nothing.
    EXPECT_TRUE(mDrawn.empty());
}

TEST_F(MenusTest, HidingAllHidesEveryRecordAndAnyOtherTypeOnlyItsOwn) {
    for (int type = 0; type <= 10; ++type)
        Show(eMENUTYPE(type), true);
    Show(MENU_PAUSE, false);
    for (const Menus::Record& r : TheMenus().mRecords)
        EXPECT_EQ(r.visible, r.type != MENU_PAUSE) << r.type;
    // Types 11 and 13 have no record; hiding them leaves the shown records as they were.
    Show(eMENUTYPE(11), false);
    Show(eMENUTYPE(13), false);
    EXPECT_TRUE(TheMenus().mRecords[0].visible);
    Show(MENU_ALL, false);
    for (const Menus::Record& r : TheMenus().mRecords)
        EXPECT_FALSE(r.visible) << r.type;
}

TEST_F(MenusTest, EachScreenSetsItsMenuStateBeforeItIsDrawn) {
    // Each screen's expected menu state; the four confirm screens all share 3.
    const std::pair<eMENUTYPE, int> table[] = {
        {MENU_MAIN, 0},
        {MENU_LOBBY, 1},
        {MENU_OPTIONS, 5},
        {MENU_HOWTOPLAY, 4},
        {MENU_CREDITS, 6},
        {MENU_PAUSE, 2},
        {MENU_CONFIRM_MAIN, 3},
        {MENU_CONFIRM_EXIT, 3},
        {MENU_CONFIRM_RESTART, 3},
        {MENU_RESULTS, 7},
        {MENU_CONFIRM_EXIT_RESULTS, 3},
    };
    for (const auto& [type, state] : table) {
        mDrawn.clear();
        // 99 matches no entry, so the expected state can only come from the screen setting it as
        // it draws.
        GameState::SetMenuState(99);
        Show(type, true);
        Frame();
        EXPECT_EQ(mDrawn, (std::vector<std::pair<eMENUTYPE, int>>{{type, state}})) << type;
        EXPECT_EQ(GameState::GetMenuState(), state);
        // Everything is hidden so the next row draws its own screen alone.
        Show(MENU_ALL, false);
    }
}

TEST_F(MenusTest, PauseThenOptionsDrawsBothWithTheOptionsInFront) {
    Show(MENU_PAUSE, true);
    Show(MENU_OPTIONS, true);
    Frame();
    // Screens draw in the order they were shown, so the later one is drawn last, in front.
    EXPECT_EQ(mDrawn, (std::vector<std::pair<eMENUTYPE, int>>{{MENU_PAUSE, 2}, {MENU_OPTIONS, 5}}));
    // Shown again while visible, the pause screen keeps its place behind.
    Show(MENU_PAUSE, true);
    mDrawn.clear();
    Frame();
    EXPECT_EQ(mDrawn, (std::vector<std::pair<eMENUTYPE, int>>{{MENU_PAUSE, 2}, {MENU_OPTIONS, 5}}));
}

TEST_F(MenusTest, AnUnknownTypeIsReportedAndTheWalkGoesOn) {
    // A visible record of type 11 goes first in the walk; the error is reported and the results
    // screen behind it is still drawn.
    TheMenus().mRecords.insert(TheMenus().mRecords.begin(), Menus::Record{eMENUTYPE(11), true});
    Show(MENU_RESULTS, true);
    ::testing::internal::CaptureStdout();
    Frame();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR: Tried to draw unknown menu type in Menus.cpp!"), std::string::npos) << out;
    EXPECT_EQ(mDrawn, (std::vector<std::pair<eMENUTYPE, int>>{{MENU_RESULTS, 7}}));
}

// The credits play their own music until their "Back" stops it. A resume (Escape or Start) takes every
// screen away at once; the credits' music must stop with them instead of playing on over the round.
TEST_F(MenusTest, TakingEveryScreenAwayStopsTheCreditsMusicOnlyWhenTheCreditsWereUp) {
    // Collects every PostSoundEvent posted while the recorder lives.
    MessageRecorder sounds({MessageType::PostSoundEvent});
    const auto posted = [&] {
        std::vector<std::string> lines;
        for (const auto& message : sounds.TakeOf<PostSoundEventMessage>(MessageType::PostSoundEvent))
            lines.push_back(std::to_string(message->GetEventID()) + " " +
                            std::string(message->GetSender().begin(), message->GetSender().end()));
        return lines;
    };
    // The one line expected when the credits' music is stopped: the credits "Back" sound id,
    // posted by Menus.
    const std::string stop = std::to_string(kCreditsBackSound) + " Menus";
    struct Case {
        std::vector<eMENUTYPE> shown;
        eMENUTYPE hidden;
        bool stops;
    };
    const Case cases[] = {
        {{MENU_CREDITS}, MENU_ALL, true},
        {{MENU_PAUSE, MENU_CREDITS}, MENU_ALL, true},
        {{MENU_PAUSE}, MENU_ALL, false},
        {{MENU_OPTIONS}, MENU_ALL, false},
        {{}, MENU_ALL, false},
        // Its "Back" posts the stop itself.
        {{MENU_CREDITS}, MENU_CREDITS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.shown.size() << " screens, hiding " << int(c.hidden));
        for (eMENUTYPE type : c.shown)
            Show(type, true);
        Show(c.hidden, false);
        Frame();
        EXPECT_EQ(posted(), c.stops ? std::vector<std::string>{stop} : std::vector<std::string>{});
        // Everything is hidden and drained through posted() so the next case starts with no
        // screens and no sounds left over.
        Show(MENU_ALL, false);
        Frame();
        posted();
    }
}

} // namespace
