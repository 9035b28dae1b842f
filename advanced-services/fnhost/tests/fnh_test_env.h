// Test fixture: a fresh run directory per test (CORVEX_RUN_DIR) with the log opened in it.
#ifndef FNHOST_TESTS_FNH_TEST_ENV_H
#define FNHOST_TESTS_FNH_TEST_ENV_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "slog.h"

class RunDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fnhost-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    run_dir_ = tmpl;
    setenv("CORVEX_RUN_DIR", run_dir_.c_str(), 1);
    log_init("fnhost_test", 0, 0, 0);
  }
  void TearDown() override {
    log_destroy();
    std::string cmd = "rm -rf '" + run_dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // Everything logged since the previous call.
  std::string new_log() {
    std::ifstream f(run_dir_ + "/log/fnhost_test.log");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string all = ss.str();
    std::string fresh = all.size() > log_seen_ ? all.substr(log_seen_) : "";
    log_seen_ = all.size();
    return fresh;
  }

  std::string run_dir_;
  size_t log_seen_ = 0;
};

#endif
