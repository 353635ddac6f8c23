// The per-game child's scratch directory: a fresh private directory in the
// system temporary directory, removed with everything in it when its handle
// is dropped.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "main.h"

namespace quarnel::keltrim::scratch {

class ScratchDir {
public:
    // Creates $TMPDIR (else /tmp) / "keltrim-" + appid + "-" + 8 random
    // lowercase hex digits, mode 0700, not recursively. An existing directory
    // of that name is an error too.
    static std::expected<ScratchDir, BrokerError> create(std::string_view appid_text);

    ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    ScratchDir& operator=(ScratchDir&&) = delete;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();

    // Always absolute, so that removing it does not depend on the current
    // directory (the child works inside it).
    const std::filesystem::path& path() const { return path_; }

private:
    explicit ScratchDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// The base directory for scratch directories: $TMPDIR when set and not
// empty, else /tmp; made absolute against the current directory.
std::filesystem::path temp_base();

}  // namespace quarnel::keltrim::scratch
