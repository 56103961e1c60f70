/*
 * Runs the game's flow as an engine system, on top of GameLevel and the engine's GameState.
 * Initialize must come first: it builds the rooms, the level, the message handler and the viewport
 * records, registers the collision groups and loads the first splash. Update then drives the level
 * each frame outside the idle and paused states, asks for missing viewports, draws the flood
 * warnings, floods rooms and pauses onto the results when a round ends. Players and spawners are
 * matched by the shared "PlayerN" names in the level's GameObjectManager. Behaviours such as the
 * pause behaviour live in mBehaviors and are swept every frame, even while paused.
 */
#include "GameLogic.h"

#include "ComponentAccessors.h"
#include "Engine.h"
#include "FloodWarning.h"
#include "GameLogicMessageHandler.h"
#include "GameState.h"
#include "Messages.h"
#include "ObjectFactory.h"
#include "RoomHandler.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Sound event ids that TogglePause posts. When the round is over, the round-over id replaces the
// pause id.
constexpr std::uint32_t kPauseSound = 0xE6517101;
constexpr std::uint32_t kRoundOverSound = 0xF64FB20D;
constexpr std::uint32_t kResumeSound = 0xDB54B788;

// Gives the same "PlayerN" names that GameLevel gives its players and that the collision groups
// use. Any int fits in the 32 bytes.
std::string PlayerName(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "Player%d", n);
    return name;
}

} // namespace

// GameLevel treats this state as the first splash: StartStage posts the splash music, and Update
// moves to TEAM_SPLASH once the stage time is up.
GameLogic::GameLogic(const std::wstring& name) : System(name) {
    GameState::SetState(GameState::FIRST_SPLASH);
}

// Resets the level and then the handler explicitly, so this order holds whatever order the members
// are declared in.
GameLogic::~GameLogic() {
    mLevel.reset();
    mHandler.reset();
}

// The handler is bound to this object. The collision groups are registered before any level loads.
// The splash level loads with zero players, so no player is spawned before the playing transition.
void GameLogic::Initialize() {
    RoomHandler::InitializeRooms();
    mLevel = std::make_unique<GameLevel>();
    mHandler = std::make_unique<GameLogicMessageHandler>(*this);
    mViewports = std::make_unique<std::array<ViewportRecord, kViewports>>();
    SetupCollisionGroups();
    mLevel->LoadLevel("VM_SPLASH", 0);
    mLevel->StartStage(0.0f, GameLevel::kFirstSplashSeconds);
}

void GameLogic::Update(float dt) {
    BeginFloodWarningFrame();
    const int state = GameState::GetState();
    // Idle and paused freeze the flow, but the behaviour sweep below still runs, so a pause
    // behaviour keeps updating while the game is paused.
    if (mLevel && state != GameState::IDLE && state != GameState::PAUSED) {
        mLevel->Update(dt);
        // Runs after the level update, so players spawned this frame already count in
        // GetPlayersInPlay.
        RequestViewports();
        // Shown every frame while the flow runs, whether or not a room is about to flood.
        for (int n = 1; n <= mLevel->GetPlayersInPlay(); ++n) {
            // GetViewport gives null for numbers above kViewports, so extra players draw no
            // warning.
            if (const ViewportRecord* viewport = GetViewport(static_cast<unsigned>(n)))
                DrawFloodWarning(viewport->width, viewport->topX, viewport->topY, kFloodWarningText);
        }
        // The state is read again here because mLevel->Update may have changed it, for example
        // from OBJECTIVES to PLAYING. The time since the last flood only grows while playing and
        // while no room floods.
        if (RoomHandler::IsTimeToFlood()) RoomHandler::FloodRoom();
        if (!RoomHandler::IsARoomFlooding() && GameState::GetState() == GameState::PLAYING)
            RoomHandler::UpdateTimeSinceLastFlood(dt);
        // The results menu is shown at once, then TogglePause pauses. Because the round is over,
        // the round-over sound plays and no pause menu is shown. While paused, this block is not
        // reached again.
        if (mLevel->IsRoundOver()) {
            Engine::ImmediateMessage(std::make_shared<ShowMenuMessage>(mName, MENU_RESULTS, true));
            TogglePause(0);
        }
    }
    SweepExpiredComponents(dt);
}

