/*
 * Follows a window or a whole X screen through Damage events and copies its pixels by shared
 * memory into a texture when something has changed. Reading the events sets the flags dirty,
 * closed and unmapped, and next_frame decides from them whether a copy is needed. A window is
 * redirected, so its content is read from a pixmap of its own, and that pixmap and the shared
 * image are made anew when the size changes. Finished textures come from a small pool that is
 * shared with whoever holds a frame.
 */
#include "gpu_share/x11_card_capture.h"

#include "livekit_ffi/x_errors.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

namespace zorv_call::gpu_share {
namespace {

// Every request that may fail runs inside a catch, and every catch ends once its requests are
// through: errors of this display are read only while a catch holds the turn at X errors, never
// while the library's capturer holds it with its own handler set.
using ErrorTrap = livekit_ffi::XErrorCatch;

card::Error x_error(const char* what, int code = 0) {
  std::string text = what;
  if (code) text += " (X error " + std::to_string(code) + ")";
  return card::Error{card::kFail, std::move(text)};
}

}  // namespace

struct X11CardCapture::State {
  Display* display = nullptr;
  ::Window target = 0;
  bool window = false;
  bool redirected = false;
  Pixmap pixmap = 0;
  Damage damage = 0;
  int damage_event = 0;
  // Starts true so that the first picture is taken without waiting for a change.
  bool dirty = true;
  bool closed = false;
  bool unmapped = false;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  int width = 0, height = 0;
  std::shared_ptr<card::Device> device;
  // Frame textures: one is reused once nobody but this pool holds it (the held frame keeps one).
  std::vector<card::TexturePtr> frames;

  // A count of 1 means that the pool is the last owner. A frame handed out raises the count, so
  // its pixels are not overwritten while someone holds it. With three pooled textures in use, a
  // fourth is made but not pooled, and it goes with its last holder.
  card::Result<card::TexturePtr> frame_texture() {
    const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    std::erase_if(frames, [&](const card::TexturePtr& t) { return t->width() != w || t->height() != h; });
    for (const auto& t : frames)
      if (t.use_count() == 1) return t;
    auto made = device->create_texture(w, h, card::Format::B8G8R8A8, card::kBindRenderTarget, false);
    if (made && frames.size() < 3) frames.push_back(*made);
    return made;
  }

  // Runs inside the caller's error catch. The server is told to detach before this side lets go,
  // and IPC_RMID frees the segment once the last attachment is gone.
  void release_image() {
    if (image) {
      XShmDetach(display, &shm);
      XDestroyImage(image);
      shmdt(shm.shmaddr);
      shmctl(shm.shmid, IPC_RMID, nullptr);
      image = nullptr;
    }
    if (pixmap) {
      XFreePixmap(display, pixmap);
      pixmap = 0;
    }
  }

  // Replaces the pixmap and the shared image together. A named pixmap keeps the size it had when
  // it was named, so a resized window needs a new name as well as a new image.
  card::Result<void> make_image(int w, int h) {
    ErrorTrap trap(display);
    release_image();
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, target, &attributes)) return std::unexpected(x_error("the window is gone"));
    if (window) {
      pixmap = XCompositeNameWindowPixmap(display, target);
      if (int e = trap.error()) return std::unexpected(x_error("the window's picture cannot be named", e));
    }
    image = XShmCreateImage(display, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap, nullptr, &shm,
                            static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!image || image->bits_per_pixel != 32) return std::unexpected(x_error("no 32-bit shared picture"));
    // The size comes from the image's own row length, which may include padding beyond w * 4.
    shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * h, IPC_CREAT | 0600);
    if (shm.shmid < 0) return std::unexpected(x_error("no shared memory"));
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    if (!XShmAttach(display, &shm)) return std::unexpected(x_error("the shared memory cannot be attached"));
    // XShmAttach's own answer does not cover a refusal by the server, which arrives later as an X
    // error.
    if (int e = trap.error()) return std::unexpected(x_error("the shared memory cannot be attached", e));
    // Set at the end, so the stored size describes an image that was fully made.
    width = w;
    height = h;
    return {};
  }

  // Reads what is queued without blocking. The dirty flag is not cleared here, so a change seen by
  // closed() is still there for next_frame.
  void pump_events() {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == damage_event + XDamageNotify) {
        dirty = true;
      } else if (event.type == DestroyNotify && event.xdestroywindow.window == target) {
        closed = true;
        damage = 0;  // went with the window
      } else if (event.type == UnmapNotify && event.xunmap.window == target) {
        unmapped = true;
      } else if (event.type == MapNotify && event.xmap.window == target) {
        unmapped = false;
        dirty = true;
      } else if (event.type == ConfigureNotify && event.xconfigure.window == target) {
        dirty = true;
      }
    }
    // The damage reports just the step from empty to not empty, so without this subtraction no
    // further change would be announced. It comes before the picture is read, so drawing after it
    // raises a new event.
    if (damage && dirty && !closed) {
      ErrorTrap trap(display);
      XDamageSubtract(display, damage, None, None);
    }
  }
};

