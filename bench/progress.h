// One line on the terminal that says what is being measured and how far
// it has gone, rewritten in place; nothing at all when standard output is
// not a terminal, so that a piped table stays clean.
#pragma once

namespace bench {

// What is measured from now on, e.g. "round trip".
void progress_step(const char *what);
// done of total steps of it; shown at most ten times a second.
void progress(unsigned done, unsigned total);
// Wipes the line before something else is printed on the terminal.
void progress_clear();

} // namespace bench
