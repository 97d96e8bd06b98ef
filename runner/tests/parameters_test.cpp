// How key-value text becomes a parameter table.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "runner/parameters.h"

namespace {

using Table = std::map<std::string, std::string>;

// Copies the table into an ordered map, because a hash table gives its entries in no fixed order.
// Keys and values must be C strings and not null.
Table contents(GHashTable *table) {
  Table all;
  GHashTableIter iter;
  gpointer key;
  gpointer value;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, &value))
    all[static_cast<const char *>(key)] = static_cast<const char *>(value);
  return all;
}

struct TextCase {
  const char *name;
  // A C string, so no case here can hold a NUL; those texts are in the test of bad lines.
  const char *text;
  Table expected;
};
void PrintTo(const TextCase &text_case, std::ostream *out) { *out << text_case.name; }

class ParameterText : public testing::TestWithParam<TextCase> {};

TEST_P(ParameterText, GivesTheTable) {
  auto table = runner::new_parameter_table();
  sipcall::Owned<GError> error;
  // The message is evaluated only when the assertion fails, so the error is not dereferenced after
  // a success, when it is unset.
  ASSERT_TRUE(runner::add_assignments_from_text(table.get(), GetParam().text, "door.params", sipcall::out(error)))
      << error->message;
  EXPECT_EQ(contents(table.get()), GetParam().expected);
}

// A "#" starts a comment only as the first visible character of a line, and blanks inside a value
// survive: "sip:a b" keeps its space but loses the carriage return after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterText,
    testing::Values(
        TextCase{"Empty", "", {}},
        TextCase{"CommentsAndBlankLines", "# door\n\n   \n  # indented comment\nsip_uri=sip:a\n", {{"sip_uri", "sip:a"}}},
        TextCase{"SplitsAtTheFirstEquals", "k=a=b==\n", {{"k", "a=b=="}}},
        TextCase{"StripsAroundKeyAndValue", "  sip_uri \t=  sip:a b \r\n", {{"sip_uri", "sip:a b"}}},
        TextCase{"HashInsideAValue", "sip_uri=sip:a#b\n", {{"sip_uri", "sip:a#b"}}},
        TextCase{"EmptyValue", "sip_account_id=\n", {{"sip_account_id", ""}}},
        TextCase{"LastLineWithoutNewline", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        TextCase{"LaterLineReplaces", "a=1\na=2\n", {{"a", "2"}}}),
    [](const testing::TestParamInfo<TextCase> &test) { return test.param.name; });

TEST(ParameterText, BadLineIsNamedByFileAndNumber) {
  using namespace std::string_literals;
  for (const std::string &text :
       {"a=1\n\nno equals sign\n"s, "a=1\n\n  = value\n"s, "a=1\n\nsip_uri=sip:a\0b=2\nc=3\n"s, "a=1\n#\n\0"s}) {
    auto table = runner::new_parameter_table();
    sipcall::Owned<GError> error;
    EXPECT_FALSE(runner::add_assignments_from_text(table.get(), text, "door.params", sipcall::out(error)));
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->message).find("door.params:3:"), std::string::npos) << error->message;
  }
}

TEST(CommandLineAssignment, KeptVerbatimAndSplitAtTheFirstEquals) {
  auto table = runner::new_parameter_table();
  // Unlike lines of a file, these are not stripped: " spaced = kept " gives the key " spaced " and
  // the value " kept ".
  for (const char *assignment : {" spaced = kept ", "k=a=b", "empty="})
    ASSERT_TRUE(runner::add_assignment(table.get(), assignment, nullptr)) << assignment;
  EXPECT_EQ(contents(table.get()), (Table{{" spaced ", " kept "}, {"k", "a=b"}, {"empty", ""}}));
  for (const char *bad : {"no-equals", "=value", ""})
    EXPECT_FALSE(runner::add_assignment(table.get(), bad, nullptr)) << bad;
}

}  // namespace
