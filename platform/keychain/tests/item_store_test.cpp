/*
 * Tests the item store and its cipher directly on temporary folders, without a bus. Most cases
 * write through one store and then open a second ItemStore on the same folder, so what they check
 * has come back from the disk and not from memory. LegacyStore builds a folder of the earlier
 * layout, using the fixture's store to seal the bytes, which is why it needs a copy of that
 * store's key. Damage is done by rewriting the key, an item file or the journal from outside
 * before the next open.
 */
#include "item_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace keychain {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class ItemStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    std::string why;
    ASSERT_TRUE(store_.open(dir_, why)) << why;
  }
  // The order of these members matters: dir_ is read from tmp_, and store_ is destroyed first,
  // while the folder object still exists.
  corvex::test::TempDir tmp_{"kc-store-test"};
  const std::string dir_ = tmp_.path();
  ItemStore store_;
};

const std::string kOwner = "/usr/bin/datastore";
// The zero and the 0xff show that values are handled as bytes and not as text. The first six bytes
// spell the word that the plain-text check searches the journal for.
const uint8_t kSecret[] = {'s', 'e', 'c', 'r', 'e', 't', 0, '!', 0xff};

TEST_F(ItemStoreTest, ItemsRoundTripPerOwnerAndNameAndSurviveReopening) {
  ASSERT_EQ(store_.put(kOwner, "a", 3, kSecret, sizeof(kSecret)), ItemStore::kOk);
  ASSERT_EQ(store_.put(kOwner, "a", 2, kSecret, 3), ItemStore::kOk);  // replaces
  int32_t cls = -1;
  Bytes v;
  // The same item name under another owner is a different item, so this finds nothing.
  EXPECT_EQ(store_.get("/usr/bin/other", "a", cls, v), ItemStore::kNotFound);
  EXPECT_EQ(store_.get(kOwner, "b", cls, v), ItemStore::kNotFound);

  ItemStore reopened;
  std::string why;
  ASSERT_TRUE(reopened.open(dir_, why)) << why;
  // The second put must win after reopening as well: class 2 and three bytes, not class 3 and
  // nine.
  ASSERT_EQ(reopened.get(kOwner, "a", cls, v), ItemStore::kOk);
  EXPECT_EQ(cls, 2);
  EXPECT_EQ(v, Bytes(kSecret, kSecret + 3));
}

