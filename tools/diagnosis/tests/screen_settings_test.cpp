// What netdoctor prints and how it reads its settings and the prompt's answer.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bus_fixture.h"
#include "diagnosis.h"
#include "screen.h"
#include "settings.h"
#include "temp_dir.h"

namespace {

using namespace netdoctor;

// Pins down the exact text netdoctor prints, the values its settings loader yields and the way its
// prompt reads keys. Printing functions run against an in-memory stream: capture passes the
// argument through as a plain pointer, so a captureless lambda can adapt any print function, and
// it reads the buffer only after fclose has completed it. The settings tests write real files into
// a temporary directory, and the prompt test types through a pipe.
std::string capture(void (*print)(FILE*, const void*), const void* arg) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  print(f, arg);
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

// Column 48 is counted from zero. "Extranet state" has 14 characters, so two spaces, the name, one
// space and 31 stars make 48 before the bracket.
TEST(Screen, StatusLinesPutTheirTagAtColumn48) {
  struct Case {
    std::string name;
    bool ok;
    std::string line;
  } cases[] = {
      {"Extranet state", true, "  Extranet state " + std::string(31, '*') + "[ Ok ]"},
      {"Orvik Cert", false, "  Orvik Cert " + std::string(35, '*') + "[ Failed ]"},
      // A name of 32 characters leaves 13 stars; a longer one is cut to 32.
      {std::string(32, 'n'), true,
       "  " + std::string(32, 'n') + " " + std::string(13, '*') + "[ Ok ]"},
      {std::string(40, 'n'), true,
       "  " + std::string(32, 'n') + " " + std::string(13, '*') + "[ Ok ]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.line, status_line(c.name, c.ok));
    EXPECT_EQ(48u, status_line(c.name, c.ok).find('['));
  }
  // Green marks success and red marks failure.
  struct Colour {
    bool ok;
    const char* start;
  } colours[] = {{true, "\33[0;32m"}, {false, "\33[0;31m"}};
  for (const Colour& c : colours) {
    std::string out = capture(
        [](FILE* f, const void* ok) { print_status(f, "X", *static_cast<const bool*>(ok)); },
        &c.ok);
    // The colour wraps the same text that status_line returns, and the reset comes before the
    // newline.
    EXPECT_EQ(c.start + status_line("X", c.ok) + "\33[0m\n", out);
  }
}

// The first four characters are shown, then a run of stars that is the same for every secret. The
// last five follow only from 11 characters up: "abcdefghijk" ends in ghijk, while the 10-character
// secret shows no tail.
TEST(Screen, TheIdentityBlockMasksTheSecret) {
  struct Case {
    const char* secret;
    const char* shown;
  } cases[] = {
      {"abcdefghijklmnop", "abcd*************lmnop"},
      {"abcdefghijk", "abcd*************ghijk"},
      {"abcdefghij", "abcd*************"},  // 10 characters: only the first four
      {"abc", "abc*************"},
  };
  for (const Case& c : cases) {
    std::string out = capture(
        [](FILE* f, const void* s) {
          print_identity(f, "pk", "dn", static_cast<const char*>(s), "host", "1883");
        },
        c.secret);
    EXPECT_NE(std::string::npos,
              out.find(std::string("\33[0;32m  Gateway deviceSecret    : ") + c.shown + "\33[0m\n"))
        << out;
  }
}

// A listed region uses its own entry and any other valid id is put into the template, so
// ap-south-7 gives mqtt.ap-south-7.example.net. An empty id, or one with a dot, space or slash,
// gives an empty domain.
TEST(Settings, RegionsTakeTheirOwnDomainOrTheTemplate) {
  Settings s;
  s.mqtt_domain_template = "mqtt.{region}.example.net";
  s.region_domains["eu"] = "broker-eu.example.net";
  struct Case {
    const char* region;
    const char* domain;
  } cases[] = {
      {"eu", "broker-eu.example.net"},
      {"ap-south-7", "mqtt.ap-south-7.example.net"},  // a new region needs no rebuild
      {"", ""},
      {"a.b", ""},  // a region id is one label
      {"x y", ""},
      {"../etc", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.domain, mqtt_domain_for(s, c.region)) << c.region;
}

TEST(Settings, AFileOverridesTheDefaultsAndBadLinesAreReported) {
  corvex::test::TempDir dir("netdoctor-settings");
  const std::string path = dir.path() + "/netdoctor.conf";
  Settings defaults;
  std::string error;
  Settings s;
  // The file does not exist yet, and that counts as success, not as an error.
  ASSERT_EQ(0, load_settings(path, s, error));  // no file: every default
  EXPECT_EQ(defaults.probe_address, s.probe_address);
  EXPECT_EQ(53, s.probe_port);
  EXPECT_TRUE(s.ca_pem.empty());

  // The temporary stream is closed at the end of the statement, so the file is complete before
  // load_settings opens it.
  std::ofstream(dir.path() + "/ca.pem") << "-----BEGIN CERTIFICATE-----\nAA==\n"
                                           "-----END CERTIFICATE-----\n";
  // Covers a comment line, an equals sign with and without spaces, and a comment after a value.
  // The ca_file entry names a path, and the loader puts that file's content into ca_pem.
  std::ofstream(path) << "# local\nprobe_address = 127.0.0.1\nprobe_port=5353\n"
                         "mqtt_domain.eu = eu.localhost  # listed region\n"
                         "default_region_domain = localhost\nca_file = "
                      << dir.path() << "/ca.pem\n";
  ASSERT_EQ(0, load_settings(path, s, error)) << error;
  EXPECT_EQ("127.0.0.1", s.probe_address);
  EXPECT_EQ(5353, s.probe_port);
  EXPECT_EQ("eu.localhost", mqtt_domain_for(s, "eu"));
  EXPECT_EQ("localhost", s.default_region_domain);
  EXPECT_NE(std::string::npos, s.ca_pem.find("BEGIN CERTIFICATE"));

  // Each line has one defect, such as a host name where an address is required, a port above 65535
  // or an unknown key.
  const char* bad[] = {"probe_address = example.com\n",
                       "probe_port = 70000\n",
                       "colour = red\n",
                       "no equals sign\n",
                       "ca_file = /nonexistent/ca.pem\n",
                       "default_region_domain = a b\n",
                       "tls_timeout_ms = soon\n"};
  for (const char* line : bad) {
    // Opening the file again truncates it, so it holds only this line.
    std::ofstream(path) << line;
    Settings t;
    // Cleared so that a message found below must come from this load.
    error.clear();
    EXPECT_EQ(-1, load_settings(path, t, error)) << line;
    EXPECT_FALSE(error.empty());
  }
}

// The defaults exist both in the Settings type and in the shipped file. Changing one of these
// values in only one place fails here, and a new setting needs its own comparison.
TEST(Settings, TheShippedFileStatesExactlyTheDefaults) {
  Settings defaults, shipped;
  std::string error;
  ASSERT_EQ(0, load_settings(corvex::test::source_dir() + "/tools/diagnosis/netdoctor.conf",
                             shipped, error))
      << error;
  EXPECT_EQ(defaults.mqtt_domain_template, shipped.mqtt_domain_template);
  EXPECT_EQ(defaults.region_domains, shipped.region_domains);
  EXPECT_EQ(defaults.default_region_domain, shipped.default_region_domain);
  EXPECT_EQ(defaults.probe_address, shipped.probe_address);
  EXPECT_EQ(defaults.probe_port, shipped.probe_port);
  EXPECT_EQ(defaults.ca_file, shipped.ca_file);
  EXPECT_EQ(defaults.connect_timeout_ms, shipped.connect_timeout_ms);
  EXPECT_EQ(defaults.tls_timeout_ms, shipped.tls_timeout_ms);
}

// Every character other than y or n costs one backspace and the reading goes on. In "xq\ny" the x,
// the q and the newline give three before y answers yes. A capital Y is not an answer, so "Yn"
// gives one backspace and then no.
TEST(Prompt, OnlyYAndNAnswerOtherCharactersAreWipedOut) {
  struct Case {
    std::string typed;
    bool yes;
    size_t backspaces;
  } cases[] = {
      {"y", true, 0}, {"n", false, 0}, {"", false, 0}, {"xq\ny", true, 3}, {"Yn", false, 1}};
  for (const Case& c : cases) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_EQ(ssize_t(c.typed.size()), write(p[1], c.typed.data(), c.typed.size()));
    // Closing the write end lets the reader see the end of input; the empty case relies on it and
    // must count as no.
    close(p[1]);
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    EXPECT_EQ(c.yes, read_confirmation(p[0], out)) << c.typed;
    // The stream must be closed before buf and len are read.
    fclose(out);
    EXPECT_EQ(std::string(c.backspaces, '\b'), std::string(buf, len)) << c.typed;
    free(buf);
    close(p[0]);
  }
}

}  // namespace
