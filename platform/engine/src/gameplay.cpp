// The engine's gameplay: players' controls and the level's rules (pickups, escape pods, drowning).
#include "Components.h"
#include "Engine.h"
#include "GameState.h"
#include "Messages.h"
#include "ObjectFactory.h"
#include "RoomHandler.h"

#include <algorithm>
#include <cmath>

using namespace Vectormath::Aos;

namespace {

// Null when the object lacks that component or it has expired. The cast relies on the type tag
// matching T.
template <class T> std::shared_ptr<T> ComponentOf(const Object& object, ComponentType type) {
    return std::static_pointer_cast<T>(object.GetComponent(type).lock());
}

bool Playing() {
    return GameState::GetState() == GameState::PLAYING;
}

// Yaw 0 looks down -z, as a Camera does by default; positive yaw turns left.
Vector3 Forward(float yaw) {
    // At yaw 0 this gives (0,0,-1); at yaw π/2 it gives (-1,0,0), which is to the left.
    return Vector3(-std::sin(yaw), 0.0f, -std::cos(yaw));
}
Vector3 Right(float yaw) {
    // Perpendicular to Forward on the ground plane: at yaw 0 this gives (1,0,0); at yaw π/2 it
    // gives (0,0,-1).
    return Vector3(std::cos(yaw), 0.0f, -std::sin(yaw));
}

float StickAxis(std::int16_t value) {
    // 32767 maps to 1.0. -32768 would give about -1.00003, so the lower end is clamped to -1.
    return std::max(-1.0f, static_cast<float>(value) / 32767.0f);
}

// Boxes that only touch at a face still count as overlapping, because the test uses strict
// less-than.
bool Overlap(const Collider& a, const Collider& b) {
    const Vector3 aMin = a.GetAabbMin(), aMax = a.GetAabbMax();
    const Vector3 bMin = b.GetAabbMin(), bMax = b.GetAabbMax();
    for (int i = 0; i < 3; ++i)
        if (aMax[i] < bMin[i] || bMax[i] < aMin[i]) return false;
    return true;
}

} // namespace

bool Controller::isFullscreened = false;

Controller::Controller() : Component(ComponentType::Controller) {}

// Releases are handled even outside play, so a trigger or button let go during a pause does not
// stay held.
void Controller::HandleMessage(const std::shared_ptr<Message>& message) {
    if (!message) return;
    const bool playing = Playing();
    switch (message->GetMessageType()) {
    case MessageType::ButtonTrigger:
    case MessageType::ButtonPress:
    case MessageType::ButtonRelease:
        // All three button kinds share one handler, which tells them apart by message type.
        HandleButton(message->GetMessageType(), static_cast<const ButtonMessage&>(*message).GetAction());
        break;
    case MessageType::LeftTriggerTrigger:
        if (playing) mTriggerSprint = true;
        break;
    case MessageType::LeftTriggerRelease:
        mTriggerSprint = false;
        break;
    case MessageType::RightTriggerTrigger:
        if (playing) FireFlare();
        break;
    case MessageType::LeftStick: {
        // Outside play the stick counts as let go.
        const auto& stick = static_cast<const StickMessage&>(*message);
        mStickX = playing ? StickAxis(stick.GetX()) : 0.0f;
        mStickY = playing ? StickAxis(stick.GetY()) : 0.0f;
        break;
    }
    case MessageType::RightStick:
        mTurnRate = playing ? StickAxis(static_cast<const StickMessage&>(*message).GetX()) : 0.0f;
        break;
    case MessageType::MouseLook:
        // Mouse X is subtracted: moving the mouse right lowers yaw, which turns the view right.
        if (playing) mYaw -= static_cast<const MouseLookMessage&>(*message).GetX() * kMouseTurn;
        break;
    default:
        break;
    }
}

