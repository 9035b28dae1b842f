/*
 * Runs one cfgctl command: the argument words pick a get, set or list branch, which makes one call
 * to the configuration service over the given bus connection and turns its return code into text
 * and an exit status. Values go to `out` and complaints to `err`, so a script can capture the
 * values alone. A failed call ends in fail(), which yields 1; words that match no branch fall
 * through to the usage text and 2.
 */
#include "cfgctl.h"

#include <rapidjson/document.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "config_manager_client.h"
#include "corvex/codes.h"
#include "corvex/json_parse.h"

namespace configmanager {

namespace {

const int kTimeoutMs = 5000;

const char* meaning(int code) {
  switch (code) {
    case CORVEX_ERR_INVALID_PARAM:
      return "invalid argument";
    case CORVEX_ERR_BUS_CALL:
      return "the configuration service cannot be reached";
    case 100101:  // the configuration service's "no such key"
      return "no such key";
    case CORVEX_ERR_INTERNAL:
      return "the configuration service failed";
    default:
      return "refused";
  }
}

// Returns 1 so that a branch can report and leave in one statement. The number is printed too,
// because meaning() folds several codes into "refused".
int fail(std::ostream& err, const std::string& what, int code) {
  err << "cfgctl: " << what << ": " << meaning(code) << " (" << code << ")\n";
  return 1;
}

}  // namespace

void cfgctl_usage(std::ostream& err) {
  err << "usage: cfgctl get KEY\n"
         "       cfgctl set KEY VALUE\n"
         "       cfgctl set --stdin KEY\n"
         "       cfgctl list [PATTERN]\n";
}

int cfgctl_run(DBusConnection* conn, const std::vector<std::string>& args, std::istream& in,
               std::ostream& out, std::ostream& err) {
  // Without arguments the command is empty, matches no branch and ends in the usage text.
  const std::string cmd = args.empty() ? "" : args[0];
  if (cmd == "get" && args.size() == 2) {
    char* value = nullptr;
    int rc = get_config(conn, args[1].c_str(), &value, kTimeoutMs);
    if (rc != 0) return fail(err, "get " + args[1], rc);
    out << value << "\n";
    // The text belongs to this caller and came from C-style allocation, hence free() and not
    // delete.
    free(value);
    return 0;
  }
  // Must stand before the plain set: `set --stdin KEY` also has three words and would otherwise
  // store "KEY" under the key "--stdin".
  if (cmd == "set" && args.size() == 3 && args[1] == "--stdin") {
    std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // At most one line feed goes, then one carriage return: "abc\r\n" becomes "abc", while
    // "abc\n\n" keeps a line feed.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (!value.empty() && value.back() == '\r') value.pop_back();
    if (value.empty()) {
      err << "cfgctl: set " << args[2] << ": no value on standard input\n";
      return 2;
    }
    int rc = set_config(conn, args[2].c_str(), value.c_str(), kTimeoutMs);
    return rc == 0 ? 0 : fail(err, "set " + args[2], rc);
  }
  if (cmd == "set" && args.size() == 3) {
    int rc = set_config(conn, args[1].c_str(), args[2].c_str(), kTimeoutMs);
    return rc == 0 ? 0 : fail(err, "set " + args[1], rc);
  }
  if (cmd == "list" && args.size() <= 2) {
    const std::string pattern = args.size() == 2 ? args[1] : ".*";
    char* result = nullptr;
    int rc = get_config_batch(conn, pattern.c_str(), &result, kTimeoutMs);
    if (rc != 0) return fail(err, "list " + pattern, rc);
    rapidjson::Document doc;
    // The outcome is kept in a flag so that the text is freed whether or not it parsed.
    const bool parsed = corvex::json::parse(doc, result, strlen(result));
    free(result);
    if (!parsed || !doc.IsArray()) return fail(err, "list " + pattern, CORVEX_ERR_INTERNAL);
    for (const auto& e : doc.GetArray()) {
      // RapidJSON's GetString() asserts on a non-string, so the types are tested first. An entry
      // of another shape is skipped and the exit status stays 0.
      if (!e.IsObject() || !e.HasMember("key") || !e["key"].IsString() || !e.HasMember("value") ||
          !e["value"].IsString()) {
        continue;
      }
      out << e["key"].GetString() << " = " << e["value"].GetString() << "\n";
    }
    return 0;
  }
  cfgctl_usage(err);
  return 2;
}

}  // namespace configmanager
