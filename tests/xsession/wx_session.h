// Test helper for windows opened inside the test's own process (a control,
// a dialog, a property sheet) on the test's X display: link kvxsession_wx,
// which also brings main(): wxWidgets is started on the display and the
// tests run inside an active event loop, as they would in a program.
#pragma once
#include <wx/window.h>

#include <chrono>
#include <functional>

namespace kv::xtest {

// Runs the event loop's pending work for `time`.
void Pump(std::chrono::milliseconds time);
// Runs it until `done` holds; false after `timeout`. The pending work is run
// at least once, and `done` asked after every pass, the last one included.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// The button `id` inside `top` clicked, as the button itself reports a
// click (its handlers, then its parents'). Fails the test when there is no
// such button.
void ClickButton(wxWindow* top, int id);

}  // namespace kv::xtest
