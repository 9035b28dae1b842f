/*
 * Pins down the shared region as other processes see it: its file, its byte layout, what survives
 * a restart, and its locks. Tests create or attach the region, prepare it, write through the
 * mapped structs and close it. The layout test then reads the file at literal offsets instead of
 * through the structs, so a field that moves or changes width fails even though the code still
 * agrees with itself. The last test maps the same file from two processes and lets them compete
 * for one lock.
 */
#include "fnh_region.h"

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fnh_test_env.h"

namespace {

// Byte offsets and record sizes, written as numbers so that they do not follow the structs. The
// function table has 64 records: 262824 + 64 * 21312 = 1626792, which is where the websocket
// buckets checked below begin.
constexpr long kFc = 262824, kFcSize = 21312, kJob = 32, kJobSize = 4104;

class RegionTest : public RunDirTest {
 protected:
  std::string path() { return run_dir_ + "/fnhost/fnhost_shm_handle"; }

  // The file's bytes at `off`, read with pread rather than through any mapping.
  std::vector<uint8_t> file_bytes(long off, size_t n) {
    std::vector<uint8_t> out(n);
    int fd = open(path().c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    // A short read also fails here, so a file that ends too early is noticed.
    EXPECT_EQ(pread(fd, out.data(), n, off), ssize_t(n));
    close(fd);
    return out;
  }
  uint64_t file_uint(long off, size_t width) {
    std::vector<uint8_t> b = file_bytes(off, width);
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t(b[i]) << (8 * i);  // little-endian
    return v;
  }
  // Reads a fixed-size text field. The conversion stops at the first NUL, so bytes left behind the
  // terminator are not compared.
  std::string file_text(long off, size_t field) {
    std::vector<uint8_t> b = file_bytes(off, field);
    return std::string(reinterpret_cast<const char*>(b.data()));
  }
};

TEST_F(RegionTest, FileIsExactlySizedAndOwnerOnlyEvenWhenItExistedBefore) {
  ASSERT_EQ(mkdir((run_dir_ + "/fnhost").c_str(), 0755), 0);
  int fd = open(path().c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "old", 3), 3);
  // The mode given to open is reduced by the umask; this sets the wide permissions for certain, so
  // the later 0600 must come from the region code.
  fchmod(fd, 0644);
  close(fd);

  fnh_region_t* r = fnh_region_open(FNH_REGION_CREATE);
  ASSERT_NE(r, nullptr);
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, FNH_REGION_SIZE);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fnh_region_close(r);
}

// Attaching never creates the file; it reports its absence with a null pointer.
TEST_F(RegionTest, AttachFailsWithoutTheFile) {
  EXPECT_EQ(fnh_region_open(FNH_REGION_ATTACH), nullptr);
}

