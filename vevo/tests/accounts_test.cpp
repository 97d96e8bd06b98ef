// vevo-sip with two accounts, end to end: the program on a private bus,
// and real baresips as the far ends, each one on loopback. A call leaves
// from the account it names, even while a stranger keeps calling the other
// account; and every call on either account can be answered and ended.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bus_bed.h"
#include "child.h"
#include "common/contract.h"
#include "sip_agent.h"

namespace {

using vevo::sip::CtrlMessage;

constexpr int kWaitMs = 10000;

std::string loopback(guint16 port) { return "127.0.0.1:" + std::to_string(port); }

// A baresip of the test's own with one account; its dying is a failure.
class Peer : public harness::SipAgent {
 public:
  explicit Peer(const std::string &user)
      : SipAgent(user, [user](const std::string &why) { ADD_FAILURE() << user << ": baresip " << why; }) {
    sipcall::Owned<GError> error;
    if (!start(sipcall::out(error))) ADD_FAILURE() << "cannot start baresip: " << error->message;
  }
  bool ready() { return SipAgent::ready(kWaitMs); }
  // Waits until `type` has been seen `n` times in all.
  bool await(const std::string &type, size_t n = 1) { return SipAgent::await(type, n, kWaitMs); }
};

// vevo-sip with the accounts door and porch, each on a SIP port of its own,
// its transcript in a file.
class VevoSip {
 public:
  VevoSip(const bed::PrivateBus &bus, bool quiet) {
    gchar *dir = g_dir_make_tmp("vevo-accounts-XXXXXX", nullptr);
    dir_ = sipcall::adopt(dir).get();
    door_ = "sip:door@" + loopback(vevo::sip::pick_free_port(true));
    porch_listen_ = loopback(vevo::sip::pick_free_port(true));
    porch_ = "sip:porch@" + porch_listen_;
    const std::string config = "[sip]\nlisten=" + door_.substr(door_.find('@') + 1) + "\n[account door]\naor=" + door_ +
                               "\n[account porch]\naor=" + porch_ + "\nlisten=" + porch_listen_ + "\n";
    EXPECT_TRUE(g_file_set_contents(path("vevo.conf").c_str(), config.c_str(), -1, nullptr));
    const char *program = g_getenv("VEVO_SIP");
    std::string command = "exec \"$0\" --config \"$1\" --address \"$2\"";
    if (quiet) command += " --quiet";
    sipcall::Owned<GError> error;
    process_ = harness::spawn_child(G_SUBPROCESS_FLAGS_NONE,
                                    {"/bin/sh", "-c", command + " >\"$3\" 2>&1", program ? program : VEVO_SIP_PATH,
                                     path("vevo.conf"), bus.address(), path("vevo.log")},
                                    sipcall::out(error));
    if (!process_) ADD_FAILURE() << error->message;
  }
  // Stops vevo-sip, which must end cleanly: with status 0, and without a
  // sanitizer's report, which would change it.
  ~VevoSip() {
    if (process_ && !harness::child_ended(process_.get())) {
      g_subprocess_send_signal(process_.get(), SIGTERM);
      if (bed::iterate_until([this] { return harness::child_ended(process_.get()); }, kWaitMs)) {
        EXPECT_TRUE(g_subprocess_get_if_exited(process_.get()) && g_subprocess_get_exit_status(process_.get()) == 0)
            << "vevo-sip ended badly when stopped";
      } else {
        ADD_FAILURE() << "vevo-sip did not stop";
        g_subprocess_force_exit(process_.get());
        g_subprocess_wait(process_.get(), nullptr, nullptr);
      }
    }
    if (HasFailure()) std::printf("--- vevo-sip's transcript:\n%s", transcript().c_str());
    for (const char *name : {"vevo.conf", "vevo.log"}) g_unlink(path(name).c_str());
    g_rmdir(dir_.c_str());
  }
  VevoSip(const VevoSip &) = delete;
  VevoSip &operator=(const VevoSip &) = delete;

