// Text from outside a program (a peer's address, a client's argument, a
// service's error message, a plugin's log line, a value from a file), made
// safe to print: it can neither start a line of its own nor drive the
// terminal. The runner and the call service print outside text only
// through it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sipcall {

// @text with every control character escaped: \n, \r, \t and \\ for a
// backslash, \xHH for other C0 controls, DEL and bytes that are not UTF-8,
// \u00HH for C1 controls. Printable UTF-8 stays as it is. Nothing else is
// escaped, so each escape reads back unambiguously.
std::string printable(std::string_view text);

// How many of @text's first bytes hold the whole characters that fit in
// @bound bytes, a byte that is not UTF-8 counting as a character of its
// own as in printable(): where to cut @text to show at most @bound bytes
// of it without splitting a character.
std::size_t whole_characters_within(std::string_view text, std::size_t bound);

}  // namespace sipcall
