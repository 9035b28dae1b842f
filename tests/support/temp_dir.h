// A temporary directory for one test (or one test binary), removed with everything in it
// when the object goes. With `as_run_dir`, CORVEX_RUN_DIR points at it meanwhile, so every
// "/corvex/run/..." path of the code under test lands inside.
#ifndef CORVEX_TESTS_TEMP_DIR_H
#define CORVEX_TESTS_TEMP_DIR_H

#include <string>

namespace corvex::test {

class TempDir {
 public:
  // `tag` names the directory: /tmp/<tag>-XXXXXX.
  explicit TempDir(const std::string& tag, bool as_run_dir = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// Removes `dir` and everything below it, without following links. Only paths under /tmp/
// are touched. Returns 0, or -1 when something could not be removed.
int remove_tree(const std::string& dir);

}  // namespace corvex::test

#endif
