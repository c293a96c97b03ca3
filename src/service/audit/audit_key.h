// The audit trail's key and the card digest.
//
// The key is 32 random bytes kept as 64 hexadecimal digits and a line feed in
// a file of its own (config/audit.key beside config.json). loadOrCreateKey
// reads it, or creates it when it is missing: written to a temporary file of
// mode 0640 in the same directory and linked into place, so that two
// processes creating it at once end up with one key and a reader never sees
// half a key. A file that is there but does not hold a key is an error, never
// replaced: lines digested with the old key would no longer be found. loadKey
// only reads.
//
// cardDigest: HMAC-SHA-256 of the card number under the key, as the first 16
// hexadecimal digits (lower case). The number is taken without surrounding
// blanks and with ASCII letters in upper case, so "...002x" and "...002X"
// give one digest. Without the key the digest tells nothing about the number.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace audit {

using Key = std::array<unsigned char, 32>;

std::expected<Key, std::string> loadKey(const std::string& path);
std::expected<Key, std::string> loadOrCreateKey(const std::string& path);

std::string normaliseCardNumber(std::string_view number);
std::string cardDigest(const Key& key, std::string_view cardNumber);

}  // namespace audit
