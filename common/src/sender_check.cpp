#include "corvex/sender_check.h"

namespace corvex::bus {

bool SenderCheck::watch(Connection& conn, const std::string& name, Error& err) {
  const std::string rule =
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='" +
      name + "'";
  // The rule goes in before the question, so that no change slips between the two.
  if (!conn.add_match(rule, err)) return false;
  Error ask_err;
  owners_[name] = conn.name_owner(name, ask_err);
  return true;
}

bool SenderCheck::observe(const Message& m) {
  if (!m.is_signal(DBUS_INTERFACE_DBUS, "NameOwnerChanged")) return false;
  // Only the daemon speaks for the names; anyone may emit a signal of that name.
  if (m.sender() != DBUS_SERVICE_DBUS) return true;
  std::string name, old_owner, new_owner;
  if (!Reader(m).read(name, old_owner, new_owner)) return true;
  auto it = owners_.find(name);
  if (it != owners_.end()) it->second = new_owner;
  return true;
}

bool SenderCheck::sent_by(Connection& conn, const Message& m, const std::string& name) {
  const std::string sender = m.sender();
  if (sender.empty()) return false;
  auto it = owners_.find(name);
  if (it != owners_.end() && it->second == sender) return true;
  // Not known, or changed without the change observed yet: the bus has the last word.
  Error err;
  const std::string owner = conn.name_owner(name, err);
  if (it != owners_.end()) it->second = owner;
  return owner == sender;
}

}  // namespace corvex::bus
