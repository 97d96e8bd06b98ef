// The exit status of every program of the project for a bad command line:
// an unknown option, a bad value, a missing or unexpected argument. The
// runner documents it among its statuses; vevo-sip, vevo-standin,
// sip-phone and the bench programs exit the same way, so a script that
// drives any of them tells a mistake in its own call from a failure. A
// macro, so that the C bench host takes it too.
#pragma once

#define SIPCALL_EXIT_USAGE 2
