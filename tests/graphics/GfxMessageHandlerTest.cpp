/*
 * Drives a graphics system through the engine's message bus with a recording device in place of a
 * real one, and checks what each message does before and after the device exists. The fixture
 * installs a device factory, so the device is only made when a window message arrives. Each call
 * the device receives is written as a line into a shared log. Tests read that log, captured
 * standard output, relayed-message queues and the system's own members to see how each message was
 * routed.
 */
#include "GraphicsTestSupport.h"

#include <ComponentAccessors.h>
#include <EngineTestControl.h>
#include <GFXMessageHandler.h>
#include <ObjectFactory.h>
#include <ui/Menus.h>

#include <gtest/gtest.h>

using gfxtest::Recorder;
using gfxtest::RecordingDevice;
using gfxtest::WindowEvent;

namespace {

// A graphics system on a recording device, driven through the engine's bus.
class GfxMessageHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The factory must be installed before the system is added and the engine initialised. It
        // is the only place where mDevice and mCalls get the real device. mCalls shares the
        // device's own log, so the test can still read it whatever becomes of the device.
        GraphicsSystem::SetDeviceFactory([this](HWND, HINSTANCE, GraphicsSystem*) {
            auto* device = new RecordingDevice;
            mDevice = device;
            mCalls = device->calls;
            return device;
        });
        mGraphics = new GraphicsSystem(L"Graphics");
        Engine::AddSystem(mGraphics);
        // Initialize runs after AddSystem so the graphics system takes part in engine start-up and
        // registers its listeners.
        Engine::Initialize();
    }
    void TearDown() override {
        Engine::Release();
        // The factory lambda captures this fixture, so it is cleared here; otherwise a later use
        // would call into a destroyed test object.
        GraphicsSystem::SetDeviceFactory({});
    }
    void Send(std::shared_ptr<Message> message) { Engine::ImmediateMessage(std::move(message)); }
    void StartDevice() {
        // The handle is only a non-null value; nothing dereferences it here. The window message is
        // what makes the system call the factory.
        Send(std::make_shared<WindowMessage>(L"Window", reinterpret_cast<HWND>(0x1234), nullptr));
        // ASSERT inside a helper returns only from StartDevice, not from the calling test.
        ASSERT_EQ(mGraphics->mState, 1);
        // The log is emptied so each test sees only calls made after start-up.
        mCalls->clear();
    }
    // Returns everything logged so far and leaves the shared log empty in one step.
    std::vector<std::string> TakeCalls() { return std::exchange(*mCalls, {}); }

    GraphicsSystem* mGraphics = nullptr;
    RecordingDevice* mDevice = nullptr;
    // Starts as an empty log of its own, so TakeCalls and loops over *mCalls work even when no
    // device was ever made.
    std::shared_ptr<std::vector<std::string>> mCalls = std::make_shared<std::vector<std::string>>();
};

