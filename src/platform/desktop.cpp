#include "platform/desktop.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/paths.h"
#include "base/text.h"
#include "base/thread.h"
#include "platform/app.h"

namespace quarnel::platform::desktop {
namespace {

// Quotes an argument of an Exec line as the Desktop Entry rules ask, then
// escapes the backslashes once more for the string value itself.
std::string exec_quote(const std::string& arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        quoted.push_back(c);
    }
    quoted += "\"";
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else
            out.push_back(c);
    }
    return out;
}

std::filesystem::path self_program() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("quarnel") : p;
}

// The schemes a handler entry's text lists.
std::set<std::string> listed_schemes(const std::string& entry_text) {
    std::set<std::string> schemes;
    std::istringstream in(entry_text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("MimeType=")) continue;
        std::stringstream ss(line.substr(9));
        std::string type;
        while (std::getline(ss, type, ';')) {
            if (type.starts_with("x-scheme-handler/")) schemes.insert(type.substr(17));
        }
    }
    return schemes;
}

std::mutex g_register_mutex;

}  // namespace

std::expected<void, std::string> open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return std::unexpected(text::take_error(error));
    return {};
}

std::string handler_entry_id(const std::string& identifier) { return identifier + "-handler.desktop"; }

std::filesystem::path handler_entry_path(const std::string& identifier) {
    auto data = paths::user_data_dir().value_or(std::filesystem::path("/tmp"));
    return data / "applications" / handler_entry_id(identifier);
}

std::string handler_entry_text(const std::string& name, const std::filesystem::path& program,
                               const std::vector<std::string>& schemes) {
    std::string mime;
    for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           name +
           "\n"
           "Exec=" +
           exec_quote(program.string()) +
           " %u\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=" +
           mime + "\n";
}

std::expected<void, std::string> register_scheme(const std::string& identifier, const std::string& name,
                                                 const std::string& scheme) {
    std::lock_guard lock(g_register_mutex);
    auto entry = handler_entry_path(identifier);
    auto program = self_program();
    std::string current;  // "" when there is no entry yet
    {
        std::ifstream in(entry);
        std::stringstream ss;
        ss << in.rdbuf();
        current = ss.str();
    }
    auto schemes = listed_schemes(current);
    schemes.insert(scheme);
    std::string text = handler_entry_text(name, program, {schemes.begin(), schemes.end()});
    const bool unchanged = current == text;
    if (!unchanged) {
        std::error_code ec;
        std::filesystem::create_directories(entry.parent_path(), ec);
        if (ec) return std::unexpected("could not create " + entry.parent_path().string() + ": " + ec.message());
        auto tmp = entry;
        tmp += ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << text;
            if (!out) return std::unexpected("could not write " + tmp.string());
        }
        std::filesystem::rename(tmp, entry, ec);
        if (ec) return std::unexpected("could not write " + entry.string() + ": " + ec.message());
    }

    // Already the desktop's choice: nothing to ask of the desktop tools.
    std::string type = "x-scheme-handler/" + scheme;
    std::string id = handler_entry_id(identifier);
    if (unchanged) {
        if (GAppInfo* def = g_app_info_get_default_for_type(type.c_str(), FALSE)) {
            bool ours = g_strcmp0(g_app_info_get_id(def), id.c_str()) == 0;
            g_object_unref(def);
            if (ours) return {};
        }
    }

    const gchar* argv[] = {"xdg-mime", "default", id.c_str(), type.c_str(), nullptr};
    gint status = 0;
    GError* error = nullptr;
    gchar* err_out = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                      nullptr, &err_out, &status, &error)) {
        return std::unexpected("xdg-mime: " + text::take_error(error));
    }
    std::string err_text = err_out ? err_out : "";
    g_free(err_out);
    if (!g_spawn_check_wait_status(status, &error)) {
        std::string m = text::take_error(error);
        while (!err_text.empty() && (err_text.back() == '\n' || err_text.back() == ' ')) err_text.pop_back();
        return std::unexpected("xdg-mime: " + m + (err_text.empty() ? "" : " (" + err_text + ")"));
    }
    return {};
}

void register_schemes_in_background(App& app, std::vector<std::string> schemes,
                                    std::function<void(const std::string&)> on_error) {
    std::string identifier = app.info().identifier;
    std::string name = app.info().name;
    auto t = thread::spawn(std::nullopt, [identifier, name, schemes = std::move(schemes), on_error] {
        for (const auto& s : schemes) {
            if (auto r = register_scheme(identifier, name, s); !r) {
                on_error(r.error());
                return;
            }
        }
    });
    if (t)
        t->detach();
    else
        on_error(t.error());
}

}  // namespace quarnel::platform::desktop
