// vevo-sip's configuration file as text, before its keys mean anything: a
// GKeyFile loaded from the file's bytes, and the line on which each group
// and key stands, since GKeyFile does not say. The text is refused, with
// the line, for a NUL byte, bytes that are not UTF-8, a line GKeyFile
// cannot parse, a value it cannot read, or a group or a key given twice.
// No message quotes a line of the file: any line may hold a password.
#pragma once

#include <glib.h>

#include <initializer_list>
#include <map>
#include <string>

#include "common/glib_ptr.h"

namespace vevo::sip {

class ConfigText {
 public:
  // False with the refused line and what is wrong with it.
  bool load(const gchar *text, gsize length, int *line, std::string *why);

  GKeyFile *file() const { return file_.get(); }  // owned by this; null until loaded
  // The line of a group or key; 0 for one the file does not have.
  int group_line(const std::string &group) const;
  int key_line(const std::string &group, const std::string &key) const;

 private:
  bool index(const gchar *text, gsize length, int *line, std::string *why);

  sipcall::Owned<GKeyFile> file_;
  std::map<std::string, int> groups_;
  std::map<std::string, int> keys_;  // by "GROUP\nKEY"
};

// The first key of `group` that is none of `known`; "" if there is none.
std::string first_unknown_key(const ConfigText &text, const std::string &group,
                              std::initializer_list<const char *> known);

// The first line of `text` that holds a NUL byte or bytes that are not
// UTF-8, with which of the two ("a NUL byte", ...); 0 if there is none.
int line_that_is_no_text(const gchar *text, gsize length, std::string *what);

}  // namespace vevo::sip
