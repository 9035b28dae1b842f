/*
 * Reads and writes small state files, either replaced whole through a temporary file and a rename
 * or extended by one line at a time.
 */
#include "state_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "corvex/json_parse.h"

namespace corvex::bridge {

bool load_state(const std::string& path, rapidjson::Document& doc) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  return corvex::json::parse(doc, s.data(), s.size());
}

bool store_state(const std::string& path, const std::string& text) {
  const std::string aside = path + ".new";
  FILE* f = fopen(aside.c_str(), "w");
  if (!f) return false;
  const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
  // The order matters: fclose() runs even after a short write, so the stream is released, and it
  // reports errors from flushing. The rename happens only when both succeeded, so a failed write
  // leaves the old file in place.
  return fclose(f) == 0 && written && rename(aside.c_str(), path.c_str()) == 0;
}

bool append_state_line(const std::string& path, const std::string& line) {
  // The mode applies only when the file is created; an existing file keeps its own.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = line + "\n";
  // A short write counts as a failure, though part of the line may then be in the file.
  const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
  return close(fd) == 0 && written;
}

}  // namespace corvex::bridge
