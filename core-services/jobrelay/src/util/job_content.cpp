#include "util/job_content.h"

#include <curl/curl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <vector>

#include "corvex/thread_annotations.h"
#include "slog_macros.h"
#include "util/job_crypto.h"
#include "util/job_files.h"

namespace jobrelay {
namespace {

corvex::Mutex g_limits_mu;
ContentLimits g_limits GUARDED_BY(g_limits_mu);
std::function<bool(const std::string&)> g_url_policy GUARDED_BY(g_limits_mu);

bool is_dir(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An entry name that stays inside the destination: relative, no "." or ".." component,
// no empty component except a trailing one (directories).
bool confined_name(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "." || part == "..") return false;
    if (part.empty() && end != name.size()) return false;
    start = end + 1;
  }
  return true;
}

// File type from the entry's external attributes when the archive was made on Unix.
bool refused_type(const unz_file_info64& info) {
  const unsigned host = info.version >> 8;
  if (host != 3) return false;  // Not Unix: no file type recorded.
  const mode_t mode = static_cast<mode_t>(info.external_fa >> 16);
  if (mode == 0) return false;
  return !(S_ISREG(mode) || S_ISDIR(mode));
}

// Moves every top-level entry of `from` into `to`, replacing entries of the same name.
int move_into_place(const std::string& from, const std::string& to) {
  if (mkDir(to) != 0) return 9;
  std::vector<std::string> names;
  if (DIR* d = opendir(from.c_str())) {
    while (struct dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  } else {
    return 9;
  }
  for (const std::string& n : names) {
    const std::string src = from + "/" + n, dst = to + "/" + n;
    if (is_dir(dst)) {
      // A directory cannot be replaced by rename; the old one goes aside first.
      const std::string aside = from + "/.old-" + n;
      if (rename(dst.c_str(), aside.c_str()) != 0) return 9;
    }
    if (rename(src.c_str(), dst.c_str()) != 0) return 9;
  }
  return 0;
}

}  // namespace

void setContentLimits(const ContentLimits& limits) {
  corvex::MutexLock lock(g_limits_mu);
  g_limits = limits;
}

ContentLimits contentLimits() {
  corvex::MutexLock lock(g_limits_mu);
  return g_limits;
}

void setUrlPolicy(std::function<bool(const std::string& url)> allowed) {
  corvex::MutexLock lock(g_limits_mu);
  g_url_policy = std::move(allowed);
}

int curl_init() {
  const int ret = curl_global_init(CURL_GLOBAL_ALL);
  SLOG_INFO("curl_global_init ret = %d\n", ret);
  return ret;
}

namespace {

struct Target {
  FILE* file;
  JobDecryptStream* stream;
};

// The body goes to the file as it stands and, piece by piece, to the decryption.
size_t writeBoth(char* data, size_t size, size_t count, void* user) {
  Target* t = static_cast<Target*>(user);
  const size_t n = size * count;
  if (fwrite(data, 1, n, t->file) != n) return 0;
  t->stream->feed(data, n);
  return n;
}

// http_download, with the body also fed to `stream` when there is one (same name, so that its
// log lines name the same function).
int http_download(const std::string& url, const std::string& path, JobDecryptStream* stream) {
  {
    corvex::MutexLock lock(g_limits_mu);
    if (g_url_policy && !g_url_policy(url)) return CURLE_UNSUPPORTED_PROTOCOL;
  }
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return -1;
  const ContentLimits limits = contentLimits();
  CURL* h = curl_easy_init();
  if (!h) {
    fclose(f);
    return CURLE_FAILED_INIT;
  }
  Target target{f, stream};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (stream) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBoth);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEDATA, f);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only web URLs: a job must not make the gateway read local files or other schemes.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bps);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.stall_timeout_s);
  if (limits.total_timeout_s > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, limits.total_timeout_s);

  const auto start = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(h);
  long http_code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &http_code);
  const double cost =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SLOG_INFO("http_download http_code = %ld\n", http_code);
  SLOG_INFO("curl_easy_perform ret = %d cost = %f\n", static_cast<int>(rc), cost);
  curl_easy_cleanup(h);
  const bool closed = fclose(f) == 0;
  int ret;
  if (rc != CURLE_OK) {
    ret = static_cast<int>(rc);
  } else if (http_code != 200) {
    ret = static_cast<int>(http_code);
  } else {
    ret = closed ? 0 : -1;
  }
  SLOG_INFO("http_download finish ret = %d\n", ret);
  return ret;
}

