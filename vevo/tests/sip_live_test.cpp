// SipBackend on a real baresip, against a raw SIP peer: a UDP socket of
// the test's own on 127.0.0.1 that sends hand-made requests, as a
// misbehaving phone would, and receives whatever baresip sends it. Each
// case of the table is a fault of baresip 1.0's that the backend must not
// let through: a Call-ID it cannot name, a command buffer it cuts, URIs it
// rewrites, a caller the account does not accept, an account it refuses,
// an accept that holds the call of a far end that is a second, real
// baresip. As in vevo-sip, the backend has one account, and the service's
// call model decides whether a Call may go.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core_front.h"
#include "main_context.h"
#include "sip_agent.h"
#include "sip_backend.h"
#include "sip_owned.h"
#include "sip_uri.h"
#include "udp_peer.h"

namespace {

using vevo::sip::SipBackend;

constexpr int kWaitMs = 5000;

// The raw peer: one UDP socket, the requests sent from it, the first lines
// of what came back.
class RawPeer {
 public:
  RawPeer() {
    sipcall::Owned<GError> error;
    peer_ = harness::UdpPeer::open(sipcall::out(error));
    if (!peer_) ADD_FAILURE() << error->message;
  }
  guint16 port() const { return peer_->port(); }
  std::string uri(const std::string &user) const { return peer_->uri(user); }

  // An INVITE from `from` to `to` on `sip_port`, with `call_id` as given.
  // With `crypto`, an SDES key for the media (an a=crypto line's value).
  void invite(guint16 sip_port, const std::string &to, const std::string &from, const std::string &call_id,
              const std::string &crypto = "") {
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" +
        (crypto.empty() ? "" : "a=crypto:" + crypto + "\r\n");
    const std::string me = "127.0.0.1:" + std::to_string(port());
    const std::string branch = std::to_string(++branch_);
    const std::string request = "INVITE " + to + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me + ";branch=z9hG4bK" + branch +
                                "\r\nMax-Forwards: 70\r\nFrom: <" + from + ">;tag=raw" + branch + "\r\nTo: <" + to +
                                ">\r\nCall-ID: " + call_id + "\r\nCSeq: 1 INVITE\r\nContact: <" + from +
                                ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
                                "\r\n\r\n" + sdp;
    EXPECT_TRUE(peer_->send(sip_port, request));
  }

  // A request in the dialog that `response` (baresip's, to our INVITE)
  // opened, early or not: the ACK of its 200, or SIP INFO with a key,
  // dtmf-relay as phones send it.
  void ack(guint16 sip_port, const std::string &response) { in_dialog(sip_port, response, "ACK", 1, ""); }
  void info(guint16 sip_port, const std::string &response, char digit) {
    in_dialog(sip_port, response, "INFO", ++info_cseq_,
              "Content-Type: application/dtmf-relay\r\n\r\n" + std::string("Signal=") + digit + "\r\nDuration=160\r\n");
  }

  // The first message received whose first line starts with `prefix`; "" if none.
  std::string message(const std::string &prefix) {
    received();
    for (const auto &message : messages_) {
      if (message.rfind(prefix, 0) == 0) return message;
    }
    return "";
  }

