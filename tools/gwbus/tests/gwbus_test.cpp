// gwbus wait-name as gateway.sh uses it: against a bus that is still starting, and against a
// name that appears while gwbus asks about it.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "bus_fixture.h"

namespace {

using GwbusWaitName = corvex::test::BusFixture;

std::string socket_path(const std::string& address) {
  const std::string prefix = "unix:path=";
  if (address.compare(0, prefix.size(), prefix) != 0) return "";
  return address.substr(prefix.size(), address.find(',') - prefix.size());
}

// True once `pid` runs `program` (its exec is done), so what it does next comes after now.
bool wait_exec(pid_t pid, const std::string& program) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  for (int i = 0; i < 100000; ++i) {
    char buf[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
    if (n > 0 && std::string(buf, size_t(n)).find(program) != std::string::npos) return true;
    if (n < 0) return false;
    sched_yield();
  }
  return false;
}

TEST_F(GwbusWaitName, KeepsTryingUntilTheBusSocketAppears) {
  const std::string real = socket_path(bus().address());
  ASSERT_FALSE(real.empty()) << bus().address();
  const std::string late = bus().run_dir() + "/late_socket";
  const pid_t pid = bus().start("gwbus", "", {"wait-name", "org.freedesktop.DBus", "20000"}, 0,
                                {{"CORVEX_BUS_ADDRESS", "unix:path=" + late}});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_exec(pid, "gwbus"));
  ASSERT_EQ(symlink(real.c_str(), late.c_str()), 0);
  EXPECT_EQ(bus().wait_exit(pid, 20000), 0) << bus().output_of("gwbus");
}

TEST_F(GwbusWaitName, SeesANameThatAppearsWhileItAsks) {
  // A name taken at about the moment gwbus asks for it; a missed owner would make gwbus wait
  // out its whole time-out and fail.
  for (int round = 0; round < 20; ++round) {
    const std::string name = "iot.test.race" + std::to_string(round);
    const pid_t pid = bus().start("gwbus", "", {"wait-name", name, "20000"});
    ASSERT_GT(pid, 0);
    corvex::bus::Connection owner = bus().connect();
    corvex::bus::Error err;
    ASSERT_EQ(owner.request_name(name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, err),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    EXPECT_EQ(bus().wait_exit(pid, 20000), 0) << round << ": " << bus().output_of("gwbus");
  }
}

}  // namespace
