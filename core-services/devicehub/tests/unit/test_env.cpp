// Process-wide set-up of the unit tests: a run directory of their own for the device
// database and the log, opened once (the database is one per process).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "device_db.h"
#include "slog.h"
#include "temp_dir.h"

namespace {

class DevicehubEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<corvex::test::TempDir>("devicehub-unit", true);
    ASSERT_TRUE(dir_->ok());
    log_init("voda", 3, 0, 2);
    ASSERT_EQ(voda::device_db_open(), 0);
  }
  void TearDown() override {
    voda::device_db_close();
    dir_.reset();
  }

 private:
  std::unique_ptr<corvex::test::TempDir> dir_;
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DevicehubEnvironment);

}  // namespace
