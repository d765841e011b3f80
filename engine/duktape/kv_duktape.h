/* Additions to the Duktape API for the script host. */
#pragma once
#include "duktape.h"

#if defined(__cplusplus)
extern "C" {
#endif

/* While the compiler runs on `ctx` (in an error-creation hook): the line
 * (1-based) and the byte offset in the source of the token it stopped at.
 * Returns 0 when nothing is being compiled. */
int kv_duk_compile_position(duk_context *ctx, long *line, long *offset);

/* Asked by the engine whenever its interrupt counter runs out (bytecode
 * instructions and work inside built-ins), with the heap's user data; a true
 * result stops the running script with a RangeError. Defined by the script
 * host. */
int kv_duk_exec_timeout(void *udata);

/* Asked after every native call, so it must be cheap (a coarse clock): true
 * when the deadline has passed, and the next instruction is interrupted.
 * Defined by the script host. */
int kv_duk_time_up(void *udata);

/* Charges `units` of work (about one bytecode instruction each) to the
 * running script's interrupt counter; for the host's allocator, which is
 * called with nothing but the heap's user data. Never throws. */
void kv_duk_charge(duk_context *ctx, long units);

#if defined(__cplusplus)
}
#endif
