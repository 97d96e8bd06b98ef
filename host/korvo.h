/* The host library's error domain, in which the plugin reports its errors. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

GQuark korvo_error_quark(void);

G_END_DECLS
