/*
 * Drives the game's menu screens through real GUI frames with a virtual pointer and fake keys,
 * then checks what they send, how they are drawn and how they fit the window. A Log listener turns
 * every message of the menu-related types into one text line, so each test compares plain string
 * lists. The fixture opens one screen at a time, moves the pointer to a widget's centre taken from
 * MenuWidgetRects, and presses and releases across two frames. Other tests read ImGui's windows
 * and draw lists, the back buffer's pixels and the per-screen scales in CurrentMenuValues. Those
 * values are global, so they are reset before and after every test.
 */
#include "GuiTestSupport.h"

#include <ui/Hud.h>
#include <ui/MenuScreens.h>
#include <ui/Menus.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace {

using guitest::GuiTest;

// Converts each wide character to a char one for one; the senders compared here ("Graphics",
// "Menus", "ImGui") are plain ASCII.
std::string Narrow(const std::wstring& w) {
    return std::string(w.begin(), w.end());
}

// Every message the screens can send, as one line: "<sender> <what> <fields>", with "!" in front when
// it was delivered at once, inside the GUI frame, rather than relayed after it.
class Log {
public:
    // The destructor unregisters the same Callable for the same types, so a Log must be destroyed
    // while the engine still exists.
    Log() {
        for (MessageType type : kTypes)
            Engine::RegisterListener(type, Callable(this, &Log::OnMessage));
    }
    ~Log() {
        for (MessageType type : kTypes)
            Engine::UnregisterListener(type, Callable(this, &Log::OnMessage));
    }
    void OnMessage(const std::shared_ptr<Message>& m) {
        // WithinFrameScope is true only between ImGui's NewFrame and the end of that frame, so "!"
        // marks a message delivered while a screen was drawing; relayed messages arrive after the
        // frame and carry no mark.
        std::string line = (GImGui->WithinFrameScope ? "!" : "") + Narrow(m->GetSender()) + " ";
        char buffer[160];
        if (const auto* s = dynamic_cast<const ShowMenuMessage*>(m.get())) {
            // The menu type as its number and the visibility as 0 or 1, as in "Graphics show 2 1".
            std::snprintf(buffer, sizeof buffer, "show %d %d", int(s->GetType()), int(s->IsVisible()));
        } else if (const auto* l = dynamic_cast<const LoadLevelMessage*>(m.get())) {
            // The level file and the player count, as in "Graphics load PlayerJoin 0".
            std::snprintf(buffer, sizeof buffer, "load %s %d", l->GetFileName().c_str(), l->GetPlayers());
        } else if (const auto* p = dynamic_cast<const PauseMessage*>(m.get())) {
            std::snprintf(buffer, sizeof buffer, "pause %d %u", int(p->GetType()),
                          unsigned(p->GetObjectID()));
        } else if (const auto* e = dynamic_cast<const PostSoundEventMessage*>(m.get())) {
            // The event ID as eight upper-case hex digits, plus " object" when the event is tied
            // to a game object.
            std::snprintf(buffer, sizeof buffer, "sound %08X%s", unsigned(e->GetEventID()),
                          e->GetGameObject() ? " object" : "");
        } else if (const auto* r = dynamic_cast<const SoundRTPCMessage*>(m.get())) {
            // %g drops a zero fraction, so 100.0f prints as "100" and the expected lines carry no
            // decimals.
            std::snprintf(buffer, sizeof buffer, "rtpc %s %g%s", r->GetName().c_str(), double(r->GetValue()),
                          r->GetGameObject() ? " object" : "");
        } else if (const auto* f = dynamic_cast<const FullScreenMessage*>(m.get())) {
            std::snprintf(buffer, sizeof buffer, "fullscreen %d", int(f->GetFullScreen()));
        } else {
            // Of the registered types, only Quit has no branch of its own, so the exit tests'
            // "type 13" line comes from here.
            std::snprintf(buffer, sizeof buffer, "type %d", int(m->GetMessageType()));
        }
        lines.push_back(line + buffer);
    }
    // Swapping with an empty vector empties the log, so each call returns only what arrived since
    // the previous call.
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
    // Public so a test can read how many lines have arrived in the middle of a frame.
    std::vector<std::string> lines;

private:
    // The message types the log listens to; a message of any other type is never recorded.
    static constexpr MessageType kTypes[] = {
        MessageType::ShowMenu,  MessageType::LoadLevel,  MessageType::Pause, MessageType::PostSoundEvent,
        MessageType::SoundRTPC, MessageType::FullScreen, MessageType::Quit};
};

// The lines the "Menus" sender produces for a button's click sound and for its hover sound; in
// every expected list the click comes after the button's own actions.
const std::string kClick = "Menus sound FF0B3D05";
const std::string kHover = "Menus sound F9BB515D";

