/*
 * Carries command calls from a page to App::dispatch, and answers and events back, over Qt's web
 * channel. The page script numbers each call and keeps its promise under that number;
 * Bridge::invoke turns the call into a request, and the answer is emitted with the same number so
 * the script can settle the right promise. Calls made before the channel is connected wait in the
 * script and are sent once it is.
 */
#include "bridge.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QWebEnginePage>

#include <fmt/format.h>

#include "zorv_desktop/app.h"

namespace zorv_desktop {

// The page is the parent, so the bridge is deleted with it and page_ stays valid for as long as
// the bridge lives.
Bridge::Bridge(App& app, std::string window_label, QWebEnginePage* page)
    : QObject(page), app_(app), window_label_(std::move(window_label)), page_(page) {}

// The id is only handed back with the answer. The window label and the origin are taken from the
// native side, not from what the page passes, so the access gate judges the real caller.
void Bridge::invoke(int id, const QString& command, const QString& args_json, const QString& headers_json,
                    const QString& body_base64) {
  // An answer can come long after the page is gone; this pointer turns null when the bridge is
  // deleted, where a plain one would dangle.
  QPointer<Bridge> self(this);
  // Answers may come from any thread, also late in the process's end: they go through the
  // main loop, and only to a page that still exists.
  Responder responder(command.toStdString(), [self, id](Answer answer) {
    auto* loop = QCoreApplication::instance();
    if (!loop) return;
    // The pointer is checked inside the queued task, on the main loop, because the page can still
    // go away between the answer and its delivery.
    QMetaObject::invokeMethod(loop, [self, id, answer = std::move(answer)] {
      if (!self) return;
      switch (answer.kind) {
        case Answer::Kind::Value:
          // Sent as JSON text, which the script parses before it resolves the promise, so a null
          // value arrives as "null".
          emit self->answered(id, true, QString::fromStdString(answer.value.dump()), false);
          break;
        case Answer::Kind::Bytes: {
          // The signal carries text, so bytes travel as base64; the last argument tells the script
          // to decode them into an ArrayBuffer instead of parsing JSON.
          auto bytes = QByteArray(reinterpret_cast<const char*>(answer.bytes.data()),
                                  static_cast<qsizetype>(answer.bytes.size()));
          emit self->answered(id, true, QString::fromLatin1(bytes.toBase64()), true);
          break;
        }
        // The error text goes as it is, not as JSON: the script rejects the promise with this very
        // string.
        case Answer::Kind::Error: emit self->answered(id, false, QString::fromStdString(answer.error), false); break;
      }
    }, Qt::QueuedConnection);
  });

  InvokeRequest request;
  request.command = command.toStdString();
  request.window_label = window_label_;
  request.origin = page_->url().toString().toStdString();
  // With exceptions turned off, malformed text gives a discarded value, which is rejected here
  // without reaching dispatch. JSON null becomes an empty object, so its keys count as missing.
  request.args = Json::parse(args_json.toStdString(), nullptr, false);
  if (request.args.is_discarded()) return responder.reject(fmt::format("invalid args for command {}", request.command));
  if (request.args.is_null()) request.args = Json::object();
  // Headers are handled more loosely than arguments: text that is not a JSON object is ignored, as
  // is a header whose value is not a string, and the call goes on.
  auto headers = Json::parse(headers_json.toStdString(), nullptr, false);
  if (headers.is_object())
    for (auto& [key, value] : headers.items())
      if (value.is_string()) request.headers[key] = value.get<std::string>();
  // An empty raw body and no body at all look the same to the command.
  if (!body_base64.isEmpty()) {
    auto body = QByteArray::fromBase64(body_base64.toLatin1());
    request.body.assign(body.begin(), body.end());
  }
  app_.dispatch(std::move(request), std::move(responder));
}

namespace {

// A second run in the same page returns at once, so pending calls and listeners are kept. Waiting
// calls go out in the order they were made. Bytes are encoded 32768 at a time because one function
// call takes only a limited number of arguments. Events are delivered over a copy of the handlers,
// so one may stop listening while it runs, and an error in one does not keep the others from being
// called. A drag starts at 4 pixels of straight distance: 3 across and 2 down (about 3.6) is still
// a press, 3 and 3 (about 4.2) moves the window.
constexpr char kPageScript[] = R"js(
(() => {
  if (window.__ZORV__) return;
  const pending = new Map();
  const listeners = new Map();
  const waiting = [];
  let nextId = 1;
  let bridge = null;

  const whenReady = (fn) => (bridge ? fn() : waiting.push(fn));
  const toBase64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0)).buffer;

