// What baresip's ctrl_tcp sends, as arbitrary bytes: the netstring framing
// and the JSON messages inside, read as vevo-sip reads them. Checked:
//   - the messages do not depend on how the stream is cut into reads;
//   - every text that comes out is UTF-8, whatever came in;
//   - a message is never dropped for its encoding: with every byte from
//     0x80 up made invalid (0xFF; JSON's structure is all ASCII), a message
//     that parsed still parses, to the same kind and the same ASCII texts.
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sip/ctrl_message.h"
#include "sip/netstring.h"

namespace {

using vevo::sip::CtrlMessage;
using vevo::sip::NetstringReader;

[[noreturn]] void violated(const char *what, const std::string &detail = "") {
  std::fprintf(stderr, "ctrl_event_fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  __builtin_trap();
}

struct Read {
  std::vector<std::string> messages;
  bool garbage = false;
  bool operator==(const Read &other) const { return messages == other.messages && garbage == other.garbage; }
};

// The stream fed in pieces of `piece` bytes (0: all at once).
Read read_stream(const std::string &stream, size_t piece) {
  Read read;
  NetstringReader reader;
  for (size_t at = 0; at < stream.size() && !read.garbage;) {
    const size_t length = piece == 0 ? stream.size() : std::min(piece, stream.size() - at);
    reader.feed(stream.data() + at, length);
    at += length;
    std::string message;
    for (;;) {
      const NetstringReader::Result next = reader.next(&message);
      if (next == NetstringReader::Result::incomplete) break;
      if (next == NetstringReader::Result::garbage) {
        read.garbage = true;
        break;
      }
      read.messages.push_back(message);
    }
  }
  return read;
}

std::vector<const std::string *> texts(const CtrlMessage &message) {
  return {&message.data,      &message.token,    &message.type,        &message.id,
          &message.direction, &message.peer_uri, &message.account_aor, &message.param};
}

bool ascii(const std::string &text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

void check_message(const std::string &json) {
  CtrlMessage message;
  if (!parse_ctrl_message(json, &message)) return;
  for (const std::string *text : texts(message)) {
    if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) violated("not UTF-8", *text);
  }
  std::string spoiled = json;
  for (char &c : spoiled) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '\xff';
  }
  CtrlMessage again;
  if (!parse_ctrl_message(spoiled, &again)) violated("dropped for its encoding", json);
  if (again.kind != message.kind || again.ok != message.ok) violated("another kind once spoiled", json);
  const auto before = texts(message);
  const auto after = texts(again);
  for (size_t i = 0; i < before.size(); ++i) {
    if (ascii(*before[i]) && *before[i] != *after[i]) violated("an ASCII text changed once spoiled", json);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string stream(reinterpret_cast<const char *>(data), size);
  const Read whole = read_stream(stream, 0);
  for (size_t piece : {size_t{1}, size_t{7}}) {
    if (!(read_stream(stream, piece) == whole)) violated("the messages depend on how the stream is cut");
  }
  for (const auto &message : whole.messages) check_message(message);
  return 0;
}