// Every screen and the window it draws.
const std::pair<eMENUTYPE, const char*> kScreens[] = {
    {MENU_MAIN, "Main Menu"},
    {MENU_LOBBY, "Join Lobby"},
    {MENU_OPTIONS, "Options"},
    {MENU_HOWTOPLAY, "How To Play"},
    {MENU_CREDITS, "Credits"},
    {MENU_PAUSE, "Pause Menu"},
    {MENU_CONFIRM_MAIN, "Confirmation"},
    {MENU_CONFIRM_EXIT, "Confirmation"},
    {MENU_CONFIRM_RESTART, "Confirmation"},
    {MENU_RESULTS, "Results"},
    {MENU_CONFIRM_EXIT_RESULTS, "Confirmation"},
};

// Each test starts with fresh menu values, the pointer parked and an empty log, on top of the
// running engine that GuiTest builds.
class MenuScreensTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        ResetMenuValuesForTest();
        // The pointer is parked before the log exists, so nothing the setup frames might send is
        // recorded.
        Park();
        mLog = std::make_unique<Log>();
    }
    void TearDown() override {
        // The log goes first so that its listeners are unregistered before GuiTest::TearDown
        // releases the engine.
        mLog.reset();
        // Undoes the picture lookup that the how-to-play test installs.
        SetGuiTextureLookup(nullptr);
        ResetMenuValuesForTest();
        GuiTest::TearDown();
    }
    Menus& TheMenus() { return *mGraphics->mMenus; }
    void Show(eMENUTYPE type, bool visible = true) {
        // ImmediateMessage delivers at once, outside any GUI frame, so these show messages never
        // carry "!".
        Engine::ImmediateMessage(std::make_shared<ShowMenuMessage>(L"Test", type, visible));
    }
    // Shows one screen alone and lets it size and centre itself (a window that sizes itself to its
    // contents settles over a few frames).
    void Open(eMENUTYPE type) {
        // Hiding every screen first leaves the requested one alone; the log is emptied after the
        // six frames so that the show messages and any hover sound are not counted.
        Show(MENU_ALL, false);
        Show(type);
        Frame(6);
        mLog->Take();
    }
    // The pointer away from every window.
    void Park() {
        // The corner at (1, 1) lies away from the centred windows, and the button is released so
        // no press carries over.
        ImGui::GetIO().MousePos = ImVec2(1, 1);
        ImGui::GetIO().MouseDown[0] = false;
    }
    ImVec2 Centre(const std::string& label) {
        // Labels map to the rectangles drawn in the most recent frames; a missing label fails the
        // expectation and yields a point off the display, so the pointer then touches nothing.
        const auto& rects = MenuWidgetRects();
        const auto it = rects.find(label);
        EXPECT_NE(it, rects.end()) << label;
        if (it == rects.end()) return ImVec2(-100, -100);
        // The rectangle's midpoint: min (700, 400) and max (900, 440) give (800, 420).
        return ImVec2((it->second.min.x + it->second.max.x) / 2, (it->second.min.y + it->second.max.y) / 2);
    }
    void MoveTo(const std::string& label) {
        ImGui::GetIO().MousePos = Centre(label);
        // Two frames let the GUI notice the pointer over the widget, which is when the hover sound
        // is sent.
        Frame(2);
    }
    // Press in one frame, release in the next, with the pointer already on the widget; what the click
    // sent, without the hover sound of moving there.
    std::vector<std::string> Click(const std::string& label) {
        MoveTo(label);
        // Drops the hover sound of moving there, so the result holds only what the press and
        // release sent.
        mLog->Take();
        // Pressed in one frame and released in the next; the button acts on the release while the
        // pointer is still on it.
        ImGui::GetIO().MouseDown[0] = true;
        Frame();
        ImGui::GetIO().MouseDown[0] = false;
        Frame();
        return mLog->Take();
    }

    std::unique_ptr<Log> mLog;
};

struct ClickCase {
    eMENUTYPE screen;
    const char* label;
    std::vector<std::string> sent;
};

