#include "fnh_process.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "fnh_isolation.h"
#include "fnh_pending_requests.h"
#include "fnh_state.h"
#include "fnh_table.h"
#include "fnh_task_queue.h"
#include "fnh_uuid.h"
#include "slog.h"
#include "slog_macros.h"

void fnh_terminate(int sig);

namespace {

fc_record_t* fc_at(int i) { return &g_fnh.region->shm->fc_table[i]; }

void now_tv(fnh_timeval32_t* tv) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  tv->tv_sec = int32_t(now.tv_sec);
  tv->tv_usec = int32_t(now.tv_usec);
}

// Wakes the watcher when the first child appears instead of letting it poll.
corvex::Mutex g_child_mu;
std::condition_variable_any g_child_cv;
bool g_child_started GUARDED_BY(g_child_mu) = false;

// The poller of the log proxy.
struct event_slot {
  int fd = -1;
  uint32_t events = 0;
  int in_poller = 0;
  time_t filled = 0;
  std::string function_name;  // whose output this is, kept past the reap
  int is_stderr = 0;
};
event_slot g_slots[FNH_EVENT_SLOTS];
corvex::Mutex g_slot_mu;  // taken where a slot enters or leaves the poller
int g_epoll = -1;

void set_entry(std::vector<std::string>& env, const std::string& entry) {
  size_t eq = entry.find('=');
  std::string name = entry.substr(0, eq == std::string::npos ? entry.size() : eq + 1);
  for (std::string& e : env) {
    if (e.compare(0, name.size(), name) == 0) {
      e = entry;
      return;
    }
  }
  env.push_back(entry);
}

const char* inherited_value(char* const* inherited, const char* name) {
  size_t n = strlen(name);
  for (char* const* e = inherited; e && *e; ++e)
    if (strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
  return nullptr;
}

int listen_fd_named(int fd, const char* function_name, int is_stderr);

}  // namespace

bool fnh_build_argv(const fc_record_t* fc, const std::string& exe_dir,
                    std::vector<std::string>& argv) {
  std::string base = exe_dir == "/" ? "" : exe_dir;
  bool develop = strcmp(fc->run_env, "develop") == 0 && fc->debug_port != 0;
  std::string port = std::to_string(fc->debug_port);
  std::string handler = std::string("--handler=") + fc->handler;
  std::string name = std::string("--name=") + fc->function_name;
  argv.clear();
  if (strcmp(fc->runtime, "nodejs8") == 0) {
    std::string script = base + "/runtime/nodejs8/runtime.js";
    // The debugger takes no password: it listens on the loopback interface only.
    if (develop)
      argv = {"node", "--inspect-brk=127.0.0.1:" + port, script, handler, name};
    else
      argv = {"node", script, handler, name};
  } else if (strcmp(fc->runtime, "python3") == 0) {
    std::string script = base + "/runtime/python3/runtime.py";
    if (develop)
      argv = {"python3", "-m",     "ptvsd", "--host", "127.0.0.1", "--port",
              port,      "--wait", script,  handler,  name};
    else
      argv = {"python3", script, handler, name};
  } else if (strcmp(fc->runtime, "c") == 0) {
    argv = {base + "/runtime/c/runtime", "--handler=main.handler", name};
  } else {
    SLOG_ERROR("FC executor is %s: should be node/python3/c.\n", fc->runtime);
    return false;
  }
  size_t len = 0;
  for (const std::string& w : argv) len += w.size() + 1;
  if (len > 2048 || argv.size() > 23) {
    SLOG_ERROR("[FC:%s] command line too long.\n", fc->function_name);
    return false;
  }
  return true;
}