TEST_F(GfxMessageHandlerTest, EarlyLoadsAreQueuedOncePerNameAndTypeAndLoadedInOrder) {
    const std::pair<const char*, ResourceType> requests[] = {
        {"wall.png", RESOURCE_TEXTURE}, {"wall.png", RESOURCE_TEXTURE}, {"wall.png", RESOURCE_MODEL},
        {"Wall.png", RESOURCE_TEXTURE}, {"crate", RESOURCE_MODEL},      {"wall.png", RESOURCE_TEXTURE}};
    // RelayMessage queues each request; none reaches the system until the frame below.
    for (const auto& [name, type] : requests)
        Engine::RelayMessage(std::make_shared<LoadResourceMessage>(L"GameLevel", type, name));
    Engine::RunFrames(1, 1 / 60.f);
    // Six requests become four: repeats of the same name and type collapse. "wall.png" as a model
    // and "Wall.png" stay separate, because both type and exact case count.
    EXPECT_EQ(mGraphics->mPendingLoads.size(), 4u);
    ::testing::internal::CaptureStdout();
    StartDevice();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(mGraphics->mPendingLoads.empty());
    // The queue reaches the hub in arrival order once the defaults are loaded. Neither model file
    // exists, so the two models fail.
    std::vector<std::string> loads;
    // Walks each "LOADING " occurrence. The next search starts one character later so the same
    // match is not found twice.
    for (std::size_t at = out.find("LOADING "); at != std::string::npos; at = out.find("LOADING ", at + 1))
        if (out.compare(at, 12, "LOADING DEFA") != 0)
            loads.push_back(out.substr(at, out.find('\n', at) - at));
    const std::vector<std::string> expected = {"LOADING TEXTURE: wall.png", "LOADING MODEL: wall.png",
                                               "LOADING TEXTURE: Wall.png", "LOADING MODEL: crate"};
    EXPECT_EQ(loads, expected) << out;
    EXPECT_EQ(mGraphics->mHub->mTextureManager->Resources().count("wall.png"), 1u);
    EXPECT_EQ(mGraphics->mHub->mTextureManager->Resources().count("Wall.png"), 1u);
    // Once the hub exists requests go straight to it: a loaded name loads nothing more, a model that
    // failed is tried again.
    ::testing::internal::CaptureStdout();
    // "wall.png" is already a loaded texture, so this request prints nothing.
    Send(std::make_shared<LoadResourceMessage>(L"GameLevel", RESOURCE_TEXTURE, "wall.png"));
    Send(std::make_shared<LoadResourceMessage>(L"GameLevel", RESOURCE_MODEL, "crate"));
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "LOADING MODEL: crate\n"
                   "Call to fbxsdk_2015_1::FbxImporter::Initialize() failed.\n"
                   "Error returned: Unable to open file \"../../Resources/Models/crate.fbx\".\n"
                   "FAILED TO LOAD MODEL: ..\\..\\Resources\\Models\\crate.fbx\n");
}

// One row per message: what the device is asked to do, and whether the window is told to minimise.
struct Step {
    // Label shown by SCOPED_TRACE when a row fails.
    const char* what;
    // Built fresh per row so every send gets a new message object.
    std::function<std::shared_ptr<Message>()> message;
    // Written into the device's flag before sending, since several handlers branch on it.
    bool fullscreenBefore;
    std::vector<std::string> calls;
    // Whether exactly one MinimizeWindow message went out during the send.
    bool minimised;
    bool fullscreenAfter;
};

