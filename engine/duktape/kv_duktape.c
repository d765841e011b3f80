/* The JavaScript engine, built from the Duktape sources that the system
 * ships, with the interrupt counter switched on so that a script's run time
 * is bounded (see the generated duk_config.h), plus accessors of internal
 * state that the public API does not offer.
 *
 * Run time. The engine checks the host's deadline (kv_duk_exec_timeout)
 * whenever its interrupt counter runs out. Out of the box that counter only
 * counts bytecode instructions, so a loop whose every instruction is a long
 * built-in call, or one built-in call that loops for minutes, goes on long
 * past the deadline. The copy of the sources that the build compiles is
 * therefore patched (engine/CMakeLists.txt) so that:
 *   - work inside built-ins spends the same counter (KV_DUK_SPEND): every
 *     property read, write, test and delete, every regexp matcher step,
 *     every literal string comparison while searching, every number parsed
 *     from a string and every string compared (by their size); when it
 *     runs out there, the deadline is checked, and
 *     past it a built-in is stopped where it stands with the engine's own
 *     time-out error;
 *   - after every native call the clock is read (KV_DUK_AFTER_NATIVE, a
 *     coarse clock, a few nanoseconds); past the deadline the next
 *     instruction is interrupted;
 *   - the host's allocator charges large allocations to the counter
 *     (kv_duk_charge), so that operators building large values (string
 *     concatenation) reach a check soon.
 */
struct duk_hthread;
static void kv__duk_spent(struct duk_hthread *thr);
static void kv__duk_native_returned(struct duk_hthread *thr);

#define KV_DUK_SPEND(thr, units) \
	do { \
		if (DUK_UNLIKELY(((thr)->interrupt_counter -= (duk_int_t) (units)) <= 0)) { \
			kv__duk_spent((thr)); \
		} \
	} while (0)
#define KV_DUK_AFTER_NATIVE(thr) kv__duk_native_returned((thr))

#include "duktape.c"

#include "kv_duktape.h"

/* Whether the time-out error may be thrown from inside the current
 * activation. Only inside Duktape's own built-ins, whose every property
 * access may already throw (getters, proxies): the host's native functions
 * do their work around C++ objects that a throw would skip, and the
 * bytecode executor interrupts itself at its next instruction. Never while
 * an error is being created or the interrupt handler runs. */
static int kv__duk_may_stop_here(duk_hthread *thr) {
	duk_activation *act = thr->callstack_curr;
	duk_hobject *func;
	duk_c_function f;
	duk_size_t i;

	if (act == NULL || thr->heap->creating_error != 0 || DUK_HEAP_HAS_INTERRUPT_RUNNING(thr->heap)) {
		return 0;
	}
	func = DUK_ACT_GET_FUNC(act);
	if (func == NULL || !DUK_HOBJECT_IS_NATFUNC(func)) {
		return 0;
	}
	f = ((duk_hnatfunc *) func)->func;
	for (i = 0; i < sizeof(duk_bi_native_functions) / sizeof(duk_bi_native_functions[0]); i++) {
		if (duk_bi_native_functions[i] == f) {
			return 1;
		}
	}
	return 0;
}

/* The counter ran out inside a built-in: check the deadline. Before it, a
 * new count starts. Past it the counter stays at zero, so that every
 * following instruction throws again (as the executor's own check does),
 * and a built-in is stopped at once. */
static void kv__duk_spent(duk_hthread *thr) {
	if (!kv_duk_exec_timeout(thr->heap->heap_udata)) {
		thr->interrupt_init = DUK_HTHREAD_INTCTR_DEFAULT;
		thr->interrupt_counter = DUK_HTHREAD_INTCTR_DEFAULT - 1;
		return;
	}
	thr->interrupt_init = 0;
	thr->interrupt_counter = 0;
	if (kv__duk_may_stop_here(thr)) {
		DUK_ERROR_RANGE(thr, "execution timeout");
	}
}

static void kv__duk_native_returned(duk_hthread *thr) {
	if (kv_duk_time_up(thr->heap->heap_udata)) {
		thr->interrupt_init = 0;
		thr->interrupt_counter = 0;
	}
}

void kv_duk_charge(duk_context *ctx, long units) {
	duk_hthread *curr;

	if (ctx == NULL || units <= 0) {
		return;
	}
	curr = ((duk_hthread *) ctx)->heap->curr_thread;
	if (curr == NULL) {
		return;
	}
	if (curr->interrupt_counter > units) {
		curr->interrupt_counter -= (duk_int_t) units;
	} else {
		curr->interrupt_counter = 0;
	}
}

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
