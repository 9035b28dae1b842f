// The content pipeline on its own: decryption, downloads and unpacking.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "content_server.h"
#include "job_pack.h"
#include "temp_dir.h"
#include "util/job_content.h"
#include "util/job_crypto.h"
#include "util/job_files.h"

namespace jobrelay {
namespace {

// Exactly 32 characters: all of them form the 256-bit key, and the first 16 serve as the IV as
// well.
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // The marker tells an absent file from an empty one, and the tests use it as the expected
  // content where nothing may be written.
  if (!f) return "<missing>";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Base64 of `plain` encrypted under the secret's key with `pad` bytes of PKCS#7 padding
// replaced by `last` in the final byte.
std::string sealWithLastByte(std::string plain, uint8_t last) {
  // Rounds up to the next whole block and always adds at least one byte: 13 characters become 16,
  // and an empty string becomes 16. The filler is zeros and only the last byte is set, so "hello
  // world!!" with 3 ends in 0, 0, 3.
  plain.resize((plain.size() / 16 + 1) * 16, '\0');
  plain.back() = static_cast<char>(last);
  uint8_t key[32], iv[16];
  memcpy(key, kSecret, 32);
  // A copy is needed because mbedtls_aes_crypt_cbc writes the next IV back into this buffer.
  memcpy(iv, kSecret, 16);
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_enc(&ctx, key, 256);
  std::string cipher(plain.size(), '\0');
  mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, plain.size(), iv,
                        reinterpret_cast<const uint8_t*>(plain.data()),
                        reinterpret_cast<uint8_t*>(cipher.data()));
  mbedtls_aes_free(&ctx);
  // Base64 needs four characters for every three bytes, plus a terminating zero. One block of 16
  // bytes takes 24 + 1, which fits in the 32 reserved here.
  std::string b64(cipher.size() * 2, '\0');
  size_t n = 0;
  mbedtls_base64_encode(reinterpret_cast<uint8_t*>(b64.data()), b64.size(), &n,
                        reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size());
  // The reported length leaves out the terminating zero, so this trims the buffer to the text
  // alone.
  b64.resize(n);
  return b64;
}

// The lengths cover less than a block, exactly one block, and 62 blocks with 8 bytes left over.
TEST(JobCrypto, DecryptsWhatTheCloudEncrypted) {
  for (const std::string& plain :
       {std::string("x"), std::string(16, 'a'), std::string(1000, 'z')}) {
    std::string out;
    ASSERT_EQ(aesJobDecryptWithSecret(aesJobEncryptWithSecret(plain, kSecret), kSecret, out), 0);
    EXPECT_EQ(out, plain);
  }
}

TEST(JobCrypto, PaddingAndBadInput) {
  // Binary content as an archive holds it: zero bytes inside and at the end.
  const char kInner[] = "PK\x03\x04\0\0\x14\0data\0\0\0more\xff";
  // The explicit length keeps the zero bytes inside, where a plain C string would stop at the
  // first. The subtraction drops only the literal's own terminator, which leaves 20 bytes.
  const std::string inner(kInner, sizeof kInner - 1);
  // 25 bytes, which zero padding fills up to 32. Stripping then removes 12 zeros, the 7 added and
  // these 5, so that case yields inner again, while PKCS#7 gives the data back whole.
  const std::string trailing = inner + std::string(5, '\0');
  const std::string blockOfZeros(16, '\0');
  // Each row decrypts text with secret and expects rc, and on success out. The final byte decides
  // how padding is removed: the "pad of 3" row has zeros before its count and still loses exactly
  // three bytes.
  struct Case {
    const char* what;
    std::string text;
    std::string secret;
    int rc;
    std::string out;
  } cases[] = {
      {"text, zero padding", aesJobEncryptWithSecret("hello world", kSecret), kSecret, 0,
       "hello world"},
      {"text of whole blocks, zero padding", aesJobEncryptWithSecret(std::string(32, 't'), kSecret),
       kSecret, 0, std::string(32, 't')},
      {"text, PKCS#7", aesJobEncryptWithSecret("hello world", kSecret, JobPadding::kPkcs7), kSecret,
       0, "hello world"},
      {"PKCS#7 pad of 3", sealWithLastByte("hello world!!", 3), kSecret, 0, "hello world!!"},
      {"binary with zero bytes inside, zero padding", aesJobEncryptWithSecret(inner, kSecret),
       kSecret, 0, inner},
      {"binary with zero bytes inside, PKCS#7",
       aesJobEncryptWithSecret(inner, kSecret, JobPadding::kPkcs7), kSecret, 0, inner},
      {"binary ending in zero bytes, PKCS#7",
       aesJobEncryptWithSecret(trailing, kSecret, JobPadding::kPkcs7), kSecret, 0, trailing},
      {"a block of zero bytes, PKCS#7",
       aesJobEncryptWithSecret(blockOfZeros, kSecret, JobPadding::kPkcs7), kSecret, 0,
       blockOfZeros},
      // Zero padding cannot be told from the data's own trailing zeros; only the last block's
      // run goes, so earlier zero blocks stay.
      {"binary ending in zero bytes, zero padding", aesJobEncryptWithSecret(trailing, kSecret),
       kSecret, 0, inner},
      {"zero blocks, zero padding", aesJobEncryptWithSecret(blockOfZeros, kSecret), kSecret, 0,
       blockOfZeros},
      {"pad count past the data", sealWithLastByte("hi", 200), kSecret, -1, ""},
      {"pad count of the whole block", sealWithLastByte("", 16), kSecret, 0, ""},
      {"\"=\" inside the text", "QU=DRA==", kSecret, -1, ""},
      {"three \"=\"",
       "QUJD"
       "R===",
       kSecret, -1, ""},
      {"empty secret", "QUJDRA==", "", -1, ""},
      {"empty text", "", kSecret, 0, ""},
      {"not Base64", "!!!!", kSecret, -1, ""},
      {"less than a block", "QUJDRA==", kSecret, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from a non-empty string shows that a successful call with no data really clears the
    // output. "QUJDRA==" is such a case: it decodes to 4 bytes, less than one block, and gives 0
    // with empty text.
    std::string out = "unchanged";
    EXPECT_EQ(aesJobDecryptWithSecret(c.text, c.secret, out), c.rc);
    // After a failure the output is not compared, so callers must not rely on what it holds then.
    if (c.rc == 0) {
      EXPECT_EQ(out, c.out);
    }
  }
  EXPECT_TRUE(isBase64Text(""));
  EXPECT_TRUE(isBase64Text("ab+/"));
  // Three characters are not a multiple of four. The next line refuses "-" and "_", which belong
  // to the URL variant of the alphabet.
  EXPECT_FALSE(isBase64Text("abc"));
  EXPECT_FALSE(isBase64Text("ab-_"));
}

TEST(JobCrypto, ContentDecryptsTheSameInPiecesOfAnySize) {
  std::string plain(5000, '\0');
  // Only every seventh byte is written, so the data is mostly zeros, and a decoder that stripped
  // zeros anywhere but at the very end would lose some of it.
  for (size_t i = 0; i < plain.size(); i += 7) plain[i] = static_cast<char>(i);
  for (JobPadding padding : {JobPadding::kZero, JobPadding::kPkcs7}) {
    // The closing "end" keeps the data from finishing in zeros, which zero padding could not give
    // back. The 5003 bytes are padded to 5008 either way.
    const std::string text = aesJobEncryptWithSecret(plain + "end", kSecret, padding);
    // Pieces of 1 and 3 split the four-character Base64 groups. A piece of 700 keeps the groups
    // whole but decodes to 525 bytes, which is not a whole number of blocks. A piece of 4096 takes
    // the 6680 characters in two steps.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{700}, size_t{4096}}) {
      SCOPED_TRACE(piece);
      std::string out;
      // The sink may be called many times, so it appends. It writes to out by reference, so out is
      // declared first and outlives the stream.
      JobDecryptStream stream(kSecret, [&out](const uint8_t* data, size_t n) {
        out.append(reinterpret_cast<const char*>(data), n);
        return true;
      });
      for (size_t at = 0; at < text.size(); at += piece)
        stream.feed(text.data() + at, std::min(piece, text.size() - at));
      ASSERT_TRUE(stream.looksEncrypted());
      // finish() has to follow the last feed, because which block carries the padding is known
      // only once the input has ended.
      ASSERT_EQ(stream.finish(), 0);
      // Compared through EXPECT_TRUE so that a mismatch prints the size and not 5000 bytes of
      // binary data.
      EXPECT_TRUE(out == plain + "end") << out.size();
    }
  }
}

// Gives each test its own folder, short limits and a device secret it can change. The secret
// source and the limits are set through free functions, outside the fixture object, so SetUp
// installs them anew for each test.
class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // The lambda reads secret_ each time it is called, so a test can switch the secret halfway by
    // assigning to the member.
    setDeviceSecretSource([this] { return secret_; });
    ContentLimits limits;
    limits.stall_timeout_s = 1;
    limits.connect_timeout_s = 2;
    // One mebibyte, low enough that the oversized archives in the unpacking test go past it with
    // little data.
    limits.unzip_max_bytes = 1u << 20;
    setContentLimits(limits);
  }
  // The installed lambda holds a pointer to this fixture, so it has to be removed before the
  // fixture is destroyed.
  void TearDown() override { setDeviceSecretSource(nullptr); }
  std::string path(const std::string& rel) const { return dir_.path() + "/" + rel; }

  corvex::test::TempDir dir_{"jobrelay-content", true};
  std::string secret_ = kSecret;
};

