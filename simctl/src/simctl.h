// simctl: tells the device simulator on this machine to change a property of a simulated
// device or to raise one of its events, prints the simulator's answer and exits.
#ifndef SIMCTL_H
#define SIMCTL_H

#include <stdio.h>

#include <string>

namespace simctl {

// Where the simulator listens unless CORVEX_SIMULATOR_ADDRESS names another "host:port".
constexpr char kDefaultAddress[] = "localhost:9000";
constexpr size_t kMaxReply = 512;

// `text` as a JSON string (with its quotes): the standard escapes, '<', '>' and '&' as
// \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd.
std::string json_quote(const std::string& text);

// The message for the simulator from the command's words (argv[1..]); `argc` as main's.
// The caller has checked the argument count.
std::string build_message(int argc, const char* const* argv);

// The whole command: usage, argument check, connect, send, print the reply. Returns the
// exit status (0, or 1 after printing the error JSON on `err`).
int run(int argc, const char* const* argv, FILE* out, FILE* err);

}  // namespace simctl

#endif