// Downloads `url` into `path` and, when the body is encrypted text, replaces it by its plain
// content, decrypted while it arrives; as downloadJob for type "oss" with decryption.
int downloadSealed(const std::string& url, const std::string& path) {
  const std::string part = path + ".part";
  FILE* plain = nullptr;
  bool written = true;
  std::string secret = deviceSecret();
  JobDecryptStream stream(secret, [&](const uint8_t* data, size_t n) {
    if (!plain) plain = fopen(part.c_str(), "wb");
    written = plain && fwrite(data, 1, n, plain) == n;
    return written;
  });
  const bool sealedOnly = !secret.empty();
  std::fill(secret.begin(), secret.end(), '\0');
  const int rc = http_download(url, path, &stream);
  int result = 0;
  if (rc != 0) {
    SLOG_FN(SLOG_LEVEL_ERROR, "downloadJob", "http_download url res = %d url = %s des_dir =%s\n",
            rc, url.c_str(), path.c_str());
    result = rc;
  } else if (!stream.looksEncrypted()) {
    if (sealedOnly) {
      SLOG_FN(SLOG_LEVEL_ERROR, "downloadJob",
              "plain job content refused: the gateway has a device secret");
      result = -1;
    }
  } else {
    if (stream.finish() != 0) {
      SLOG_FN(SLOG_LEVEL_ERROR, "downloadJob", "base64 encrypted decrypt fail");
      result = -1;
    } else if (!plain) {
      // Nothing decrypted: the plain content is empty.
      plain = fopen(part.c_str(), "wb");
      written = plain != nullptr;
    }
  }
  const bool closed = !plain || fclose(plain) == 0;
  // Encrypted text that decrypted replaces the download; anything else leaves it as it came.
  if (result == 0 && rc == 0 && stream.looksEncrypted()) {
    if (written && closed && rename(part.c_str(), path.c_str()) == 0) return 0;
    result = -1;
  }
  if (plain) unlink(part.c_str());
  return result;
}

}  // namespace

int http_download(const std::string& url, const std::string& path) {
  return http_download(url, path, nullptr);
}

int downloadJob(const std::string& content, const std::string& type, const std::string& path,
                bool decrypt) {
  if (type == "oss") {
    if (decrypt) return downloadSealed(content, path);
    const int rc = http_download(content, path);
    if (rc != 0) {
      SLOG_ERROR("http_download url res = %d url = %s des_dir =%s\n", rc, content.c_str(),
                 path.c_str());
    }
    return rc;
  }
  std::string text = content;
  if (decrypt && !isBase64Text(text) && !deviceSecret().empty()) {
    SLOG_ERROR("plain job content refused: the gateway has a device secret");
    return -1;
  }
  if (decrypt && isBase64Text(text)) {
    std::string plain;
    if (aesJobDecrypt(text, plain) != 0) {
      SLOG_ERROR("base64 encrypted decrypt fail");
      return -1;
    }
    text.swap(plain);
  }
  return writeFileAtomic(path, text) ? 0 : -1;
}

