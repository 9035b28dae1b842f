// What the stand-in keeps across its own restarts (the scheduler's jobs, the subscriptions):
// one JSON document per file, replaced whole.
#ifndef CLOUD_BRIDGE_STATE_FILE_H
#define CLOUD_BRIDGE_STATE_FILE_H

#include <rapidjson/document.h>

#include <string>

namespace corvex::bridge {

// Reads the document stored at `path` into `doc`. False when there is none, or it cannot be
// read or parsed (the caller then starts empty).
bool load_state(const std::string& path, rapidjson::Document& doc);
// Replaces the file at `path` by `text`: written beside it, then renamed over it, so that a
// kill in between leaves the old document or the new one, never a part. False on failure.
bool store_state(const std::string& path, const std::string& text);
// Appends `line` and a newline to the file at `path` in one write (serialised JSON holds no
// newline). False on failure.
bool append_state_line(const std::string& path, const std::string& line);

}  // namespace corvex::bridge

#endif
