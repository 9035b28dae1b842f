// Feeds arbitrary bytes as a job archive to the unpacker, and checks that whatever it makes
// of them, nothing appears outside the target folder.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "slog.h"
#include "util/job_content.h"
#include "util/job_files.h"

namespace {
std::string g_dir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/jobrelay-unzip-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  g_dir = tmpl;
  log_init("jobrelay-fuzz", 1, 1, 2);
  jobrelay::ContentLimits limits;
  limits.unzip_max_bytes = 4u << 20;
  jobrelay::setContentLimits(limits);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string zip = g_dir + "/in.zip";
  const std::string target = g_dir + "/target";
  FILE* f = fopen(zip.c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  jobrelay::unzipTask(zip, target);
  // The folder holds the archive and the target, nothing else.
  DIR* d = opendir(g_dir.c_str());
  if (!d) abort();
  while (struct dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != ".." && n != "in.zip" && n != "target") abort();
  }
  closedir(d);
  jobrelay::rmDir(target);
  return 0;
}
