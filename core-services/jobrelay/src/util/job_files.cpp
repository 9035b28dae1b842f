/*
 * Builds the directory path of a job, creates and removes directory trees, and reads and replaces
 * whole files. Directory creation checks both names before it touches the disk, then makes the
 * path one ancestor at a time. Removal works depth first, because a directory can go only once it
 * is empty. No state is kept between calls.
 */
#include "util/job_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "corvex/settings.h"
#include "slog_macros.h"

namespace jobrelay {

std::string downloadedJobRoot() { return corvex::run_path("/corvex/run/downloaded-job"); }

std::string toLower(const std::string& s) {
  std::string r = s;
  // The cast matters: std::tolower is undefined for negative values other than EOF, which a plain
  // char can hold for bytes above 127.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string jobDir(const std::string& executor, const std::string& id) {
  return downloadedJobRoot() + "/" + toLower(executor) + "/" + id;
}

namespace {

// A zero byte is refused because c_str() would end the path there, so the directory created would
// differ from the name checked.
bool safe_component(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

int make_one(const std::string& prefix) {
  struct stat st;
  if (stat(prefix.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -1;
  // EEXIST counts as success, since another process may create the directory between the stat and
  // this call.
  if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return 0;
}

}  // namespace

int mkDir(const std::string& path) {
  std::string p = path.substr(0, 512);
  SLOG_DEBUG("Dir str = %s len =%d \n", p.c_str(), static_cast<int>(p.size()));
  // Starts at 1 so that a leading slash doesn't yield an empty prefix. For "/a/b" the loop makes
  // "/a", and the call after it makes "/a/b".
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    if (int rc = make_one(p.substr(0, i))) return rc;
  }
  return make_one(p);
}

std::string generateDir(const std::string& executor, const std::string& id) {
  const std::string path = jobDir(executor, id);
  if (!safe_component(toLower(executor)) || !safe_component(id)) {
    SLOG_ERROR("mkdir Error path = %s\n", path.c_str());
    return "";
  }
  for (int attempt = 0; attempt < 3; ++attempt)
    if (mkDir(path) == 0) return path;
  SLOG_ERROR("mkdir Error path = %s\n", path.c_str());
  return "";
}

int rmDir(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    SLOG_ERROR("cannot open directory, destDir = %s\n", path.c_str());
    return 2;
  }
  while (struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    struct stat st;
    // lstat reports a link itself, so a link to a directory is unlinked below and its target
    // stays.
    if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // The result can be dropped: a child that remains makes the final rmdir fail.
      rmDir(child);
      continue;
    }
    if (int rc = remove(child.c_str())) {
      closedir(dir);
      return rc;
    }
  }
  closedir(dir);
  const int rc = rmdir(path.c_str());
  if (rc != 0) SLOG_ERROR("remove dir fail, destDir = %s\n", path.c_str());
  return rc;
}

int rmDirRetry(const std::string& path) {
  int rc = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    rc = rmDir(path);
    if (rc == 0) return 0;
    SLOG_ERROR("Remove error path = %s\n", path.c_str());
  }
  return rc;
}

bool readFile(const std::string& path, std::string& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // One read into a buffer of the file's size: job content can be tens of megabytes.
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // Cuts the buffer to the bytes received, in case the file shrank after fstat.
  out.resize(got);
  return true;
}

bool writeFileAtomic(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".part";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose runs first so the stream is closed even after a short write; it also flushes buffered
  // data, so its failure means a failed write.
  if (fclose(f) != 0 || !ok) {
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace jobrelay
