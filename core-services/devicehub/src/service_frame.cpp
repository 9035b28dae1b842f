/*
 * Runs the process from start to orderly exit: run_devicehub installs the signal handler, takes
 * the bus name, wires the modules to the main connection and then loops on dispatching. The
 * handler and that loop share g_stop and g_signal, which the loop looks at between dispatches.
 * register_parser is one blocking attempt, repeated from the loop until it succeeds or the
 * attempts run out. Shutdown follows a fixed order, because the tag module holds a callback into
 * the registration module.
 */
#include "service_frame.h"

#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "corvex/clock.h"
#include "corvex/crash_signal.h"
#include "device_db.h"
#include "device_register.h"
#include "driver_management.h"
#include "json_util.h"
#include "main_connection_delegate.h"
#include "slog_macros.h"
#include "tag_system.h"
#include "voda_codes.h"

namespace voda {

using corvex::bus::Connection;
using corvex::bus::Error;
using corvex::bus::Message;

namespace {

// The handler can interrupt the loop at any point; sig_atomic_t keeps a read whole and volatile
// makes the loop read it afresh.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_signal = 0;

void write_text(const char* s) {
  ssize_t r = write(STDOUT_FILENO, s, strlen(s));
  (void)r;
}

// Only async-signal-safe work here beyond the backtrace itself (warmed up at start so that it
// does not load anything inside the handler).
void print_backtrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char line[64];
  snprintf(line, sizeof line, "backtrace() returned %d addresses\n", n);
  write_text(line);
  for (int i = 0; i < n; ++i) {
    snprintf(line, sizeof line, "  [%02d] ", i);
    write_text(line);
    backtrace_symbols_fd(&frames[i], 1, STDOUT_FILENO);
  }
}

void on_signal(int sig) {
  // A second signal while a stop is under way ends the process at once with status 0, so a
  // shutdown that hangs can be cut short.
  if (g_stop == kStopValue) _exit(0);
  g_stop = kStopValue;
  g_signal = sig;
  // A stop request is no crash: its output must not look like one.
  if (corvex::is_crash_signal(sig)) print_backtrace();
  if (sig == SIGSEGV || sig == SIGABRT) {
    // A crash ends the process as a crash: returning would only fault again.
    signal(sig, SIG_DFL);
    // The signal is blocked while its own handler runs, so the raised one stays pending and ends
    // the process by the default action once the handler returns.
    raise(sig);
  }
}

void install_signal_handler() {
  void* warm[1];
  backtrace(warm, 1);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGSEGV, SIGABRT, SIGTERM}) sigaction(s, &sa, nullptr);
}

}  // namespace

int register_parser(Connection& conn) {
  Message m = Message::method_call("iot.job.manager", "/iot/job/manager", "iot.job.manager",
                                   "registerParser");
  if (!m) {
    SLOG_ERROR("Unable to create DBusMessage, probably not enough memory.");
    return kNoMemory;
  }
  m.append_string(
      "{\"linkType\":0,\"executorName\":\"VODA\",\"watchType\":[\"device_config\"],"
      "\"executorAddr\":{\"name\":\"iot.dmp.voda\",\"path\":\"/"
      "\",\"interface\":\"iot.dmp.voda\"}}");
  Error err;
  Message r = conn.call(m, 2000, err);
  if (err.is_set()) {
    SLOG_ERROR("Unable to register as deploy parser to Task Dispatcher, DBus message: [%s] %s",
               err.name(), err.message());
    return kBusCallFailed;
  }
  if (!r) {
    SLOG_ERROR("DBus library error, DBusError is not set but reply message is nullptr.");
    return kBusCallFailed;
  }
  std::string text, busError;
  if (!read_string_arg(r, text, &busError)) {
    SLOG_ERROR("Unable to get reply message from Task Dispatcher: [%s] %s",
               "org.freedesktop.DBus.Error.InvalidArgs", busError.c_str());
    return kBusCallFailed;
  }
  rapidjson::Document d;
  if (!parse_json(text, d)) {
    SLOG_ERROR("Reply from Task Dispatcher is not a valid JSON string: %s", text.c_str());
    return kBusCallFailed;
  }
  // Each test makes the next one legal: looking up a member of a non-object, or GetInt on another
  // type, trips a RapidJSON assertion.
  if (!d.IsObject() || !d.HasMember("code") || !d["code"].IsInt() || d["code"].GetInt() != 0) {
    SLOG_ERROR("Reply from Task Dispatcher does not contain key \"code\" or code != 0: %s",
               text.c_str());
    return kBusCallFailed;
  }
  SLOG_INFO("Successfully registered to Task Dispatcher as a parser.");
  return kOk;
}

