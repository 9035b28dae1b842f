// The keychain service as a real process on a private bus, driven through the kc_* client and
// through hand-made requests.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "keychain.h"
#include "peer.h"

namespace {

using corvex::bus::Message;
using corvex::bus::Reader;
using corvex::test::BusFixture;

// The path under which the keychain files this process's items. Hand-made requests must carry it
// as their owner, or they are answered with KC_ERR_ACCESS.
std::string self_exe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// A segment of the test process holding `content`, removed at the end of the scope.
struct TestSegment {
  explicit TestSegment(const std::string& content) {
    // shmget() refuses to create a segment of size 0, hence the 1. The size is otherwise exactly
    // that of the content, so the keychain sees no zero bytes behind it; the case of texts without
    // a zero depends on this.
    id = shmget(IPC_PRIVATE, content.size() ? content.size() : 1, IPC_CREAT | 0600);
    void* p = shmat(id, nullptr, 0);
    memcpy(p, content.data(), content.size());
    shmdt(p);
  }
  ~TestSegment() { shmctl(id, IPC_RMID, nullptr); }
  int id;
};

std::string item_segment(const std::string& owner, const std::string& name,
                         const std::string& tail) {
  // Builds the layout that the item requests read: owner, zero, name, zero, data. "/a", "n" and
  // "abc" give 2 + 1 + 1 + 1 + 3 = 8 bytes. The zeros are made as one-character strings because
  // appending the literal "\0" would add nothing.
  return owner + std::string(1, '\0') + name + std::string(1, '\0') + tail;
}

class KeychainServiceTest : public BusFixture {
 protected:
  void SetUp() override {
    // The bus has to run before the keychain can take its name on it, and the keychain before the
    // client is used. TearDown() goes the other way round.
    BusFixture::SetUp();
    start_keychain();
    ASSERT_EQ(kc_init(), KC_OK);
  }
  void TearDown() override {
    kc_deinit();
    BusFixture::TearDown();
  }
  void start_keychain() {
    // A restart under a loaded machine and the sanitizers can take a while.
    pid_ = bus().start("keychain", KC_SERVICE_NAME, {}, 60000);
    ASSERT_GT(pid_, 0) << bus().output_of("keychain");
  }
  // Sends a hand-made request and returns the int32 values of the reply.
  std::vector<int32_t> raw(const char* member, const std::vector<int32_t>& args) {
    Message m = Message::method_call(KC_SERVICE_NAME, KC_SERVICE_PATH, KC_SERVICE_IFACE, member);
    for (int32_t a : args) m.append(a);
    corvex::bus::Error err;
    Message r = conn().call(m, 5000, err);
    // Stays empty when the reply carries no int32, so callers check for that before they look at
    // the result code in the first place.
    std::vector<int32_t> out;
    Reader rd(r);
    int32_t v;
    while (rd.next_int32(v)) out.push_back(v);
    return out;
  }
  pid_t pid_ = -1;
};

TEST_F(KeychainServiceTest, ItemsOfAnyContentRoundTripAndSurviveARestart) {
  // 70000 bytes do not fit a 16-bit length, and a pattern of 251 values does not line up with
  // blocks of 256 or 4096, so a shifted or repeated block would show.
  std::vector<uint8_t> big(70000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i % 251);  // includes zeros
  const uint8_t one = 0;
  ASSERT_EQ(kc_add_item("one", &one, 1, 3), KC_OK);
  ASSERT_EQ(kc_add_item("big", big.data(), uint32_t(big.size()), 1), KC_OK);

  // The 0 is the exit code of an orderly stop. The items are read back from a new process, which
  // can know them only from the disk.
  ASSERT_EQ(bus().stop(pid_), 0);
  start_keychain();

  uint32_t len = 0;
  // A null buffer with length 0 asks for the size: the call fails with KC_ERR_SHORT_BUFFER but
  // sets len to 70000, which then sizes the real buffer.
  EXPECT_EQ(kc_get_item("big", nullptr, &len, nullptr), KC_ERR_SHORT_BUFFER);
  EXPECT_EQ(len, big.size());
  std::vector<uint8_t> got(len);
  int cls = -1;
  ASSERT_EQ(kc_get_item("big", got.data(), &len, &cls), KC_OK);
  EXPECT_EQ(got, big);
  EXPECT_EQ(cls, 1);
  // Starts as something other than the stored 0, so a call that reports success without writing
  // the byte is noticed.
  uint8_t b = 0xAA;
  len = 1;
  ASSERT_EQ(kc_get_item("one", &b, &len, &cls), KC_OK);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(cls, 3);

  len = 1;
  EXPECT_EQ(kc_get_item("never-stored", &b, &len, &cls), KC_ERR_NOT_FOUND);
}

TEST_F(KeychainServiceTest, ClientRefusesBadArgumentsWithoutAsking) {
  uint8_t buf[4] = {0};
  uint32_t len = 4;
  EXPECT_EQ(kc_add_item(nullptr, buf, 1, 3), KC_ERR_BAD_PARAMS);
  EXPECT_EQ(kc_add_item("n", nullptr, 1, 3), KC_ERR_BAD_PARAMS);
  EXPECT_EQ(kc_add_item("n", buf, 0, 3), KC_ERR_BAD_PARAMS);
  EXPECT_EQ(kc_add_item("n", buf, 1, 4), KC_ERR_BAD_PARAMS);
  // Here len is 4, so a null buffer is an error and not the question for the size that length 0
  // would make it.
  EXPECT_EQ(kc_get_item("n", nullptr, &len, nullptr), KC_ERR_BAD_PARAMS);
  EXPECT_EQ(kc_get_item("n", buf, nullptr, nullptr), KC_ERR_BAD_PARAMS);
  kc_deinit();
  // The arguments are good this time; the call fails because the client has been shut down.
  EXPECT_EQ(kc_add_item("n", buf, 1, 3), KC_ERR_FAIL);
}

TEST_F(KeychainServiceTest, MalformedOrForeignRequestsGetAnErrorAndTheServiceGoesOn) {
  const std::string exe = self_exe();
  TestSegment no_zero("no terminating zero anywhere");
  TestSegment short_data(item_segment(exe, "item", "abc"));
  TestSegment other_owner(item_segment("/usr/sbin/sshd", "item", "abc"));
  TestSegment good(item_segment(exe, "item", "abc"));

  // A segment that another process created: the keychain must not read it for us.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  if (child == 0) {
    // The child runs as the same user, so only the creator's process id sets this segment apart
    // from the test's own. _exit() ends the child without running the exit handlers or flushing
    // the output buffers it inherited from the test process.
    int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (write(pipefd[1], &id, sizeof id) != sizeof id) _exit(1);
    _exit(0);
  }
  int foreign = -1;
  // Waits until the child has made its segment and sent the id. The segment outlives its creator
  // and stays until it is removed explicitly after the cases.
  ASSERT_EQ(read(pipefd[0], &foreign, sizeof foreign), ssize_t(sizeof foreign));
  waitpid(child, nullptr, 0);
  close(pipefd[0]);
  close(pipefd[1]);

