// Objects, components, their created/destroyed announcements, and level and archetype files.
#include "engine_fixture.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace Vectormath::Aos;

// A snapshot of one announcement, taken at the moment it is delivered: the component type the
// message names, whether its weak component and that component's parent could still be locked, the
// parent's name (empty when there is no parent), and whether the parent's slot for that type holds
// this very component.
struct Seen {
    ComponentType type;
    bool componentLocked;
    bool parentLocked;
    std::string parentName;
    bool parentHoldsIt; // the parent still lists this component
};

// Records every 21 and 22 as it is delivered.
class Announcements {
public:
    // Each instance registers its own member callbacks, so it records only announcements delivered
    // while it exists; one made after a Drain sees nothing that Drain already delivered.
    Announcements() {
        Engine::RegisterListener(MessageType::CreatedComponent, Callable(this, &Announcements::OnCreated));
        Engine::RegisterListener(MessageType::DestroyedComponent,
                                 Callable(this, &Announcements::OnDestroyed));
    }
    // Unregisters with Callables built from the same `this` and member functions as the
    // constructor, so a destroyed recorder is no longer called.
    ~Announcements() {
        Engine::UnregisterListener(MessageType::CreatedComponent, Callable(this, &Announcements::OnCreated));
        Engine::UnregisterListener(MessageType::DestroyedComponent,
                                   Callable(this, &Announcements::OnDestroyed));
    }
    void OnCreated(const std::shared_ptr<Message>& m) { created.push_back(Look(m)); }
    // The record is pushed before the optional hook runs. Announcements raised by nested destroys
    // inside the hook are therefore recorded after the one that triggered them.
    void OnDestroyed(const std::shared_ptr<Message>& m) {
        destroyed.push_back(Look(m));
        if (onDestroyed) onDestroyed(m);
    }
    std::vector<Seen> created, destroyed;
    // Optional extra work done on each destroyed announcement; the reentrancy test uses it to call
    // Destroy from inside delivery.
    std::function<void(const std::shared_ptr<Message>&)> onDestroyed;

private:
    // Assumes every message on these two types is a ComponentMessage. The parent is looked up only
    // when the component can still be locked, so an expired component gives false for all three
    // flags and an empty parent name.
    static Seen Look(const std::shared_ptr<Message>& m) {
        auto message = std::static_pointer_cast<ComponentMessage>(m);
        auto component = message->GetComponentPTR().lock();
        auto parent = component ? component->GetParent().lock() : nullptr;
        return Seen{message->GetComponentType(), component != nullptr, parent != nullptr,
                    parent ? parent->GetName() : "",
                    parent && parent->GetComponent(message->GetComponentType()).lock() == component};
    }
};

class FactoryTest : public EngineTestBase {
protected:
    // Bound at fixture construction. The base EngineTestBase is constructed before this member, so
    // Engine::mFactory is read after the base's set-up has run.
    ObjectFactory& factory = *Engine::mFactory;
};

// Three objects with 2, 4 and 1 components, so 7 created announcements in all. One Renderable asks
// for a model, two textures and a shader. There is a single onLoad message.
const char* const kSmallLevel = R"({
  "objects": [
    { "name": "P1Spawn", "components": { "Transform": {"position": [-5, 1, -5]}, "Spawner": {} } },
    { "name": "Floor", "components": {
        "Transform": {"position": [0, -0.5, 0], "scale": [40, 1, 40]},
        "RigidBody": {"static": true, "mass": 0, "useGravity": false},
        "Collider": {"shape": "AABB", "halfExtents": [0.5, 0.5, 0.5]},
        "Renderable": {"model": "splashcube", "shader": "textureshader", "textures": ["floor.png", "floor_n.png"]} } },
    { "name": "Light", "components": { "Light": {"type": "point"} } }
  ],
  "onLoad": [ {"ShowMenuMessage": {"type": 1, "visible": true}} ]
})";