TEST_F(GfxMessageHandlerTest, DeviceMessagesTable) {
    StartDevice();
    // Trace of the first row: ToggleFullscreen flips the device from true to false, then
    // SetFullscreen 1 sets it back to true, so the row ends full screen with a minimise. Windowed
    // focus changes, the true focus message, unknown menu types and moved-window events log
    // nothing. Size 0 and player count 0 are still passed on unchanged.
    const Step steps[] = {
        {"focus lost in full screen",
         [] { return std::make_shared<HasKeyboardFocusMessage>(L"Input", false); },
         true,
         {"ToggleFullscreen", "SetFullscreen 1"},
         true,
         true},
        {"focus gained in full screen",
         [] {
             return std::make_shared<SDLEventMessage>(L"Input", WindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED));
         },
         true,
         {"SetFullscreen 0", "ToggleFullscreen"},
         false,
         true},
        {"focus lost while windowed",
         [] { return std::make_shared<HasKeyboardFocusMessage>(L"Input", false); },
         false,
         {},
         false,
         false},
        {"focus gained while windowed",
         [] {
             return std::make_shared<SDLEventMessage>(L"Input", WindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED));
         },
         false,
         {},
         false,
         false},
        {"focus gained message",
         [] { return std::make_shared<HasKeyboardFocusMessage>(L"Input", true); },
         true,
         {},
         false,
         true},
        {"full screen as it is",
         [] { return std::make_shared<FullScreenMessage>(L"Menus", true); },
         true,
         {},
         false,
         true},
        {"full screen off",
         [] { return std::make_shared<FullScreenMessage>(L"Menus", false); },
         true,
         {"ToggleFullscreen"},
         false,
         false},
        {"full screen on",
         [] { return std::make_shared<FullScreenMessage>(L"Menus", true); },
         false,
         {"ToggleFullscreen"},
         false,
         true},
        {"size changed",
         [] {
             return std::make_shared<SDLEventMessage>(L"Input",
                                                      WindowEvent(SDL_WINDOWEVENT_SIZE_CHANGED, 1280, 720));
         },
         true,
         {"Resize 1280 720"},
         false,
         true},
        {"size changed to nothing",
         [] {
             return std::make_shared<SDLEventMessage>(L"Input",
                                                      WindowEvent(SDL_WINDOWEVENT_SIZE_CHANGED, 0, 720));
         },
         true,
         {"Resize 0 720"},
         false,
         true},
        {"other window event",
         [] { return std::make_shared<SDLEventMessage>(L"Input", WindowEvent(SDL_WINDOWEVENT_MOVED, 5, 5)); },
         true,
         {},
         false,
         true},
        {"player count",
         [] { return std::make_shared<ChangePlayerMode>(L"GameLogic", 3); },
         true,
         {"SetPlayerCount 3"},
         false,
         true},
        {"player count 0",
         [] { return std::make_shared<ChangePlayerMode>(L"GameLogic", 0); },
         true,
         {"SetPlayerCount 0"},
         false,
         true},
        {"expired camera",
         [] { return std::make_shared<RegisterCameraMessage>(L"GameLogic", std::weak_ptr<Camera>{}, 9); },
         true,
         {"SetPlayerCamera none 9"},
         false,
         true},
        {"background",
         [] {
             return std::make_shared<SetBackgroundColorMessage>(L"GameLogic",
                                                                Vectormath::Aos::Vector3(1, 0, 0));
         },
         true,
         {"SetBackgroundColor"},
         false,
         true},
        {"no effect",
         [] { return std::make_shared<Message>(L"GameLogic", MessageType::NoEffect); },
         true,
         {},
         false,
         true},
        {"menu type 13",
         [] { return std::make_shared<ShowMenuMessage>(L"Menus", eMENUTYPE(13), true); },
         true,
         {},
         false,
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        mDevice->fullscreen = step.fullscreenBefore;
        // A new recorder per row, so minimise counts never carry over between rows.
        Recorder minimise({MessageType::MinimizeWindow});
        Send(step.message());
        EXPECT_EQ(TakeCalls(), step.calls);
        EXPECT_EQ(minimise.seen.size(), step.minimised ? 1u : 0u);
        EXPECT_EQ(mDevice->IsFullscreen(), step.fullscreenAfter);
        // The frame delivers anything relayed during the row; its UpdateScene, Render and Present
        // lines are then thrown away so the next row starts from an empty log.
        Engine::RunFrames(1, 1 / 60.f);
        TakeCalls();
    }
}

