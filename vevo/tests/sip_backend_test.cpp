// SipBackend against a fake baresip, for what the real one rarely does: the
// test process plays ctrl_tcp's side from a rule for each command, and a
// stub program is the child, which listens on the control port as baresip
// does and relays it to the test (ctrl_relay), killed when a case says
// baresip dies. Each case of the table feeds events and responses in and
// checks the replies, the commands sent and the transcript that come out.
// What a well-behaved baresip does is covered end to end (tests/sip).
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <signal.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "baresip_dialect.h"
#include "bus_bed.h"
#include "core_front.h"
#include "netstring.h"
#include "sip_backend.h"
#include "sip_owned.h"

namespace {

using vevo::sip::SipBackend;

constexpr char kDoor[] = "sip:door@127.0.0.1:5070";
constexpr char kSide[] = "sip:side@127.0.0.1:5070";
constexpr char kFlat[] = "sip:flat@127.0.0.1:5090";
// Long enough for anything that does happen, so only a fault waits it out.
constexpr int kWaitMs = 3000;

class FakeBaresip;

// How the fake baresip takes a command.
struct Answer {
  enum class Kind { respond, silent, die };
  Kind kind = Kind::respond;
  bool ok = true;
  std::string data;
  // accept, as baresip: whether the caller confirms its 200 with an ACK,
  // which establishes the call; and whether the call's SDP comes before
  // the response, as it does when accept answers it.
  bool acked = true;
  bool sdp = true;
  // The response comes this much later, the events of `first` just before it.
  guint delay_ms = 0;
  std::function<void(FakeBaresip *)> first = nullptr;
};
// `nth` counts this command's arrivals in the case, from 1.
using Rule = std::function<Answer(const std::string &command, const std::string &params, int nth)>;

// What baresip 1.0 answers, from the calls the fake holds (see
// FakeBaresip::model); "quit" ends it.
Answer as_baresip(const std::string &command, const std::string &, int) {
  if (command == "quit") return {Answer::Kind::die, true, ""};
  return {Answer::Kind::respond, true, "(as baresip)"};
}

// As baresip 1.0, but the first `command` gets `answer`.
Rule first(const std::string &command, Answer answer) {
  return [command, answer](const std::string &name, const std::string &params, int nth) {
    return name == command && nth == 1 ? answer : as_baresip(name, params, nth);
  };
}

std::string json_text(JsonBuilder *builder) {
  auto root = sipcall::adopt(json_builder_get_root(builder));
  return sipcall::adopt(json_to_string(root.get(), FALSE)).get();
}

std::string string_member(JsonObject *object, const char *name) {
  const gchar *value = json_object_get_string_member_with_default(object, name, "");
  return value ? value : "";
}

// ctrl_tcp's side of the link, on a loopback port of its own. Each run of
// the backend's baresip connects anew; the newest link is the one served.
// The fake's baresip has the door's account alone, as each of vevo-sip's.
class FakeBaresip {
 public:
  explicit FakeBaresip(Rule rule) : rule_(std::move(rule)), service_(sipcall::adopt(g_socket_service_new())) {
    auto address = sipcall::adopt(g_inet_socket_address_new_from_string("127.0.0.1", 0));
    GSocketAddress *effective = nullptr;
    sipcall::Owned<GError> error;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_.get()), address.get(), G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_TCP, nullptr, &effective, sipcall::out(error))) {
      ADD_FAILURE() << "cannot listen: " << error->message;
      return;
    }
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(sipcall::adopt(effective).get()));
    g_signal_connect(service_.get(), "incoming", G_CALLBACK(on_incoming), this);
    g_socket_service_start(service_.get());
  }
  ~FakeBaresip() {
    drop();
    g_socket_service_stop(service_.get());
    g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
  }
  FakeBaresip(const FakeBaresip &) = delete;
  FakeBaresip &operator=(const FakeBaresip &) = delete;

  guint16 port() const { return port_; }
  // How many commands the newest link brought.
  int link_commands() const { return link_ ? link_->commands : 0; }
  // Every command received in the case, as "COMMAND PARAMS".
  const std::vector<std::string> &commands() const { return commands_; }
  // Runs when a rule says baresip dies.
  std::function<void()> on_die;

  // Tells the backend of a change in the fake's calls, unless `lost`.
  void send_event(const std::string &type, const std::string &id, const std::string &peer, bool lost = false,
                  const std::string &param = "") {
    std::string direction = type == "CALL_INCOMING" ? "incoming" : "outgoing";
    // A key pressed, or the media secured, changes no call, and names the
    // direction of the call it is in.
    if (type == "CALL_DTMF_START" || type == "CALL_MENC") {
      for (const auto &call : calls_) {
        if (call.id == id) direction = call.direction;
      }
    } else if (type == "CALL_INCOMING" || type == "CALL_RINGING" || type == "CALL_PROGRESS" ||
               type == "CALL_ESTABLISHED" || type == "CALL_CLOSED") {
      update(type, id, direction, peer);
    }
    if (!lost) event(type, id, direction, peer, param);
  }
  // A message that is no JSON, cut off as an event might be.
  void send_unreadable() { write("{\"event\":true,\"type\":\"CALL_"); }

 private:
  // A call as baresip lists it.
  struct FakeCall {
    std::string id, direction, state, peer;
  };

  void update(const std::string &type, const std::string &id, const std::string &direction, const std::string &peer) {
    auto it = std::find_if(calls_.begin(), calls_.end(), [&](const FakeCall &call) {
      return call.direction == direction && call.peer == peer && (call.id == id || call.id.empty());
    });
    if (type == "CALL_INCOMING") {
      calls_.push_back({id, direction, "INCOMING", peer});
      current_line_ = 0;
    } else if (it == calls_.end()) {
      return;
    } else if (type == "CALL_CLOSED") {
      calls_.erase(it);
    } else {
      it->id = id;
      it->state = type == "CALL_ESTABLISHED" ? "ESTABLISHED" : "RINGING";
    }
  }

  // The current call: the newest, unless "line" or "callfind" chose.
  FakeCall *current() {
    if (calls_.empty()) return nullptr;
    return current_line_ >= 1 && current_line_ <= calls_.size() ? &calls_[current_line_ - 1] : &calls_.back();
  }

  // What the fake's baresip does with a command the rule answers as baresip.
  std::string model(const std::string &command, const std::string &params, const Answer &answer) {
    if (command == "uafind") return "ua: " + params;
    if (command == "listcalls") {
      std::string text = "\n--- Active calls (" + std::to_string(calls_.size()) + ") ---\n";
      for (size_t i = 0; i < calls_.size(); ++i) {
        text += std::string(&calls_[i] == current() ? "> " : "  ") + "[line " + std::to_string(i + 1) +
                "]  0:00:00   " + calls_[i].state + "   " + calls_[i].peer + "\n";
      }
      return text + "\n";
    }
    if (command == "line") {
      current_line_ = static_cast<size_t>(std::stoul(params));
      return "setting current call: line " + params;
    }
    if (command == "callfind") {
      for (size_t i = 0; i < calls_.size(); ++i) {
        if (calls_[i].id != params) continue;
        current_line_ = i + 1;
        return "setting current call: " + params;
      }
      return "call not found (id=" + params + ")";
    }
    if (command == "dial") calls_.push_back({"", "outgoing", "OUTGOING", params});
    FakeCall *call = current();
    if (command == "hangup" && call) {
      const FakeCall gone = *call;
      calls_.erase(calls_.begin() + (call - calls_.data()));
      current_line_ = 0;
      event("CALL_CLOSED", gone.id, gone.direction, gone.peer);
    }
    // As baresip 1.0's: with another call ringing it answers nothing;
    // otherwise its SDP, then its 200, then its response, and the
    // caller's ACK after.
    if (command == "accept" && call && call->state == "INCOMING" &&
        std::count_if(calls_.begin(), calls_.end(), [](const FakeCall &one) { return one.state == "INCOMING"; }) == 1) {
      if (answer.sdp) event("CALL_LOCAL_SDP", call->id, call->direction, call->peer, "answer");
      if (answer.acked) acked_ = *call;
    }
    return "";
  }

  void event(const std::string &type, const std::string &id, const std::string &direction, const std::string &peer,
             const std::string &param = "") {
    auto builder = sipcall::adopt(json_builder_new());
    json_builder_begin_object(builder.get());
    const std::pair<const char *, std::string> members[] = {
        {"type", type}, {"accountaor", kDoor}, {"direction", direction}, {"peeruri", peer},
        {"id", id},     {"param", param}};
    json_builder_set_member_name(builder.get(), "event");
    json_builder_add_boolean_value(builder.get(), TRUE);
    for (const auto &[name, value] : members) {
      json_builder_set_member_name(builder.get(), name);
      json_builder_add_string_value(builder.get(), value.c_str());
    }
    json_builder_end_object(builder.get());
    write(json_text(builder.get()));
  }

 public:
  // Closes the link, as the kernel does when baresip dies.
  void drop() {
    later_.clear();
    if (!link_) return;
    g_cancellable_cancel(link_->cancellable.get());
    g_io_stream_close(G_IO_STREAM(link_->connection.get()), nullptr, nullptr);
    link_.reset();
  }

 private:
  struct Link {
    sipcall::Owned<GSocketConnection> connection;  // owned
    sipcall::Owned<GCancellable> cancellable;      // owned; cancelled when the link is dropped
    vevo::sip::NetstringReader reader;
    int commands = 0;
  };

  static gboolean on_incoming(GSocketService *, GSocketConnection *connection, GObject *, gpointer data) {
    auto *self = static_cast<FakeBaresip *>(data);
    self->drop();
    self->link_ = std::make_unique<Link>();
    self->link_->connection = sipcall::adopt(G_SOCKET_CONNECTION(g_object_ref(connection)));
    self->link_->cancellable = sipcall::adopt(g_cancellable_new());
    self->read_more();
    return TRUE;
  }

  void read_more() {
    GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(link_->connection.get()));
    g_input_stream_read_bytes_async(in, 4096, G_PRIORITY_DEFAULT, link_->cancellable.get(), on_read, this);
  }

  // A dropped link's read completes cancelled, whether or not we still exist.
  static void on_read(GObject *source, GAsyncResult *result, gpointer data) {
    sipcall::Owned<GError> error;
    auto bytes =
        sipcall::adopt(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, sipcall::out(error)));
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto *self = static_cast<FakeBaresip *>(data);
    if (!bytes || g_bytes_get_size(bytes.get()) == 0) return;  // the backend closed it
    Link *link = self->link_.get();
    link->reader.feed(static_cast<const char *>(g_bytes_get_data(bytes.get(), nullptr)), g_bytes_get_size(bytes.get()));
    std::string json;
    while (link->reader.next(&json) == vevo::sip::NetstringReader::Result::message) {
      self->take(json);
      if (self->link_.get() != link) return;  // baresip died on that command
    }
    self->read_more();
  }

  void take(const std::string &json) {
    auto parser = sipcall::adopt(json_parser_new());
    ASSERT_TRUE(json_parser_load_from_data(parser.get(), json.c_str(), -1, nullptr)) << json;
    JsonObject *object = json_node_get_object(json_parser_get_root(parser.get()));
    const std::string command = string_member(object, "command");
    const std::string params = string_member(object, "params");
    const std::string token = string_member(object, "token");
    commands_.push_back(params.empty() ? command : command + " " + params);
    ++link_->commands;
    const Answer answer = rule_(command, params, ++seen_[command]);
    if (answer.kind == Answer::Kind::silent) return;
    if (answer.kind == Answer::Kind::die) {
      if (on_die) on_die();
      return;
    }
    if (answer.delay_ms == 0) {
      respond(answer, command, params, token);
      return;
    }
    // One response waits at a time, and goes with the link it came on.
    later_do_ = [this, answer, command, params, token] { respond(answer, command, params, token); };
    later_ = sipcall::SourceId(g_timeout_add(
        answer.delay_ms,
        [](gpointer data) {
          auto *self = static_cast<FakeBaresip *>(data);
          self->later_.released();
          std::exchange(self->later_do_, nullptr)();
          return gboolean{G_SOURCE_REMOVE};
        },
        this));
  }

  void respond(const Answer &answer, const std::string &command, const std::string &params, const std::string &token) {
    if (answer.first) answer.first(this);
    const std::string data = answer.data == "(as baresip)" ? model(command, params, answer) : answer.data;
    auto builder = sipcall::adopt(json_builder_new());
    json_builder_begin_object(builder.get());
    json_builder_set_member_name(builder.get(), "response");
    json_builder_add_boolean_value(builder.get(), TRUE);
    json_builder_set_member_name(builder.get(), "ok");
    json_builder_add_boolean_value(builder.get(), answer.ok);
    json_builder_set_member_name(builder.get(), "data");
    json_builder_add_string_value(builder.get(), data.c_str());
    json_builder_set_member_name(builder.get(), "token");
    json_builder_add_string_value(builder.get(), token.c_str());
    json_builder_end_object(builder.get());
    write(json_text(builder.get()));
    if (acked_) {
      const FakeCall answered = *std::exchange(acked_, std::nullopt);
      update("CALL_ESTABLISHED", answered.id, answered.direction, answered.peer);
      event("CALL_ESTABLISHED", answered.id, answered.direction, answered.peer);
    }
  }

  // Local and a few hundred bytes: a blocking write returns at once.
  void write(const std::string &json) {
    ASSERT_TRUE(link_) << "no link to baresip's fake";
    const std::string frame = vevo::sip::netstring(json);
    GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(link_->connection.get()));
    ASSERT_TRUE(g_output_stream_write_all(out, frame.data(), frame.size(), nullptr, nullptr, nullptr));
  }

  Rule rule_;
  sipcall::Owned<GSocketService> service_;  // owned
  guint16 port_ = 0;
  std::unique_ptr<Link> link_;  // owned; the newest link, null once dropped
  std::vector<std::string> commands_;
  std::map<std::string, int> seen_;
  std::vector<FakeCall> calls_;
  std::optional<FakeCall> acked_;  // the call that the accept being responded to answered
  size_t current_line_ = 0;        // 0: the newest call is current
  sipcall::SourceId later_;        // a response that waits, with what it does
  std::function<void()> later_do_;
};