TEST_F(FactoryTest, ALevelCreatesItsObjectsAndAnnouncesEveryComponentOnceWhenComplete) {
    WriteLevel("Small", kSmallLevel);
    Announcements seen;
    std::vector<std::string> order;
    // Both listeners append to one shared vector, so its final order shows whether the onLoad menu
    // message is delivered before or after the component announcements.
    Engine::RegisterListener(MessageType::ShowMenu,
                             Callable(1, [&](const std::shared_ptr<Message>&) { order.push_back("menu"); }));
    Engine::RegisterListener(MessageType::CreatedComponent,
                             Callable(2, [&](const std::shared_ptr<Message>&) { order.push_back("21"); }));

    ASSERT_TRUE(factory.LoadLevel("Small"));
    // LoadLevel queues the created announcements instead of sending them. The recorder only sees
    // them once Drain delivers the queue.
    EXPECT_TRUE(seen.created.empty()) << "21 is relayed, not immediate";
    Drain();

    const auto objects = factory.GetObjects();
    ASSERT_EQ(objects.size(), 3u);
    std::vector<std::string> names;
    for (const auto& [id, object] : objects)
        names.push_back(object->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"P1Spawn", "Floor", "Light"}))
        << "ascending ids in file order";

    ASSERT_EQ(seen.created.size(), 7u);
    const std::vector<std::pair<ComponentType, std::string>> expected = {
        {ComponentType::Transform, "P1Spawn"}, {ComponentType::Spawner, "P1Spawn"},
        {ComponentType::Transform, "Floor"},   {ComponentType::RigidBody, "Floor"},
        {ComponentType::Collider, "Floor"},    {ComponentType::Renderable, "Floor"},
        {ComponentType::Light, "Light"}};
    // Announcements come object by object in file order, and within an object in the file's
    // component order. Each component is already attached to its parent when it is delivered.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(seen.created[i].type, expected[i].first) << i;
        EXPECT_EQ(seen.created[i].parentName, expected[i].second) << i;
        EXPECT_TRUE(seen.created[i].componentLocked && seen.created[i].parentHoldsIt) << i;
    }
    // back() is the last delivery; combined with the count of one, this shows the menu message
    // follows all seven "21" entries and is sent once.
    EXPECT_EQ(order.back(), "menu") << "onLoad messages follow the objects' announcements";
    EXPECT_EQ(std::count(order.begin(), order.end(), "menu"), 1);
    EXPECT_TRUE(Log().empty());
}

TEST_F(FactoryTest, RenderablesRequestTheirModelTexturesAndShader) {
    WriteLevel("Small", kSmallLevel);
    std::vector<std::pair<ResourceType, std::string>> requests;
    Engine::RegisterListener(MessageType::LoadResource, Callable(1, [&](const std::shared_ptr<Message>& m) {
                                 auto r = std::static_pointer_cast<LoadResourceMessage>(m);
                                 requests.emplace_back(r->GetType(), r->GetName());
                             }));
    ASSERT_TRUE(factory.LoadLevel("Small"));
    Drain();
    // The model is requested first, then the textures in list order, then the shader, all for the
    // single Renderable.
    EXPECT_EQ(requests,
              (std::vector<std::pair<ResourceType, std::string>>{{RESOURCE_MODEL, "splashcube"},
                                                                 {RESOURCE_TEXTURE, "floor.png"},
                                                                 {RESOURCE_TEXTURE, "floor_n.png"},
                                                                 {RESOURCE_SHADER, "textureshader"}}));
}

TEST_F(FactoryTest, DestroyAllObjectsAnnouncesEveryComponentImmediatelyWhileItAndItsObjectStillExist) {
    WriteLevel("Small", kSmallLevel);
    ASSERT_TRUE(factory.LoadLevel("Small"));
    Drain();
    // Weak pointers taken before destruction; after it they must expire, which shows the factory
    // held the last strong references.
    std::weak_ptr<Object> floor = factory.GetObjectByName("Floor");
    std::weak_ptr<Component> body = floor.lock()->GetComponent(ComponentType::RigidBody);

    Announcements seen;
    // No Drain is needed: destroyed announcements are delivered during the call. Each one arrives
    // while the component is still locked and still listed by its parent.
    factory.DestroyAllObjects();
    ASSERT_EQ(seen.destroyed.size(), 7u);
    for (const auto& s : seen.destroyed) {
        EXPECT_TRUE(s.componentLocked && s.parentLocked && s.parentHoldsIt) << ComponentTypeName(s.type);
    }
    // Objects are torn down in id order, so the first object in the file is the first announced.
    EXPECT_EQ(seen.destroyed[0].parentName, "P1Spawn");
    EXPECT_TRUE(factory.GetObjects().empty());
    EXPECT_TRUE(floor.expired());
    EXPECT_TRUE(body.expired());
    // Creation announcements were drained before the recorder existed, so nothing may reach it
    // now.
    Drain();
    EXPECT_TRUE(seen.created.empty()) << "nothing left to announce";
}

TEST_F(FactoryTest, DestroyIsIdempotentAndReentrant) {
    auto a = factory.CreateGenericObject().lock();
    auto b = factory.CreateGenericObject().lock();
    factory.GiveObjectComponent(a, "Transform");
    factory.GiveObjectComponent(a, "Spawner");
    factory.GiveObjectComponent(b, "Transform");
    const auto aId = a->GetID(), bId = b->GetID();
    // Dropping the test's strong references leaves the factory as the only owner of both objects.
    a.reset();
    b.reset();

    Announcements seen;
    seen.onDestroyed = [&](const std::shared_ptr<Message>&) {
        // a has two components and b has one. The first announcement destroys b in a nested call,
        // and every later call finds a or b already in progress or gone. That gives 2 + 1 = 3
        // announcements.
        factory.Destroy(aId); // the object being destroyed: a no-op
        factory.Destroy(bId); // another object: destroyed at once, nested
    };
    factory.Destroy(aId);
    EXPECT_EQ(seen.destroyed.size(), 3u) << "each component announced exactly once";
    EXPECT_TRUE(factory.GetObjectWithID(aId).expired());
    EXPECT_TRUE(factory.GetObjectWithID(bId).expired());
    // Repeated, unknown-id and empty-pointer destroys must all return quietly, without another
    // announcement.
    factory.Destroy(aId);
    factory.Destroy(12345);
    factory.Destroy(std::weak_ptr<Object>());
    EXPECT_EQ(seen.destroyed.size(), 3u);
}

