/*
 * Keeps device rows in a local database behind a write-behind queue. device_db_write_row puts a
 * row into g_writer or merges it with a pending one, and writer_loop takes the whole queue as one
 * numbered batch and stores it through write_batch. Two locks split the work: g_writer.mu guards
 * the queue and the batch counters, g_db_mutex guards the library calls. The writer never holds
 * both, so callers can queue rows while a commit runs. device_db_open must come before any write,
 * and device_db_close drains the queue before it destroys the handle.
 */
#include "device_db.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "corvex/settings.h"
#include "corvex/thread_annotations.h"
#include "dbstore.h"
#include "slog_macros.h"

namespace voda {

namespace {

// Innermost lock: serialises every libdbstore call.
corvex::Mutex g_db_mutex;
// Non-null means the database is open. It is handed back only to db_destroy; the other library
// calls take no handle.
void* g_db_handle GUARDED_BY(g_db_mutex) = nullptr;

const db_column_t kInfoColumns[] = {
    {"ProductKeyLocalId", DB_TYPE_TEXT, 64, 0x101, 0},
    {"activation_state", DB_TYPE_INTEGER, 1, 0, 0},
    {"last_seen_epoch", DB_TYPE_TEXT, 32, 0, 0},
    {"profile_hash", DB_TYPE_TEXT, 64, 0, 0},
    {"driver_name", DB_TYPE_TEXT, 64, 0, 0},
    {"is_local", DB_TYPE_INTEGER, 1, 0, 0},
};
const db_column_t kProfileColumns[] = {
    {"profile_hash", DB_TYPE_TEXT, 64, 0x101, 0},
    {"profile_content", DB_TYPE_TEXT, 20480, 0, 0},
};

using RowFn = std::function<void(const std::map<std::string, std::string>&)>;

// Adapts the library's C callback: `ctx` is the address of the RowFn given to device_db_select,
// which outlives the call.
int row_callback(void* ctx, int count, char** values, char** names) {
  std::map<std::string, std::string> row;
  for (int i = 0; i < count; ++i)
    if (values[i] && names[i]) row[names[i]] = values[i];
  (*static_cast<const RowFn*>(ctx))(row);
  return 0;
}

struct PendingRow {
  std::string table;
  std::vector<DbItem> items;  // the key item first
};

// The write-behind queue and its writer thread.
struct Writer {
  corvex::Mutex mu;
  // Waits on mu itself, so that the analysis sees the mutex the queue is read under.
  std::condition_variable_any cv;
  std::list<PendingRow> queue GUARDED_BY(mu);
  // table + key
  std::unordered_map<std::string, std::list<PendingRow>::iterator> byKey GUARDED_BY(mu);
  // A queued row wants a commit at once (DbWrite::kNow, or a caller waits in flush).
  bool due GUARDED_BY(mu) = false;
  // When the oldest row queued for later is due; meaningful while the queue is not empty.
  std::chrono::steady_clock::time_point laterDue GUARDED_BY(mu);
  // Asks the writer to end, but only once the queue is empty.
  bool stop GUARDED_BY(mu) = false;
  // Batches taken from the queue, and those committed (or failed).
  uint64_t started GUARDED_BY(mu) = 0;
  // There is one writer, so this trails `started` by at most one: equal when it is idle, one less
  // while a batch is being written.
  uint64_t finished GUARDED_BY(mu) = 0;
  std::thread thread;
};
Writer g_writer;

// Tries to add the row first and falls back to an update, where the first item selects the row and
// the rest are the new values: 3 items give an update of 2. The raw items point into the strings
// of `r`, which must stay unchanged until both calls are done.
bool write_row(const PendingRow& r) REQUIRES(g_db_mutex) {
  std::vector<db_item_t> raw;
  raw.reserve(r.items.size());
  for (const DbItem& i : r.items)
    raw.push_back(
        db_item_t{i.name.c_str(), i.integer ? DB_TYPE_INTEGER : DB_TYPE_TEXT, i.value.c_str()});
  if (db_add_item(r.table.c_str(), raw.data(), int(raw.size())) == DB_OK) return true;
  return db_update_item(r.table.c_str(), &raw[0], raw.data() + 1, int(raw.size()) - 1) == DB_OK;
}

// Writes `rows` in one transaction; each row on its own when none can be opened.
void write_batch(const std::list<PendingRow>& rows) {
  corvex::MutexLock<corvex::Mutex> lk(g_db_mutex);
  const bool grouped = db_begin() == DB_OK;
  std::vector<const PendingRow*> failed;
  for (const PendingRow& r : rows)
    if (!write_row(r)) failed.push_back(&r);
  // A failed commit counts for every row of the batch. The list is cleared first, so that a row
  // that had already failed is not logged twice.
  if (grouped && db_commit() != DB_OK) {
    failed.clear();
    for (const PendingRow& r : rows) failed.push_back(&r);
  }
  for (const PendingRow* r : failed)
    SLOG_ERROR("Failed to insert and update database table %s.\n", r->table.c_str());
}

void writer_loop() {
  g_writer.mu.lock();
  for (;;) {
    while (!g_writer.stop && !g_writer.due) {
      if (g_writer.queue.empty())
        g_writer.cv.wait(g_writer.mu);
      else if (g_writer.cv.wait_until(g_writer.mu, g_writer.laterDue) == std::cv_status::timeout)
        break;
    }
    if (g_writer.queue.empty()) {
      // Stop is honoured only with an empty queue; with rows still pending the loop writes them
      // and then comes back here.
      if (g_writer.stop) break;
      // Without this reset a `due` flag on an empty queue would keep the loop spinning instead of
      // waiting.
      g_writer.due = false;
      continue;
    }
    std::list<PendingRow> batch;
    batch.swap(g_writer.queue);
    // After the swap these iterators point into `batch`, which is read without the lock. Clearing
    // them makes the next write to the same row start a new entry instead of changing one that is
    // being written.
    g_writer.byKey.clear();
    g_writer.due = false;
    // Counted under the same lock as the swap, so the number given out by device_db_write_row
    // fits: with `started` at 4 a queued row is told 5, and this step makes it 5 as the row leaves
    // the queue.
    ++g_writer.started;
    g_writer.mu.unlock();
    write_batch(batch);
    g_writer.mu.lock();
    // Counts failed batches too, so a finished wait means the attempt is over, not that the row
    // was stored.
    ++g_writer.finished;
    g_writer.cv.notify_all();
  }
  g_writer.mu.unlock();
}

// Both lists start with the same key item, so index 0 is skipped. Merging {key,
// activation_state=1, driver_name=x} into {key, activation_state=0} gives {key,
// activation_state=1, driver_name=x}.
void merge(std::vector<DbItem>& into, const std::vector<DbItem>& from) {
  for (size_t i = 1; i < from.size(); ++i) {
    bool found = false;
    for (size_t j = 1; j < into.size(); ++j) {
      if (into[j].name == from[i].name) {
        into[j] = from[i];
        found = true;
        break;
      }
    }
    if (!found) into.push_back(from[i]);
  }
}

}  // namespace

int device_db_open() {
  corvex::MutexLock<corvex::Mutex> lk(g_db_mutex);
  if (g_db_handle) return 0;
  const std::string dir = corvex::run_path("/corvex/run/voda/");
  if (dir.size() >= PATH_MAX) return -1;
  if (corvex::make_dirs(dir, 0700) != 0 && errno != EEXIST) return -1;
  // The path has to be set before db_init, which is given no directory of its own.
  if (db_set_sqlite_path(dir.c_str()) != DB_OK) return -1;
  g_db_handle = db_init(nullptr, 0, "VODA_OVERALL_V2", 0, 0);
  if (!g_db_handle) return -1;
  {
    // g_writer.mu is taken inside g_db_mutex here, so no code may take g_db_mutex while it holds
    // g_writer.mu.
    corvex::MutexLock<corvex::Mutex> wl(g_writer.mu);
    // A previous close leaves this true; the new thread would then find an empty queue and end at
    // once.
    g_writer.stop = false;
  }
  g_writer.thread = std::thread(writer_loop);
  return 0;
}

void device_db_close() {
  {
    corvex::MutexLock<corvex::Mutex> wl(g_writer.mu);
    g_writer.stop = true;
  }
  g_writer.cv.notify_all();
  // Joined before g_db_mutex is taken: the writer needs that mutex for its last batch, so holding
  // it here would deadlock. The handle is destroyed only after that batch.
  if (g_writer.thread.joinable()) g_writer.thread.join();
  corvex::MutexLock<corvex::Mutex> lk(g_db_mutex);
  if (g_db_handle) db_destroy(g_db_handle);
  g_db_handle = nullptr;
}

bool device_db_is_open() {
  corvex::MutexLock<corvex::Mutex> lk(g_db_mutex);
  return g_db_handle != nullptr;
}

int device_db_create_info_table() {
  corvex::MutexLock<corvex::Mutex> lk(g_db_mutex);
  return db_create_table(kDevInfoTable, kInfoColumns,
                         int(sizeof kInfoColumns / sizeof kInfoColumns[0]));
}

int device_db_create_profile_table() {
  corvex::MutexLock<corvex::Mutex> lk(g_db_mutex);
  return db_create_table(kDevProfileTable, kProfileColumns,
                         int(sizeof kProfileColumns / sizeof kProfileColumns[0]));
}

int device_db_write_row(const char* table, const std::vector<DbItem>& items, DbWrite when,
                        uint64_t* batch) {
  if (items.empty() || !table) return -1;
  corvex::MutexLock<corvex::Mutex> lk(g_writer.mu);
  if (!g_writer.thread.joinable() || g_writer.stop) {
    SLOG_ERROR("Failed to insert and update database table %s.\n", table);
    return -1;
  }
  if (g_writer.queue.empty())
    g_writer.laterDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLaterMs);
  // The newline keeps table and key value apart, so "ab" with "c" and "a" with "bc" give different
  // keys.
  const std::string key = std::string(table) + '\n' + items[0].value;
  auto it = g_writer.byKey.find(key);
  if (it != g_writer.byKey.end()) {
    // The merged row keeps its place in the queue, and the commit number below holds for it as
    // well.
    merge(it->second->items, items);
  } else {
    g_writer.queue.push_back(PendingRow{table, items});
    g_writer.byKey[key] = std::prev(g_writer.queue.end());
  }
  if (when == DbWrite::kNow) {
    // The whole queue goes with this commit, including rows queued with kLater.
    g_writer.due = true;
    g_writer.cv.notify_all();
  }
  // The writer takes the whole queue when it starts a commit.
  if (batch) *batch = g_writer.started + 1;
  return 0;
}

