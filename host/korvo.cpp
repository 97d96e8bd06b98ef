// Stand-in for the host library that owns the host's error domain.
#include "korvo.h"

G_DEFINE_QUARK(korvo-error-quark, korvo_error)
