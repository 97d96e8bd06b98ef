// The bed's own promises: a fresh system connection per bus, a bus that can
// die under a live connection, activation on demand, and stand-ins that
// leave when told or killed.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "common/contract.h"
#include "testing/gtest/bus_bed.h"

namespace {

constexpr auto &kName = sipcall::contract::kBusName;

sipcall::Owned<GVariant> call_bus(GDBusConnection *connection, const char *method, GVariant *args) {
  sipcall::Owned<GError> error;
  auto reply = sipcall::adopt(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, sipcall::out(error)));
  if (!reply) ADD_FAILURE() << method << " failed: " << error->message;
  return reply;
}

std::string bus_id(GDBusConnection *connection) {
  auto reply = call_bus(connection, "GetId", nullptr);
  if (!reply) return "";
  const char *id = nullptr;
  g_variant_get(reply.get(), "(&s)", &id);
  return id;
}

bool name_has_owner(GDBusConnection *connection, const char *name) {
  auto reply = call_bus(connection, "NameHasOwner", g_variant_new("(s)", name));
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

// Calls the service by its well-known name, which lets the bus start it.
sipcall::Owned<GError> call_service(GDBusConnection *connection, const char *method) {
  bool done = false;
  sipcall::Owned<GError> failure;
  struct Result {
    bool *done;
    sipcall::Owned<GError> *failure;
  } result{&done, &failure};
  g_dbus_connection_call(
      connection, kName, sipcall::contract::kObjectPath, sipcall::contract::kInterface, method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr,
      [](GObject *source, GAsyncResult *async, gpointer data) {
        auto *out = static_cast<Result *>(data);
        sipcall::Owned<GError> error;
        sipcall::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), async, sipcall::out(error)));
        *out->failure = std::move(error);
        *out->done = true;
      },
      &result);
  EXPECT_TRUE(bed::iterate_until([&] { return done; }));
  return failure;
}

// ---------------------------------------------------------------------------

TEST(PrivateBusTest, EachBusInTurnGetsAFreshSystemConnection) {
  std::string previous_id;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    bed::PrivateBus bus;
    GDBusConnection *system = bus.system_connection();
    ASSERT_TRUE(system);
    EXPECT_FALSE(g_dbus_connection_is_closed(system));
    EXPECT_STREQ(g_getenv("DBUS_SYSTEM_BUS_ADDRESS"), bus.address().c_str());
    const std::string id = bus_id(system);
    EXPECT_FALSE(id.empty());
    EXPECT_NE(id, previous_id);
    previous_id = id;
  }
  EXPECT_EQ(g_getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr);
}

TEST(PrivateBusTest, StoppingTheBusClosesTheConnectionButNotTheProcess) {
  bed::PrivateBus bus;
  GDBusConnection *system = bus.system_connection();
  ASSERT_TRUE(system);
  bus.stop();
  ASSERT_TRUE(bed::iterate_until([&] { return g_dbus_connection_is_closed(system); }));
  // Had exit-on-close been left on, GDBus would have raised SIGTERM by now.
  bed::iterate_for(100);
  bus.stop();
}

gpointer leaked_connection;  // for the leak test; EXPECT_NONFATAL_FAILURE takes no locals

TEST(PrivateBusTest, ReportsALeakedSystemConnection) {
  EXPECT_NONFATAL_FAILURE(
      {
        bed::PrivateBus bus;
        leaked_connection = g_object_ref(bus.system_connection());
      },
      "shared system-bus connection is still referenced");
  // Once the leak ends, the connection goes as soon as GDBus has delivered
  // its "closed" signal, which holds a reference of its own until then.
  EXPECT_TRUE(bed::unref_and_wait_finalized(g_steal_pointer(&leaked_connection)));

  bed::PrivateBus next;
  ASSERT_TRUE(next.system_connection());
  EXPECT_FALSE(g_dbus_connection_is_closed(next.system_connection()));
}

TEST(PrivateBusTest, ActivatableBusStartsTheStandinOnDemand) {
  bed::PrivateBus bus;
  EXPECT_FALSE(call_service(bus.system_connection(), "TerminateActiveCalls"));
  auto vevo = bed::Vevo::attach(bus);
  ASSERT_TRUE(vevo);
  EXPECT_EQ(vevo->received(), (std::vector<bed::Received>{{"TerminateActiveCalls", {}}}));
  vevo->quit();
  EXPECT_FALSE(name_has_owner(bus.system_connection(), kName));
}

TEST(PrivateBusTest, PlainBusDoesNotStartTheStandin) {
  bed::PrivateBus bus{bed::BusOptions{false}};
  auto error = call_service(bus.system_connection(), "TerminateActiveCalls");
  ASSERT_TRUE(error);
  EXPECT_TRUE(g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) << error->message;
}

// ---------------------------------------------------------------------------

TEST(VevoTest, KillMakesTheNameVanish) {
  for (bool activated : {false, true}) {
    SCOPED_TRACE(activated ? "started by the bus" : "spawned");
    bed::PrivateBus bus;
    if (activated) call_service(bus.system_connection(), "Answer");
    auto vevo = activated ? bed::Vevo::attach(bus) : bed::Vevo::spawn(bus);
    ASSERT_TRUE(vevo);
    ASSERT_TRUE(name_has_owner(bus.system_connection(), kName));
    vevo->kill();
    EXPECT_FALSE(name_has_owner(bus.system_connection(), kName));
  }
}

const bed::PrivateBus *taken_bus;  // for EXPECT_NONFATAL_FAILURE, which takes no locals

TEST(VevoTest, SpawnFailsWhileTheNameIsTaken) {
  bed::PrivateBus bus;
  auto first = bed::Vevo::spawn(bus);
  ASSERT_TRUE(first);
  taken_bus = &bus;
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(bed::Vevo::spawn(*taken_bus), nullptr), "did not come to own");
  EXPECT_EQ(first->state(), "idle");
}

TEST(VevoTest, SurvivesTheBusGoingFirst) {
  bed::PrivateBus bus;
  auto vevo = bed::Vevo::spawn(bus);
  ASSERT_TRUE(vevo);
  bus.stop();
  // The destructor must neither hang nor need to kill: the stand-in leaves
  // by itself when its bus goes.
}

}  // namespace
