// The function description the host sends to the execution engine.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "fnh_engine.h"

namespace {

using Json = std::unique_ptr<cJSON, void (*)(cJSON*)>;

// Zeroes the record first, so fields not set here are 0 or empty. The fixed values, such as fn-1,
// token-1 and 60, are the ones the test expects in every row; the arguments are what varies
// between rows.
fc_record_t record(const char* runtime, const char* name, int resource_type, const char* env) {
  fc_record_t fc;
  memset(&fc, 0, sizeof fc);
  snprintf(fc.function_id, sizeof fc.function_id, "fn-1");
  snprintf(fc.function_name, sizeof fc.function_name, "%s", name);
  snprintf(fc.runtime, sizeof fc.runtime, "%s", runtime);
  snprintf(fc.run_mode, sizeof fc.run_mode, "LongLived");
  snprintf(fc.auth_token, sizeof fc.auth_token, "token-1");
  snprintf(fc.env, sizeof fc.env, "%s", env);
  fc.resource_type = resource_type;
  fc.memory_limit = 2097152000ull;
  fc.timeout = 60;
  return fc;
}

// Strings come back bare and other values as compact JSON, so one comparison serves both: the
// number 60 gives "60". A missing key gives "(absent)", which keeps it apart from a key holding an
// empty string, as driverConfig does.
std::string text_of(const cJSON* obj, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (!v) return "(absent)";
  if (cJSON_IsString(v)) return v->valuestring;
  char* p = cJSON_PrintUnformatted(v);
  std::string s = p;
  // cJSON allocates the printed text and leaves it to the caller, so it is copied before being
  // freed.
  free(p);
  return s;
}

}  // namespace

TEST(FnhEngineDescription, CarriesTheRecordAndTheProductsExtras) {
  // The rows differ in one condition at a time. The vision product adds the mount in each of its
  // rows, but turns the runtime into openvino for python3 and leaves nodejs8 and c as they are.
  // The port mapping appears for the access driver row alone. An environment that does not parse
  // is left out, and the description is still built.
  struct Case {
    const char* what;
    const char* product;
    fc_record_t fc;
    const char *runtime, *mounts, *ports, *env;
  } cases[] = {
      {"plain python", "", record("python3", "f", 0, "{\"A\":\"1\"}"), "python3", "(absent)",
       "(absent)", "{\"A\":\"1\"}"},
      {"vision python", "vision_profile", record("python3", "f", 0, "{}"), "openvino",
       "[{\"hostPath\":\"corvex_vol5\",\"containerPath\":\"/corvex/run\",\"permission\":\"rw\"}]",
       "(absent)", "{}"},
      {"vision node", "vision_profile", record("nodejs8", "f", 0, "{}"), "nodejs8",
       "[{\"hostPath\":\"corvex_vol5\",\"containerPath\":\"/corvex/run\",\"permission\":\"rw\"}]",
       "(absent)", "{}"},
      {"vision access driver", "vision_profile", record("c", "AccessControlDriver", 1, "{}"), "c",
       "[{\"hostPath\":\"corvex_vol5\",\"containerPath\":\"/corvex/run\",\"permission\":\"rw\"}]",
       "[{\"hostPort\":10000,\"containerPort\":10000,\"protocol\":\"tcp\"}]", "{}"},
      {"unreadable environment", "", record("c", "f", 0, "{bad"), "c", "(absent)", "(absent)",
       "(absent)"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The test owns the returned tree, which is deleted at the end of each pass.
    Json d(build_fc_json_for_ea(&c.fc, "role/x", c.product), cJSON_Delete);
    ASSERT_TRUE(d);
    EXPECT_EQ(text_of(d.get(), "runtime"), c.runtime);
    EXPECT_EQ(text_of(d.get(), "mountDev"), c.mounts);
    EXPECT_EQ(text_of(d.get(), "portMapping"), c.ports);
    EXPECT_EQ(text_of(d.get(), "environments"), c.env);
    EXPECT_EQ(text_of(d.get(), "id"), "fn-1");
    EXPECT_EQ(text_of(d.get(), "roleArn"), "role/x");
    EXPECT_EQ(text_of(d.get(), "authToken"), "token-1");
    EXPECT_EQ(text_of(d.get(), "memory"), "2097152000");
    EXPECT_EQ(text_of(d.get(), "timeout"), "60");
    EXPECT_EQ(text_of(d.get(), "privileged"), "true");
    EXPECT_EQ(text_of(d.get(), "driverConfig"), "");
  }
}
