// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus): showing one with the program's name and
// icon, asking whether a service is there, and hearing the user activate a notice.
//
// Threading: make, call and drop on the main thread (the session bus connection delivers the
// service's answers and signals there). No call blocks: answers come to the callbacks on the
// main thread, each bounded by the bus call's time limit.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv_desktop {

struct NotificationIcon {
  std::vector<std::uint8_t> rgba;  // width × height pixels, 4 bytes each
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct NotificationIdentity {
  std::string app_name;       // the program's name, shown by the service
  std::string desktop_entry;  // the launcher entry's name without ".desktop"
  std::optional<NotificationIcon> icon;
};

class DesktopNotifications {
 public:
  using Shown = std::function<void(std::expected<std::uint32_t, std::string> id)>;

  explicit DesktopNotifications(NotificationIdentity identity);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Shows one notice that can be clicked; `done` gets the service's id for it, or why none
  // was shown (no service on the bus, or its refusal).
  void show(const std::string& title, const std::string& body, Shown done);
  // Whether a notification service answers on the session bus (starting one the bus can start).
  void probe(std::function<void(bool available)> done);
  // Called with the id of a notice the user clicked; only notices shown by this object count.
  void on_activated(std::function<void(std::uint32_t id)> handler);
  // Called with the id of a notice that went away (clicked, dismissed or expired).
  void on_closed(std::function<void(std::uint32_t id)> handler);

  // The bus call's time limit.
  static constexpr int kCallTimeoutMs = 3000;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv_desktop