// Drops the behaviours and the viewport records only. The level and the handler stay until
// destruction, and GetViewport returns null from here on.
int GameLogic::Release() {
    mBehaviors.clear();
    mViewports.reset();
    return 0;
}

// Player numbers are 1-based: player 1 maps to index 0. Zero, numbers above kViewports, or a call
// before Initialize give nullptr.
ViewportRecord* GameLogic::GetViewport(unsigned player) {
    if (!mViewports || player < 1 || player > kViewports) return nullptr;
    return &(*mViewports)[player - 1];
}

// Saves the state being left, so Unpause returns to it. TogglePause calls this only when the state
// is not PAUSED.
void GameLogic::Pause(std::uint32_t objectId) {
    mSavedState = GameState::GetState();
    GameState::SetState(GameState::PAUSED);
    Engine::RelayMessage(std::make_shared<PauseMessage>(mName, PAUSE_GAME, objectId));
}

// Besides restoring the saved state, it asks for every menu to be hidden.
void GameLogic::Unpause(std::uint32_t objectId) {
    GameState::SetState(mSavedState);
    Engine::RelayMessage(std::make_shared<PauseMessage>(mName, UNPAUSE_GAME, objectId));
    Engine::RelayMessage(std::make_shared<ShowMenuMessage>(L"Graphics", MENU_ALL, false));
}

void GameLogic::TogglePause(std::uint32_t objectId) {
    // Read before Pause changes the state, so the sound and the menu choice depend on the round as
    // it stood.
    const bool roundOver = mLevel && mLevel->IsRoundOver();
    if (GameState::GetState() != GameState::PAUSED) {
        Pause(objectId);
        Engine::RelayMessage(
            std::make_shared<PostSoundEventMessage>(mName, roundOver ? kRoundOverSound : kPauseSound));
        // Only a weak handle is kept. If the object is gone by the time of unpausing, the destroy
        // step below is skipped.
        mPauseObject = Engine::mFactory->CreateGenericObject();
        if (auto pauseObject = mPauseObject.lock()) AddPauseBehavior(pauseObject->GetID());
        if (!roundOver) Engine::RelayMessage(std::make_shared<ShowMenuMessage>(mName, MENU_PAUSE, true));
        Engine::RelayMessage(std::make_shared<DisplayCursorMessage>(mName, false));
    } else {
        Unpause(objectId);
        Engine::RelayMessage(std::make_shared<PostSoundEventMessage>(mName, kResumeSound));
        // The behaviour pass may already have destroyed it.
        if (auto pauseObject = mPauseObject.lock()) Engine::mFactory->Destroy(pauseObject->GetID());
        Engine::RelayMessage(std::make_shared<DisplayCursorMessage>(mName, false));
        Engine::RelayMessage(std::make_shared<ShowMenuMessage>(mName, MENU_PAUSE, false));
    }
}

// The component the factory creates is cast to BehaviorComponent without a check. It is attached
// to the object and also queued in mBehaviors, so SweepExpiredComponents drives it. If the object
// is missing or creation fails, nothing happens.
void GameLogic::AddPauseBehavior(std::uint32_t objectId) {
    auto object = Engine::mFactory->GetObjectWithID(objectId).lock();
    if (!object) return;
    auto behavior =
        std::static_pointer_cast<BehaviorComponent>(Engine::mFactory->CreateComponent(L"PauseBehavior"));
    if (!behavior) return;
    object->AddComponent(behavior);
    mBehaviors.push_back(behavior);
}

