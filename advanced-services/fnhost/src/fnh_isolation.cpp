#include "fnh_isolation.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "corvex/settings.h"
#include "fnh_layout.h"
#include "slog_macros.h"

namespace fs = std::filesystem;

namespace {

FnhIsolation g_iso;

// Capabilities in effect, from /proc/self/status ("CapEff:" as hex); 0 when unreadable.
uint64_t effective_caps() {
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) return 0;
  char line[256];
  unsigned long long caps = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "CapEff: %llx", &caps) == 1) break;
  fclose(f);
  return caps;
}

bool read_setting(const char* name, uint64_t min, uint64_t max, uint64_t* out) {
  const char* text = getenv(name);
  if (!text || !text[0]) return true;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) {
    SLOG_ERROR("%s=%s: should be a number between %llu and %llu.\n", name, text,
               (unsigned long long)min, (unsigned long long)max);
    return false;
  }
  *out = v;
  return true;
}

std::string functions_root() { return corvex::run_path("/corvex/run/fnhost") + "/functions"; }

// Removes `name` under the folder `parent_fd`, descending without following links. A folder
// of the function's user is first given to the host, which may then open it (the host needs
// no right to read other users' files, only CAP_CHOWN).
void remove_at(int parent_fd, const char* name) {
  struct stat st;
  if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(parent_fd, name, 0);
    return;
  }
  if (st.st_uid != geteuid() &&
      fchownat(parent_fd, name, geteuid(), getegid(), AT_SYMLINK_NOFOLLOW) != 0)
    return;
  int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && fchmodat(parent_fd, name, 0700, 0) == 0)
    fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    remove_at(dirfd(d), e->d_name);
  }
  closedir(d);
  unlinkat(parent_fd, name, AT_REMOVEDIR);
}

void remove_tree(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  int parent =
      open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  remove_at(parent, path.c_str() + slash + 1);
  close(parent);
}

}  // namespace

bool fnh_passable_by_others(const std::string& path) {
  std::string prefix;
  size_t from = 0;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    prefix = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (stat(prefix.c_str(), &st) != 0) return errno == ENOENT;  // made later, by the host
    if (!S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) return false;
    from = slash + 1;
  }
  return true;
}

int fnh_isolation_init(const std::string& program_dir) {
  FnhIsolation iso;
  uint64_t base = iso.uid_base, count = FNH_TABLE_SIZE, nproc = iso.nproc;
  // The range stays clear of root and of the "nobody" ids at its top.
  if (!read_setting(FNH_UID_BASE_ENV, 1000, 0xFFFF0000ull, &base) ||
      !read_setting(FNH_UID_COUNT_ENV, 1, 0xFFFF0000ull - base, &count) ||
      !read_setting(FNH_NPROC_ENV, 1, 1u << 22, &nproc))
    return -1;
  // Ending a function signals every process of its user: a range that holds the host's own
  // user (or the one it started as) would end the host and whatever else runs as that user.
  for (uid_t own : {getuid(), geteuid()}) {
    if (own >= base && own - base < count) {
      SLOG_ERROR("The function users %llu to %llu include the host's own user %u.\n",
                 (unsigned long long)base, (unsigned long long)(base + count - 1), unsigned(own));
      return -1;
    }
  }
  iso.uid_base = uint32_t(base);
  iso.uid_count = uint32_t(count);
  iso.nproc = nproc;
  const uint64_t need = (1ull << CAP_SETUID) | (1ull << CAP_SETGID) | (1ull << CAP_CHOWN);
  iso.active = geteuid() == 0 || (effective_caps() & need) == need;
  const std::string run_dir = corvex::run_dir();
  if (!iso.active) {
    SLOG_WARN(
        "Functions are not isolated: the host cannot change users (needs root or "
        "CAP_SETUID, CAP_SETGID, CAP_CHOWN); they run as the host's user.\n");
  } else if (!fnh_passable_by_others(run_dir) || !fnh_passable_by_others(program_dir)) {
    // A function as a user of its own could not reach its folder or its runtime.
    iso.active = false;
    SLOG_WARN(
        "Functions are not isolated: other users cannot pass through the folders on the way to "
        "%s or %s (each needs o+x); they run as the host's user.\n",
        run_dir.c_str(), program_dir.c_str());
  } else {
    SLOG_INFO("Functions run as users %u to %u, at most %llu processes each.\n", iso.uid_base,
              iso.uid_base + iso.uid_count - 1, (unsigned long long)iso.nproc);
  }
  g_iso = iso;
  return 0;
}

const FnhIsolation& fnh_isolation() { return g_iso; }