  // The arguments of an add are segment, class and data length; those of a get are segment and
  // room for the answer. Most bad rows differ from a valid request in one point, so the expected
  // code names that point. In the last row, 28 is the whole length of the no_zero text, so the
  // input itself fits but no zero-terminated key name can be found.
  struct Case {
    const char* what;
    const char* member;
    std::vector<int32_t> args;
    int32_t expect;
  } cases[] = {
      {"no arguments", KC_MEMBER_ADD_KEY, {}, KC_ERR_BAD_PARAMS},
      {"unknown segment", KC_MEMBER_ADD_KEY, {-1, 3, 3}, KC_ERR_SHM},
      {"segment of another process", KC_MEMBER_ADD_KEY, {foreign, 3, 3}, KC_ERR_ACCESS},
      {"texts without a zero", KC_MEMBER_ADD_KEY, {no_zero.id, 3, 3}, KC_ERR_BAD_PARAMS},
      {"data longer than the segment",
       KC_MEMBER_ADD_KEY,
       {short_data.id, 3, 1000},
       KC_ERR_BAD_PARAMS},
      {"negative length", KC_MEMBER_ADD_KEY, {good.id, 3, -5}, KC_ERR_BAD_PARAMS},
      {"class out of range", KC_MEMBER_ADD_KEY, {good.id, 9, 3}, KC_ERR_BAD_PARAMS},
      {"owner that is not the caller", KC_MEMBER_ADD_KEY, {other_owner.id, 3, 3}, KC_ERR_ACCESS},
      {"room longer than the segment", KC_MEMBER_GET_KEY, {good.id, 100000}, KC_ERR_BAD_PARAMS},
      {"read for another owner", KC_MEMBER_GET_KEY, {other_owner.id, 3}, KC_ERR_ACCESS},
      {"encryption input past the end", KC_MEMBER_ENCRYPT, {good.id, 100000, 0}, KC_ERR_BAD_PARAMS},
      {"encryption without a key name", KC_MEMBER_ENCRYPT, {no_zero.id, 28, 0}, KC_ERR_BAD_PARAMS},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> reply = raw(c.member, c.args);
    // A missing reply must stop the test here, since the next line reads its first value.
    ASSERT_FALSE(reply.empty()) << c.what;
    EXPECT_EQ(reply[0], c.expect) << c.what;
  }
  shmctl(foreign, IPC_RMID, nullptr);

