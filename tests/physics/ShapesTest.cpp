/*
 * Table-driven tests for the narrow-phase shape checks and contact generators. Each case builds
 * two bodies from BodyDesc helpers and looks up the check and generator for the ordered shape
 * pair. It then compares the overlap result, whether a contact is stored, the contact's normal and
 * depth, and any text printed to stdout. A generator runs only after its check reports overlap, so
 * contact expectations matter only for overlapping cases. Further tests cover ghost flags on
 * contacts, the edge-axis step of the OBB separating axis test, and shape names.
 */
#include "detail/Shapes.h"

#include "World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace physics_detail;
using namespace physics_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using Vectormath::Aos::Matrix3;

// Passed as yRotation to a unit box, this angle brings the box's corners onto the x and z axes.
constexpr float kQuarterTurn = 0.785398163f; // 45 degrees
// Centre-to-corner distance of such a turned unit box along +x, used to derive the expected
// sphere-at-corner depth.
const float kSqrt2 = std::sqrt(2.0f);

// Leaves halfExtents and rotation at their BodyDesc defaults.
BodyDesc Sphere(Vector3 position, float radius) {
    BodyDesc desc;
    desc.shape = ShapeType::SPHERE;
    desc.position = position;
    desc.radius = radius;
    return desc;
}

// Rotation is only about y, and radius keeps its default, so capsule cases built here get only
// half extents.
BodyDesc BoxSpec(ShapeType shape, Vector3 position, Vector3 half, float yRotation = 0.0f) {
    BodyDesc desc;
    desc.shape = shape;
    desc.position = position;
    desc.halfExtents = half;
    desc.rotation = Vector3(0.0f, yRotation, 0.0f);
    return desc;
}

// Names which of a case's two bodies must be the contact's first collider.
enum class First { A, B };

struct ShapeCase {
    const char* name;
    BodyDesc a;
    BodyDesc b;
    bool overlap;
    // Checked only when overlap is true.
    bool contact; // a contact is stored (only asked when overlapping)
    // Sphere-and-box pairs start from the sphere even when the box is passed first, so those rows
    // use First::B.
    First first;  // which collider the contact starts from
    // Points from the contact's first collider toward its second and is compared per component
    // within 1e-4. It is ignored when contact is false.
    Vector3 normal;
    float depth;
    // Exact expected stdout from the check plus the generator; an empty string means nothing may
    // be printed.
    std::string printed;
};

class ShapesTest : public ::testing::Test {
protected:
    // Engine::Release runs after every test in this fixture, whether the test passed or failed.
    void TearDown() override { Engine::Release(); }
};

