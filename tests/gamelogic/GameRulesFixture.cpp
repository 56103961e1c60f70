/*
 * Helpers for the game-rules tests. Describe turns recorded engine messages into short strings
 * that tests compare against expected lists. GameRulesTest::Start creates the logic, physics and
 * recorder members that tests then read. WritePlayingWorld writes a level and player archetypes
 * through WriteLevel and WriteArchetype, and MakePlayerObject builds a bare player object through
 * the engine's factory.
 */
#include "GameRulesFixture.h"

#include "EngineTestControl.h"

#include <sstream>

#include "TorvikPaths.h"

namespace gamelogic_test {

// Gives the numeric message type, a colon, then the fields that tell messages of that type apart,
// separated by commas. A sound event ID comes out in uppercase hex, so 0x1A2B appears as 1A2B
// after the colon. Types not listed give only the number and the colon.
std::string Describe(const Message& message) {
    std::ostringstream out;
    out << static_cast<int>(message.GetMessageType()) << ":";
    switch (message.GetMessageType()) {
    case MessageType::Pause:
        out << static_cast<const PauseMessage&>(message).GetType() << ","
            << static_cast<const PauseMessage&>(message).GetObjectID();
        break;
    case MessageType::ShowMenu:
        out << static_cast<const ShowMenuMessage&>(message).GetType() << ","
            << static_cast<const ShowMenuMessage&>(message).IsVisible();
        break;
    case MessageType::PostSoundEvent:
        out << std::hex << std::uppercase << static_cast<const PostSoundEventMessage&>(message).GetEventID();
        break;
    case MessageType::DisplayCursor:
        out << static_cast<const DisplayCursorMessage&>(message).GetDisplayCursor();
        break;
    case MessageType::ChangePlayerMode:
        out << static_cast<const ChangePlayerMode&>(message).GetPlayerMode();
        break;
    case MessageType::RegisterCamera:
        out << static_cast<const RegisterCameraMessage&>(message).GetPlayerNumber();
        break;
    case MessageType::ViewportRequest:
        out << static_cast<const ViewportRequestMessage&>(message).GetPlayerNumber();
        break;
    case MessageType::LoadResource:
        out << static_cast<const LoadResourceMessage&>(message).GetType() << ","
            << static_cast<const LoadResourceMessage&>(message).GetName();
        break;
    default:
        break;
    }
    return out.str();
}

// Describes each message in order; every element must be non-null, because each one is
// dereferenced.
std::vector<std::string> Describe(const std::vector<std::shared_ptr<Message>>& messages) {
    std::vector<std::string> lines;
    for (const auto& message : messages)
        lines.push_back(Describe(*message));
    return lines;
}

void GameRulesTest::Start(std::vector<MessageType> recorded) {
    logic = new GameLogic(L"GameLogic");
    physics = new PhysicsSystem(L"Physics");
    Engine::AddSystem(logic);
    Engine::AddSystem(physics);
    // Built before Engine::Initialize, so the recorder already exists while initialization runs.
    recorder = std::make_unique<MessageRecorder>(std::move(recorded));
    Engine::Initialize();
}

void GameRulesTest::UseGameResources() {
    EngineTest::SetResourceRoot(TORVIK_RESOURCES_DIR);
}

void GameRulesTest::WritePlayingWorld(bool cameras) {
    std::string objects;
    for (int n = 1; n <= 4; ++n) {
        if (!objects.empty()) objects += ",";
        // Four spawners, P1Spawn to P4Spawn, at x = 10n, y = 1, z = 0. For n = 2 the entry is
        // {"name": "P2Spawn", ... "position": [20, 1, 0]}, and a comma goes before every entry but
        // the first.
        objects += R"({"name": "P)" + std::to_string(n) +
                   R"(Spawn", "components": {"Transform": {"position": [)" + std::to_string(10 * n) +
                   R"(, 1, 0]}, "Spawner": {}}})";
    }
    WriteLevel("Full_Level_Test", R"({"objects": [)" + objects + "]}");
    for (int n = 1; n <= 4; ++n) {
        // With cameras set, a Camera component is inserted between PlayerStats and Controller;
        // otherwise the archetype has none. Gravity is off in every player archetype.
        const std::string camera = cameras ? R"(, "Camera": {})" : "";
        WriteArchetype(
            "Player" + std::to_string(n),
            R"({"components": {"Transform": {}, "RigidBody": {"useGravity": false}, "Collider": {},)"
            R"( "Renderable": {"model": "splashcube"}, "PlayerStats": {})" +
                camera + R"(, "Controller": {}}})");
    }
    WriteArchetype("Arbiter", R"({"components": {"LevelRuleset": {}}})");
}

// Gives an object with a Transform, a Controller and, when camera is set, a Camera, but no
// physics, model or stats components.
std::shared_ptr<Object> GameRulesTest::MakePlayerObject(const std::string& name, bool camera) {
    auto object = Engine::mFactory->CreateGenericObject().lock();
    object->SetName(name);
    object->AddComponent(std::make_shared<Transform>());
    if (camera) object->AddComponent(std::make_shared<Camera>());
    object->AddComponent(std::make_shared<Controller>());
    return object;
}

} // namespace gamelogic_test