  // The same segment that was refused with wrong arguments is now accepted, by the same process
  // that answered all the bad requests. Reading the item back through the client works because
  // both ways lead to the same owner path.
  EXPECT_EQ(raw(KC_MEMBER_ADD_KEY, {good.id, 3, 3}), std::vector<int32_t>{KC_OK});
  uint8_t buf[8];
  uint32_t len = sizeof buf;
  ASSERT_EQ(kc_get_item("item", buf, &len, nullptr), KC_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "abc");
}

TEST_F(KeychainServiceTest, NamedKeysEncryptWithAuthentication) {
  // The explicit length of 11 keeps the zero and the word behind it.
  const std::string plain("hello\0world", 11);
  std::vector<uint8_t> sealed(plain.size() + KC_CIPHER_OVERHEAD);
  // Four bytes cannot hold the result, so the first call only reports the size needed. That size
  // stays in len and serves as the buffer size for the second call.
  uint32_t len = 4;
  EXPECT_EQ(kc_encrypt_data(plain.data(), uint32_t(plain.size()), "k", sealed.data(), &len),
            KC_ERR_SHORT_BUFFER);
  EXPECT_EQ(len, sealed.size());
  ASSERT_EQ(kc_encrypt_data(plain.data(), uint32_t(plain.size()), "k", sealed.data(), &len), KC_OK);
  ASSERT_EQ(len, sealed.size());

  std::vector<uint8_t> out(plain.size());
  uint32_t out_len = uint32_t(out.size());
  ASSERT_EQ(kc_decrypt_data("k", sealed.data(), len, out.data(), &out_len), KC_OK);
  EXPECT_EQ(std::string(out.begin(), out.begin() + out_len), plain);

  // The length is both input and output, so it is set back to the full buffer before each further
  // call; otherwise an earlier result could limit this one.
  out_len = uint32_t(out.size());
  EXPECT_EQ(kc_decrypt_data("other", sealed.data(), len, out.data(), &out_len), KC_ERR_CRYPTO);
  // One changed bit in the middle must make the whole decryption fail, even under the right key.
  sealed[sealed.size() / 2] ^= 1;
  out_len = uint32_t(out.size());
  EXPECT_EQ(kc_decrypt_data("k", sealed.data(), len, out.data(), &out_len), KC_ERR_CRYPTO);
}

// A stand-in for the keychain that looks at the segment a client hands over.
TEST_F(KeychainServiceTest, ClientSegmentsAreReadableByTheirOwnerOnly) {
  // The real keychain has to give up the name first. DO_NOT_QUEUE makes the request below fail at
  // once instead of waiting in line if the name is still held.
  ASSERT_EQ(bus().stop(pid_), 0);
  corvex::bus::Connection fake = bus().connect();
  corvex::bus::Error err;
  ASSERT_EQ(fake.request_name(KC_SERVICE_NAME, DBUS_NAME_FLAG_DO_NOT_QUEUE, err),
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);

  int result = 0;
  // kc_add_item() waits for its answer, and this test is what answers, so the call needs a thread
  // of its own. `result` may be read only after join().
  std::thread client([&] {
    uint8_t v = 1;
    result = kc_add_item("n", &v, 1, 3);
  });
  Message call;
  while (!call) {
    // Waits up to a second for traffic, then empties the queue. Other messages, such as the bus
    // daemon's own signals, are dropped until the add request turns up.
    dbus_connection_read_write(fake.get(), 1000);
    while (DBusMessage* raw = dbus_connection_pop_message(fake.get())) {
      Message m = Message::adopt(raw);
      if (m.is_call(KC_SERVICE_IFACE, KC_MEMBER_ADD_KEY)) call = m;
    }
  }
  Reader rd(call);
  int32_t id = -1;
  ASSERT_TRUE(rd.next_int32(id));
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  // The mask leaves only the permission bits; the same field also carries flags such as SHM_DEST.
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  Message reply = Message::reply_to(call);
  reply.append(int32_t(KC_OK));
  fake.send(reply);
  // The answer has to be on its way before join(), because the client thread ends only once it has
  // it.
  fake.flush();
  client.join();
  EXPECT_EQ(result, KC_OK);
  // The client removes its segment after the exchange.
  EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0);
}

