/*
 * Answers the page's notification commands through the desktop's notification service. "notify" is
 * read into a Notice and shown; once the service returns an id, the room is remembered under it,
 * and a later click finds the room by that id and sends it to the main page. One Notices object,
 * shared by the handler and the pending answers, holds the service and the table of rooms.
 * Permission queries become a probe of the service, and the remaining commands are rejected.
 */
#include "lib/notification_plugin.h"

#include <deque>
#include <map>

#include <fmt/format.h>

#include "lib/log.h"
#include "zorv_desktop/args.h"
#include "zorv_desktop/notifications.h"

namespace zorv_lib {
namespace {

using zorv_desktop::App;
using zorv_desktop::ArgType;
using zorv_desktop::InvokeRequest;
using zorv_desktop::Json;
using zorv_desktop::Responder;

// Notices still on screen remember their room until the service closes them; a service that
// never says so cannot make the table grow without end.
constexpr std::size_t kRememberedNotices = 256;

// Main thread only.
class Notices {
 public:
  explicit Notices(zorv_desktop::NotificationIdentity identity) : identity_(std::move(identity)) {}

  // The service is created at the first command that needs it, and its two handlers are attached
  // before anything can be shown. They hold a plain pointer to this object, which owns the
  // service.
  zorv_desktop::DesktopNotifications& service(App& app) {
    if (service_) return *service_;
    service_ = std::make_unique<zorv_desktop::DesktopNotifications>(identity_);
    service_->on_activated([this, &app](std::uint32_t id) { clicked(app, id); });
    service_->on_closed([this](std::uint32_t id) { rooms_.erase(id); });
    return *service_;
  }

  // Ids queue up in the order they were remembered, and the 257th pushes out the first along with
  // its room. A closed notice leaves the map but not the queue, so the limit counts the latest
  // notices, open or not; erasing an id that is already gone does nothing.
  void remember(std::uint32_t id, std::string room) {
    if (room.empty()) return;
    rooms_[id] = std::move(room);
    order_.push_back(id);
    while (order_.size() > kRememberedNotices) {
      rooms_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  void clicked(App& app, std::uint32_t id) {
    // Comes before the lookup, so a click also brings the window forward for a notice without a
    // room or one whose room was dropped.
    show_main_window(app);
    auto room = rooms_.find(id);
    if (room == rooms_.end()) return;
    // Sent before the erase, because the text lives in the map entry. A second click on the same
    // id then only shows the window.
    app.emit_event_to("main", "zorv://notification", room->second);
    rooms_.erase(room);
  }

  zorv_desktop::NotificationIdentity identity_;
  std::unique_ptr<zorv_desktop::DesktopNotifications> service_;
  std::map<std::uint32_t, std::string> rooms_;
  std::deque<std::uint32_t> order_;
};

struct Notice {
  std::string title;
  std::string body;
  std::string room;
};

// The page's notice: {options: {title, body?, extra?: {roomId?}}}.
std::expected<Notice, std::string> read_notice(const InvokeRequest& r) {
  auto options = zorv_desktop::read_arg(r, "options", ArgType::Object);
  if (!options) return std::unexpected(options.error());
  auto invalid = [&](std::string_view reason) {
    return std::unexpected(zorv_desktop::invalid_arg_error(r.command, "options", reason));
  };
  Notice notice;
  // A missing title fails the string test just as one of the wrong type does, so both get the same
  // message.
  const auto& title = (*options)["title"];
  if (!title.is_string() || title.get<std::string>().empty()) return invalid("a notification needs a title");
  notice.title = title.get<std::string>();
  // A body that is absent or null leaves the text empty; another type is an error.
  if (auto body = options->find("body"); body != options->end() && !body->is_null()) {
    if (!body->is_string()) return invalid("the body must be text");
    notice.body = body->get<std::string>();
  }
  // Read leniently, unlike the title and body: an extra of the wrong shape leaves the room empty
  // and the notice is still shown.
  if (auto extra = options->find("extra"); extra != options->end() && extra->is_object())
    if (auto room = extra->find("roomId"); room != extra->end() && room->is_string()) notice.room = room->get<std::string>();
  return notice;
}

}  // namespace

zorv_desktop::Plugin notification_plugin(const ShellContext& context) {
  zorv_desktop::NotificationIdentity identity{.app_name = context.product_name, .desktop_entry = context.identifier};
  if (context.icon_rgba) identity.icon = {*context.icon_rgba, context.icon_width, context.icon_height};
  // Shared ownership lets an answer from the service that arrives later still reach the table of
  // rooms.
  auto notices = std::make_shared<Notices>(std::move(identity));
  return {.name = "notification",
          .commands = {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                       "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                       "register_action_types", "register_listener", "remove_active", "remove_listener",
                       "request_permission", "show"},
          .handle = [notices](App& app, const InvokeRequest& r, const Responder& responder) {
            if (r.command == "notify") {
              auto notice = read_notice(r);
              // The comma rejects the call and then returns true, which marks the command as
              // handled.
              if (!notice) return responder.reject(notice.error()), true;
              notices->service(app).show(notice->title, notice->body,
                                         [notices, responder, room = notice->room](auto id) {
                                           if (!id) {
                                             log("zorv_lib")->warn("a notice was not shown: {}", id.error());
                                             return responder.reject(id.error());
                                           }
                                           // The id exists only from here on, so the room cannot
                                           // be stored earlier; a notice that failed leaves no
                                           // entry.
                                           notices->remember(*id, room);
                                           responder.resolve(nullptr);
                                         });
              return true;
            }
            // Permission is the service's presence: the desktop itself asks the person nothing.
            if (r.command == "is_permission_granted" || r.command == "request_permission" ||
                r.command == "permission_state") {
              // The same probe is answered in two forms: true or false for this command, "granted"
              // or "denied" for the other two.
              bool as_flag = r.command == "is_permission_granted";
              notices->service(app).probe([responder, as_flag](bool available) {
                if (as_flag) responder.resolve(available);
                else responder.resolve(available ? "granted" : "denied");
              });
              return true;
            }
            // Scheduling, channels, listeners and the list of shown notices belong to mobile
            // systems; clicks arrive as "zorv://notification" instead.
            responder.reject(fmt::format("{} of the notification facility is not available on this system", r.command));
            return true;
          }};
}

}  // namespace zorv_lib