TEST_F(RegionTest, RecordsWrittenThroughTheCodeSitAtTheirOffsets) {
  fnh_region_t* r = fnh_region_open(FNH_REGION_CREATE);
  ASSERT_NE(r, nullptr);
  // These three arguments reappear in the checks below as the engine mode, the websocket port and
  // the group role.
  fnh_region_prepare(r, 1, 8089, "acs:ram::role/edge");
  ASSERT_EQ(fnh_job_save(r, 5, "{\"resourceId\":\"fn-5\"}"), 0);
  // Eight different bytes, so that a wrong width or byte order cannot pass by chance.
  r->shm->job_table[5].invoke_total = 0x0102030405060708ull;

  fc_record_t* fc = &r->shm->fc_table[3];
  fc->deployed = 1;
  fc->job_index = 5;
  fc->memory_limit = 64ull << 20;
  strcpy(fc->function_id, "fn-5");
  strcpy(fc->runtime, "python3");
  strcpy(fc->auth_token, "8c6b3c5e-0c1e-4b7a-9d3f-1e2d3c4b5a69");
  fc->task_answered = 77;
  fc->pid = 4242;
  fc->stdout_fd = 11;
  fc->stderr_fd = 12;
  fc->last_invoke_mono.tv_sec = 99;
  strcpy(fc->env, "{\"A\":\"1\"}");
  strcpy(fc->run_env, "develop");
  fc->debug_port = 9229;
  fc->task_queue.last_invoke_id = 6;
  int conn_token = 0;
  fnh_fc_set_conn(r, 3, &conn_token);
  // Flushes the mapping to the file before the checks read it with pread.
  ASSERT_EQ(msync(r->shm, FNH_REGION_SIZE, MS_SYNC), 0);

  // Bases of the records written above: function slot 3 starts at 262824 + 63936 = 326760 and job
  // slot 5 at 32 + 20520 = 20552.
  const long f = kFc + 3 * kFcSize, j = kJob + 5 * kJobSize;
  struct IntCase {
    const char* what;
    long off;
    size_t width;
    uint64_t value;
  } ints[] = {
      {"table lock value", 0, 4, 1},
      {"exit semaphore value", 16, 4, 0},
      {"job in use", j, 4, 1},
      {"job invocations", j + 4048, 8, 0x0102030405060708ull},
      {"fc deployed", f, 4, 1},
      {"fc job index", f + 12, 4, 5},
      {"fc memory limit", f + 32, 8, 64ull << 20},
      {"fc tasks answered", f + 3992, 8, 77},
      {"fc stdout fd", f + 4068, 4, 11},
      {"fc stderr fd", f + 4072, 4, 12},
      {"fc pid", f + 4088, 4, 4242},
      {"fc monotonic invocation", f + 4116, 4, 99},
      {"fc connection marker", f + 4124, 4, 4},
      {"fc debug port", f + 20536, 8, 9229},
      {"fc queue lock value", f + 20544 + 8, 4, 1},
      {"fc queue last id", f + 20544 + 24, 8, 6},
      {"unused fc job index", kFc + kFcSize * 63 + 12, 4, 0xffffffffu},
      {"last ws bucket lock", 1626792 + 63 * 32 + 8, 4, 1},
      {"device-tag list lock", 1628840 + 8, 4, 1},
      {"engine queue lock", 1628872 + 8, 4, 1},
      {"engine mode", 1629640, 4, 1},
      {"ws port", 1629644, 4, 8089},
  };
  // Besides the values set above, this covers what preparation leaves behind: locks start at 1,
  // the exit semaphore at 0, and the job index of the untouched last slot is -1, which reads as
  // 0xffffffff in four bytes.
  for (const IntCase& c : ints) EXPECT_EQ(file_uint(c.off, c.width), c.value) << c.what;

  struct TextCase {
    const char* what;
    long off;
    size_t field;
    const char* value;
  } texts[] = {
      {"job raw", j + 4, 4032, "{\"resourceId\":\"fn-5\"}"},
      {"fc function id", f + 2580, 68, "fn-5"},
      {"fc runtime", f + 3612, 36, "python3"},
      {"fc auth token", f + 3908, 68, "8c6b3c5e-0c1e-4b7a-9d3f-1e2d3c4b5a69"},
      {"fc env", f + 4128, 16385, "{\"A\":\"1\"}"},
      {"fc run env", f + 20516, 20, "develop"},
      {"group role", 1629648, 257, "acs:ram::role/edge"},
  };
  for (const TextCase& c : texts) EXPECT_EQ(file_text(c.off, c.field), c.value) << c.what;
  // The time comes from the clock, so only its presence can be checked.
  EXPECT_NE(file_uint(j + 4040, 4), 0u) << "deploy time seconds";

  // The connection handle itself stays in the process.
  EXPECT_EQ(fnh_fc_get_conn(r, 3), &conn_token);
  // Slot 3 showed a marker of 4 in the file while connected; clearing the connection must bring it
  // back to 0.
  fnh_fc_set_conn(r, 3, nullptr);
  EXPECT_EQ(r->shm->fc_table[3].conn_ref, 0u);
  fnh_region_close(r);
}

