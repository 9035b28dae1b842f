/*
 * Keeps a task list for each function slot and matches tasks with runtimes that ask for work. An
 * appended task goes straight to a waiting GET-TASK if there is one; otherwise it stays queued
 * until a runtime asks. A result arrives in two steps, first claimed by take, then settled by
 * finish, and the periodic scan counts and erases tasks that have ended. Task bodies and
 * connections live in this process, while counters, the pending flag and the lock sit in the
 * shared region, so both sides are changed under the slot's queue lock.
 */
#include "fnh_task_queue.h"

#include <cjson/cJSON.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <array>
#include <list>
#include <utility>

#include "fnh_state.h"
#include "fnh_table.h"
#include "slog_macros.h"

namespace {

// Values are ordered: everything from TASK_TIMEOUT up is final, and the scan erases by that
// comparison. A usual life is QUEUED, SENT, RESULT, DONE; RESULT and RESULT_ERROR stay in the list
// until fnh_queue_finish_result settles them.
enum task_state {
  TASK_QUEUED = 0,
  TASK_SENT = 1,
  TASK_RESULT = 3,
  TASK_RESULT_ERROR = 4,
  TASK_TIMEOUT = 5,
  TASK_DONE = 6,
  TASK_FAILED = 7,
  TASK_DROPPED = 8,
};

struct task_node {
  std::string body;
  bool has_context = false;
  std::string context;
  void* conn = nullptr;
  uint64_t invocation_id = 0;
  uint32_t hash_id = 0;
  int64_t arrival_us = 0, sent_us = 0, finished_us = 0;
  int state = TASK_QUEUED;
};

// A runtime's GET-TASK that found the queue empty.
struct pending_get {
  std::string tag;
  void* conn = nullptr;
};

fc_record_t* fc_at(int i) { return &g_fnh.region->shm->fc_table[i]; }

// The mutex receives this function and a slot index instead of a semaphore address, because the
// address depends on g_fnh.region.
fnh_sem_t* queue_sem(unsigned i) { return &fc_at(int(i))->task_queue.lock; }

// One slot's tasks and waiting GET-TASK, under the slot's queue lock in the status region.
struct SlotQueue {
  explicit SlotQueue(unsigned i) : mu(queue_sem, i) {}
  FnhSemMutex mu;
  std::list<task_node> tasks GUARDED_BY(mu);
  // Meaningful only while get_task_pending in the shared record is 1; the two are set and cleared
  // together.
  pending_get pending GUARDED_BY(mu);
};

template <size_t... I>
std::array<SlotQueue, sizeof...(I)> make_slots(std::index_sequence<I...>) {
  return {{SlotQueue(unsigned(I))...}};
}

std::array<SlotQueue, FNH_TABLE_SIZE> g_slots =
    make_slots(std::make_index_sequence<FNH_TABLE_SIZE>());

void now_tv(fnh_timeval32_t* tv) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  tv->tv_sec = int32_t(now.tv_sec);
  tv->tv_usec = int32_t(now.tv_usec);
}

// Sends queued `node` to the runtime that asked with (tag, conn). Called with the queue lock.
void send_task_node(task_node& node, const std::string& tag, void* conn) {
  cJSON* headers = cJSON_CreateObject();
  char id[32];
  snprintf(id, sizeof id, "%" PRIu64, node.invocation_id);
  cJSON_AddStringToObject(headers, "X-Fc-Invocation-Id", id);
  // The context header is present either way: JSON null means no context was given, which keeps it
  // distinct from an empty string.
  if (node.has_context)
    cJSON_AddStringToObject(headers, "X-Fc-Invoker-Context", node.context.c_str());
  else
    cJSON_AddNullToObject(headers, "X-Fc-Invoker-Context");
  std::string text = fnh_build_response(tag, 200, headers, &node.body);
  // The scan later compares this connection with the slot's current one to notice tasks sent to a
  // runtime that has since been replaced.
  node.conn = conn;
  node.sent_us = fnh_mono_us();
  node.state = TASK_SENT;
  SLOG_DEBUG("[Task-invocationID=%" PRIu64 "][Accept-Wait Time=%ld us].\n", node.invocation_id,
             long(node.sent_us - node.arrival_us));
  SLOG_DEBUG("[TASK to Runtime]:%s\n", text.c_str());
  if (!conn) {
    SLOG_ERROR("ws_req connection is NULL. Send task [invocation id:%" PRIu64 "] failed.\n",
               node.invocation_id);
  } else if (fnh_ws_queue_text(conn, text) != 0) {
    SLOG_ERROR("WebSocket send:[%s] failed. Delete this task.\n", text.c_str());
  } else {
    SLOG_DEBUG("Send task [invocation id:%" PRIu64 "] success.\n", node.invocation_id);
    return;
  }
  // finished_us is still 0 here, so the scan counts the task as answered and as an error but
  // leaves it out of the processing average.
  node.state = TASK_FAILED;
  SLOG_ERROR("[Task-invocationID=%" PRIu64 "][Send failed].\n", node.invocation_id);
}

}  // namespace

