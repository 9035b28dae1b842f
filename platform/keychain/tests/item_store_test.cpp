#include "item_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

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
  corvex::test::TempDir tmp_{"kc-store-test"};
  const std::string dir_ = tmp_.path();
  ItemStore store_;
};

const std::string kOwner = "/usr/bin/datastore";
const uint8_t kSecret[] = {'s', 'e', 'c', 'r', 'e', 't', 0, '!', 0xff};

TEST_F(ItemStoreTest, ItemsRoundTripPerOwnerAndNameAndSurviveReopening) {
  ASSERT_EQ(store_.put(kOwner, "a", 3, kSecret, sizeof(kSecret)), ItemStore::kOk);
  ASSERT_EQ(store_.put(kOwner, "a", 2, kSecret, 3), ItemStore::kOk);  // replaces
  int32_t cls = -1;
  Bytes v;
  EXPECT_EQ(store_.get("/usr/bin/other", "a", cls, v), ItemStore::kNotFound);
  EXPECT_EQ(store_.get(kOwner, "b", cls, v), ItemStore::kNotFound);

  ItemStore reopened;
  std::string why;
  ASSERT_TRUE(reopened.open(dir_, why)) << why;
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
  const std::string file = slurp(store_.item_path(kOwner, "item"));
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.find("secret"), std::string::npos);
  EXPECT_EQ(file.find("datastore"), std::string::npos);
}

TEST_F(ItemStoreTest, AlteredOrSwappedFilesAreRefused) {
  ASSERT_EQ(store_.put(kOwner, "x", 3, kSecret, sizeof(kSecret)), ItemStore::kOk);
  ASSERT_EQ(store_.put(kOwner, "y", 3, kSecret, 2), ItemStore::kOk);
  const std::string px = store_.item_path(kOwner, "x");
  const std::string py = store_.item_path(kOwner, "y");
  int32_t cls;
  Bytes v;

  // Another item's file under this item's name.
  std::string original = slurp(px);
  std::ofstream(px, std::ios::binary | std::ios::trunc) << slurp(py);
  EXPECT_EQ(store_.get(kOwner, "x", cls, v), ItemStore::kCorrupt);

  // One flipped bit.
  std::string flipped = original;
  flipped[flipped.size() / 2] ^= 1;
  std::ofstream(px, std::ios::binary | std::ios::trunc) << flipped;
  EXPECT_EQ(store_.get(kOwner, "x", cls, v), ItemStore::kCorrupt);
}

TEST_F(ItemStoreTest, AStoreWithAnUnreadableKeyDoesNotStart) {
  std::ofstream(dir_ + "/keychain.key", std::ios::trunc) << "short";
  ItemStore again;
  std::string why;
  EXPECT_FALSE(again.open(dir_, why));
  EXPECT_NE(why.find("wrong size"), std::string::npos);
}

TEST_F(ItemStoreTest, LeftoverTemporaryFilesAreRemovedAndTheOldItemKept) {
  ASSERT_EQ(store_.put(kOwner, "x", 3, kSecret, sizeof(kSecret)), ItemStore::kOk);
  const std::string tmp = store_.item_path(kOwner, "x") + ".tmp.12345";
  std::ofstream(tmp) << "half written";
  ItemStore again;
  std::string why;
  ASSERT_TRUE(again.open(dir_, why));
  struct stat st;
  EXPECT_NE(stat(tmp.c_str(), &st), 0);
  int32_t cls;
  Bytes v;
  EXPECT_EQ(again.get(kOwner, "x", cls, v), ItemStore::kOk);
}

TEST(CipherTest, SealedDataOpensOnlyWithItsKeyAndAad) {
  Bytes k1(kKeySize, 1), k2(kKeySize, 2), sealed, plain;
  const uint8_t aad[] = {'a'};
  ASSERT_TRUE(seal(k1, aad, 1, kSecret, sizeof(kSecret), sealed));
  EXPECT_EQ(sealed.size(), sizeof(kSecret) + kNonceSize + kTagSize);
  ASSERT_TRUE(open(k1, aad, 1, sealed.data(), sealed.size(), plain));
  EXPECT_EQ(plain, Bytes(kSecret, kSecret + sizeof(kSecret)));
  EXPECT_FALSE(open(k2, aad, 1, sealed.data(), sealed.size(), plain));
  EXPECT_FALSE(open(k1, nullptr, 0, sealed.data(), sealed.size(), plain));
  EXPECT_FALSE(open(k1, aad, 1, sealed.data(), kNonceSize + kTagSize - 1, plain));
}

}  // namespace
}  // namespace keychain
