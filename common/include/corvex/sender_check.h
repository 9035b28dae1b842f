// Checks that a message comes from the current owner of a well-known name, for signals that
// carry orders and that any client could otherwise address to a service directly.
//
// The owners are learnt from the bus ("GetNameOwner") and kept up to date from the bus
// daemon's "NameOwnerChanged" signals, which `watch` subscribes to and the connection's
// message handler passes to `observe`. Not thread-safe: use it on the thread that dispatches
// the connection's messages.
#ifndef CORVEX_SENDER_CHECK_H
#define CORVEX_SENDER_CHECK_H

#include <map>
#include <string>

#include "corvex/bus.h"

namespace corvex::bus {

class SenderCheck {
 public:
  // Follows the owner of `name` on `conn`: adds the match rule for its owner changes, then asks
  // the bus for its present owner. False when the rule cannot be added (then in `err`).
  bool watch(Connection& conn, const std::string& name, Error& err);
  // Takes a "NameOwnerChanged" signal of the bus daemon into account. True when `m` was one
  // (whatever name it concerns), so the caller's handler can stop there.
  bool observe(const Message& m);
  // True when `m` was sent by the unique name that owns `name` now. A sender other than the
  // known owner, or a name not watched, is checked with the bus (a blocking call on `conn`), so
  // an owner change not yet observed never refuses the rightful sender.
  bool sent_by(Connection& conn, const Message& m, const std::string& name);

 private:
  std::map<std::string, std::string> owners_;  // Watched well-known name -> unique name.
};

}  // namespace corvex::bus

#endif
