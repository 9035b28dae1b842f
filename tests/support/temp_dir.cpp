#include "temp_dir.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

namespace corvex::test {

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path) == 0 ? 0 : -1;
}

}  // namespace

int remove_tree(const std::string& dir) {
  if (dir.size() < 6 || dir.compare(0, 5, "/tmp/") != 0) return -1;
  // Depth first, so a folder is emptied before it is removed; links are removed, not followed.
  return nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -1;
}

TempDir::TempDir(const std::string& tag, bool as_run_dir) {
  std::string tmpl = "/tmp/" + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return;
  path_ = buf.data();
  if (as_run_dir) setenv("CORVEX_RUN_DIR", path_.c_str(), 1);
}

TempDir::~TempDir() {
  if (!path_.empty() && !getenv("CORVEX_KEEP_TEST_DIR")) remove_tree(path_);
}

}  // namespace corvex::test
