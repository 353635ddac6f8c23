#include "relay/mirror.h"

#include <gio/gio.h>
#include <zlib.h>

#include <algorithm>
#include <utility>

#include "base/handoff.h"
#include "base/log.h"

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

namespace quarnel::relay::agent {
namespace {

constexpr std::string_view kTarget = "quarnel_lib::relay::agent";

class Uploader {
public:
    Uploader(std::string url, mailbox::Receiver<MirrorRec> records, std::shared_ptr<Budget> budget,
             MirrorOptions options)
        : url_(std::move(url)), rx_(std::move(records)), budget_(std::move(budget)), options_(std::move(options)) {}

    ~Uploader() {
        g_source_destroy(tick_);
        g_source_unref(tick_);
    }

    void start() {
        GMainContext* ctx = g_main_context_get_thread_default();
        tick_ = g_timeout_source_new(static_cast<guint>(options_.interval.count()));
        g_source_set_callback(
            tick_,
            +[](gpointer p) -> gboolean {
                static_cast<Uploader*>(p)->on_tick();
                return G_SOURCE_CONTINUE;
            },
            this, nullptr);
        g_source_attach(tick_, ctx);
        rx_.start(
            ctx,
            [this](MirrorRec r) {
                if (pending_.add(std::move(r))) flush();
            },
            [this] {
                closing_ = true;
                flush();
            });
    }

private:
    void on_tick() {
        if (flushing_)
            tick_missed_ = true;
        else
            flush();
    }

    void flush() {
        if (pending_.empty()) return flushed();
        flushing_ = true;
        rx_.pause();
        compress_in_worker(pending_.take());
    }

    // Encoding and compression run on GIO's worker threads, so that a large
    // batch never holds up the peers on the agent's context.
    void compress_in_worker(std::vector<MirrorRec> records) {
        GTask* task = g_task_new(
            nullptr, nullptr,
            +[](GObject*, GAsyncResult* result, gpointer p) {
                handoff::taken_over(result);
                auto* batch =
                    static_cast<std::vector<std::uint8_t>*>(g_task_propagate_pointer(G_TASK(result), nullptr));
                std::unique_ptr<std::vector<std::uint8_t>> held(batch);
                static_cast<Uploader*>(p)->compressed(held.get());
            },
            this);
        g_task_set_task_data(task, new std::vector<MirrorRec>(std::move(records)),
                             [](gpointer p) { delete static_cast<std::vector<MirrorRec>*>(p); });
        // The records go to the worker and the batch comes back through
        // GLib's thread pool and the task's completion.
        handoff::handed_over(task);
        g_task_run_in_thread(
            task, +[](GTask* task, gpointer, gpointer data, GCancellable*) {
                handoff::taken_over(task);
                auto* records = static_cast<std::vector<MirrorRec>*>(data);
                auto packed = compress_batch(encode_batch(*records));
                auto* batch = packed ? new std::vector<std::uint8_t>(std::move(*packed)) : nullptr;
                handoff::handed_over(task);
                g_task_return_pointer(task, batch,
                                      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
            });
        g_object_unref(task);
    }

    void compressed(std::vector<std::uint8_t>* batch) {
        if (!batch || !budget_->take(batch->size())) return flushed();
        if (conn_) return send(std::move(*batch));
        dial_ = dial_edge(
            url_, [](EdgeEvent) { return true; },
            [this, b = std::move(*batch)](std::expected<std::unique_ptr<EdgeConn>, std::string>&& conn) mutable {
                dial_.reset();
                if (!conn) {
                    log::info(kTarget, "relay: mirror unavailable ({}) — this batch is not recorded", conn.error());
                    return flushed();
                }
                conn_ = std::move(*conn);
                send(std::move(b));
            },
            options_.edge);
    }

    void send(std::vector<std::uint8_t> batch) {
        if (!conn_->send(batch)) conn_.reset();
        flushed();
    }

    // The batch is out or lost: records flow again, a tick that came
    // meanwhile has its flush, and after the last flush the uploader ends.
    void flushed() {
        flushing_ = false;
        if (closing_) {
            if (conn_) conn_->close();
            delete this;
            return;
        }
        rx_.resume();
        if (tick_missed_) {
            tick_missed_ = false;
            flush();
        }
    }

    std::string url_;
    mailbox::Receiver<MirrorRec> rx_;
    std::shared_ptr<Budget> budget_;
    MirrorOptions options_;
    PendingBatch pending_;
    std::unique_ptr<EdgeConn> conn_;
    std::unique_ptr<EdgeDial> dial_;
    GSource* tick_ = nullptr;
    bool flushing_ = false;
    bool tick_missed_ = false;
    bool closing_ = false;
};

}  // namespace

void run_mirror(std::string url, mailbox::Receiver<MirrorRec> records, std::shared_ptr<Budget> budget,
                MirrorOptions options) {
    (new Uploader(std::move(url), std::move(records), std::move(budget), std::move(options)))->start();
}

}  // namespace quarnel::relay::agent