// One step of a case.
struct Step {
  enum class Do {
    call, hang_up, answer, flood, flooded, event, unreadable, kill, drop_link, linked, await, count, pause, sent,
    not_sent, nothing_sent, stop
  };
  Do what;
  std::string text;     // call: the URI; event: its type; await, count: part of a line; sent, not_sent: a command
  int number = 0;       // call, hang_up: the reply's code, 0 for ok; await: how many lines, count: exactly; pause: ms;
                        // sent: how many times so far, exactly, or 0 for once at least
                        // flood: how many requests; flooded: how many replies
  std::string call_id;  // event; flooded: the code
  std::string peer;     // event: the far end's URI
  std::string param = {};  // event: its param
};

// A Call as the service's core makes it: refused for the State the call
// model shows, or for an account that failed, and otherwise handed to the
// backend, a race being said as State says it then.
Step Call(std::string uri, int code) { return {Step::Do::call, std::move(uri), code, {}, {}}; }
Step HangUp(int code) { return {Step::Do::hang_up, {}, code, {}, {}}; }
Step AnswerIt(int code) { return {Step::Do::answer, {}, code, {}, {}}; }
// Requests that are all sent before any is answered; each is answered
// once, whatever comes after.
Step Flood(int requests) { return {Step::Do::flood, {}, requests, {}, {}}; }
// So many of the flood's replies had `code` (0 for ok), in the end; or at
// once, before anything else ran.
Step Flooded(int code, int replies) { return {Step::Do::flooded, {}, replies, std::to_string(code), {}}; }
Step FloodedAtOnce(int code, int replies) { return {Step::Do::flooded, "at once", replies, std::to_string(code), {}}; }
// An event of a call with the flat, or with `peer`.
Step Event(std::string type, std::string id, std::string param = "") {
  return {Step::Do::event, std::move(type), 0, std::move(id), kFlat, std::move(param)};
}
Step EventFrom(std::string type, std::string id, std::string peer) {
  return {Step::Do::event, std::move(type), 0, std::move(id), std::move(peer)};
}
// The account's registration failed, with the registrar's status line.
Step Failed(std::string status) { return {Step::Do::event, "REGISTER_FAIL", 0, "", "", std::move(status)}; }
// A registration begun, and confirmed, as baresip reports them.
Step Registering() { return {Step::Do::event, "REGISTERING", 0, "", ""}; }
Step Registered() { return {Step::Do::event, "REGISTER_OK", 0, "", "", "200 OK"}; }
// A key pressed at the far end, as baresip reports it.
Step Key(std::string id, std::string param) { return Event("CALL_DTMF_START", std::move(id), std::move(param)); }
// The call's audio is encrypted, as srtp and dtls_srtp report it.
Step Encrypted(std::string id) { return Event("CALL_MENC", std::move(id), "0,audio,AES_CM_128_HMAC_SHA1_80"); }
// A change in baresip's calls whose event the backend never gets.
Step Lost(std::string type, std::string id) { return {Step::Do::event, std::move(type), 1, std::move(id), kFlat}; }
Step Unreadable() { return {Step::Do::unreadable, {}, 0, {}, {}}; }
Step Kill() { return {Step::Do::kill, {}, 0, {}, {}}; }
// The link closes with baresip alive: another connect to ctrl_tcp took it.
Step DropLink() { return {Step::Do::drop_link, {}, 0, {}, {}}; }
// The fake has taken a command on its newest link.
Step Linked() { return {Step::Do::linked, {}, 0, {}, {}}; }
Step Await(std::string line, int count = 1) { return {Step::Do::await, std::move(line), count, {}, {}}; }
Step Count(std::string line, int count) { return {Step::Do::count, std::move(line), count, {}, {}}; }
Step NothingSent() { return {Step::Do::nothing_sent, {}, 0, {}, {}}; }
Step Pause(int ms) { return {Step::Do::pause, {}, ms, {}, {}}; }
Step Sent(std::string command, int times = 0) { return {Step::Do::sent, std::move(command), times, {}, {}}; }
Step NotSent(std::string command) { return {Step::Do::not_sent, std::move(command), 0, {}, {}}; }
Step Stop() { return {Step::Do::stop, {}, 0, {}, {}}; }