// A client killed during an exchange must leave no segment behind, and none may keep a secret
// after the exchange: the stand-in keychain finds the segment already marked for removal, and,
// still attached after its answer, finds the secret wiped.
TEST_F(KeychainServiceTest, ClientSegmentsAreMarkedForRemovalAtOnceAndWipedAfterUse) {
  ASSERT_EQ(bus().stop(pid_), 0);
  corvex::bus::Connection fake = bus().connect();
  corvex::bus::Error err;
  ASSERT_EQ(fake.request_name(KC_SERVICE_NAME, DBUS_NAME_FLAG_DO_NOT_QUEUE, err),
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);

  const std::string secret = "device-secret-0123456789";
  int result = 0;
  std::thread client([&] { result = kc_add_item("n", secret.data(), uint32_t(secret.size()), 3); });
  Message call;
  while (!call) {
    dbus_connection_read_write(fake.get(), 1000);
    while (DBusMessage* raw = dbus_connection_pop_message(fake.get())) {
      Message m = Message::adopt(raw);
      if (m.is_call(KC_SERVICE_IFACE, KC_MEMBER_ADD_KEY)) call = m;
    }
  }
  Reader rd(call);
  int32_t id = -1;
  ASSERT_TRUE(rd.next_int32(id));
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  // IPC_RMID on a segment still in use sets SHM_DEST and leaves the memory in place until the last
  // process detaches. With the mark set this early, the kernel cleans up even if the client is
  // killed.
  EXPECT_NE(ds.shm_perm.mode & SHM_DEST, 0u) << "the segment outlives a killed client";
  // This attachment keeps the memory alive after the client detaches, which is what allows a look
  // at it after the exchange.
  void* p = shmat(id, nullptr, 0);
  ASSERT_NE(p, reinterpret_cast<void*>(-1)) << "a marked segment can still be attached";
  const std::string before(static_cast<const char*>(p), ds.shm_segsz);
  // Finding the secret now gives the later check its meaning: the zeros seen then are the result
  // of wiping.
  EXPECT_NE(before.find(secret), std::string::npos);

  Message reply = Message::reply_to(call);
  reply.append(int32_t(KC_OK));
  fake.send(reply);
  fake.flush();
  client.join();
  EXPECT_EQ(result, KC_OK);
  // Read only after join(), when the client has finished with the segment; an earlier look could
  // come before the wipe.
  const std::string after(static_cast<const char*>(p), ds.shm_segsz);
  EXPECT_EQ(after, std::string(ds.shm_segsz, '\0')) << "the client left bytes in the segment";
  // The last detach of a marked segment destroys it, so the id must be unknown from here on.
  shmdt(p);
  EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0) << "the segment is gone with its last user";
}

// Threads of one client exchange with the keychain at the same time on its one connection.
TEST_F(KeychainServiceTest, ThreadsOfOneClientExchangeAtTheSameTime) {
  constexpr int kThreads = 8, kItems = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Each value contains its own item name, for example "value of t3-7", so an answer handed
        // to the wrong thread would not compare equal.
        const std::string value = "value of " + name;
        char buf[64];
        uint32_t len = sizeof buf;
        // The conditions run in order and stop at the first failure, so an item counts at most
        // once. Failures go into an atomic counter because several threads may report them.
        if (kc_add_item(name.c_str(), value.data(), uint32_t(value.size()), 3) != KC_OK ||
            kc_get_item(name.c_str(), buf, &len, nullptr) != KC_OK ||
            std::string(buf, len) != value)
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// The keychain asks the bus daemon who a caller is once per unique name, and forgets the name
// when it leaves the bus.
TEST_F(KeychainServiceTest, CallerIdentityIsAskedOncePerNameAndForgottenWhenItLeaves) {
  // The watcher subscribes before the caller connects, so the caller's departure cannot go
  // unnoticed. The same connection carries the cache's questions to the bus daemon.
  corvex::bus::Connection watcher = bus().connect();
  corvex::bus::Error err;
  ASSERT_TRUE(watcher.add_match(keychain::PeerCache::match_rule(), err));
  keychain::PeerCache cache;
  corvex::bus::Connection caller = bus().connect();
  const std::string name = caller.unique_name();
  keychain::Peer p;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cache.lookup(watcher, name, p));
    // The caller's connection belongs to the test process itself, so the expected identity is our
    // own.
    EXPECT_EQ(p.pid, getpid());
    EXPECT_EQ(p.uid, getuid());
    EXPECT_EQ(p.exe, self_exe());
  }
  // Three lookups, one question: the second and third were answered from the cache.
  EXPECT_EQ(cache.asked(), 1u);
  EXPECT_FALSE(cache.lookup(watcher, ":1.99999", p)) << "a name nobody holds";

  caller.close();
  for (bool gone = false; !gone;) {
    ASSERT_TRUE(dbus_connection_read_write(watcher.get(), 5000));
    while (DBusMessage* raw = dbus_connection_pop_message(watcher.get())) {
      Message m = Message::adopt(raw);
      Reader r(m);
      std::string n;
      if (cache.on_message(m) && r.next_string(n) && n == name) gone = true;
    }
  }
  EXPECT_EQ(cache.size(), 0u);
}

