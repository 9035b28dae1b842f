/*
 * Brings the host process up, keeps it running and takes it down. fnh_main reads options and
 * environment into the shared g_fnh, takes the instance lock, forks into the background unless
 * told not to, and calls fnh_init for the status region, isolation, bus name and signal handlers.
 * Epoll, the websocket server, the pid text and the detached worker threads follow in that order,
 * so that the threads find what they use already set up. The main thread then repeats the memory
 * check until exit_flag is set. Once the fork is done, failed start-up steps and the normal stop
 * both leave through shutdown_and_exit.
 */
#include "fnh_main.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "capreg.h"
#include "corvex/settings.h"
#include "fnh_bus.h"
#include "fnh_deploy.h"
#include "fnh_engine.h"
#include "fnh_isolation.h"
#include "fnh_process.h"
#include "fnh_state.h"
#include "fnh_timeouts.h"
#include "fnh_ws_recv.h"
#include "slog_macros.h"
#include "utils/fnh_cron.h"
#include "wsserver.h"

namespace {

// Stays open once locked, because closing it would give up the flock.
int g_pid_fd = -1;
// A plain array, so on_fatal_signal can read it without allocating; an empty string means there is
// no pid file to remove.
char g_pid_path[PATH_MAX];

const char kPidFile[] = "/corvex/run/fnhost/fnhost.pid";

// readlink adds no terminator, so one byte of buf is kept back for it. A binary at
// /opt/host/fnhost gives /opt/host; one directly under the root leaves dir empty and gives "/", as
// the failures do.
std::string exe_directory() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/";
  buf[n] = '\0';
  std::string path(buf);
  std::string dir = path.substr(0, path.rfind('/'));
  char real[PATH_MAX];
  if (dir.empty() || !realpath(dir.c_str(), real)) return "/";
  return real;
}

// The positive number in environment variable `name`, else `fallback`.
int env_number(const char* name, int fallback) {
  const char* v = getenv(name);
  // atoi yields 0 for text without a leading number, so "abc", "0" and "-5" give the fallback,
  // while "12ms" gives 12.
  return v && atoi(v) > 0 ? atoi(v) : fallback;
}

void print_usage(const char* prog) {
  printf("Usage: %s [options]\nOptions:\n\n", prog);
  printf("-n, --no-fork\t\t\t\tDo not fork.\n");
  printf("-p, --port\t\t\t\tWebsocket Server listen port.\n");
  printf("-e, --ea-link\t\t\t\tLink EA as the FC excution engine.\n");
  printf("-h, --help\t\t\t\tPrint this message and exit.\n");
}

void on_fatal_signal(int sig) {
  static const char kMsg[] = "fnhost: fatal signal, backtrace follows\n";
  ssize_t w = write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
  (void)w;
  void* frames[32];
  int n = backtrace(frames, 32);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  if (g_pid_path[0]) unlink(g_pid_path);
  // With the default action restored, the raised signal ends the process, so its parent sees the
  // real signal as the cause of death.
  signal(sig, SIG_DFL);
  raise(sig);
}

void on_stop_signal(int sig) { fnh_terminate(sig); }

void install_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP}) sigaction(sig, &sa, nullptr);
  sa.sa_handler = on_fatal_signal;
  // SA_RESETHAND gives a second fault of the same kind inside the handler the default action
  // instead of running the handler again.
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
  // A write to a closed socket or pipe is an error result, not a reason to stop.
  signal(SIGPIPE, SIG_IGN);
}