struct Case {
  const char *name;
  Rule rule;
  std::vector<Step> steps;
  // The test listens on the control port itself, and the child only
  // sleeps: the port is not baresip's.
  bool impostor = false;
  // Neither the check of held calls nor the liveness listing runs within
  // the case: what mends the calls is the trigger the case is about.
  bool unchecked = false;
  // Sets the door's account, and the backend's delays, as the case needs them.
  std::function<void(vevo::sip::Account *)> door = nullptr;
  std::function<void(vevo::sip::SipTiming *)> timing = nullptr;
};
void PrintTo(const Case &row, std::ostream *out) { *out << row.name; }

const std::string kReady = "SIP stack ready";
const std::string kRinging = std::string(kFlat) + " is ringing";
const std::string kClosed = std::string("call with ") + kFlat + " closed";
const std::string kDial = std::string("dial ") + kFlat;

// The flat's URI, made `bytes` long with a parameter.
std::string flat_of(size_t bytes) {
  std::string uri = std::string(kFlat) + ";x=";
  return uri + std::string(bytes - uri.size(), 'a');
}

// The door's account, its AOR made long with a parameter, so that its
// uanew is `bytes` long; and that uanew.
std::function<void(vevo::sip::Account *)> door_with_uanew_of(size_t bytes) {
  return [bytes](vevo::sip::Account *door) {
    door->aor += ";x=";
    const size_t now = vevo::sip::command_bytes("uanew", vevo::sip::uanew_params(vevo::sip::account_line(*door)));
    door->aor += std::string(bytes - now, 'a');
  };
}
std::string uanew_of_door_with(size_t bytes) {
  vevo::sip::Account door;
  door.aor = kDoor;
  door_with_uanew_of(bytes)(&door);
  return "uanew " + vevo::sip::uanew_params(vevo::sip::account_line(door));
}
const std::string kUanew = std::string("uanew <") + kDoor + ">;regint=0;call_transfer=no";
const std::string kUadel = std::string("uadel ") + kDoor;

// As baresip 1.0, but the first `command` is answered `delay_ms` later,
// just after `events`.
Rule answered_after(const std::string &command, guint delay_ms, std::function<void(FakeBaresip *)> events = nullptr) {
  Answer answer = as_baresip(command, "", 1);
  answer.delay_ms = delay_ms;
  answer.first = std::move(events);
  return first(command, answer);
}

void ring_400_ms(vevo::sip::Account *door) { door->ring_timeout_ms = 400; }
// Commands may take long enough for a response the fake holds back.
void patient(vevo::sip::SipTiming *timing) { timing->command_timeout_ms = 1000; }

