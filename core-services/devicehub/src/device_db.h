// The device manager's local database (through libdbstore): one per process, in
// "/corvex/run/voda/" (mapped through the run directory), every call serialised by one mutex.
// The database is a cache of state: its failures are logged and never fail a request.
//
// Rows are written behind the callers by a writer thread, so that no request or cloud job
// waits for the disk: writes to the same row that are still pending merge into one (the later
// value of a column wins), rows are written in the order first queued, and every row pending
// when the writer starts goes into one transaction, stored with one sync (group commit).
// Closing the database writes everything still pending first. A caller that must answer only
// once its row is on disk waits with device_db_flush(). A process killed outright loses only
// rows nobody waited for, which the next registration or log-in writes again.
#ifndef DEVICEHUB_DEVICE_DB_H
#define DEVICEHUB_DEVICE_DB_H

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace voda {

constexpr const char* kDevInfoTable = "REGISTER_RECIPIENT_DEV_INFO";
constexpr const char* kDevProfileTable = "REGISTER_RECIPIENT_DEV_PROFILE";

// One value of a row: column name, integer (true) or text, value as text.
struct DbItem {
  std::string name;
  bool integer = false;
  std::string value;
};

// Opens the database; a second open while one is open does nothing. 0 or -1.
int device_db_open();
void device_db_close();
bool device_db_is_open();

// Creates the device-information table when absent. 0 or the library's code.
int device_db_create_info_table();
// Creates the product-profile table when absent.
int device_db_create_profile_table();

// When a queued row is committed.
enum class DbWrite {
  kNow,    // the writer starts a commit at once
  kLater,  // with the next commit, or kLaterMs after it was queued when none comes sooner
};
constexpr int kLaterMs = 1000;

// Queues one row for writing: add, or when that fails update the row of the key item (the
// first item). The writer logs "Failed to insert and update database table %s.\n" when both
// fail. 0, or -1 for a row without items or with no database open. `batch`, when given,
// receives the number of the commit the row goes with, for device_db_wait.
int device_db_write_row(const char* table, const std::vector<DbItem>& items,
                        DbWrite when = DbWrite::kNow, uint64_t* batch = nullptr);

// Waits until commit number `batch` has ended, starting it at once when it waits for rows
// queued for later; rows queued by others meanwhile go with the next one.
void device_db_wait(uint64_t batch);

// Waits until every queued row has been committed (rows queued for later go at once).
void device_db_flush();

// Hands every row of `table` (the given columns) to `row` as column name -> value; null
// values are left out; queued writes are written first. `row` runs with the database mutex
// held and must not call back into this unit. 0 or the library's code.
int device_db_select(const char* table, const std::vector<std::string>& columns,
                     const std::function<void(const std::map<std::string, std::string>&)>& row);

}  // namespace voda

#endif