void Controller::HandleButton(MessageType type, const std::string& action) {
    // Actions that are not movement keep bit 0, so they leave mHeld unchanged but can still fire
    // on a trigger below.
    unsigned bit = 0;
    if (action == "Left")
        bit = HELD_LEFT;
    else if (action == "Right")
        bit = HELD_RIGHT;
    else if (action == "Up")
        bit = HELD_UP;
    else if (action == "Down")
        bit = HELD_DOWN;
    else if (action == "Sprint")
        bit = HELD_SPRINT;
    // Release clears the bit in any game state, so a key released while paused does not come back
    // held.
    if (type == MessageType::ButtonRelease) {
        mHeld &= ~bit;
        return;
    }
    if (!Playing()) return;
    mHeld |= bit;
    // Shoot and InstantWin act only on the trigger, not on the repeated press messages.
    if (type != MessageType::ButtonTrigger) return;
    if (action == "Shoot")
        FireFlare();
    else if (action == "InstantWin")
        Engine::RelayMessage(std::make_shared<Message>(L"Controller", MessageType::GiveItems));
}

void Controller::FireFlare() {
    auto parent = GetParent().lock();
    if (!parent) return;
    auto stats = ComponentOf<PlayerStats>(*parent, ComponentType::PlayerStats);
    auto transform = ComponentOf<Transform>(*parent, ComponentType::Transform);
    auto playerBody = ComponentOf<RigidBody>(*parent, ComponentType::RigidBody);
    // The dead and the escaped (whose body the pod holds static) are out of the round.
    if (!stats || !transform || stats->perished || (playerBody && playerBody->IsStatic())) return;
    // For example, with a recharge time of 2 and 1.5 seconds elapsed, no flare fires. The timer is
    // reset only when one does.
    if (stats->GetTimeSinceFlareRecharge() < stats->flareRechargeTime) return;
    stats->SetTimeSinceFlareRecharge(0.0f);

    auto flare = Engine::mFactory->CreateGenericObject().lock();
    flare->SetName(parent->GetName() + "Flare");
    auto flareTransform = std::make_shared<Transform>();
    // The flare spawns 0.8 units ahead of the player along the current yaw, so it starts clear of
    // the player's own collider.
    flareTransform->SetWorldPosition(transform->GetPosition() + Forward(mYaw) * 0.8f);
    flareTransform->SetScale(Vector3(0.2f));
    auto body = std::make_shared<RigidBody>();
    body->useGravity = false;
    body->mass = 0.1f;
    body->velocity = Forward(mYaw) * kFlareSpeed;
    auto collider = std::make_shared<Collider>();
    collider->SetRadius(0.2f);
    collider->SetGhost(true);
    auto light = std::make_shared<Light>();
    light->SetRange(6.0f);
    auto renderable = std::make_shared<Renderable>();
    renderable->SetModel("splashcube");
    renderable->SetShader("textureshader");
    renderable->AddTexture(parent->GetName() + "_Flare.png");
    // Every component is added before the group message is sent, because that message refers to
    // the flare by its id.
    for (std::shared_ptr<Component> component :
         std::initializer_list<std::shared_ptr<Component>>{flareTransform, body, collider, light, renderable})
        flare->AddComponent(component);
    // The player's own projectile group: flares pass through other flares, never through players.
    auto group = std::make_shared<PhysicsMessage>(L"Controller", PHYSICS_SET_OBJECT_GROUP, flare->GetID(),
                                                  Vector3(0.0f));
    group->SetGroupName(parent->GetName() + "projectile");
    Engine::ImmediateMessage(group);
    // Only a weak pointer is kept; the factory owns the flare, and Update drops entries whose
    // flare is gone.
    mFlares.push_back(Flare{flare, 0.0f});
}

// Lists only flares still alive, in firing order.
std::vector<std::uint32_t> Controller::GetFlares() const {
    std::vector<std::uint32_t> ids;
    for (const Flare& flare : mFlares)
        if (auto object = flare.object.lock()) ids.push_back(object->GetID());
    return ids;
}