  function answered(id, ok, payload, binary) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (!ok) call.reject(payload);
    else if (binary) call.resolve(fromBase64(payload));
    else call.resolve(JSON.parse(payload));
  }

  function delivered(name, payload) {
    const handlers = listeners.get(name);
    if (!handlers) return;
    let value = null;
    try { value = JSON.parse(payload); } catch (_) {}
    for (const handler of [...handlers]) {
      try { handler({ event: name, payload: value }); } catch (error) { console.error(error); }
    }
  }

  // invoke(command, args, options): args is an object of camelCase keys, or the raw body
  // (ArrayBuffer or typed array) of a command that takes one; options.headers go along.
  function invoke(command, args = {}, options = {}) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      let json = args ?? {};
      let body = '';
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
                                                   : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        body = toBase64(bytes);
        json = {};
      }
      let headers = options?.headers ?? {};
      if (typeof headers.entries === 'function' && !(headers instanceof Array)) headers = Object.fromEntries(headers.entries());
      whenReady(() => bridge.invoke(id, String(command), JSON.stringify(json), JSON.stringify(headers), body));
    });
  }

  // listen(event, handler): handler gets {event, payload}; the returned function stops it.
  function listen(event, handler) {
    let handlers = listeners.get(event);
    if (!handlers) listeners.set(event, (handlers = new Set()));
    const entry = (message) => handler(message);
    handlers.add(entry);
    return () => { handlers.delete(entry); };
  }

  Object.defineProperty(window, '__ZORV__', { value: Object.freeze({ invoke, listen }) });

  // A press on a drag region moves the window once the pointer has gone a few pixels with the
  // button held: from then on the window manager holds the pointer, and the page hears no more
  // presses, so a move begun at the press itself would swallow the second press of a double
  // press. A double press maximises or restores the window. Controls inside a region keep their
  // clicks.
  const controls = 'button, a, input, select, textarea, [role="button"], [data-zorv-drag-region="false"]';
  const dragDistance = 4;
  let press = null;
  document.addEventListener('mousedown', (event) => {
    press = null;
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const region = event.target.closest('[data-zorv-drag-region]');
    if (!region || region.getAttribute('data-zorv-drag-region') === 'false') return;
    const control = event.target.closest(controls);
    if (control && region.contains(control)) return;
    event.preventDefault();
    if (event.detail === 2) {
      invoke('plugin:window|internal_toggle_maximize', {}).catch((error) => console.warn('maximise', error));
      return;
    }
    press = { x: event.screenX, y: event.screenY };
  }, true);
  document.addEventListener('mousemove', (event) => {
    if (!press) return;
    if ((event.buttons & 1) === 0) return void (press = null);
    if (Math.hypot(event.screenX - press.x, event.screenY - press.y) < dragDistance) return;
    press = null;
    invoke('plugin:window|start_dragging', {}).catch((error) => console.warn('start_dragging', error));
  }, true);
  document.addEventListener('mouseup', () => { press = null; }, true);

  const connect = () => {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) return setTimeout(connect, 5);
    new QWebChannel(qt.webChannelTransport, (channel) => {
      bridge = channel.objects.zorv;
      bridge.answered.connect(answered);
      bridge.event.connect(delivered);
      for (const fn of waiting.splice(0)) fn();
    });
  };
  connect();
})();
)js";

}  // namespace

// Built on the first call and kept, so the resource is read once. The channel library goes in
// front because the page script uses QWebChannel and may connect as soon as it runs.
QString bridge_script() {
  static const QString script = [] {
    QFile file(":/qtwebchannel/qwebchannel.js");
    QString channel_js;
    if (file.open(QIODevice::ReadOnly)) channel_js = QString::fromUtf8(file.readAll());
    return channel_js + "\n" + QString::fromUtf8(kPageScript);
  }();
  return script;
}

}  // namespace zorv_desktop