// Walks mBehaviors in list order. A blocking behaviour stops later entries of its group from
// updating this frame. For example, with A (group "x", blocking), B ("x") and C ("y"), A and C
// update and B waits. An expired behaviour is finished, removed, and its parent object is
// destroyed.
void GameLogic::SweepExpiredComponents(float dt) {
    std::vector<std::string> blocked;
    // Objects of expired entries are destroyed once the walk is over: a destruction comes back
    // through RemoveBehaviorsFor, which edits this list.
    std::vector<std::shared_ptr<Object>> expiredParents;
    bool skipUpdate = false;
    for (auto entry = mBehaviors.begin(); entry != mBehaviors.end();) {
        const std::shared_ptr<BehaviorComponent> behavior = *entry;
        const std::string group = behavior->GetGroupName();
        // A blocked entry is neither updated nor checked for expiry, and it clears the skip flag
        // for the entry after it.
        if (std::find(blocked.begin(), blocked.end(), group) != blocked.end()) {
            skipUpdate = false;
            ++entry;
            continue;
        }
        if (!skipUpdate) {
            behavior->Update(dt);
            if (behavior->GetTimeLeft() <= 0.0f) {
                behavior->Finish();
                if (auto parent = behavior->GetParent().lock()) expiredParents.push_back(parent);
                entry = mBehaviors.erase(entry);
                // The entry after an expired one only takes the blocking test this frame.
                skipUpdate = true;
                continue;
            }
        }
        skipUpdate = false;
        if (behavior->IsBlocking()) {
            blocked.push_back(group);
            // A blocking behaviour with an empty group name blocks everything: the walk ends here.
            if (group.empty()) break;
        }
        ++entry;
    }
    for (const auto& parent : expiredParents)
        Engine::mFactory->Destroy(parent->GetID());
}

// Matches on the object a behaviour acts on, not on its parent. Each match is finished and its own
// parent object is destroyed.
void GameLogic::RemoveBehaviorsFor(std::uint32_t objectId) {
    // Taken out of the list first: destroying an object comes back here re-entrantly.
    std::vector<std::shared_ptr<BehaviorComponent>> removed;
    for (auto entry = mBehaviors.begin(); entry != mBehaviors.end();) {
        if ((*entry)->GetActedOnObjectID() == objectId) {
            removed.push_back(*entry);
            entry = mBehaviors.erase(entry);
        } else {
            ++entry;
        }
    }
    for (const auto& behavior : removed) {
        behavior->Finish();
        if (auto parent = behavior->GetParent().lock()) Engine::mFactory->Destroy(parent->GetID());
    }
}

// Takes the manager's next player number. If it is 2, the controller's object is filed as
// "Player2", the counter becomes 3, and camera 2 and player mode 2 are announced, but only when
// the player has a camera. The player is then placed at the spawner of the same name.
void GameLogic::SetupPlayer(const std::weak_ptr<Component>& controller) {
    auto component = controller.lock();
    if (!component || !mLevel) return;
    GameObjectManager& objects = mLevel->GetObjectManager();
    const unsigned number = objects.GetNextPlayerNumber();
    const std::string name = PlayerName(static_cast<int>(number));
    objects.AddObject(name, component->GetParent());
    objects.SetNextPlayerNumber(number + 1);
    if (auto player = objects.FindObject(name).lock()) {
        if (auto camera = GetComponentOfType<Camera>(player, ComponentType::Camera).lock()) {
            Engine::RelayMessage(std::make_shared<RegisterCameraMessage>(mName, camera, number));
            Engine::RelayMessage(std::make_shared<ChangePlayerMode>(mName, static_cast<int>(number)));
        }
    }
    PlaceAtSpawner(objects, objects.FindObject(name));
}

// Only controller and spawner destructions are handled; any other component type is ignored.
void GameLogic::RemovePlayer(const std::weak_ptr<Component>& component, ComponentType type) {
    auto destroyed = component.lock();
    if (!destroyed) return;
    auto parent = destroyed->GetParent().lock();
    if (!parent) return;
    if (type == ComponentType::Controller)
        UnregisterPlayer(parent->GetID());
    else if (type == ComponentType::Spawner)
        UnregisterSpawner(parent->GetID());
}

// Looks for the player among Player1 to PlayerkViewports. A match resets the next number to 1, so
// the mode sent below becomes 0. The mode message is sent even when nothing matched, or when the
// manager holds no objects.
void GameLogic::UnregisterPlayer(std::uint32_t objectId) {
    if (!mLevel) return;
    GameObjectManager& objects = mLevel->GetObjectManager();
    if (objects.HasObjects()) {
        for (int n = 1; n <= kViewports; ++n) {
            const std::string name = PlayerName(n);
            auto player = objects.FindObject(name).lock();
            if (player && player->GetID() == objectId) {
                objects.SetNextPlayerNumber(1);
                objects.RemoveObjects(name);
                break;
            }
        }
    }
    Engine::RelayMessage(
        std::make_shared<ChangePlayerMode>(mName, static_cast<int>(objects.GetNextPlayerNumber()) - 1));
}

