/*
 * Checks the searches over the region's two 64-slot tables: finding a deployed function by id,
 * token, names, descriptor or connection, finding a free slot, and finding a job by the id inside
 * its raw JSON. The fixture gives each test a freshly prepared region, and the tests fill slots
 * directly instead of going through a real deployment. Results are slot indexes, with -1 for a
 * miss. Many cases also check the log, because a miss may be required to log a given line or to
 * stay silent.
 */
#include "fnh_table.h"

#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>

#include "fnh_test_env.h"

namespace {

class TableTest : public RunDirTest {
 protected:
  // The base class must run first, since the region file lives in the run directory it creates.
  // Preparation then puts the locks and empty slots into their starting state.
  void SetUp() override {
    RunDirTest::SetUp();
    r_ = fnh_region_open(FNH_REGION_CREATE);
    ASSERT_NE(r_, nullptr);
    fnh_region_prepare(r_, 0, 8089, "");
  }
  // Reverse order of the setup: the region is closed while its directory and the log still exist.
  void TearDown() override {
    fnh_region_close(r_);
    RunDirTest::TearDown();
  }
  // Fills the slot in place and marks it deployed. Fields not named here keep what preparation
  // left, and the returned record lets a test adjust them.
  fc_record_t* deploy(int i, const char* id, const char* service, const char* fn,
                      const char* token) {
    fc_record_t* fc = &r_->shm->fc_table[i];
    fc->deployed = 1;
    snprintf(fc->function_id, sizeof fc->function_id, "%s", id);
    snprintf(fc->service_name, sizeof fc->service_name, "%s", service);
    snprintf(fc->function_name, sizeof fc->function_name, "%s", fn);
    snprintf(fc->auth_token, sizeof fc->auth_token, "%s", token);
    return fc;
  }
  fnh_region_t* r_ = nullptr;
};

TEST_F(TableTest, LookupsReturnTheFirstDeployedMatchAndLogTheirMisses) {
  const char* tok = "0f8e2a9c-51b4-4c3d-a1e2-9b8c7d6e5f40";
  // Slot 1 holds the same data but is not deployed: it must never be found.
  deploy(1, "fn-a", "svc", "alpha", tok)->deployed = 0;
  fc_record_t* a = deploy(2, "fn-a", "svc", "alpha", tok);
  deploy(5, "fn-a", "svc", "alpha", tok);  // later duplicate loses to slot 2
  a->stdout_fd = 21;
  a->stderr_fd = 22;
  // Only the addresses of these two matter; they serve as connection handles.
  int conn = 0, other = 0;
  // The connection belongs to slot 2 from here on, but the slot has no running process yet, so the
  // first lookup by connection must miss.
  fnh_fc_set_conn(r_, 2, &conn);
  int kind = 0;

  struct Case {
    const char* what;
    std::function<int()> lookup;
    int index;
    const char* logged;  // "" when the lookup must log nothing
    const char* level;   // of the logged line
  } cases[] = {
      {"id hit", [&] { return find_fc_by_function_id(r_, "fn-a"); }, 2, "", ""},
      {"id miss", [&] { return find_fc_by_function_id(r_, "fn-b"); }, -1,
       "functionID=fn-b not deployed.", "[INFO]"},
      {"token hit", [&] { return find_fc_by_token(r_, tok); }, 2, "", ""},
      {"token miss", [&] { return find_fc_by_token(r_, "not-a-token"); }, -1, "is not deployed.",
       "[WARN]"},
      {"empty token", [&] { return find_fc_by_token(r_, ""); }, -1, "", ""},
      {"absent token", [&] { return find_fc_by_token(r_, nullptr); }, -1, "", ""},
      {"names hit", [&] { return find_fc_by_service_function_name(r_, "svc", "alpha"); }, 2, "",
       ""},
      {"names half match", [&] { return find_fc_by_service_function_name(r_, "svc", "beta"); }, -1,
       "serviceName=svc functionName=beta is not deployed.", "[WARN]"},
      {"stdout fd", [&] { return find_fc_by_fd(r_, 21, &kind); }, 2, "", ""},
      {"fd miss", [&] { return find_fc_by_fd(r_, 99, &kind); }, -1, "fd=99 not match.", "[WARN]"},
      {"conn without running process", [&] { return find_fc_by_conn(r_, &conn); }, -1,
       "not match FC.", "[WARN]"},
      {"conn hit",
       [&] {
         // The cases run in order and share the table. From here the process counts as running, so
         // the two later misses are due to the handle and not to this flag.
         a->process_running = 1;
         return find_fc_by_conn(r_, &conn);
       },
       2, "", ""},
      {"other conn", [&] { return find_fc_by_conn(r_, &other); }, -1, "not match FC.", "[WARN]"},
      {"null conn", [&] { return find_fc_by_conn(r_, nullptr); }, -1, "not match FC.", "[WARN]"},
  };
  // Discards lines logged during the setup, so that each case is compared with its own output
  // only.
  new_log();
  for (const Case& c : cases) {
    EXPECT_EQ(c.lookup(), c.index) << c.what;
    std::string log = new_log();
    if (c.logged[0]) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << ": " << log;
      EXPECT_NE(log.find(c.level), std::string::npos) << c.what << ": " << log;
    } else {
      EXPECT_EQ(log, "") << c.what;
    }
  }
  // The presented token is never written to the log.
  find_fc_by_token(r_, "secret-token-value");
  // The miss itself is logged, as the cases above show, but without the value that was looked up.
  EXPECT_EQ(new_log().find("secret-token-value"), std::string::npos);

