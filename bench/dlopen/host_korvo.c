/* The host's error domain, as a C host's own libkorvo provides it. */
#include "korvo.h"

G_DEFINE_QUARK(korvo-error-quark, korvo_error)