std::vector<std::string> fnh_build_env(const fc_record_t* fc, char* const* inherited,
                                       const std::string& log_level) {
  std::vector<std::string> env;
  for (char* const* e = inherited; e && *e; ++e) env.push_back(*e);
  cJSON* vars = cJSON_Parse(fc->env);
  for (const cJSON* v = cJSON_IsObject(vars) ? vars->child : nullptr; v; v = v->next) {
    if (!v->string || !v->string[0] || strchr(v->string, '=')) continue;
    // The dynamic loader's variables would reach into whatever the runtime loads, and the
    // host's own settings are not the function's.
    if (strncmp(v->string, "LD_", 3) == 0 || strncmp(v->string, "CORVEX_", 7) == 0) {
      SLOG_WARN("[FC:%s] environment variable %s is not passed.\n", fc->function_name, v->string);
      continue;
    }
    std::string value;
    if (cJSON_IsString(v)) {
      value = v->valuestring;
    } else {
      // Numbers, booleans and nested values are passed as their JSON text.
      char* s = cJSON_PrintUnformatted(v);
      if (!s) continue;
      value = s;
      free(s);
    }
    // A user variable may hold a secret: only its name is logged.
    SLOG_DEBUG("env_user_define: %s=%s\n", v->string, "***");
    set_entry(env, std::string(v->string) + "=" + value);
  }
  cJSON_Delete(vars);
  set_entry(env, "DEFFAULT_CREDENTIALS_RELATIVE_URI=/v1/credentialprovider/");
  set_entry(env, "ROUTER_FUNCTION_ID=system:function:Router");
  set_entry(env, "THING_FUNCTION_ID=system:function:Thing");
  const char* node_path = inherited_value(inherited, "NODE_PATH");
  std::string np = std::string("NODE_PATH=") +
                   (node_path ? node_path : "/node_modules:/runtime/nodejs8/node_modules");
  SLOG_DEBUG("[FC:%s Env] %s.\n", fc->function_name, np.c_str());
  set_entry(env, np);
  set_entry(env, std::string("AUTH_TOKEN=") + fc->auth_token);
  set_entry(env, std::string("FUNCTION_ID=") + fc->function_id);
  set_entry(env, std::string("MY_FUNCTION_ID=") + fc->function_id);
  set_entry(env, std::string("FUNCTION_NAME=") + fc->function_name);
  const char* ld = inherited_value(inherited, "LD_LIBRARY_PATH");
  std::string lp = std::string("LD_LIBRARY_PATH=") + fc->code_path + "/lib:/lib:/usr/local/lib/";
  if (ld) lp += std::string(":/usr/lib:") + ld;
  SLOG_DEBUG("[FC:%s Env] %s.\n", fc->function_name, lp.c_str());
  set_entry(env, lp);
  set_entry(env, "UV_THREADPOOL_SIZE=96");
  set_entry(env, std::string("SERVICE_NAME=") + fc->service_name);
  set_entry(env, std::string("REGION=") + fc->region_id);
  set_entry(env, std::string("FC_FUNC_CODE_PATH=") + fc->code_path);
  set_entry(env, "FUNCTION_LOG_LEVEL=" + log_level.substr(0, 63));
  return env;
}