// Tasks are appended at the back, so the first queued one found is the oldest. With none queued,
// the request is remembered for fnh_queue_append to answer; a later request overwrites an earlier
// one, so a slot holds at most one. The index must already be within the table.
void fnh_queue_get_task(int index, const ws_req& req, void* conn) {
  fc_record_t* fc = fc_at(index);
  SlotQueue& q = g_slots[index];
  FnhSemLock lock(q.mu);
  for (task_node& node : q.tasks) {
    if (node.state == TASK_QUEUED) {
      send_task_node(node, req.tag, conn);
      return;
    }
  }
  q.pending.tag = req.tag;
  q.pending.conn = conn;
  // The shared copy is cut to the field's size; replies use the full tag kept in q.pending.
  snprintf(fc->task_queue.get_task_request, sizeof fc->task_queue.get_task_request, "%s",
           req.tag.c_str());
  fc->task_queue.get_task_pending = 1;
  SLOG_DEBUG("[FC:%s] No new event for me! Record the pending GET-TASK request.",
             fc->function_name);
}

bool fnh_queue_take_result(int index, const ws_req& req, uint32_t* hash_id) {
  fc_record_t* fc = fc_at(index);
  {
    SlotQueue& q = g_slots[index];
    FnhSemLock lock(q.mu);
    for (task_node& node : q.tasks) {
      // Only a SENT task matches, so a second result for the same id, or one for a task already
      // dropped, returns false and leaves hash_id untouched.
      if (node.invocation_id != req.invocation_id || node.state != TASK_SENT) continue;
      node.finished_us = fnh_mono_us();
      fc->last_rtt_us = int32_t(node.finished_us - node.sent_us);
      SLOG_DEBUG("[Task-invocationID=%" PRIu64 "][Round-Trip Time=%ld us].\n", node.invocation_id,
                 long(node.finished_us - node.sent_us));
      node.state = req.type == FC_WS_TASK_HANDLE_SUCCESS ? TASK_RESULT : TASK_RESULT_ERROR;
      *hash_id = node.hash_id;
      return true;
    }
  }
  SLOG_ERROR("[FC:%s] Find task by [invocation id:%" PRIu64 "] failed!\n", fc->function_name,
             req.invocation_id);
  return false;
}

// Second half of result handling, after fnh_queue_take_result. Moving to DONE or FAILED is what
// lets the scan count and erase the task; in other states the task is left as it is.
void fnh_queue_finish_result(int index, uint64_t invocation_id) {
  SlotQueue& q = g_slots[index];
  FnhSemLock lock(q.mu);
  for (task_node& node : q.tasks) {
    if (node.invocation_id != invocation_id) continue;
    if (node.state == TASK_RESULT) node.state = TASK_DONE;
    if (node.state == TASK_RESULT_ERROR) node.state = TASK_FAILED;
    break;
  }
}