// `batch` must come from device_db_write_row; a number beyond the next commit would wait for
// commits that may not come. When the batch has already started there is nothing to trigger, only
// its end to wait for.
void device_db_wait(uint64_t batch) {
  corvex::MutexLock<corvex::Mutex> lk(g_writer.mu);
  if (g_writer.started < batch) {
    g_writer.due = true;
    g_writer.cv.notify_all();
  }
  while (g_writer.finished < batch) g_writer.cv.wait(g_writer.mu);
}

// With `started` at 5 and `finished` at 4, an empty queue gives target 5, the batch under way, and
// a filled one gives 6. Do not call this with g_db_mutex held: the writer needs it to finish.
void device_db_flush() {
  corvex::MutexLock<corvex::Mutex> lk(g_writer.mu);
  // What is queued now goes with the next batch; a batch under way may hold earlier rows of
  // the caller's.
  const uint64_t target = g_writer.queue.empty() ? g_writer.started : g_writer.started + 1;
  if (!g_writer.queue.empty()) {
    g_writer.due = true;
    g_writer.cv.notify_all();
  }
  while (g_writer.finished < target) g_writer.cv.wait(g_writer.mu);
}

int device_db_select(const char* table, const std::vector<std::string>& columns, const RowFn& row) {
  // Flushed before g_db_mutex is taken, since the writer could not commit while this thread held
  // it.
  device_db_flush();
  std::vector<const char*> names;
  for (const std::string& c : columns) names.push_back(c.c_str());
  corvex::MutexLock<corvex::Mutex> lk(g_db_mutex);
  return db_select_table(table, names.data(), int(names.size()), row_callback,
                         const_cast<RowFn*>(&row));
}

}  // namespace voda
