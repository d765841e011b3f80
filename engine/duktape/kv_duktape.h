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

/* Asked by the engine every few thousand instructions with the heap's user
 * data; a true result stops the running script with a RangeError. Defined by
 * the script host. */
int kv_duk_exec_timeout(void *udata);

#if defined(__cplusplus)
}
#endif
