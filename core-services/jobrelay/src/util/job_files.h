// Job directories under "/corvex/run/downloaded-job" (the run directory replaces
// "/corvex/run"): "<root>/<executor in lower case>/<id>".
#ifndef JOBRELAY_UTIL_JOB_FILES_H
#define JOBRELAY_UTIL_JOB_FILES_H

#include <string>

namespace jobrelay {

// "/corvex/run/downloaded-job" under the run directory.
std::string downloadedJobRoot();
std::string toLower(const std::string& s);
// The job directory path of (executor, id), not created.
std::string jobDir(const std::string& executor, const std::string& id);
// Creates the job directory and its ancestors (at most 3 attempts); its path, or "" on
// failure. An id or executor that is empty, ".", ".." or holds "/" is refused: the cloud
// names them and they must not reach outside the root.
std::string generateDir(const std::string& executor, const std::string& id);
// Creates `path` and every missing ancestor with mode 0755; 0 on success.
int mkDir(const std::string& path);
// Removes a directory tree without following links; 0 on success.
int rmDir(const std::string& path);
// rmDir with at most 3 attempts, logging each failure; 0 on success.
int rmDirRetry(const std::string& path);
// Whole content of a file; false when it cannot be read.
bool readFile(const std::string& path, std::string& out);
// Writes `text` to a temporary file beside `path` and renames it into place.
bool writeFileAtomic(const std::string& path, const std::string& text);

}  // namespace jobrelay

#endif