X11CardCapture::X11CardCapture(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11CardCapture::~X11CardCapture() {
  if (!state_->display) return;
  livekit_ffi::XTurn turn;  // the close reads what is left on the display
  {
    // The catch ends before the display is closed, as it works on that display. A destroyed window
    // has taken its damage and redirection with it, so neither is undone then.
    ErrorTrap trap(state_->display);
    state_->release_image();
    if (state_->damage) XDamageDestroy(state_->display, state_->damage);
    if (state_->redirected && !state_->closed) XCompositeUnredirectWindow(state_->display, state_->target, CompositeRedirectAutomatic);
  }
  XCloseDisplay(state_->display);
}

bool X11CardCapture::window() const { return state_->window; }

card::Result<std::unique_ptr<X11CardCapture>> X11CardCapture::open(const zorv_win_encoder::CardDevice& device,
                                                                   CaptureMode mode, uint64_t id) {
  auto state = std::make_unique<State>();
  state->device = device.device;
  state->display = XOpenDisplay(nullptr);
  if (!state->display) return std::unexpected(x_error("no X display"));
  // Wrapped this early so that each error return below closes the display through the destructor.
  std::unique_ptr<X11CardCapture> capture(new X11CardCapture(std::move(state)));
  State& s = *capture->state_;
  int major = 0, minor = 0, damage_error = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(s.display, &major, &minor, &pixmaps)) return std::unexpected(x_error("no MIT-SHM"));
  if (!XDamageQueryExtension(s.display, &s.damage_event, &damage_error)) return std::unexpected(x_error("no Damage"));
  if (mode == CaptureMode::Window) {
    int event_base = 0, error_base = 0;
    if (!XCompositeQueryExtension(s.display, &event_base, &error_base)) return std::unexpected(x_error("no Composite"));
    s.target = static_cast<::Window>(id);
    s.window = true;
  } else {
    // One X screen is one display here; an index past it is no display.
    if (mode == CaptureMode::DisplayByIndex && id >= static_cast<uint64_t>(ScreenCount(s.display)))
      return std::unexpected(card::Error{card::kFail, "no such display"});
    const int screen = mode == CaptureMode::DisplayByIndex ? static_cast<int>(id) : DefaultScreen(s.display);
    s.target = RootWindow(s.display, screen);
  }
  XWindowAttributes attributes{};
  {
    ErrorTrap trap(s.display);
    const Status ok = XGetWindowAttributes(s.display, s.target, &attributes);
    if (int e = trap.error(); e || !ok) return std::unexpected(x_error("the window is gone", e));
    if (s.window) {
      XSelectInput(s.display, s.target, StructureNotifyMask);
      // Redirection gives the window storage off the screen, so windows lying over it do not show
      // in the picture. In automatic mode the server still draws it on the screen.
      XCompositeRedirectWindow(s.display, s.target, CompositeRedirectAutomatic);
      s.redirected = true;
    }
    // Created before the first picture is read, so a change in between is not missed.
    s.damage = XDamageCreate(s.display, s.target, XDamageReportNonEmpty);
    if (int e = trap.error()) return std::unexpected(x_error("the window cannot be followed", e));
  }
  // Unmap and map events tell of later changes, so the state at the start has to be asked for.
  s.unmapped = s.window && attributes.map_state != IsViewable;
  if (auto r = s.make_image(attributes.width, attributes.height); !r) return std::unexpected(r.error());
  return capture;
}

bool X11CardCapture::closed() {
  state_->pump_events();
  return state_->closed;
}

// An empty answer means no picture this time: the target is closed, hidden, unchanged, too small
// or was resized during the read. An error is kept for requests that fail while the window still
// exists.
card::Result<std::optional<zorv_win_encoder::CardFrame>> X11CardCapture::next_frame() {
  State& s = *state_;
  s.pump_events();
  if (s.closed) return std::optional<zorv_win_encoder::CardFrame>{};
  if (s.unmapped || !s.dirty) return std::optional<zorv_win_encoder::CardFrame>{};
  // A window destroyed after the events were read fails the requests below; its DestroyNotify
  // came before the error, so it is there to read now, and a window that is gone ends the share
  // as gone rather than as a failed capture.
  auto gone_or = [&s](card::Error error) -> card::Result<std::optional<zorv_win_encoder::CardFrame>> {
    s.pump_events();
    if (s.closed) return std::optional<zorv_win_encoder::CardFrame>{};
    return std::unexpected(std::move(error));
  };
  XWindowAttributes attributes{};
  {
    ErrorTrap trap(s.display);
    const Status ok = XGetWindowAttributes(s.display, s.target, &attributes);
    if (int e = trap.error(); e || !ok) return gone_or(x_error("the window is gone", e));
  }
  // A window also comes here at an unchanged size when its pixmap was let go after a failed read.
  if (attributes.width != s.width || attributes.height != s.height || (s.window && !s.pixmap)) {
    if (auto r = s.make_image(attributes.width, attributes.height); !r) return gone_or(r.error());
  }
  // Cleared before the read. Events are next read on a later call, so a change during the copy
  // marks the picture dirty again.
  s.dirty = false;
  {
    ErrorTrap trap(s.display);
    const Status ok = XShmGetImage(s.display, s.window ? s.pixmap : s.target, s.image, 0, 0, AllPlanes);
    if (int e = trap.error(); e || !ok) {
      // A window resized between the two requests: take it next time with a new pixmap.
      s.release_image();
      s.dirty = true;
      return std::optional<zorv_win_encoder::CardFrame>{};
    }
  }
  // A side under 64 pixels gives no picture, so 63x500 is passed over. As dirty is already
  // cleared, nothing more is read until the next change.
  if (s.width < 64 || s.height < 64) return std::optional<zorv_win_encoder::CardFrame>{};
  auto texture = s.frame_texture();
  if (!texture) return std::unexpected(texture.error());
  // Copied row by row because the texture's stride and the image's row length may differ; the 4
  // bytes a pixel rest on the 32-bit check in make_image.
  for (int y = 0; y < s.height; ++y)
    std::memcpy((*texture)->data() + size_t{(*texture)->stride()} * y, s.image->data + size_t(s.image->bytes_per_line) * y,
                size_t(s.width) * 4);
  return std::optional<zorv_win_encoder::CardFrame>{
      zorv_win_encoder::CardFrame{*texture, static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height)}};
}

}  // namespace zorv_call::gpu_share