std::string fileMd5Hex(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  std::vector<char> buf(8192);
  size_t n;
  while (ok && (n = fread(buf.data(), 1, buf.size(), f)) > 0)
    ok = EVP_DigestUpdate(ctx, buf.data(), n) == 1;
  ok = ok && !ferror(f);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  fclose(f);
  if (!ok) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

bool md5Matches(const std::string& path, const std::string& expected) {
  const std::string actual = fileMd5Hex(path);
  if (actual.empty() || expected.size() != actual.size()) return false;
  for (size_t i = 0; i < actual.size(); ++i)
    if (tolower(static_cast<unsigned char>(expected[i])) != actual[i]) return false;
  return true;
}

namespace {

// Unpacks every entry of `zf` into the fresh folder `dest`.
int unpack(unzFile zf, const std::string& dest) {
  const ContentLimits limits = contentLimits();
  unz_global_info64 global;
  if (unzGetGlobalInfo64(zf, &global) != UNZ_OK) {
    SLOG_ERROR("could not read file global info\n");
    return 2;
  }
  if (global.number_entry > limits.unzip_max_entries) {
    SLOG_ERROR("unzipTask too many entries: %llu\n",
               static_cast<unsigned long long>(global.number_entry));
    return 6;
  }
  char name[513];
  unz_file_info64 info;
  // First pass: check every entry and make the directories, before any data is written.
  uint64_t declared = 0;
  for (uint64_t i = 0; i < global.number_entry; ++i) {
    if (unzGetCurrentFileInfo64(zf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
        info.size_filename >= sizeof name) {
      SLOG_ERROR("could not read file info\n");
      return 3;
    }
    const std::string entry = name;
    SLOG_DEBUG("unzipTask filename = %s internal 0x%08lx external 0x%08lx", entry.c_str(),
               static_cast<unsigned long>(info.internal_fa),
               static_cast<unsigned long>(info.external_fa));
    if (!confined_name(entry) || refused_type(info)) {
      SLOG_ERROR("unzipTask refused entry %s\n", entry.c_str());
      return 3;
    }
    declared += info.uncompressed_size;
    if (declared > limits.unzip_max_bytes) {
      SLOG_ERROR("unzipTask archive expands past %llu bytes\n",
                 static_cast<unsigned long long>(limits.unzip_max_bytes));
      return 6;
    }
    const std::string target = dest + "/" + entry;
    if (entry.back() == '/') {
      if (mkDir(target) != 0) return 7;
    } else {
      const std::string dir = target.substr(0, target.rfind('/'));
      SLOG_DEBUG("dirName = %s\n", dir.c_str());
      if (!is_dir(dir) && mkDir(dir) != 0) return 7;
    }
    if (i + 1 < global.number_entry && unzGoToNextFile(zf) != UNZ_OK) {
      SLOG_ERROR("cound not read next file\n");
      return 7;
    }
  }
  if (unzGoToFirstFile(zf) != UNZ_OK) {
    SLOG_ERROR("unzGoToFirstFile error\n");
    return 8;
  }
  // Second pass: the data, counted as it is written (the sizes in the headers may lie).
  uint64_t written = 0;
  std::vector<char> buf(8192);
  for (uint64_t i = 0; i < global.number_entry; ++i) {
    if (unzGetCurrentFileInfo64(zf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
      SLOG_ERROR("could not read file info\n");
      return 3;
    }
    const std::string entry = name;
    if (entry.back() != '/') {
      if (unzOpenCurrentFile(zf) != UNZ_OK) {
        SLOG_ERROR("could not open file\n");
        return 4;
      }
      const std::string target = dest + "/" + entry;
      struct stat st;
      if (lstat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) || unlink(target.c_str()) != 0) {
          unzCloseCurrentFile(zf);
          return 7;
        }
      }
      // O_NOFOLLOW|O_EXCL: nothing in the fresh folder may redirect the write.
      int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) {
        SLOG_ERROR("could not open destination file %s errno = %d : %s\n", target.c_str(), errno,
                   strerror(errno));
        unzCloseCurrentFile(zf);
        return 5;
      }
      int result = 0;
      for (;;) {
        const int n = unzReadCurrentFile(zf, buf.data(), static_cast<unsigned>(buf.size()));
        if (n < 0) {
          SLOG_ERROR("error %d\n", n);
          result = 6;
          break;
        }
        if (n == 0) break;
        written += static_cast<uint64_t>(n);
        if (written > limits.unzip_max_bytes) {
          SLOG_ERROR("unzipTask archive expands past %llu bytes\n",
                     static_cast<unsigned long long>(limits.unzip_max_bytes));
          result = 6;
          break;
        }
        if (write(fd, buf.data(), static_cast<size_t>(n)) != n) {
          result = 5;
          break;
        }
      }
      const bool closed = close(fd) == 0;
      // A CRC error shows at close.
      const int crc = unzCloseCurrentFile(zf);
      if (result != 0) return result;
      if (!closed) return 5;
      if (crc != UNZ_OK) {
        SLOG_ERROR("error %d\n", crc);
        return 6;
      }
    }
    if (i + 1 < global.number_entry && unzGoToNextFile(zf) != UNZ_OK) {
      SLOG_ERROR("cound not read next file\n");
      return 7;
    }
  }
  return 0;
}

}  // namespace

int unzipTask(const std::string& src, const std::string& dest) {
  SLOG_INFO("unzipTask src = %s des =%s\n", src.c_str(), dest.c_str());
  std::string trimmed = dest;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : trimmed.substr(0, slash);
  if (mkDir(parent) != 0) return 9;
  std::string tmpl = parent + "/.unpack-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 9;
  const std::string staging = tmpl;

  unzFile zf = unzOpen64(src.c_str());
  if (!zf) {
    SLOG_ERROR("%s unzOpen value NULL \n", src.c_str());
    rmDir(staging);
    return 1;
  }
  int rc = unpack(zf, staging);
  unzClose(zf);
  if (rc == 0) rc = move_into_place(staging, trimmed);
  rmDir(staging);
  return rc;
}

}  // namespace jobrelay
