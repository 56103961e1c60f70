/*
 * Routes engine messages to the graphics system and its device. A fixed table pairs each message
 * type with a member handler, and the constructor and destructor register and unregister the whole
 * table with the engine. Each handler downcasts its message and returns quietly when the type does
 * not match or, for most handlers, when there is no device yet. Window messages store the window
 * and start the device. Component messages add or remove renderables, debug objects and cameras.
 * Window-size and player-count changes reshape the device and then tell the game rules each
 * player's new viewport.
 */
#include "GFXMessageHandler.h"

#include "GraphicsErrors.h"
#include "GraphicsSystem.h"
#include "iDevice.h"
#include "ui/Menus.h"

#include <Callable.h>
#include <ComponentAccessors.h>
#include <Engine.h>
#include <Messages.h>
#include <ObjectFactory.h>

#include <d3d11.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

// A window larger than the largest picture the device makes is drawn at the largest picture of the
// window's shape, which the swap chain stretches over it. False when the window fits as it is.
bool FitToLargestPicture(int& width, int& height) {
    // The largest texture side Direct3D 11 must support. The 64-bit values keep w * kLargest from
    // overflowing. For example, a 20000 x 10000 window has larger = 20000 and becomes 16384 x
    // 8192, so it keeps its shape.
    constexpr std::int64_t kLargest = D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION;
    const std::int64_t w = width, h = height, larger = std::max(w, h);
    // A zero or negative size is left unchanged and counts as fitting.
    if (w <= 0 || h <= 0 || larger <= kLargest) return false;
    // The max with 1 keeps a very thin side from rounding to zero: 1 x 40000 gives 1 * 16384 /
    // 40000 = 0, which becomes 1.
    width = int(std::max<std::int64_t>(1, w * kLargest / larger));
    height = int(std::max<std::int64_t>(1, h * kLargest / larger));
    return true;
}

using Handler = void (GFXMessageHandler::*)(const std::shared_ptr<Message>&);

// One table entry: the message type to listen for and the member function that handles it.
struct Listener {
    MessageType type;
    Handler handler;
};

// In registration order.
constexpr Listener kListeners[] = {
    {MessageType::Window, &GFXMessageHandler::HandleWindowMessage},
    {MessageType::CreatedComponent, &GFXMessageHandler::HandleCreatedComponentMessage},
    {MessageType::LoadResource, &GFXMessageHandler::HandleLoadResourceMessage},
    {MessageType::ClearResources, &GFXMessageHandler::HandleClearResourcesMessage},
    {MessageType::DestroyedComponent, &GFXMessageHandler::HandleDestroyedComponentMessage},
    {MessageType::Debug, &GFXMessageHandler::HandleDebugMessage},
    {MessageType::NoEffect, &GFXMessageHandler::HandleNoEffectMessage},
    {MessageType::SDLEvent, &GFXMessageHandler::HandleSDLEventMessage},
    {MessageType::RegisterCamera, &GFXMessageHandler::HandleRegisterCameraMessage},
    {MessageType::ChangePlayerMode, &GFXMessageHandler::HandleChangePlayerMode},
    {MessageType::SetBackgroundColor, &GFXMessageHandler::HandleSetBackgroundColorMessage},
    {MessageType::ShowMenu, &GFXMessageHandler::HandleShowMenuMessage},
    {MessageType::FullScreen, &GFXMessageHandler::HandleFullScreenMessage},
    {MessageType::HasKeyboardFocus, &GFXMessageHandler::HandleHasKeyboardFocusMessage},
    {MessageType::ViewportRequest, &GFXMessageHandler::HandleViewportRequestMessage},
};
// Fails the build if an entry is added or removed without this count being updated.
static_assert(std::size(kListeners) == 15);

// Gives null both for an empty message and for one of another type, so every handler's first check
// covers both cases.
template <class M> const M* As(const std::shared_ptr<Message>& message) {
    return dynamic_cast<const M*>(message.get());
}

} // namespace

GFXMessageHandler::GFXMessageHandler(GraphicsSystem* system) : mSystem(system) {
    Register(true);
}

GFXMessageHandler::~GFXMessageHandler() {
    Register(false);
}

// Walks the table in order and binds each handler to this object, then registers it or unregisters
// it under its type.
void GFXMessageHandler::Register(bool reg) {
    for (const Listener& l : kListeners) {
        const Callable callable(this, l.handler);
        if (reg)
            Engine::RegisterListener(l.type, callable);
        else
            Engine::UnregisterListener(l.type, callable);
    }
}

// The handle and instance are stored on every window message. The device is initialised only while
// the system's state is 0, and any state other than 1 after that is reported as a graphics error.
void GFXMessageHandler::HandleWindowMessage(const std::shared_ptr<Message>& message) {
    const auto* window = As<WindowMessage>(message);
    if (!window) return;
    mSystem->mWindow = window->GetHandle();
    mSystem->mInstance = window->GetInstance();
    if (mSystem->mState != 0) return;
    mSystem->InitializeDevice(window->GetHandle(), window->GetInstance());
    if (mSystem->mState != 1)
        SendGraphicsError("Error: Graphics failed to initialize the device!", true,
                          "GFXMessageHandler::HandleWindowMessage", "GFXMessageHandler.cpp", __LINE__);
}