TEST_F(GfxMessageHandlerTest, DeviceMessagesBeforeTheDeviceAreDropped) {
    Send(std::make_shared<ShowMenuMessage>(L"Menus", MENU_MAIN, true));
    Send(std::make_shared<FullScreenMessage>(L"Menus", false));
    Send(std::make_shared<ViewportRequestMessage>(L"GameLogic", 1));
    Send(std::make_shared<ChangePlayerMode>(L"GameLogic", 2));
    // Without a device the show-menu message does not create the menus.
    EXPECT_EQ(mGraphics->mMenus, nullptr);
    // Nothing was queued for later, so these messages are dropped rather than deferred until the
    // device exists.
    EXPECT_EQ(EngineTest::PendingRelayedMessages(), 0u);
    StartDevice();
    EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(GfxMessageHandlerTest, ShownAndHiddenMenusFollowTheirType) {
    StartDevice();
    // The menus are seeded directly, with two records of the same type and one visible record of
    // another type.
    mGraphics->mMenus->mRecords = {{MENU_HOWTOPLAY, false}, {MENU_PAUSE, true}, {MENU_HOWTOPLAY, false}};
    Send(std::make_shared<ShowMenuMessage>(L"Menus", MENU_HOWTOPLAY, true));
    // One show message makes every record of that type visible, not just the first.
    EXPECT_TRUE(mGraphics->mMenus->mRecords[0].visible && mGraphics->mMenus->mRecords[2].visible);
    Send(std::make_shared<ShowMenuMessage>(L"Menus", eMENUTYPE(11), true));
    // MENU_ALL with false hides every record, including the pause menu that started visible.
    Send(std::make_shared<ShowMenuMessage>(L"Menus", MENU_ALL, false));
    for (const Menus::Record& r : mGraphics->mMenus->mRecords)
        EXPECT_FALSE(r.visible);
}

TEST_F(GfxMessageHandlerTest, AViewportRequestIsAnsweredLaterByARelayedResponse) {
    StartDevice();
    Recorder responses({MessageType::ViewportResponse});
    // The recording device gives viewports only to players 1 to 4, so players 0 and 5 get no
    // answer.
    for (unsigned player : {0u, 2u, 5u})
        Send(std::make_shared<ViewportRequestMessage>(L"GameLogic", player));
    EXPECT_TRUE(responses.seen.empty());
    // The one answer is relayed, not sent at once, so it waits in the queue until the next frame.
    EXPECT_EQ(EngineTest::PendingRelayedMessages(), 1u);
    Engine::RunFrames(1, 1 / 60.f);
    ASSERT_EQ(responses.seen.size(), 1u);
    const auto& r = dynamic_cast<const ViewportResponseMessage&>(*responses.seen[0]);
    EXPECT_EQ(r.GetSender(), L"Graphics");
    EXPECT_EQ(r.GetPlayerNumber(), 2u);
    // From the device's formula with n = 2: width 100·2 = 200, height 50·2 = 100, top-left (10·2,
    // 20·2) = (20, 40).
    EXPECT_EQ(r.GetWidth(), 200.0f);
    EXPECT_EQ(r.GetHeight(), 100.0f);
    EXPECT_EQ(r.GetTopX(), 20.0f);
    EXPECT_EQ(r.GetTopY(), 40.0f);
}

TEST_F(GfxMessageHandlerTest, ObjectsMadeBeforeTheDeviceAreRegisteredOnce) {
    std::vector<std::uint32_t> ids;
    // Each letter gives one component, in order: R is Renderable, D is Debug, anything else is
    // Camera.
    for (const char* parts : {"RDC", "C", "R"}) {
        const auto object = Engine::mFactory->CreateGenericObject();
        ids.push_back(object.lock()->GetID());
        for (const char* p = parts; *p; ++p)
            Engine::mFactory->GiveObjectComponent(object, *p == 'R'   ? "Renderable"
                                                          : *p == 'D' ? "Debug"
                                                                      : "Camera");
    }
    Engine::RunFrames(1, 1 / 60.f); // their created-component messages reach a handler without a device
    Send(std::make_shared<WindowMessage>(L"Window", reinterpret_cast<HWND>(0x1234), nullptr));
    // Two frames, so registration that is relayed from the window message also has time to reach
    // the device.
    Engine::RunFrames(2, 1 / 60.f);
    const auto id = [&ids](int i) { return std::to_string(ids[i]); };
    std::vector<std::string> registered;
    for (const std::string& c : *mCalls)
        if (c.rfind("Add", 0) == 0) registered.push_back(c);
    // The registrations follow object order and then each object's component order. A camera alone
    // still gets AddCamera.
    EXPECT_EQ(registered, (std::vector<std::string>{"AddRenderable " + id(0), "AddDebugObject " + id(0),
                                                    "AddCamera " + id(0), "AddCamera " + id(1),
                                                    "AddRenderable " + id(2)}));
    // Destroying one goes to the device; created later, one is added once.
    mCalls->clear();
    // Only the third object is destroyed, and it held a single Renderable.
    Engine::mFactory->Destroy(ids[2]);
    const auto later = Engine::mFactory->CreateGenericObject();
    Engine::mFactory->GiveObjectComponent(later, "Debug");
    Engine::RunFrames(1, 1 / 60.f);
    std::vector<std::string> changes;
    for (const std::string& c : *mCalls)
        if (c.rfind("Add", 0) == 0 || c.rfind("Remove", 0) == 0) changes.push_back(c);
    EXPECT_EQ(changes, (std::vector<std::string>{"RemoveRenderable " + id(2),
                                                 "AddDebugObject " + std::to_string(later.lock()->GetID())}));
}

TEST_F(GfxMessageHandlerTest, DebugMessagesSetTheComponentAndGiveOneWhenMissing) {
    const auto object = Engine::mFactory->CreateGenericObject();
    const Vectormath::Aos::Vector4 n(1, 0, 0, 1), g(0, 1, 0, 1), s(0, 0, 1, 1), sg(1, 1, 0, 1);
    // The object has no Debug component yet, and no device has been started; the message gives it
    // one and fills it in.
    Send(std::make_shared<DebugMessage>(L"Physics", object.lock()->GetID(), 4u, n, g, s, sg));
    // An unknown id must be ignored without failing the send.
    Send(std::make_shared<DebugMessage>(L"Physics", 987654u, 4u, n, g, s, sg)); // no such object
    const auto debug = GetComponentOfType<Debug>(object.lock()).lock();
    ASSERT_NE(debug, nullptr);
    EXPECT_EQ(debug->GetDrawFlags(), 4u);
    // g is (0,1,0,1), so its y component 1 shows the ghost colour came from the fourth argument;
    // sg's x of 1 does the same for the static ghost colour.
    EXPECT_EQ(debug->GetGhostColor().getY(), 1.0f);
    EXPECT_EQ(debug->GetStaticGhostColor().getX(), 1.0f);
}

TEST_F(GfxMessageHandlerTest, FramesRunOnlyOnceTheDeviceIsReady) {
    Engine::RunFrames(2, 1 / 60.f);
    // Frames before the window message never call the factory.
    EXPECT_EQ(mDevice, nullptr);
    StartDevice();
    Engine::RunFrames(2, 1 / 60.f);
    // Each frame calls the device in the order UpdateScene, Render, Present.
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"UpdateScene", "Render", "Present", "UpdateScene",
                                                     "Render", "Present"}));
}

