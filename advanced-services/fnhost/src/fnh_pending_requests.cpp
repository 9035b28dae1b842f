/*
 * Holds waiting requests in lists of this process, while the locks and scan counts of those lists
 * lie in the status region. ws_req_store adds an entry as waiting, and ws_req_complete or
 * ws_req_fail later runs its callback and changes its state but leaves it in the list.
 * fnh_pending_scan has to run repeatedly, because it detects time-outs, updates the function
 * counters and erases finished entries. A bucket lock is taken before the table lock, never the
 * other way round.
 */
#include "fnh_pending_requests.h"

#include <stdio.h>

#include <array>
#include <list>
#include <utility>

#include "fnh_state.h"
#include "fnh_table.h"
#include "slog_macros.h"

namespace {

// Handed to the mutex as a function rather than an address, because g_buckets is constructed
// before fnh_init opens the region.
fnh_sem_t* bucket_sem(unsigned b) { return &g_fnh.region->shm->ws_buckets[b].lock; }

// One bucket's waiting requests, under the bucket's lock in the status region.
struct Bucket {
  explicit Bucket(unsigned b) : mu(bucket_sem, b) {}
  FnhSemMutex mu;
  std::list<ws_req> reqs GUARDED_BY(mu);
};

// Expands to Bucket(0), Bucket(1) and so on, so that each element gets the index of its own lock.
template <size_t... I>
std::array<Bucket, sizeof...(I)> make_buckets(std::index_sequence<I...>) {
  return {{Bucket(unsigned(I))...}};
}

std::array<Bucket, FNH_TABLE_SIZE> g_buckets =
    make_buckets(std::make_index_sequence<FNH_TABLE_SIZE>());

// Called with a bucket lock held. This nesting is why fnh_mem_check lets go of the table lock
// before it calls ws_req_fail.
int find_by_token_locked(const char* token) {
  FnhTableLock lock(g_fnh.region);
  return find_fc_by_token(g_fnh.region, token);
}

}  // namespace

