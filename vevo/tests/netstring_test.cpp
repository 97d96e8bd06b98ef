// The ctrl_tcp framing and its JSON messages, fed as a socket delivers
// bytes: in pieces, several at once, or not as netstrings at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctrl_message.h"
#include "netstring.h"

namespace {

using vevo::sip::NetstringReader;
using Result = NetstringReader::Result;

// Takes out every message that is complete. It stops on incomplete and on garbage alike, so a
// caller that must tell them apart asks next() once more.
std::vector<std::string> drain(NetstringReader &reader) {
  std::vector<std::string> messages;
  std::string message;
  while (reader.next(&message) == Result::message) messages.push_back(message);
  return messages;
}

TEST(NetstringTest, MessagesComeOutWholeHoweverTheBytesArrive) {
  // The messages cover an empty payload, one holding the framing's own comma and colon, and one
  // whose length takes three digits.
  const std::string stream = vevo::sip::netstring("{\"a\":1}") + vevo::sip::netstring("") +
                             vevo::sip::netstring("x,y:z") + vevo::sip::netstring(std::string(300, 'q'));
  const std::vector<std::string> expected = {"{\"a\":1}", "", "x,y:z", std::string(300, 'q')};
  // Pieces of 1 cut between all bytes, even inside the length 300; the last size feeds all four
  // messages at once.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, stream.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    NetstringReader reader;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      // The last piece may be short: the stream is 326 bytes, so pieces of 7 end with one of 4.
      reader.feed(stream.data() + at, std::min(piece, stream.size() - at));
      for (auto &message : drain(reader)) got.push_back(message);
    }
    EXPECT_EQ(got, expected);
    std::string rest;
    // A stream used up exactly at a message's end is waiting for more, not broken.
    EXPECT_EQ(reader.next(&rest), Result::incomplete);
  }
}

TEST(NetstringTest, GarbageIsFinal) {
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"not a length", "hello"},
      {"no length", ":abc,"},
      {"missing comma", "3:abcd"},
      {"length too large", "99999999:"},
      {"over the message limit", std::to_string(NetstringReader::kMaxMessage + 1) + ":"},
      {"garbage after a good one", "2:ok,{\"event\":true}"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    NetstringReader reader;
    reader.feed(test.bytes.data(), test.bytes.size());
    std::string message;
    Result result = reader.next(&message);
    // Only the last case yields a message first: "2:ok," is good, and the "{" after it stands
    // where a length should begin.
    if (result == Result::message) result = reader.next(&message);
    EXPECT_EQ(result, Result::garbage);
    // Feeds a well-formed message, to show that the reader does not pick up the stream again after
    // garbage.
    reader.feed("2:ok,", 5);
    EXPECT_EQ(reader.next(&message), Result::garbage) << "a broken stream must stay broken";
  }
}

TEST(CtrlMessageTest, ResponsesAndEventsAreRead) {
  vevo::sip::CtrlMessage message;
  ASSERT_TRUE(vevo::sip::parse_ctrl_message(
      R"({"response":true,"ok":false,"data":"Invalid argument","token":"7"})", &message));
  EXPECT_EQ(message.kind, vevo::sip::CtrlMessage::Kind::response);
  EXPECT_FALSE(message.ok);
  EXPECT_EQ(message.data, "Invalid argument");
  EXPECT_EQ(message.token, "7");

  ASSERT_TRUE(vevo::sip::parse_ctrl_message(
      R"({"event":true,"type":"CALL_CLOSED","class":"call","accountaor":"sip:door@127.0.0.1:5070",)"
      R"("direction":"outgoing","peeruri":"sip:flat@127.0.0.1:5072","id":"993c","param":"486 Busy"})",
      &message));
  EXPECT_EQ(message.kind, vevo::sip::CtrlMessage::Kind::event);
  EXPECT_EQ(message.type, "CALL_CLOSED");
  EXPECT_EQ(message.id, "993c");
  EXPECT_EQ(message.direction, "outgoing");
  EXPECT_EQ(message.peer_uri, "sip:flat@127.0.0.1:5072");
  EXPECT_EQ(message.param, "486 Busy");

  // Members of an unexpected type are left empty, not misread.
  ASSERT_TRUE(vevo::sip::parse_ctrl_message(R"({"event":true,"type":5,"id":null})", &message));
  // The message still held CALL_CLOSED and 993c from the parse before, so these also show that old
  // values do not linger.
  EXPECT_EQ(message.type, "");
  EXPECT_EQ(message.id, "");
  // An empty text, an array, a cut-off object and a bare string: a message must be one whole JSON
  // object.
  for (const char *bad : {"", "[1,2]", "{\"response\":tr", "\"text\""}) {
    EXPECT_FALSE(vevo::sip::parse_ctrl_message(bad, &message)) << bad;
  }
}

TEST(CtrlMessageTest, CommandsAreEscapedJson) {
  EXPECT_EQ(vevo::sip::command_json("dial", "sip:a\"b@127.0.0.1", "3"),
            R"({"command":"dial","params":"sip:a\"b@127.0.0.1","token":"3"})");
  // Empty parameters leave the member out altogether, rather than sending an empty string.
  EXPECT_EQ(vevo::sip::command_json("hangup", "", "4"), R"({"command":"hangup","token":"4"})");
}

}  // namespace