TEST_F(RegionTest, PrepareClearsFunctionsButKeepsJobs) {
  fnh_region_t* r = fnh_region_open(FNH_REGION_CREATE);
  ASSERT_NE(r, nullptr);
  fnh_region_prepare(r, 0, 8089, "");
  fnh_job_save(r, 0, "{\"resourceId\":\"kept\"}");
  r->shm->fc_table[0].deployed = 1;
  strcpy(r->shm->fc_table[0].function_id, "kept");
  fnh_region_close(r);

  // Opening again with attach plays a host restart: the contents come from the file, and only the
  // second preparation decides what is wiped.
  r = fnh_region_open(FNH_REGION_ATTACH);
  ASSERT_NE(r, nullptr);
  fnh_region_prepare(r, 1, 9000, "role");
  EXPECT_EQ(r->shm->fc_table[0].deployed, 0);
  EXPECT_EQ(r->shm->fc_table[0].function_id[0], '\0');
  // An unused descriptor is -1, because 0 is a valid descriptor number.
  EXPECT_EQ(r->shm->fc_table[0].stdout_fd, -1);
  EXPECT_EQ(r->shm->job_table[0].in_use, 1);
  EXPECT_STREQ(r->shm->job_table[0].raw, "{\"resourceId\":\"kept\"}");
  EXPECT_EQ(r->shm->ws_port, 9000);
  fnh_region_close(r);
}

TEST_F(RegionTest, SemaphoresWorkAcrossTwoProcesses) {
  fnh_region_t* r = fnh_region_open(FNH_REGION_CREATE);
  ASSERT_NE(r, nullptr);
  fnh_region_prepare(r, 0, 8089, "");
  // Long enough for the two loops to overlap; each process adds this many, so the total must be
  // 40000.
  constexpr int kRounds = 20000;
  uint64_t* counter = &r->shm->fc_table[0].task_answered;

  auto work = [](fnh_shm_t* shm, uint64_t* c) {
    for (int i = 0; i < kRounds; ++i) {
      fnh_sem_wait(&shm->table_lock);
      // A torn read-modify-write would lose counts without the lock.
      uint64_t v = *static_cast<volatile uint64_t*>(c);
      // Gives up the processor between the read and the write, which widens the window in which a
      // broken lock would lose an update.
      if (i % 64 == 0) sched_yield();
      *static_cast<volatile uint64_t*>(c) = v + 1;
      fnh_sem_post(&shm->table_lock);
    }
  };

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child maps the file on its own, as the control tool would.
    fnh_region_t* mine = fnh_region_open(FNH_REGION_ATTACH);
    // The child leaves through _exit so that it does not run the test framework's remaining work.
    // A failed attach shows up in the parent as status 2.
    if (!mine) _exit(2);
    // The semaphore starts at 0, so the child cannot begin counting before the parent is about to
    // do the same.
    fnh_sem_wait(&mine->shm->exit_sem);  // blocks until the parent posts
    work(mine->shm, &mine->shm->fc_table[0].task_answered);
    fnh_sem_post(&mine->shm->tag_list.lock);
    _exit(0);
  }
  fnh_sem_post(&r->shm->exit_sem);
  work(r->shm, counter);
  int status = 0;
  // The counter is read only after the child has ended, since its additions may still be running
  // when the parent's loop is done.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*counter, uint64_t(2 * kRounds));
  // Every wait was paired with a post, so the lock is back at its starting value.
  EXPECT_EQ(fnh_sem_getvalue(&r->shm->table_lock), 1);
  EXPECT_EQ(fnh_sem_getvalue(&r->shm->tag_list.lock), 2);  // 1 initially, +1 by the child
  fnh_region_close(r);
}

}  // namespace
