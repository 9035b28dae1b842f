#include "state_file.h"

#include <stdio.h>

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
  return fclose(f) == 0 && written && rename(aside.c_str(), path.c_str()) == 0;
}

}  // namespace corvex::bridge
