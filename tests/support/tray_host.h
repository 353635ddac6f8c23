// A stand-in for a desktop's tray on a test's private session bus: a
// StatusNotifierWatcher that records the items registering with it, and the
// host's side of an item: its properties, its menu read and driven over
// com.canonical.dbusmenu, and the left click (Activate). It serves the bus
// on a thread of its own; every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace quarnel::testing {

class TrayHost {
public:
    struct Item {
        std::string service;  // the bus name the item lives on
        std::string path;     // its object path
    };

    // One entry of the item's menu as the host sees it.
    struct MenuEntry {
        int id = 0;
        std::string type;   // "standard" or "separator"
        std::string label;  // without mnemonic marks
        bool enabled = true;
        bool visible = true;
        std::string toggle_type;  // "" or "checkmark"
        int toggle_state = -1;    // 1 ticked, 0 not, -1 none
    };

    explicit TrayHost(const std::string& bus_address);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;

    // Items registered so far, in order.
    std::vector<Item> items() const;
    // The first item, once one has registered.
    std::optional<Item> wait_for_item(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // A property of the item's org.kde.StatusNotifierItem interface as text
    // (strings as they are, other types printed); none when it cannot be
    // read.
    std::optional<std::string> property(const Item& item, const std::string& name) const;

    // The menu's top-level entries, in order; none when it cannot be read.
    std::optional<std::vector<MenuEntry>> menu(const Item& item) const;
    // Waits until the menu reads and the predicate holds for it.
    template <typename Pred>
    std::optional<std::vector<MenuEntry>> wait_for_menu(
        const Item& item, Pred&& ok, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto m = menu(item);
            if (m && ok(*m)) return m;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Clicks the menu entry (dbusmenu Event "clicked"); false when the call
    // failed.
    bool click(const Item& item, int id) const;
    // A left click on the icon (Activate); the error text when it failed.
    std::optional<std::string> activate(const Item& item) const;

private:
    void serve();
    std::string menu_path(const Item& item) const;

    std::string address_;
    std::thread thread_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Item> items_;
    bool started_ = false;
    std::string problem_;

public:
    // Server thread: an item registered.
    void add(Item item);
};

}  // namespace quarnel::testing
