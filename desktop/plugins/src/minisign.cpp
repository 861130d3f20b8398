/*
 * Checks a detached Ed25519 signature in the minisign text format against a public key, using
 * libsodium. VerifyMinisign splits both texts with Lines, decodes their base64 lines with
 * DecodeBase64, matches the algorithm tag and key id, then verifies the message and after it the
 * trusted comment. Ok is returned only once both signatures hold.
 */
#include "zx/desktop/plugins/minisign.h"

#include <sodium.h>

#include <vector>

#include "zx/base/split.h"

namespace zx::desktop {
namespace {

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string& line : SplitOn(text, '\n')) {
    // Blank lines and carriage returns are dropped, so a trailing newline or Windows line ends do
    // not disturb the line count checked later.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  if (sodium_init() < 0) return Error("failed to initialise the signature library");
  // Four characters give three bytes and the extra 3 cover a partial group: 10 characters get 2 *
  // 3 + 3 = 9 bytes. `len` trims the rest.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Error("invalid base64");
  }
  out.resize(len);
  return out;
}

Status VerifyMinisign(std::string_view public_key, std::string_view signature,
                      std::string_view message) {
  if (sodium_init() < 0) return Error("failed to initialise the signature library");
  auto key_lines = Lines(public_key);
  if (key_lines.empty()) return Error("invalid public key");
  auto key = DecodeBase64(key_lines.back());
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42; a signature has 64 bytes after the
  // same 10, so 74.
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0)
    return Error("invalid public key");

  auto sig_lines = Lines(signature);
  if (sig_lines.size() != 4 || !sig_lines[0].starts_with("untrusted comment:") ||
      !sig_lines[2].starts_with("trusted comment: ")) {
    return Error("invalid signature");
  }
  auto sig = DecodeBase64(sig_lines[1]);
  auto global = DecodeBase64(sig_lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return Error("invalid signature");
  }
  // "ED" signs the 64-byte BLAKE2b digest of the message, "Ed" the message itself.
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return Error("unsupported signature algorithm");
  if (sig->compare(2, 8, *key, 2, 8) != 0) return Error("the signature was made with another key");

  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int rc = 0;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    rc = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, pk);
  } else {
    rc = crypto_sign_verify_detached(
        sig_bytes, reinterpret_cast<const unsigned char*>(message.data()), message.size(), pk);
  }
  if (rc != 0) return Error("signature verification failed");

  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // 17-character prefix, which ties the comment to this signature.
  std::string trusted = sig->substr(10, 64) + sig_lines[2].substr(17);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(trusted.data()),
                                  trusted.size(), pk) != 0) {
    return Error("trusted comment verification failed");
  }
  return Ok();
}

}  // namespace zx::desktop