int64_t fnh_fc_uid(int index) {
  if (index < 0 || uint32_t(index) >= g_iso.uid_count) return -1;
  return int64_t(g_iso.uid_base) + index;
}

std::string fnh_fc_folder(int index) {
  return functions_root() + "/" + std::to_string(fnh_fc_uid(index));
}

int fnh_fc_folder_prepare(int index, const char* code_path) {
  if (!g_iso.active) return 0;
  int64_t uid = fnh_fc_uid(index);
  if (uid < 0) {
    SLOG_ERROR("FC slot %d has no user: %s allows %u.\n", index, FNH_UID_COUNT_ENV,
               g_iso.uid_count);
    return -1;
  }
  // Functions pass through the host's folder to their own, and see nothing else in it: the
  // status region there is the host's alone.
  std::string root = functions_root();
  std::string host_dir = root.substr(0, root.rfind('/'));
  if (corvex::make_dirs(root, 0711) != 0) {
    SLOG_ERROR("mkdir %s failed: %s\n", root.c_str(), strerror(errno));
    return -1;
  }
  for (const std::string& dir : {host_dir, root}) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0001) == 0)
      chmod(dir.c_str(), (st.st_mode & 07777) | 0111);
  }
  std::string folder = fnh_fc_folder(index);
  remove_tree(folder);
  // The copy is made in a folder only the host can enter, and handed over once complete.
  if (mkdir(folder.c_str(), 0700) != 0) {
    SLOG_ERROR("mkdir %s failed: %s\n", folder.c_str(), strerror(errno));
    return -1;
  }
  // The folder a linked code path names is copied, not the link.
  std::error_code ec;
  fs::path source = fs::canonical(code_path, ec);
  if (!ec)
    fs::copy(source, folder,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                 fs::copy_options::overwrite_existing,
             ec);
  if (!ec) {
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (lchown(p.c_str(), uid_t(uid), gid_t(uid)) != 0) {
        ec.assign(errno, std::generic_category());
        break;
      }
      struct stat st;
      if (lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
        chmod(p.c_str(), S_ISDIR(st.st_mode) ? 0700 : (st.st_mode & 0700));
    }
  }
  if (!ec && chown(folder.c_str(), uid_t(uid), gid_t(uid)) != 0)
    ec.assign(errno, std::generic_category());
  if (ec) {
    SLOG_ERROR("Copy %s to %s failed: %s\n", code_path, folder.c_str(), ec.message().c_str());
    remove_tree(folder);
    return -1;
  }
  return 0;
}

void fnh_fc_folder_remove(int index) {
  if (!g_iso.active || fnh_fc_uid(index) < 0) return;
  remove_tree(fnh_fc_folder(index));
}

void fnh_fc_kill_user(int index) {
  int64_t uid = fnh_fc_uid(index);
  if (!g_iso.active || uid < 0) return;
  // No exit signal: the helper is not a child that the watcher's wait for any child reaps.
  // Only system calls run in it (the C library still believes it has other threads).
  long pid = syscall(SYS_clone, 0UL, nullptr, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // Without every capability: a host that is not root keeps CAP_KILL across the change of
    // user, and would then signal every process of the machine.
    if (fnh_child_drop_privileges(uid_t(uid), gid_t(uid), g_iso.nproc) != 0)
      syscall(SYS_exit_group, 1);
    // Every process this user may signal, which is every process of the user, the helper
    // itself excepted.
    syscall(SYS_kill, -1, SIGKILL);
    syscall(SYS_exit_group, 0);
  }
  if (pid < 0) {
    SLOG_ERROR("Kill the processes of user %lld failed: %s\n", (long long)uid, strerror(errno));
    return;
  }
  while (waitpid(pid_t(pid), nullptr, __WCLONE) < 0 && errno == EINTR) {
  }
}

int fnh_child_drop_privileges(uid_t uid, gid_t gid, uint64_t nproc) {
  // The limit counts the processes of the real user, which becomes the function's own.
  struct rlimit lim = {rlim_t(nproc), rlim_t(nproc)};
  if (setrlimit(RLIMIT_NPROC, &lim) != 0) return -1;
  if (syscall(SYS_setgroups, 0, nullptr) != 0) return -1;
  if (syscall(SYS_setresgid, gid, gid, gid) != 0) return -1;
  if (syscall(SYS_setresuid, uid, uid, uid) != 0) return -1;
  // A host that is not root changes users through capabilities, which survive that change and
  // an exec (ambient ones): the function keeps none.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return -1;
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capset, &header, data) != 0) return -1;
  if (syscall(SYS_setresuid, 0, 0, 0) == 0 || syscall(SYS_setresgid, 0, 0, 0) == 0) {
    errno = EPERM;
    return -1;
  }
  return 0;
}