int64_t fnh_queue_append(int index, const std::string& body, const std::string* context,
                         uint32_t hash_id, bool* start_on_demand) {
  *start_on_demand = false;
  if (index < 0 || index >= FNH_TABLE_SIZE) return -1;
  fc_record_t* fc = fc_at(index);
  task_node node;
  // Copying the strings before taking any lock means a failed allocation returns -1 with no id
  // used and no counter changed.
  try {
    node.body = body;
    if (context) {
      node.has_context = true;
      node.context = *context;
    }
  } catch (...) {
    SLOG_ERROR("malloc task_node error!\n");
    return -1;
  }
  node.hash_id = hash_id;
  // The job record's count and the record's run state are the table's; the queue is the
  // slot's own.
  FnhTableLock table(g_fnh.region);
  // The table lock is taken before the queue lock; code needing both must keep this order to avoid
  // deadlock.
  SlotQueue& q = g_slots[index];
  FnhSemLock lock(q.mu);
  uint64_t id = ++fc->task_queue.last_invoke_id;
  node.invocation_id = id;
  int job = __atomic_load_n(&fc->job_index, __ATOMIC_RELAXED);
  // An out-of-range saved index falls back to a search by function id. If that gives a negative
  // index too, the task is still queued, just not counted on a job.
  if (job < 0 || job >= FNH_TABLE_SIZE) {
    SLOG_DEBUG("Raw save id is not recorded.");
    job = find_job_by_function_id(g_fnh.region, fc->function_id);
  }
  if (job >= 0) g_fnh.region->shm->job_table[job].invoke_total++;
  now_tv(&fc->last_invoke);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  fc->last_invoke_mono.tv_sec = int32_t(ts.tv_sec);
  fc->last_invoke_mono.tv_nsec = int32_t(ts.tv_nsec);
  node.arrival_us = fnh_mono_us();
  q.tasks.push_back(std::move(node));
  SLOG_DEBUG("[FC:%s][Task-invocationID=%" PRIu64 "] New task arrival.\n", fc->function_name, id);
  if (fc->task_queue.get_task_pending == 1) {
    SLOG_DEBUG("[FC:%s][Task-invocationID=%" PRIu64 "] Send task to the pending GET-TASK request.",
               fc->function_name, id);
    // One GET-TASK receives one task, so the flag is cleared before sending. The id is returned
    // even if the send fails, since the task was accepted and is now marked FAILED.
    fc->task_queue.get_task_pending = 0;
    send_task_node(q.tasks.back(), q.pending.tag, q.pending.conn);
    q.pending = pending_get();
    return int64_t(id);
  }
  *start_on_demand = fc->process_running != 1 && strcmp(fc->run_mode, "OnDemand") == 0;
  return int64_t(id);
}

// Marks the tasks in a runtime's hands as dropped and returns their nonzero hash ids. Queued tasks
// are kept for a later runtime, and the dropped nodes remain listed until the next scan erases
// them.
std::vector<uint32_t> fnh_queue_drop_sent(int index) {
  std::vector<uint32_t> waiting;
  if (index < 0 || index >= FNH_TABLE_SIZE) return waiting;
  fc_record_t* fc = fc_at(index);
  SlotQueue& q = g_slots[index];
  FnhSemLock lock(q.mu);
  for (task_node& node : q.tasks) {
    if (node.state != TASK_SENT) continue;
    node.state = TASK_DROPPED;
    fc->task_not_handled++;
    if (node.hash_id) waiting.push_back(node.hash_id);
  }
  return waiting;
}

// Erases at once in whatever state the task is, without touching the counters; an unknown id does
// nothing.
void fnh_queue_remove(int index, uint64_t invocation_id) {
  SlotQueue& q = g_slots[index];
  FnhSemLock lock(q.mu);
  for (auto it = q.tasks.begin(); it != q.tasks.end(); ++it) {
    if (it->invocation_id == invocation_id) {
      q.tasks.erase(it);
      return;
    }
  }
}

// Empties the slot on both sides. Ids restart as well, so the next appended task gets 1.
void fnh_task_queue_reset(int index) {
  if (index < 0 || index >= FNH_TABLE_SIZE) return;
  SlotQueue& q = g_slots[index];
  FnhSemLock lock(q.mu);
  q.tasks.clear();
  q.pending = pending_get();
  fnh_task_queue_t* block = &fc_at(index)->task_queue;
  block->last_invoke_id = 0;
  block->scan_count = 0;
  block->get_task_pending = 0;
  memset(block->get_task_request, 0, sizeof block->get_task_request);
}

