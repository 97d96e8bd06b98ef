// Text that came from outside the runner (a service's error message, a
// plugin's log line, a value from a configuration or parameter file), made
// safe to print: it can neither start a line of its own nor drive the
// terminal.
#pragma once

#include <string>

namespace runner {

// @text with every control character escaped: \n, \r, \t and \\ for a
// backslash, \xHH for other C0 controls, DEL and bytes that are not UTF-8,
// \u00HH for C1 controls. Printable UTF-8 stays as it is.
std::string printable(const std::string &text);

}  // namespace runner
