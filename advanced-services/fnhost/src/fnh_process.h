// Function processes: start with an argument vector and a built environment, kill, reap and
// restart, log capture of their output, the memory check and the idle OnDemand check.
#ifndef FNHOST_FNH_PROCESS_H
#define FNHOST_FNH_PROCESS_H

#include <string>
#include <vector>

#include "fnh_layout.h"
#include "fnh_state.h"

#define FNH_EVENT_SLOTS 200

// Starts (or restarts) the process of function slot `index`. 0, or -1 (logged). Takes the
// table lock itself: the caller must not hold it.
int process_exec(int index);
// Kills the slot's process when there is one; reaping and restarts happen in the watcher.
// The caller holds the table lock (FnhTableLock).
void fnh_stop_child(int index) REQUIRES(g_fnh.region->table_mu);
// One pass of the memory check over the running processes.
void fnh_mem_check();
// One pass of the idle check of OnDemand functions (after a task scan).
void check_ondemand_function_timeout();

// The argument vector of a function's runtime: the command line split at spaces (at most 23
// words). `exe_dir` is the directory of the host binary. Returns false (logged) for an unknown
// runtime or a command line over 2047 characters.
bool fnh_build_argv(const fc_record_t* fc, const std::string& exe_dir,
                    std::vector<std::string>& argv);
// The environment of a function's runtime: `inherited` (NAME=VALUE entries), then the user's
// variables, then the fixed ones, each later entry replacing an earlier one of the same name.
std::vector<std::string> fnh_build_env(const fc_record_t* fc, char* const* inherited,
                                       const std::string& log_level);

// The poller of the log proxy.
int InitEpoll(int size);
int listen_fd(int fd);
void EventDel(int fd);

// Thread bodies, started by the host frame.
void* fnh_wait_child(void*);
void* fnh_log_proxy(void*);

#endif