TEST_F(FactoryTest, ArchetypedObjectsAreNamedAfterTheirArchetypeBeforeTheirAnnouncements) {
    // An archetype with three components. Its file name becomes the object's name.
    WriteArchetype("Player1",
                   R"({"components": {"Transform": {}, "Controller": {}, "Camera": {"fov": 60}}})");
    Announcements seen;
    auto player = factory.CreateArchetypedObject(L"Player1").lock();
    ASSERT_TRUE(player);
    // The name is set before Drain, so every created announcement below already reports the parent
    // as "Player1".
    EXPECT_EQ(player->GetName(), "Player1");
    Drain();
    ASSERT_EQ(seen.created.size(), 3u);
    for (const auto& s : seen.created)
        EXPECT_EQ(s.parentName, "Player1");
    // Each creation is a new object with its own components.
    auto second = factory.CreateArchetypedObject(L"Player1").lock();
    ASSERT_TRUE(second);
    // A second creation from the same file gives a fresh id and separate component instances.
    EXPECT_NE(second->GetID(), player->GetID());
    EXPECT_NE(second->GetComponent(ComponentType::Camera).lock(),
              player->GetComponent(ComponentType::Camera).lock());
}

TEST_F(FactoryTest, AComponentDestroyedBeforeItsAnnouncementIsDeliveredArrivesExpired) {
    auto object = factory.CreateGenericObject();
    factory.GiveObjectComponent(object, "Transform");
    Announcements seen;
    // The created announcement is still queued when the object goes. Drain then delivers it with
    // an expired component, so componentLocked is false.
    factory.Destroy(object);
    Drain();
    ASSERT_EQ(seen.created.size(), 1u);
    EXPECT_FALSE(seen.created[0].componentLocked);
}

struct BadFile {
    const char* name;
    // `reason` is a fragment that must appear in the single log line.
    const char* text; // null: no file at all
    const char* reason;
};

// Lets gtest print a parameter by its case name.
void PrintTo(const BadFile& bad, std::ostream* os) {
    *os << bad.name;
}

class MalformedLevelTest : public EngineTestBase, public ::testing::WithParamInterface<BadFile> {};

TEST_P(MalformedLevelTest, GivesOneClearLineAndNothingElse) {
    const BadFile& bad = GetParam();
    // With null text no file is written, which covers the missing-level case.
    if (bad.text) WriteLevel("Broken", bad.text);
    Announcements seen;
    // Every case must fail as a whole. No objects and no created announcements are left, and
    // exactly one line names the level, the reason and "nothing loaded".
    EXPECT_FALSE(Engine::mFactory->LoadLevel("Broken"));
    Drain();
    EXPECT_TRUE(Engine::mFactory->GetObjects().empty());
    EXPECT_TRUE(seen.created.empty());
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u) << (log.empty() ? "" : log[0]);
    EXPECT_NE(log[0].find("\"Broken\""), std::string::npos) << log[0];
    EXPECT_NE(log[0].find(bad.reason), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("nothing loaded"), std::string::npos) << log[0];
}

