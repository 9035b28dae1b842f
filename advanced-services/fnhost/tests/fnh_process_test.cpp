// The runtime command lines and environments the host builds, and the protocol helpers that
// need no bus.
#include "fnh_process.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fnh_b64.h"
#include "fnh_deploy.h"
#include "fnh_pending_requests.h"
#include "fnh_ws_codec.h"

namespace {

// Builds a record from zeroed memory, so fields not set here read as 0 or as empty text. The
// runtime, run environment and port vary by test, and the rest is fixed so that expected strings
// can be written out in full.
fc_record_t make_record(const char* runtime, const char* run_env, uint64_t port) {
  fc_record_t fc;
  memset(&fc, 0, sizeof fc);
  snprintf(fc.runtime, sizeof fc.runtime, "%s", runtime);
  snprintf(fc.run_env, sizeof fc.run_env, "%s", run_env);
  fc.debug_port = port;
  snprintf(fc.handler, sizeof fc.handler, "index.handler");
  snprintf(fc.function_name, sizeof fc.function_name, "fn1");
  snprintf(fc.function_id, sizeof fc.function_id, "id-1");
  snprintf(fc.code_path, sizeof fc.code_path, "/corvex/run/functions/fn1");
  snprintf(fc.auth_token, sizeof fc.auth_token, "generated-token");
  // Each member probes one rule of the environment builder: AUTH_TOKEN collides with the record's
  // own token, MODE is an ordinary string, N is a number that must become text, and the last two
  // are names a user may not set.
  snprintf(fc.env, sizeof fc.env,
           "{\"AUTH_TOKEN\":\"user-token\",\"MODE\":\"fast\",\"N\":3,\"LD_PRELOAD\":\"/x.so\","
           "\"CORVEX_BUS_ADDRESS\":\"unix:path=/y\"}");
  return fc;
}

// Joins the words with single spaces for comparison. An argument that itself held a space would
// look like two, so the expected values here use none.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
  return s;
}

}  // namespace

// The port matters only in the develop environment: nodejs8 with port 9229 gets no inspect option
// under release. The debugger options must come before the script path, because what follows the
// script is passed to the script.
TEST(FnhProcess, CommandLineFollowsTheRuntimeAndRunEnvironment) {
  struct Case {
    const char* runtime;
    const char* run_env;
    uint64_t port;
    const char* expect;
  } cases[] = {
      {"python3", "release", 0,
       "python3 /opt/gw/runtime/python3/runtime.py --handler=index.handler --name=fn1"},
      {"python3", "develop", 5678,
       "python3 -m ptvsd --host 127.0.0.1 --port 5678 --wait /opt/gw/runtime/python3/runtime.py "
       "--handler=index.handler --name=fn1"},
      {"nodejs8", "release", 9229,
       "node /opt/gw/runtime/nodejs8/runtime.js --handler=index.handler --name=fn1"},
      {"nodejs8", "develop", 9229,
       "node --inspect-brk=127.0.0.1:9229 /opt/gw/runtime/nodejs8/runtime.js "
       "--handler=index.handler "
       "--name=fn1"},
      // The native runtime always loads main.handler.
      {"c", "release", 0, "/opt/gw/runtime/c/runtime --handler=main.handler --name=fn1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    fc_record_t fc = make_record(c.runtime, c.run_env, c.port);
    std::vector<std::string> argv;
    ASSERT_TRUE(fnh_build_argv(&fc, "/opt/gw", argv));
    EXPECT_EQ(joined(argv), c.expect);
  }
  // An install root of "/" must not produce a double slash in the script path.
  fc_record_t root = make_record("python3", "release", 0);
  std::vector<std::string> argv;
  ASSERT_TRUE(fnh_build_argv(&root, "/", argv));
  EXPECT_EQ(argv[1], "/runtime/python3/runtime.py");
  // A runtime with no known command line is reported by a false return.
  fc_record_t java = make_record("java", "release", 0);
  EXPECT_FALSE(fnh_build_argv(&java, "/opt/gw", argv));
}

TEST(FnhProcess, EnvironmentPutsFixedVariablesOverUserAndInheritedOnes) {
  fc_record_t fc = make_record("python3", "release", 0);
  // These are named, writable strings because the environment array takes char pointers, and they
  // must outlive the call that reads them. The array ends with a null pointer, as environ does.
  std::string path = "PATH=/usr/bin", ld = "LD_LIBRARY_PATH=/opt/lib",
              token = "AUTH_TOKEN=inherited";
  char* inherited[] = {&path[0], &ld[0], &token[0], nullptr};
  std::vector<std::string> env = fnh_build_env(&fc, inherited, "DEBUG");
  auto has = [&](const std::string& e) {
    return std::find(env.begin(), env.end(), e) != env.end();
  };
  // Counts entries by name. The comparison includes the "=", so a longer name with the same
  // beginning is not counted.
  auto count = [&](const std::string& name) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) {
      return e.compare(0, name.size() + 1, name + "=") == 0;
    });
  };
  EXPECT_TRUE(has("AUTH_TOKEN=generated-token"));
  // The token comes from three sources: record, user and inherited environment. A count of one
  // shows that the losers are left out, not merely listed beside the winner.
  EXPECT_EQ(count("AUTH_TOKEN"), 1);
  EXPECT_TRUE(has("MODE=fast"));
  // The loader's and the host's variables are not the user's to set.
  EXPECT_EQ(count("LD_PRELOAD"), 0);
  EXPECT_EQ(count("CORVEX_BUS_ADDRESS"), 0);
  EXPECT_TRUE(has("N=3"));
  EXPECT_TRUE(has("PATH=/usr/bin"));
  EXPECT_TRUE(has("FUNCTION_ID=id-1"));
  EXPECT_TRUE(has("MY_FUNCTION_ID=id-1"));
  EXPECT_TRUE(has("FUNCTION_NAME=fn1"));
  EXPECT_TRUE(has("NODE_PATH=/node_modules:/runtime/nodejs8/node_modules"));
  // The function's own lib folder is searched first, then the fixed folders, and the inherited
  // value "/opt/lib" is appended at the end instead of being lost.
  EXPECT_TRUE(
      has("LD_LIBRARY_PATH=/corvex/run/functions/fn1/lib:/lib:/usr/local/lib/:/usr/lib:/opt/lib"));
  EXPECT_TRUE(has("FC_FUNC_CODE_PATH=/corvex/run/functions/fn1"));
  EXPECT_TRUE(has("FUNCTION_LOG_LEVEL=DEBUG"));
  EXPECT_TRUE(has("DEFFAULT_CREDENTIALS_RELATIVE_URI=/v1/credentialprovider/"));
  EXPECT_TRUE(has("ROUTER_FUNCTION_ID=system:function:Router"));
  EXPECT_TRUE(has("UV_THREADPOOL_SIZE=96"));
}