// Whether content looks encrypted depends on its form alone. "abc" has the wrong length for Base64
// and is taken as plain text when there is no secret, while "abcd" passes as Base64, is treated as
// encrypted and fails for want of a key.
TEST_F(ContentTest, InlineContentIsDecryptedOnlyWhenItLooksEncrypted) {
  struct Case {
    const char* what;
    std::string content;
    std::string secret;
    int rc;
    std::string written;
  } cases[] = {
      // A gateway with a device secret takes only encrypted content.
      {"three characters", "abc", kSecret, -1, "<missing>"},
      {"JSON", R"({"a":1})", kSecret, -1, "<missing>"},
      {"encrypted", aesJobEncryptWithSecret("plain text", kSecret), kSecret, 0, "plain text"},
      {"three characters, no secret", "abc", "", 0, "abc"},
      {"JSON, no secret", R"({"a":1})", "", 0, R"({"a":1})"},
      {"four letters, no secret", "abcd", "", -1, "<missing>"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    secret_ = c.secret;
    // Each case writes to a new path, so a file left by an earlier case cannot hide a missing or
    // unwanted write.
    const std::string out = path("inline" + std::to_string(n++));
    EXPECT_EQ(downloadJob(c.content, "text", out, true), c.rc);
    EXPECT_EQ(slurp(out), c.written);
  }
}

TEST_F(ContentTest, DownloadsEndOnErrorsDropsAndStalls) {
  const std::string root = path("served");
  mkdir(root.c_str(), 0755);
  std::ofstream(root + "/ok.txt") << "hello";
  std::string big(300000, '\0');
  // The multiplication is done before the shift, which gives bytes that vary along the file
  // instead of one repeated value.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 >> 3);
  std::ofstream(root + "/big.bin", std::ios::binary) << big;
  content::ContentServer server(root);
  ASSERT_TRUE(server.start(0));
  struct Case {
    const char* what;
    std::string url;
    content::ContentServer::Fault fault;
    // The result mixes 0 for success, HTTP statuses such as 404 and transfer errors, so rows whose
    // exact error does not matter use -2.
    int rc;  // -2: any non-zero
  } cases[] = {
      {"found", server.url("ok.txt"), content::ContentServer::Fault::kNone, 0},
      {"not found", server.url("nothing"), content::ContentServer::Fault::kNone, 404},
      {"dropped", server.url("big.bin"), content::ContentServer::Fault::kDrop, -2},
      {"stalled", server.url("big.bin"), content::ContentServer::Fault::kStall, -2},
      // One byte every 100 ms, far below the default limit of 1024 bytes per second.
      {"dripping", server.url("big.bin"), content::ContentServer::Fault::kDrip, 28},
      {"local file", "file:///etc/passwd", content::ContentServer::Fault::kNone, -2},
      {"other scheme", "ftp://127.0.0.1/x", content::ContentServer::Fault::kNone, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The setting stays on the server until it is changed, so every case sets its own, including
    // those that want none.
    server.set_fault(c.fault, 1000);
    const int rc = http_download(c.url, path("got"));
    if (c.rc == -2) {
      EXPECT_NE(rc, 0);
    } else {
      EXPECT_EQ(rc, c.rc);
    }
  }
  server.set_fault(content::ContentServer::Fault::kNone);
  // The same target path was used by the failed transfers above, so this also shows that a later
  // good download replaces whatever they left.
  EXPECT_EQ(http_download(server.url("ok.txt"), path("got")), 0);
  EXPECT_EQ(slurp(path("got")), "hello");
  // Downloaded encrypted text is decrypted in place.
  std::ofstream(root + "/sealed") << aesJobEncryptWithSecret("{\"x\":1}", kSecret);
  EXPECT_EQ(downloadJob(server.url("sealed"), "oss", path("index"), true), 0);
  EXPECT_EQ(slurp(path("index")), "{\"x\":1}");
  // And binary content byte for byte.
  const std::string binary("\0\x01\0\xfe\0", 5);
  // PKCS#7 is needed here because the data ends in a zero byte; with zero padding only four of the
  // five bytes would come back.
  std::ofstream(root + "/sealed.bin")
      << aesJobEncryptWithSecret(binary, kSecret, JobPadding::kPkcs7);
  EXPECT_EQ(downloadJob(server.url("sealed.bin"), "oss", path("binary"), true), 0);
  EXPECT_EQ(slurp(path("binary")), binary);
  // Plain content is refused while the gateway has a device secret, taken without one.
  EXPECT_EQ(downloadJob(server.url("ok.txt"), "oss", path("plain"), true), -1);
  secret_ = "";
  // The same file and target as the refused call above. Only the secret has changed, and the five
  // letters of "hello" cannot pass as Base64, so they are stored as they are.
  EXPECT_EQ(downloadJob(server.url("ok.txt"), "oss", path("plain"), true), 0);
  EXPECT_EQ(slurp(path("plain")), "hello");
}

TEST_F(ContentTest, UnpacksIntoTheTargetOnlyAndRefusesWhatWouldEscapeIt) {
  const std::string target = path("job/target");
  ASSERT_EQ(mkDir(target), 0);
  std::ofstream(target + "/old.txt") << "old";
  const std::string good = path("good.zip");
  // The optional third field is the Unix mode in octal. 040755 marks a folder; further down,
  // 0120777 marks a symbolic link whose content is its target, and 020644 a character device.
  ASSERT_TRUE(jobctl::writeZip(good, {{"d/", "", 040755}, {"d/f.txt", "F"}, {"top.txt", "T"}}));
  ASSERT_EQ(unzipTask(good, target), 0);
  EXPECT_EQ(slurp(target + "/d/f.txt"), "F");
  EXPECT_EQ(slurp(target + "/top.txt"), "T");
  // Unpacking adds to the target folder and leaves files that are not in the archive alone.
  EXPECT_EQ(slurp(target + "/old.txt"), "old");

  std::string whole = slurp(good);
  // Every refused archive starts with a harmless top.txt holding "X". If entries were written to
  // the target as they were read, this would replace the "T" unpacked earlier, so the check in the
  // loop shows that a refusal changes nothing. The two files of "lying bomb" are 600000 bytes
  // each, under the limit alone, but 1200000 together exceed 1048576.
  struct Case {
    const char* what;
    std::vector<jobctl::ZipEntry> entries;
    int rc;
  } cases[] = {
      {"dot-dot", {{"top.txt", "X"}, {"../escaped.txt", "E"}}, 3},
      {"dot-dot inside", {{"top.txt", "X"}, {"d/../../escaped.txt", "E"}}, 3},
      {"absolute", {{"top.txt", "X"}, {"/tmp/escaped.txt", "E"}}, 3},
      {"link", {{"top.txt", "X"}, {"lnk", "/etc", 0120777}}, 3},
      {"device", {{"top.txt", "X"}, {"dev", "", 020644}}, 3},
      {"bomb", {{"top.txt", "X"}, {"big", std::string(2u << 20, 'b')}}, 6},
      {"lying bomb",
       {{"top.txt", "X"}, {"a", std::string(600000, 'a')}, {"b", std::string(600000, 'b')}},
       6},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string zip = path("bad" + std::to_string(n++) + ".zip");
    ASSERT_TRUE(jobctl::writeZip(zip, c.entries));
    EXPECT_EQ(unzipTask(zip, target), c.rc);
    EXPECT_EQ(slurp(target + "/top.txt"), "T");
    // From job/target both dot-dot names resolve to job/escaped.txt. The next line also looks one
    // level higher.
    EXPECT_FALSE(slurp(path("job/escaped.txt")) != "<missing>");
    EXPECT_FALSE(slurp(path("escaped.txt")) != "<missing>");
  }
  // A ZIP archive ends with a record of at least 22 bytes that locates its directory. Cutting 30
  // bytes removes that record and part of the directory before it.
  std::ofstream(path("cut.zip"), std::ios::binary) << whole.substr(0, whole.size() - 30);
  EXPECT_EQ(unzipTask(path("cut.zip"), target), 1);
  EXPECT_EQ(unzipTask(path("absent.zip"), target), 1);
  EXPECT_EQ(slurp(target + "/top.txt"), "T");
  // No staging folder is left behind.
  EXPECT_EQ(rmDir(target), 0);
  EXPECT_EQ(rmDir(path("job")), 0);
}

TEST_F(ContentTest, JobFoldersStayUnderTheRoot) {
  const std::string p = generateDir("FunctionComputeConfig", "7");
  // The executor name is lower-cased in the path, while the job id is used as it is.
  EXPECT_EQ(p, dir_.path() + "/downloaded-job/functioncomputeconfig/7");
  struct stat st;
  // The call creates the folder and does not merely work out its name.
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  // Each of these ids would name the executor's own folder, a place above it or a nested one
  // instead of a single folder below it. The empty string is the refusal, so callers have to check
  // for it.
  for (const char* id : {"..", ".", "", "a/b", "../x"}) EXPECT_EQ(generateDir("x", id), "") << id;
  EXPECT_EQ(generateDir("..", "1"), "");
}

}  // namespace
}  // namespace jobrelay
