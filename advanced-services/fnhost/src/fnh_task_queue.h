// The per-function task queues: the invocations queued for each function slot (its
// task-queue block in the status region holds the lock, the last invocation id, the counters
// and the waiting GET-TASK), their hand-over to the runtime and their time-outs.
#ifndef FNHOST_FNH_TASK_QUEUE_H
#define FNHOST_FNH_TASK_QUEUE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "fnh_state.h"
#include "fnh_ws_codec.h"

// Seconds a task may wait in a queue before a runtime takes it.
#define FNH_TASK_WAIT_TIMEOUT_S 120

// A runtime's GET-TASK on `conn`: the first queued task of slot `index` is sent to it, or the
// request is recorded as the slot's pending GET-TASK when none is queued.
void fnh_queue_get_task(int index, const ws_req& req, void* conn);

// A runtime's task result (`req.invocation_id`, type success or error): the sent task gets its
// finished time, the slot its round trip and the task state 3 or 4. False (logged) when no
// sent task has that id. `hash_id` receives the id of the request waiting for the result, 0
// when none waits.
bool fnh_queue_take_result(int index, const ws_req& req, uint32_t* hash_id);
// The result was handed on: the task ends as done (6) or failed (7).
void fnh_queue_finish_result(int index, uint64_t invocation_id);

// Appends a task to slot `index`: body, invoker context (NULL: none) and the hash id of the
// request waiting for its result (0: none). Counts the invocation in the function's job record
// and sends the task at once to a pending GET-TASK. Returns the invocation id or -1;
// `start_on_demand` tells whether the task waits for an OnDemand process that is not running.
// Takes the table lock and then the queue lock.
int64_t fnh_queue_append(int index, const std::string& body, const std::string* context,
                         uint32_t hash_id, bool* start_on_demand);
// The slot's process was killed: every task sent to it is dropped (counted as not handled) and
// the hash ids of the requests that wait for their results are returned, for the caller to
// fail. Queued tasks stay for the next process. Takes the queue lock.
std::vector<uint32_t> fnh_queue_drop_sent(int index);
// Removes the task `invocation_id` from slot `index`'s queue.
void fnh_queue_remove(int index, uint64_t invocation_id);

// The queue lock of slot `index` (the semaphore of its task-queue block), for the readers of
// the block's counters outside this file. The table lock, when needed too, is taken first.
FnhSemMutex& fnh_queue_mutex(int index);

// Frees every task of the slot and zeroes its counters and waiting GET-TASK.
void fnh_task_queue_reset(int index);
// Forgets the slot's waiting GET-TASK (its runtime is gone).
void fnh_clear_pending_get_task(int index);

// One time-out scan of slot `index` at monotonic `now_us`: drops tasks that waited too long or
// whose connection is gone, folds finished ones into the record's counters and frees them. The
// caller holds the table lock and the slot is deployed. True when a sent task ran past the
// function's time-out: the caller then kills the process.
bool fnh_queue_scan(int index, int64_t now_us) REQUIRES(g_fnh.region->table_mu);

#endif