// Unsigned wrap-around is part of the hash. For id 0 the text is the single byte 48: the loop
// leaves 49968 and the last three steps end in bucket 43.
unsigned fnh_bucket_of(uint32_t hash_id) {
  char text[16];
  int n = snprintf(text, sizeof text, "%u", hash_id);
  uint32_t h = 0;
  for (int i = 0; i < n; ++i) {
    h += uint8_t(text[i]);
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h % FNH_TABLE_SIZE;
}

// Duplicate ids are not rejected: an answer goes to the oldest entry still waiting. The state is
// set on the stored copy, so the caller's value does not matter.
int ws_req_store(const ws_req& req) {
  unsigned b = fnh_bucket_of(req.hash_id);
  Bucket& bucket = g_buckets[b];
  FnhSemLock lock(bucket.mu);
  try {
    bucket.reqs.push_back(req);
  } catch (...) {
    SLOG_ERROR("Add websocket request node to list error!");
    return -1;
  }
  bucket.reqs.back().state = WS_REQ_WAITING;
  SLOG_DEBUG("[ADD WS REQ to LIST] Tag=%s, Type=%s.\n", req.tag.c_str(),
             fnh_ws_type_name(req.type));
  return 0;
}

bool ws_req_complete(uint32_t hash_id, const ws_req* result, const std::string* reply) {
  unsigned b = fnh_bucket_of(hash_id);
  Bucket& bucket = g_buckets[b];
  FnhSemLock lock(bucket.mu);
  for (ws_req& w : bucket.reqs) {
    if (w.hash_id != hash_id || w.state != WS_REQ_WAITING) continue;
    w.reply_us = fnh_mono_us();
    if (w.on_result) w.on_result(&w, result, reply);
    // The callback may have set another state, such as WS_REQ_ANSWERED_ERROR, and that one is kept
    // for the scan to count.
    if (w.state == WS_REQ_WAITING) w.state = WS_REQ_ANSWERED;
    return true;
  }
  return false;
}

bool ws_req_fail(uint32_t hash_id) {
  Bucket& bucket = g_buckets[fnh_bucket_of(hash_id)];
  FnhSemLock lock(bucket.mu);
  for (ws_req& w : bucket.reqs) {
    if (w.hash_id != hash_id || w.state != WS_REQ_WAITING) continue;
    if (w.on_timeout) w.on_timeout(&w);
    // The scan erases an entry in this state without adding it to req_not_handled, which it raises
    // only for time-outs it finds itself.
    w.state = WS_REQ_TIMEOUT;
    return true;
  }
  return false;
}

void fnh_ws_buckets_clear() {
  for (unsigned b = 0; b < FNH_TABLE_SIZE; ++b) {
    Bucket& bucket = g_buckets[b];
    FnhSemLock lock(bucket.mu);
    // A bus caller still waiting gets its time-out answer now instead of the bus's own
    // time-out later; runtimes lose their connections with the reset anyway.
    for (ws_req& r : bucket.reqs)
      if (r.state == WS_REQ_WAITING && r.call && r.on_timeout) r.on_timeout(&r);
    bucket.reqs.clear();
  }
}

void fnh_pending_scan() {
  // Read once for the whole scan; a request that arrives later has a negative age and cannot time
  // out in this pass.
  int64_t now = fnh_mono_us();
  for (unsigned b = 0; b < FNH_TABLE_SIZE; ++b) {
    Bucket& bucket = g_buckets[b];
    FnhSemLock lock(bucket.mu);
    fnh_ws_bucket_t* block = &g_fnh.region->shm->ws_buckets[b];
    block->scan_count = 0;
    for (auto it = bucket.reqs.begin(); it != bucket.reqs.end();) {
      ws_req& r = *it;
      block->scan_count++;
      int owner = -1;
      if (!r.engine) {
        owner = find_by_token_locked(r.auth_token.c_str());
        if (owner < 0) {
          SLOG_WARN("WebSocket token=%s has expired. Delete this ws request!\n", "***");
          // A bus caller still waits for this answer: it gets the time-out answer now rather
          // than the bus's own time-out later.
          if (r.state == WS_REQ_WAITING && r.call && r.on_timeout) r.on_timeout(&r);
          it = bucket.reqs.erase(it);
          continue;
        }
      }
      fc_record_t* fc = owner >= 0 ? &g_fnh.region->shm->fc_table[owner] : nullptr;
      uint64_t limit = r.timeout_s ? r.timeout_s : FNH_REQ_DEFAULT_TIMEOUT_S;
      // A limit of 3 seconds means 3000000 microseconds, and a request of exactly that age still
      // waits.
      if (r.state == WS_REQ_WAITING && now - r.arrival_us > int64_t(limit) * 1000000) {
        if (fc)
          SLOG_ERROR("[TIMEOUT][FC:%s] WebSocket request[uuid=%s]handle timeout(>%d seconds).\n",
                     fc->function_name, r.tag.c_str(), int(limit));
        else
          SLOG_ERROR("[TIMEOUT][EA] WebSocket request[uuid=%s]handle timeout(>%d seconds).\n",
                     r.tag.c_str(), int(limit));
        if (r.on_timeout) r.on_timeout(&r);
        r.state = WS_REQ_TIMEOUT;
        if (fc) {
          fc->req_avg_process_us = fnh_fold_us(fc->req_avg_process_us, now - r.arrival_us);
          fc->req_not_handled++;
        }
      } else if (r.state == WS_REQ_ANSWERED || r.state == WS_REQ_ANSWERED_ERROR) {
        if (fc) {
          fc->req_avg_process_us = fnh_fold_us(fc->req_avg_process_us, r.reply_us - r.arrival_us);
          fc->req_answered++;
          if (r.state == WS_REQ_ANSWERED_ERROR) fc->req_error++;
        }
      }
      // Relies on the numeric order of the states: a finished state below WS_REQ_TIMEOUT would
      // stay listed and be counted again by the next scan.
      if (r.state >= WS_REQ_TIMEOUT)
        it = bucket.reqs.erase(it);
      else
        ++it;
    }
  }
}
