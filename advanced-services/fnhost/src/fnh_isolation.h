// Isolation of function processes. Each function slot runs as its own unprivileged user: uid
// and gid are the base plus the slot index (no account needed), with no supplementary groups,
// in its own session, under a process-count limit, in a private folder it owns (a copy of its
// code, mode 0700). Active when the host may change users (root, or CAP_SETUID, CAP_SETGID and
// CAP_CHOWN in effect); otherwise functions run as the host's user in their code folder, and
// start-up logs one warning saying so.
//
// Settings, read from the host's environment at start-up:
//   CORVEX_FNHOST_UID_BASE  first uid/gid of the range (default 61000)
//   CORVEX_FNHOST_UID_COUNT size of the range; a slot at or past it is not started (default 64)
//   CORVEX_FNHOST_NPROC     processes and threads one function may have (default 256)
#ifndef FNHOST_FNH_ISOLATION_H
#define FNHOST_FNH_ISOLATION_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

#define FNH_UID_BASE_ENV "CORVEX_FNHOST_UID_BASE"
#define FNH_UID_COUNT_ENV "CORVEX_FNHOST_UID_COUNT"
#define FNH_NPROC_ENV "CORVEX_FNHOST_NPROC"
#define FNH_DEFAULT_UID_BASE 61000
#define FNH_DEFAULT_NPROC 256

struct FnhIsolation {
  bool active = false;
  uint32_t uid_base = FNH_DEFAULT_UID_BASE;
  uint32_t uid_count = 64;
  uint64_t nproc = FNH_DEFAULT_NPROC;
};

// Reads the settings and decides whether functions are isolated. Called once at start-up,
// before any function starts, with the host's program folder (the runtimes lie beside it).
// Isolation also needs a layout that functions can pass through as other users: every folder
// on the way to the run folder and to the program folder must let others pass (o+x); a host
// started from a private folder (a checkout in a home folder of mode 0700) runs functions as
// itself and says why at start-up. Returns -1 (logged) for settings that cannot be used.
int fnh_isolation_init(const std::string& program_dir);
// Whether other users can pass through every existing folder on the way to `path` (itself
// included).
bool fnh_passable_by_others(const std::string& path);
const FnhIsolation& fnh_isolation();

// The user (and group) of slot `index`, or -1 when the slot lies outside the range.
int64_t fnh_fc_uid(int index);
// The private folder of slot `index`: <run dir>/fnhost/functions/<uid>.
std::string fnh_fc_folder(int index);

// Replaces the slot's private folder by a copy of `code_path` owned by the slot's user (folders
// 0700, files keep only their owner's bits; symbolic links are copied as links). 0, or -1
// (logged) with the folder removed. Does nothing (0) when functions are not isolated.
int fnh_fc_folder_prepare(int index, const char* code_path);
// Removes the slot's private folder and everything the function wrote into it.
void fnh_fc_folder_remove(int index);

// Sends SIGKILL to every process of the slot's user, whatever its process group (a helper
// becomes that user and signals all its processes at once, so that a process forked meanwhile
// is not missed). Does nothing when functions are not isolated.
void fnh_fc_kill_user(int index);

// In the child, after fork and before exec: drops to `uid`/`gid` (groups cleared, then gid,
// then uid), limits the processes of that user to `nproc`, clears every capability and checks
// that root cannot be taken back. Only system calls. 0, or -1 with errno set.
int fnh_child_drop_privileges(uid_t uid, gid_t gid, uint64_t nproc);

#endif
