/*
 * Serves XInputGetState and XInputSetState from SDL game controllers, or from scripted fake pads
 * once tests call UseFakePads. One process-wide Pads, reached through State and guarded by its
 * mutex, holds both sets of slots and the flag that picks between them. Real slots bind
 * controllers lazily inside ControllerOf on each call, and they advance their packet number by
 * comparing each reading with the last one. Fake slots advance their packet as SetPad changes
 * them, and they log vibrations for TakeVibrations to collect.
 */
#include <Xinput.h>
#include <xinput_testing.h>

#include <SDL.h>

#include <array>
#include <mutex>

namespace {

// A scripted pad for one user index. packet advances when SetPad connects or changes it, and
// getStateCalls counts every XInputGetState call for that index, connected or not.
struct FakeSlot {
    bool connected = false;
    XINPUT_GAMEPAD pad{};
    DWORD packet = 0;
    int getStateCalls = 0;
};

// Binds one user index to an open SDL controller. instance keeps one device from being bound to
// two slots, and last holds the previous reading used to decide whether packet advances.
struct RealSlot {
    SDL_GameController* controller = nullptr;
    SDL_JoystickID instance = -1;
    XINPUT_GAMEPAD last{};
    DWORD packet = 0;
};

struct Pads {
    std::mutex mutex;
    bool fake = false;
    std::array<FakeSlot, XUSER_MAX_COUNT> fakeSlots;
    std::vector<xinputtest::Vibration> vibrations;
    std::array<RealSlot, XUSER_MAX_COUNT> realSlots;
};

Pads& State() {
    static Pads pads;
    return pads;
}

// True when any slot already has this joystick instance open.
bool InUse(const Pads& pads, SDL_JoystickID instance) {
    for (const RealSlot& slot : pads.realSlots)
        if (slot.controller && slot.instance == instance) return true;
    return false;
}

bool Holds(const RealSlot& slot) {
    // A slot whose controller was unplugged still holds the pointer, so attachment is checked as
    // well.
    return slot.controller && SDL_GameControllerGetAttached(slot.controller);
}

// Slots take the game controllers in SDL's device order; a controller that is free goes to the lowest
// slot without one, as on the platform, whichever slot asks first: a pad unplugged and plugged in
// again comes back to its player.
SDL_GameController* ControllerOf(Pads& pads, DWORD user) {
    RealSlot& slot = pads.realSlots[user];
    if (Holds(slot)) return slot.controller;
    // An unplugged controller is closed and the slot is cleared, including its packet and last
    // reading.
    if (slot.controller) {
        SDL_GameControllerClose(slot.controller);
        slot = RealSlot{};
    }
    // Until SDL's game controller subsystem is up, every slot reads as disconnected.
    if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER)) return nullptr;
    // A slot binds only when every lower slot already holds a controller. With slot 0 empty, slot
    // 1 gets nothing, so the lowest free slot always takes the next pad.
    for (DWORD lower = 0; lower < user; ++lower)
        if (!Holds(pads.realSlots[lower])) return nullptr;
    for (int device = 0; device < SDL_NumJoysticks(); ++device) {
        if (!SDL_IsGameController(device)) continue;
        const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(device);
        // Skips devices bound to another slot; a device that fails to open is passed over for the
        // next one.
        if (InUse(pads, instance)) continue;
        if (SDL_GameController* controller = SDL_GameControllerOpen(device)) {
            slot.controller = controller;
            slot.instance = instance;
            return controller;
        }
    }
    return nullptr;
}

// The platform's Y axes point up, SDL's down.
SHORT InvertAxis(Sint16 value) {
    // Negating -32768 does not fit in a SHORT, so it becomes 32767; every other value is simply
    // negated.
    return value == -32768 ? SHORT{32767} : static_cast<SHORT>(-value);
}

BYTE TriggerByte(Sint16 value) {
    if (value <= 0) return 0;
    // Scales to 0..255, rounding to nearest: 16384 gives 128, 32767 gives 255, and 0 or less gives
    // 0.
    return static_cast<BYTE>((value * 255 + 16383) / 32767);
}

XINPUT_GAMEPAD ReadController(SDL_GameController* c) {
    struct ButtonBit {
        SDL_GameControllerButton button;
        WORD bit;
    };
    static constexpr ButtonBit kButtons[] = {
        {SDL_CONTROLLER_BUTTON_DPAD_UP, XINPUT_GAMEPAD_DPAD_UP},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, XINPUT_GAMEPAD_DPAD_DOWN},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, XINPUT_GAMEPAD_DPAD_LEFT},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, XINPUT_GAMEPAD_DPAD_RIGHT},
        {SDL_CONTROLLER_BUTTON_START, XINPUT_GAMEPAD_START},
        {SDL_CONTROLLER_BUTTON_BACK, XINPUT_GAMEPAD_BACK},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, XINPUT_GAMEPAD_LEFT_THUMB},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, XINPUT_GAMEPAD_RIGHT_THUMB},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, XINPUT_GAMEPAD_LEFT_SHOULDER},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, XINPUT_GAMEPAD_RIGHT_SHOULDER},
        {SDL_CONTROLLER_BUTTON_A, XINPUT_GAMEPAD_A},
        {SDL_CONTROLLER_BUTTON_B, XINPUT_GAMEPAD_B},
        {SDL_CONTROLLER_BUTTON_X, XINPUT_GAMEPAD_X},
        {SDL_CONTROLLER_BUTTON_Y, XINPUT_GAMEPAD_Y},
    };
    // SDL buttons missing from the table, such as the guide button, never set a bit.
    XINPUT_GAMEPAD pad{};
    for (const ButtonBit& b : kButtons)
        if (SDL_GameControllerGetButton(c, b.button)) pad.wButtons = static_cast<WORD>(pad.wButtons | b.bit);
    pad.bLeftTrigger = TriggerByte(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    pad.bRightTrigger = TriggerByte(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    pad.sThumbLX = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
    pad.sThumbLY = InvertAxis(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY));
    pad.sThumbRX = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX);
    pad.sThumbRY = InvertAxis(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTY));
    return pad;
}