  // Both descriptors lead to the same slot, and the out parameter tells which stream it was.
  EXPECT_EQ(find_fc_by_fd(r_, 22, &kind), 2);
  EXPECT_EQ(kind, FNH_FD_STDERR);
  EXPECT_EQ(find_fc_by_fd(r_, 21, &kind), 2);
  EXPECT_EQ(kind, FNH_FD_STDOUT);
}

// Each round takes the slot just found, so the next search must return the following index: the
// lowest free slot wins. The two tables fill independently.
TEST_F(TableTest, OpenSlotSearchesRunOutAtSixtyFour) {
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
    ASSERT_EQ(fnh_find_open_place(r_), i);
    r_->shm->fc_table[i].deployed = 1;
    ASSERT_EQ(find_open_job_place(r_), i);
    r_->shm->job_table[i].in_use = 1;
  }
  new_log();
  EXPECT_EQ(fnh_find_open_place(r_), -1);
  EXPECT_NE(new_log().find("fc_table is full: [64]."), std::string::npos);
  EXPECT_EQ(find_open_job_place(r_), -1);
  EXPECT_NE(new_log().find("job_table is full: [64]."), std::string::npos);
  // A freed slot in the middle is found again.
  r_->shm->fc_table[40].deployed = 0;
  // Slot 40 is the only free one, so the search has to pass 40 used slots to reach it.
  EXPECT_EQ(fnh_find_open_place(r_), 40);
}

TEST_F(TableTest, JobRecordMatchesOnlyWhenTheIdReadBackEqualsIt) {
  struct Case {
    const char* raw;
    int in_use;
    const char* id;
    int match;
  } cases[] = {
      {"{\"resourceId\":\"fn-1\"}", 1, "fn-1", 1},
      {"{\"config\":{\"functionId\":\"fn-2\"}}", 1, "fn-2", 1},
      {"{\"resourceId\":\"fn-10\"}", 1, "fn-1", 0},  // a substring of another id
      {"{\"resourceId\":\"x\",\"note\":\"fn-3\"}", 1, "fn-3", 0},
      {"{\"resourceId\":\"fn-4\"}", 0, "fn-4", 0},  // not in use
      {"{\"resourceId\":\"fn-5\"}", 1, "", 0},
      {"not json fn-6", 1, "fn-6", 0},
  };
  // The id has to come out of the parsed JSON as a whole. Text that merely contains it, such as
  // "fn-10" for "fn-1" or a note holding "fn-3", is no match, and neither are an empty id, a
  // record not in use or text that is not JSON.
  for (const Case& c : cases) {
    job_record_t job = {};
    job.in_use = c.in_use;
    snprintf(job.raw, sizeof job.raw, "%s", c.raw);
    EXPECT_EQ(job_record_matches(&job, c.id), c.match) << c.raw << " / " << c.id;
  }

  // The near miss is stored first, so a search by substring would stop at slot 0 instead of 1.
  fnh_job_save(r_, 0, "{\"resourceId\":\"fn-10\"}");
  fnh_job_save(r_, 1, "{\"resourceId\":\"fn-1\"}");
  EXPECT_EQ(find_job_by_function_id(r_, "fn-1"), 1);
  EXPECT_EQ(find_job_by_function_id(r_, "fn-"), -1);
}

TEST_F(TableTest, FunctionIdIsReadFromResourceIdThenFromConfig) {
  // One character over the limit of 64.
  std::string long_id(65, 'x');
  struct Case {
    std::string raw;
    int ret;
    const char* id;
    const char* logged;
  } cases[] = {
      {"{\"resourceId\":\"r\",\"config\":{\"functionId\":\"c\"}}", 0, "r", ""},
      {"{\"config\":{\"functionId\":\"c\"}}", 0, "c", ""},
      {"{\"resourceId\":\"" + long_id + "\"}", -1, "", "[Json Parse] resourceId is too long > 64."},
      {"{\"resourceId\":7}", -1, "",
       "[Json Parse] Get resourceId type error, should be cJSON_String."},
      {"{\"name\":\"n\"}", -1, "", "[Json Parse] Get config failed!"},
      {"{\"config\":[]}", -1, "", "[Json Parse] Get config type error, should be cJSON_Object."},
  };
  new_log();
  // The config member is consulted only when resourceId is absent. A resourceId that is too long
  // or of the wrong type fails at once, as the logged message names it and not config.
  for (const Case& c : cases) {
    // One byte more than the longest id, for the terminator.
    char out[FNH_FUNCTION_ID_MAX + 1] = "";
    EXPECT_EQ(get_function_id_from_raw(c.raw.c_str(), out), c.ret) << c.raw;
    // The output is compared only on success; its content after a failure is not part of what is
    // checked.
    if (c.ret == 0) {
      EXPECT_STREQ(out, c.id);
    }
    std::string log = new_log();
    // Unlike in the lookup test, an empty expectation here means that the log is not checked.
    if (c.logged[0]) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.raw << ": " << log;
    }
  }
}

}  // namespace
