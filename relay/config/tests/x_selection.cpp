/*
 * Asks the owner of the X PRIMARY selection for its text over a display connection of its own,
 * then polls for the answer until a deadline; Primary() needs ok() to be true first.
 */
#include "relay/config/tests/x_selection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace kv::test {

struct XSelection::Impl {
  Display* d = nullptr;
  Window w = 0;
};

XSelection::XSelection() : impl_(std::make_unique<Impl>()) {
  impl_->d = XOpenDisplay(nullptr);
  // Never mapped: it only receives the converted text and the notify event.
  if (impl_->d) impl_->w = XCreateSimpleWindow(impl_->d, DefaultRootWindow(impl_->d), 0, 0, 1, 1, 0, 0, 0);
}

XSelection::~XSelection() {
  if (impl_->d) XCloseDisplay(impl_->d);
}

bool XSelection::ok() const { return impl_->d != nullptr; }

std::optional<std::string> XSelection::Primary() {
  Display* d = impl_->d;
  const Window w = impl_->w;
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom prop = XInternAtom(d, "KV_SELECTION", False);
  // The read below leaves the property in place, so an earlier call's text is cleared here.
  XDeleteProperty(d, w, prop);
  XConvertSelection(d, XA_PRIMARY, utf8, prop, w, CurrentTime);
  XFlush(d);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  XEvent ev;
  while (std::chrono::steady_clock::now() < end) {
    // Returns at once when no event waits, which lets the deadline end the loop.
    if (XCheckTypedWindowEvent(d, w, SelectionNotify, &ev)) {
      // None means no owner, or one that refused UTF8_STRING.
      if (ev.xselection.property == None) return "";
      Atom type;
      int format;
      unsigned long n, left;
      unsigned char* data = nullptr;
      // The length counts 32-bit units: 4096 * 4 = 16384 bytes at most.
      XGetWindowProperty(d, w, prop, 0, 4096, False, AnyPropertyType, &type, &format, &n, &left, &data);
      std::string s = data ? std::string(reinterpret_cast<char*>(data), n) : "";
      if (data) XFree(data);
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace kv::test