TEST_F(ItemStoreTest, KeyFileIsOwnerOnlyAndItemsHoldNoPlainText) {
  ASSERT_EQ(store_.put(kOwner, "item", 3, kSecret, sizeof(kSecret)), ItemStore::kOk);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/keychain.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(store_.journal_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string file = slurp(store_.journal_path());
  // An empty file would pass both searches below without proving anything.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.find("secret"), std::string::npos);
  EXPECT_EQ(file.find("datastore"), std::string::npos);
}

// A store of the earlier layout (one sealed file per item) under the same key, in its own folder.
class LegacyStore {
 public:
  // The key is copied so that bytes sealed by `sealer` can be opened in this folder. Only a
  // pointer to `sealer` is kept, so it must outlive this object. Each temporary stream closes at
  // the end of its statement, so the key is written out before its mode is set.
  LegacyStore(const ItemStore& sealer, const std::string& key_dir) {
    mkdir((dir_ + "/items").c_str(), 0700);
    std::ofstream(dir_ + "/keychain.key", std::ios::binary) << slurp(key_dir + "/keychain.key");
    chmod((dir_ + "/keychain.key").c_str(), 0600);
    sealer_ = &sealer;
  }
  // Writes `bytes` as the file of (owner, name); the path is as the earlier layout named it.
  std::string file(const std::string& owner, const std::string& name) {
    // The sealer names a path in its own folder; the part from "/items/" on is put behind this
    // one, so "/x/items/f" becomes dir_ + "/items/f".
    const std::string p = sealer_->legacy_item_path(owner, name);
    return dir_ + p.substr(p.rfind("/items/"));
  }
  void put(const std::string& owner, const std::string& name, const std::string& bytes) {
    std::ofstream(file(owner, name), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string sealed(const std::string& owner, const std::string& name, const uint8_t* data,
                     size_t len) {
    const Bytes b = sealer_->seal_item(owner, name, 3, data, len);
    return std::string(b.begin(), b.end());
  }
  const std::string& dir() const { return dir_; }

 private:
  corvex::test::TempDir tmp_{"kc-legacy-test"};
  const std::string dir_ = tmp_.path();
  const ItemStore* sealer_;
};

TEST_F(ItemStoreTest, AStoreOfTheEarlierLayoutIsCarriedOverOnce) {
  LegacyStore old(store_, dir_);
  old.put(kOwner, "a", old.sealed(kOwner, "a", kSecret, sizeof(kSecret)));
  old.put("/usr/bin/other", "b", old.sealed("/usr/bin/other", "b", kSecret, 2));
  // What an interrupted write of the earlier layout left: never an item.
  std::ofstream(old.file(kOwner, "a") + ".tmp.12345") << "half written";
  // Round 0 converts the old files and adds one item to the result; round 1 has no old files left
  // and must find the carried items in the new layout alone.
  for (int round = 0; round < 2; ++round) {
    ItemStore carried;
    std::string why;
    ASSERT_TRUE(carried.open(old.dir(), why)) << why;
    int32_t cls = -1;
    Bytes v;
    ASSERT_EQ(carried.get(kOwner, "a", cls, v), ItemStore::kOk) << round;
    EXPECT_EQ(v, Bytes(kSecret, kSecret + sizeof(kSecret)));
    EXPECT_EQ(cls, 3);
    ASSERT_EQ(carried.get("/usr/bin/other", "b", cls, v), ItemStore::kOk) << round;
    EXPECT_EQ(v, Bytes(kSecret, kSecret + 2));
    struct stat st;
    EXPECT_NE(stat((old.dir() + "/items").c_str(), &st), 0) << "the old files are gone";
    if (round == 0) {
      ASSERT_EQ(carried.put(kOwner, "c", 1, kSecret, 1), ItemStore::kOk);
    }
  }
}

TEST_F(ItemStoreTest, AlteredOrSwappedItemsAreRefused) {
  LegacyStore old(store_, dir_);
  // The bytes are sealed for the names "x" and "y" but stored under others. A valid seal is not
  // enough: it has to fit the owner and name it is read under.
  const std::string x = old.sealed(kOwner, "x", kSecret, sizeof(kSecret));
  const std::string y = old.sealed(kOwner, "y", kSecret, 2);
  std::string flipped = x;
  flipped[flipped.size() / 2] ^= 1;
  old.put(kOwner, "swapped", y);  // another item's bytes under this item's name
  old.put(kOwner, "flipped", flipped);
  ItemStore carried;
  std::string why;
  // Damaged items do not stop the store from opening. Each one is reported as corrupt when it is
  // read, which tells the caller more than kNotFound would.
  ASSERT_TRUE(carried.open(old.dir(), why)) << why;
  int32_t cls;
  Bytes v;
  EXPECT_EQ(carried.get(kOwner, "swapped", cls, v), ItemStore::kCorrupt);
  EXPECT_EQ(carried.get(kOwner, "flipped", cls, v), ItemStore::kCorrupt);
}

TEST_F(ItemStoreTest, AStoreWithAnUnreadableKeyDoesNotStart) {
  // SetUp() has already made a 32-byte key here; it is cut to 5 bytes, and open() has to refuse it
  // and give the size as the reason.
  std::ofstream(dir_ + "/keychain.key", std::ios::trunc) << "short";
  ItemStore again;
  std::string why;
  EXPECT_FALSE(again.open(dir_, why));
  EXPECT_NE(why.find("wrong size"), std::string::npos);
}

// A crash while a write is on its way to the disk leaves part of its record at the end of the
// journal; the write was never acknowledged, so the store drops it and opens with the rest.
TEST_F(ItemStoreTest, ATornJournalTailIsDroppedAndTheStoreOpens) {
  ASSERT_EQ(store_.put(kOwner, "kept", 3, kSecret, sizeof(kSecret)), ItemStore::kOk);
  // The journal length after "kept" and, below, after "torn" mark where the second record begins
  // and ends. With 100 and 180, half a record means a cut at 140 and half a header a cut at 103.
  const off_t whole = off_t(slurp(store_.journal_path()).size());
  ASSERT_EQ(store_.put(kOwner, "torn", 3, kSecret, sizeof(kSecret)), ItemStore::kOk);
  const off_t longer = off_t(slurp(store_.journal_path()).size());
  struct Case {
    const char* what;
    off_t cut;         // journal length after the crash
    std::string tail;  // bytes the crash left after that
  } cases[] = {
      {"half a record", whole + (longer - whole) / 2, ""},
      {"half a header", whole + 3, ""},
      {"a whole length and garbage", whole, std::string("\x10\0\0\0garbage-garbage", 19)},
  };
  // Taken once before the loop, because each case overwrites the journal and must start from the
  // undamaged bytes.
  const std::string journal = slurp(store_.journal_path());
  for (const Case& k : cases) {
    std::ofstream(store_.journal_path(), std::ios::binary | std::ios::trunc)
        << journal.substr(0, size_t(k.cut)) << k.tail;
    {
      // This scope closes the store before `again` opens the same folder, so the last check
      // depends only on what reached the file.
      ItemStore reopened;
      std::string why;
      ASSERT_TRUE(reopened.open(dir_, why)) << k.what << ": " << why;
      int32_t cls;
      Bytes v;
      EXPECT_EQ(reopened.get(kOwner, "kept", cls, v), ItemStore::kOk) << k.what;
      EXPECT_EQ(reopened.get(kOwner, "torn", cls, v), ItemStore::kNotFound) << k.what;
      ASSERT_EQ(reopened.put(kOwner, "after", 3, kSecret, 1), ItemStore::kOk) << k.what;
    }
    ItemStore again;
    std::string why;
    ASSERT_TRUE(again.open(dir_, why)) << k.what;
    int32_t cls;
    Bytes v;
    EXPECT_EQ(again.get(kOwner, "after", cls, v), ItemStore::kOk)
        << k.what << ": a write after the cut is kept";
  }
}

TEST_F(ItemStoreTest, ConcurrentWritersAreAllDurableAndTheJournalStaysCompact) {
  constexpr int kWriters = 8, kRounds = 20;
  // 8 writers times 20 rounds times 200 KiB make about 31 MiB of writes, while the live items need
  // about 1.6 MiB. The 16 MiB limit below can therefore hold only if replaced records are dropped
  // from the journal.
  const Bytes big(200 * 1024, 0x5a);  // rewrites that soon outgrow the compaction threshold
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        Bytes v = big;
        // The first byte carries the round. Each writer has its own item and waits for each put,
        // so the byte left at the end must be 19.
        v[0] = uint8_t(r);
        if (store_.put(kOwner, "w" + std::to_string(w), 3, v.data(), v.size()) != ItemStore::kOk)
          ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LT(slurp(store_.journal_path()).size(), size_t(16) << 20);
  ItemStore reopened;
  std::string why;
  ASSERT_TRUE(reopened.open(dir_, why)) << why;
  for (int w = 0; w < kWriters; ++w) {
    int32_t cls;
    Bytes v;
    ASSERT_EQ(reopened.get(kOwner, "w" + std::to_string(w), cls, v), ItemStore::kOk);
    ASSERT_EQ(v.size(), big.size());
    EXPECT_EQ(v[0], uint8_t(kRounds - 1)) << "the last write of each writer wins";
  }
}

TEST(CipherTest, SealedDataOpensOnlyWithItsKeyAndAad) {
  Bytes k1(kKeySize, 1), k2(kKeySize, 2), sealed, plain;
  const uint8_t aad[] = {'a'};
  ASSERT_TRUE(seal(k1, aad, 1, kSecret, sizeof(kSecret), sealed));
  // Sealing adds a nonce and a tag to the nine bytes and nothing else.
  EXPECT_EQ(sealed.size(), sizeof(kSecret) + kNonceSize + kTagSize);
  ASSERT_TRUE(open(k1, aad, 1, sealed.data(), sealed.size(), plain));
  EXPECT_EQ(plain, Bytes(kSecret, kSecret + sizeof(kSecret)));
  EXPECT_FALSE(open(k2, aad, 1, sealed.data(), sealed.size(), plain));
  EXPECT_FALSE(open(k1, nullptr, 0, sealed.data(), sealed.size(), plain));
  // One byte less than nonce and tag together cannot be sealed data, even of an empty text, and
  // must be refused by its length.
  EXPECT_FALSE(open(k1, aad, 1, sealed.data(), kNonceSize + kTagSize - 1, plain));
}

}  // namespace
}  // namespace keychain