int process_exec(int index) {
  if (index < 0 || index >= FNH_TABLE_SIZE) return -1;
  // The start works on a copy taken under the table lock: a delete or redeploy on the bus
  // thread may rewrite the slot meanwhile. Only the process fields are written back.
  std::unique_ptr<fc_record_t> copy(new fc_record_t);
  const fc_record_t* fc = copy.get();
  {
    FnhTableLock lock(g_fnh.region);
    memcpy(copy.get(), fc_at(index), offsetof(fc_record_t, task_queue));
  }
  if (fc->deployed != 1) {
    SLOG_ERROR("[FC:%s] config is not activated, won't start process for it!", fc->function_name);
    return -1;
  }
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) {
    SLOG_ERROR("Init process_sync_pipe fail:%s .\n", strerror(errno));
    return -1;
  }
  {
    FnhTableLock lock(g_fnh.region);
    fnh_stop_child(index);
  }

  // An isolated function runs as its slot's user in its private folder; code path, home and
  // library path then name that folder.
  const FnhIsolation& iso = fnh_isolation();
  int64_t uid = fnh_fc_uid(index);
  const std::string code_path = fc->code_path;
  const std::string folder = iso.active ? fnh_fc_folder(index) : code_path;
  char chdir_msg[512];
  snprintf(chdir_msg, sizeof chdir_msg, "[FC:%s] chdir to %s failed: ", fc->function_name,
           fc->code_path);
  char drop_msg[256];
  snprintf(drop_msg, sizeof drop_msg, "[FC:%s] run as user %lld in %s failed: ", fc->function_name,
           (long long)uid, folder.c_str());
  if (iso.active && (uid < 0 || folder.size() >= sizeof copy->code_path)) {
    SLOG_ERROR("[FC:%s] has no user or folder of its own (slot %d).\n", fc->function_name, index);
    for (int fd : gate) close(fd);
    SLOG_ERROR("[Start FC:%s] Failed.\n", fc->function_name);
    return -1;
  }
  snprintf(copy->code_path, sizeof copy->code_path, "%s", folder.c_str());

  std::vector<std::string> argv;
  std::string level = fnh_log_level();
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  auto fail = [&](void) {
    for (int fd : {gate[0], gate[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) close(fd);
    SLOG_ERROR("[Start FC:%s] Failed.\n", fc->function_name);
    return -1;
  };
  if (!fnh_build_argv(fc, g_fnh.exe_dir, argv)) return fail();
  // Nothing of the host's environment reaches the function but the runtimes' module path;
  // the runtime learns the task port from FNHOST_TASK_PORT, as the status region is the host's.
  std::vector<std::string> base = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + folder,
                                   "LANG=C.UTF-8"};
  if (const char* node_path = getenv("NODE_PATH"))
    base.push_back(std::string("NODE_PATH=") + node_path);
  std::vector<char*> cbase;
  for (std::string& e : base) cbase.push_back(&e[0]);
  cbase.push_back(nullptr);
  std::vector<std::string> env = fnh_build_env(fc, cbase.data(), level);
  env.push_back("FNHOST_TASK_PORT=" + std::to_string(g_fnh.ws_port));
  if (pipe2(out, O_CLOEXEC) != 0) {
    SLOG_ERROR("[FC:%s] create pipe_stdout failed: %s .\n", fc->function_name, strerror(errno));
    return fail();
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    SLOG_ERROR("[FC:%s] create pipe_stderr failed: %s .\n", fc->function_name, strerror(errno));
    return fail();
  }
  std::string line;
  for (const std::string& w : argv) line += (line.empty() ? "" : " ") + w;
  SLOG_INFO("--- RUN FC %s.\n", fc->function_name);
  SLOG_INFO("RUN [%s].\n", line.c_str());

  // Everything the child needs is built before the fork: after it, only plain system calls.
  std::vector<char*> cargv, cenv;
  for (std::string& w : argv) cargv.push_back(&w[0]);
  cargv.push_back(nullptr);
  for (std::string& e : env) cenv.push_back(&e[0]);
  cenv.push_back(nullptr);
  char exec_msg[256];
  snprintf(exec_msg, sizeof exec_msg, "Error:[%s] execvpe failed: ", cargv[0]);
  const pid_t host = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    SLOG_ERROR("[FC:%s] Fork failed.\n", fc->function_name);
    return fail();
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(out[0]);
    close(err[0]);
    close(gate[1]);
    char ready[16];
    ssize_t got = 0;
    while (got < 16) {
      ssize_t r = read(gate[0], ready + got, sizeof ready - size_t(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) _exit(1);
      got += r;
    }
    // Its own session and process group: a kill of the group reaches every process it forks.
    if (setsid() < 0) _exit(1);
    if (dup2(out[1], STDOUT_FILENO) < 0 || dup2(err[1], STDERR_FILENO) < 0) _exit(1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    auto fail_child = [](const char* msg) {
      const char* why = strerror(errno);
      ssize_t w = write(STDERR_FILENO, msg, strlen(msg));
      w = write(STDERR_FILENO, why, strlen(why));
      w = write(STDERR_FILENO, ".\n", 2);
      (void)w;
      _exit(1);
    };
    if (chdir(code_path.c_str()) != 0) fail_child(chdir_msg);
    if (iso.active) {
      if (fnh_child_drop_privileges(uid_t(uid), gid_t(uid), iso.nproc) != 0 ||
          chdir(folder.c_str()) != 0)
        fail_child(drop_msg);
      // A change of user clears the parent-death signal.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != host) _exit(1);
    }
    // Nothing of the host (bus socket, listen socket, other functions' pipes) reaches the
    // runtime.
    syscall(SYS_close_range, 3u, ~0u, 0u);
    execvpe(cargv[0], cargv.data(), cenv.data());
    const char* why = strerror(errno);
    ssize_t w = write(STDERR_FILENO, exec_msg, strlen(exec_msg));
    w = write(STDERR_FILENO, why, strlen(why));
    w = write(STDERR_FILENO, " .\nError: exec failed.\n", 23);
    (void)w;
    _exit(1);
  }
  close(out[1]);
  close(err[1]);
  close(gate[0]);
  {
    FnhTableLock lock(g_fnh.region);
    fc_record_t* slot = fc_at(index);
    slot->pid = pid;
    now_tv(&slot->start_time);
    slot->stdout_fd = out[0];
    slot->stderr_fd = err[0];
    slot->process_running = 1;
    slot->exited = 0;
  }
  char ready[16] = "Ready";
  ssize_t w = write(gate[1], ready, sizeof ready);
  (void)w;
  close(gate[1]);
  if (listen_fd_named(out[0], fc->function_name, 0) != 0)
    SLOG_WARN("listen fd:%d failed. But Ignore this failure and let FC go!\n", out[0]);
  if (listen_fd_named(err[0], fc->function_name, 1) != 0)
    SLOG_WARN("listen fd:%d failed. But Ignore this failure and let FC go!\n", err[0]);
  SLOG_ALWAYS("[Start FC:%s] Success. PID=%d.\n", fc->function_name, pid);
  {
    corvex::MutexLock<corvex::Mutex> lock(g_child_mu);
    g_child_started = true;
  }
  g_child_cv.notify_all();
  return 0;
}

void fnh_stop_child(int index) {
  if (index < 0 || index >= FNH_TABLE_SIZE) {
    SLOG_ERROR("fnh_stop_child: fcfg_p is NULL.\n");
    return;
  }
  fc_record_t* fc = fc_at(index);
  pid_t pid = fc->pid;
  if (pid > 1 && !(kill(pid, 0) != 0 && errno == ESRCH)) {
    // The runtime leads its own process group: the group holds everything it forked.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    SLOG_ALWAYS("[FC:%s] fnh_stop_child pid=%d success!\n", fc->function_name, pid);
    now_tv(&fc->end_time);
    fc->end_count++;
  }
  // An isolated function's processes are all its user's, also those that left the group or
  // outlived the runtime.
  if (fc->function_id[0]) fnh_fc_kill_user(index);
}

namespace {

// Whether the function in slot `index` is a deployed LongLived one to start again; `stopped`
// asks also that no process of it runs now. Read under the table lock.
bool long_lived_to_restart(int index, bool stopped) {
  if (g_fnh.exit_flag.load()) return false;
  FnhTableLock lock(g_fnh.region);
  const fc_record_t* fc = fc_at(index);
  if (fc->deployed != 1 || strcmp(fc->run_mode, "LongLived") != 0) return false;
  if (!stopped) return true;
  if (fc->process_running == 1) return false;
  SLOG_INFO("[FC:%s] Exit. Start LongLived FC again.\n", fc->function_name);
  return true;
}

}  // namespace

void* fnh_wait_child(void*) {
  pthread_setname_np(pthread_self(), "fnh_wait_child");
  while (!g_fnh.exit_flag.load()) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) {
        corvex::MutexLock<corvex::Mutex> lock(g_child_mu);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!g_child_started &&
               g_child_cv.wait_until(g_child_mu, until) == std::cv_status::no_timeout) {
        }
        g_child_started = false;
        continue;
      }
      SLOG_ERROR("wait error %s \n", strerror(errno));
      _exit(255);
    }
    if (g_fnh.exit_flag.load()) break;
    int index = -1;
    {
      FnhTableLock lock(g_fnh.region);
      for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
        if (fc_at(i)->pid == pid && fc_at(i)->process_running == 1) {
          index = i;
          break;
        }
      }
      if (index >= 0) {
        fc_record_t* fc = fc_at(index);
        fnh_clear_pending_get_task(index);
        fc->exit_status = status;
        fc->process_running = 0;
        fc->stdout_fd = -1;
        fc->stderr_fd = -1;
        fc->exited = 1;
        fc->pid = 0;
        fnh_fc_set_conn(g_fnh.region, index, nullptr);
        fc->end_count++;
        now_tv(&fc->end_time);
      }
    }
    if (index < 0) {
      SLOG_WARN("[Runtime %d EXIT] But not find corresponding job.\n", pid);
    }
    if (WIFSIGNALED(status))
      SLOG_ALWAYS("[Runtime %d EXIT] Abnormal: signal number = %d(%s)\n", pid, WTERMSIG(status),
                  strsignal(WTERMSIG(status)));
    else if (WIFEXITED(status))
      SLOG_ALWAYS("[Runtime %d EXIT] Normal: exit status = %d\n", pid, WEXITSTATUS(status));
    if (index >= 0 && long_lived_to_restart(index, false)) {
      sleep(1);
      // A redeploy, restart or delete during the pause may have started or removed it.
      if (!g_fnh.exit_flag.load() && long_lived_to_restart(index, true)) process_exec(index);
    }
  }
  return nullptr;
}