TEST_F(ShapesTest, PairTable) {
    // Half extents of the 2x2x2 boxes most cases use.
    const Vector3 unit(1.0f, 1.0f, 1.0f);
    // The spheres at (1.3,1.4,0) lie nearest the box edge point (1,1,0), 0.5 away. Radius 0.6
    // therefore gives depth 0.1 and normal (-0.6,-0.8,0), while radius 0.45 misses. A centre at
    // (0.2,0.3,0) is 0.7 below the top face, so depth is 0.7+0.5=1.2. The turned box's corner sits
    // at about 1.414, so a sphere at 1.5 with radius 0.1 sinks about 0.014, while radius 0.08
    // misses. Unlike the AABB rule, a centre inside an OBB is expected to give the radius as depth
    // and +y as normal.
    const ShapeCase cases[] = {
        // Spheres: strict, so centres exactly the radius sum apart do not overlap.
        {"spheres 2 apart", Sphere({0, 0, 0}, 1), Sphere({2, 0, 0}, 1), false, false, First::A, {}, 0, ""},
        {"spheres 1.999 apart",
         Sphere({0, 0, 0}, 1),
         Sphere({1.999f, 0, 0}, 1),
         true,
         true,
         First::A,
         {1, 0, 0},
         0.001f,
         ""},
        {"spheres 1.999 apart, second first",
         Sphere({1.999f, 0, 0}, 1),
         Sphere({0, 0, 0}, 1),
         true,
         true,
         First::A,
         {-1, 0, 0},
         0.001f,
         ""},
        {"coincident spheres",
         Sphere({1, 2, 3}, 1),
         Sphere({1, 2, 3}, 0.5f),
         true,
         true,
         First::A,
         {0, 1, 0},
         1.5f,
         ""},
        // Sphere and AABB.
        {"sphere touching an AABB face",
         Sphere({0, 1.5f, 0}, 0.5f),
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         false,
         false,
         First::A,
         {},
         0,
         ""},
        {"sphere sunk into an AABB top",
         Sphere({0, 1.4f, 0}, 0.5f),
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         true,
         true,
         First::A,
         {0, -1, 0},
         0.1f,
         ""},
        {"AABB first, sphere second",
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         Sphere({0, 1.4f, 0}, 0.5f),
         true,
         true,
         First::B,
         {0, -1, 0},
         0.1f,
         ""},
        {"sphere near an AABB edge",
         Sphere({1.3f, 1.4f, 0}, 0.6f),
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         true,
         true,
         First::A,
         {-0.6f, -0.8f, 0},
         0.1f,
         ""},
        {"sphere near an AABB edge, outside",
         Sphere({1.3f, 1.4f, 0}, 0.45f),
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         false,
         false,
         First::A,
         {},
         0,
         ""},
        // A centre inside leaves through the nearest face (here the top, 0.7 away), the upper one of a tie.
        {"sphere centre inside an AABB",
         Sphere({0.2f, 0.3f, 0}, 0.5f),
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         true,
         true,
         First::A,
         {0, -1, 0},
         1.2f,
         ""},
        {"sphere centre inside an AABB, nearest its -x face",
         Sphere({-0.9f, -0.3f, 0.4f}, 0.5f),
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         true,
         true,
         First::A,
         {1, 0, 0},
         0.6f,
         ""},
        {"sphere centre in the middle of a floor",
         Sphere({3, 0, -2}, 0.5f),
         BoxSpec(ShapeType::AABB, {0, 0, 0}, Vector3(20, 0.5f, 20)),
         true,
         true,
         First::A,
         {0, -1, 0},
         1.0f,
         ""},
        {"AABB first, sphere centre inside it",
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         Sphere({0.2f, 0.3f, 0}, 0.5f),
         true,
         true,
         First::B,
         {0, -1, 0},
         1.2f,
         ""},
        // AABB pairs: least overlap wins, x before y before z on ties.
        {"unit AABBs offset (1.5, 0.2, 0.2)",
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         BoxSpec(ShapeType::AABB, {1.5f, 0.2f, 0.2f}, unit),
         true,
         true,
         First::A,
         {1, 0, 0},
         0.5f,
         ""},
        {"equal overlaps on x and y",
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         BoxSpec(ShapeType::AABB, {1.5f, 1.5f, 0.2f}, unit),
         true,
         true,
         First::A,
         {1, 0, 0},
         0.5f,
         ""},
        {"equal overlaps on y and z, negative side",
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         BoxSpec(ShapeType::AABB, {0.2f, -1.5f, -1.5f}, unit),
         true,
         true,
         First::A,
         {0, -1, 0},
         0.5f,
         ""},
        {"AABB faces touching: overlap without a contact",
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         BoxSpec(ShapeType::AABB, {2, 0, 0}, unit),
         true,
         false,
         First::A,
         {},
         0,
         ""},
        {"AABBs apart",
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         BoxSpec(ShapeType::AABB, {2.01f, 0, 0}, unit),
         false,
         false,
         First::A,
         {},
         0,
         ""},
        // Boxes with an OBB: detected, never given a contact.
        {"OBB 45 degrees about y overlapping an AABB",
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         BoxSpec(ShapeType::OBB, {2.2f, 0, 0}, unit, kQuarterTurn),
         true,
         false,
         First::A,
         {},
         0,
         "Contact generation not implemented on AABB vs OBB\n"},
        {"the same pair, OBB first",
         BoxSpec(ShapeType::OBB, {2.2f, 0, 0}, unit, kQuarterTurn),
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         true,
         false,
         First::A,
         {},
         0,
         "Contact generation not implemented on OBB vs AABB\n"},
        {"OBB by an AABB corner, apart along the OBB's axis",
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         BoxSpec(ShapeType::OBB, {2.3f, 0, 2.3f}, unit, kQuarterTurn),
         false,
         false,
         First::A,
         {},
         0,
         ""},
        {"two OBBs overlapping",
         BoxSpec(ShapeType::OBB, {0, 0, 0}, unit, kQuarterTurn),
         BoxSpec(ShapeType::OBB, {1.2f, 0, 1.2f}, unit, kQuarterTurn),
         true,
         false,
         First::A,
         {},
         0,
         "Contact generation not implemented on OBB vs OBB\n"},
        {"two OBBs apart",
         BoxSpec(ShapeType::OBB, {0, 0, 0}, unit, kQuarterTurn),
         BoxSpec(ShapeType::OBB, {1.5f, 0, 1.5f}, unit, kQuarterTurn),
         false,
         false,
         First::A,
         {},
         0,
         ""},
        // Sphere and OBB: the OBB's corner points along +x.
        {"sphere at an OBB corner",
         Sphere({1.5f, 0, 0}, 0.1f),
         BoxSpec(ShapeType::OBB, {0, 0, 0}, unit, kQuarterTurn),
         true,
         true,
         First::A,
         {-1, 0, 0},
         0.1f - (1.5f - kSqrt2),
         ""},
        {"OBB first, sphere second",
         BoxSpec(ShapeType::OBB, {0, 0, 0}, unit, kQuarterTurn),
         Sphere({1.5f, 0, 0}, 0.1f),
         true,
         true,
         First::B,
         {-1, 0, 0},
         0.1f - (1.5f - kSqrt2),
         ""},
        {"sphere just off an OBB corner",
         Sphere({1.5f, 0, 0}, 0.08f),
         BoxSpec(ShapeType::OBB, {0, 0, 0}, unit, kQuarterTurn),
         false,
         false,
         First::A,
         {},
         0,
         ""},
        {"sphere centre inside an OBB",
         Sphere({0.1f, 0.2f, 0}, 0.25f),
         BoxSpec(ShapeType::OBB, {0, 0, 0}, unit, kQuarterTurn),
         true,
         true,
         First::A,
         {0, 1, 0},
         0.25f,
         ""},
        // Capsules never collide, and say so.
        {"capsule and sphere",
         BoxSpec(ShapeType::CAPSULE, {0, 0, 0}, unit),
         Sphere({0, 0, 0}, 1),
         false,
         false,
         First::A,
         {},
         0,
         "Collision check implemented on CAPSULE vs SPHERE\n"},
        {"sphere and capsule",
         Sphere({0, 0, 0}, 1),
         BoxSpec(ShapeType::CAPSULE, {0, 0, 0}, unit),
         false,
         false,
         First::A,
         {},
         0,
         "Collision check implemented on SPHERE vs CAPSULE\n"},
        {"AABB and capsule",
         BoxSpec(ShapeType::AABB, {0, 0, 0}, unit),
         BoxSpec(ShapeType::CAPSULE, {0, 0, 0}, unit),
         false,
         false,
         First::A,
         {},
         0,
         "Collision check implemented on AABB vs CAPSULE\n"},
        {"capsule and OBB",
         BoxSpec(ShapeType::CAPSULE, {0, 0, 0}, unit),
         BoxSpec(ShapeType::OBB, {0, 0, 0}, unit),
         false,
         false,
         First::A,
         {},
         0,
         "Collision check implemented on CAPSULE vs OBB\n"},
    };

    // Both tables are built once and shared by every case.
    const ShapeCheckTable checks = MakeShapeCheckTable();
    const ContactGeneratorTable generators = MakeContactGeneratorTable();
    for (const ShapeCase& c : cases) {
        // Labels any failure below with the case name.
        SCOPED_TRACE(c.name);
        Body a = MakeBody(c.a);
        Body b = MakeBody(c.b);
        // Row-major index over ordered shape pairs, with the first body's shape picking the row.
        // Swapping a and b therefore selects a different entry, which is why the AABB vs OBB and
        // OBB vs AABB rows expect different messages.
        const int index = static_cast<int>(c.a.shape) * kTableShapes + static_cast<int>(c.b.shape);

        // The capture spans both calls, so a message from either the check or the generator must
        // match c.printed.
        CaptureStdout();
        const bool overlap = checks[index](*a.collider, *b.collider);
        Contact contact;
        // When there is no overlap, the default-constructed Contact is left unused.
        if (overlap) contact = generators[index](*a.collider, *b.collider);
        EXPECT_EQ(GetCapturedStdout(), c.printed);

        // ASSERT ends the test on a mismatch, because the contact checks below would compare
        // against the wrong case state.
        ASSERT_EQ(overlap, c.overlap);
        // The broad phase's box test passes for every pair the narrow phase may see.
        if (overlap) {
            // Applied to every shape type, including spheres and OBBs: the broad-phase box test
            // must accept any pair the narrow phase accepts.
            EXPECT_TRUE(CheckAabbAabb(*a.collider, *b.collider));
        }
        if (!overlap) continue;
        // An empty contact marks overlaps that store none. Examples are boxes whose faces just
        // touch (zero depth) and every box pair involving an OBB.
        ASSERT_EQ(!contact.IsEmpty(), c.contact);
        if (!c.contact) continue;
        // Maps the expected First value onto the actual colliders, so the pointer comparisons also
        // check the contact's ordering.
        Collider* first = c.first == First::A ? a.collider.get() : b.collider.get();
        Collider* second = c.first == First::A ? b.collider.get() : a.collider.get();
        EXPECT_EQ(contact.first, first);
        EXPECT_EQ(contact.second, second);
        EXPECT_NEAR(contact.normal.getX(), c.normal.getX(), 1e-4f);
        EXPECT_NEAR(contact.normal.getY(), c.normal.getY(), 1e-4f);
        EXPECT_NEAR(contact.normal.getZ(), c.normal.getZ(), 1e-4f);
        // The normal must be unit length, beyond matching the expected components.
        EXPECT_NEAR(length(contact.normal), 1.0f, 1e-5f);
        EXPECT_NEAR(contact.depth, c.depth, 1e-4f);
        // No body in the table is a ghost, so both flags must stay clear.
        EXPECT_FALSE(contact.firstIsGhost);
        EXPECT_FALSE(contact.secondIsGhost);
    }
}