// Test names come from BadFile::name, so each name must be unique and a valid gtest identifier. In
// "object 1 must be" the index is zero-based: the offending entry is the second element, 5.
// "Empty" writes a zero-byte file.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedLevelTest,
    ::testing::Values(
        BadFile{"Missing", nullptr, "not found"},
        BadFile{"Truncated", R"({"objects": [ {"name": "A")", "not valid JSON"},
        BadFile{"Empty", "", "not valid JSON"},
        BadFile{"RootIsAList", R"([{"name": "A"}])", "must hold a JSON object"},
        BadFile{"ObjectsNotAList", R"({"objects": {"name": "A"}})", "\"objects\" must be a list"},
        BadFile{"ObjectNotAnObject", R"({"objects": [{"name": "A"}, 5]})", "object 1 must be"},
        BadFile{"NameNotAString", R"({"objects": [{"name": 5}]})", "\"name\" must be a string"},
        BadFile{"ComponentsNotAnObject", R"({"objects": [{"name": "A", "components": []}]})",
                "\"components\" must be a JSON object"},
        BadFile{"OnLoadNotAList", R"({"onLoad": {"ShowMenuMessage": {}}})", "\"onLoad\" must be"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FactoryTest, FileNamesMatchIgnoringCaseWhenTheExactNameIsMissing) {
    WriteLevel("full_level_test", R"({"objects": [{"name": "lower"}]})");
    WriteArchetype("ARBITER", R"({"components": {"LevelRuleset": {}}})");
    // No file is named exactly Full_Level_Test, so the name that matches ignoring case is loaded.
    ASSERT_TRUE(factory.LoadLevel("Full_Level_Test"));
    EXPECT_FALSE(factory.GetObjectByName("lower").expired());
    auto arbiter = factory.CreateArchetypedObject(L"Arbiter").lock();
    ASSERT_TRUE(arbiter);
    // The object takes the name the caller asked for, not the file's spelling ARBITER.
    EXPECT_EQ(arbiter->GetName(), "Arbiter") << "named as asked";
    EXPECT_FALSE(arbiter->GetComponent(ComponentType::LevelRuleset).expired());
    // An exact match wins over a case variant.
    WriteLevel("Full_Level_Test", R"({"objects": [{"name": "exact"}]})");
    ASSERT_TRUE(factory.LoadLevel("Full_Level_Test"));
    EXPECT_FALSE(factory.GetObjectByName("exact").expired());
    EXPECT_TRUE(Log().empty());
}

// A camera side that no target can have is refused with one line naming the level and the camera;
// the camera keeps its size.
TEST_F(FactoryTest, CameraSidesOutsideOneTo16384AreRefusedWithOneLine) {
    // `expected` 0 marks a value that must be refused, which leaves the camera's default of 1600 x
    // 900.
    struct Case {
        const char* field;
        const char* value;
        unsigned expected; // 0: refused, the default stays
    };
    // 16385 is one past the top and 4294967295 the largest 32-bit value. -1 and 2.5 are not
    // positive integers. 1 and 16384 show that both ends of the range are accepted.
    const Case cases[] = {{"width", "0", 0},          {"width", "16385", 0}, {"width", "4294967295", 0},
                          {"width", "-1", 0},         {"width", "2.5", 0},   {"height", "0", 0},
                          {"height", "100000", 0},    {"width", "1", 1},     {"width", "16384", 16384},
                          {"height", "16384", 16384}, {"height", "450", 450}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.value);
        // For width 0 this builds {"objects": [{"name": "Observer", "components": {"Camera":
        // {"width": 0}}}]}.
        WriteLevel("Sized", std::string(R"({"objects": [{"name": "Observer", "components": {"Camera": {")") +
                                c.field + R"(": )" + c.value + "}}}]}");
        // A bad camera side is reported, but the level still loads.
        ASSERT_TRUE(factory.LoadLevel("Sized"));
        auto object = factory.GetObjectByName("Observer").lock();
        ASSERT_TRUE(object);
        auto camera = std::static_pointer_cast<Camera>(object->GetComponent(ComponentType::Camera).lock());
        ASSERT_TRUE(camera);
        const bool width = std::string(c.field) == "width";
        const unsigned size = width ? camera->GetCameraWidth() : camera->GetCameraHeight();
        // Example: width 0 is refused, expected is 0, so the size must be the default 1600. Height
        // 450 is accepted and read back as 450.
        EXPECT_EQ(size, c.expected ? c.expected : width ? 1600u : 900u);
        // Neither an accepted nor a refused size from the file counts as a change.
        EXPECT_FALSE(camera->GetDidChange());
        const auto log = Log();
        if (c.expected) {
            EXPECT_TRUE(log.empty()) << log.front();
        } else {
            ASSERT_EQ(log.size(), 1u);
            const std::string complaint =
                std::string("field \"") + c.field + "\" must be an integer from 1 to 16384";
            // The line must name the level, the object with its Camera, and the accepted range.
            EXPECT_TRUE(AnyLineHas(log, {"level \"Sized\"", "\"Observer\" Camera", complaint}))
                << log.front();
        }
        // Clears objects and queued messages, so the next case's GetObjectByName finds that case's
        // Observer rather than an older one with a lower id.
        factory.DestroyAllObjects();
        Drain();
    }
}

TEST_F(FactoryTest, MissingOrMalformedArchetypesGiveAnEmptyPointerAndOneLine) {
    WriteArchetype("Bad", "{ nope");
    // A missing file and an unparsable one each give an expired pointer, no object, and one line
    // apiece.
    EXPECT_TRUE(factory.CreateArchetypedObject(L"Nobody").expired());
    EXPECT_TRUE(factory.CreateArchetypedObject(L"Bad").expired());
    EXPECT_TRUE(factory.GetObjects().empty());
    const auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(AnyLineHas(log, {"archetype \"Nobody\" not found"}));
    EXPECT_TRUE(AnyLineHas(log, {"archetype \"Bad\" is not valid JSON"}));
}

