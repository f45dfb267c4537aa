/*
 * Provides SHA-256 hashing, hex and Base64 text, random hex tokens and certificate fingerprints on
 * top of OpenSSL's EVP and RAND calls. The one-shot sha256 throws when OpenSSL fails. The
 * streaming Sha256 instead records a failure by dropping its context, so that finish returns none.
 * Base64 uses the standard alphabet with padding, and the decoder rejects unpadded tails, stray
 * padding and tails whose unused bits are set, reporting where the fault lies.
 * certificate_fingerprint chains these steps: PEM body to DER bytes, then SHA-256, then Base64.
 */
#include "ostrevo/core/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace ostrevo::core {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int size = 0;
  // Besides a failed call, a reported size other than the digest array's size counts as failure.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return digest;
}

void Sha256::Free::operator()(EVP_MD_CTX* context) const noexcept {
  EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // A failed init leaves the object without a context, which every later update and finish treat
  // as failure.
  if (context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) context_.reset();
}

void Sha256::update(std::string_view bytes) {
  // Empty input is skipped without calling OpenSSL; after any failure the context is dropped and
  // later updates do nothing.
  if (context_ && !bytes.empty() &&
      EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1)
    context_.reset();
}

std::optional<Sha256Digest> Sha256::finish() {
  // Moving the context out makes finish single-use: a second call, or any call after a failure,
  // returns none.
  const auto context = std::move(context_);
  Sha256Digest digest{};
  unsigned int size = 0;
  if (!context || EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 ||
      size != digest.size())
    return std::nullopt;
  return digest;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  // Produces lowercase hex, high nibble first, two characters per byte, so 0xA7 becomes "a7".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  const Sha256Digest digest = sha256(bytes);
  return to_hex(digest.data(), digest.size());
}

std::optional<std::string> random_hex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // n random bytes become 2n hex characters; an n of zero returns an empty string without touching
  // the random source.
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) return std::nullopt;
  return to_hex(bytes.data(), bytes.size());
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

// Maps each alphabet byte to its 6-bit value and every other byte, '=' included, to kInvalid; the
// decoder handles padding on its own.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

Base64Error invalid_symbol(std::size_t offset, std::uint8_t byte) {
  return {Base64Error::Kind::invalid_symbol, byte, offset};
}

}  // namespace

std::string base64_encode(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  // Reserves four output characters per started group of three bytes, so 5 bytes reserve 8.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(kAlphabet[(group >> 6) & 63]);
    out.push_back(kAlphabet[group & 63]);
  }
  // A single trailing byte gives two symbols and "==". For example, 0x4D makes the group 0x4D0000,
  // whose 6-bit fields 19 and 16 give "TQ==".
  if (size - i == 1) {
    const std::uint32_t group = bytes[i] << 16;
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.append("==");
  } else if (size - i == 2) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(kAlphabet[(group >> 6) & 63]);
    out.push_back(kPad);
  }
  return out;
}

std::string Base64Error::text() const {
  switch (kind) {
    case Kind::invalid_symbol:
      return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
    case Kind::invalid_last_symbol:
      return "Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) +
             ".";
    case Kind::invalid_length:
      // invalid_length reuses the offset field for the number it reports.
      return "Invalid input length: " + std::to_string(offset);
    case Kind::invalid_padding:
      return "Invalid padding";
  }
  // Reached only for a kind value outside the listed cases.
  return "Invalid padding";
}

