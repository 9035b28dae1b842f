// Settings every program of the gateway shares: where the private bus listens and where run
// data lives. Both come from the environment, with the gateway's fixed defaults.
#ifndef CORVEX_SETTINGS_H
#define CORVEX_SETTINGS_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CORVEX_DEFAULT_BUS_ADDRESS "unix:path=/tmp/var/run/mbusd/mbusd_socket"
#define CORVEX_DEFAULT_RUN_DIR "/corvex/run"

// CORVEX_BUS_ADDRESS, or the default. Callers do not free the text; it stays valid until
// the environment changes.
const char* corvex_bus_address(void);

// CORVEX_RUN_DIR (trailing slashes removed), or the default. The text is the calling
// thread's own and stays valid until its next call.
const char* corvex_run_dir(void);

// Writes into `out` the path `fixed` with its leading "/corvex/run" replaced by the run
// directory; other paths are copied unchanged. Returns 0, or -1 when `out` is too small
// (then `out` holds an empty string).
int corvex_run_path(const char* fixed, char* out, size_t out_size);

// Creates `path` and its missing parents with `mode`. Returns 0 or -1 (errno set).
int corvex_make_dirs(const char* path, mode_t mode);

#ifdef __cplusplus
}

#include <string>

namespace corvex {
inline std::string bus_address() { return corvex_bus_address(); }
inline std::string run_dir() { return corvex_run_dir(); }
// `fixed` with its leading "/corvex/run" replaced by the run directory.
std::string run_path(const std::string& fixed);
// mkdir -p; returns 0 or -1.
int make_dirs(const std::string& path, mode_t mode = 0755);
}  // namespace corvex
#endif

#endif