// The spawner search does not touch the player counter, so the mode sent is the current next
// number minus one.
void GameLogic::UnregisterSpawner(std::uint32_t objectId) {
    if (!mLevel) return;
    GameObjectManager& objects = mLevel->GetObjectManager();
    for (int n = 1; n <= kViewports; ++n) {
        const std::string name = PlayerName(n);
        auto spawner = objects.FindSpawner(name).lock();
        if (spawner && spawner->GetID() == objectId) {
            objects.RemoveSpawners(name);
            break;
        }
    }
    Engine::RelayMessage(
        std::make_shared<ChangePlayerMode>(mName, static_cast<int>(objects.GetNextPlayerNumber()) - 1));
}

// Asks again every frame for each player in play until that player's viewport record is marked
// received.
void GameLogic::RequestViewports() {
    for (int p = 1; p <= mLevel->GetPlayersInPlay(); ++p) {
        const ViewportRecord* viewport = GetViewport(static_cast<unsigned>(p));
        if (viewport && !viewport->received)
            Engine::RelayMessage(std::make_shared<ViewportRequestMessage>(mName, static_cast<unsigned>(p)));
    }
}

// Registers a group for each player and one for its projectiles. Then, for every ordered pair of
// player numbers, including a player with itself, it turns off player-to-player and
// projectile-to-projectile collisions. Player-to-projectile pairs are left as registered.
void GameLogic::SetupCollisionGroups() {
    static const std::string kProjectile = "projectile";
    for (int n = 1; n <= kViewports; ++n) {
        RegisterGroup(true, PlayerName(n));
        RegisterGroup(true, PlayerName(n) + kProjectile);
    }
    for (int a = 1; a <= kViewports; ++a) {
        for (int b = 1; b <= kViewports; ++b) {
            SetGroupsNotColliding(PlayerName(a), PlayerName(b));
            SetGroupsNotColliding(PlayerName(a) + kProjectile, PlayerName(b) + kProjectile);
        }
    }
}

// Sent through ImmediateMessage, as the pair settings are, so each group is issued before the
// pairs that name it.
void GameLogic::RegisterGroup(bool collides, const std::string& group) {
    auto message =
        std::make_shared<PhysicsMessage>(mName, PHYSICS_REGISTER_GROUP, 0, Vectormath::Aos::Vector3(0.0f));
    message->SetFlag(collides);
    message->SetGroupName(group);
    Engine::ImmediateMessage(message);
}

void GameLogic::SetGroupsNotColliding(const std::string& first, const std::string& second) {
    auto message =
        std::make_shared<PhysicsMessage>(mName, PHYSICS_SET_GROUP_PAIR, 0, Vectormath::Aos::Vector3(0.0f));
    message->SetFirstGroupName(first);
    message->SetSecondGroupName(second);
    message->SetFlag(false);
    Engine::ImmediateMessage(message);
}

// The position is copied into a new vector, and the message carries the literal sender "Game
// Logic".
void GameLogic::SetObjectPosition(const Transform& from, std::uint32_t objectId) {
    const Vectormath::Aos::Vector3& position = from.GetPosition();
    Engine::ImmediateMessage(std::make_shared<PhysicsMessage>(
        L"Game Logic", PHYSICS_SET_POSITION, objectId,
        Vectormath::Aos::Vector3(position.getX(), position.getY(), position.getZ())));
}

// Finds the spawner by the player's name. Nothing moves if the player, the spawner or the
// spawner's Transform is missing.
void GameLogic::PlaceAtSpawner(GameObjectManager& manager, const std::weak_ptr<Object>& player) {
    auto object = player.lock();
    if (!object) return;
    auto spawner = manager.FindSpawner(object->GetName()).lock();
    if (!spawner) return;
    auto transform = GetComponentOfType<Transform>(spawner).lock();
    if (!transform) return;
    SetObjectPosition(*transform, object->GetID());
}
