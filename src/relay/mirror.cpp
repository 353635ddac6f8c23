#include "relay/mirror.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

namespace quarnel::relay::agent {
namespace {

constexpr std::uint8_t format_version = 0x01;
constexpr std::uint64_t max_offset = 0xFFFFFFFFull;

// The record's offset from the base, or none when the format cannot carry
// the record.
bool kept(const MirrorRec& r, std::uint64_t base, std::uint32_t& offset) {
    if (r.data.empty() || r.data.size() > max_mirror_data) return false;
    std::uint64_t off = r.time < base ? 0 : r.time - base;
    if (off > max_offset) return false;
    offset = static_cast<std::uint32_t>(off);
    return true;
}

std::uint8_t* put_be(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) *at++ = static_cast<std::uint8_t>(value >> (8 * i));
    return at;
}

}  // namespace

std::vector<std::uint8_t> encode_batch(std::span<const MirrorRec> records) {
    if (records.empty()) return {};
    const std::uint64_t base = records.front().time;
    std::size_t size = batch_header_size;
    std::uint32_t offset = 0;
    for (const auto& r : records)
        if (kept(r, base, offset)) size += record_header_size + r.data.size();

    std::vector<std::uint8_t> out(size);
    std::uint8_t* at = out.data();
    *at++ = format_version;
    at = put_be(at, base, 8);
    for (const auto& r : records) {
        if (!kept(r, base, offset)) continue;
        *at++ = r.from_server ? 1 : 0;
        at = put_be(at, offset, 4);
        at = put_be(at, r.data.size(), 2);
        at = std::copy(r.data.begin(), r.data.end(), at);
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> compress_batch(std::span<const std::uint8_t> batch) {
    uLongf size = compressBound(static_cast<uLong>(batch.size()));
    std::vector<std::uint8_t> out(size);
    int rc = compress2(out.data(), &size, batch.data(), static_cast<uLong>(batch.size()), 6);
    if (rc != Z_OK) return std::unexpected(std::string("zlib: ") + zError(rc));
    out.resize(size);
    return out;
}

bool PendingBatch::add(MirrorRec record) {
    counted_ += record.data.size() + record_header_size;
    records_.push_back(std::move(record));
    return counted_ >= flush_at;
}

std::vector<MirrorRec> PendingBatch::take() {
    counted_ = 0;
    return std::exchange(records_, {});
}

}  // namespace quarnel::relay::agent