  // The first lines received so far, e.g. "SIP/2.0 486 Rejected" or
  // "INVITE sip:flat@127.0.0.1:P SIP/2.0".
  const std::vector<std::string> &received() {
    std::string message;
    while (peer_->receive(&message)) {
      messages_.push_back(message);
      received_.push_back(message.substr(0, message.find("\r\n")));
      // Every SIP message has one; an empty one is the Call-ID of a call that had none.
      const std::string id = harness::call_id_of(message);
      if (message.rfind("INVITE ", 0) == 0) invites_.insert(id);
      if (message.rfind("SIP/2.0 ", 0) == 0 && message.compare(8, 1, "1") != 0) answered_.insert(id);
    }
    return received_;
  }
  // The Call-IDs of the INVITEs received: one for each dial, however often
  // it was sent again.
  const std::set<std::string> &invites() {
    received();
    return invites_;
  }
  // The Call-IDs of our INVITEs that got a final response.
  const std::set<std::string> &answered() {
    received();
    return answered_;
  }
  bool got(const std::string &prefix) {
    for (const auto &line : received()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  std::unique_ptr<harness::UdpPeer> peer_;  // owned
  unsigned branch_ = 0;
  // `content`: its Content-Type and body, after a blank line.
  void in_dialog(guint16 sip_port, const std::string &response, const std::string &method, int cseq,
                 const std::string &content) {
    const std::string contact = harness::header_of(response, "Contact", "m");
    const size_t blank = content.find("\r\n\r\n");
    const size_t body = blank == std::string::npos ? 0 : content.size() - blank - 4;
    const std::string request =
        method + " " + contact.substr(1, contact.find('>') - 1) +
        " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port()) + ";branch=z9hG4bKdialog" +
        std::to_string(++branch_) + "\r\nMax-Forwards: 70\r\nFrom: " + harness::header_of(response, "From", "f") +
        "\r\nTo: " + harness::header_of(response, "To", "t") + "\r\nCall-ID: " + harness::call_id_of(response) +
        "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContent-Length: " + std::to_string(body) + "\r\n" +
        (content.empty() ? "\r\n" : content);
    EXPECT_TRUE(peer_->send(sip_port, request));
  }

  int info_cseq_ = 1;  // after the INVITE's
  std::vector<std::string> messages_;
  std::vector<std::string> received_;
  std::set<std::string> invites_;
  std::set<std::string> answered_;
};

struct Live {
  guint16 sip_port = 0;
  std::unique_ptr<SipBackend> backend;
  std::unique_ptr<vevo::CoreFront> core;
  std::vector<std::string> lines;  // the transcript, with call events as the service shows them
  std::unique_ptr<vevo::Transcript> transcript;
  int held = 0;  // calls added and not removed
  std::string keys;  // announced, in order
  RawPeer raw;

  std::string door() const { return "sip:door@127.0.0.1:" + std::to_string(sip_port); }
  std::string side() const { return "sip:side@127.0.0.1:" + std::to_string(sip_port); }

  bool said(const std::string &part) {
    return harness::iterate_until(
        [&] {
          for (const auto &line : lines) {
            if (line.find(part) != std::string::npos) return true;
          }
          return false;
        },
        kWaitMs);
  }
  // The reply's code, 0 for ok, -1 for none.
  int request(const std::function<void(vevo::Done)> &send) {
    std::optional<vevo::Reply> reply;
    send([&reply](vevo::Reply got) { reply = std::move(got); });
    if (!harness::iterate_until([&] { return reply.has_value(); }, kWaitMs)) return -1;
    lines.push_back("reply: " + reply->message);
    return reply->kind == vevo::Reply::Kind::ok ? 0 : reply->code;
  }
  int call(const std::string &uri) {
    if (const auto refusal = core->refusal("")) return refusal->code;
    return request([&](vevo::Done done) { backend->place(uri, "", core->settling(std::move(done))); });
  }
  int hang_up() {
    return request([&](vevo::Done done) { backend->hang_up_all(std::move(done)); });
  }
  int answer() {
    return request([&](vevo::Done done) { backend->answer(std::move(done)); });
  }
};

struct Case {
  const char *name;
  const char *accept_from;  // the door account's
  std::function<void(Live &)> run;
  const char *encryption = "none";  // the door account's media_encryption
  const char *aor = nullptr;        // the door account's, in place of sip:door@127.0.0.1:PORT
};
void PrintTo(const Case &row, std::ostream *out) { *out << row.name; }

// accept would put an established call on hold, which its far end, a
// real baresip, sees as a re-INVITE's offer: Answer refuses while one is
// established, and the far end gets no offer, nor the caller a 200.
void answer_holds_nothing(Live &live) {
  harness::SipAgent flat("flat", [](const std::string &why) { ADD_FAILURE() << "the flat's baresip " << why; });
  sipcall::Owned<GError> error;
  ASSERT_TRUE(flat.start(sipcall::out(error))) << error->message;
  ASSERT_TRUE(flat.ready(kWaitMs));
  EXPECT_EQ(live.call(flat.aor()), 0);
  ASSERT_TRUE(flat.await("CALL_INCOMING", 1, kWaitMs));
  flat.command("accept");
  ASSERT_TRUE(live.said("call established with " + flat.aor()));
  const auto offers = [&flat] {
    return std::count_if(flat.events().begin(), flat.events().end(), [](const vevo::sip::CtrlMessage &event) {
      return event.type == "CALL_REMOTE_SDP" && event.param == "offer";
    });
  };
  const auto before = offers();
  live.raw.invite(live.sip_port, live.door(), live.raw.uri("second"), "second-1");
  EXPECT_TRUE(live.said("incoming call from " + live.raw.uri("second")));
  EXPECT_EQ(live.answer(), vevo::kStackRefused);
  EXPECT_TRUE(live.said("answering would put the others on hold"));
  harness::iterate_for(500);
  EXPECT_EQ(offers(), before);
  EXPECT_FALSE(live.raw.got("SIP/2.0 200"));
  EXPECT_EQ(live.hang_up(), 0);
}

// The flat's URI at the raw peer, made `bytes` long with a parameter.
std::string long_uri(RawPeer &raw, size_t bytes) {
  std::string uri = raw.uri("flat") + ";x=";
  return uri + std::string(bytes - uri.size(), 'a');
}

const Case kCases[] = {
    // An INVITE without a Call-ID, or with one no command can carry, would
    // ring for good: it is ended at once and never held.
    {"NoCallIdIsEnded", "",
     [](Live &live) {
       live.raw.invite(live.sip_port, live.door(), live.raw.uri("evil"), "");
       EXPECT_TRUE(live.said("with no Call-ID: ended"));
       EXPECT_TRUE(harness::iterate_until([&] { return live.raw.got("SIP/2.0 486"); }, kWaitMs));
       EXPECT_EQ(live.held, 0);
       EXPECT_EQ(live.answer(), vevo::kNoCallRinging);
     }},
    {"OverlongCallIdIsEnded", "",
     [](Live &live) {
       live.raw.invite(live.sip_port, live.door(), live.raw.uri("evil"), std::string(1100, 'x'));
       EXPECT_TRUE(live.said("with a Call-ID of 1100 bytes: ended"));
       EXPECT_TRUE(harness::iterate_until([&] { return live.raw.got("SIP/2.0 486"); }, kWaitMs));
       EXPECT_EQ(live.held, 0);
     }},
    // A caller outside accept_from never rings.
    {"ACallerNotAcceptedIsEnded", "sip:flat@*, sip:*@pbx.example.org",
     [](Live &live) {
       live.raw.invite(live.sip_port, live.door(), live.raw.uri("evil"), "stranger-1");
       EXPECT_TRUE(live.said("not in its accept_from: ended"));
       EXPECT_TRUE(harness::iterate_until([&] { return live.raw.got("SIP/2.0 486"); }, kWaitMs));
       EXPECT_EQ(live.held, 0);
       live.raw.invite(live.sip_port, live.door(), live.raw.uri("flat"), "flat-1");
       EXPECT_TRUE(live.said("incoming call from " + live.raw.uri("flat")));
       EXPECT_EQ(live.held, 1);
     }},
    // A forged caller's SIP INFO in the early dialog of its call, which
    // only rings: baresip takes it (200) and reports the key, which is not
    // announced; nor once the call is answered, in plain RTP.
    {"KeysOfACallThatOnlyRingsAreNotAnnounced", "sip:flat@127.0.0.1:*",
     [](Live &live) {
       live.raw.invite(live.sip_port, live.door(), "sip:flat@127.0.0.1:5999", "forged-1");
       ASSERT_TRUE(harness::iterate_until([&] { return !live.raw.message("SIP/2.0 180").empty(); }, kWaitMs));
       live.raw.info(live.sip_port, live.raw.message("SIP/2.0 180"), '#');
       EXPECT_TRUE(live.said("key # pressed by sip:flat@127.0.0.1:5999 not announced: the call was not answered"));
       EXPECT_TRUE(live.raw.got("SIP/2.0 200")) << "baresip took the INFO";
       EXPECT_EQ(live.answer(), 0);
       ASSERT_TRUE(harness::iterate_until([&] { return !live.raw.message("SIP/2.0 200 Answering").empty(); }, kWaitMs));
       const std::string answered = live.raw.message("SIP/2.0 200 Answering");
       live.raw.ack(live.sip_port, answered);
       EXPECT_TRUE(live.said("call established"));
       live.raw.info(live.sip_port, answered, '#');
       EXPECT_TRUE(live.said("not announced: the call's media is not encrypted"));
       EXPECT_EQ(live.keys, "");
     }},
    // SIP INFO keys of an answered call whose media SDES-SRTP encrypts:
    // each press one key, in order.
    {"InfoKeysOfAnAnsweredEncryptedCallAreAnnounced", "",
     [](Live &live) {
       live.raw.invite(live.sip_port, live.door(), live.raw.uri("flat"), "srtp-1",
                       "1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR");
       EXPECT_TRUE(live.said("incoming call from " + live.raw.uri("flat")));
       EXPECT_EQ(live.answer(), 0);
       ASSERT_TRUE(harness::iterate_until([&] { return !live.raw.message("SIP/2.0 200 Answering").empty(); }, kWaitMs));
       const std::string answered = live.raw.message("SIP/2.0 200 Answering");
       EXPECT_NE(answered.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80"), std::string::npos) << answered;
       live.raw.ack(live.sip_port, answered);
       EXPECT_TRUE(live.said("call established"));
       live.raw.info(live.sip_port, answered, '#');
       EXPECT_TRUE(harness::iterate_until([&] { return live.keys == "#"; }, kWaitMs)) << live.keys;
       live.raw.info(live.sip_port, answered, '5');
       EXPECT_TRUE(harness::iterate_until([&] { return live.keys == "#5"; }, kWaitMs)) << live.keys;
       harness::iterate_for(300);
       EXPECT_EQ(live.keys, "#5");
     },
     "srtp"},
    // A URI of 1,019 bytes would be cut to a bare dial, which redials the
    // last URI: refused, and nothing goes out; 1,018 bytes go out whole.
    {"NoCommandIsCut", "",
     [](Live &live) {
       const std::string fits = long_uri(live.raw, 1018);
       EXPECT_EQ(live.call(fits), 0);
       EXPECT_TRUE(harness::iterate_until([&] { return live.raw.got("INVITE " + fits + " SIP/2.0"); }, kWaitMs));
       EXPECT_EQ(live.hang_up(), 0);
       EXPECT_EQ(live.call(long_uri(live.raw, 1019)), vevo::kUnusableUri);
       EXPECT_TRUE(live.said("a URI of at most 1018 bytes"));
       harness::iterate_for(500);
       EXPECT_EQ(live.raw.invites().size(), 1u);
     }},
    // baresip would dial sips: as "sip:sips:..." over UDP, and a URI
    // without a user as a call to our own address.
    {"UrisItWouldRewriteAreRefused", "",
     [](Live &live) {
       EXPECT_EQ(live.call("sips:flat@127.0.0.1:" + std::to_string(live.raw.port())), vevo::kUnusableUri);
       EXPECT_EQ(live.call("sip:127.0.0.1:" + std::to_string(live.raw.port())), vevo::kUnusableUri);
       harness::iterate_for(500);
       EXPECT_TRUE(live.raw.received().empty()) << live.raw.received().front();
       EXPECT_EQ(live.held, 0);
     }},
    // A call to our own address: two legs with one Call-ID, both ended.
    {"ACallToOurselvesIsTwoCalls", "",
     [](Live &live) {
       EXPECT_EQ(live.call(live.door()), 0);
       EXPECT_TRUE(live.said("incoming call from"));
       EXPECT_TRUE(harness::iterate_until([&] { return live.held == 2; }, kWaitMs));
       EXPECT_EQ(live.hang_up(), 0);
       EXPECT_TRUE(harness::iterate_until([&] { return live.held == 0; }, kWaitMs));
       EXPECT_EQ(live.call(live.raw.uri("flat")), 0);
     }},
    // A dial, then a caller made current behind it: both end.
    {"HangUpEndsTheDialAndTheCaller", "",
     [](Live &live) {
       EXPECT_EQ(live.call(live.raw.uri("flat")), 0);
       EXPECT_TRUE(harness::iterate_until([&] { return live.raw.got("INVITE"); }, kWaitMs));
       live.raw.invite(live.sip_port, live.door(), live.raw.uri("caller"), "caller-1");
       EXPECT_TRUE(live.said("incoming call from"));
       EXPECT_EQ(live.hang_up(), 0);
       EXPECT_TRUE(harness::iterate_until([&] { return live.raw.got("SIP/2.0 486"); }, kWaitMs));
       EXPECT_TRUE(live.said("call with " + live.raw.uri("flat") + " closed"));
       EXPECT_EQ(live.held, 0);
     }},
    // One call rings at a time, so that Answer has one to answer: a newer
    // caller ends the one that rang before it, which gets its final
    // answer; Answer replies once baresip's 200 is out, before the
    // caller's ACK, and a caller that never sends one still was answered.
    {"AnswerTellsTheTruth", "",
     [](Live &live) {
       live.raw.invite(live.sip_port, live.door(), live.raw.uri("one"), "one-1");
       EXPECT_TRUE(live.said("incoming call from " + live.raw.uri("one")));
       live.raw.invite(live.sip_port, live.door(), live.raw.uri("two"), "two-1");
       EXPECT_TRUE(live.said("call with " + live.raw.uri("one") + " closed (a newer incoming call took its place)"));
       EXPECT_TRUE(harness::iterate_until([&] { return live.raw.answered().count("one-1") == 1; }, kWaitMs));
       EXPECT_EQ(live.held, 1);
       EXPECT_EQ(live.answer(), 0);
       EXPECT_TRUE(harness::iterate_until([&] { return live.raw.got("SIP/2.0 200"); }, kWaitMs));
       EXPECT_TRUE(std::none_of(live.lines.begin(), live.lines.end(), [](const std::string &line) {
         return line.find("call established") != std::string::npos;
       }));
     }},
    {"AnswerHoldsNoCall", "", answer_holds_nothing},
    // An account baresip refuses (this line vevo-sip's configuration would
    // not let through, as it refuses every line baresip 1.0 was seen to
    // refuse): Accounts shows it failed with baresip's words, and a Call
    // from it fails at once, with nothing dialled.
    {"AnAccountTheStackRefusesIsNotCalledFrom", "",
     [](Live &live) {
       EXPECT_TRUE(live.said("baresip did not take the account <not a uri>: No such file or directory"));
       EXPECT_TRUE(live.said(
           "account door failed to register (the SIP stack did not take the account: No such file or directory)"));
       EXPECT_EQ(live.call(live.raw.uri("flat")), vevo::kStackRefused);
       harness::iterate_for(500);
       EXPECT_TRUE(live.raw.received().empty()) << live.raw.received().front();
     },
     "none", "not a uri"},
    // The invariant, for a mix of callers of the door and of a user it does
    // not have (Call-IDs that work, none, overlong ones, callers outside
    // accept_from) and requests
    // between them: once the SIP side is quiet for 5 s, Call's code says
    // whether baresip still has a call ringing, and after
    // TerminateActiveCalls every caller has had its final answer.
    {"AnyMixEndsAgreeing", "sip:flat*@*",
     [](Live &live) {
       std::set<std::string> sent;
       GRand *rand = g_rand_new_with_seed(16);
       for (int i = 0; i < 24; ++i) {
         const gint32 kind = g_rand_int_range(rand, 0, 6);
         const std::string id = kind == 0   ? ""
                                : kind == 1 ? std::string(1100, 'l') + std::to_string(i)
                                            : "mix-" + std::to_string(i);
         const std::string from = live.raw.uri(kind == 2 ? "stranger" : "flat" + std::to_string(i));
         live.raw.invite(live.sip_port, g_rand_boolean(rand) ? live.door() : live.side(), from, id);
         sent.insert(id);
         if (kind == 3) live.answer();
         if (kind == 4) live.hang_up();
         harness::iterate_for(g_rand_int_range(rand, 0, 40));
       }
       g_rand_free(rand);
       harness::iterate_for(5000);
       size_t ringing = 0;
       for (const auto &id : sent) ringing += live.raw.answered().count(id) == 0;
       EXPECT_EQ(live.held, static_cast<int>(ringing));
       EXPECT_EQ(live.call(live.raw.uri("flat")), ringing ? vevo::kCallRinging : 0);
       EXPECT_EQ(live.hang_up(), 0);
       EXPECT_TRUE(harness::iterate_until(
           [&] {
             for (const auto &id : sent) {
               if (!live.raw.answered().count(id)) return false;
             }
             return true;
           },
           kWaitMs));
       EXPECT_EQ(live.held, 0);
       EXPECT_EQ(live.call(live.raw.uri("flat")), 0);
     }},
};

class SipLiveTest : public ::testing::TestWithParam<Case> {};

TEST_P(SipLiveTest, Case) {
  Live live;
  live.transcript =
      std::make_unique<vevo::Transcript>([&live](const std::string &line) { live.lines.push_back(line); });
  live.sip_port = vevo::sip::pick_free_port(true);
  ASSERT_NE(live.sip_port, 0);
  vevo::sip::SipConfig config;
  config.listen = "127.0.0.1:" + std::to_string(live.sip_port);
  vevo::sip::Account door;
  door.id = "door";
  door.aor = GetParam().aor ? GetParam().aor : live.door();
  std::string why;
  if (*GetParam().accept_from) {
    ASSERT_TRUE(vevo::sip::sip_uri_patterns(GetParam().accept_from, &door.accept_from, &why)) << why;
  }
  door.media_encryption = GetParam().encryption;
  config.accounts = {door};
  live.core = std::make_unique<vevo::CoreFront>(
      std::vector<vevo::AccountInfo>{{door.id, door.aor, "", vevo::Registration::none, ""}});
  live.backend =
      std::make_unique<SipBackend>(config, vevo::sip::BaresipSetup{}, live.transcript.get(), SipBackend::Hooks{});
  live.backend->on_account_event([&live](const vevo::AccountEvent &event) {
    live.core->take(event);
    live.lines.push_back(vevo::describe_account_event(event));
  });
  live.backend->on_call_event([&live](const vevo::CallEvent &event) {
    live.core->take(event);
    if (event.kind == vevo::CallEvent::Kind::added) ++live.held;
    if (event.kind == vevo::CallEvent::Kind::removed) --live.held;
    const std::string line = vevo::describe_event(event);
    if (!line.empty()) live.lines.push_back(line);
  });
  live.backend->on_dtmf([&live](const vevo::DtmfEvent &event) { live.keys += event.digit; });
  sipcall::Owned<GError> error;
  ASSERT_TRUE(live.backend->start(sipcall::out(error))) << error->message;
  ASSERT_TRUE(live.said("SIP stack ready"));
  GetParam().run(live);
  bool stopped = false;
  live.backend->stop([&stopped] { stopped = true; });
  EXPECT_TRUE(harness::iterate_until([&] { return stopped; }, kWaitMs));
  if (HasFailure()) {
    std::string text;
    for (const auto &line : live.lines) text += "  " + line + "\n";
    for (const auto &line : live.raw.received()) text += "  raw: " + line + "\n";
    ADD_FAILURE() << "transcript:\n" << text;
  }
}

INSTANTIATE_TEST_SUITE_P(RealBaresip, SipLiveTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

}  // namespace
