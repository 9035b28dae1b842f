// The function host on a private bus with real runtimes: deployment, invocation through every
// runtime, processes, the runtime services and the host's own start and stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fnh_b64.h"
#include "fnhost_fixture.h"
#include "ws_client.h"

namespace {

const char kProbe[] = "probe-fn";

[[maybe_unused]] std::string probe_item(const std::string& dir, const std::string& run_mode = "LongLived",
                       const std::string& config_extra = "", const std::string& id = kProbe) {
  return FnhostTest::function_item(id, id + "-name", "python3", "index.handler", dir, run_mode,
                                   config_extra);
}

}  // namespace

class FnhostBusTest : public FnhostTest {};

TEST_F(FnhostBusTest, EachRuntimeAnswersAnInvocationWithItsHandlersResult) {
  struct Case {
    const char* runtime;
    const char* handler;
    std::string src;
    std::string payload;
    std::string expect;
  } cases[] = {
      {"python3", "index.handler", std::string(FNH_TEST_EXAMPLES_DIR) + "/python3/hello",
       "{\"name\":\"py\"}", "\"greeting\": \"hello, py\""},
      {"nodejs8", "index.handler", std::string(FNH_TEST_EXAMPLES_DIR) + "/nodejs8/hello",
       "{\"name\":\"js\"}", "\"greeting\":\"hello, js\""},
      {"c", "main.handler", "", "native", "\"greeting\":\"hello, native\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    std::string name = std::string("hello-") + c.runtime;
    std::string dir;
    if (c.src.empty()) {
      dir = bus().run_dir() + "/functions/" + name;
      std::filesystem::create_directories(dir);
      std::filesystem::copy_file(FNH_TEST_EXAMPLE_C_SO, dir + "/main.so");
    } else {
      dir = code_dir(name, c.src);
    }
    ASSERT_EQ(deploy(function_item(name, name, c.runtime, c.handler, dir, "LongLived")), 0);
    Invocation inv = invoke(name, c.payload);
    EXPECT_EQ(inv.code, 0) << inv.message << " " << inv.data;
    EXPECT_NE(inv.decoded.find(c.expect), std::string::npos) << inv.decoded;
    EXPECT_NE(inv.decoded.find(name), std::string::npos) << inv.decoded;
  }
}