TEST_F(MenuScreensTest, EveryButtonSendsItsActionsThenTheClick) {
    // Each row lists the button's own messages first, then the click sound, and for two
    // "Back"/"Credits" rows a further "Menus" sound after it; only the restart confirmation's
    // "Yes" delivers its messages inside the frame, hence the "!" marks.
    const std::vector<ClickCase> table = {
        {MENU_MAIN, "Play Game", {"Graphics show 0 0", "Graphics load PlayerJoin 0", kClick}},
        {MENU_MAIN, "Options", {"Graphics show 2 1", kClick}},
        {MENU_MAIN, "Exit", {"Graphics show 7 1", kClick}},
        {MENU_LOBBY, "Back", {"Graphics load MainMenu 0", kClick}},
        {MENU_LOBBY, "Start Game", {"Graphics load abcBuildings 4", "Graphics show 1 0", kClick}},
        {MENU_OPTIONS, "Back", {"Graphics show 2 0", "Graphics show 5 1", kClick}},
        {MENU_HOWTOPLAY, "Back", {"Graphics show 3 0", "Graphics show 5 1", kClick}},
        {MENU_CREDITS, "Back", {"Graphics show 4 0", "Graphics show 5 1", kClick, "Menus sound F5D36B26"}},
        {MENU_PAUSE, "Resume Game", {"Graphics pause 1 0", kClick}},
        {MENU_PAUSE, "How To Play", {"Graphics show 3 1", "Graphics show 5 0", kClick}},
        {MENU_PAUSE, "Options", {"Graphics show 2 1", "Graphics show 5 0", kClick}},
        {MENU_PAUSE, "Credits", {"Graphics show 4 1", "Graphics show 5 0", kClick, "Menus sound 9A5F2038"}},
        {MENU_PAUSE, "Quit Game", {"Graphics show 7 1", "Graphics show 5 0", kClick}},
        {MENU_CONFIRM_MAIN, "Yes", {"Graphics load MainMenu 0", "Graphics show 6 0", kClick}},
        {MENU_CONFIRM_MAIN, "No", {"Graphics show 6 0", "Graphics show 5 1", kClick}},
        {MENU_CONFIRM_EXIT, "No", {"Graphics show 7 0", "Graphics show 5 1", kClick}},
        {MENU_CONFIRM_RESTART,
         "Yes",
         {"!Graphics pause 1 0", "!Graphics load Restart 4", "!Graphics show 8 0", kClick}},
        {MENU_CONFIRM_RESTART, "No", {"Graphics show 8 0", "Graphics show 5 1", kClick}},
        {MENU_RESULTS, "Quit Game", {"Graphics show 10 1", "Graphics show 9 0", kClick}},
        {MENU_CONFIRM_EXIT_RESULTS, "No", {"Graphics show 10 0", "Graphics show 9 1", kClick}},
    };
    for (const ClickCase& c : table) {
        Open(c.screen);
        EXPECT_EQ(Click(c.label), c.sent) << "screen " << c.screen << " \"" << c.label << "\"";
        // With the pointer parked again, the next screen's MoveTo is a fresh entry onto its
        // widget.
        Park();
    }
}

// "Yes" on either exit confirmation ends the loop, so each has a run of its own.
TEST_F(MenuScreensTest, ExitYesRelaysOneQuitAndTheClick) {
    // Confirming the exit ends the engine's loop, so this case cannot share a run with the table
    // above.
    Open(MENU_CONFIRM_EXIT);
    EXPECT_EQ(Click("Yes"), (std::vector<std::string>{"Graphics type 13", kClick}));
}

TEST_F(MenuScreensTest, ExitFromTheResultsYesRelaysOneQuitAndTheClick) {
    Open(MENU_CONFIRM_EXIT_RESULTS);
    EXPECT_EQ(Click("Yes"), (std::vector<std::string>{"Graphics type 13", kClick}));
}

TEST_F(MenuScreensTest, RestartYesHasRestartedAndHiddenTheConfirmationBeforeTheClickIsRelayed) {
    Open(MENU_CONFIRM_RESTART);
    MoveTo("Yes");
    mLog->Take();
    // The press frame runs before the observer is set; only the release frame is observed.
    ImGui::GetIO().MouseDown[0] = true;
    Frame();
    ImGui::GetIO().MouseDown[0] = false;
    std::size_t deliveredInFrame = 0;
    // Runs each time a menu is drawn during the release frame, keeping the log size seen at the
    // last such call.
    Menus::SetDrawObserver([&](eMENUTYPE) { deliveredInFrame = mLog->lines.size(); });
    Frame();
    Menus::SetDrawObserver({});
    const std::vector<std::string> sent = mLog->Take();
    ASSERT_EQ(sent.size(), 4u);
    // Zero means none of the four lines had arrived when the menus last drew.
    EXPECT_EQ(deliveredInFrame, 0u);
    EXPECT_EQ(sent[0], "!Graphics pause 1 0");
    EXPECT_EQ(sent[3], kClick);
    // The confirmation's record is already hidden when the click sound reaches the log.
    EXPECT_FALSE(TheMenus().mRecords[MENU_CONFIRM_RESTART].visible);
    Frame();
    // One more frame: the hidden confirmation is no longer drawn, so Window finds it inactive.
    EXPECT_EQ(Window("Confirmation"), nullptr);
}

TEST_F(MenuScreensTest, TheHoverSoundPlaysOncePerEntry) {
    Open(MENU_MAIN);
    MoveTo("Play Game");
    EXPECT_EQ(mLog->Take(), (std::vector<std::string>{kHover}));
    // Ten frames resting on the button send nothing more: the hover sound belongs to the entry,
    // not to each frame.
    Frame(10);
    EXPECT_TRUE(mLog->Take().empty());
    Park();
    Frame();
    // Leaving for the parked corner and coming back counts as a new entry and plays the hover
    // sound again.
    MoveTo("Play Game");
    EXPECT_EQ(mLog->Take(), (std::vector<std::string>{kHover}));
    // Already on it: the click brings only its own sounds.
    ImGui::GetIO().MouseDown[0] = true;
    Frame();
    ImGui::GetIO().MouseDown[0] = false;
    Frame();
    EXPECT_EQ(mLog->Take(),
              (std::vector<std::string>{"Graphics show 0 0", "Graphics load PlayerJoin 0", kClick}));
}