// ---- Log proxy ----

namespace {

void read_pipe_msg(event_slot* slot) {
  char buf[4097];
  memset(buf, 0, sizeof buf);
  ssize_t n = read(slot->fd, buf, 4096);
  if (n > 0) {
    // Trailing line ends would double the logging library's own.
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
    if (n > 0)
      log_sub_print(slot->is_stderr ? SLOG_LEVEL_ERROR : SLOG_LEVEL_INFO,
                    slot->function_name.c_str(), __FILE__, __func__, __LINE__, "%s", buf);
    return;
  }
  if (n == 0) {
    SLOG_DEBUG("[fd=%d] connection closed gracefully by peer.\n", slot->fd);
    EventDel(slot->fd);
    return;
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
  SLOG_ERROR("read[fd=%d] error[%d]:%s\n", slot->fd, errno, strerror(errno));
  EventDel(slot->fd);
}

int listen_fd_named(int fd, const char* function_name, int is_stderr) {
  corvex::MutexLock<corvex::Mutex> lock(g_slot_mu);
  int s = -1;
  for (int i = 0; i < FNH_EVENT_SLOTS; ++i) {
    if (!g_slots[i].in_poller) {
      s = i;
      break;
    }
  }
  if (s < 0) {
    SLOG_ERROR("Beyond max connection limit[%d].", FNH_EVENT_SLOTS);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    SLOG_ERROR("fcntl failed\n");
    return -1;
  }
  event_slot& slot = g_slots[s];
  slot.fd = fd;
  slot.events = EPOLLIN;
  slot.filled = time(nullptr);
  slot.function_name = function_name ? function_name : "";
  slot.is_stderr = is_stderr;
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.ptr = &slot;
  if (epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    SLOG_ERROR("Event Add failed[fd=%d], evnets[%0X]\n", fd, ev.events);
    return -1;
  }
  slot.in_poller = 1;
  SLOG_DEBUG("Event Add OK[fd=%d], op=%d, evnets[%0X]\n", fd, EPOLL_CTL_ADD, ev.events);
  return 0;
}

}  // namespace

int InitEpoll(int size) {
  g_epoll = epoll_create1(EPOLL_CLOEXEC);
  if (g_epoll < 0) {
    SLOG_ERROR("Create epoll failed.%d\n", size);
    return -1;
  }
  return 0;
}

int listen_fd(int fd) { return listen_fd_named(fd, "", 0); }

void EventDel(int fd) {
  corvex::MutexLock<corvex::Mutex> lock(g_slot_mu);
  for (event_slot& slot : g_slots) {
    if (!slot.in_poller || slot.fd != fd) continue;
    epoll_ctl(g_epoll, EPOLL_CTL_DEL, fd, nullptr);
    SLOG_DEBUG("Event Del [fd=%d] from listen Queue.\n", fd);
    close(fd);
    slot.in_poller = 0;
    slot.fd = -1;
    return;
  }
}

void* fnh_log_proxy(void*) {
  pthread_setname_np(pthread_self(), "fnh_log_proxy");
  struct epoll_event events[FNH_EVENT_SLOTS];
  int64_t last_feed = 0;
  while (!g_fnh.exit_flag.load()) {
    int n = epoll_wait(g_epoll, events, FNH_EVENT_SLOTS, 1000);
    if (g_fnh.exit_flag.load()) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      SLOG_ERROR("epoll_wait error(%s), exit.\n", strerror(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      event_slot* slot = static_cast<event_slot*>(events[i].data.ptr);
      if ((events[i].events & EPOLLIN) && (slot->events & EPOLLIN)) {
        read_pipe_msg(slot);
      } else {
        if (events[i].events == EPOLLHUP)
          SLOG_INFO("epoll_wait [fd=%d] receive [event=0x%0X] EPOLLHUP.\n", slot->fd,
                    events[i].events);
        else
          SLOG_ERROR("epoll_wait [fd=%d] receive [event=0x%0X]. Get unpredictable event!\n",
                     slot->fd, events[i].events);
        EventDel(slot->fd);
      }
    }
    int64_t now = fnh_mono_us() / 1000000;
    if (now - last_feed >= 10) {
      last_feed = now;
      if (!g_fnh.bus.connected()) {
        SLOG_WARN("Dbus connection break. Quit!\n");
        fnh_terminate(SIGTERM);
        break;
      }
      fnh_feed_dog("fnh_log_proxy");
    }
  }
  return nullptr;
}

// ---- Checks ----

namespace {

// Memory (VmRSS + VmSwap, KB) of all processes, summed per real user and per process group;
// one pass over /proc serves every function of a check.
struct MemoryByOwner {
  std::map<long, uint64_t> by_uid, by_group;
};

MemoryByOwner memory_by_owner() {
  MemoryByOwner m;
  DIR* d = opendir("/proc");
  if (!d) return m;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[sizeof e->d_name + 16];
    snprintf(path, sizeof path, "/proc/%s/status", e->d_name);
    FILE* f = fopen(path, "re");
    if (!f) continue;
    char line[256];
    long uid = -1, group = -1;
    uint64_t kb = 0;
    unsigned long long v;
    while (fgets(line, sizeof line, f)) {
      long n;
      if (sscanf(line, "Uid: %ld", &n) == 1)
        uid = n;
      else if (sscanf(line, "NSpgid: %ld", &n) == 1)
        group = n;
      else if (sscanf(line, "VmRSS: %llu", &v) == 1 || sscanf(line, "VmSwap: %llu", &v) == 1)
        kb += v;
    }
    fclose(f);
    if (uid >= 0) m.by_uid[uid] += kb;
    if (group > 0) m.by_group[group] += kb;
  }
  closedir(d);
  return m;
}

uint64_t get_mem_usage(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = fopen(path, "re");
  if (!f) return 0;
  char line[256];
  uint64_t sum = 0;
  while (fgets(line, sizeof line, f)) {
    bool rss = strncmp(line, "VmRSS:", 6) == 0;
    bool swap = strncmp(line, "VmSwap:", 7) == 0;
    if (!rss && !swap) continue;
    char word[32];
    unsigned long long v = 0;
    if (sscanf(line, "%31s %llu", word, &v) != 2) {
      SLOG_ERROR("Syntax error!\n%s\n", line);
      continue;
    }
    sum += v;
    if (swap) break;
  }
  fclose(f);
  return sum;
}

// One slot of the memory check, under the table lock. `owners` is filled from /proc once, for
// the first running function. Returns the hash ids of the requests that wait for tasks of a
// process it killed.
std::vector<uint32_t> mem_check_slot(int i, MemoryByOwner& owners, bool& scanned) {
  FnhTableLock lock(g_fnh.region);
  fc_record_t* fc = fc_at(i);
  pid_t pid = fc->pid;
  if (fc->deployed != 1 || fc->process_running != 1 || pid <= 0) return {};
  if (!scanned) {
    owners = memory_by_owner();
    scanned = true;
  }
  const bool by_user = fnh_isolation().active;
  const std::map<long, uint64_t>& sums = by_user ? owners.by_uid : owners.by_group;
  auto found = sums.find(by_user ? long(fnh_fc_uid(i)) : long(pid));
  uint64_t kb = found != sums.end() && found->second > 0 ? found->second : get_mem_usage(pid);
  fc->mem_usage_kb = kb;
  if (kb == 0) {
    SLOG_WARN("[FC:%s] pid=%d get_mem_usage failed !", fc->function_name, pid);
    return {};
  }
  if (kb * 1024 <= fc->memory_limit) return {};
  SLOG_ALWAYS("[OOM_KILLED][%s PID=%d] is killed. MemoryUsage=%" PRIu64 " KB. MemoryLimit=%" PRIu64
              " Bytes.\n",
              fc->function_name, pid, kb, fc->memory_limit);
  fnh_stop_child(i);
  fc->oom_kills++;
  // The invocations the killed process held will not be answered: their callers learn it now
  // rather than at their time-out.
  return fnh_queue_drop_sent(i);
}

}  // namespace

void fnh_mem_check() {
  // Every process of a function counts: its user's when isolated, else its runtime's group.
  MemoryByOwner owners;
  bool scanned = false;
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    // The bucket locks come before the table lock: the callers are answered without it.
    for (uint32_t hash_id : mem_check_slot(i, owners, scanned)) ws_req_fail(hash_id);
  }
}