// Takes the single-instance lock on the pid file. 0, 1 when another host holds it, -1 on error.
int take_instance_lock() {
  if (corvex_run_path(kPidFile, g_pid_path, sizeof g_pid_path) != 0) return -1;
  std::string dir(g_pid_path);
  dir.resize(dir.rfind('/'));
  corvex::make_dirs(dir, 0755);
  // Opened without O_TRUNC, since the file may still hold the pid of a running host; save_pid
  // empties it once the lock is ours. O_CLOEXEC keeps the lock's descriptor out of the runtimes
  // that are executed later.
  g_pid_fd = open(g_pid_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (g_pid_fd < 0) return -1;
  if (flock(g_pid_fd, LOCK_EX | LOCK_NB) != 0) {
    close(g_pid_fd);
    g_pid_fd = -1;
    // The file belongs to the other host, and an empty path keeps the unlink calls here away from
    // it.
    g_pid_path[0] = '\0';
    return 1;
  }
  return 0;
}

// Must run after the daemon fork, or getpid would name the parent that exits. Truncating first
// matters when the new text is shorter: 678 written over 12345 would read 67845.
int save_pid() {
  char text[32];
  int n = snprintf(text, sizeof text, "%d", int(getpid()));
  if (g_pid_fd < 0 || ftruncate(g_pid_fd, 0) != 0 || pwrite(g_pid_fd, text, size_t(n), 0) != n)
    return -1;
  return 0;
}

void shutdown_and_exit(int status) {
  if (g_fnh.engine_mode) fnh_ea_stop();
  SLOG_ALWAYS("Removing the pid file.\n");
  if (g_pid_path[0]) unlink(g_pid_path);
  SLOG_ALWAYS("Fnhost is ready to exit. Byebye! \n");
  g_fnh.loop.stop();
  ws_server_destroy();
  // The worker threads are detached and may still touch the region: it stays mapped until the
  // process is gone.
  log_destroy();
  // _exit skips the destructors of static objects, which the detached threads may still be using.
  _exit(status);
}

// Returns -1 at the first step that fails and undoes nothing itself; fnh_main then ends the
// process through shutdown_and_exit.
int fnh_init() {
  g_fnh.region = fnh_region_open(FNH_REGION_CREATE);
  if (!g_fnh.region) {
    SLOG_ERROR("open %s error .\n", FNH_REGION_PATH);
    return -1;
  }
  g_fnh.exe_dir = exe_directory();
  if (fnh_isolation_init(g_fnh.exe_dir) != 0) return -1;
  SLOG_INFO("fnhost exe in Path: %s \n", g_fnh.exe_dir.c_str());
  fnh_region_prepare(g_fnh.region, g_fnh.engine_mode ? 1 : 0, g_fnh.ws_port, "");

  corvex::bus::Error err;
  g_fnh.bus = corvex::bus::Connection::open(err);
  if (!g_fnh.bus) {
    SLOG_ERROR("open bus failed: %s\n", err.message());
    return -1;
  }
  int reply = g_fnh.bus.request_name(FNH_SERVICE_NAME, 0, err);
  // Only primary ownership will do: a place in the queue behind another owner also ends the
  // start-up.
  if (reply != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    SLOG_ERROR("request name %s is already running!\n", FNH_SERVICE_NAME);
    return -1;
  }
  registerAbility(g_fnh.bus.get(), "fcRuntime",
                  "{\"runtimes\": [\"c\", \"python3\", \"nodejs8\"]}");
  fnh_read_config();
  // A failed registration is retried once after a second; a second failure is only logged and the
  // host runs on.
  if (fnh_register_executor() != 0) {
    SLOG_WARN("registerExecutor failed 1st time. Retry after 1s. \n");
    sleep(1);
    if (fnh_register_executor() != 0) SLOG_WARN("registerExecutor failed 2nd time. Give up. \n");
  }
  install_signals();
  return 0;
}

bool start_thread(void* (*fn)(void*)) {
  pthread_t t;
  if (pthread_create(&t, nullptr, fn, nullptr) != 0) return false;
  pthread_detach(t);
  return true;
}

}  // namespace