// The two increase buttons use a hover sound of their own; every other widget on the screen uses
// kHover.
TEST_F(MenuScreensTest, TheVolumeIncreaseButtonsHaveTheirOwnHoverSound) {
    Open(MENU_OPTIONS);
    for (const char* label : {"-->", "==>"}) {
        MoveTo(label);
        EXPECT_EQ(mLog->Take(), (std::vector<std::string>{"Menus sound 44A6CADC"})) << label;
    }
    for (const char* label : {"<--", "<==", "Mute Music", "Back"}) {
        MoveTo(label);
        EXPECT_EQ(mLog->Take(), (std::vector<std::string>{kHover})) << label;
    }
}

TEST_F(MenuScreensTest, VolumesStayWithinTheirBoundsAndAreSentOnEveryClick) {
    Open(MENU_OPTIONS);
    const std::string up = "Graphics rtpc Music_Ambience_Bus_Volume 100";
    // The first click on "-->" sends 100 for the music bus, the top of its range.
    EXPECT_EQ(Click("-->"), (std::vector<std::string>{up, kClick}));
    // Twenty clicks on "<--" take the volume down to 0, which holds without going lower.
    for (int i = 0; i < 20; ++i)
        Click("<--");
    EXPECT_EQ(CurrentMenuValues().musicVolume, 0.0f);
    // A click at the bound still sends the value, 0 again, so every click reaches the sound side.
    EXPECT_EQ(Click("<--"), (std::vector<std::string>{"Graphics rtpc Music_Ambience_Bus_Volume 0", kClick}));
    std::vector<std::string> sent;
    // Only the third click's lines are kept; after it the SFX bus stands at 85.
    for (int i = 0; i < 3; ++i)
        sent = Click("<==");
    EXPECT_EQ(sent, (std::vector<std::string>{"Graphics rtpc SFX_VO_Bus_Volume 85", kClick}));
    char shown[16];
    // "%3.0f" pads 85 to three characters, " 85", so with the spaces around it the text is "  85
    // ".
    std::snprintf(shown, sizeof shown, " %3.0f ", double(CurrentMenuValues().sfxVolume));
    EXPECT_STREQ(shown, "  85 ");
}

TEST_F(MenuScreensTest, TheCheckBoxesPostTheirEventsOnEachChange) {
    Open(MENU_OPTIONS);
    // Each toggle posts its own event, and a second click posts the opposite one.
    EXPECT_EQ(Click("Mute Music"), (std::vector<std::string>{"Graphics sound 205DA04D", kClick}));
    EXPECT_EQ(Click("Mute Music"), (std::vector<std::string>{"Graphics sound 3474117A", kClick}));
    EXPECT_EQ(Click("Mute SFX"), (std::vector<std::string>{"Graphics sound 63C39CE1", kClick}));
    EXPECT_EQ(Click("Mute SFX"), (std::vector<std::string>{"Graphics sound 305775FC", kClick}));
    // The fullscreen box is sent by "ImGui", and its first click sends 0, so fullscreen is on when
    // the screen opens.
    EXPECT_EQ(Click("Fullscreen"), (std::vector<std::string>{"ImGui fullscreen 0", kClick}));
    EXPECT_EQ(Click("Fullscreen"), (std::vector<std::string>{"ImGui fullscreen 1", kClick}));
    // No change, no event: frames with the pointer resting on a box send nothing.
    Frame(5);
    EXPECT_TRUE(mLog->Take().empty());
}

TEST_F(MenuScreensTest, TheLobbyKeepsTheChosenLevel) {
    Open(MENU_LOBBY);
    // The click opens the level list; one more frame lets the popup appear before it is searched
    // for.
    Click("Choose Level: ");
    // The open list: its second entry is "Arena".
    Frame();
    ImGuiWindow* popup = nullptr;
    // Keeps the last active popup window in the GUI's window list.
    for (ImGuiWindow* w : GImGui->Windows)
        if ((w->Flags & ImGuiWindowFlags_Popup) && w->Active) popup = w;
    ASSERT_NE(popup, nullptr);
    // One line of the list is the font height plus the item spacing; with a 13-pixel font and a
    // spacing of 4, line is 17 and the pointer goes to 17 + 6.5 below the list's start, the middle
    // of its second entry.
    const float line = popup->CalcFontSize() + GImGui->Style.ItemSpacing.y;
    ImGui::GetIO().MousePos = ImVec2(popup->DC.CursorStartPos.x + 10,
                                     popup->DC.CursorStartPos.y + line + popup->CalcFontSize() / 2);
    Frame();
    ImGui::GetIO().MouseDown[0] = true;
    Frame();
    ImGui::GetIO().MouseDown[0] = false;
    // Two frames after the release let the choice close the list and reach the menu values, where
    // the second entry is index 1.
    Frame(2);
    EXPECT_EQ(CurrentMenuValues().chosenLevel, 1);
    EXPECT_EQ(Click("Start Game"),
              (std::vector<std::string>{"Graphics load Arena 4", "Graphics show 1 0", kClick}));
    // Reopening the lobby keeps the chosen level instead of resetting it.
    Open(MENU_LOBBY);
    EXPECT_EQ(CurrentMenuValues().chosenLevel, 1);
    EXPECT_EQ(Click("Start Game"),
              (std::vector<std::string>{"Graphics load Arena 4", "Graphics show 1 0", kClick}));
}

