// The embedded PHP engine of the script host (PHP's embed library). A
// message text in PHP runs whole, as one script, with the host's object
// visible as $mailer. The library keeps its state in process globals and is
// not thread-safe: every run is serialised process-wide, and each runs on a
// thread of its own with a large stack, started and joined by the caller.
//
// What a script may do is bounded: no file, process, network or
// environment functions (disable_functions, open_basedir on a path that
// cannot exist, no URL or stream wrappers), no changing of settings, a
// run-time limit, a memory limit, a limit on nesting, and a limit on the
// text it writes.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "engine/src/script/js_engine.h"

namespace kv::engine::script {

// True when this build carries the PHP engine.
bool PhpAvailable();

// Where the text a script echoes goes; false ends the script with an error
// (the output has grown larger than allowed).
using PhpEcho = std::function<bool(std::u16string_view text)>;

// Runs `script` as PHP code (no opening tag needed) with `mailer` as the
// global $mailer. False with `error` filled when the engine cannot start,
// the script does not compile, fails, or runs out of time, memory or
// output. Errors carry the script's line (1-based); PHP knows no column.
bool RunPhp(std::u16string_view script, IDispatch* mailer, const EngineLimits& limits, const PhpEcho& echo,
            ScriptError* error);

}  // namespace kv::engine::script
