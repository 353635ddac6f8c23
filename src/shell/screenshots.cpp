#include "shell/screenshots.h"

#include <sys/stat.h>

#include <set>
#include <system_error>

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/webview.h"

namespace quarnel::screenshots {
namespace {

constexpr std::string_view kTarget = "quarnel_lib::screenshots";
constexpr std::string_view kPrefix = "quarnel_";
constexpr std::string_view kSuffix = ".png";
constexpr std::size_t kMaxName = 160;

// The destinations handed out in this run. WebKit creates a download's file
// only some time after its destination is set (under load, seconds later),
// so a second screenshot of the same name requested meanwhile would find the
// name free and its download would write over the first one. Touched on the
// event-loop thread only.
std::set<std::filesystem::path>& handed_out() {
    static std::set<std::filesystem::path> paths;
    return paths;
}

// A name is taken when something is there, or a download of this run is
// about to write there.
bool taken(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 || handed_out().contains(p);
}

std::string last_component(const std::filesystem::path& path) {
    std::string_view s = path.native();
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    auto slash = s.rfind('/');
    return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

void redirect(platform::DownloadEvent& event) {
    auto url = Url::parse(event.url);
    if (!url || url->scheme() != "blob" || !is_screenshot(event.destination)) return;

    auto pictures = paths::picture_dir();
    if (!pictures) {
        log::warn(kTarget, "screenshot: no Pictures folder, saving to {}", event.destination.string());
        return;
    }
    auto folder = *pictures / "Quarnel";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        log::warn(kTarget, "screenshot: cannot create {}: {}", folder.string(), ec.message());
        log::warn(kTarget, "screenshot: no Pictures folder, saving to {}", event.destination.string());
        return;
    }
    std::string name = last_component(event.destination);
    auto target = folder / name;
    if (taken(target)) {
        std::string stem = name.substr(0, name.size() - kSuffix.size());
        if (auto free = free_name(folder, stem)) target = *free;
    }
    log::info(kTarget, "screenshot -> {}", target.string());
    handed_out().insert(target);
    event.destination = target;
}

void finished(const platform::DownloadEvent& event) {
    if (!event.path || !is_screenshot(*event.path)) return;
    if (event.success) {
        log::info(kTarget, "screenshot saved: {}", event.path->string());
    } else {
        log::warn(kTarget, "screenshot download failed: {}", event.path->string());
    }
}

}  // namespace

bool is_screenshot(const std::filesystem::path& path) {
    std::string name = last_component(path);
    if (name.size() > kMaxName || !text::is_valid_utf8(name)) return false;
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::filesystem::path> free_name(const std::filesystem::path& folder, const std::string& stem) {
    for (int n = 2; n <= 999; ++n) {
        auto candidate = folder / (stem + "-" + std::to_string(n) + ".png");
        if (!taken(candidate)) return candidate;
    }
    return std::nullopt;
}

void on_download(platform::DownloadEvent& event) {
    if (event.kind == platform::DownloadEvent::Kind::Requested) {
        redirect(event);
    } else {
        finished(event);
    }
}

}  // namespace quarnel::screenshots