// The vertices of the results window, with their colours, in drawing order.
std::vector<ImDrawVert> WindowVertices(const std::string& name) {
    // A copy of the window's vertex buffer as last built; empty when no window has that name.
    ImGuiWindow* w = ImGui::FindWindowByName(name.c_str());
    std::vector<ImDrawVert> out;
    if (!w) return out;
    for (const ImDrawVert& v : w->DrawList->VtxBuffer)
        out.push_back(v);
    return out;
}

// Top and bottom of the glyphs drawn in `colour`; top > bottom when there are none.
std::pair<float, float> Span(const std::vector<ImDrawVert>& vertices, ImU32 colour) {
    // Starts inverted, so with no matching vertex the result keeps top greater than bottom.
    float top = 1e9f, bottom = -1e9f;
    for (const ImDrawVert& v : vertices)
        if (v.col == colour) {
            top = std::min(top, v.pos.y);
            bottom = std::max(bottom, v.pos.y);
        }
    return {top, bottom};
}

// One results case: a name for the trace and a four-character outcome string.
struct ResultsCase {
    const char* name;
    // Per player 1 to 4: ' ' absent, 'E' escaped, 'P' perished.
    const char* outcomes;
};

TEST_F(MenuScreensTest, EachResultsLineTakesTheColourOfItsOwnOutcome) {
    const ImU32 cyan = IM_COL32(0, 255, 255, 255), red = IM_COL32(255, 0, 0, 255);
    const std::vector<ResultsCase> table = {
        {"all perished", "PPPP"}, {"all escaped", "EEEE"}, {"mixed", "PE P"}, {"only player 2", " E  "}};
    for (const ResultsCase& c : table) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's players, so each case sees only its own.
        Engine::mFactory->DestroyAllObjects();
        std::size_t escapedGlyphs = 0, perishedGlyphs = 0;
        for (int n = 1; n <= 4; ++n) {
            if (c.outcomes[n - 1] == ' ') continue;
            // MakePlayer names the object "Player<n>"; the glyph count uses "Player1" for every n
            // because each single digit is one glyph, which gives 19 glyphs for a perished line
            // and 16 for an escaped one.
            MakePlayer(n)->perished = c.outcomes[n - 1] == 'P';
            // Glyphs only: blanks draw no quad.
            (c.outcomes[n - 1] == 'P' ? perishedGlyphs : escapedGlyphs) +=
                std::string(c.outcomes[n - 1] == 'P' ? "Player1:Perished..." : "Player1:Escaped!").size();
        }
        Open(MENU_RESULTS);
        const auto vertices = WindowVertices("Results");
        std::size_t cyanVertices = 0, redVertices = 0;
        for (const ImDrawVert& v : vertices) {
            cyanVertices += v.col == cyan;
            redVertices += v.col == red;
        }
        // Each glyph is a quad of four vertices; for "mixed" ("PE P") that means 38 red and 16
        // cyan glyphs.
        EXPECT_EQ(cyanVertices / 4, escapedGlyphs);
        EXPECT_EQ(redVertices / 4, perishedGlyphs);
    }
    // Player 1 perished, 2 escaped, 4 perished: the lines keep the players' order.
    Engine::mFactory->DestroyAllObjects();
    MakePlayer(1)->perished = true;
    MakePlayer(2)->perished = false;
    MakePlayer(4)->perished = true;
    Open(MENU_RESULTS);
    const auto vertices = WindowVertices("Results");
    const auto cyanSpan = Span(vertices, cyan), redSpan = Span(vertices, red);
    // Red reaches higher and lower than cyan because player 1's red line comes first, player 2's
    // cyan line next and player 4's red line last.
    EXPECT_LT(redSpan.first, cyanSpan.first);
    EXPECT_LT(cyanSpan.second, redSpan.second);
}

TEST_F(MenuScreensTest, ResultsWithoutPlayersDrawNoLinesAndStillQuit) {
    // The object has the player name but no PlayerStats component, so it has no outcome to show.
    auto object = Engine::mFactory->CreateGenericObject().lock();
    object->SetName("Player1"); // a player without PlayerStats
    Open(MENU_RESULTS);
    const auto vertices = WindowVertices("Results");
    // Top greater than bottom means that not one cyan vertex was drawn.
    EXPECT_GT(Span(vertices, IM_COL32(0, 255, 255, 255)).first,
              Span(vertices, IM_COL32(0, 255, 255, 255)).second);
    EXPECT_EQ(Click("Quit Game"),
              (std::vector<std::string>{"Graphics show 10 1", "Graphics show 9 0", kClick}));
}

// A real 1 x 1 view, since the picture is rendered.
ID3D11ShaderResourceView*& PictureView() {
    // One view shared by the lookup and the test, which creates it into this reference and
    // releases it itself.
    static ID3D11ShaderResourceView* view = nullptr;
    return view;
}
ID3D11ShaderResourceView* Picture(ResourceHub*, const std::string& name) {
    // Only "controlScreen.png" resolves; any other picture the GUI asks for gets null.
    return name == "controlScreen.png" ? PictureView() : nullptr;
}

