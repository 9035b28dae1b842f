// Process-wide state of the function host: the mapped status region, the settings read at
// start, the one shared bus connection and the exit flag. Every module reaches it through
// `g_fnh`; fields are written during start-up before the threads run, except those marked.
// This is the bottom layer of the host: it includes nothing of the host's own modules but the
// status region.
#ifndef FNHOST_FNH_STATE_H
#define FNHOST_FNH_STATE_H

#include <semaphore.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>

#include "corvex/bus.h"
#include "corvex/thread_annotations.h"
#include "fnh_region.h"

#define FNH_SERVICE_NAME "iot.gateway.fnhost"
#define FNH_OBJECT_PATH "/iot/gateway/fnhost"
#define FNH_DEFAULT_WS_PORT 8089
#define FNH_WS_PROTOCOL "maruvo-iot-corvex-protocol"
// Seconds an OnDemand function may sit idle before it is shut down.
#define FNH_DEFAULT_IDLE_TIMEOUT_S 900
// Environment variable that overrides the idle time (seconds), for tests and small boxes.
#define FNH_IDLE_TIMEOUT_ENV "FNHOST_IDLE_TIMEOUT_S"
// Environment variable that allows functions in debug mode ("runEnv" "develop") when it is "1".
// Off by default: a waiting debugger runs any code its client sends.
#define FNH_DEBUG_ENV "CORVEX_FNHOST_DEBUG"
// Limits of the runtime WebSocket (environment, each a positive number): milliseconds a new
// connection has to present a deployed function's token before it is closed, and how many
// connections one peer address and all peers together may hold.
#define FNH_WS_ADMIT_MS_ENV "FNHOST_WS_ADMIT_MS"
#define FNH_WS_MAX_CONNS_ENV "FNHOST_WS_MAX_CONNS"
#define FNH_WS_MAX_CONNS_PER_PEER_ENV "FNHOST_WS_MAX_CONNS_PER_PEER"
#define FNH_DEFAULT_WS_ADMIT_MS 5000
#define FNH_DEFAULT_WS_MAX_CONNS 256
#define FNH_DEFAULT_WS_MAX_CONNS_PER_PEER 128

struct FnHost {
  FnHost();
  FnHost(const FnHost&) = delete;
  FnHost& operator=(const FnHost&) = delete;

  fnh_region_t* region = nullptr;

  int ws_port = FNH_DEFAULT_WS_PORT;
  bool no_fork = false;
  bool engine_mode = false;
  std::string exe_dir = "/";  // directory of the running binary, resolved
  int idle_timeout_s = FNH_DEFAULT_IDLE_TIMEOUT_S;
  int cron_tick_s = 60;        // seconds between cron passes (FNHOST_CRON_TICK_S)
  bool debug_allowed = false;  // CORVEX_FNHOST_DEBUG=1

  // The texts below change with configuration notifications.
  corvex::Mutex settings_mu;
  std::string log_level GUARDED_BY(settings_mu) = "INFO";
  std::string product GUARDED_BY(settings_mu);

  pid_t main_tid = 0;
  std::atomic<int> exit_flag{0};
  std::atomic<int> stop_signal{0};  // the signal that ended the host, 0 for none
  // Posted by termination so that the cron timer sees the exit flag at once; ready before
  // main, so that a signal never finds it unset.
  sem_t timer_wake;

  // The shared connection: the bus loop thread reads it; any thread may send on it.
  corvex::bus::Connection bus;
  corvex::bus::Loop loop;

  std::atomic<uint32_t> last_local_id{0};
};

extern FnHost g_fnh;

// The log level and the product text as last configured.
std::string fnh_log_level();
std::string fnh_product();

// Sends `m` on the shared connection and wakes the bus loop so that it flushes. False when
// there is no connection or libdbus refuses the message.
bool fnh_bus_send(const corvex::bus::Message& m);

// The watchdog's "feedDog" signal for `thread` (count-down 30 s), sent from the host's object
// path on the shared connection. False when it could not be queued.
bool fnh_feed_dog(const char* thread);

// A fresh local id (1, 2, ...): hash id of a waiting request and serial of a call whose reply
// is matched by the bus loop. Never 0.
uint32_t fnh_local_id();

// Monotonic microseconds.
int64_t fnh_mono_us();

// A running average of microseconds as the status region keeps it: the first sample, then the
// mean of the average and each new sample (clamped to 0 .. INT32_MAX).
int32_t fnh_fold_us(int32_t avg, int64_t sample_us);

// True when `path` resolves (symbolic links followed) to a file or directory under the run
// directory.
bool fnh_path_under_run_dir(const char* path);

// Termination: sets the exit flag and wakes the main thread, which shuts down. Async-signal-safe
// for the stop signals.
void fnh_terminate(int sig);

#endif