// Every complete group but the last is decoded strictly first; the last group (which may
// carry padding) is checked separately, so an error always names the earliest fault of its
// region. A lone trailing symbol outside the alphabet (a stray newline, say) is reported
// before anything else because it is the likeliest mistake.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  const auto* input = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  const std::size_t remainder = length % 4;

  if (remainder == 1) {
    const std::uint8_t last = input[length - 1];
    if (last != kPad && kDecode[last] == kInvalid) {
      return std::unexpected(invalid_symbol(length - 1, last));
    }
  }

  // body covers the groups decoded strictly, and the rest is the tail. Length 8 gives body 4 and a
  // four-symbol tail, because a final full group may carry padding; length 6 gives body 4 and a
  // two-symbol tail.
  std::size_t body = length - remainder;
  if (remainder == 0) body = body >= 4 ? body - 4 : 0;

  std::vector<std::uint8_t> out;
  out.reserve(length / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t value = kDecode[input[i + k]];
      if (value == kInvalid) return std::unexpected(invalid_symbol(i + k, input[i + k]));
      group = (group << 6) | value;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    out.push_back(static_cast<std::uint8_t>(group));
  }

  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  std::uint8_t last_symbol = 0;
  std::array<std::uint8_t, 4> values{};
  for (std::size_t k = 0; body + k < length; ++k) {
    const std::uint8_t byte = input[body + k];
    if (byte == kPad) {
      // Padding may only follow at least two symbols of the group.
      if (k < 2) return std::unexpected(invalid_symbol(body + k, byte));
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // A symbol after padding is reported at the first '=', so "AA=A" fails at offset 2.
    if (padding > 0) return std::unexpected(invalid_symbol(body + first_padding, kPad));
    last_symbol = byte;
    const std::uint8_t value = kDecode[byte];
    if (value == kInvalid) return std::unexpected(invalid_symbol(body + k, byte));
    values[symbols++] = value;
  }

  // Fewer than two tail symbols cannot hold a byte; for "AAAAB" the reported number is 5. Empty
  // input skips this check and decodes to nothing.
  if (length > 0 && symbols < 2) {
    return std::unexpected(Base64Error{Base64Error::Kind::invalid_length, 0, body + symbols});
  }
  // Symbols plus padding must fill the group, so an unpadded tail such as the last two symbols of
  // "AAAAAA" fails here, and so does "AA=".
  if ((padding + symbols) % 4 != 0) {
    return std::unexpected(Base64Error{Base64Error::Kind::invalid_padding, 0, 0});
  }

  // The tail's symbols sit at the top of 32 bits; 2, 3 or 4 symbols give 1, 2 or 3 bytes.
  const std::size_t tail_bytes = symbols * 6 / 8;
  const std::uint32_t group = (std::uint32_t{values[0]} << 26) | (std::uint32_t{values[1]} << 20) |
                              (std::uint32_t{values[2]} << 14) | (std::uint32_t{values[3]} << 8);
  // The mask covers every bit below the decoded bytes, and a set bit there rejects a non-canonical
  // last symbol. "TQ==" passes, while "TR==" fails because R's low four bits hold 1. With four
  // symbols the mask covers only the low byte, which the shifts always leave zero.
  const std::uint32_t unused_bits = tail_bytes == 0 ? ~0u : ~0u >> (tail_bytes * 8);
  if (symbols > 0 && (group & unused_bits) != 0) {
    return std::unexpected(
        Base64Error{Base64Error::Kind::invalid_last_symbol, last_symbol, body + symbols - 1});
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) {
    out.push_back(static_cast<std::uint8_t>(group >> (24 - 8 * k)));
  }
  return out;
}

// Lines starting with "-----" are dropped and a trailing CR is cut. The other lines are joined
// unchanged, so a space or tab inside a line makes decoding fail.
std::expected<std::vector<std::uint8_t>, Base64Error> pem_body(std::string_view pem_text) {
  std::string joined;
  joined.reserve(pem_text.size());
  while (!pem_text.empty()) {
    const std::size_t end = pem_text.find('\n');
    std::string_view line = pem_text.substr(0, end);
    if (end == std::string_view::npos) {
      pem_text = {};
    } else {
      pem_text.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (!line.starts_with("-----")) joined.append(line);
  }
  return base64_decode(joined);
}

std::expected<std::string, Base64Error> certificate_fingerprint(std::string_view pem_text) {
  auto der = pem_body(pem_text);
  if (!der) return std::unexpected(der.error());
  const Sha256Digest digest =
      sha256(std::string_view(reinterpret_cast<const char*>(der->data()), der->size()));
  // The 32-byte SHA-256 digest encodes to 44 characters ending in one '='.
  return "SHA256:" + base64_encode(digest.data(), digest.size());
}

}  // namespace ostrevo::core