void fnh_clear_pending_get_task(int index) {
  if (index < 0 || index >= FNH_TABLE_SIZE) return;
  SlotQueue& q = g_slots[index];
  FnhSemLock lock(q.mu);
  fc_record_t* fc = fc_at(index);
  if (fc->task_queue.get_task_pending)
    SLOG_DEBUG("[FC:%s][Process Exit] Clean the pending GET-TASK request.", fc->function_name);
  fc->task_queue.get_task_pending = 0;
  memset(fc->task_queue.get_task_request, 0, sizeof fc->task_queue.get_task_request);
  // Without this and the cleared flag, the next append would send its task to the exited process's
  // connection.
  q.pending = pending_get();
}

// Ages, counts and erases one slot's tasks. Returns true if a task on the current connection
// outran the function's timeout; now must come from the same clock as fnh_mono_us.
bool fnh_queue_scan(int i, int64_t now) {
  fc_record_t* fc = fc_at(i);
  bool kill = false;
  {
    SlotQueue& q = g_slots[i];
    FnhSemLock lock(q.mu);
    fc->task_queue.scan_count = 0;
    void* runtime_conn = fnh_fc_get_conn(g_fnh.region, i);
    for (auto it = q.tasks.begin(); it != q.tasks.end();) {
      task_node& t = *it;
      fc->task_queue.scan_count++;
      if (t.state == TASK_SENT) {
        fc->avg_wait_us = fnh_fold_us(fc->avg_wait_us, t.sent_us - t.arrival_us);
        // Division drops the fraction: with a timeout of 30, a wait of 30.9 s gives 30 and passes,
        // and the task times out once 31 full seconds have gone by.
        int64_t waited_s = (now - t.sent_us) / 1000000;
        if (t.conn == runtime_conn && runtime_conn) {
          if (waited_s > int64_t(fc->timeout)) {
            SLOG_ERROR("[TIMEOUT][FC:%s][invocation id:%" PRIu64
                       "] Task handle timeout(%d>%d seconds).\n",
                       fc->function_name, t.invocation_id, int(waited_s), int(fc->timeout));
            t.state = TASK_TIMEOUT;
            fc->task_not_handled++;
            kill = true;
          }
        } else {
          SLOG_ERROR("[FC:%s] [invocation id:%" PRIu64
                     "] Task connection is not availible(!= %p).\n",
                     fc->function_name, t.invocation_id, runtime_conn);
          t.state = TASK_DROPPED;
          fc->task_not_handled++;
        }
      } else if (t.state == TASK_QUEUED &&
                 now - t.arrival_us > int64_t(FNH_TASK_WAIT_TIMEOUT_S) * 1000000) {
        SLOG_ERROR("[TIMEOUT][FC:%s] [invocation id:%" PRIu64 "] Task wait timeout(>%d seconds).\n",
                   fc->function_name, t.invocation_id, FNH_TASK_WAIT_TIMEOUT_S);
        t.state = TASK_DROPPED;
        fc->avg_wait_us = fnh_fold_us(fc->avg_wait_us, now - t.arrival_us);
        fc->task_not_handled++;
      } else if (t.state == TASK_DONE || t.state == TASK_FAILED) {
        if (t.finished_us)
          fc->avg_process_us = fnh_fold_us(fc->avg_process_us, t.finished_us - t.sent_us);
        fc->task_answered++;
        if (t.state == TASK_FAILED) fc->task_error++;
      }
      // Tasks marked TIMEOUT or DROPPED earlier in this same pass are erased here too. erase
      // returns the next node, so the loop advances only when nothing was removed.
      if (t.state >= TASK_TIMEOUT)
        it = q.tasks.erase(it);
      else
        ++it;
    }
  }
  return kill;
}

// Hands out the same mutex the functions above lock, so a caller holding it keeps them away from
// this slot's tasks and pending request.
FnhSemMutex& fnh_queue_mutex(int index) { return g_slots[index].mu; }