// Unit spheres 1 apart overlap by 1. Each ghost flag follows its collider's argument position, so
// swapping the arguments swaps the flags.
TEST_F(ShapesTest, ContactsCarryBothGhostFlags) {
    BodyDesc ghost = Sphere({0, 0, 0}, 1);
    ghost.ghost = true;
    Body a = MakeBody(ghost);
    Body b = MakeBody(Sphere({1, 0, 0}, 1));
    const Contact ab = ContactSphereSphere(*a.collider, *b.collider);
    EXPECT_TRUE(ab.firstIsGhost);
    EXPECT_FALSE(ab.secondIsGhost);
    const Contact ba = ContactSphereSphere(*b.collider, *a.collider);
    EXPECT_FALSE(ba.firstIsGhost);
    EXPECT_TRUE(ba.secondIsGhost);
}

TEST_F(ShapesTest, SeparatingAxisTestUsesEdgeAxes) {
    // Found with an independent test (a point common to both boxes' twelve face planes): no face
    // axis separates these boxes, only the cross product of the third axes of both.
    const Box a{Vector3(0.0f), Matrix3::identity(), Vector3(1.0f)};
    // Both boxes use the same rotation. The overlapping position is 0.9 times the separated one,
    // close enough that no axis separates them.
    const Matrix3 rotation = Matrix3::rotationZYX(Vector3(0.5f, -1.0f, 1.1f));
    EXPECT_FALSE(ObbSeparatingAxisTest(a, Box{Vector3(2.3f, 2.0f, 0.3f), rotation, Vector3(1.0f)}));
    EXPECT_TRUE(ObbSeparatingAxisTest(a, Box{Vector3(2.07f, 1.8f, 0.27f), rotation, Vector3(1.0f)}));
    // Symmetric in its two boxes.
    EXPECT_FALSE(ObbSeparatingAxisTest(Box{Vector3(2.3f, 2.0f, 0.3f), rotation, Vector3(1.0f)}, a));
}

// ShapeName maps each enumerator to its spelled name.
TEST_F(ShapesTest, ShapeNames) {
    EXPECT_STREQ(ShapeName(ShapeType::SPHERE), "SPHERE");
    EXPECT_STREQ(ShapeName(ShapeType::AABB), "AABB");
    EXPECT_STREQ(ShapeName(ShapeType::OBB), "OBB");
    EXPECT_STREQ(ShapeName(ShapeType::CAPSULE), "CAPSULE");
    EXPECT_STREQ(ShapeName(ShapeType::INVALID), "INVALID");
    // A cast value outside the listed shapes also yields INVALID.
    EXPECT_STREQ(ShapeName(static_cast<ShapeType>(9)), "INVALID");
}

} // namespace