bool SamePad(const XINPUT_GAMEPAD& a, const XINPUT_GAMEPAD& b) {
    return a.wButtons == b.wButtons && a.bLeftTrigger == b.bLeftTrigger &&
           a.bRightTrigger == b.bRightTrigger && a.sThumbLX == b.sThumbLX && a.sThumbLY == b.sThumbLY &&
           a.sThumbRX == b.sThumbRX && a.sThumbRY == b.sThumbRY;
}

} // namespace

DWORD WINAPI XInputGetState(DWORD userIndex, XINPUT_STATE* state) {
    if (userIndex >= XUSER_MAX_COUNT || !state) return ERROR_BAD_ARGUMENTS;
    Pads& pads = State();
    std::lock_guard<std::mutex> lock(pads.mutex);
    if (pads.fake) {
        FakeSlot& slot = pads.fakeSlots[userIndex];
        ++slot.getStateCalls;
        // getStateCalls is counted before the connection check, so polls of an empty slot count
        // too.
        if (!slot.connected) return ERROR_DEVICE_NOT_CONNECTED;
        *state = XINPUT_STATE{slot.packet, slot.pad};
        return ERROR_SUCCESS;
    }
    SDL_GameController* controller = ControllerOf(pads, userIndex);
    if (!controller) return ERROR_DEVICE_NOT_CONNECTED;
    RealSlot& slot = pads.realSlots[userIndex];
    const XINPUT_GAMEPAD pad = ReadController(controller);
    // packet advances only when some field differs from the last reading. A newly bound slot
    // starts from a zeroed last reading, so a pad that reads all zeros keeps packet 0.
    if (!SamePad(pad, slot.last)) ++slot.packet;
    slot.last = pad;
    *state = XINPUT_STATE{slot.packet, pad};
    return ERROR_SUCCESS;
}

DWORD WINAPI XInputSetState(DWORD userIndex, XINPUT_VIBRATION* vibration) {
    if (userIndex >= XUSER_MAX_COUNT || !vibration) return ERROR_BAD_ARGUMENTS;
    Pads& pads = State();
    std::lock_guard<std::mutex> lock(pads.mutex);
    if (pads.fake) {
        if (!pads.fakeSlots[userIndex].connected) return ERROR_DEVICE_NOT_CONNECTED;
        // In fake mode a vibration is recorded, not played.
        pads.vibrations.push_back({userIndex, vibration->wLeftMotorSpeed, vibration->wRightMotorSpeed});
        return ERROR_SUCCESS;
    }
    SDL_GameController* controller = ControllerOf(pads, userIndex);
    if (!controller) return ERROR_DEVICE_NOT_CONNECTED;
    // The platform's speeds hold until changed; SDL wants a duration, so ask for its longest.
    SDL_GameControllerRumble(controller, vibration->wLeftMotorSpeed, vibration->wRightMotorSpeed, 0xFFFF);
    return ERROR_SUCCESS;
}

namespace xinputtest {

// Switches to fake pads with every slot disconnected and the vibration log empty. Real slots keep
// their open controllers.
void UseFakePads() {
    Pads& pads = State();
    std::lock_guard<std::mutex> lock(pads.mutex);
    pads.fake = true;
    pads.fakeSlots = {};
    pads.vibrations.clear();
}

// Returns to SDL controllers and also clears the fake slots and the vibration log.
void UseRealPads() {
    Pads& pads = State();
    std::lock_guard<std::mutex> lock(pads.mutex);
    pads.fake = false;
    pads.fakeSlots = {};
    pads.vibrations.clear();
}

void SetPad(DWORD userIndex, const XINPUT_GAMEPAD& pad) {
    if (userIndex >= XUSER_MAX_COUNT) return;
    Pads& pads = State();
    std::lock_guard<std::mutex> lock(pads.mutex);
    FakeSlot& slot = pads.fakeSlots[userIndex];
    // Reconnecting advances packet even when the pad is unchanged, and so does any change. Setting
    // the same pad again while it is connected does not.
    if (!slot.connected || !SamePad(slot.pad, pad)) ++slot.packet;
    slot.connected = true;
    slot.pad = pad;
}

void DisconnectPad(DWORD userIndex) {
    if (userIndex >= XUSER_MAX_COUNT) return;
    Pads& pads = State();
    std::lock_guard<std::mutex> lock(pads.mutex);
    // Keeps pad and packet, so the next SetPad always counts as new.
    pads.fakeSlots[userIndex].connected = false;
}

std::vector<Vibration> TakeVibrations() {
    Pads& pads = State();
    std::lock_guard<std::mutex> lock(pads.mutex);
    std::vector<Vibration> out;
    // The swap hands over the log and leaves it empty for the next test step.
    out.swap(pads.vibrations);
    return out;
}

int GetStateCalls(DWORD userIndex) {
    if (userIndex >= XUSER_MAX_COUNT) return 0;
    Pads& pads = State();
    std::lock_guard<std::mutex> lock(pads.mutex);
    // An out-of-range index reads as 0 calls.
    return pads.fakeSlots[userIndex].getStateCalls;
}

} // namespace xinputtest
