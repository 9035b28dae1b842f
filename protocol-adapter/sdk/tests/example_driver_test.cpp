// The example driver, built only from an installation of the SDK (through pkg-config and through
// the CMake package), brings its three sensors online in the cloud and answers its service.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>

#include "ondra_internal.h"
#include "sdk_fixture.h"

namespace ondra_test {
namespace {

using corvex::bus::Message;

// Adds a shell runner to the bus fixture, so the test can install, copy and build the example with
// the same commands a user of the SDK would type.
class ExampleDriverTest : public SdkBusTest {
 protected:
  // Runs `cmd` in a subshell, so the redirection covers each part of a chain such as "mkdir &&
  // cp". The result is the raw status from system(), 0 only on success. The log is appended to, so
  // a failure prints the output of earlier commands too.
  int sh(const std::string& cmd) {
    const std::string log = bus().run_dir() + "/log/example-build.out";
    int rc = system(("(" + cmd + ") >>" + log + " 2>&1").c_str());
    if (rc != 0) {
      std::ifstream f(log);
      std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      ADD_FAILURE() << cmd << "\n" << all;
    }
    return rc;
  }
};

TEST_F(ExampleDriverTest, BuildsFromTheInstalledSdkAndItsSensorsGoCloudOnline) {
  const std::string prefix = bus().run_dir() + "/sdk";
  const std::string src = bus().run_dir() + "/example";
  // Passed to both compiling and linking, and on both build routes.
  const std::string flags = ONDRA_TEST_EXAMPLE_FLAGS;
  ASSERT_EQ(sh(std::string("cmake --install ") + ONDRA_TEST_BUILD_DIR +
               " --component sdk --prefix " + prefix),
            0);
  ASSERT_EQ(
      sh("mkdir -p " + src + " && cp " + ONDRA_TEST_EXAMPLE_DIR + "/sensor_driver.c " +
         ONDRA_TEST_EXAMPLE_DIR + "/Makefile " + ONDRA_TEST_EXAMPLE_DIR + "/CMakeLists.txt " + src),
      0);
  // pkg-config route.
  ASSERT_EQ(sh("PKG_CONFIG_PATH=" + prefix + "/lib/pkgconfig make -C " + src + " CFLAGS='-g " +
               flags + "' LDFLAGS='" + flags + "'"),
            0);
  // find_package route.
  EXPECT_EQ(sh("cmake -S " + src + " -B " + src + "/build -DCMAKE_PREFIX_PATH=" + prefix +
               " '-DCMAKE_C_FLAGS=" + flags + "' '-DCMAKE_EXE_LINKER_FLAGS=" + flags +
               "' && cmake --build " + src + "/build"),
            0);

  // Each name yields the cloud id "SensorDemo1_" plus the name, which is what the set of online
  // devices is compared with below.
  ASSERT_TRUE(seed_pool("SensorDemo1", {"sensor0001", "sensor0002", "sensor0003"}));
  corvex::test::SignalWaiter states;
  // The match has to be in place before the driver starts, or an early state signal would be
  // missed.
  ASSERT_TRUE(
      states.add_match("type='signal',interface='iot.dmp.voda',member='deviceStateChanged'"));
  const pid_t pid = bus().start(src + "/sensor_driver", "iot.driver.sensor_demo");
  ASSERT_GT(pid, 0) << bus().output_of("sensor_driver");
  std::set<std::string> online;
  // Counts distinct ids, so a repeated signal for one sensor does not end the loop early. Each
  // wait has its own 30 s limit.
  while (online.size() < 3) {
    Message m = states.wait(
        [](const Message& s) {
          return Json(corvex::test::first_string(s)).text("params.state") == "cloudOnline";
        },
        30000);
    ASSERT_TRUE(m) << "cloud online so far: " << online.size();
    online.insert(Json(corvex::test::first_string(m)).text("params.devList.0"));
  }
  EXPECT_EQ(online, (std::set<std::string>{"SensorDemo1_sensor0001", "SensorDemo1_sensor0002",
                                           "SensorDemo1_sensor0003"}));
  Json answer(call("iot.device.idSensorDemo1_sensor0002", "/iot/device/idSensorDemo1_sensor0002",
                   "iot.device.idSensorDemo1_sensor0002", "callServices",
                   {"calibrate", R"({"params":{"offset":1.5}})"}));
  EXPECT_EQ(answer.integer("code"), 0) << answer.raw("");
  EXPECT_TRUE(cJSON_IsNumber(answer.at("params.data.temperature"))) << answer.raw("");
  // A service the driver does not offer still gets an answer, here with the interface left empty.
  Json other(call("iot.device.idSensorDemo1_sensor0002", "/iot/device/idSensorDemo1_sensor0002", "",
                  "callServices", {"reboot", "{}"}));
  EXPECT_EQ(other.text("message"), "Service no exist");
  EXPECT_EQ(bus().stop(pid, SIGTERM), 0);
}

}  // namespace
}  // namespace ondra_test