// A damaged file of gigabytes (sparse here: it takes no disk) is refused before it is read, with one
// line, instead of taking the game's memory and minutes.
TEST_F(FactoryTest, FilesLargerThan64MiBAreRefusedUnread) {
    WriteLevel("Huge", R"({"objects": []})");
    WriteArchetype("Huge", R"({"components": {}})");
    for (const char* folder : {"Levels", "Archetypes"})
        std::filesystem::resize_file(mScratch / folder / "Huge.json", (std::uintmax_t(64) << 20) + 1);
    // Both refusals must come without parsing, each with a single line naming the size limit.
    EXPECT_FALSE(factory.LoadLevel("Huge"));
    EXPECT_TRUE(factory.CreateArchetypedObject(L"Huge").expired());
    const auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(AnyLineHas(log, {"level \"Huge\" is larger than 64 MiB", "nothing loaded"}));
    EXPECT_TRUE(AnyLineHas(log, {"archetype \"Huge\" is larger than 64 MiB", "nothing loaded"}));

    // Exactly the limit is read.
    const std::string level = R"({"objects": [{"name": "Padded"}]})";
    // Spaces pad the valid level to exactly 67108864 bytes. That it loads shows the limit is
    // inclusive.
    WriteLevel("Huge", level + std::string((std::size_t(64) << 20) - level.size(), ' '));
    EXPECT_TRUE(factory.LoadLevel("Huge"));
    EXPECT_FALSE(factory.GetObjectByName("Padded").expired());
    EXPECT_TRUE(Log().empty());
}

// The game rules ask for a missing ruleset every frame: a broken archetype must not fill the console
// line after line, nor keep a mended file from loading.
TEST_F(FactoryTest, AFailedArchetypeIsReportedOnceUntilItChangesOrALevelLoads) {
    WriteArchetype("Bad", "{ nope");
    // Six failing calls over three frames must give only two lines, one for each name.
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_TRUE(factory.CreateArchetypedObject(L"Bad").expired());
        EXPECT_TRUE(factory.CreateArchetypedObject(L"Nobody").expired());
    }
    auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(AnyLineHas(log, {"archetype \"Nobody\" not found"}));
    EXPECT_TRUE(AnyLineHas(log, {"archetype \"Bad\" is not valid JSON"}));

    WriteLevel("Next", R"({"objects": []})");
    // A level load clears the memory of past failures, so the unchanged broken file is reported
    // once more.
    ASSERT_TRUE(factory.LoadLevel("Next"));
    EXPECT_TRUE(factory.CreateArchetypedObject(L"Bad").expired());
    log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(AnyLineHas(log, {"archetype \"Bad\" is not valid JSON"}));

    // New content with a different error is reported at once, without a level load.
    WriteArchetype("Bad", "[1]");
    EXPECT_TRUE(factory.CreateArchetypedObject(L"Bad").expired());
    EXPECT_TRUE(AnyLineHas(Log(), {"archetype \"Bad\" must hold a JSON object"}));

    // Once mended, both files load. Nobody was missing before, so a file that appears later is
    // also picked up.
    WriteArchetype("Bad", R"({"components": {"LevelRuleset": {}}})");
    WriteArchetype("Nobody", R"({"components": {}})");
    EXPECT_FALSE(factory.CreateArchetypedObject(L"Bad").expired());
    EXPECT_FALSE(factory.CreateArchetypedObject(L"Nobody").expired());
    EXPECT_TRUE(Log().empty());
}

TEST_F(FactoryTest, UnknownComponentsFieldsAndIllTypedValuesAreReportedAndSkipped) {
    // A level where every kind of problem appears once: unknown fields, components and messages,
    // wrong value types, a short list and an unknown shape. Each one must be skipped, not fatal.
    WriteLevel("Odd", R"({
      "version": 2,
      "objects": [ { "name": "Box", "colour": "red", "components": {
          "Teleporter": {},
          "Spawner": 3,
          "Transform": {"position": [1, 2, 3], "scale": "big", "rotation": [1, 2], "wobble": 1},
          "Collider": {"shape": "CONE", "radius": 2},
          "RigidBody": {"mass": "heavy", "group": -1} } } ],
      "onLoad": [ {"FireworksMessage": {}}, {"ShowMenuMessage": {"type": 0, "flashy": true}}, 7 ]
    })");
    ASSERT_TRUE(factory.LoadLevel("Odd"));
    auto box = factory.GetObjectByName("Box").lock();
    ASSERT_TRUE(box);
    auto transform = std::static_pointer_cast<Transform>(box->GetComponent(ComponentType::Transform).lock());
    ASSERT_TRUE(transform);
    // Valid fields next to bad ones are still read: position y is 2. The rejected scale keeps 1,
    // and the two-element rotation keeps 0.
    EXPECT_EQ(transform->GetPosition().getY(), 2.0f);
    EXPECT_EQ(transform->GetScale().getX(), 1.0f);
    EXPECT_EQ(transform->GetRotation().getX(), 0.0f);
    auto collider = std::static_pointer_cast<Collider>(box->GetComponent(ComponentType::Collider).lock());
    ASSERT_TRUE(collider);
    // The unknown shape CONE leaves the collider's default sphere, and the radius of 2 is still
    // applied.
    EXPECT_EQ(collider->GetShapeType(), ShapeType::SPHERE);
    EXPECT_EQ(collider->GetRadius(), 2.0f);
    auto body = std::static_pointer_cast<RigidBody>(box->GetComponent(ComponentType::RigidBody).lock());
    ASSERT_TRUE(body);
    // The mass "heavy" is rejected and the default of 1 stays. The non-object Spawner is not
    // created at all.
    EXPECT_EQ(body->mass, 1.0f);
    EXPECT_TRUE(box->GetComponent(ComponentType::Spawner).expired());

    const auto log = Log();
    // In "onLoad 2" the index is zero-based: it is the third entry, the bare 7.
    const std::vector<std::vector<std::string>> reports = {
        {"unknown field \"version\""},
        {"\"Box\"", "unknown field \"colour\""},
        {"\"Box\"", "unknown component \"Teleporter\""},
        {"\"Box\"", "component \"Spawner\" must be a JSON object"},
        {"Transform", "field \"scale\" must be a list of 3 numbers"},
        {"Transform", "field \"rotation\" must be a list of 3 numbers"},
        {"Transform", "unknown field \"wobble\""},
        {"Collider", "unknown shape \"CONE\""},
        {"RigidBody", "field \"mass\" must be a number"},
        {"RigidBody", "unknown field \"group\""},
        {"unknown message \"FireworksMessage\""},
        {"ShowMenuMessage", "unknown field \"flashy\""},
        {"onLoad 2 must be one"}};
    for (const auto& pieces : reports)
        EXPECT_TRUE(AnyLineHas(log, pieces)) << pieces.back();
    // Equal counts mean each problem gives exactly one line and nothing else is logged.
    EXPECT_EQ(log.size(), reports.size());
}

