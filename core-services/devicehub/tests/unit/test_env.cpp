// Process-wide set-up of the unit tests: a run directory of their own for the device
// database and the log, opened once (the database is one per process).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "device_db.h"
#include "slog.h"

namespace {

class DevicehubEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/devicehub-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("CORVEX_RUN_DIR", dir_.c_str(), 1);
    log_init("voda", 3, 0, 2);
    ASSERT_EQ(voda::device_db_open(), 0);
  }
  void TearDown() override {
    voda::device_db_close();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

 private:
  std::string dir_;
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DevicehubEnvironment);

}  // namespace