  const std::string &door() const { return door_; }
  const std::string &porch() const { return porch_; }
  std::string transcript() const {
    gchar *text = nullptr;
    if (!g_file_get_contents(path("vevo.log").c_str(), &text, nullptr, nullptr)) return "";
    return sipcall::adopt(text).get();
  }
  // Waits until the transcript holds `text` `n` times.
  bool await(const std::string &text, size_t n = 1) const {
    return bed::iterate_until(
        [&] {
          const std::string all = transcript();
          size_t found = 0;
          for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++found;
          return found >= n;
        },
        kWaitMs);
  }

 private:
  static bool HasFailure() { return ::testing::Test::HasFailure(); }
  std::string path(const char *name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::string door_, porch_, porch_listen_;
  sipcall::Owned<GSubprocess> process_;  // owned
};

// A request to the service from `connection`: 0 when it succeeds, else the
// vevo-error-quark code of its failure, or -1 for any other error.
int request(GDBusConnection *connection, const char *method, GVariant *args = nullptr) {
  struct Result {
    bool done = false;
    int code = 0;
  } result;
  g_dbus_connection_call(
      connection, sipcall::contract::kBusName, sipcall::contract::kObjectPath, sipcall::contract::kInterface, method,
      args, nullptr, G_DBUS_CALL_FLAGS_NONE, kWaitMs, nullptr,
      [](GObject *source, GAsyncResult *async, gpointer data) {
        auto *out = static_cast<Result *>(data);
        sipcall::Owned<GError> error;
        auto reply =
            sipcall::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), async, sipcall::out(error)));
        if (error) {
          out->code = error->domain == g_quark_from_static_string("vevo-error-quark") ? error->code : -1;
          if (out->code == -1) ADD_FAILURE() << error->message;
        }
        out->done = true;
      },
      &result);
  // The callback writes to `result`, so it must have run before this returns.
  bed::iterate_until([&] { return result.done; }, G_MAXINT);
  return result.code;
}

int place(GDBusConnection *connection, const std::string &uri, const std::string &account) {
  return request(connection, "Call", g_variant_new("(ss)", uri.c_str(), account.c_str()));
}

