// cfgctl: the operator's command for the configuration service, on top of libcfgclient.
//
//   cfgctl get KEY            prints the value
//   cfgctl set KEY VALUE      stores the value
//   cfgctl set --stdin KEY    stores what standard input holds, less one final line feed (for
//                             secrets, which a command line shows every user of the machine)
//   cfgctl list [PATTERN]     prints "key = value" for each key the regular expression
//                             matches as a whole (every key by default)
//
// Exit status: 0 done, 1 the service refused or could not be reached, 2 bad usage.
#ifndef CONFIGMANAGER_CFGCTL_H
#define CONFIGMANAGER_CFGCTL_H

#include <dbus/dbus.h>

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace configmanager {

int cfgctl_run(DBusConnection* conn, const std::vector<std::string>& args, std::istream& in,
               std::ostream& out, std::ostream& err);

void cfgctl_usage(std::ostream& err);

}  // namespace configmanager

#endif