// The delays the backend is given: short, and the backoff's steps unlike
// one another in the transcript.
vevo::sip::SipTiming short_timing() {
  vevo::sip::SipTiming timing;
  timing.command_timeout_ms = 100;
  timing.stop_within_ms = 500;
  timing.first_backoff_ms = 5;
  timing.longest_backoff_ms = 20;
  timing.healthy_run_ms = 1000;  // longer than a run between kills, even under valgrind
  timing.check_ms = 50;
  timing.first_reregister_ms = 40;
  timing.longest_reregister_ms = 80;
  return timing;
}

const Case kCases[] = {
    // The command queue (command_queue.h): each step alone, a stuck or
    // dead baresip replaced, what waits answered once.
    // A stuck baresip is asked to quit first, which would end its calls with a BYE.
    {"AnUnansweredDialRestartsTheStack", first("dial", {Answer::Kind::silent, true, ""}),
     {Call(kFlat, 10), Sent("quit"), Await(kReady, 2), Call(kFlat, 0), Sent(kDial, 2)}},
    {"DeathMidDialIsForgotten", first("dial", {Answer::Kind::die, true, ""}),
     {Call(kFlat, 10), Await(kReady, 2), Call(kFlat, 0)}},
    {"DeathAfterTheDialWasTakenIsForgotten", as_baresip,
     {Call(kFlat, 0), Call(kFlat, 2), Kill(), Await("baresip killed by signal 9; 1 call ended"), Await(kReady, 2),
      Call(kFlat, 0)}},
    {"DialRefusedIsForgotten", first("dial", {Answer::Kind::respond, false, "invalid URI"}),
     {Call(kFlat, 12), Call(kFlat, 0)}},
    {"RestartBackoffGrowsToItsCapAndIsQuickAfterAHealthyRun", as_baresip,
     {Kill(), Await("restarting in 5 ms"), Await(kReady, 2), Kill(), Await("restarting in 10 ms"), Await(kReady, 3),
      Kill(), Await("restarting in 20 ms"), Await(kReady, 4), Kill(), Await("restarting in 20 ms", 2),
      Await(kReady, 5), Pause(1100), Kill(), Await("restarting in 5 ms", 2)}},
    // Thousands of requests behind a stuck baresip, when its link closes:
    // each is answered, without one nested in another's answer.
    {"AFloodWaitingWhenTheLinkClosesIsAnswered", first("hangup", {Answer::Kind::silent, true, ""}),
     {Call(kFlat, 0), Flood(100000), FloodedAtOnce(10, 100000 - static_cast<int>(vevo::sip::kMostWaiting)), Kill(),
      Flooded(10, 100000), Await(kReady, 2)}},
    {"StopEndsTheCallsAndRefusesWhatComesAfter", as_baresip,
     {Call(kFlat, 0), Event("CALL_ESTABLISHED", "ours"), Stop(), Sent("quit"),
      Await("stopping: baresip ends 1 call and quits"), Await(std::string("call with ") + kFlat + " ended: baresip is gone"),
      Call(kFlat, 10), HangUp(10), NotSent("hangup")}},
    // Any local user's connect to ctrl_tcp takes baresip's one link from
    // us: it is made anew, and baresip and its call live on.
    {"LostLinkIsMadeAnewAndTheCallKept", as_baresip,
     {Call(kFlat, 0), Event("CALL_ESTABLISHED", "ours"), DropLink(), Await("control link to baresip is back"),
      Count("baresip started", 1), Count("baresip is gone", 0), Linked(), DropLink(),
      Await("control link to baresip is back", 2), Call(kFlat, 2), Count(kReady, 1), HangUp(0), Sent("hangup"),
      Await(kClosed)}},
    // Idle, with nothing asked: a baresip that stops answering is found
    // by the liveness command, and replaced.
    {"StoppedStackIsFoundWhileIdle", first("listcalls", {Answer::Kind::silent, true, ""}),
     {Await("did not answer listcalls within 300 ms: it is stopped or hung"), Sent("quit"), Await(kReady, 2)}},
    // Whoever listens on the control port first gets nothing: no account,
    // no command; the run is given up as one that never came up.
    {"ImpostorOnTheControlPortGetsNothing", as_baresip,
     {Await("is listened on by another process than baresip"), Await("did not come up within", 3),
      Await("before it was ready"), NothingSent(), Count(kReady, 0)},
     true},

    // Calls placed: nothing that baresip would cut or rewrite goes out, and
    // the dial goes once what waits before it is done, unless a caller
    // rang meanwhile.
    {"DelInAUriIsRefused", as_baresip, {Call("sip:fl\x7f" "at@127.0.0.1:5090", 9), NotSent("dial")}},
    {"UrisTheStackWouldMangleAreRefused", as_baresip,
     {Call(flat_of(1019), 9), Call("sips:flat@127.0.0.1:5090", 9), Call("sip:127.0.0.1:5090", 9), NotSent("dial"),
      Call(flat_of(1018), 0), Sent("dial " + flat_of(1018))}},
    // The check's listing is older than the dial: it does not count the
    // call gone, which rings at the flat.
    {"ACallDuringACheckDialsAfterIt", answered_after("listcalls", 200),
     {Unreadable(), Sent("listcalls"), Call(kFlat, 0), Sent(kDial), Event("CALL_RINGING", "ours"), Await(kRinging),
      Count("no longer in the SIP stack", 0)},
     false,
     true,
     nullptr,
     patient},
    // A caller who rang while the Call waited is the call to answer: the
    // dial does not go, and the Call meets what State says then.
    {"ACallerWhoRingsWhileADialWaitsKeepsItFromGoing",
     answered_after("listcalls", 200, [](FakeBaresip *fake) { fake->send_event("CALL_INCOMING", "in", kFlat); }),
     {Unreadable(), Sent("listcalls"), Call(kFlat, vevo::kCallRinging), NotSent("dial"), AnswerIt(0), Sent("accept"),
      Await("call established")},
     false,
     true,
     nullptr,
     patient},

    // The call table (call_table.h): events matched to the calls held,
    // and, by the checks (call_checks.h), baresip's listing against them.
    // A dial shows its Call-ID only with its first event: until then an
    // event is the dial's when it names the dial's peer.
    {"EventsFindTheDialByItsPeer", as_baresip,
     {Call(kFlat, 0), EventFrom("CALL_RINGING", "other", kSide), Event("CALL_RINGING", "ours"), Await(kRinging),
      Event("CALL_CLOSED", "ours"), Await(kClosed), Count("is ringing", 1), Count("no longer in the SIP stack", 0),
      Call(kFlat, 0)}},
    // A 180 or 183 that comes after the 200, as a peer or a proxy may send
    // one late, changes nothing: the call stays established.
    {"AStray18xAfterThe200ChangesNothing", as_baresip,
     {Call(kFlat, 0), Event("CALL_RINGING", "ours"), Event("CALL_ESTABLISHED", "ours"), Await("call established"),
      Event("CALL_RINGING", "ours"), Event("CALL_PROGRESS", "ours"), HangUp(0), Await(kClosed), Count("is ringing", 1),
      Count("call established", 1)}},
    // A call to our own address: two legs with one Call-ID, each held.
    {"BothLegsOfOneCallIdAreHeld", as_baresip,
     {Call(kFlat, 0), Event("CALL_INCOMING", "both"), Event("CALL_RINGING", "both"), Await(kRinging), HangUp(0),
      Await(kClosed, 2), Call(kFlat, 0)}},
    // What baresip has and the events hid: a close that was lost, a caller
    // never reported, one that cannot be named.
    {"ALostCloseIsMended", as_baresip,
     {Call(kFlat, 0), Event("CALL_ESTABLISHED", "ours"), Lost("CALL_CLOSED", "ours"),
      Await(kClosed + " (no longer in the SIP stack)"), Call(kFlat, 0)}},
    // ... with every call of the run, not only its first.
    {"ALostCloseIsMendedAfterTheRunsFirstCall", as_baresip,
     {Call(kFlat, 0), Event("CALL_ESTABLISHED", "ours"), Event("CALL_CLOSED", "ours"), Await(kClosed), Pause(150),
      Call(kFlat, 0), Event("CALL_ESTABLISHED", "again"), Lost("CALL_CLOSED", "again"),
      Await(kClosed + " (no longer in the SIP stack)"), Call(kFlat, 0)}},
    {"AHiddenCallerIsEnded", as_baresip,
     {Call(kFlat, 0), Lost("CALL_INCOMING", "hidden"), Await("that the SIP stack has and this service does not hold"),
      Sent("line 2"), Sent("hangup"), Event("CALL_CLOSED", "ours"), Await(kClosed), Call(kFlat, 0)}},
    {"ACallWithoutCallIdIsEnded", as_baresip,
     {Event("CALL_INCOMING", ""), Await("with no Call-ID: ended"), Sent("line 1"), Sent("hangup"), Call(kFlat, 0)}},
    // A Call-ID is held while callfind can carry it, as ending the call
    // in time needs: 1,014 bytes, and not one more.
    {"ACallIdOfTheLongestCallfindIsHeld", as_baresip,
     {Event("CALL_INCOMING", std::string(1014, 'x')), Await(kClosed + " (not answered within 400 ms)"),
      Sent("callfind " + std::string(1014, 'x')), Event("CALL_INCOMING", std::string(1015, 'x')),
      Await("with a Call-ID of 1015 bytes: ended"), Await("that the SIP stack has and this service does not hold"),
      Pause(100), Sent("hangup", 2), Call(kFlat, 0)},
     false,
     false,
     ring_400_ms},
    // A second caller with the Call-ID of one held: the events of either
    // would pass for the held call's, so baresip's list is asked, and
    // what it has and is not held is ended until it has nothing; a later
    // hang-up cannot take one close for the end of both.
    {"ASecondCallWithAHeldCallIdIsChecked", as_baresip,
     {Event("CALL_INCOMING", "in"), Await("(ringing)"), Event("CALL_INCOMING", "in"),
      Await("with the Call-ID of the call from"), Sent("listcalls"), Await(kClosed),
      Await("that the SIP stack has and this service does not hold: ended", 2), Call(kFlat, 0)}},
    // What could not be read may have been a call's event: it is checked.
    {"AnUnreadableMessageIsChecked", as_baresip,
     {Lost("CALL_INCOMING", "hidden"), Unreadable(), Await("that the SIP stack has and this service does not hold"),
      Sent("hangup")},
     false,
     true},
    // The events of the gap while the link is made anew are lost: a close,
    // a caller. The link's return checks the calls.
    {"WhatChangedWhileTheLinkWasDownIsMended", as_baresip,
     {Call(kFlat, 0), Event("CALL_ESTABLISHED", "ours"), DropLink(), Lost("CALL_CLOSED", "ours"),
      Lost("CALL_INCOMING", "hidden"), Await("control link to baresip is back"),
      Await(kClosed + " (no longer in the SIP stack)"), Await("that the SIP stack has and this service does not hold"),
      Sent("hangup"), Call(kFlat, 0)},
     false,
     true},
    // A call baresip lists while none is held is one whose event was
    // lost: the liveness command finds it, and it is ended.
    {"AHiddenCallIsFoundWhileIdle", as_baresip,
     {Lost("CALL_INCOMING", "hidden"), Await("that the SIP stack has and this service does not hold"),
      Sent("hangup"), Call(kFlat, 0)}},

    // Keys: one a press, of a call held; what is no key is dropped.
    {"KeysOfAHeldCallOnly", as_baresip,
     {Call(kFlat, 0), Event("CALL_ESTABLISHED", "ours"), Encrypted("ours"), Key("ours", "5"), Key("ours", "x"),
      Key("ours", ""), Key("ours", "55"), Key("ours", std::string(1, '\0')), Key("other", "7"), Key("ours", "#"),
      Await("announced key #"), Count("announced key 5", 1), Count("announced key", 2)}},
    // A key opens the door: only one of a call that was answered, and
    // whose audio is encrypted, is announced. INFO in the early dialog of
    // a call that rings here or there is not; nor a key of an answered
    // call in plain RTP, such as srtp's fallback; each reason said once.
    {"KeysOnlyOfAnAnsweredEncryptedCall", as_baresip,
     {Event("CALL_INCOMING", "in"), Encrypted("in"), Key("in", "#"), Key("in", "#"),
      Await("key # pressed by " + std::string(kFlat) + " not announced: the call was not answered"), HangUp(0),
      Call(kFlat, 0), Event("CALL_RINGING", "ours"), Key("ours", "1"), Event("CALL_ESTABLISHED", "ours"),
      Key("ours", "2"), Key("ours", "3"), Event("CALL_MENC", "ours", "1,audio,SAS"), Key("ours", "4"),
      Encrypted("ours"), Key("ours", "#"), Await("announced key #"), Count("key 1 pressed by", 1),
      Count("key 2 pressed by " + std::string(kFlat) + " not announced: the call's media is not encrypted", 1),
      Count(" not announced", 3), Count("announced key", 1)}},
    {"KeysWithoutEncryptionWhenTheAccountSaysSo", as_baresip,
     {Call(kFlat, 0), Event("CALL_RINGING", "ours"), Key("ours", "1"), Event("CALL_ESTABLISHED", "ours"),
      Key("ours", "#"), Await("announced key #"), Count(" not announced: the call was not answered", 1),
      Count("announced key", 1)},
     false,
     false,
     [](vevo::sip::Account *door) { door->keys_without_encryption = true; }},

    // Incoming calls (incoming_calls.h): ring_timeout, and one call
    // ringing at a time.
    // An incoming call rings ring_timeout at most: then it is found by its
    // Call-ID and ended, CallEnded saying why; one answered first is not.
    {"ARingingCallEndsAfterItsRingTimeout", as_baresip,
     {Event("CALL_INCOMING", "in"), Await("(ringing)"), Await(kClosed + " (not answered within 400 ms)"),
      Sent("callfind in"), Sent("hangup"), Event("CALL_INCOMING", "again"), Await("(ringing)", 2), AnswerIt(0),
      Await("call established"), Pause(500), Count("not answered", 1), NotSent("callfind again")},
     false,
     false,
     ring_400_ms},
    // A callfind that baresip does not confirm ends nothing: the call rings
    // on, answerable, and is tried again a second later.
    {"ARingingCallThatCannotBeSelectedIsTriedAgain",
     first("callfind", {Answer::Kind::respond, true, "call not found (id=in)"}),
     {Event("CALL_INCOMING", "in"), Await("(ringing)"), Sent("callfind in"), Pause(100), Count(kClosed, 0),
      Await(kClosed + " (not answered within 400 ms)"), Sent("callfind in", 2)},
     false,
     false,
     ring_400_ms},
    // One call rings at a time: a newer caller takes the place of the one
    // ringing (a forged call that came first must not keep the flat's from
    // ringing), and Answer answers the newest; an established call stays
    // whatever rings, and a Call meets 2 beside it.
    {"ANewerCallerTakesTheRingingOnesPlace", as_baresip,
     {Event("CALL_INCOMING", "one"), Event("CALL_INCOMING", "two"), Event("CALL_INCOMING", "three"),
      Await(kClosed + " (a newer incoming call took its place)", 2), Sent("callfind one"), Sent("callfind two"),
      NotSent("callfind three"), AnswerIt(0), Await("call established"), Event("CALL_INCOMING", "four"),
      Event("CALL_INCOMING", "five"), Await(kClosed + " (a newer incoming call took its place)", 3), Call(kFlat, 2),
      HangUp(0), Await(kClosed, 5), Count("took its place", 3)}},

    // Answer: true only once baresip has sent its 200 for the call
    // (answer_waits.h), and never holding another.
    {"AnswerEndsOnceEstablished", as_baresip,
     {Event("CALL_INCOMING", "in"), Await("(ringing)"), AnswerIt(0), Sent("accept"), Await("call established")}},
    // The 200 is sent between the call's SDP and the accept's response:
    // the caller's ACK is not awaited.
    {"AnAnswerSentIsAnAnswer",
     [](const std::string &command, const std::string &params, int nth) {
       Answer answer = as_baresip(command, params, nth);
       answer.acked = command != "accept";
       return answer;
     },
     {Event("CALL_INCOMING", "in"), Await("(ringing)"), AnswerIt(0), Count("call established", 0)}},
    {"AnAcceptThatEstablishesNothingIsAFailure",
     [](const std::string &command, const std::string &params, int nth) {
       return command == "accept" ? Answer{Answer::Kind::respond, true, "Answering incoming call"}
                                  : as_baresip(command, params, nth);
     },
     {Event("CALL_INCOMING", "in"), Await("(ringing)"), AnswerIt(12), Sent("accept")}},
    // Established after its accept's response, with no SDP before it, the
    // call ends the Answer's wait, and the wait's timer goes with it (a
    // sanitizer sees one that is left).
    {"AnAnswerEstablishedAfterTheAcceptEndsItsWait",
     [](const std::string &command, const std::string &params, int nth) {
       Answer answer = as_baresip(command, params, nth);
       answer.sdp = command != "accept";
       return answer;
     },
     {Event("CALL_INCOMING", "in"), Await("(ringing)"), AnswerIt(0), Await("call established"), Pause(300)}},
    // baresip has the one account, whose calls are every call held as far
    // as their events have come: the one call is current for hangup and
    // for accept, which go without a listing. Answer refuses, sending
    // nothing, while another call is held; a hang-up of two lists them.
    {"NothingIsListedWhileEveryCallIsHeld", as_baresip,
     {Call(kFlat, 0), Sent(kDial), Event("CALL_ESTABLISHED", "ours"), HangUp(0), Await(kClosed), Sent("hangup"),
      Event("CALL_INCOMING", "in"), Await("(ringing)"), AnswerIt(0), Sent("accept"), NotSent("line"),
      NotSent("uafind"), NotSent("listcalls")},
     false,
     true},
    {"AnswerThatWouldHoldAnotherCallIsRefused", as_baresip,
     {Call(kFlat, 0), Event("CALL_ESTABLISHED", "ours"), Event("CALL_INCOMING", "in"), Await("(ringing)"),
      AnswerIt(12), NotSent("accept"), NotSent("listcalls"), HangUp(0), Await(kClosed, 2), Sent("listcalls")},
     false,
     true},
    // A caller that the check could not end is not held, so Answer lists
    // the calls, and refuses.
    {"InDoubtAnswerLists",
     [](const std::string &command, const std::string &params, int nth) {
       return command == "hangup" ? Answer{Answer::Kind::respond, true, ""} : as_baresip(command, params, nth);
     },
     {Event("CALL_INCOMING", "in"), Await("(ringing)"), Lost("CALL_INCOMING", "hidden"), Unreadable(),
      Await("that the SIP stack has and this service does not hold", 8), Pause(100), AnswerIt(12),
      NotSent("accept")},
     false,
     true},
    // TerminateActiveCalls ends what baresip has: a dial and a caller.
    {"HangUpEndsTheDialAndTheCaller", as_baresip,
     {Call(kFlat, 0), Event("CALL_INCOMING", "caller"), HangUp(0), Await(kClosed, 2), Call(kFlat, 0)}},

    // The account reaches baresip over the link, never through a file,
    // with transfers (REFER) refused; a line that fills baresip's longest
    // command goes whole.
    {"TheAccountGoesOverTheLink", as_baresip, {Sent(kUanew, 1), Count("too long", 0)}},
    {"AnAccountOfTheLongestCommandGoesWhole", as_baresip,
     {Sent(uanew_of_door_with(1023), 1), Count("too long", 0), Call(kFlat, 0), Sent(kDial)},
     false,
     false,
     door_with_uanew_of(1023)},
    // An account that baresip has not is no account to call from: one a
    // byte too long for its command buffer, or one it refuses. Accounts
    // shows it failed, with why, and a Call from it fails at once.
    {"AnAccountTooLongIsLeftOutAndNotCalledFrom", as_baresip,
     {Await("is too long for baresip's command buffer of 1024 bytes; it is left out"), NotSent("uanew"),
      Await("account door failed to register (the SIP stack did not take the account: its uanew would be 1024 "
            "bytes, and baresip takes at most 1023)"),
      Call(kFlat, vevo::kStackRefused), NotSent("dial")},
     false,
     false,
     door_with_uanew_of(1024)},
    {"AnAccountTheStackRefusesIsNotCalledFrom",
     first("uanew", {Answer::Kind::respond, false,
                     std::string("Creating UA for <") + kDoor +
                         ">;regint=0;auth_pass=s3cr3t;call_transfer=no ...\nmenu: create_ua failed: No such file or "
                         "directory\n"}),
     {Await(std::string("baresip did not take the account <") + kDoor + ">: No such file or directory"),
      Await("account door failed to register (the SIP stack did not take the account: No such file or directory)"),
      Count("s3cr3t", 0), Call(kFlat, vevo::kStackRefused), NotSent("dial")},
     false,
     false,
     [](vevo::sip::Account *door) { door->password = "s3cr3t"; }},

    // The registration retry (registration_retry.h): baresip would try a
    // failed registration again on its own, in bursts, so the account
    // leaves it at once and comes back on the backend's own, growing
    // delay; a failure while it is away changes nothing, one after it was
    // given back doubles the delay.
    {"AFailedRegistrationIsTriedAgainOnlyOnTheBackendsSchedule", as_baresip,
     {Failed("408 Request Timeout"), Await("registering again in 40 ms"), Sent(kUadel),
      Failed("408 Request Timeout"), Count("registering again", 1), Pause(100), Failed("408 Request Timeout"),
      Await("registering again in 80 ms"), Sent(kUadel), Pause(120),
      Failed("408 Request Timeout"), Await("registering again in 80 ms", 2)}},
    // Once registered, a failure waits the first delay again.
    {"ARegistrationStartsTheScheduleAgain", as_baresip,
     {Failed("408 Request Timeout"), Await("registering again in 40 ms"), Pause(120), Sent(kUanew, 2),
      Registering(), Registered(), Await("account door is registered"), Failed("408 Request Timeout"),
      Await("registering again in 40 ms", 2), Count("registering again in 80 ms", 0)}},
    // A refused password waits the longest delay from its first failure:
    // 401 or 407 to the answered challenge, or 403.
    {"RefusedCredentialsAreTriedAgainOnlyAtTheSlowest", as_baresip,
     {Failed("401 Unauthorized"), Await("registering again in 80 ms"), Sent(kUadel), Pause(120), Registered(),
      Await("account door is registered"), Failed("403 Forbidden"), Await("registering again in 80 ms", 2),
      Pause(120), Registered(), Await("account door is registered", 2), Failed("407 Proxy Authentication Required"),
      Await("registering again in 80 ms", 3), Count("registering again in 40 ms", 0)}},
    // A registrar that confirms the registration far more often than
    // regint asks (200 OK with expires=0: at once) fails it, which is
    // tried again only at the slowest, as a refused password is; what it
    // confirms while the account is away changes nothing. The account
    // given back is made current, which baresip's uadel left freed.
    {"ARegistrarThatBreaksItsRefreshFails", as_baresip,
     {Registering(), Registered(), Registered(), Registered(), Registered(), Registered(), Registered(),
      Await("account door failed to register (200 OK, confirmed 5 times within "), Count("failed to register", 1),
      Sent(kUadel), Await("registering again in 80 ms"), Pause(120),
      Sent(std::string("uanew <") + kDoor + ">;regint=60;call_transfer=no", 2), Sent(std::string("uafind ") + kDoor),
      Registering(), Registered(), Await("account door is registered", 5), Registered(), Registered(), Registered(),
      Registered(), Await("registering again in 80 ms", 2), Count("failed to register", 2),
      Count("registering again in 40", 0)},
     false,
     false,
     [](vevo::sip::Account *door) { door->regint = 60; }},
    // A failure before the run is ready, while no command may go, takes the
    // account away once it is.
    {"AFailureBeforeReadyTakesTheAccountAwayOnceReady",
     answered_after("uanew", 0,
                    [](FakeBaresip *fake) { fake->send_event("REGISTER_FAIL", "", "", false, "408 Request Timeout"); }),
     {Await("account door failed to register (408 Request Timeout)"), Sent(kUadel, 1),
      Await("registering again in 40 ms")}},
    // A uadel that baresip refuses leaves the account with it, trying on
    // its own: it is not given back a second time.
    {"ARefusedUadelKeepsTheAccount", first("uadel", {Answer::Kind::respond, false, "No such file or directory"}),
     {Failed("408 Request Timeout"), Await("baresip kept the account: The SIP stack refused uadel: No such file or directory"),
      Pause(120), Sent(kUanew, 1)}},
    // A new baresip has the account from its start: the retry of the run
    // before it is over. (The hang-up waits for the uadel's answer.)
    {"ARestartEndsTheRetry", as_baresip,
     {Failed("408 Request Timeout"), Await("registering again in 300 ms"), Sent(kUadel), HangUp(0), Kill(),
      Await(kReady, 2), Pause(400), Sent(kUadel, 1), Sent(kUanew, 2), Count("baresip kept the account", 0)},
     false,
     false,
     nullptr,
     [](vevo::sip::SipTiming *timing) {
       timing->first_reregister_ms = 300;
       timing->longest_reregister_ms = 600;
     }},
};

class SipBackendTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    stub_dir_ = g_dir_make_tmp("vevo-stub-XXXXXX", nullptr);
    ASSERT_NE(stub_dir_, nullptr);
    stub_ = sipcall::adopt(g_build_filename(stub_dir_, "baresip", nullptr)).get();
    // Sleeps until killed; it dies with us too, as baresip does.
    ASSERT_TRUE(g_file_set_contents(stub_.c_str(), "#!/bin/sh\nexec sleep 60\n", -1, nullptr));
    ASSERT_EQ(g_chmod(stub_.c_str(), 0700), 0);
  }
  static void TearDownTestSuite() {
    g_unlink(stub_.c_str());
    g_rmdir(stub_dir_);
    g_free(stub_dir_);
  }

  void SetUp() override {
    peer_ = std::make_unique<FakeBaresip>(GetParam().rule);
    peer_->on_die = [this] { kill_baresip(); };
    const bool impostor = GetParam().impostor;
    g_setenv("VEVO_FAKE_CTRL_PORT", std::to_string(peer_->port()).c_str(), TRUE);
    vevo::sip::SipConfig config;
    config.listen = "127.0.0.1:5070";
    config.control_port = impostor ? peer_->port() : 0;
    vevo::sip::Account door;
    door.id = "door";
    door.aor = kDoor;
    if (GetParam().door) GetParam().door(&door);
    config.accounts = {door};
    core_ = std::make_unique<vevo::CoreFront>(std::vector<vevo::AccountInfo>{
        {door.id, door.aor, "", door.regint == 0 ? vevo::Registration::none : vevo::Registration::registering, ""}});
    vevo::sip::BaresipSetup setup;
    setup.executable = impostor ? stub_ : VEVO_CTRL_RELAY;
    setup.connect_retry_ms = 5;
    setup.connect_within_ms = impostor ? 300 : 1000;
    setup.liveness_every_ms = GetParam().unchecked ? 60000 : 100;
    setup.liveness_within_ms = 300;
    vevo::sip::SipTiming timing = short_timing();
    if (GetParam().unchecked) timing.check_ms = 60000;
    if (GetParam().timing) GetParam().timing(&timing);
    backend_ = std::make_unique<SipBackend>(config, setup, &transcript_, SipBackend::Hooks{}, timing);
    backend_->on_call_event([this](const vevo::CallEvent &event) { take(event); });
    backend_->on_account_event([this](const vevo::AccountEvent &event) {
      core_->take(event);
      transcript_.say(vevo::describe_account_event(event));
    });
    backend_->on_dtmf([this](const vevo::DtmfEvent &event) {
      EXPECT_EQ(held_.count(event.call.key), 1u) << "a key of call " << event.call.key << ", which is not held";
      transcript_.say(std::string("announced key ") + event.digit);
    });
    sipcall::Owned<GError> error;
    ASSERT_TRUE(backend_->start(sipcall::out(error))) << error->message;
    if (!impostor) {
      ASSERT_TRUE(await(kReady, 1));
    }
  }

  // Each call's events begin with its addition and end with its removal,
  // and name the account it is on; the call model and the transcript take
  // them as the service core does.
  void take(const vevo::CallEvent &event) {
    core_->take(event);
    const unsigned key = event.call.key;
    if (event.kind == vevo::CallEvent::Kind::added) {
      EXPECT_TRUE(held_.insert(key).second) << "call " << key << " added twice";
    } else {
      EXPECT_EQ(held_.count(key), 1u) << "call " << key << " changed or removed, but not held";
      if (event.kind == vevo::CallEvent::Kind::removed) held_.erase(key);
    }
    EXPECT_EQ(event.call.account, "door");
    const std::string line = vevo::describe_event(event);
    if (!line.empty()) transcript_.say(line);
  }

  void TearDown() override {
    backend_.reset();
    peer_.reset();
  }

  int lines_with(const std::string &part) const {
    int n = 0;
    for (const auto &line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }
  bool await(const std::string &part, int count) {
    return bed::iterate_until([&] { return lines_with(part) >= count; }, kWaitMs);
  }
  bool was_sent(const std::string &command) const { return times_sent(command) > 0; }
  int times_sent(const std::string &command) const {
    int times = 0;
    for (const auto &sent : peer_->commands()) {
      times += sent == command || sent.rfind(command + " ", 0) == 0;
    }
    return times;
  }

  // The reply's code, 0 for success, or -1 if none came.
  int request(const std::function<void(vevo::Done)> &send) {
    std::optional<vevo::Reply> reply;
    send([&reply](vevo::Reply got) { reply = std::move(got); });
    if (!bed::iterate_until([&] { return reply.has_value(); }, kWaitMs)) return -1;
    return reply->kind == vevo::Reply::Kind::ok ? 0 : reply->code;
  }

  int call(const std::string &uri) {
    if (const auto refusal = core_->refusal("")) return refusal->code;
    return request([&](vevo::Done done) { backend_->place(uri, "", core_->settling(std::move(done))); });
  }

  void kill_baresip() {
    ASSERT_NE(pid_, 0);
    ::kill(pid_, SIGKILL);
    peer_->drop();
  }

  void run(const Step &step) {
    switch (step.what) {
      case Step::Do::call:
        EXPECT_EQ(call(step.text), step.number);
        break;
      case Step::Do::hang_up:
        EXPECT_EQ(request([&](vevo::Done done) { backend_->hang_up_all(std::move(done)); }), step.number);
        break;
      case Step::Do::answer:
        EXPECT_EQ(request([&](vevo::Done done) { backend_->answer(std::move(done)); }), step.number);
        break;
      case Step::Do::flood:
        for (int i = 0; i < step.number; ++i) {
          backend_->hang_up_all(
              [this](vevo::Reply reply) { ++flood_replies_[reply.kind == vevo::Reply::Kind::ok ? 0 : reply.code]; });
        }
        break;
      case Step::Do::flooded: {
        int &got = flood_replies_[std::stoi(step.call_id)];
        if (step.text.empty()) bed::iterate_until([&] { return got >= step.number; }, kWaitMs);
        EXPECT_EQ(got, step.number) << "replies with code " << step.call_id;
        break;
      }
      case Step::Do::event:
        peer_->send_event(step.text, step.call_id, step.peer, step.number == 1, step.param);
        break;
      case Step::Do::unreadable:
        peer_->send_unreadable();
        break;
      case Step::Do::kill:
        kill_baresip();
        break;
      case Step::Do::drop_link:
        peer_->drop();
        break;
      case Step::Do::linked:
        EXPECT_TRUE(bed::iterate_until([&] { return peer_->link_commands() > 0; }, kWaitMs)) << "no command on a link";
        break;
      case Step::Do::count:
        EXPECT_EQ(lines_with(step.text), step.number) << "lines with: " << step.text;
        break;
      case Step::Do::nothing_sent:
        EXPECT_TRUE(peer_->commands().empty()) << "sent: " << peer_->commands().front();
        break;
      case Step::Do::await:
        EXPECT_TRUE(await(step.text, step.number)) << "no " << step.number << " lines with: " << step.text;
        break;
      case Step::Do::pause:
        bed::iterate_for(step.number);
        break;
      case Step::Do::sent:
        EXPECT_TRUE(bed::iterate_until([&] { return was_sent(step.text); }, kWaitMs)) << "never sent: " << step.text;
        if (step.number > 0) {
          EXPECT_EQ(times_sent(step.text), step.number) << step.text;
        }
        break;
      case Step::Do::not_sent:
        EXPECT_FALSE(was_sent(step.text)) << "sent: " << step.text;
        break;
      case Step::Do::stop: {
        bool stopped = false;
        backend_->stop([&stopped] { stopped = true; });
        EXPECT_TRUE(bed::iterate_until([&] { return stopped; }, kWaitMs)) << "the stop never ended";
        EXPECT_EQ(backend_->phase(), SipBackend::Phase::stopped);
        break;
      }
    }
  }

  std::string transcript() const {
    std::string text;
    for (const auto &line : lines_) text += "  " + line + "\n";
    return text;
  }

  static gchar *stub_dir_;  // owned
  static std::string stub_;
  std::vector<std::string> lines_;
  pid_t pid_ = 0;  // the stub's, of the current run
  vevo::Transcript transcript_{[this](const std::string &line) {
    lines_.push_back(line);
    if (g_str_has_prefix(line.c_str(), "baresip started (pid ")) {
      pid_ = static_cast<pid_t>(g_ascii_strtoll(line.c_str() + std::strlen("baresip started (pid "), nullptr, 10));
    }
  }};
  std::map<int, int> flood_replies_;  // a flood's replies: how many of each code, 0 for ok
  std::set<unsigned> held_;  // the keys of the calls added and not removed
  std::unique_ptr<vevo::CoreFront> core_;
  std::unique_ptr<FakeBaresip> peer_;
  std::unique_ptr<SipBackend> backend_;
};

gchar *SipBackendTest::stub_dir_ = nullptr;
std::string SipBackendTest::stub_;

TEST_P(SipBackendTest, Case) {
  const auto &steps = GetParam().steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    run(steps[i]);
    if (HasFailure()) break;
  }
  if (HasFailure()) ADD_FAILURE() << "transcript:\n" << transcript();
}

INSTANTIATE_TEST_SUITE_P(FakeBaresip, SipBackendTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

}  // namespace
