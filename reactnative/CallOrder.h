#pragma once
// Order of method calls on one module.
//
// The host lets the calls of one module begin in the order they were made: a call enters its
// handler only after every earlier call on that module has returned from its handler, or has let
// later calls begin with LetLaterCallsBegin. A handler that is about to block for long (a VPN start
// sequence waits for the platform for up to about a minute) calls it once its own ordered part is
// done, so later calls ("stopVPN") still reach the module while it waits.

namespace reactnative {

// Lets the calls made after the current one on the same module begin. Only has an effect on the
// thread that runs a method handler, and only the first time; elsewhere it does nothing.
void LetLaterCallsBegin() noexcept;

}  // namespace reactnative
