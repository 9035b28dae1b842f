/*
 * Turns kernel load figures into cloud properties along two paths: a loop that pushes reports, and
 * callbacks that answer queries from the SDK. The loop works on its own snapshot and publishes it
 * under the mutex after each pass, so a callback sees one consistent sample. The identity is read
 * without a lock; it has to be complete before the device is registered and must not change
 * afterwards. Filling it is repeatable, because the readers skip fields that already hold a value.
 */
#include "monitor.h"

#include <errno.h>
#include <libgen.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <time.h>

#include <vector>

#include "cfgini.h"
#include "corvex/clock.h"
#include "slog_macros.h"

namespace gwagent {

Monitor& monitor() {
  // Never destroyed: the SDK's workers may run callbacks while the process ends.
  static Monitor* m = new Monitor;
  return *m;
}

// ---- identity ----

std::string program_dir_of(const std::string& exe) {
  // dirname() may write into its argument, so it gets a private, terminated copy. For
  // "/opt/gw/bin/gwagent" it yields "/opt/gw/bin", and resolving "/opt/gw/bin/.." gives "/opt/gw".
  std::vector<char> buf(exe.begin(), exe.end());
  buf.push_back('\0');
  std::string bin = dirname(buf.data());
  std::string up = bin + "/..";
  char real[PATH_MAX];
  if (!realpath(up.c_str(), real)) return "";
  return real;
}

void read_ini(const std::string& path, Identity& id) {
  cfgini* ini = cfgini_load(path.c_str(), nullptr);
  if (!ini) return;
  char value[256];
  // A field that is already set wins over the file; main() asks the configuration service first,
  // so the file is the fallback. The secret is not looked up here, so a file alone cannot complete
  // the identity.
  if (id.ip.empty() && cfgini_get(ini, "iot.driver.gwagent", "ip", value, sizeof value) == 0)
    id.ip = value;
  if (id.product_key.empty() &&
      cfgini_get(ini, "cloud_connect_params", "product_key", value, sizeof value) == 0)
    id.product_key = value;
  if (id.device_name.empty() &&
      cfgini_get(ini, "cloud_connect_params", "device_name", value, sizeof value) == 0)
    id.device_name = value;
  cfgini_free(ini);
}

void read_config(Identity& id) {
  struct {
    const char* key;
    std::string* field;
  } wanted[] = {{"gw_system_productkey", &id.product_key},
                {"gw_system_devicename", &id.device_name},
                {"gw_system_devicesecret", &id.device_secret},
                {"gateway_ip", &id.ip}};
  for (auto& w : wanted) {
    // main() repeats this call until the identity is complete, so each round asks only for what is
    // still missing.
    if (!w.field->empty()) continue;
    int32_t size = ondra_inner_get_config_info_size(w.key);
    if (size <= 0) continue;
    // The buffer is sized by the preceding query. If either call fails, the field stays empty and
    // the next round tries again.
    std::vector<char> buf(size_t(size), '\0');
    if (ondra_inner_get_config_info(w.key, buf.data(), size) == 0) *w.field = buf.data();
  }
}

bool identity_complete(const Identity& id) {
  return !id.product_key.empty() && !id.device_name.empty() && !id.device_secret.empty() &&
         !id.ip.empty();
}

namespace {

std::string first_line(FILE* f) {
  char line[1024];
  // A null stream gives "", so callers need not check their open first. A line beyond 1023
  // characters is cut.
  if (!f || !fgets(line, sizeof line, f)) return "";
  // Handles both line endings; without one, strcspn() returns the length and the terminator is
  // merely overwritten.
  line[strcspn(line, "\r\n")] = '\0';
  return line;
}

}  // namespace

std::string read_version(const std::string& dir) {
  FILE* f = fopen((dir + "/VERSION").c_str(), "re");
  std::string v = first_line(f);
  if (f) fclose(f);
  return v.empty() ? "unknown" : v;
}

bool read_system_info(std::string& out) {
  FILE* p = popen("uname -a", "re");
  if (!p) return false;
  // Output that is empty still counts as success; the property "system_info" then answers as not
  // known.
  out = first_line(p);
  pclose(p);
  SLOG_INFO("uname -a:  %s\n", out.c_str());
  return true;
}

// ---- load ----

bool parse_cpu_times(const char* text, CpuTimes& out) {
  // Columns missing from a shorter line stay 0 and do not disturb the sum. Four are required
  // because idle is the fourth; the skipped label is not counted by sscanf(). "cpu 100 0 50 850"
  // gives total 1000 and idle 850.
  double v[10] = {0};
  if (!text || sscanf(text, "%*s %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2],
                      &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) < 4)
    return false;
  out.total = 0;
  for (double x : v) out.total += x;
  out.idle = v[3];
  return true;
}

bool read_cpu_times(CpuTimes& out) {
  FILE* f = fopen("/proc/stat", "re");
  if (!f) return false;
  char line[512];
  bool ok = fgets(line, sizeof line, f) && parse_cpu_times(line, out);
  fclose(f);
  return ok;
}

float cpu_usage_between(const CpuTimes& before, const CpuTimes& after) {
  // The counters only accumulate, so usage comes from differences. From total 1000, idle 850 to
  // total 1100, idle 930, 80 of 100 ticks were idle: 20 percent. The check below also prevents a
  // division by zero.
  const double total = after.total - before.total;
  if (total <= 0) return 0;
  return float((1.0 - (after.idle - before.idle) / total) * 100.0);
}

void sample_load(LoadSnapshot& s) {
  struct sysinfo si;
  // When a system call fails, the figures it would supply keep their previous values.
  if (sysinfo(&si) == 0 && si.totalram > 0) {
    // sysinfo() counts in blocks of mem_unit bytes; 0 is taken as 1 so that the totals do not
    // vanish.
    const unsigned long unit = si.mem_unit ? si.mem_unit : 1;
    s.memory_total = si.totalram * unit;
    s.memory_free = si.freeram * unit;
    // Buffers count as available here but not in memory_free, so the two figures do not add up to
    // 100 percent. With 1000 total, 300 free and 100 in buffers, usage is 60. The unit cancels
    // out.
    s.memory_usage = float(100.0 - double(si.freeram + si.bufferram) / double(si.totalram) * 100.0);
  }
  s.cpu_core_number = get_nprocs();
  struct statvfs vfs;
  if (statvfs("/", &vfs) == 0 && vfs.f_blocks > 0)
    s.disk_usage = float(100.0 - double(vfs.f_bavail) / double(vfs.f_blocks) * 100.0);
}

// ---- device callbacks ----

int get_property_by_name(const char* key, const LoadSnapshot& s, const Identity& id, char* out,
                         size_t size) {
  // Numbers are cut to 15 characters, as the cloud's model holds them.
  const size_t num = size < 16 ? size : 16;
  // Stays null for the numeric keys, which write their result directly; text keys share the empty
  // check and the copy at the end.
  const std::string* text = nullptr;
  if (strcmp(key, "cpu_usage") == 0) {
    snprintf(out, num, "%f", s.cpu_usage);
  } else if (strcmp(key, "cpu_core_number") == 0) {
    snprintf(out, num, "%d", s.cpu_core_number);
  } else if (strcmp(key, "memory_usage") == 0) {
    snprintf(out, num, "%f", s.memory_usage);
  } else if (strcmp(key, "memory_total") == 0) {
    snprintf(out, num, "%lu", s.memory_total);
  } else if (strcmp(key, "memory_free") == 0) {
    snprintf(out, num, "%lu", s.memory_free);
  } else if (strcmp(key, "disk_usage") == 0) {
    snprintf(out, num, "%f", s.disk_usage);
  } else if (strcmp(key, "device_name") == 0) {
    text = &id.device_name;
  } else if (strcmp(key, "gateway_product_key") == 0) {
    text = &id.product_key;
  } else if (strcmp(key, "gateway_version") == 0) {
    text = &id.version;
  } else if (strcmp(key, "system_info") == 0) {
    text = &id.system_info;
  } else if (strcmp(key, "gateway_ip") == 0) {
    text = &id.ip;
  } else {
    SLOG_ERROR("Not supported.");
    return ONDRA_ERR_UNKNOWN;
  }
  if (text) {
    if (text->empty()) return ONDRA_ERR_UNKNOWN;
    snprintf(out, size, "%s", text->c_str());
  }
  return 0;
}

int32_t monitor_getproperties_callback(int32_t handle, ondra_data_item* items, int32_t count,
                                       int32_t) {
  Monitor& m = monitor();
  // The handle is -1 until main() stores the registered one, so earlier queries are refused as
  // well.
  if (handle != m.handle) {
    SLOG_ERROR("handle not matched, ignored.\n");
    return ONDRA_ERR_INVALID_PARAM;
  }
  if (!items) {
    SLOG_ERROR("params is null.\n");
    return ONDRA_ERR_INVALID_PARAM;
  }
  if (count <= 0) return ONDRA_ERR_INVALID_PARAM;
  LoadSnapshot s;
  {
    // Copying under the lock keeps it short and lets all items of one query come from the same
    // sample.
    corvex::MutexLock<corvex::Mutex> lock(m.mu);
    s = m.load;
  }
  int result = 0;
  for (int32_t i = 0; i < count; ++i) {
    char key[ONDRA_KEY_SIZE];
    // The precision bounds the read, so a key that fills its field without a terminator is not
    // overrun.
    snprintf(key, sizeof key, "%.*s", ONDRA_KEY_SIZE - 1, items[i].key);
    int rc = get_property_by_name(key, s, m.id, items[i].value, sizeof items[i].value);
    items[i].type = ONDRA_TYPE_TEXT;
    // One failing key does not stop the rest; the caller gets the last error.
    if (rc != 0) result = rc;
  }
  return result;
}

// No property can be set from the cloud, so every request is refused.
int32_t monitor_setproperties_callback(int32_t, ondra_data_item*, int32_t, int32_t) {
  return ONDRA_ERR_UNKNOWN;
}

int32_t monitor_service_callback(int32_t, const char* service, const ondra_data_item* inputs,
                                 int32_t input_count, ondra_data_item* outputs, int32_t) {
  int result = 0;
  if (service && strcmp(service, "RemoteTerminalSwitch") == 0) {
    if (input_count != 1 || !inputs) {
      result = ONDRA_ERR_UNKNOWN;
    } else if (strtol(inputs[0].value, nullptr, 10) != 0) {
      result = start_remote_terminal(monitor().id);
    } else {
      result = stop_remote_terminal(monitor().id);
    }
  }
  // The result travels twice: as the return value and as text in the first output, "code".
  if (outputs) {
    outputs[0].type = ONDRA_TYPE_TEXT;
    snprintf(outputs[0].key, sizeof outputs[0].key, "code");
    snprintf(outputs[0].value, sizeof outputs[0].value, "%d", result);
  }
  return result;
}

// ---- monitor loop ----

namespace {

void sleep_one_second() {
  struct timespec left = {1, 0};
  // nanosleep() stores the remaining time in `left`, so a signal does not shorten the second; a
  // stop request is noticed after it has passed.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void log_payload(const LoadSnapshot& s) {
  SLOG_INFO(
      "Got hardware payload: cpu:%.2f%%, core number:%d, total memory: %lu bytes, free memory: "
      "%lu bytes, memory overall: %.2f%%, disk usage:%.2f%%.",
      s.cpu_usage, s.cpu_core_number, s.memory_total, s.memory_free, s.memory_usage, s.disk_usage);
  SLOG_INFO("Total memeory using %%llu: %llu, %%lu: %lu", (unsigned long long)s.memory_total,
            s.memory_total);
}

// The attribute makes the compiler check the arguments against the format; GCC accepts it in this
// position only on a declaration, hence the separate one.
void item(ondra_data_item& it, const char* key, int type, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void item(ondra_data_item& it, const char* key, int type, const char* fmt, ...) {
  // Items are reused between reports; clearing them keeps old bytes from following a shorter
  // value.
  memset(&it, 0, sizeof it);
  it.type = type;
  snprintf(it.key, sizeof it.key, "%s", key);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(it.value, sizeof it.value, fmt, ap);
  va_end(ap);
}

}  // namespace

void monitor_thread() {
  Monitor& m = monitor();
  SLOG_INFO("monitor thread started.\n");
  CpuTimes last;
  // Baseline for the first difference. If it cannot be read it stays zero, and the first usage is
  // then the average over the counters' whole history.
  read_cpu_times(last);
  LoadSnapshot s;
  {
    corvex::MutexLock<corvex::Mutex> lock(m.mu);
    s = m.load;
  }
  log_payload(s);
  // These values are reported once, before the loop; the periodic report carries only the changing
  // ones.
  std::vector<ondra_data_item> items(5);
  item(items[0], "cpu_core_number", ONDRA_TYPE_INT, "%d", s.cpu_core_number);
  item(items[1], "memory_total", ONDRA_TYPE_DOUBLE, "%lu", s.memory_total);
  item(items[2], "gateway_version", ONDRA_TYPE_TEXT, "%s", m.id.version.c_str());
  item(items[3], "system_info", ONDRA_TYPE_TEXT, "%s", m.id.system_info.c_str());
  item(items[4], "gateway_ip", ONDRA_TYPE_TEXT, "%s", m.id.ip.c_str());
  SLOG_INFO(
      "Reporting system load: cpu:%s, total memory:%s bytes, gateway version: %s, system "
      "info: %s, ip: %s",
      items[0].value, items[1].value, items[2].value, items[3].value, items[4].value);
  ondra_report_properties(m.handle, items.data(), 5);

  // Starting from 0 makes the first load report due as soon as mono_ms() has reached 30000, not 30
  // seconds after the loop starts.
  int64_t last_report = 0;
  for (;;) {
    sleep_one_second();
    ondra_feed_watchdog("gwagent", "monitor_thread", 15);
    CpuTimes now;
    if (read_cpu_times(now)) {
      // After a failed read both `last` and the usage stay, so the next good reading covers the
      // longer span.
      s.cpu_usage = cpu_usage_between(last, now);
      last = now;
    }
    // Sampling runs outside the lock, so a slow system call does not hold up a callback.
    sample_load(s);
    {
      corvex::MutexLock<corvex::Mutex> lock(m.mu);
      m.load = s;
    }
    // Tested before the report, so nothing more is sent once a stop was requested.
    if (m.stop) break;
    // Skips only the report; sampling and the watchdog go on each pass. The processor usage sent
    // therefore covers about the last second, not the whole 30.
    if (corvex::mono_ms() - last_report < 30000) continue;
    last_report = corvex::mono_ms();
    log_payload(s);
    items.resize(4);
    item(items[0], "cpu_usage", ONDRA_TYPE_FLOAT, "%f", s.cpu_usage);
    item(items[1], "memory_usage", ONDRA_TYPE_FLOAT, "%f", s.memory_usage);
    item(items[2], "memory_free", ONDRA_TYPE_DOUBLE, "%lu", s.memory_free);
    item(items[3], "disk_usage", ONDRA_TYPE_FLOAT, "%f", s.disk_usage);
    SLOG_INFO(
        "Reporting system load: cpu:%s, used memory:%s%% , free memory:%s bytes, used disk "
        "space: %s%%",
        items[0].value, items[1].value, items[2].value, items[3].value);
    ondra_report_properties(m.handle, items.data(), 4);
  }
}

}  // namespace gwagent
