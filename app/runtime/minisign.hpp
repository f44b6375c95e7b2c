#pragma once
// Signatures in the minisign format, checked with libsodium (Ed25519 and BLAKE2b-512).
//
// A public key is the two-line key file: an untrusted comment and the Base64 of "Ed", an 8-byte key
// id and the 32-byte Ed25519 key. A signature file has four lines: an untrusted comment, the Base64
// of the algorithm ("ED": the signature covers the BLAKE2b-512 digest of the data; "Ed": the legacy
// form that covers the data itself), the key id and the 64-byte signature, then "trusted comment: "
// with its text, and the Base64 of a second signature over the first signature followed by that
// text. A signature is good only when both signatures hold, so the trusted comment cannot be
// changed without the secret key.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/sys/error.hpp"

namespace tavrine::minisign {

struct PublicKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> key{};
};

// Reads the text of a public-key file (comment line optional).
Result<PublicKey> parse_key_file(std::string_view text);
// Reads the Base64 form of a whole public-key file, trimmed of white space first: how the build
// stores the update key.
Result<PublicKey> parse_embedded_key(std::string_view base64_of_file);

// Checks `signature_file` over `data` with `key`; answers the trusted comment's text.
Result<std::string> verify(const PublicKey& key, std::string_view data, std::string_view signature_file);

// Standard Base64 with padding; none when the text is not exactly that.
Result<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace tavrine::minisign