// The rectangle of the vertices drawn with `texture` in the window.
ImRect TexturedRect(const std::string& window, ImTextureID texture) {
    // Starts inverted, so the first Add sets both corners.
    ImRect r(1e9f, 1e9f, -1e9f, -1e9f);
    ImGuiWindow* w = ImGui::FindWindowByName(window.c_str());
    for (const ImDrawCmd& cmd : w->DrawList->CmdBuffer) {
        if (cmd.TextureId != texture) continue;
        // Each index of a command is relative to the command's own index and vertex offsets, so
        // the vertex is found through both.
        for (unsigned i = 0; i < cmd.ElemCount; ++i) {
            const ImDrawVert& v =
                w->DrawList->VtxBuffer[int(cmd.VtxOffset + w->DrawList->IdxBuffer[int(cmd.IdxOffset + i)])];
            r.Add(v.pos);
        }
    }
    return r;
}

TEST_F(MenuScreensTest, TheHowToPlayPictureIsHalfTheDisplayAndFollowsItsSize) {
    // A 1 x 1 RGBA texture with one mip level and one array slice, single-sampled, bound as a
    // shader resource.
    D3D11_TEXTURE2D_DESC desc{
        1, 1, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE,
        0, 0};
    const uint32_t white = 0xFFFFFFFF;
    // One white pixel, four bytes per row.
    D3D11_SUBRESOURCE_DATA data{&white, 4, 0};
    ID3D11Texture2D* texture = nullptr;
    ASSERT_EQ(mDevice->GetD3DDevice()->CreateTexture2D(&desc, &data, &texture), S_OK);
    ASSERT_EQ(mDevice->GetD3DDevice()->CreateShaderResourceView(texture, nullptr, &PictureView()), S_OK);
    texture->Release();
    SetGuiTextureLookup(Picture);
    Open(MENU_HOWTOPLAY);
    ImRect r = TexturedRect("How To Play", Picture(nullptr, "controlScreen.png"));
    // At 1600 x 900 the picture is half the display on each side: 800 x 450.
    EXPECT_EQ(r.GetWidth(), 800.0f);
    EXPECT_EQ(r.GetHeight(), 450.0f);
    // After a resize to 1280 x 720 the next frame gives 640 x 360.
    SDL_SetWindowSize(static_cast<SDL_Window*>(GuiBackend().window), 1280, 720);
    Frame();
    r = TexturedRect("How To Play", Picture(nullptr, "controlScreen.png"));
    EXPECT_EQ(r.GetWidth(), 640.0f);
    EXPECT_EQ(r.GetHeight(), 360.0f);
    // The screen is hidden and one frame drawn before the view is released, so that the last frame
    // drawn no longer uses it.
    Show(MENU_ALL, false);
    Frame();
    PictureView()->Release();
    PictureView() = nullptr;
}

TEST_F(MenuScreensTest, EveryScreenIsCentredOnBlackWithBlueButtons) {
    const std::map<eMENUTYPE, const char*> buttons = {
        {MENU_MAIN, "Exit"},
        {MENU_LOBBY, "Start Game"},
        {MENU_OPTIONS, "Back"},
        {MENU_HOWTOPLAY, "Back"},
        {MENU_CREDITS, "Back"},
        {MENU_PAUSE, "Quit Game"},
        {MENU_CONFIRM_MAIN, "No"},
        {MENU_CONFIRM_EXIT, "No"},
        {MENU_CONFIRM_RESTART, "No"},
        {MENU_RESULTS, "Quit Game"},
        {MENU_CONFIRM_EXIT_RESULTS, "No"},
    };
    for (const auto& [type, name] : kScreens) {
        Open(type);
        ImGuiWindow* w = Window(name);
        ASSERT_NE(w, nullptr) << name;
        // Centred on the 1600 x 900 display within a pixel: the window's left edge is 800 minus
        // half its width.
        EXPECT_NEAR(w->Pos.x, 800 - w->Size.x / 2, 1.0) << name;
        EXPECT_NEAR(w->Pos.y, 450 - w->Size.y / 2, 1.0) << name;
        const std::vector<uint32_t> pixels = BackBuffer();
        // Just inside the window's top left corner: the black fill, also at the default fill alpha.
        EXPECT_TRUE(Near(At(pixels, int(w->Pos.x) + 2, int(w->Pos.y) + 2), 0, 0, 0, 0))
            << name << " " << Describe(At(pixels, int(w->Pos.x) + 2, int(w->Pos.y) + 2));
        const MenuWidgetRect button = MenuWidgetRects().at(buttons.at(type));
        // A pixel three in from the button's left and bottom edges, which must be exactly (0, 128,
        // 255).
        const uint32_t face = At(pixels, int(button.min.x) + 3, int(button.max.y) - 3);
        EXPECT_TRUE(Near(face, 0, 128, 255, 0)) << name << " " << Describe(face);
    }
}

