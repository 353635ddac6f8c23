#include "services/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace quarnel::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// Standard base64 with its padding, nothing else allowed.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, int variant = sodium_base64_VARIANT_ORIGINAL) {
    // Nothing decodes to nothing; libsodium takes no null buffer.
    if (text.empty()) return std::vector<std::uint8_t>{};
    std::vector<std::uint8_t> out(text.size());
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, variant) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// The first `n` lines ("\n" ends a line, a "\r" before it is dropped);
// fewer when the text has fewer.
std::vector<std::string_view> lines(std::string_view text, std::size_t n) {
    std::vector<std::string_view> out;
    while (out.size() < n && !text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (eol == std::string_view::npos) break;
        text.remove_prefix(eol + 1);
    }
    return out;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    std::uint64_t v = 0;
    for (std::size_t i = id.size(); i-- > 0;) v = v << 8 | id[i];
    return fmt::format("{:X}", v);
}

std::expected<PublicKey, std::string> PublicKey::parse(std::string_view file_text) {
    auto l = lines(file_text, 2);
    if (l.size() < 2 || !l[0].starts_with(kUntrusted))
        return std::unexpected(std::string("not a minisign public key (expected a comment line and a key line)"));
    auto raw = decode(l[1]);
    if (!raw || raw->size() != 42) return std::unexpected(std::string("not a minisign public key (bad key line)"));
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected(std::string("not a minisign public key (unknown algorithm)"));
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<PublicKey, std::string> PublicKey::parse_encoded(std::string_view base64) {
    auto text = decode(base64);
    if (!text) text = decode(base64, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    if (!text) return std::unexpected(std::string("the public key is not base64 text"));
    return parse(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

std::expected<Signature, std::string> Signature::parse(std::string_view file_text) {
    auto l = lines(file_text, 4);
    if (l.size() < 4) return std::unexpected(std::string("not a minisign signature (fewer than four lines)"));
    if (!l[0].starts_with(kUntrusted))
        return std::unexpected(std::string("not a minisign signature (no untrusted comment line)"));
    if (!l[2].starts_with(kTrusted))
        return std::unexpected(std::string("not a minisign signature (no trusted comment line)"));
    auto raw = decode(l[1]);
    if (!raw || raw->size() != 74) return std::unexpected(std::string("not a minisign signature (bad signature line)"));
    auto global = decode(l[3]);
    if (!global || global->size() != 64)
        return std::unexpected(std::string("not a minisign signature (bad global signature line)"));
    Signature sig;
    if ((*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
        return std::unexpected(std::string("not a minisign signature (unknown algorithm)"));
    sig.prehashed = (*raw)[1] == 'D';
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    sig.trusted_comment = std::string(l[2].substr(kTrusted.size()));
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

namespace {

std::expected<void, std::string> check_key(const Signature& sig, const PublicKey& key) {
    if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
    if (sig.key_id != key.key_id) {
        return std::unexpected(fmt::format("signed with another key (key id {}, expected {})", key_id_text(sig.key_id),
                                           key_id_text(key.key_id)));
    }
    return {};
}

std::expected<void, std::string> check_global(const Signature& sig, const PublicKey& key) {
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()))
        return std::unexpected(std::string("the trusted comment does not match its signature"));
    return {};
}

}  // namespace

std::expected<void, std::string> verify(std::span<const std::uint8_t> data, const Signature& sig,
                                        const PublicKey& key) {
    if (auto ok = check_key(sig, key); !ok) return ok;
    int bad;
    if (sig.prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        bad = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        bad = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (bad) return std::unexpected(std::string("the signature does not match the file"));
    return check_global(sig, key);
}

std::expected<void, std::string> verify_trusted_comment(const Signature& sig, const PublicKey& key) {
    if (auto ok = check_key(sig, key); !ok) return ok;
    return check_global(sig, key);
}

std::expected<void, std::string> verify_file(const std::filesystem::path& path, const Signature& sig,
                                             const PublicKey& key) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(fmt::format("{} is not a readable file", path.string()));
    }
    auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) {
        ::close(fd);
        return verify({}, sig, key);
    }
    // Mapped, not read: a package may be hundreds of megabytes.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return std::unexpected(fmt::format("cannot map {}: {}", path.string(), std::strerror(errno)));
    auto result = verify(std::span(static_cast<const std::uint8_t*>(map), size), sig, key);
    ::munmap(map, size);
    return result;
}

}  // namespace quarnel::minisign
