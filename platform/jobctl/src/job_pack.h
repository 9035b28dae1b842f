// Packing job content the way the cloud hands it to the gateway: ZIP archives of a folder (or
// of entries given one by one, for tests that need odd ones), the job's deployment text
// encrypted with the gateway's device secret, and the job element the scheduler queues.
#ifndef JOBCTL_JOB_PACK_H
#define JOBCTL_JOB_PACK_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace jobctl {

struct ZipEntry {
  std::string name;
  std::string data;
  mode_t mode = 0100644;  // Unix mode recorded in the entry (S_IFLNK for a link, ...).
};

// Writes `entries` into a new archive at `path`; false on failure.
bool writeZip(const std::string& path, const std::vector<ZipEntry>& entries);
// Archives every regular file and folder under `dir` (names relative to it); false on failure
// or when `dir` holds something else (a link, a device).
bool packFolder(const std::string& dir, const std::string& path);
// Lower-case hex MD5 of a file's content ("" when it cannot be read).
std::string fileMd5(const std::string& path);

}  // namespace jobctl

#endif
