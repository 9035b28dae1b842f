// Fetching and unpacking job content.
//
// Downloads go through libcurl to HTTP or HTTPS URLs only (redirects likewise, at most 5),
// with a connect time-out and a low-speed limit (a transfer slower than `low_speed_bps` bytes
// per second over the whole of `stall_timeout_s` seconds ends as failed); all are settings.
// They block for as long as the transfer takes: the dispatcher runs them on its job worker,
// never on the thread that serves the bus. Archives are unpacked into a fresh folder beside the
// target, confined to it (no "..", absolute names, links or device files) and bounded in size, then
// renamed into the target entry by entry, so a failed archive leaves the target untouched.
#ifndef JOBRELAY_UTIL_JOB_CONTENT_H
#define JOBRELAY_UTIL_JOB_CONTENT_H

#include <cstdint>
#include <functional>
#include <string>

namespace jobrelay {

struct ContentLimits {
  long connect_timeout_s = 10;
  long stall_timeout_s = 30;  // The low-speed window.
  long low_speed_bps = 1024;
  long total_timeout_s = 1800;              // Whole transfer; 0: none beyond the stall time-out.
  uint64_t unzip_max_bytes = 512ull << 20;  // Sum of the unpacked entries.
  uint64_t unzip_max_entries = 100000;
};
void setContentLimits(const ContentLimits& limits);
ContentLimits contentLimits();

// A filter every download URL must pass besides the scheme check (none by default); for
// programs that embed the pipeline where only some hosts may be reached.
void setUrlPolicy(std::function<bool(const std::string& url)> allowed);

// Initialises libcurl's global state once; logs "curl_global_init ret = %d\n".
int curl_init();

// 0 on success; the HTTP code for another response; the libcurl error code when the
// transfer failed; -1 when the file cannot be written.
int http_download(const std::string& url, const std::string& path);

// Content of type "oss" is a URL to download into `path`; any other type is the text itself.
// With `decrypt`, content that looks like Base64 is decrypted (a download while it arrives, the
// plain bytes written beside `path` and renamed over it once the whole body proved encrypted);
// plain content may be binary. While the gateway has a device secret, content that is not
// encrypted is refused with `decrypt` (the cloud seals every job for such a gateway; plain text
// could come from anyone who can answer the download). 0 on success, the download's result or
// -1 (decryption or refused plain content; a download then stays as it came).
int downloadJob(const std::string& content, const std::string& type, const std::string& path,
                bool decrypt);

// Lower-case hexadecimal MD5 digest of the file at `path`; "" when it cannot be read.
std::string fileMd5Hex(const std::string& path);

// Whether the file at `path` has the digest `expected` (hexadecimal, either case).
bool md5Matches(const std::string& path, const std::string& expected);

// Unpacks the ZIP archive `src` into `dest`. 0 on success; 1 cannot open, 2 no global info,
// 3 bad entry (name, link or device file), 4 cannot open an entry, 5 cannot write a target,
// 6 read error or size limit, 7 next-entry or target failure, 8 cannot rewind, 9 cannot
// put the unpacked files into place.
int unzipTask(const std::string& src, const std::string& dest);

}  // namespace jobrelay

#endif
