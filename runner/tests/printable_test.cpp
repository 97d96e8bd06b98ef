// What the runner makes of text from outside before printing it.
#include <gtest/gtest.h>

#include <string>

#include "printable.h"

namespace {

using namespace std::string_literals;

// Each row pairs raw text with its expected form: valid UTF-8 passes through, while control
// characters, C1 controls, backslashes and broken bytes come out escaped.
TEST(Printable, EscapesControlsAndKeepsPrintableUtf8) {
  const struct {
    // A std::string, since the row with a NUL needs its length kept; a plain C string would end at
    // "nul".
    std::string text;
    std::string shown;
  } cases[] = {
      {"vevo not started", "vevo not started"},
      {"sip:j\xc3\xb6rg@x \xe2\x86\x92 ok", "sip:j\xc3\xb6rg@x \xe2\x86\x92 ok"},
      {"busy\nstatus DONE\r\n", "busy\\nstatus DONE\\r\\n"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {"tab\there, back\\slash", "tab\\there, back\\\\slash"},
      {"nul\0del\x7f"s, "nul\\x00del\\x7F"},
      {"c1 csi \xc2\x9b" "2J, nbsp \xc2\xa0", "c1 csi \\u009B2J, nbsp \xc2\xa0"},
      {"bad \xff\xfe, cut \xc3", "bad \\xFF\\xFE, cut \\xC3"},
  };
  for (const auto &c : cases) EXPECT_EQ(runner::printable(c.text), c.shown) << c.shown;
}

}  // namespace
