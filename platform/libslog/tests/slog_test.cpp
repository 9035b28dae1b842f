/*
 * Drives the logger through its public calls and judges it by the files it leaves under a
 * temporary run directory. One directory serves the whole run, and the logger's module, level and
 * open files are process-wide, so each test that opens a log uses its own module name, and so its
 * own file, and closes the log at the end. Settings files and environment variables are written
 * before log_init, which reads them, and removed again so that later tests see the defaults.
 */
#include "slog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvex/settings.h"
#include "temp_dir.h"

namespace {

std::string g_dir;

class SlogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<corvex::test::TempDir>("slog-test", true);
    g_dir = dir_->path();
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<corvex::test::TempDir> dir_;
};
// Registered while globals are initialized, so SetUp fills g_dir before the first test runs. gtest
// owns the environment object and deletes it.
auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SlogEnvironment);

// A file that cannot be opened gives an empty string. A check that some text is absent would then
// pass by itself, so it needs a check beside it that other text is present.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes any logger settings, not just the level, replacing the file's old content. The temporary
// stream closes at the end of the statement, so the text is complete before a following log_init
// reads it.
void write_level(const std::string& file, const std::string& json) {
  corvex::make_dirs(g_dir + "/config-manager/logger", 0755);
  std::ofstream(g_dir + "/config-manager/logger/" + file) << json;
}

}  // namespace

TEST(Slog, LineCarriesLevelModuleUnitFunctionAndLine) {
  ASSERT_EQ(log_init("unit", 1, 0, 2), 0);
  log_print(3, "color", "tag", "src/thing.cpp", "do_it", 42, "value %d\n", 7);
  std::string text = slurp(g_dir + "/log/unit.log");
  EXPECT_NE(text.find("[ERROR] unit src/thing.cpp:do_it:42 value 7\n"), std::string::npos) << text;
  log_destroy();
}

TEST(Slog, LevelFollowsTheSettingsFilesPrimaryFirst) {
  write_level("secondary.json", R"({"gw_logger_level":"0"})");
  write_level("primary.json", R"({"gw_logger_level":"2"})");
  ASSERT_EQ(log_init("levels", 1, 0, 2), 0);  // init re-reads the level at once
  // The primary file's 2 wins over the secondary's 0: level 1 is below it and dropped, 2 passes,
  // and 5 is not compared with the minimum at all.
  log_print(1, "color", "tag", "u.cpp", "f", 1, "dropped info");
  log_print(2, "color", "tag", "u.cpp", "f", 2, "kept warning");
  log_print(5, "color", "tag", "u.cpp", "f", 3, "kept always");
  std::string text = slurp(g_dir + "/log/levels.log");
  EXPECT_EQ(text.find("dropped info"), std::string::npos);
  EXPECT_NE(text.find("kept warning"), std::string::npos);
  EXPECT_NE(text.find("kept always"), std::string::npos);
  unlink((g_dir + "/config-manager/logger/primary.json").c_str());
  unlink((g_dir + "/config-manager/logger/secondary.json").c_str());
  log_destroy();
}

TEST(Slog, SubModuleNamesCannotLeaveTheLogFolder) {
  ASSERT_EQ(log_layered_init("host", 0), 0);
  // Each '/' becomes '_', giving ".._.._evil"; a name that starts with a dot then gets a '_' in
  // front, hence "host._.._.._evil.log" below.
  log_sub_print(1, "../../evil", "u.cpp", "f", 1, "from a function");
  EXPECT_NE(slurp(g_dir + "/log/host._.._.._evil.log").find("from a function"), std::string::npos);
  EXPECT_NE(access((g_dir + "/../evil.log").c_str(), F_OK), 0);
  log_destroy();
}

TEST(Slog, NeverFailsWithoutInitOrWithHugeLines) {
  std::string big(100000, 'x');
  // With no log open, this line goes to standard error only. In the next call the null sub-module
  // becomes "_", the null file and function print as "-", and the null format gives an empty
  // message. Returning at all is the pass condition.
  log_print(3, "color", "tag", nullptr, nullptr, 0, "%s", big.c_str());
  log_sub_print(3, nullptr, nullptr, nullptr, 0, nullptr);
  SUCCEED();
}

TEST(Slog, AHugeLineIsCutAtEightKibAndStillEndsItsLine) {
  ASSERT_EQ(log_init("cut", 1, 0, 2), 0);
  const std::string big(100000, 'x');
  log_print(3, "color", "tag", "u.cpp", "f", 1, "%s", big.c_str());
  log_print(3, "color", "tag", "u.cpp", "f", 2, "next line");
  const std::string text = slurp(g_dir + "/log/cut.log");
  const size_t end = text.find('\n');
  ASSERT_NE(end, std::string::npos);
  // The cut line, its line end included, stays within 8 KiB and loses only what does not
  // fit; the next line is whole.
  EXPECT_LE(end + 1, 8192u);
  // The buffer holds 8192 bytes. The cut text fills 8191 of them, the last being the terminator's
  // place; the final 'x' then gives way to the line end, so the line is 8191 bytes long.
  EXPECT_GE(end + 1, 8190u);
  EXPECT_EQ(text.substr(end - 10, 10), std::string(10, 'x'));
  EXPECT_NE(text.find("u.cpp:f:2 next line\n", end), std::string::npos);
  log_destroy();
}