void GFXMessageHandler::HandleCreatedComponentMessage(const std::shared_ptr<Message>& message) {
    const auto* created = As<CreatedComponentMessage>(message);
    if (!created || !mDevice) return;
    // A component that has already expired is ignored. The static casts rely on the reported
    // component type matching the object.
    const std::shared_ptr<Component> component = created->GetComponentPTR().lock();
    if (!component) return;
    switch (created->GetComponentType()) {
    case ComponentType::Renderable:
        mDevice->AddRenderable(std::static_pointer_cast<Renderable>(component));
        break;
    case ComponentType::Debug:
        mDevice->AddDebugObject(std::static_pointer_cast<Debug>(component));
        break;
    case ComponentType::Camera:
        mDevice->AddCamera(std::static_pointer_cast<Camera>(component));
        break;
    default:
        break;
    }
}

// Mirrors the created-component handler, calling the matching Remove method for each component
// type.
void GFXMessageHandler::HandleDestroyedComponentMessage(const std::shared_ptr<Message>& message) {
    const auto* destroyed = As<DestroyedComponentMessage>(message);
    if (!destroyed || !mDevice) return;
    const std::shared_ptr<Component> component = destroyed->GetComponentPTR().lock();
    if (!component) return;
    switch (destroyed->GetComponentType()) {
    case ComponentType::Renderable:
        mDevice->RemoveRenderable(std::static_pointer_cast<Renderable>(component));
        break;
    case ComponentType::Debug:
        mDevice->RemoveDebugObject(std::static_pointer_cast<Debug>(component));
        break;
    case ComponentType::Camera:
        mDevice->RemoveCamera(std::static_pointer_cast<Camera>(component));
        break;
    default:
        break;
    }
}

// Loads at once when the hub exists. Otherwise the request is queued, and a request with the same
// type and name is queued only once.
void GFXMessageHandler::HandleLoadResourceMessage(const std::shared_ptr<Message>& message) {
    const auto* load = As<LoadResourceMessage>(message);
    if (!load) return;
    if (mSystem->mHub) {
        mSystem->mHub->LoadResource(load->GetName(), load->GetType());
        return;
    }
    std::vector<PendingResourceLoad>& pending = mSystem->mPendingLoads;
    const bool queued = std::any_of(pending.begin(), pending.end(), [load](const PendingResourceLoad& p) {
        return p.type == load->GetType() && p.name == load->GetName();
    });
    if (!queued) pending.push_back({load->GetType(), load->GetName()});
}

// The banner is printed even without a hub. With one, models, textures and shaders are reloaded in
// that order.
void GFXMessageHandler::HandleClearResourcesMessage(const std::shared_ptr<Message>&) {
    std::printf("--- CLEARING ALL RESOURCES! ---\n");
    if (ResourceHub* hub = mSystem->mHub) {
        hub->mModelManager->ReloadResources();
        hub->mTextureManager->ReloadResources();
        hub->mShaderManager->ReloadResources();
    }
}

// Looks the object up by its ID and gives it a Debug component if it has none. It then copies the
// draw flags and the four colours from the message.
void GFXMessageHandler::HandleDebugMessage(const std::shared_ptr<Message>& message) {
    const auto* debug = As<DebugMessage>(message);
    if (!debug) return;
    const std::shared_ptr<Object> object = Engine::mFactory->GetObjectWithID(debug->GetObjID()).lock();
    if (!object) return;
    std::shared_ptr<Debug> component = GetComponentOfType<Debug>(object).lock();
    if (!component)
        component = std::static_pointer_cast<Debug>(Engine::mFactory->GiveObjectComponent(object, "Debug"));
    if (!component) return;
    component->SetDrawFlags(debug->GetDrawFlags());
    component->SetNormalColor(debug->GetNormalColor());
    component->SetGhostColor(debug->GetGhostColor());
    component->SetStaticColor(debug->GetStaticColor());
    component->SetStaticGhostColor(debug->GetStaticGhostColor());
}

// Registered like the others, but the message is deliberately ignored.
void GFXMessageHandler::HandleNoEffectMessage(const std::shared_ptr<Message>&) {}

