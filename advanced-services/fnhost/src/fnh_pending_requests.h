// The requests that wait for an answer from elsewhere (another function, a device, the cloud
// bridge, the execution engine): 64 buckets of ws_req by hash id, each under its own lock in
// the status region, and their time-out scan.
#ifndef FNHOST_FNH_PENDING_REQUESTS_H
#define FNHOST_FNH_PENDING_REQUESTS_H

#include <stdint.h>

#include <string>

#include "fnh_ws_codec.h"

// Jenkins one-at-a-time hash of the decimal text of `hash_id`, modulo 64.
unsigned fnh_bucket_of(uint32_t hash_id);

// Stores a copy of `req` (state 1) in its bucket. 0 or -1.
int ws_req_store(const ws_req& req);
// Finds the waiting request `hash_id` and runs its result callback under the bucket lock.
// False when it is gone.
bool ws_req_complete(uint32_t hash_id, const ws_req* result, const std::string* reply);
// The answer to the waiting request `hash_id` will never come: its time-out callback answers
// its caller now and the entry ends as timed out. False when it is gone.
bool ws_req_fail(uint32_t hash_id);
// Frees every waiting request; a bus caller still waiting gets its time-out answer.
void fnh_ws_buckets_clear();

// One time-out scan of the buckets: answers the requests that waited too long, folds the
// answered ones into their function's counters and frees both.
void fnh_pending_scan();

#endif
