// Checks of minisign signatures (Ed25519, libsodium): a public key, a
// signature file, and a file verified with both.
//
// Both signature forms are read: "Ed" signs the file itself, "ED" its
// BLAKE2b-512 hash. The key id must be the key's, and the trusted comment's
// global signature must hold too.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quarnel::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};

    // From the text of a public-key file: an untrusted comment line, then
    // the key line.
    static std::expected<PublicKey, std::string> parse(std::string_view file_text);
    // From that file's text encoded as one base64 text (with or without its
    // padding), the form of the build setting.
    static std::expected<PublicKey, std::string> parse_encoded(std::string_view base64);
};

struct Signature {
    bool prehashed = false;  // "ED": the signature is over the file's hash
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};

    // From the text of a signature file: untrusted comment, signature,
    // trusted comment, global signature (lines after these are not read).
    static std::expected<Signature, std::string> parse(std::string_view file_text);
};

// The key id as minisign prints it: a little-endian number in capital hex
// digits, without leading zeros.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// The data's signature and the trusted comment's global signature, both by
// the key.
std::expected<void, std::string> verify(std::span<const std::uint8_t> data, const Signature& sig, const PublicKey& key);
std::expected<void, std::string> verify_file(const std::filesystem::path& path, const Signature& sig,
                                             const PublicKey& key);

// Only the trusted comment's global signature (over the signature and the
// comment): the comment is the key's, whatever file the signature is for.
// Needs no file, so it can be checked before the file is fetched.
std::expected<void, std::string> verify_trusted_comment(const Signature& sig, const PublicKey& key);

}  // namespace quarnel::minisign