// Kills the keychain at random moments while eight writers store items; after each restart
// every item reads back as its last acknowledged write (or the one that was in flight, which
// may or may not have reached the disk). CORVEX_KILL_ROUNDS sets the number of kills.
TEST_F(KeychainServiceTest, KillsUnderEightWritersLoseNoAcknowledgedItem) {
  const char* env = getenv("CORVEX_KILL_ROUNDS");
  // A value that is not a number gives 0 rounds, and the check at the end then fails because
  // nothing was written.
  const int rounds = env ? atoi(env) : 20;
  constexpr int kWriters = 8;
  const std::string exe = self_exe();
  // The fixed seed repeats the same series of delays in every run, though the threads still
  // interleave differently.
  std::mt19937 random(12345);
  // Both lists last over all rounds. Writer w touches only its own element, and the main thread
  // reads them only after joining the writers, so no lock is needed.
  std::vector<std::string> acked(kWriters), in_flight(kWriters);
  std::atomic<int> acknowledged{0};
  for (int round = 0; round < rounds; ++round) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        corvex::bus::Connection c = bus().connect();
        for (int n = 0; !stop.load(); ++n) {
          // Round and write number make each value unique, and the padding varies the record size
          // from 0 to 600 bytes: write 9 gets 200.
          const std::string value = "round " + std::to_string(round) + " write " +
                                    std::to_string(n) + std::string(size_t(n % 7) * 100, 'v');
          TestSegment seg(item_segment(exe, "w" + std::to_string(w), value));
          Message m = Message::method_call(KC_SERVICE_NAME, KC_SERVICE_PATH, KC_SERVICE_IFACE,
                                           KC_MEMBER_ADD_KEY);
          m.append(int32_t(seg.id), int32_t(3), int32_t(value.size()));
          // Noted before the request goes out, because the keychain may store the value and be
          // killed before it answers. A value noted later could turn up on disk without the test
          // knowing it.
          in_flight[size_t(w)] = value;
          corvex::bus::Error err;
          Reader rd(c.call(m, 5000, err));
          int32_t rc = -1;
          // Once the keychain is dead the call fails and the writer ends, leaving its last value
          // in in_flight but not in acked.
          if (!rd.next_int32(rc) || rc != KC_OK) break;
          acked[size_t(w)] = value;
          ++acknowledged;
        }
      });
    }
    // Between 0 and 59 ms, so that kills fall at different points of the writers' work, now and
    // then before the first write.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    // SIGKILL cannot be caught, so the keychain gets no chance to finish or flush anything. `stop`
    // is set only afterwards, to keep the writers busy up to the kill.
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    stop = true;
    for (auto& t : writers) t.join();
    // The killed process must be gone before a new one opens the same store and takes the name.
    bus().wait_exit(pid_);
    start_keychain();
    for (int w = 0; w < kWriters; ++w) {
      // This writer has not sent anything yet in any round, so there is nothing to compare.
      if (acked[size_t(w)].empty() && in_flight[size_t(w)].empty()) continue;
      std::vector<char> buf(4096);
      uint32_t len = uint32_t(buf.size());
      const int rc = kc_get_item(("w" + std::to_string(w)).c_str(), buf.data(), &len, nullptr);
      // A missing item is acceptable only while no write to it has been acknowledged; after that
      // it counts as a loss.
      if (rc == KC_ERR_NOT_FOUND && acked[size_t(w)].empty()) continue;  // none acknowledged
      ASSERT_EQ(rc, KC_OK) << "round " << round << " writer " << w;
      const std::string got(buf.data(), len);
      EXPECT_TRUE(got == acked[size_t(w)] || got == in_flight[size_t(w)])
          << "round " << round << " writer " << w << " read \"" << got.substr(0, 30)
          << "\", acknowledged \"" << acked[size_t(w)].substr(0, 30) << "\"";
      // What was read is on the disk, even if it was the unacknowledged write, so it becomes the
      // value that the next rounds must not lose.
      acked[size_t(w)] = got;
    }
  }
  EXPECT_GT(acknowledged.load(), 0) << "nothing was written";
}

}  // namespace