// The three validators differ on purpose. A handler needs a dot and may name a subfolder, so
// "lib/index.handler" passes only there; colons are accepted only in an id. Parent steps, absolute
// paths, leading dots, blanks and empty text fail all three.
TEST(FnhProcess, NamesThatWouldReachOutsideTheCodeFolderAreInvalid) {
  struct Case {
    const char* text;
    bool name, id, handler;
  } cases[] = {
      {"hello", true, true, false},
      {"index.handler", true, true, true},
      {"lib/index.handler", false, false, true},
      {"../index.handler", false, false, false},
      {"a/../../b.handler", false, false, false},
      {"/etc/passwd.x", false, false, false},
      {".hidden", false, false, false},
      {"two words", false, false, false},
      {"acs:service:s:function:f", false, true, false},
      {"semi;colon", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fnh_valid_function_name(c.text), c.name);
    EXPECT_EQ(fnh_valid_function_id(c.text), c.id);
    EXPECT_EQ(fnh_valid_handler(c.text), c.handler);
  }
}

TEST(FnhProtocol, Base64RoundTripsAndRefusesMalformedText) {
  // Lengths 0 to 3 go through each padding form. The last string is built with an explicit length
  // of 10, since it starts with a NUL byte that would otherwise end it at once.
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\0\xff\x10 binary", 10)}) {
    std::string back;
    ASSERT_TRUE(fnh_b64_decode(fnh_b64_encode(s), back));
    EXPECT_EQ(back, s);
  }
  // Two bytes are 16 bits, which need three digits, so one "=" fills the group of four.
  EXPECT_EQ(fnh_b64_encode("{}"), "e30=");
  std::string out = "untouched";
  // In order: missing padding, padding inside a group, padding alone, data after padding, a
  // foreign character and a line break. A refused text must leave the output string as it was.
  for (const char* bad : {"e30", "e3=0", "====", "e30=e30=", "e3*=", "ab\ncd=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(fnh_b64_decode(bad, out));
    EXPECT_EQ(out, "untouched");
  }
}

TEST(FnhProtocol, RedactionHidesEverySecretMember) {
  // The first value contains an escaped quote, which must not be taken for its end, or "en" would
  // leak. The blank before the colon must survive, as must the ordinary member X.
  std::string in =
      "{\"headers\":{\"Authorization\" : \"tok\\\"en\",\"X\":\"keep\"},"
      "\"data\":{\"accessKeyId\":\"AK\",\"accessKeySecret\":\"SK\",\"securityToken\":\"ST\"}}";
  std::string out = fnh_redact(in);
  EXPECT_EQ(
      out,
      "{\"headers\":{\"Authorization\" : \"***\",\"X\":\"keep\"},"
      "\"data\":{\"accessKeyId\":\"***\",\"accessKeySecret\":\"***\",\"securityToken\":\"***\"}}");
  // A name that runs into its own repetition still hides the value that follows.
  EXPECT_EQ(fnh_redact("\"Authorization\"Authorization\":\"tok\""),
            "\"Authorization\"Authorization\":\"***\"");
  // An unterminated value is hidden up to the end.
  EXPECT_EQ(fnh_redact("{\"Authorization\":\"abc"), "{\"Authorization\":\"***");
}

// The hash runs over the digits of the id as text, not over its four bytes. For id 1 the only
// input is '1' (49): the loop gives 50225, then 50977; adding the shift by 3 gives 458793, and the
// xor gives 0x700C9. The last step leaves the low six bits alone, so the bucket is 9.
TEST(FnhProtocol, BucketOfAnIdIsTheOneAtATimeHashOfItsDecimalText) {
  // Reference values computed by hand from the hash's definition.
  auto oaat = [](const std::string& s) {
    // The hash relies on unsigned 32-bit wraparound, so a wider type would give other buckets for
    // longer ids.
    uint32_t h = 0;
    for (unsigned char c : s) {
      h += c;
      h += h << 10;
      h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h % 64;
  };
  for (uint32_t id : {1u, 7u, 42u, 4096u, 4294967295u})
    EXPECT_EQ(fnh_bucket_of(id), oaat(std::to_string(id))) << id;
}
