// Message buffer: a fixed hash table of keys, each with a FIFO of private value copies.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "buf_mgmt_internal.h"
#include "wsserver.h"

namespace {

// One queued value; values of a key form a circular doubly linked list in arrival order.
struct BufItem {
  // The oldest item's `prev` is the newest item, so push appends without walking the list. A lone
  // item points to itself both ways.
  BufItem* prev;
  BufItem* next;
  int len;
  // The value bytes sit directly behind the header in the same block, so one free releases both.
  unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
};

// One key of a bucket's chain; `items` points at the oldest value, NULL when empty.
struct BufKey {
  BufKey* next;
  // Only the address is stored, not a copy of the bytes it points to.
  const void* key;
  int key_len;
  BufItem* items;
};

}  // namespace

// `lock` guards the chains and the items; the other fields are set at creation and stay fixed
// until the table is destroyed.
struct buf_mgmt {
  BufKey** buckets;
  int bucket_count;
  bool handle_keys;
  pthread_mutex_t lock;
};

namespace {

unsigned int one_at_a_time(const unsigned char* p, size_t n) {
  unsigned int h = 0;
  for (size_t i = 0; i < n; ++i) {
    h += p[i];
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

unsigned int bucket_of(const buf_mgmt* buf, const void* key, int key_len) {
  unsigned int h;
  if (buf->handle_keys) {
    // A handle's bytes belong to whoever issued it and may change; its value does not.
    h = one_at_a_time(reinterpret_cast<const unsigned char*>(&key), sizeof key);
  } else {
    h = one_at_a_time(static_cast<const unsigned char*>(key), size_t(key_len));
  }
  return h % unsigned(buf->bucket_count);
}

// The key head of (key, key_len), or NULL; `link` receives the slot that points to it (or the
// chain's terminating slot when missing). Caller holds the lock.
BufKey* find_key(buf_mgmt* buf, const void* key, int key_len, BufKey*** link) {
  // `slot` is the address of the pointer leading to the current key, so the first key of a bucket
  // and later ones are handled alike: push links through it and drop unlinks through it.
  BufKey** slot = &buf->buckets[bucket_of(buf, key, key_len)];
  while (*slot && !((*slot)->key == key && (*slot)->key_len == key_len)) slot = &(*slot)->next;
  if (link) *link = slot;
  return *slot;
}

void unlink_item(BufKey* k, BufItem* it) {
  if (it->next == it) {
    k->items = nullptr;
  } else {
    it->prev->next = it->next;
    it->next->prev = it->prev;
    // When the oldest item goes, the next oldest becomes the head. With A, B, C queued, removing A
    // leaves B first and C as `B->prev`.
    if (k->items == it) k->items = it->next;
  }
}

// The caller holds the lock and takes `k` out of its chain or discards the whole chain. The
// visitor's result is ignored, and the value bytes are gone once it returns.
void free_key(BufKey* k, buf_mgmt_cb visitor, void* user) {
  while (k->items) {
    BufItem* it = k->items;
    unlink_item(k, it);
    if (visitor) visitor(k->key, k->key_len, it->data(), it->len, user);
    free(it);
  }
  free(k);
}

}  // namespace

buf_mgmt_t* buf_mgmt_create(int buckets, bool handle_keys) {
  if (buckets <= 0) buckets = 1000;
  buf_mgmt* buf = static_cast<buf_mgmt*>(calloc(1, sizeof(buf_mgmt)));
  if (!buf) {
    printf("failed to malloc hashtable.\n");
    return nullptr;
  }
  if (pthread_mutex_init(&buf->lock, nullptr) != 0) {
    printf("failed to init hash locker.\n");
    free(buf);
    return nullptr;
  }
  buf->buckets = static_cast<BufKey**>(calloc(size_t(buckets), sizeof(BufKey*)));
  if (!buf->buckets) {
    printf("failed to malloc memory for items.\n");
    pthread_mutex_destroy(&buf->lock);
    free(buf);
    return nullptr;
  }
  buf->bucket_count = buckets;
  buf->handle_keys = handle_keys;
  printf("init: buf_header: %p, header: %p\n", static_cast<void*>(buf),
         static_cast<void*>(buf->buckets));
  return buf;
}

extern "C" {

// This matches the bucket choice of a byte-keyed table only; a table with `handle_keys` hashes the
// address instead.
unsigned int buf_mgmt_hash(const void* key, int key_len) {
  if (!key || key_len <= 0) return 0;
  return one_at_a_time(static_cast<const unsigned char*>(key), size_t(key_len));
}

buf_mgmt_t* buf_mgmt_init(int buckets) { return buf_mgmt_create(buckets, false); }

int buf_mgmt_push(buf_mgmt_t* buf, const void* key, int key_len, const void* value, int value_len) {
  if (!buf || !key || key_len <= 0 || !value || value_len <= 0) return -1;
  // Allocated and filled before locking, which keeps the copy out of the critical section.
  BufItem* it = static_cast<BufItem*>(malloc(sizeof(BufItem) + size_t(value_len)));
  if (!it) {
    printf("failed to create new item of buf\n");
    printf("failed to add new buf item.\n");
    return -4;
  }
  memcpy(it->data(), value, size_t(value_len));
  it->len = value_len;

  pthread_mutex_lock(&buf->lock);
  BufKey** link = nullptr;
  BufKey* k = find_key(buf, key, key_len, &link);
  if (!k) {
    // The zeroed `next` ends the chain, and the zeroed `items` selects the empty-queue branch
    // below.
    k = static_cast<BufKey*>(calloc(1, sizeof(BufKey)));
    if (!k) {
      pthread_mutex_unlock(&buf->lock);
      free(it);
      printf("faild to create new item\n");
      return -2;
    }
    k->key = key;
    k->key_len = key_len;
    *link = k;  // the end of the bucket's chain
  }
  if (!k->items) {
    it->prev = it->next = it;
    k->items = it;
  } else {
    BufItem* tail = k->items->prev;
    it->prev = tail;
    it->next = k->items;
    tail->next = it;
    k->items->prev = it;
  }
  pthread_mutex_unlock(&buf->lock);

  // notify_network takes the server mutex, and wss_add_msg takes that mutex before this table's
  // lock. Calling it with the table locked would let a direct caller take the two in the opposite
  // order and deadlock.
  notify_network(const_cast<void*>(key));
  return 0;
}

// An emptied key stays in its chain for later pushes until it is dropped or the table is
// destroyed.
int buf_mgmt_pop(buf_mgmt_t* buf, const void* key, int key_len, buf_mgmt_cb consumer, void* user) {
  if (!buf || !key || key_len <= 0 || !consumer) return 0;
  int consumed = 0;
  pthread_mutex_lock(&buf->lock);
  BufKey* k = find_key(buf, key, key_len, nullptr);
  if (k && k->items) {
    BufItem* it = k->items;
    // The consumer must not call back into this table, as the mutex is not recursive. A nonzero
    // result leaves the value at the head, so the next pop offers it again and order is kept.
    if (consumer(k->key, k->key_len, it->data(), it->len, user) == 0) {
      unlink_item(k, it);
      // Frees the queued copy only. If the value is itself a pointer, as in the server, what it
      // points to now belongs to the consumer.
      free(it);
      consumed = 1;
    }
  }
  pthread_mutex_unlock(&buf->lock);
  return consumed;
}

void buf_mgmt_drop_msg(buf_mgmt_t* buf, const void* key, int key_len, buf_mgmt_cb visitor,
                       void* user) {
  if (!buf || !key || key_len <= 0) return;
  pthread_mutex_lock(&buf->lock);
  BufKey** link = nullptr;
  BufKey* k = find_key(buf, key, key_len, &link);
  if (k) {
    *link = k->next;
    free_key(k, visitor, user);
  }
  pthread_mutex_unlock(&buf->lock);
}

// No visitor runs here, so values that own other memory must be dropped with one beforehand. No
// other thread may still be using the table.
void buf_mgmt_destroy(buf_mgmt_t* buf) {
  if (!buf) return;
  pthread_mutex_lock(&buf->lock);
  for (int i = 0; i < buf->bucket_count; ++i) {
    BufKey* k = buf->buckets[i];
    while (k) {
      BufKey* next = k->next;
      free_key(k, nullptr, nullptr);
      k = next;
    }
  }
  free(buf->buckets);
  // Destroying a locked mutex is undefined, so it is released first.
  pthread_mutex_unlock(&buf->lock);
  pthread_mutex_destroy(&buf->lock);
  free(buf);
}

}  // extern "C"
