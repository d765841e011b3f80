// The line a relay started by its starter (kv::sys::FollowedStart) writes
// once it knows how its start went. A relay that ends without one could not
// start, and its standard error says why. Read by the relay starter
// (relay_starter.h) and the relay configuration program, written by the
// relay; nothing else here, so the relay takes no other dependency on this
// folder.
#pragma once

namespace kv::shared::relay_report {

// It holds its locks, has read its settings and listens: mail may come.
inline constexpr const char* kRunning = "running";
// It runs, but could not open its listening port; its standard error says
// why. It delivers what is queued.
inline constexpr const char* kNoListener = "no-listener";
// Another relay holds the lock of this relay's home folder: that one serves
// the queue, this one ended.
inline constexpr const char* kServed = "served";
// Another relay of this session runs already; this one ended.
inline constexpr const char* kAlreadyRunning = "already-running";

}  // namespace kv::shared::relay_report