TEST(Slog, DebugLinesOnlyWhenAskedAndFilesOwnerOnly) {
  ASSERT_EQ(log_init("defaults", 1, 0, 2), 0);
  log_print(0, "color", "tag", "u.cpp", "f", 1, "dropped debug");
  log_print(1, "color", "tag", "u.cpp", "f", 2, "kept info");
  const std::string text = slurp(g_dir + "/log/defaults.log");
  EXPECT_EQ(text.find("dropped debug"), std::string::npos);
  EXPECT_NE(text.find("kept info"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((g_dir + "/log/defaults.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  log_destroy();
}

TEST(Slog, FilesRotateAtTheirSizeKeepingTheConfiguredNumberOfOldOnes) {
  // The size is given as a string and the count as a number; the logger accepts both forms.
  write_level("primary.json", R"({"gw_logger_file_size":"2000","gw_logger_file_count":2})");
  ASSERT_EQ(log_init("rotating", 1, 0, 2), 0);
  const std::string line(90, 'r');
  for (int i = 0; i < 200; ++i) log_print(1, "c", "t", "u.cpp", "f", i, "%d %s", i, line.c_str());
  log_print(1, "c", "t", "u.cpp", "f", 0, "last line");
  const std::string base = g_dir + "/log/rotating.log";
  for (const std::string& path : {base, base + ".1", base + ".2"}) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_LT(st.st_size, 2000 + 256) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  EXPECT_NE(access((base + ".3").c_str(), F_OK), 0) << "only two old files are kept";
  EXPECT_NE(slurp(base).find("last line"), std::string::npos);
  auto first_line_number = [](const std::string& text) {
    const size_t at = text.find("u.cpp:f:");
    // 8 is the length of "u.cpp:f:"; atoi stops at the space after the line number.
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + 8);
  };
  EXPECT_GT(first_line_number(slurp(base + ".1")), first_line_number(slurp(base + ".2")))
      << "the newest old file is .1";
  unlink((g_dir + "/config-manager/logger/primary.json").c_str());
  log_destroy();
}

// A supervisor that keeps a program's output gets the log lines once, in the log file.
TEST(Slog, StandardErrorCanBeLeftToWhatIsNotLogged) {
  const std::string captured = g_dir + "/stderr.txt";
  const int saved = dup(STDERR_FILENO);
  const int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The logger writes to the descriptor number itself, so that number is redirected. Checks on the
  // text wait until it is restored.
  dup2(fd, STDERR_FILENO);
  close(fd);
  setenv("CORVEX_LOG_STDERR", "0", 1);
  log_init("quiet", 1, 0, 2);
  log_print(3, "c", "t", "u.cpp", "f", 1, "only in the file");
  unsetenv("CORVEX_LOG_STDERR");
  // The variable is read only during initialization, so clearing it takes effect with this call. A
  // regular file is always ready for writing, so the line below cannot be skipped by the logger's
  // readiness test.
  log_init("loud", 1, 0, 2);
  log_print(3, "c", "t", "u.cpp", "f", 1, "in both");
  log_destroy();
  dup2(saved, STDERR_FILENO);
  close(saved);
  const std::string err = slurp(captured);
  EXPECT_EQ(err.find("only in the file"), std::string::npos);
  EXPECT_NE(slurp(g_dir + "/log/quiet.log").find("only in the file"), std::string::npos);
  EXPECT_NE(err.find("in both"), std::string::npos);
}

// A service ends its log (or starts it anew) while its other threads still write: no line may
// touch a file that is being closed.
TEST(Slog, WritersOnOtherThreadsOutliveAnEndOrANewStartOfTheLog) {
  setenv("CORVEX_LOG_STDERR", "0", 1);
  ASSERT_EQ(log_init("racing", 1, 0, 2), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&stop, t] {
      while (!stop.load()) {
        log_print(1, "c", "t", "u.cpp", "f", 1, "writer %d", t);
        log_sub_print(1, "sub", "u.cpp", "f", 1, "writer %d", t);
      }
    });
  // Each round drops the logger's references while a writer may be in the middle of a line; the
  // writer's own reference keeps the descriptor open until that line is done. Files are opened for
  // appending, so a new start continues the same file.
  for (int i = 0; i < 200; ++i) {
    log_destroy();
    log_init("racing", 1, 0, 2);
  }
  stop = true;
  // The writers use stop by reference, so they must end before it goes out of scope.
  for (std::thread& w : writers) w.join();
  log_destroy();
  unsetenv("CORVEX_LOG_STDERR");
  EXPECT_NE(slurp(g_dir + "/log/racing.log").find("writer"), std::string::npos);
}