TEST_F(FactoryTest, ComponentFieldsFromTheFileReachTheGetters) {
    // Every component type the loader knows is given in one object, with each field set.
    WriteLevel("All", R"({ "objects": [ { "name": "Everything", "components": {
        "Transform": {"position": [1, 2, 3], "rotation": [0, 90, 0], "scale": [2, 2, 2]},
        "RigidBody": {"static": false, "mass": 4, "damping": 0.9, "useGravity": false, "velocity": [1, 0, 0]},
        "Collider": {"shape": "OBB", "radius": 0.25, "halfExtents": [1, 2, 3], "offset": [0, 1, 0],
                     "ghost": true, "group": 3},
        "Renderable": {"model": "player", "shader": "s", "textures": ["a.png"], "transparent": true,
                       "visible": false, "color": [0.1, 0.2, 0.3, 0.4], "blend": [1, 1, 1, 0.5]},
        "Camera": {"fov": 90, "near": 0.5, "far": 500, "width": 800, "height": 450, "forward": [1, 0, 0]},
        "Light": {"type": "spot", "diffuse": [1, 0.5, 0], "specular": [0.2, 0.2, 0.2], "intensity": 3,
                  "direction": [0, -1, 0], "range": 12, "falloff": 2, "interiorAngle": 10, "exteriorAngle": 20,
                  "offset": [0, 2, 0]},
        "Controller": {},
        "Debug": {"drawFlags": 5, "normalColor": [1, 1, 1, 1], "ghostColor": [0, 0, 1, 1],
                  "staticColor": [1, 0, 0, 1], "staticGhostColor": [0.5, 0, 0.5, 1]},
        "PlayerStats": {"keyCards": 1, "powerCells": 2, "flareRechargeTime": 8, "sprintLevel": 0.5},
        "PickupComponent": {"type": "PowerCell"},
        "GroupComponent": {"group": "Doors"},
        "RoomComponent": {"room": 7},
        "Spawner": {},
        "LevelRuleset": {} } } ] })");
    ASSERT_TRUE(factory.LoadLevel("All"));
    EXPECT_TRUE(Log().empty());
    auto o = factory.GetObjectByName("Everything").lock();
    ASSERT_TRUE(o);
    auto get = [&](ComponentType t) { return o->GetComponent(t).lock(); };
    for (ComponentType t :
         {ComponentType::Transform, ComponentType::RigidBody, ComponentType::Collider,
          ComponentType::Renderable, ComponentType::Camera, ComponentType::Light, ComponentType::Controller,
          ComponentType::Debug, ComponentType::PlayerStats, ComponentType::PickupComponent,
          ComponentType::GroupComponent, ComponentType::RoomComponent, ComponentType::Spawner,
          ComponentType::LevelRuleset})
        ASSERT_TRUE(get(t)) << ComponentTypeName(t);
    // PauseBehavior is not in the file, so it must not be created.
    EXPECT_TRUE(o->GetComponent(ComponentType::PauseBehavior).expired());

    auto t = std::static_pointer_cast<Transform>(get(ComponentType::Transform));
    auto b = std::static_pointer_cast<RigidBody>(get(ComponentType::RigidBody));
    auto c = std::static_pointer_cast<Collider>(get(ComponentType::Collider));
    auto r = std::static_pointer_cast<Renderable>(get(ComponentType::Renderable));
    auto cam = std::static_pointer_cast<Camera>(get(ComponentType::Camera));
    auto l = std::static_pointer_cast<Light>(get(ComponentType::Light));
    auto d = std::static_pointer_cast<Debug>(get(ComponentType::Debug));
    auto p = std::static_pointer_cast<PlayerStats>(get(ComponentType::PlayerStats));
    // Angles in the file are degrees. Both the rotation of 90 and the fov of 90 must read back as
    // pi/2 radians.
    const float halfPi = 1.5707963f;
    // Worked values: an inverse mass of 1/4 = 0.25. World half extent z is 3 x scale 2 = 6. Centre
    // y is position 2 + offset 1 = 3, so the offset is not scaled. The forward x axis turned 90
    // degrees about y gives z = -1.
    const std::vector<std::pair<const char*, std::pair<float, float>>> values = {
        {"position z", {t->GetPosition().getZ(), 3}},
        {"rotation y", {t->GetRotation().getY(), halfPi}},
        {"scale", {t->GetScale().getX(), 2}},
        {"mass", {b->mass, 4}},
        {"inverse mass", {b->GetInvMass(), 0.25f}},
        {"damping", {b->GetDamping(), 0.9f}},
        {"velocity", {b->GetVelocity().getX(), 1}},
        {"radius", {c->GetRadius(), 0.25f}},
        {"world half extent z", {c->GetHalfExtents().getZ(), 6}},
        {"centre y", {c->GetCenter().getY(), 3}},
        {"group", {static_cast<float>(c->GetCollisionGroup()), 3}},
        {"colour alpha", {r->GetColor().getW(), 0.4f}},
        {"blend w", {r->GetBlendFactors().getW(), 0.5f}},
        {"fov", {cam->GetCameraFOV(), halfPi}},
        {"near", {cam->GetCameraNear(), 0.5f}},
        {"far", {cam->GetCameraFar(), 500}},
        {"width", {static_cast<float>(cam->GetCameraWidth()), 800}},
        {"height", {static_cast<float>(cam->GetCameraHeight()), 450}},
        {"look at z (x turned by 90 about y)", {cam->GetLookAt().getZ(), -1}},
        {"light type", {static_cast<float>(l->GetLightType()), LIGHT_SPOT}},
        {"diffuse g", {l->GetDiffuseIntensity().getY(), 0.5f}},
        {"specular", {l->GetSpecularIntensity().getX(), 0.2f}},
        {"intensity", {l->GetIntensity(), 3}},
        {"direction y", {l->GetLightDirection().getY(), -1}},
        {"range", {l->GetRange(), 12}},
        {"falloff", {l->GetFalloffValue(), 2}},
        {"interior", {l->GetInteriorAngle(), 10}},
        {"exterior", {l->GetExteriorAngle(), 20}},
        {"light offset", {l->GetLightPositionOffset().getY(), 2}},
        {"draw flags", {static_cast<float>(d->GetDrawFlags()), 5}},
        {"static ghost colour", {d->GetStaticGhostColor().getX(), 0.5f}},
        {"key cards", {static_cast<float>(p->GetKeyCards()), 1}},
        {"power cells", {static_cast<float>(p->GetPowerCells()), 2}},
        {"flare recharge", {p->flareRechargeTime, 8}},
        {"sprint", {p->GetSprintLevel(), 0.5f}},
        {"room",
         {static_cast<float>(
              std::static_pointer_cast<RoomComponent>(get(ComponentType::RoomComponent))->GetRoomID()),
          7}},
    };
    // Each pair is compared within 1e-5, allowing float error in the degree and rotation
    // conversions.
    for (const auto& [what, pair] : values)
        EXPECT_NEAR(pair.first, pair.second, 1e-5f) << what;
    EXPECT_EQ(c->GetShapeType(), ShapeType::OBB);
    EXPECT_TRUE(c->IsGhost());
    EXPECT_FALSE(b->IsStatic());
    EXPECT_FALSE(b->GetUseGravity());
    EXPECT_EQ(r->GetModel(), "player");
    EXPECT_EQ(r->GetShader(), "s");
    EXPECT_EQ(r->GetTextures(), std::vector<std::string>{"a.png"});
    EXPECT_TRUE(r->GetTransparency());
    EXPECT_FALSE(r->GetVisibility());
    EXPECT_FALSE(cam->GetDidChange()) << "a size from the file is not a change";
    EXPECT_EQ(std::static_pointer_cast<PickupComponent>(get(ComponentType::PickupComponent))->GetPickupType(),
              "PowerCell");
    EXPECT_EQ(std::static_pointer_cast<GroupComponent>(get(ComponentType::GroupComponent))->GetGroupName(),
              "Doors");
    EXPECT_FALSE(p->perished);
}