void Controller::Update(float dt) {
    // Each flare that reaches kFlareLifetime is destroyed. Destroy ignores one already being
    // destroyed, so repeated calls are harmless.
    for (Flare& flare : mFlares) {
        flare.age += dt;
        if (flare.age >= kFlareLifetime) Engine::mFactory->Destroy(flare.object);
    }
    // This also drops flares destroyed elsewhere, such as a pickup or level clear, not just the
    // ones timed out above.
    std::erase_if(mFlares, [](const Flare& flare) {
        auto object = flare.object.lock();
        return !object || object->IsBeingDestroyed();
    });

    auto parent = GetParent().lock();
    if (!parent) return;
    auto transform = ComponentOf<Transform>(*parent, ComponentType::Transform);
    auto body = ComponentOf<RigidBody>(*parent, ComponentType::RigidBody);
    auto stats = ComponentOf<PlayerStats>(*parent, ComponentType::PlayerStats);
    // The recharge timer is capped at the recharge time, so it cannot grow without bound while the
    // player waits.
    if (stats)
        stats->SetTimeSinceFlareRecharge(
            std::min(stats->GetTimeSinceFlareRecharge() + dt, stats->flareRechargeTime));
    // Static bodies (escaped players) neither turn nor move, but their flares keep ageing above.
    if (body && body->IsStatic()) return;
    if (stats && stats->perished) {
        // Its body is a ghost without gravity: whatever speed it had would carry it (and its view)
        // through the floor or the walls for the rest of the round.
        if (body) body->velocity = Vector3(0.0f);
        return;
    }

    // Positive right-stick X lowers yaw, which turns right, since positive yaw turns left.
    mYaw -= mTurnRate * kStickTurnRate * dt;
    if (transform) {
        const Vector3 rotation = transform->GetRotation();
        transform->SetRotation(Vector3(rotation.getX(), mYaw, rotation.getZ()));
    }

    // The stick and keys add up. For example, a half-right stick plus the Right key gives x = 1.5,
    // which is normalised to 1. Diagonal keys give (1,1), which becomes about (0.707, 0.707).
    // Totals below 1 are kept, so a partly pushed stick walks slower.
    float x = mStickX + ((mHeld & HELD_RIGHT) ? 1.0f : 0.0f) - ((mHeld & HELD_LEFT) ? 1.0f : 0.0f);
    float y = mStickY + ((mHeld & HELD_UP) ? 1.0f : 0.0f) - ((mHeld & HELD_DOWN) ? 1.0f : 0.0f);
    const float amount = std::sqrt(x * x + y * y);
    if (amount > 1.0f) {
        x /= amount;
        y /= amount;
    }
    const bool moving = amount > 0.0f;
    bool sprinting = false;
    if (stats) {
        // Sprinting needs movement, a sprint input and some sprint left. The level drains while
        // sprinting and recovers otherwise, always clamped to 0..1.
        sprinting = moving && ((mHeld & HELD_SPRINT) || mTriggerSprint) && stats->GetSprintLevel() > 0.0f;
        const float change = sprinting ? -kSprintDrainPerSecond * dt : kSprintRecoveryPerSecond * dt;
        stats->SetSprintLevel(std::clamp(stats->GetSprintLevel() + change, 0.0f, 1.0f));
    }
    if (!body) return;
    // The controls set the horizontal speed outright; gravity keeps the vertical one.
    const Vector3 velocity = (Forward(mYaw) * y + Right(mYaw) * x) * (sprinting ? kSprintSpeed : kWalkSpeed);
    // Only X and Z are written; Y is left to gravity.
    body->velocity.setX(velocity.getX());
    body->velocity.setZ(velocity.getZ());
}

// The listener registered here must be unregistered with the same callable in the destructor, or a
// collision could reach a destroyed ruleset.
LevelRuleset::LevelRuleset() : Component(ComponentType::LevelRuleset) {
    Engine::RegisterListener(MessageType::Collision, Callable(this, &LevelRuleset::HandleCollision));
}

LevelRuleset::~LevelRuleset() {
    Engine::UnregisterListener(MessageType::Collision, Callable(this, &LevelRuleset::HandleCollision));
}

void LevelRuleset::Update(float dt) {
    // Collisions are ignored until the first Update has run.
    mActive = true;
    std::vector<std::shared_ptr<Object>> players;
    // Iterates a copy of the object map, so flares destroyed by Controller::Update do not disturb
    // the loop. Each player's controller is driven here, and only objects with both PlayerStats
    // and a Controller count as players.
    for (const auto& [id, object] : Engine::mFactory->GetObjects()) {
        if (object->GetComponent(ComponentType::PlayerStats).expired()) continue;
        if (auto controller = ComponentOf<Controller>(*object, ComponentType::Controller)) {
            controller->Update(dt);
            players.push_back(object);
        }
    }
    // Everyone inside a flooded room drowns, whether they walked in or the water came to them.
    for (const auto& [room, objectId] : RoomHandler::GetRooms()) {
        if (!RoomHandler::IsRoomFlooded(room)) continue;
        auto roomObject = Engine::mFactory->GetObjectWithID(objectId).lock();
        if (!roomObject) continue;
        auto water = ComponentOf<Collider>(*roomObject, ComponentType::Collider);
        if (!water) continue;
        for (const auto& player : players) {
            auto body = ComponentOf<Collider>(*player, ComponentType::Collider);
            if (body && !IsFinished(*player) && Overlap(*water, *body)) Drown(player);
        }
    }
}

