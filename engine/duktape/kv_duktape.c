/* The JavaScript engine, built from the Duktape sources that the system
 * ships, with the interrupt counter switched on so that a script's run time
 * is bounded (see the generated duk_config.h), plus one accessor of the
 * compiler's state that the public API does not offer. */
#include "duktape.c"

#include "kv_duktape.h"

int kv_duk_compile_position(duk_context *ctx, long *line, long *offset) {
	duk_hthread *thr = (duk_hthread *) ctx;
	if (thr == NULL || thr->compile_ctx == NULL) {
		return 0;
	}
	/* The compiler notices most errors at its current token; when that is
	 * the end of the input, the token before it is the offending one. */
	if (thr->compile_ctx->curr_token.start_offset >= thr->compile_ctx->lex.input_length) {
		*line = (long) thr->compile_ctx->prev_token.start_line;
		*offset = (long) thr->compile_ctx->prev_token.start_offset;
	} else {
		*line = (long) thr->compile_ctx->curr_token.start_line;
		*offset = (long) thr->compile_ctx->curr_token.start_offset;
	}
	return 1;
}
