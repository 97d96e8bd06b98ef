// What the runner and the call service make of text from outside before
// printing it, and where they cut it.
#include <gtest/gtest.h>

#include <string>

#include "common/printable.h"

namespace {

using namespace std::string_literals;

TEST(Printable, EscapesControlsAndKeepsPrintableUtf8) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"vevo not started", "vevo not started"},
      {"sip:j\xc3\xb6rg@x \xe2\x86\x92 ok", "sip:j\xc3\xb6rg@x \xe2\x86\x92 ok"},
      {"busy\nstatus DONE\r\n", "busy\\nstatus DONE\\r\\n"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {"tab\there, back\\slash", "tab\\there, back\\\\slash"},
      {"nul\0del\x7f"s, "nul\\x00del\\x7F"},
      {"c1 csi \xc2\x9b"
       "2J, nbsp \xc2\xa0",
       "c1 csi \\u009B2J, nbsp \xc2\xa0"},
      {"bad \xff\xfe, cut \xc3", "bad \\xFF\\xFE, cut \\xC3"},
      {"latin-1 j\xf6rg, nul in a sequence \xe2\x86\0"s, "latin-1 j\\xF6rg, nul in a sequence \\xE2\\x86\\x00"},
      {"quotes \"stay\"", "quotes \"stay\""},
  };
  for (const auto &c : cases) EXPECT_EQ(sipcall::printable(c.text), c.shown) << c.shown;
}

TEST(Printable, CutsOnlyBetweenCharacters) {
  const struct {
    std::string text;
    size_t bound;
    size_t kept;
  } cases[] = {
      {"short", 1024, 5},
      {"exactly", 7, 7},
      {"one over", 7, 7},
      {"a\xc3\xb6", 2, 1},  // not into ö
      {"a\xc3\xb6", 3, 3},
      {"\xe2\x86\x92\xe2\x86\x92", 5, 3},  // one arrow of two
      {"\xff\xfe\xfd", 2, 2},              // a byte that is not UTF-8 is a character of its own
      {"ab\xc3", 3, 3},                    // and so is the start of a sequence cut short
      {"", 0, 0},
      {"x", 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sipcall::whole_characters_within(c.text, c.bound), c.kept)
        << sipcall::printable(c.text) << " in " << c.bound;
  }
}

}  // namespace