TEST_F(FactoryTest, ObjectsRefuseBadComponentsWithALine) {
    auto a = factory.CreateGenericObject().lock();
    auto b = factory.CreateGenericObject().lock();
    // A component made on its own has no parent until it is added to an object.
    auto transform = factory.CreateComponent(L"Transform");
    ASSERT_TRUE(transform);
    EXPECT_TRUE(transform->GetParent().expired());
    EXPECT_TRUE(a->AddComponent(transform));
    EXPECT_EQ(transform->GetParent().lock(), a);
    // Three refusals follow: a component already owned by another object, a second component of a
    // type, and null. Each writes one line, which gives the count of 3 below.
    EXPECT_FALSE(b->AddComponent(transform)) << "already owned";
    EXPECT_FALSE(a->AddComponent(factory.CreateComponent("Transform"))) << "second of a type";
    EXPECT_FALSE(a->AddComponent(nullptr));
    EXPECT_EQ(a->GetComponents().size(), 1u);
    EXPECT_EQ(Log().size(), 3u);

    // While its object is being destroyed nothing new is added.
    bool refused = false;
    // The listener runs during a's teardown and tries to add a new component there.
    Engine::RegisterListener(MessageType::DestroyedComponent,
                             Callable(1, [&](const std::shared_ptr<Message>&) {
                                 refused = !a->AddComponent(factory.CreateComponent("Spawner"));
                             }));
    factory.Destroy(a);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(AnyLineHas(Log(), {"is being destroyed"}));
}