bool name_owned(GDBusConnection *connection) {
  auto reply = sipcall::adopt(
      g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", sipcall::contract::kBusName),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

class AccountsTest : public ::testing::Test {
 protected:
  // vevo-sip, up once it owns the service name: every stack is then ready.
  void start_vevo(bool quiet) {
    vevo_ = std::make_unique<VevoSip>(bus_, quiet);
    ASSERT_TRUE(bed::iterate_until([this] { return name_owned(bus_.system_connection()); }, kWaitMs))
        << "vevo-sip did not come up";
  }
  GDBusConnection *bus() const { return bus_.system_connection(); }

  bed::PrivateBus bus_{bed::BusOptions{false}};
  std::unique_ptr<VevoSip> vevo_;  // owned; goes before the bus
};

// The race: a stranger keeps calling porch, which a single baresip would
// make its current account at any moment, while door places call after
// call. Every INVITE that reaches the far end must come from door.
// VEVO_RACE_CALLS sets how many (500 by default).
TEST_F(AccountsTest, CallsLeaveFromTheAccountNamedWhileTheOtherIsCalled) {
  const char *knob = g_getenv("VEVO_RACE_CALLS");
  const size_t calls = knob ? std::strtoul(knob, nullptr, 10) : 500;
  Peer far("far"), stranger("stranger");
  ASSERT_TRUE(far.ready() && stranger.ready());
  start_vevo(true);
  // The stranger calls and gives up in turn, every few milliseconds, until
  // the test is over, however it ends.
  struct Ringer {
    Peer *stranger;  // not owned; outlives the ringer
    std::string target;
    bool dialling = false;
    guint timer = 0;
    ~Ringer() { g_source_remove(timer); }
  } ringer{&stranger, vevo_->porch()};
  ringer.timer = g_timeout_add(
      3,
      [](gpointer data) {
        auto *self = static_cast<Ringer *>(data);
        self->dialling = !self->dialling;
        if (self->dialling) {
          self->stranger->command("dial", self->target);
        } else {
          self->stranger->command("hangup");
        }
        return gboolean{G_SOURCE_CONTINUE};
      },
      &ringer);
  size_t placed = 0;
  size_t refused = 0;
  while (placed < calls) {
    const int code = place(bus(), far.aor(), "door");
    // A stranger's call ringing, or the last one still ending: try again.
    if (code == sipcall::contract::kCallRinging || code == sipcall::contract::kCallActive) {
      ++refused;
      bed::iterate_for(1);
      continue;
    }
    ASSERT_EQ(code, 0);
    ++placed;
    ASSERT_TRUE(far.await("CALL_INCOMING", placed)) << "call " << placed << " never reached the far end";
    // The far end ends it: TerminateActiveCalls would also end the
    // stranger's ringing call, which the stranger may be cancelling at
    // that moment, a race of its own.
    far.command("hangup");
  }
  size_t wrong = 0;
  for (const auto &event : far.events()) {
    if (event.type == "CALL_INCOMING" && event.peer_uri != vevo_->door()) ++wrong;
  }
  std::printf(
      "%zu calls placed from door, %zu refused while another call rang or ended, %zu calls of the "
      "stranger's rang; %zu left from another account\n",
      placed, refused, stranger.seen("CALL_RINGING"), wrong);
  EXPECT_EQ(wrong, 0u);
}

// The cases where a single baresip's current account got in the way: a
// request acted on the account that was current, not on the call's.
struct Step {
  enum class Kind {
    dials,        // `peer` calls `account`
    hangs_up,     // `peer` ends its call
    accepts,      // `peer` answers the call ringing there
    call,         // the service is asked to call `peer` from `account`: `code`
    answer,       // ... to answer: `code`
    terminate,    // ... to end every call: `code`
    door_sees,    // the service's transcript reports `what` of `peer`'s call, the `n`th time
    peer_sees,    // `peer` has seen the event `what` `n` times
    called_from,  // `peer`'s latest incoming call came from `account`
  };
  Kind kind;
  const char *peer = "";
  const char *account = "";
  int code = 0;
  const char *what = "";
  size_t n = 1;
};

Step dials(const char *peer, const char *account) { return {Step::Kind::dials, peer, account}; }
Step hangs_up(const char *peer) { return {Step::Kind::hangs_up, peer}; }
Step accepts(const char *peer) { return {Step::Kind::accepts, peer}; }
Step call(const char *peer, const char *account, int code = 0) { return {Step::Kind::call, peer, account, code}; }
Step answer(int code = 0) { return {Step::Kind::answer, "", "", code}; }
Step terminate(int code = 0) { return {Step::Kind::terminate, "", "", code}; }
// `what`: "rings", "established" or "closed".
Step door_sees(const char *peer, const char *what, size_t n = 1) {
  return {Step::Kind::door_sees, peer, "", 0, what, n};
}
Step peer_sees(const char *peer, const char *event, size_t n = 1) {
  return {Step::Kind::peer_sees, peer, "", 0, event, n};
}
Step called_from(const char *peer, const char *account) { return {Step::Kind::called_from, peer, account}; }

struct AccountsCase {
  const char *name;
  std::vector<Step> steps;
};

// flat calls door and is called; stranger calls porch.
const AccountsCase kAccountsCases[] = {
    {"AnswerOnTheSecondAccountAfterTheFirstWasCurrent",
     {dials("stranger", "porch"), door_sees("stranger", "rings"), dials("flat", "door"), door_sees("flat", "rings"),
      hangs_up("flat"), door_sees("flat", "closed"), answer(), peer_sees("stranger", "CALL_ESTABLISHED"), terminate(),
      peer_sees("stranger", "CALL_CLOSED")}},
    {"AnswerOnTheFirstAccountWhileTheSecondRings",
     {dials("flat", "door"), door_sees("flat", "rings"), dials("stranger", "porch"), door_sees("stranger", "rings"),
      answer(), peer_sees("flat", "CALL_ESTABLISHED"), terminate(), peer_sees("flat", "CALL_CLOSED"),
      peer_sees("stranger", "CALL_CLOSED")}},
    // A call established on one account comes before one that rings on
    // the other: a Call meets 2, and the hang-up ends both.
    {"TerminateEndsTheCallsOfBothAccounts",
     {call("flat", "door"), peer_sees("flat", "CALL_INCOMING"), called_from("flat", "door"), accepts("flat"),
      door_sees("flat", "established"), dials("stranger", "porch"), door_sees("stranger", "rings"),
      call("flat", "porch", sipcall::contract::kCallActive), terminate(), peer_sees("flat", "CALL_CLOSED"),
      peer_sees("stranger", "CALL_CLOSED"), call("flat", "porch"), peer_sees("flat", "CALL_INCOMING", 2),
      called_from("flat", "porch"), terminate(), peer_sees("flat", "CALL_CLOSED", 2)}},
};

void PrintTo(const AccountsCase &test, std::ostream *out) { *out << test.name; }

class AccountsCaseTest : public AccountsTest, public ::testing::WithParamInterface<AccountsCase> {};

TEST_P(AccountsCaseTest, Case) {
  Peer flat("flat"), stranger("stranger");
  ASSERT_TRUE(flat.ready() && stranger.ready());
  start_vevo(false);
  const auto peer = [&](const std::string &name) { return name == "flat" ? &flat : &stranger; };
  const auto aor = [&](const std::string &account) { return account == "door" ? vevo_->door() : vevo_->porch(); };
  for (const Step &step : GetParam().steps) {
    SCOPED_TRACE(std::string("step ") + std::to_string(&step - GetParam().steps.data() + 1));
    switch (step.kind) {
      case Step::Kind::dials:
        peer(step.peer)->command("dial", aor(step.account));
        break;
      case Step::Kind::hangs_up:
        peer(step.peer)->command("hangup");
        break;
      case Step::Kind::accepts:
        peer(step.peer)->command("accept");
        break;
      case Step::Kind::call:
        EXPECT_EQ(place(bus(), peer(step.peer)->aor(), step.account), step.code);
        break;
      case Step::Kind::answer:
        EXPECT_EQ(request(bus(), "Answer"), step.code);
        break;
      case Step::Kind::terminate:
        EXPECT_EQ(request(bus(), "TerminateActiveCalls"), step.code);
        break;
      case Step::Kind::door_sees: {
        const std::string &of = peer(step.peer)->aor();
        const std::string what = std::string(step.what);
        const std::string line = what == "rings"         ? "incoming call from " + of + " (ringing)"
                                 : what == "established" ? "call established with " + of
                                                         : "call with " + of + " closed";
        ASSERT_TRUE(vevo_->await(line, step.n)) << "never: " << line;
        break;
      }
      case Step::Kind::peer_sees:
        ASSERT_TRUE(peer(step.peer)->await(step.what, step.n)) << step.peer << " never saw " << step.what;
        break;
      case Step::Kind::called_from: {
        const auto &events = peer(step.peer)->events();
        auto last = std::find_if(events.rbegin(), events.rend(),
                                 [](const CtrlMessage &event) { return event.type == "CALL_INCOMING"; });
        ASSERT_NE(last, events.rend());
        EXPECT_EQ(last->peer_uri, aor(step.account));
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TwoAccounts, AccountsCaseTest, ::testing::ValuesIn(kAccountsCases),
                         [](const auto &param) { return std::string(param.param.name); });

}  // namespace
