// The content pipeline on its own: decryption, downloads and unpacking.
#include <gtest/gtest.h>

#include "util/job_crypto.h"

namespace jobrelay {
namespace {

TEST(JobCrypto, DecryptsWhatTheCloudEncrypted) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  for (const std::string& plain :
       {std::string("x"), std::string(16, 'a'), std::string(1000, 'z')}) {
    std::string out;
    ASSERT_EQ(aesJobDecryptWithSecret(aesJobEncryptWithSecret(plain, secret), secret, out), 0);
    EXPECT_EQ(out, plain);
  }
}

}  // namespace
}  // namespace jobrelay
