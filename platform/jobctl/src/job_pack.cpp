/*
 * Builds ZIP archives through minizip and hashes files through mbedtls. packFolder lets collect
 * walk the whole tree into a list of entries held in memory, then passes the list to writeZip,
 * which adds them one by one through addEntry. The archive is therefore not created until the walk
 * has succeeded, and memory use grows with the total size of the folder.
 */
#include "job_pack.h"

#include <dirent.h>
#include <mbedtls/md5.h>
#include <minizip/zip.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace jobctl {
namespace {

bool addEntry(zipFile zf, const ZipEntry& e) {
  zip_fileinfo info{};
  // The Unix mode sits in the upper 16 bits: 0100644 is 0x81A4, so the field becomes 0x81A40000.
  info.external_fa = static_cast<uLong>(e.mode) << 16;
  const bool dir = !e.name.empty() && e.name.back() == '/';
  // "Made by" Unix (3) so that readers take the mode from the external attributes.
  if (zipOpenNewFileInZip4(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                           dir ? 0 : Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                           DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 3 << 8, 0) != ZIP_OK)
    return false;
  const bool ok =
      e.data.empty() ||
      zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size())) == ZIP_OK;
  // The close comes first in the expression so that the entry is closed even when its write
  // failed.
  return zipCloseFileInZip(zf) == ZIP_OK && ok;
}

// `rel` has no leading slash and is empty at the top level. On failure `out` keeps what was
// gathered so far.
bool collect(const std::string& root, const std::string& rel, std::vector<ZipEntry>& out) {
  DIR* d = opendir((root + "/" + rel).c_str());
  if (!d) return false;
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    // lstat does not follow links, so a link reaches the last branch and fails the walk.
    if (lstat((root + "/" + r).c_str(), &st) != 0) {
      ok = false;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      // The trailing slash is what addEntry recognises as a folder; recording it here keeps empty
      // folders in the archive.
      out.push_back({r + "/", "", 040755});
      if (!collect(root, r, out)) {
        ok = false;
        break;
      }
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream f(root + "/" + r, std::ios::binary);
      std::ostringstream s;
      s << f.rdbuf();
      out.push_back({r, s.str(), 0100644});
    } else {
      ok = false;
      break;
    }
  }
  closedir(d);
  return ok;
}

}  // namespace

bool writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zf) return false;
  bool ok = true;
  // After a failure the remaining entries are skipped, but the archive is still closed below.
  for (const ZipEntry& e : entries) ok = ok && addEntry(zf, e);
  return zipClose(zf, nullptr) == ZIP_OK && ok;
}

bool packFolder(const std::string& dir, const std::string& path) {
  std::vector<ZipEntry> entries;
  return collect(dir, "", entries) && writeZip(path, entries);
}

std::string fileMd5(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream s;
  s << f.rdbuf();
  const std::string data = s.str();
  unsigned char sum[16];
  if (mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum) != 0)
    return "";
  char hex[33];
  // Each call writes two digits and a terminator, which the next call overwrites; the last one
  // lands in hex[32].
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  return hex;
}

}  // namespace jobctl