void LevelRuleset::HandleCollision(const std::shared_ptr<Message>& message) {
    const auto& collision = static_cast<const CollisionMessage&>(*message);
    // Only the start of a contact counts, so a lasting contact awards a pickup once.
    if (!mActive || !Playing() || collision.GetType() != COLLISION_STARTED) return;
    // A destroyed Arbiter may still be held until the flow replaces it; its round is over.
    auto arbiter = GetParent().lock();
    if (!arbiter || arbiter->IsBeingDestroyed()) return;
    auto first = Engine::mFactory->GetObjectWithID(collision.GetFirstID()).lock();
    auto second = Engine::mFactory->GetObjectWithID(collision.GetSecondID()).lock();
    if (!first || !second) return;
    // Checked both ways because either side of the pair may be the player.
    Touch(first, second);
    Touch(second, first);
}

bool LevelRuleset::IsFinished(const Object& player) const {
    auto stats = ComponentOf<PlayerStats>(player, ComponentType::PlayerStats);
    // Covers both the drowned (perished) and the escaped, who are recorded only in mFinished.
    return (stats && stats->perished) ||
           std::find(mFinished.begin(), mFinished.end(), player.GetID()) != mFinished.end();
}

void LevelRuleset::Touch(const std::shared_ptr<Object>& player, const std::shared_ptr<Object>& other) {
    auto stats = ComponentOf<PlayerStats>(*player, ComponentType::PlayerStats);
    // A pickup already being destroyed is skipped, so two players touching it in the same step
    // cannot both take it.
    if (!stats || IsFinished(*player) || other->IsBeingDestroyed()) return;
    // Checked in this order: pickup, escape pod, then room. An object with several of these acts
    // only as the first one found.
    if (auto pickup = ComponentOf<PickupComponent>(*other, ComponentType::PickupComponent)) {
        // Anything but a power cell is a keycard, as the game rules count them.
        const bool powerCell = pickup->GetPickupType() == "PowerCell";
        if (powerCell)
            stats->AddPowerCell();
        else
            stats->AddKeyCard();
        Engine::RelayMessage(std::make_shared<GameEventMessage>(
            L"LevelRuleset", powerCell ? kPowerCellEvent : kKeyCardEvent, player->GetID()));
        // Taken: a second touch, by anyone, finds nothing.
        Engine::mFactory->Destroy(other->GetID());
    } else if (!other->GetComponent(ComponentType::EscapePod).expired()) {
        // Escape needs at least one keycard and at least one power cell.
        if (stats->GetKeyCards() > 0 && stats->GetPowerCells() > 0) Escape(player);
    } else if (auto room = ComponentOf<RoomComponent>(*other, ComponentType::RoomComponent)) {
        if (RoomHandler::IsRoomFlooded(room->GetRoomID())) Drown(player);
    }
}

void LevelRuleset::Drown(const std::shared_ptr<Object>& player) {
    // Setting perished makes Controller::Update stop the body and blocks FireFlare.
    if (auto stats = ComponentOf<PlayerStats>(*player, ComponentType::PlayerStats)) stats->perished = true;
    mFinished.push_back(player->GetID());
    Engine::RelayMessage(std::make_shared<GameEventMessage>(L"LevelRuleset", kDeathEvent, player->GetID()));
}

void LevelRuleset::Escape(const std::shared_ptr<Object>& player) {
    // Escape does not set perished; the player is only recorded as finished and announced.
    mFinished.push_back(player->GetID());
    Engine::RelayMessage(std::make_shared<GameEventMessage>(L"LevelRuleset", kEscapeEvent, player->GetID()));
}

EscapePod::EscapePod() : Component(ComponentType::EscapePod) {}
