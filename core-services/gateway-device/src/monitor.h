// The gateway monitor: the gateway itself as a device of the cloud. Its identity, its load
// figures, the device callbacks it gives the driver SDK, the remote terminal switch and the
// monitor loop that samples and reports.
#ifndef GWAGENT_MONITOR_H
#define GWAGENT_MONITOR_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "corvex/thread_annotations.h"
#include "ondra.h"

namespace gwagent {

// Value of the stop flag after the first SIGINT.
constexpr int kStopValue = 23205;

struct Identity {
  std::string product_key;
  std::string device_name;
  std::string device_secret;
  std::string ip;
  std::string program_dir;
  std::string version;
  std::string system_info;
};

struct LoadSnapshot {
  float cpu_usage = 0;
  int cpu_core_number = 0;
  float memory_usage = 0;
  float disk_usage = 0;
  unsigned long memory_total = 0;
  unsigned long memory_free = 0;
};

// Process-wide state: the SDK's callbacks are plain function pointers.
struct Monitor {
  Identity id;
  corvex::Mutex mu;
  LoadSnapshot load GUARDED_BY(mu);
  int handle = -1;  // The gateway's device handle; -1 until registered.
  volatile sig_atomic_t stop = 0;
};
Monitor& monitor();

// ---- identity ----

// The real path of the folder above the one holding `exe`; "" when it cannot be resolved.
std::string program_dir_of(const std::string& exe);
// Fills product key, device name and IP from the INI file where they are still empty.
void read_ini(const std::string& path, Identity& id);
// Asks the configuration service for whichever of product key, device name, secret and IP is
// still empty.
void read_config(Identity& id);
bool identity_complete(const Identity& id);
// First line of <dir>/VERSION, or "unknown".
std::string read_version(const std::string& dir);
// First line of "uname -a"; false when it cannot be run.
bool read_system_info(std::string& out);

// ---- load ----

struct CpuTimes {
  double total = 0;
  double idle = 0;
};
// The aggregate processor line of a /proc/stat text.
bool parse_cpu_times(const char* stat_text, CpuTimes& out);
bool read_cpu_times(CpuTimes& out);
// Percent of busy time between two readings; 0 when no time passed.
float cpu_usage_between(const CpuTimes& before, const CpuTimes& after);
// Memory, processors and disk (processor usage is left as it is).
void sample_load(LoadSnapshot& s);

// ---- device callbacks ----

// Formats the property `key` into `out`: numbers in at most 15 characters, texts copied.
// 0; 100000 for an unknown key or a text not yet known.
int get_property_by_name(const char* key, const LoadSnapshot& s, const Identity& id, char* out,
                         size_t size);
int32_t monitor_getproperties_callback(int32_t handle, ondra_data_item* items, int32_t count,
                                       int32_t user_data);
int32_t monitor_setproperties_callback(int32_t handle, ondra_data_item* items, int32_t count,
                                       int32_t user_data);
int32_t monitor_service_callback(int32_t handle, const char* service, const ondra_data_item* inputs,
                                 int32_t input_count, ondra_data_item* outputs, int32_t user_data);

// ---- remote terminal ----

// The daemon's pid file in gwagent's folder of the run folder ("/corvex/run/gwagent/
// sshd_agent.pid", under CORVEX_RUN_DIR), not in /tmp, which every local user can write; the
// setting CORVEX_RTD_PID_FILE overrides it.
constexpr char kRtdPidFile[] = "/corvex/run/gwagent/sshd_agent.pid";
std::string rtd_pid_file();
// Starts <program dir>/bin/RemoteTerminalDaemon with product key and device name as arguments
// and the secret on its standard input. 0, or 100000 when it cannot be started.
int start_remote_terminal(const Identity& id);
// Sends SIGINT to the daemon named by the pid file, after checking that the file is ours and
// names that program. 0 (also when none runs), 100000 when the pid file is not trustworthy.
int stop_remote_terminal(const Identity& id);

// ---- monitor loop ----

// Samples every second, feeds the watchdog, reports; returns once the stop flag is set.
void monitor_thread();

}  // namespace gwagent

#endif
