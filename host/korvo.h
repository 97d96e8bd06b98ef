/* The host library's error domain, in which the plugin reports its errors. */
#ifndef KORVO_H
#define KORVO_H

#include <glib.h>

G_BEGIN_DECLS

GQuark korvo_error_quark(void);

G_END_DECLS

#endif /* KORVO_H */