int fnh_main(int argc, char** argv) {
  int tries = 0;
  while (log_init("fnhost", 0, 0, 0) != 0) {
    // The sixth failure ends the wait, after five pauses of one second, and the start goes on
    // without the logger. Only then is tries above 5, which the success message below checks.
    if (++tries > 5) {
      fprintf(stderr, "log_init(fnhost) timeout(5s).\n");
      break;
    }
    fprintf(stderr, "Waiting fnhost connect to logger...\n");
    sleep(1);
  }
  if (tries <= 5) SLOG_INFO("log_init(fnhost) success.\n");

  static const struct option kLong[] = {{"no-fork", no_argument, nullptr, 'n'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {"port", required_argument, nullptr, 'p'},
                                        {"ea-link", no_argument, nullptr, 'e'},
                                        {nullptr, 0, nullptr, 0}};
  // Silences getopt's own messages; unknown options reach the default branch and are ignored.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "nhp:e", kLong, nullptr)) != -1) {
    switch (c) {
      case 'n':
        g_fnh.no_fork = true;
        break;
      case 'e':
        g_fnh.engine_mode = true;
        break;
      case 'p': {
        // Text without a number becomes 0 and fails the range check like 80 does; the port already
        // in g_fnh then stays.
        long port = strtol(optarg, nullptr, 10);
        if (port < 1024 || port > 65535)
          SLOG_ERROR("Cmdline param error: port(%d) Should between 1024 ~ 65535.", int(port));
        else
          g_fnh.ws_port = int(port);
        break;
      }
      case 'h':
        print_usage(argv[0]);
        return 0;
      default:
        break;
    }
  }
  const char* idle = getenv(FNH_IDLE_TIMEOUT_ENV);
  if (idle && atoi(idle) > 0) g_fnh.idle_timeout_s = atoi(idle);
  const char* tick = getenv(FNH_CRON_TICK_ENV);
  if (tick && atoi(tick) > 0) g_fnh.cron_tick_s = atoi(tick);
  const char* debug = getenv(FNH_DEBUG_ENV);
  g_fnh.debug_allowed = debug && strcmp(debug, "1") == 0;

  // The lock is taken before anything of a running host (its region, port, pid file) is
  // touched, and held for the life of the process (inherited across the daemon fork).
  int lock = take_instance_lock();
  if (lock == 1) {
    SLOG_ERROR("%s is already exist. Quit! \n", argv[0]);
    return 255;
  }
  if (lock < 0) {
    SLOG_ERROR("open pid file %s failed: %s\n", g_pid_path, strerror(errno));
    return 1;
  }

  // The fork comes before the bus, the region and the worker threads, since a child inherits only
  // the calling thread. The parent's status 0 therefore says that the fork worked, not that the
  // start-up did.
  if (!g_fnh.no_fork) {
    pid_t pid = fork();
    if (pid < 0) {
      SLOG_ERROR("Fork child failed.\n");
      return 1;
    }
    if (pid > 0) _exit(0);
    setsid();
  }
  g_fnh.main_tid = pid_t(syscall(SYS_gettid));
  SLOG_INFO("[Main thread id=%d].\n", int(g_fnh.main_tid));

  if (fnh_init() != 0) {
    SLOG_ERROR("fnh_init failed.\n");
    shutdown_and_exit(1);
  }
  // Needed before any runtime starts, because process_exec adds its output pipes to this poller.
  // The size only appears in InitEpoll's error message.
  if (InitEpoll(FNH_EVENT_SLOTS) != 0) {
    SLOG_ERROR("InitEpoll failed.\n");
    shutdown_and_exit(1);
  }
  // Runtimes connect over the loopback interface; in engine mode the server listens on the
  // address the engine is told to connect to (loopback when there is none).
  static std::string listen_on = "127.0.0.1";
  if (g_fnh.engine_mode) {
    std::string engine_addr = fnh_ea_listen_address();
    if (!engine_addr.empty()) listen_on = engine_addr;
  }
  static wss_config_t config = {nullptr, 0, 0, 60, "", "", "", FNH_WS_PROTOCOL};
  // Points into listen_on, which must not be changed from here on.
  config.iface = listen_on.c_str();
  config.port = g_fnh.ws_port;
  const wss_limits_t limits = {
      env_number(FNH_WS_ADMIT_MS_ENV, FNH_DEFAULT_WS_ADMIT_MS),
      env_number(FNH_WS_MAX_CONNS_ENV, FNH_DEFAULT_WS_MAX_CONNS),
      env_number(FNH_WS_MAX_CONNS_PER_PEER_ENV, FNH_DEFAULT_WS_MAX_CONNS_PER_PEER)};
  wss_set_limits(&limits);
  static const wss_callbacks_t callbacks = {fnh_ws_established, nullptr, fnh_ws_closed, nullptr,
                                            fnh_ws_recv,        nullptr};
  if (wss_init(&config, &callbacks) != 0) {
    SLOG_ERROR("wss_init failed.\n");
    SLOG_ERROR("init websocket server failed.\n");
    shutdown_and_exit(1);
  }
  if (save_pid() != 0) {
    SLOG_ERROR("save_pid failed.\n");
    shutdown_and_exit(1);
  }
  if (!start_thread(fnh_dbus_loop)) {
    SLOG_ERROR("Create dbus thread error!(%s). Quit! \n", strerror(errno));
    shutdown_and_exit(1);
  }
  // The child watcher and the log proxy run before fnh_job_reload, so a runtime started from then
  // on is reaped and has its output read.
  for (auto fn : {fnh_wait_child, fnh_log_proxy, fnh_cron_timer, fnh_check_task_timeout}) {
    if (!start_thread(fn)) {
      SLOG_ERROR("thread create error!(%s). Quit! \n", strerror(errno));
      shutdown_and_exit(1);
    }
  }
  fnh_job_reload();

  while (!g_fnh.exit_flag.load()) {
    fnh_mem_check();
    // Posting exit_sem ends the pause early; otherwise a function over its memory limit is noticed
    // about a second later at most, plus the time of the check.
    fnh_sem_timedwait_ms(&g_fnh.region->shm->exit_sem, 1000);
  }
  SLOG_ALWAYS("Recv signal = %d. Terminating...\n", g_fnh.stop_signal.load());
  if (g_fnh.stop_signal.load() == SIGTERM) SLOG_ALWAYS("User requested shutdown...\n");
  SLOG_ALWAYS("Main Tread receive signal.\n");
  shutdown_and_exit(0);
  return 0;
}
