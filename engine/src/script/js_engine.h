// The embedded JavaScript engine of the script host. One engine instance
// lives for one merge: the scripts it runs share its global variables. A
// script sees the standard built-ins and the named objects that the host
// adds, nothing else (no file, process or network access).
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/com/com.h"

namespace kv::engine::script {

// Bounds of one engine instance.
struct EngineLimits {
  std::chrono::milliseconds runTime{10000};  // all scripts of the instance together
  size_t memory = 64u << 20;                 // bytes of the engine's heap
};

// A script failure as the engine reports it; positions are 0-based and
// relative to the script text given to Run.
struct ScriptError {
  std::u16string source;       // "JavaScript compilation error" or "JavaScript runtime error"
  std::u16string description;  // the error's text
  long line = 0;
  long column = 0;
  bool timedOut = false;
  bool engineFailed = false;  // the engine itself could not start
};

class JsEngine {
 public:
  // Null when the engine cannot be created.
  static std::unique_ptr<JsEngine> Create(const EngineLimits& limits);
  ~JsEngine();
  JsEngine(const JsEngine&) = delete;
  JsEngine& operator=(const JsEngine&) = delete;

  // Makes `object` visible to scripts as the global `name` (read-only).
  bool AddNamedItem(const char* name, IDispatch* object);
  // Compiles `script` as global code and runs it. False with `error` filled
  // when it does not compile, throws, runs out of time or memory.
  bool Run(std::u16string_view script, ScriptError* error);

  struct State;

 private:
  JsEngine() = default;
  std::unique_ptr<State> state_;
};

// Duktape's string encoding (CESU-8: every UTF-16 unit encoded by itself)
// to and from UTF-16.
std::string ToCesu8(std::u16string_view s);
std::u16string FromCesu8(std::string_view s);

}  // namespace kv::engine::script
