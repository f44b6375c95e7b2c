// Minisign signatures: both algorithms, the refusals, the key the build embeds, and agreement with
// Debian's own minisign program in both directions.
#include "app/runtime/minisign.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/update_support.hpp"

namespace tavrine {
namespace {

using testing::Prehash;
using testing::SigningKey;

// The algorithm is read from the signature, not the key, so one parsed key serves both rounds.
// What verify answers must equal the signed trusted comment exactly, tab included.
TEST(Minisign, BothAlgorithmsVerifyAndAnswerTheTrustedComment) {
  SigningKey key = SigningKey::generate();
  auto pk = ASSERT_OK(minisign::parse_embedded_key(key.embedded()));
  for (Prehash p : {Prehash::yes, Prehash::legacy}) {
    std::string sig = key.sign("archive bytes", "timestamp:1700000000\tversion:1.2.0", p);
    EXPECT_EQ(ASSERT_OK(minisign::verify(pk, "archive bytes", sig)), "timestamp:1700000000\tversion:1.2.0");
  }
}

TEST(Minisign, RefusesTamperingAnotherKeyAndMalformedFiles) {
  SigningKey key = SigningKey::generate();
  SigningKey other = SigningKey::generate();
  SigningKey same_id = SigningKey::generate();
  same_id.id = key.id;  // another secret key under the same id
  auto pk = ASSERT_OK(minisign::parse_embedded_key(key.embedded()));
  std::string data = "archive bytes";
  std::string good = key.sign(data, "version:1.2.0");

  std::string tampered_comment = good;
  // Both texts are 13 characters long, so the file keeps its shape and only the signature covering
  // the trusted comment can reveal the change.
  tampered_comment.replace(tampered_comment.find("version:1.2.0"), 13, "version:9.9.9");
  std::string wrong_algorithm = good;
  {
    // "ED" is "RUQ" in the first four Base64 characters of the signature line; "XX" is "WFg".
    size_t line = good.find('\n') + 1;
    // Three Base64 characters carry 18 bits: the two algorithm bytes and the top two bits of the
    // key id, which this sets to zero. The id may therefore change too, yet the expected answer is
    // the malformed error, not the one for another key.
    wrong_algorithm.replace(line, 3, "WFg");
  }
  // Each row expects one exact message. A different id is told apart from a wrong secret key under
  // the same id, which only the signature check can notice. In the three-line row, the search from
  // size - 2 passes over a newline ending the file, so the whole last line is cut.
  struct Case {
    const char* what;
    std::string data;
    std::string signature;
    const char* error;
  } cases[] = {
      {"a flipped byte", "archive bytez", good, "The update signature does not match the downloaded file"},
      {"another key", data, other.sign(data, "version:1.2.0"), "The update was signed with another key"},
      {"another key, same id", data, same_id.sign(data, "version:1.2.0"),
       "The update signature does not match the downloaded file"},
      {"a tampered trusted comment", data, tampered_comment, "The update signature's trusted comment was altered"},
      {"three lines", data, good.substr(0, good.rfind('\n', good.size() - 2)), "The update signature is malformed"},
      {"no trusted comment prefix", data,
       [&] {
         std::string s = good;
         // The 18 characters include the leading newline, which keeps the search from matching
         // inside "untrusted comment: " on the first line.
         s.replace(s.find("\ntrusted comment: "), 18, "\ncomment: ");
         return s;
       }(),
       "The update signature is malformed"},
      {"an unknown algorithm", data, wrong_algorithm, "The update signature is malformed"},
      {"empty", data, "", "The update signature is malformed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing::error_text(minisign::verify(pk, c.data, c.signature)), c.error) << c.what;
}

// An empty key has its own error, apart from a malformed one, and whitespace around the key is
// accepted.
TEST(Minisign, TheEmbeddedKeyIsTheBase64OfTheWholeKeyFile) {
  SigningKey key = SigningKey::generate();
  EXPECT_EQ(key.embedded().size(), 152u);
  auto pk = ASSERT_OK(minisign::parse_embedded_key("  " + key.embedded() + "\n"));
  EXPECT_TRUE(std::equal(pk.id.begin(), pk.id.end(), key.id.begin()));
  EXPECT_EQ(testing::error_text(minisign::parse_embedded_key("")), "This build of Tavrine has no update key");
  EXPECT_EQ(testing::error_text(minisign::parse_embedded_key("not base64!")), "The update key is malformed");
  // The outer Base64 and the comment line are fine here, but AAAA decodes to three bytes, far
  // short of the 42 that hold algorithm, id and key.
  EXPECT_EQ(testing::error_text(minisign::parse_embedded_key(minisign::base64_encode("untrusted comment: x\nAAAA\n"))),
            "The update key is malformed");
}

// Answers the command's exit code, or -1 when the shell did not exit normally, so a killed command
// can't pass for a 0.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Minisign, AgreesWithTheMinisignProgram) {
  if (!std::filesystem::exists("/usr/bin/minisign")) GTEST_SKIP() << "Debian's minisign is not installed";
  testing::TempDir dir;
  std::string pk = dir.file("key.pub"), sk = dir.file("key.sec"), file = dir.file("update.tar.gz");
  testing::write_file(file, "the archive's bytes");
  // -W makes a secret key without a password; otherwise the program would wait for one to be
  // typed.
  ASSERT_EQ(run("/usr/bin/minisign -G -W -p " + pk + " -s " + sk + " >/dev/null 2>&1"), 0);
  // The program writes the key id in its comment without leading zeros, so the file's length varies.
  std::string key_file = testing::read_file(pk);
  auto key = ASSERT_OK(minisign::parse_embedded_key(minisign::base64_encode(key_file)));

  // The program's signatures, prehashed and legacy, verify here.
  for (std::string legacy : {"", " -l"}) {
    std::string sig = dir.file("update.minisig");
    ASSERT_EQ(run("/usr/bin/minisign -S" + legacy + " -s " + sk + " -m " + file + " -x " + sig +
                  " -t 'version:1.2.0' >/dev/null 2>&1"),
              0);
    EXPECT_EQ(ASSERT_OK(minisign::verify(key, "the archive's bytes", testing::read_file(sig))), "version:1.2.0")
        << legacy;
    // The data lacks its last letter, so a verify that accepted everything would fail here.
    EXPECT_FALSE(minisign::verify(key, "the archive's byte", testing::read_file(sig))) << legacy;
  }

  // And the program accepts signatures made the way the tests make them.
  SigningKey ours = SigningKey::generate();
  // The program reads the plain key file, not the Base64 of it that the build embeds.
  testing::write_file(dir.file("ours.pub"), ours.public_file());
  for (Prehash p : {Prehash::yes, Prehash::legacy}) {
    testing::write_file(dir.file("ours.minisig"), ours.sign("the archive's bytes", "version:1.2.0", p));
    // Output is discarded, so the exit code alone tells whether the program accepted the
    // signature.
    EXPECT_EQ(run("/usr/bin/minisign -V -q -p " + dir.file("ours.pub") + " -m " + file + " -x " +
                  dir.file("ours.minisig") + " >/dev/null 2>&1"),
              0);
  }
}

}  // namespace
}  // namespace tavrine