void check_ondemand_function_timeout() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    FnhTableLock lock(g_fnh.region);
    fc_record_t* fc = fc_at(i);
    if (fc->deployed != 1 || strcmp(fc->run_mode, "OnDemand") != 0) continue;
    if (fc->pid <= 0 || fc->process_running != 1) continue;
    // The queue scan counts under the slot's queue lock; the table lock is taken first.
    uint64_t queued;
    int32_t last_invoke_s;
    {
      FnhSemLock queue(fnh_queue_mutex(i));
      queued = fc->task_queue.scan_count;
      last_invoke_s = fc->last_invoke_mono.tv_sec;
    }
    if (queued != 0) continue;
    int64_t idle = int64_t(now.tv_sec) - last_invoke_s;
    if (idle <= g_fnh.idle_timeout_s) continue;
    SLOG_ALWAYS("[TIMEOUT][OnDemand FC:%s] Wait timeout >%d seconds. Shut down FC.",
                fc->function_name, g_fnh.idle_timeout_s);
    char token[FNH_UUID_SIZE];
    if (get_uuid(token) == 0)
      snprintf(fc->auth_token, sizeof fc->auth_token, "%s", token);
    else
      SLOG_ERROR("[FC:%s] get_uuid for auth_token failed.\n", fc->function_name);
    fnh_stop_child(i);
  }
}