void GFXMessageHandler::HandleSDLEventMessage(const std::shared_ptr<Message>& message) {
    const auto* sdl = As<SDLEventMessage>(message);
    if (!sdl || !mDevice) return;
    const SDL_Event& event = sdl->GetEvent();
    if (event.type != SDL_WINDOWEVENT) return;
    switch (event.window.event) {
    // mSaidTooLarge is cleared whenever a size fits, so the next run of oversized sizes prints
    // again. The resize comes before the announcement, so the viewports sent are the new ones.
    case SDL_WINDOWEVENT_SIZE_CHANGED: {
        int width = event.window.data1, height = event.window.data2;
        const bool fitted = FitToLargestPicture(width, height);
        // Said once for a run of such sizes: a drag gives one event per step.
        if (fitted && !mSaidTooLarge)
            std::printf("The window (%d x %d) is larger than the largest picture (%u pixels a side): drawn "
                        "at %d x %d and stretched over it\n",
                        event.window.data1, event.window.data2,
                        unsigned(D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION), width, height);
        mSaidTooLarge = fitted;
        mDevice->Resize(unsigned(width), unsigned(height));
        AnnounceViewports();
        break;
    }
    // The flag still says full screen after focus was lost (see the keyboard-focus handler). It is
    // cleared first so that ToggleFullscreen goes back into full screen.
    case SDL_WINDOWEVENT_FOCUS_GAINED:
        if (mDevice->IsFullscreen()) {
            mDevice->SetFullscreen(false);
            mDevice->ToggleFullscreen();
        }
        break;
    default:
        break;
    }
}

// A camera that has already expired is passed on as a null pointer for that player.
void GFXMessageHandler::HandleRegisterCameraMessage(const std::shared_ptr<Message>& message) {
    const auto* reg = As<RegisterCameraMessage>(message);
    if (!reg || !mDevice) return;
    mDevice->SetPlayerCamera(reg->GetCamerPTR().lock(), reg->GetPlayerNumber());
}

// Announces the viewports after setting the count, because the layout depends on it.
void GFXMessageHandler::HandleChangePlayerMode(const std::shared_ptr<Message>& message) {
    const auto* mode = As<ChangePlayerMode>(message);
    if (!mode || !mDevice) return;
    mDevice->SetPlayerCount(unsigned(mode->GetPlayerMode()));
    AnnounceViewports();
}

void GFXMessageHandler::HandleSetBackgroundColorMessage(const std::shared_ptr<Message>& message) {
    const auto* colour = As<SetBackgroundColorMessage>(message);
    if (!colour || !mDevice) return;
    mDevice->SetBackgroundColor(colour->GetColor());
}

// Shows or hides the menu of the given type; without menus the message is dropped.
void GFXMessageHandler::HandleShowMenuMessage(const std::shared_ptr<Message>& message) {
    const auto* show = As<ShowMenuMessage>(message);
    if (!show || !mSystem->mMenus) return;
    if (show->IsVisible())
        mSystem->mMenus->Show(show->GetType());
    else
        mSystem->mMenus->Hide(show->GetType());
}

// Toggles only when the requested state differs from the current one, so repeating the same
// request changes nothing.
void GFXMessageHandler::HandleFullScreenMessage(const std::shared_ptr<Message>& message) {
    const auto* full = As<FullScreenMessage>(message);
    if (!full || !mDevice) return;
    if (full->GetFullScreen() != mDevice->IsFullscreen()) mDevice->ToggleFullscreen();
}

// Acts only when focus is lost while in full screen. The window is minimised immediately, before
// full screen is left.
void GFXMessageHandler::HandleHasKeyboardFocusMessage(const std::shared_ptr<Message>& message) {
    const auto* focus = As<HasKeyboardFocusMessage>(message);
    if (!focus || !mDevice) return;
    if (focus->GetHasFocus() || !mDevice->IsFullscreen()) return;
    Engine::ImmediateMessage(std::make_shared<Message>(L"Graphics", MessageType::MinimizeWindow));
    mDevice->ToggleFullscreen();
    // The flag keeps saying full screen, so that regaining focus enters it again.
    mDevice->SetFullscreen(true);
}

// The game rules ask for a player's viewport only until they have it, and draw the flood warnings
// where it was: each new layout is therefore told to them unasked.
void GFXMessageHandler::AnnounceViewports() {
    // Covers players 1 to the player count, never more than 4. A player for whom the device gives
    // no viewport is skipped.
    for (unsigned player = 1; player <= std::min(mDevice->mPlayerCount, 4u); ++player)
        if (const D3D11_VIEWPORT* viewport = mDevice->GetPlayerViewport(player))
            Engine::RelayMessage(std::make_shared<ViewportResponseMessage>(
                L"Graphics", player, viewport->Width, viewport->Height, viewport->TopLeftX,
                viewport->TopLeftY));
}

// Answers one player's request. If the device has no viewport for that player, no reply is sent.
void GFXMessageHandler::HandleViewportRequestMessage(const std::shared_ptr<Message>& message) {
    const auto* request = As<ViewportRequestMessage>(message);
    if (!request || !mDevice) return;
    const unsigned player = request->GetPlayerNumber();
    const D3D11_VIEWPORT* viewport = mDevice->GetPlayerViewport(player);
    if (!viewport) return;
    Engine::RelayMessage(std::make_shared<ViewportResponseMessage>(
        L"Graphics", player, viewport->Width, viewport->Height, viewport->TopLeftX, viewport->TopLeftY));
}