int run_devicehub() {
  install_signal_handler();
  device_db_open();
  log_init("voda", 3, 0, 2);
  dbus_threads_init_default();

  Error err;
  Connection main = Connection::open(err);
  if (!main) SLOG_ERROR("unable to open bus.");

  Error nameErr;
  // DO_NOT_QUEUE makes the bus refuse at once when another process owns the name, instead of
  // putting this one in line; a reply other than primary owner therefore ends the start.
  int r = main.request_name(kServiceName, DBUS_NAME_FLAG_DO_NOT_QUEUE, nameErr);
  if (nameErr.is_set()) {
    SLOG_ERROR("unable to request dbus name: %s, DBus error: %s, %s", kServiceName, nameErr.name(),
               nameErr.message());
    device_db_close();
    return 1;
  }
  if (r != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    SLOG_ERROR("unable to request dbus name, return is not DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER.");
    device_db_close();
    return 1;
  }

  MainConnectionDelegate frame;
  frame.attach(&main);
  if (!frame.installFilters()) SLOG_ERROR("Unable to add the frame's filters.");

  auto registration = std::make_unique<VodaRegisterRecipient>();
  auto tag = std::make_unique<VodaTagSystem>();
  auto driver = std::make_unique<VodaDriverManagement>();
  frame.setModules(registration.get(), tag.get());
  tag->setDeviceExists(
      [r = registration.get()](const std::string& id) { return r->hasDeviceTrinity(id); });
  registration->initial(main);
  tag->initial(main);
  driver->initial(main);

  // Parser registration: 5 attempts 1 s apart, made from the loop so that requests are
  // answered meanwhile.
  int attempts = 0;
  int64_t nextAttempt = corvex::mono_ms();
  int64_t lastDog = -1;
  while (g_stop != kStopValue) {
    const int64_t now = corvex::mono_ms();
    // Integer division: 4999 ms gives 4 and waits, 5000 ms gives 5 and feeds. The start value of
    // -1 forces a feed on the first pass.
    if (lastDog < 0 || (now - lastDog) / 1000 > 4) {
      corvex::bus::feed_dog(main, kServicePath, kServiceName, "main_loop", 15);
      lastDog = now;
    }
    if (attempts < 5 && now >= nextAttempt) {
      // Success sets the counter to 5, which ends the attempts just as five failures do. The next
      // due time is taken after the call, because the call itself can block for 2000 ms.
      attempts = register_parser(main) == kOk ? 5 : attempts + 1;
      nextAttempt = corvex::mono_ms() + 1000;
    }
    // Waits up to 50 ms for traffic, which bounds how long a stop request goes unseen on an idle
    // bus; false means the connection is gone.
    if (!dbus_connection_read_write_dispatch(main.get(), 50)) break;
  }
  if (g_signal) SLOG_WARN("Caught signal: %s, exiting...\r\n", strsignal(g_signal));

  // Stop relaying, give the name back at once, then finish the modules.
  frame.detach();
  registration->releaseFilters();
  main.close();
  driver->deinitial();
  driver.reset();
  // The tag module's existence check points into registration, so tag has to be gone before
  // registration is destroyed.
  tag->deinitial();
  tag.reset();
  frame.setModules(nullptr, nullptr);
  registration.reset();
  device_db_close();
  return 0;
}

}  // namespace voda
