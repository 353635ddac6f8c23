#include "shell/deeplink.h"

#include "base/log.h"
#include "base/text.h"
#include "platform/app.h"
#include "shell/state.h"

namespace quarnel::deeplink {
namespace {

constexpr std::string_view kTarget = "quarnel_lib::deeplink";
ConnectFn g_connect;

}  // namespace

void set_connect_handler(ConnectFn handler) { g_connect = std::move(handler); }

void handle_urls(platform::App& app, const std::vector<std::string>& urls) {
    auto& st = state::of(app);
    for (const auto& u : urls) {
        if (auto target = parse_connect_target(u)) {
            log::info(kTarget, "deep link: connect to {}", target->display());
            if (st.launched.load() && g_connect) {
                g_connect(app, std::move(*target));
            } else {
                st.set_pending_connect(std::move(*target));
            }
            return;
        }
        if (u.find("://") != std::string::npos) log::warn(kTarget, "ignoring unusable deep link: {}", u);
    }
}

void on_new_url_event(platform::App& app, const std::string& payload) {
    if (auto urls = event_urls(payload)) handle_urls(app, *urls);
}

}  // namespace quarnel::deeplink
