/*
 * Exercises four independent helper groups: error names and reply messages, the UUID generator,
 * the JSON getters and the counting semaphore. The message helpers share hidden state, since a
 * detail that is set waits for the next reply, so the order of calls in that test matters. The
 * JSON getters are judged by return code and by the log line they write, which is why that test
 * runs on the fixture that opens a log. The semaphore test follows one token through a fixed
 * sequence of calls.
 */
#include <errno.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>

#include "fnh_errors.h"
#include "fnh_json.h"
#include "fnh_sem.h"
#include "fnh_test_env.h"
#include "fnh_uuid.h"

namespace {

TEST(FnhErrors, NamesFollowTheCodesAndOtherCodesReadError) {
  struct Case {
    int code;
    const char* name;
  } cases[] = {
      {101500, "ERROR_FC_DEPLOY_REACH_MAXSIZE"},
      {101501, "ERROR_FC_PARAM_PARSE_FAIL"},
      {101504, "ERROR_FC_CORVEX_HANDLE_FAIL"},
      {101507, "ERROR_FNHOST_HANDLE_FAIL"},
      {101508, "ERROR_FC_REQUEST_NOT_EXIST"},
      {101509, "error"},
      {100000, "error"},
  };
  for (const Case& c : cases) EXPECT_STREQ(fnh_error_name(c.code), c.name) << c.code;
}

TEST(FnhErrors, DetailMessageIsUsedOnceThenCleared) {
  char msg[FNH_DETAIL_MSG_SIZE];
  fnh_detail_set(FNH_DETAIL_TABLE_FULL, "fn-9");
  EXPECT_STREQ(fnh_reply_message(ERROR_FC_DEPLOY_REACH_MAXSIZE, msg, sizeof msg),
               "[Deploy failed: functionID=fn-9] FC table is full.");
  // The first reply consumed the detail, so the same call now falls back to the plain error name.
  EXPECT_STREQ(fnh_reply_message(ERROR_FC_DEPLOY_REACH_MAXSIZE, msg, sizeof msg),
               "ERROR_FC_DEPLOY_REACH_MAXSIZE");
  // A sentence longer than the buffer is cut, not overrun.
  fnh_detail_set(FNH_DETAIL_NO_CODE_PATH, std::string(3000, 'p').c_str());
  // The result fills the buffer except for its last byte, which holds the terminator.
  EXPECT_EQ(strlen(fnh_reply_message(ERROR_FC_PARAM_PARSE_FAIL, msg, sizeof msg)),
            size_t(FNH_DETAIL_MSG_SIZE - 1));
}

TEST(FnhUuid, TokensAreVersionFourLowerCaseAndDistinct) {
  std::set<std::string> seen;
  for (int n = 0; n < 500; ++n) {
    char u[FNH_UUID_SIZE];
    ASSERT_EQ(get_uuid(u), 0);
    std::string s(u);
    ASSERT_EQ(s.size(), 36u) << s;
    // The dashes at 8, 13, 18 and 23 give groups of 8-4-4-4-12 digits, 36 characters in all.
    for (size_t i = 0; i < s.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(s[i], '-') << s;
      } else {
        EXPECT_TRUE(strchr("0123456789abcdef", s[i])) << s;
      }
    }
    EXPECT_EQ(s[14], '4') << s;
    // The variant sits in the top two bits of this digit as binary 10, which leaves only 8, 9, a
    // and b.
    EXPECT_TRUE(strchr("89ab", s[19])) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 500u);
}

class JsonRulesTest : public RunDirTest {};

TEST_F(JsonRulesTest, NumbersTruncateAndTypesAndLengthsAreChecked) {
  cJSON* obj = cJSON_Parse(
      "{\"n\":3.9,\"neg\":-5,\"huge\":1e30,\"s\":\"abcd\",\"o\":{},\"a\":[],\"t\":\"x\"}");
  ASSERT_NE(obj, nullptr);
  uint64_t v = 1;
  EXPECT_EQ(fnh_json_get_u64(obj, "n", &v, 1), 0);
  EXPECT_EQ(v, 3u);
  // A negative number clamps to 0 instead of wrapping, and one beyond 64 bits clamps to
  // UINT64_MAX; both still return success.
  EXPECT_EQ(fnh_json_get_u64(obj, "neg", &v, 1), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(fnh_json_get_u64(obj, "huge", &v, 1), 0);
  EXPECT_EQ(v, UINT64_MAX);

  char out[8];
  // The limit counts characters without the terminator: four letters pass a limit of 4 here and
  // fail a limit of 3 below.
  EXPECT_EQ(fnh_json_get_string(obj, "s", out, sizeof out, 4, 1), 0);
  EXPECT_STREQ(out, "abcd");
  // Drops what has been logged so far, so that the first case sees only its own line.
  new_log();
  struct Case {
    int ret;
    std::function<int()> call;
    const char* logged;
  } cases[] = {
      {-1, [&] { return fnh_json_get_string(obj, "s", out, sizeof out, 3, 1); },
       "[Json Parse] s is too long > 3."},
      {-1, [&] { return fnh_json_get_string(obj, "n", out, sizeof out, 7, 1); },
       "[Json Parse] Get n type error, should be cJSON_String."},
      {-1, [&] { return fnh_json_get_u64(obj, "s", &v, 1); },
       "[Json Parse] Get s type error, should be cJSON_Number."},
      {-1, [&] { return fnh_json_get_string(obj, "gone", out, sizeof out, 7, 1); },
       "[Json Parse] Get gone failed!"},
      {1, [&] { return fnh_json_get_string(obj, "gone", out, sizeof out, 7, 0); }, ""},
      {-1, [&] { return fnh_json_get_object(obj, "a", 1) ? 0 : -1; },
       "[Json Parse] Get a type error, should be cJSON_Object."},
      {-1, [&] { return fnh_json_get_array(obj, "o", 1) ? 0 : -1; },
       "[Json Parse] Get o type error, should be cJSON_Array."},
  };
  // The last argument of a getter marks the member as required. A missing optional member returns
  // 1 and must log nothing, while a missing required one returns -1 with a message.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.ret) << c.logged;
    std::string log = new_log();
    if (c.logged[0]) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
  cJSON_Delete(obj);
}

TEST(FnhSem, TryAndTimedWaitFailWhenNoTokenIsLeft) {
  fnh_sem_t sem;
  fnh_sem_init(&sem, 1);
  EXPECT_EQ(fnh_sem_trywait(&sem), 0);
  EXPECT_EQ(fnh_sem_trywait(&sem), -1);
  // errno is read right after the failing wait, before another semaphore call can change it.
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(fnh_sem_timedwait_ms(&sem, 20), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  fnh_sem_post(&sem);
  // The posted token is taken at once, which brings the count back to 0.
  EXPECT_EQ(fnh_sem_timedwait_ms(&sem, 20), 0);
  EXPECT_EQ(fnh_sem_getvalue(&sem), 0);
}

}  // namespace