TEST_F(GfxMessageHandlerTest, ReleaseTakesEveryListenerOff) {
    StartDevice();
    const std::size_t window = EngineTest::ListenerCount(MessageType::Window);
    ASSERT_GE(window, 1u);
    mGraphics->Release();
    // Only the graphics system's own window listener goes; other systems may still listen.
    EXPECT_EQ(EngineTest::ListenerCount(MessageType::Window), window - 1);
    for (MessageType type :
         {MessageType::CreatedComponent, MessageType::LoadResource, MessageType::ClearResources,
          MessageType::DestroyedComponent, MessageType::Debug, MessageType::NoEffect, MessageType::SDLEvent,
          MessageType::RegisterCamera, MessageType::ChangePlayerMode, MessageType::SetBackgroundColor,
          MessageType::ShowMenu, MessageType::FullScreen, MessageType::HasKeyboardFocus,
          MessageType::ViewportRequest})
        EXPECT_EQ(EngineTest::ListenerCount(type), 0u) << MessageTypeName(type);
    EXPECT_EQ(mGraphics->mDevice, nullptr);
}

TEST_F(GfxMessageHandlerTest, ClearResourcesReloadsEveryManagerToItsDefaults) {
    // Before the hub exists only the line is printed.
    ::testing::internal::CaptureStdout();
    // ClearResources before start-up must not touch the hub, which does not exist yet.
    Send(std::make_shared<Message>(L"GameLogic", MessageType::ClearResources));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "--- CLEARING ALL RESOURCES! ---\n");
    ::testing::internal::CaptureStdout();
    StartDevice();
    Send(std::make_shared<LoadResourceMessage>(L"GameLevel", RESOURCE_TEXTURE, "Player1_Flare.png"));
    Send(std::make_shared<LoadResourceMessage>(L"GameLevel", RESOURCE_SHADER, "animationshader"));
    ::testing::internal::GetCapturedStdout();
    // Five textures: the defaults plus the one loaded above.
    ASSERT_EQ(mGraphics->mHub->mTextureManager->Resources().size(), 5u);
    ::testing::internal::CaptureStdout();
    Send(std::make_shared<Message>(L"GameLogic", MessageType::ClearResources));
    // (The recording device has no Direct3D device, so its textures load without views.)
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::size_t at = 0;
    for (const char* line : {"--- CLEARING ALL RESOURCES! ---\n", "--- LOADING DEFAULT MODELS ---\n",
                             "--- LOADING DEFAULT TEXTURE ---\n", "--- LOADING DEFAULT SHADERS ---\n"}) {
        // Each banner is searched for from where the previous one was found, so they must appear
        // in this order.
        at = out.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " in " << out;
    }
    EXPECT_EQ(mGraphics->mHub->mModelManager->Resources().size(), 1u);
    // Back to four textures: the texture loaded above is gone and only the defaults remain.
    EXPECT_EQ(mGraphics->mHub->mTextureManager->Resources().size(), 4u);
    EXPECT_EQ(mGraphics->mHub->mShaderManager->Resources().size(), 3u);
}

} // namespace