TEST_F(FactoryTest, ComponentsAreMadeByClassNameAndGivenToObjects) {
    // Components are made by class name through both wide and narrow overloads. An unknown name
    // gives null and one line.
    auto pause = factory.CreateComponent(L"PauseBehavior");
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->GetComponentType(), ComponentType::PauseBehavior);
    EXPECT_FALSE(factory.CreateComponent(L"Nonsense"));
    EXPECT_TRUE(AnyLineHas(Log(), {"unknown component class \"Nonsense\""}));

    auto object = factory.CreateGenericObject();
    ASSERT_TRUE(object.lock()->AddComponent(pause));
    // After the queued work is delivered, the behaviour reports the id of the object it was added
    // to.
    Drain();
    auto behavior = std::static_pointer_cast<BehaviorComponent>(pause);
    EXPECT_EQ(behavior->GetActedOnObjectID(), object.lock()->GetID());
    // Even a long update leaves time remaining; only Finish brings it to zero or below.
    behavior->Update(100.0f);
    EXPECT_GT(behavior->GetTimeLeft(), 0.0f) << "a pause never runs out by itself";
    EXPECT_EQ(behavior->GetGroupName(), "");
    EXPECT_FALSE(behavior->IsBlocking());
    behavior->Finish();
    EXPECT_LE(behavior->GetTimeLeft(), 0.0f);

    // The pause's announcement was delivered by the earlier Drain, so only the Debug one reaches
    // this recorder.
    Announcements seen;
    auto debug = factory.GiveObjectComponent(object, "Debug");
    ASSERT_TRUE(debug);
    EXPECT_EQ(object.lock()->GetComponent(ComponentType::Debug).lock(), debug);
    // GiveObjectComponent refuses a second Debug and an empty object pointer, returning null each
    // time.
    EXPECT_FALSE(factory.GiveObjectComponent(object, L"Debug")) << "already has one";
    EXPECT_FALSE(factory.GiveObjectComponent(std::weak_ptr<Object>(), "Debug"));
    Drain();
    ASSERT_EQ(seen.created.size(), 1u);
    EXPECT_EQ(seen.created[0].type, ComponentType::Debug);
}

TEST_F(FactoryTest, LookupsByIdAndNameAndTheObjectMap) {
    auto a = factory.CreateGenericObject().lock();
    auto b = factory.CreateGenericObject().lock();
    auto c = factory.CreateGenericObject().lock();
    a->SetName("Twin");
    c->SetName("Twin");
    b->SetName("Player2");
    // Among objects with the same name, the one with the lowest id is returned.
    EXPECT_EQ(factory.GetObjectByName("Twin").lock(), a) << "lowest id wins";
    EXPECT_EQ(Players::GetPlayer("Player2").lock(), b);
    EXPECT_TRUE(Players::GetPlayer("Player3").expired());
    EXPECT_EQ(factory.GetObjectWithID(b->GetID()).lock(), b);
    // Looking up id 0 finds nothing, while created ids increase with each creation.
    EXPECT_TRUE(factory.GetObjectWithID(0).expired());
    EXPECT_LT(a->GetID(), b->GetID());
    EXPECT_LT(b->GetID(), c->GetID());
    factory.Destroy(b);
    std::vector<std::uint32_t> ids;
    // After b is destroyed the map keeps a and c in id order, and the next new id is larger than
    // c's.
    for (const auto& [id, object] : factory.GetObjects())
        ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{a->GetID(), c->GetID()}));
    EXPECT_GT(factory.CreateGenericObject().lock()->GetID(), c->GetID()) << "ids are not reused";
}

} // namespace
