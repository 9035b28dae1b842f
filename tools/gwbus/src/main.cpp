// gwbus: talks to the gateway's private bus (CORVEX_BUS_ADDRESS).
//   gwbus wait-name <name> [timeout-ms]       exits 0 once <name> has an owner
//   gwbus call <dest> <path> <iface> <member> [arg...]   prints each reply argument on a line
//        args: s:<text> i:<int32> u:<uint32> t:<uint64> b:<0|1> ay:<text as bytes>;
//        --timeout <ms> before them
//   gwbus watch <match rule>                 prints every matching message until interrupted
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "corvex/bus.h"
#include "corvex/clock.h"
#include "corvex/settings.h"

using corvex::bus::Connection;
using corvex::bus::Error;
using corvex::bus::Message;
using corvex::bus::Reader;

namespace {

// Runs one bus command per process and turns its result into the exit status: 0 for success, 1 for
// a bus failure or a missing owner, 2 for bad arguments. main opens the connection and hands it to
// wait_name, call or watch. call builds its message with append_arg, and both call and watch print
// arguments through print_args. For wait-name a single deadline, taken before the first connection
// attempt, covers connecting as well as waiting for the owner.
int usage() {
  fprintf(stderr,
          "usage: gwbus wait-name <name> [timeout-ms]\n"
          "       gwbus call [--timeout ms] <dest> <path> <iface> <member> "
          "[s:|i:|u:|t:|b:|ay:value]...\n"
          "       gwbus watch <match rule>\n");
  return 2;
}

// Splits the argument at its type prefix and returns false for an unknown prefix or a malformed
// number. The ay: prefix is tested first because its second character is not a colon, so the check
// for one-letter prefixes would refuse it.
bool append_arg(Message& m, const char* a) {
  if (strncmp(a, "ay:", 3) == 0) return m.append_bytes(a + 3, strlen(a + 3));
  if (strlen(a) < 2 || a[1] != ':') return false;
  const char* v = a + 2;
  char* end = nullptr;
  switch (a[0]) {
    case 's':
      return m.append_string(v);
    case 'i': {
      long x = strtol(v, &end, 10);
      // Requires at least one character and nothing left over: "i:" fails on the first test, and
      // "i:12x" fails because end stops at the x.
      return *v && !*end && m.append_int32(int32_t(x));
    }
    case 'u': {
      unsigned long x = strtoul(v, &end, 10);
      return *v && !*end && m.append_uint32(uint32_t(x));
    }
    case 't': {
      unsigned long long x = strtoull(v, &end, 10);
      return *v && !*end && m.append_uint64(uint64_t(x));
    }
    case 'b':
      return m.append_bool(strcmp(v, "0") != 0);
    default:
      return false;
  }
}

// Each next_ call moves the reader on, and the loop depends on that to finish.
void print_args(const Message& m) {
  Reader r(m);
  while (!r.at_end()) {
    std::string s;
    int32_t i;
    uint32_t u;
    uint64_t t;
    bool b;
    switch (r.current_type()) {
      case DBUS_TYPE_STRING:
        r.next_string(s);
        printf("%s\n", s.c_str());
        break;
      case DBUS_TYPE_INT32:
        r.next_int32(i);
        printf("%d\n", i);
        break;
      case DBUS_TYPE_UINT32:
        r.next_uint32(u);
        printf("%u\n", u);
        break;
      case DBUS_TYPE_UINT64:
        r.next_uint64(t);
        printf("%llu\n", (unsigned long long)t);
        break;
      case DBUS_TYPE_BOOLEAN:
        r.next_bool(b);
        printf("%s\n", b ? "true" : "false");
        break;
      case DBUS_TYPE_ARRAY: {
        std::vector<uint8_t> bytes;
        // An array that cannot be read as bytes ends the printing, so the loop does not meet the
        // same argument again.
        if (!r.next_bytes(bytes)) {
          printf("(array)\n");
          return;
        }
        // The vector has no terminating zero, so its size is passed as the precision.
        printf("%.*s\n", int(bytes.size()), reinterpret_cast<const char*>(bytes.data()));
        break;
      }
      default:
        printf("(argument of type %c)\n", r.current_type());
        return;
    }
  }
}

// Takes a point in time, not a duration. If connecting used 3000 of 10000 ms, 7000 remain for the
// owner, and a deadline already passed becomes 0 instead of a negative time-out.
int wait_name(Connection& c, const char* name, int64_t deadline_ms) {
  Error err;
  const int64_t left = deadline_ms - corvex::mono_ms();
  if (corvex::bus::wait_for_name_owner(c, name, int(left > 0 ? left : 0), err)) return 0;
  // Tells a bus error apart from a time-out that ran out without one.
  if (err.is_set())
    fprintf(stderr, "gwbus: %s\n", err.message());
  else
    fprintf(stderr, "gwbus: %s has no owner\n", name);
  return 1;
}

int call(Connection& c, int argc, char** argv) {
  int timeout = 5000;
  int i = 0;
  if (argc >= 2 && strcmp(argv[0], "--timeout") == 0) {
    timeout = atoi(argv[1]);
    i = 2;
  }
  // The four address parts are counted after the optional --timeout pair, which i has skipped.
  if (argc - i < 4) return usage();
  Message m = Message::method_call(argv[i], argv[i + 1], argv[i + 2], argv[i + 3]);
  if (!m) return usage();
  for (int k = i + 4; k < argc; ++k) {
    if (!append_arg(m, argv[k])) {
      fprintf(stderr, "gwbus: bad argument '%s'\n", argv[k]);
      return 2;
    }
  }
  Error err;
  Message reply = c.call(m, timeout, err);
  if (!reply) {
    fprintf(stderr, "gwbus: %s: %s\n", err.name(), err.message());
    return 1;
  }
  print_args(reply);
  return 0;
}

int watch(Connection& c, const char* rule) {
  Error err;
  if (!c.add_match(rule, err)) {
    fprintf(stderr, "gwbus: %s\n", err.message());
    return 1;
  }
  while (c.connected()) {
    // Blocks until there is traffic and only queues what arrives, without dispatching it. One read
    // can bring several messages, so the inner loop empties the queue before blocking again.
    dbus_connection_read_write(c.get(), -1);
    while (DBusMessage* raw = dbus_connection_pop_message(c.get())) {
      Message m = Message::adopt(raw);
      printf("%s.%s from %s\n", m.interface().c_str(), m.member().c_str(), m.sender().c_str());
      print_args(m);
      // Output to a pipe is buffered, so without this a reader would see messages late.
      fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  const bool waiting = cmd == "wait-name";
  const int64_t deadline = corvex::mono_ms() + (waiting && argc > 3 ? atoi(argv[3]) : 10000);
  Error err;
  Connection c = Connection::open(err);
  // A bus daemon that is still starting has no socket yet: wait-name keeps trying until its
  // time-out. Nothing announces the socket, so the attempts are spaced out a little more each
  // time.
  for (int pause_ms = 10; !c && waiting && corvex::mono_ms() < deadline;
       pause_ms = pause_ms < 200 ? pause_ms * 2 : 200) {
    // The pauses run 10, 20, 40, 80, 160, 320 and then stay at 200 ms, each cut to the time left
    // before the deadline.
    const int64_t left = deadline - corvex::mono_ms();
    const int64_t nap = left < pause_ms ? left : pause_ms;
    struct timespec ts = {time_t(nap / 1000), long(nap % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
    // libdbus expects an unset error on each call, so the last failure is cleared before the next
    // attempt.
    dbus_error_free(err.get());
    c = Connection::open(err);
  }
  if (!c) {
    fprintf(stderr, "gwbus: cannot reach the bus %s: %s\n", corvex_bus_address(), err.message());
    return 1;
  }
  if (waiting) return wait_name(c, argv[2], deadline);
  // Drops the program name and the command, so call sees its own arguments from index 0.
  if (cmd == "call") return call(c, argc - 2, argv + 2);
  if (cmd == "watch") return watch(c, argv[2]);
  return usage();
}
