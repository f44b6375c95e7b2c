/*
 * Reads minisign public keys and checks signature files with libsodium. A key arrives either as
 * the plain key file or as that whole file in Base64 once more, and both ways end in the same
 * 42-byte decoding. A signature file is split into lines, its key id compared, then the data and
 * the trusted comment verified in turn; only after that is the comment handed back. Decoding,
 * encoding and verifying each run the one-time libsodium initialisation first. Bad input comes
 * back as a failed Result, while a failed initialisation throws.
 */
#include "app/runtime/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tavrine::minisign {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kMalformedKey = "The update key is malformed";
constexpr std::string_view kMalformed = "The update signature is malformed";

// sodium_init answers 1 when the library was already set up, so only a negative value is a
// failure. A throw leaves the once_flag unset, and the next call tries again.
void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The lines of a small text file, without their line ends ("\n" or "\r\n"); a final line end
// makes no empty last line.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into `text`, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without another '\n', substr(0, npos) takes the whole rest, so an unfinished last line still
    // counts. "a\r\nb" gives "a" and "b"; "a\n\n" gives "a" and one empty line.
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  init();
  // Room for the longest result: 56 characters give 56 / 4 * 3 + 3 = 45 bytes, of which a 42-byte
  // key uses 42. The resize below cuts the rest.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops at a foreign character, so
  // the end must also be the end of the text. No characters are ignored, so callers trim white
  // space first.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("invalid Base64 text");
  out.resize(length);
  return out;
}

std::string base64_encode(std::string_view data) {
  init();
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes(data), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<PublicKey> parse_key_file(std::string_view text) {
  // Trimming the whole text first keeps blank lines around the key from counting towards the limit
  // of two.
  std::vector<std::string_view> ls = lines(trim(text));
  // The key is the last line; an untrusted comment may come before it.
  if (ls.empty() || ls.size() > 2 || (ls.size() == 2 && !ls[0].starts_with("untrusted comment:")))
    return fail(std::string(kMalformedKey));
  auto raw = base64_decode(trim(ls.back()));
  // 42 bytes are "Ed" (2), the key id (8) and the key (32); the fixed offsets of the copies below
  // rely on this check.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail(std::string(kMalformedKey));
  PublicKey k;
  std::copy_n(bytes(*raw) + 2, 8, k.id.begin());
  std::copy_n(bytes(*raw) + 10, 32, k.key.begin());
  return k;
}

Result<PublicKey> parse_embedded_key(std::string_view base64_of_file) {
  std::string_view text = trim(base64_of_file);
  if (text.empty()) return fail("This build of Tavrine has no update key");
  auto file = base64_decode(text);
  if (!file) return fail(std::string(kMalformedKey));
  return parse_key_file(*file);
}

Result<std::string> verify(const PublicKey& key, std::string_view data, std::string_view signature_file) {
  init();
  // The file is not trimmed as a whole: one final line end is fine, but an extra blank line makes
  // the count differ from four. The first line is not examined, as neither signature covers it.
  std::vector<std::string_view> ls = lines(signature_file);
  if (ls.size() != 4 || !ls[2].starts_with(kTrustedPrefix)) return fail(std::string(kMalformed));
  auto signature = base64_decode(trim(ls[1]));
  auto global = base64_decode(trim(ls[3]));
  // 74 bytes are the algorithm (2), the key id (8) and the signature (64). Checked before anything
  // is read at a fixed offset.
  if (!signature || signature->size() != 74 || !global || global->size() != 64) return fail(std::string(kMalformed));
  std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return fail(std::string(kMalformed));
  // The id only selects a clearer message for a wrong key; whether the signature holds is decided
  // below.
  if (!std::equal(key.id.begin(), key.id.end(), bytes(*signature) + 2))
    return fail("The update was signed with another key");
  const uint8_t* sig = bytes(*signature) + 10;

  int good;
  if (algorithm == "ED") {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes(data), data.size(), nullptr, 0);
    good = crypto_sign_verify_detached(sig, digest.data(), digest.size(), key.key.data());
  } else {
    good = crypto_sign_verify_detached(sig, bytes(data), data.size(), key.key.data());
  }
  if (good != 0) return fail("The update signature does not match the downloaded file");

  // Taken exactly as written, without trimming, because the second signature covers these very
  // bytes. A comment of 20 bytes makes a signed text of 64 + 20 = 84.
  std::string trusted(ls[2].substr(kTrustedPrefix.size()));
  std::string signed_text(reinterpret_cast<const char*>(sig), 64);
  signed_text += trusted;
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_text), signed_text.size(), key.key.data()) != 0)
    return fail("The update signature's trusted comment was altered");
  return trusted;
}

}  // namespace tavrine::minisign