TEST_F(MenuScreensTest, APauseMenuUnderAHiddenCursorStillTakesClicksAndTheGuiDrawsNoCursor) {
    // Hides the cursor as the game logic would before the pause menu opens.
    Engine::ImmediateMessage(std::make_shared<DisplayCursorMessage>(L"GameLogic", false));
    Open(MENU_PAUSE);
    EXPECT_EQ(Click("Resume Game"), (std::vector<std::string>{"Graphics pause 1 0", kClick}));
    // The GUI must not draw a cursor of its own while the game keeps it hidden.
    EXPECT_FALSE(ImGui::GetIO().MouseDrawCursor);
}

TEST_F(MenuScreensTest, BadInputSendsNothingTwiceAndNeverFails) {
    // Types outside the screens: nothing drawn.
    Show(eMENUTYPE(11));
    Show(eMENUTYPE(-1));
    Frame();
    for (const Menus::Record& r : TheMenus().mRecords)
        EXPECT_FALSE(r.visible);
    // Clicks outside every window.
    Open(MENU_PAUSE);
    // The pointer is still in its parked corner, so the click falls on no window.
    ImGui::GetIO().MouseDown[0] = true;
    Frame();
    ImGui::GetIO().MouseDown[0] = false;
    Frame();
    EXPECT_TRUE(mLog->Take().empty());
    // A press and a release within one frame: the library sees neither, and nothing is sent twice.
    MoveTo("Resume Game");
    mLog->Take();
    // Both states are set before the frame, so the GUI sees only the final up state.
    ImGui::GetIO().MouseDown[0] = true;
    ImGui::GetIO().MouseDown[0] = false;
    Frame(2);
    EXPECT_TRUE(mLog->Take().empty());
    // Two screens at once: both drawn, the one shown last in front.
    Show(MENU_OPTIONS);
    Frame(3);
    ASSERT_NE(Window("Pause Menu"), nullptr);
    ASSERT_NE(Window("Options"), nullptr);
    // The last window in the GUI's list is the one in front.
    EXPECT_EQ(GImGui->Windows.back()->Name, std::string("Options"));
    // A display of 0 x 0.
    SDL_SetWindowSize(static_cast<SDL_Window*>(GuiBackend().window), 0, 0);
    Frame(2);
}

} // namespace

namespace {

TEST_F(MenuScreensTest, DownAndUpMoveTheKeyboardNavigation) {
    Open(MENU_PAUSE);
    // Holds a key down for one frame and up for the next, then returns the widget the keyboard
    // navigation is on.
    const auto press = [this](int virtualKey) {
        ImGui::GetIO().KeysDown[virtualKey] = true;
        Frame();
        ImGui::GetIO().KeysDown[virtualKey] = false;
        Frame();
        return GImGui->NavId;
    };
    const ImGuiID first = press(VK_DOWN);
    const ImGuiID second = press(VK_DOWN);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    // Up after two downs returns to the first button.
    EXPECT_EQ(press(VK_UP), first);
}

} // namespace

namespace {

// The menus are clicked: with the navigation on a button, no key works it.
TEST_F(MenuScreensTest, NoKeyWorksAMenuButton) {
    for (const eMENUTYPE screen : {MENU_PAUSE, MENU_MAIN, MENU_CONFIRM_EXIT, MENU_OPTIONS}) {
        SCOPED_TRACE(int(screen));
        Open(screen);
        // Escape, the arrows, space and return, with space pressed twice, on each of four screens.
        for (const int key : {VK_ESCAPE, VK_DOWN, VK_SPACE, VK_RETURN, VK_SPACE}) {
            ImGui::GetIO().KeysDown[key] = true;
            Frame();
            ImGui::GetIO().KeysDown[key] = false;
            Frame();
        }
        EXPECT_NE(GImGui->NavId, 0u) << "the navigation is on a button";
        // The arrows move the highlight, which is heard as a hover; nothing else is sent.
        std::vector<std::string> sent = mLog->Take();
        // The hover sounds of the moving highlight are dropped; any other line would mean a key
        // worked a button.
        std::erase(sent, kHover);
        EXPECT_EQ(sent, std::vector<std::string>{});
    }
}

} // namespace

namespace {

// Each volume label stands clear of its first button, and each arrow button holds its whole caption.
TEST_F(MenuScreensTest, VolumeRowsKeepTheirLabelsApartAndTheirCaptionsWhole) {
    Open(MENU_OPTIONS);
    ImGuiWindow* options = Window("Options");
    ASSERT_NE(options, nullptr);
    const float fontSize = options->CalcFontSize();
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const auto& rects = MenuWidgetRects();
    // The second label is compared as it stands, trailing spaces included, as the rectangles are
    // keyed by it.
    for (const auto& [label, first] : {std::pair{"Music Volume", "<--"}, std::pair{"SFX Volume  ", "<=="}}) {
        ASSERT_TRUE(rects.count(label) && rects.count(first)) << label;
        // The gap between a label's right edge and its first button's left edge must be at least a
        // quarter of the font size.
        EXPECT_GE(rects.at(first).min.x - rects.at(label).max.x, fontSize / 4) << label;
    }
    for (const char* caption : {"<--", "-->", "<==", "==>"}) {
        ASSERT_TRUE(rects.count(caption)) << caption;
        const MenuWidgetRect& r = rects.at(caption);
        const ImVec2 text = GImGui->Font->CalcTextSizeA(fontSize, FLT_MAX, 0.0f, caption);
        // A button holds its caption when it is at least the text's size plus the frame padding on
        // both sides.
        EXPECT_GE(r.max.x - r.min.x, text.x + 2 * padding.x) << caption;
        EXPECT_GE(r.max.y - r.min.y, text.y + 2 * padding.y) << caption;
    }
}

} // namespace

