// Test fixture: a fresh run directory per test (CORVEX_RUN_DIR) with the log opened in it.
#ifndef FNHOST_TESTS_FNH_TEST_ENV_H
#define FNHOST_TESTS_FNH_TEST_ENV_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "slog.h"
#include "temp_dir.h"

class RunDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<corvex::test::TempDir>("fnhost-test", true);
    ASSERT_TRUE(dir_->ok());
    run_dir_ = dir_->path();
    log_init("fnhost_test", 0, 0, 0);
  }
  void TearDown() override {
    log_destroy();
    dir_.reset();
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

  std::unique_ptr<corvex::test::TempDir> dir_;
  std::string run_dir_;
  size_t log_seen_ = 0;
};

#endif
