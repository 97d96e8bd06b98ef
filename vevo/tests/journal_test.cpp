// A line's journal priority goes in front of it only on the stream that
// $JOURNAL_STREAM names: a terminal, a pipe or a file sees the line as ever.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "core/journal.h"

namespace {

TEST(JournalPrefix, OnlyOnTheJournalsOwnStream) {
  std::FILE *journal = std::tmpfile();
  std::FILE *other = std::tmpfile();
  ASSERT_TRUE(journal && other);
  struct stat status {};
  ASSERT_EQ(fstat(fileno(journal), &status), 0);
  const std::string named = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);

  g_unsetenv("JOURNAL_STREAM");
  EXPECT_STREQ(vevo::journal_prefix(journal, vevo::Priority::err), "");
  g_setenv("JOURNAL_STREAM", named.c_str(), TRUE);
  EXPECT_STREQ(vevo::journal_prefix(journal, vevo::Priority::err), "<3>");
  EXPECT_STREQ(vevo::journal_prefix(journal, vevo::Priority::warning), "<4>");
  EXPECT_STREQ(vevo::journal_prefix(journal, vevo::Priority::info), "<6>");
  EXPECT_STREQ(vevo::journal_prefix(other, vevo::Priority::err), "");
  g_setenv("JOURNAL_STREAM", "not:numbers", TRUE);
  EXPECT_STREQ(vevo::journal_prefix(journal, vevo::Priority::err), "");
  g_unsetenv("JOURNAL_STREAM");
  std::fclose(journal);
  std::fclose(other);
}

}  // namespace