namespace {

// Every button of every screen lies inside the window, at the smallest size the window can take and
// at the game's own size.
TEST_F(MenuScreensTest, EveryButtonOfEveryScreenIsInsideTheSmallestWindow) {
    auto* window = static_cast<SDL_Window*>(GuiBackend().window);
    // One player with PlayerStats, so the results screen has a line to lay out.
    MakePlayer(1);
    for (const auto& [w, h] : {std::pair{1, 1}, std::pair{1600, 900}}) {
        SDL_SetWindowSize(window, w, h);
        int width = 0, height = 0;
        SDL_GetWindowSize(window, &width, &height);
        if (w == 1) {
            // A 1 x 1 request is held at the window system's minimum size.
            EXPECT_EQ(width, WindowSystem::kMinimumWidth);
            EXPECT_EQ(height, WindowSystem::kMinimumHeight);
        }
        for (int screen = MENU_MAIN; screen <= MENU_CONFIRM_EXIT_RESULTS; ++screen) {
            SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + ", screen " +
                         std::to_string(screen));
            // Clearing the rectangles leaves only the widgets of the screen opened next to be
            // checked.
            ClearMenuWidgetRects();
            Open(eMENUTYPE(screen));
            EXPECT_FALSE(MenuWidgetRects().empty());
            for (const auto& [label, r] : MenuWidgetRects()) {
                EXPECT_GE(r.min.x, 0.0f) << label;
                EXPECT_GE(r.min.y, 0.0f) << label;
                EXPECT_LE(r.max.x, float(width)) << label;
                EXPECT_LE(r.max.y, float(height)) << label;
            }
        }
    }
}

} // namespace

namespace {

// The window system may give the window any size, far below its least one: each screen goes on at a
// scale the GUI takes, no smaller than the least, and is whole again once the window grows back.
TEST_F(MenuScreensTest, EveryScreenTakesAnySizeOfWindowAndComesBackWhole) {
    MakePlayer(1);
    // Each screen's buttons at the game's own size, where every screen has its full scale.
    std::map<eMENUTYPE, std::map<std::string, MenuWidgetRect>> before;
    for (const auto& [type, name] : kScreens) {
        Open(type);
        before[type] = MenuWidgetRects();
    }
    IgnoreTheLeastSize();
    // Each sliver size is applied as the window system would report it, while the window's least
    // size is ignored.
    for (const auto& [w, h] : gfxtest::SliverSizes()) {
        const std::string at = std::to_string(w) + " x " + std::to_string(h);
        Resize(w, h);
        for (const auto& [type, name] : kScreens) {
            SCOPED_TRACE(std::string(name) + " at " + at);
            Show(MENU_ALL, false);
            Show(type);
            // The scale is checked on each of three frames, since a window sizing itself to its
            // contents settles over several.
            for (int frame = 0; frame < 3; ++frame) {
                Frame();
                const float scale = CurrentMenuValues().scales.at(name);
                ASSERT_GE(scale, kLeastMenuScale);
                ASSERT_LE(scale, 1.0f);
                ImGuiWindow* window = Window(name);
                ASSERT_NE(window, nullptr);
                ASSERT_GT(window->FontWindowScale, 0.0f);
                ASSERT_TRUE(std::isfinite(window->Pos.x) && std::isfinite(window->Pos.y));
            }
        }
    }
    // The last size, 17 pixels tall, has no room for any screen.
    for (const auto& [type, name] : kScreens)
        EXPECT_EQ(CurrentMenuValues().scales.at(name), kLeastMenuScale) << name;
    // Back at the game's size every screen must return to scale 1 and to exactly the rectangles it
    // had before.
    Resize(1600, 900);
    for (const auto& [type, name] : kScreens) {
        SCOPED_TRACE(name);
        Open(type);
        EXPECT_EQ(CurrentMenuValues().scales.at(name), 1.0f);
        const auto& rects = MenuWidgetRects();
        ASSERT_EQ(rects.size(), before[type].size());
        for (const auto& [label, r] : before[type]) {
            ASSERT_TRUE(rects.count(label)) << label;
            const MenuWidgetRect& now = rects.at(label);
            EXPECT_TRUE(now.min.x == r.min.x && now.min.y == r.min.y && now.max.x == r.max.x &&
                        now.max.y == r.max.y)
                << label;
        }
    }
}

} // namespace
