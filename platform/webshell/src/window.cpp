// The window over WebKitGTK: one web view, page files from the app's own scheme, the bridge
// object, commands in and events out. Everything here runs on the main thread except
// Emitter::emit, which only queues work for it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <vector>

#include "quorvelin/webshell/webshell.h"

namespace quorvelin::webshell {

namespace {

// Must match both the signal detail used when connecting on_message and the name the bridge script
// reads from window.webkit.messageHandlers, or page messages reach no handler.
constexpr const char* kHandlerName = "quorvelin";

// Owners for the GLib and WebKit objects made here; each drops its reference once.
struct ObjectUnref {
  // Used as the deleter of Owned; a unique_ptr never calls its deleter on null, so an Owned that
  // was never given an object drops nothing.
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;
struct TextFree {
  void operator()(char* text) const noexcept { g_free(text); }
};
// Copies a text the library handed over and frees it.
std::string take_text(char* text) {
  // The returned std::string is built from text before owned is destroyed, so the copy is taken
  // first and the library's buffer is freed after.
  const std::unique_ptr<char, TextFree> owned(text);
  return text;
}
struct ErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
struct BytesUnref {
  void operator()(GBytes* bytes) const noexcept { g_bytes_unref(bytes); }
};
struct UserScriptUnref {
  void operator()(WebKitUserScript* script) const noexcept { webkit_user_script_unref(script); }
};
struct ApplicationInfoUnref {
  void operator()(WebKitApplicationInfo* info) const noexcept { webkit_application_info_unref(info); }
};

// The page's global bridge. Runs before the page's own script, in the page's world, on our origin
// only. Arguments and answers cross as JSON text so that no value is reinterpreted on the way.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__QUORVELIN__) return;
  const handler = window.webkit.messageHandlers.quorvelin;
  const listeners = new Map();
  const invoke = (cmd, args) =>
    handler.postMessage({ cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) }).then(
      (text) => JSON.parse(text),
      (err) => { throw (err && typeof err === 'object' && 'message' in err) ? String(err.message) : String(err); });
  const listen = (event, callback) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(callback);
    return () => { listeners.get(name).delete(callback); };
  };
  const deliver = (event, text) => {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(text);
    for (const callback of [...set]) {
      try { callback(payload); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__QUORVELIN__', { value: Object.freeze({ invoke, listen }), enumerable: false });
  Object.defineProperty(window, '__quorvelinDeliver', { value: deliver, enumerable: false });
})();)JS";

// The sizes window managers and task switchers look for, made from the app's one large image:
// GTK 3 leaves _NET_WM_ICON unset for a lone 512 × 512 image.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The trailing slash keeps a URI whose host only begins with the origin's text from passing the
// prefix test below.
std::string origin_prefix() { return std::string(kOrigin) + "/"; }

// A null URI, such as a view that has loaded nothing yet, counts as not on the origin.
bool on_our_origin(const char* uri) { return uri && std::string_view(uri).starts_with(origin_prefix()); }

// What emit needs from the window; the view pointer is read and cleared on the main thread only.
struct Shared {
  // Atomic because emit may read it from any thread while the main thread clears it on destroy.
  std::atomic<bool> open{true};
  WebKitWebView* view = nullptr;
};

struct EventJob {
  std::shared_ptr<Shared> shared;
  std::string event;
  std::string payload;
};

// Runs once on the main thread from the idle source and returns G_SOURCE_REMOVE; the job itself is
// freed by the destroy function given to g_idle_add_full. Event and payload reach the page as the
// function's named arguments, not spliced into the script text, so their content cannot change the
// script. The page's deliver JSON-parses payload, so it must be JSON text.
gboolean deliver_event(gpointer data) {
  auto* job = static_cast<EventJob*>(data);
  if (WebKitWebView* view = job->shared->view) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "event", "s", job->event.c_str());
    g_variant_dict_insert(&dict, "payload", "s", job->payload.c_str());
    webkit_web_view_call_async_javascript_function(
        view, "if (window.__quorvelinDeliver) window.__quorvelinDeliver(event, payload);", -1,
        g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

class GtkEmitter final : public Emitter {
 public:
  explicit GtkEmitter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // True only means the job was queued; it is dropped if the view is gone when it runs, or if the
  // page has no listener for the event. False once the window has closed.
  bool emit(std::string_view event, std::string_view payload) const override {
    if (!shared_->open.load()) return false;
    // g_idle_add only takes the context's lock for a moment: the sender never waits for the page.
    auto* job = new EventJob{shared_, std::string(event), std::string(payload)};
    // The destroy function frees the job both after it has run and if the source is removed
    // without running.
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver_event, job, [](gpointer p) { delete static_cast<EventJob*>(p); });
    return true;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// One pending reply; answers "no answer" if the handler drops it without answering.
struct PendingReply {
  explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  bool answered = false;
  ~PendingReply() {
    if (!answered) webkit_script_message_reply_return_error_message(reply, "the command gave no answer");
    webkit_script_message_reply_unref(reply);
  }
};

class GtkApp;

// Set by Builder::build only after open succeeds and cleared by the destructor; while set, a
// second build is refused.
GtkApp* g_app = nullptr;  // the one window of the process

class GtkApp final : public App {
 public:
  // Page files are decompressed once here; a file that fails to decompress is left out and its
  // path is answered as not found, and for a repeated path emplace keeps the first entry.
  GtkApp(std::map<std::type_index, std::shared_ptr<void>> states, CommandHandler commands,
         std::function<void(WindowEvent)> window_events, Config config)
      : commands_(std::move(commands)), window_events_(std::move(window_events)), config_(std::move(config)) {
    states_ = std::move(states);
    for (const PageFile& f : config_.files) {
      if (auto bytes = decompress(f)) pages_.emplace(std::string(f.path), std::make_pair(std::string(f.mime), *bytes));
    }
  }

  // Shared is cleared first so that emits from now on return false and queued jobs find no view;
  // destroying the window then fires on_destroy, which also clears window_ and view_.
  ~GtkApp() override {
    shared_->open = false;
    shared_->view = nullptr;
    if (window_) gtk_widget_destroy(window_);
    g_app = nullptr;
  }

  // Without automation the context is ephemeral, keeping no data on disk between runs. The scheme
  // handler gets this as its data, so the app must outlive every request the context serves.
  std::expected<void, std::string> open() {
    context_.reset(config_.automation ? webkit_web_context_new() : webkit_web_context_new_ephemeral());
    webkit_web_context_register_uri_scheme(context_.get(), std::string(kScheme).c_str(), &GtkApp::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());

    // The view takes its own references to the content manager and the settings.
    const Owned<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // Restricts the bridge script to pages under the origin, e.g. kOrigin + "/index.html"; other
    // pages never get window.__QUORVELIN__.
    const std::string allow = origin_prefix() + "*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    {
      // Top frame only and at document start, so the bridge exists before any of the page's own
      // scripts run and frames get none.
      const std::unique_ptr<WebKitUserScript, UserScriptUnref> bridge(
          webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
      webkit_user_content_manager_add_script(content.get(), bridge.get());
    }
    // The detail after "::" limits this connection to messages for the handler registered just
    // below under the same name.
    g_signal_connect(content.get(), "script-message-with-reply-received::quorvelin", G_CALLBACK(&GtkApp::on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kHandlerName, nullptr);

    // Turns off developer tools, script-opened windows, file URL access and swipe navigation for
    // this view.
    const Owned<WebKitSettings> settings(webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, nullptr));
    // The view starts with a floating reference, which the window takes when the view is added to
    // it further down; view_ itself owns nothing.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                         content.get(), "settings", settings.get(), "is-controlled-by-automation",
                                         config_.automation ? TRUE : FALSE, nullptr));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkApp::on_policy), this);
    // Returning TRUE from context-menu means no menu is shown.
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    // Returning null from create refuses every new view the page asks for.
    g_signal_connect(
        view_, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }), nullptr);
    g_signal_connect(view_, "close", G_CALLBACK(&GtkApp::on_view_close), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkApp::on_page_process_ended), nullptr);
    // With no drop target, a file dragged onto the window does not make the view navigate to it.
    gtk_drag_dest_unset(GTK_WIDGET(view_));

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config_.width, config_.height);
    GdkGeometry hints{};
    hints.min_width = config_.min_width;
    hints.min_height = config_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    // The image is used only when its bytes exactly fill width × height × 4, e.g. 512 × 512 needs
    // 1,048,576 bytes.
    if (config_.icon.width > 0 &&
        config_.icon.rgba.size() == static_cast<size_t>(config_.icon.width) * config_.icon.height * 4) {
      const std::unique_ptr<GBytes, BytesUnref> bytes(g_bytes_new(config_.icon.rgba.data(), config_.icon.rgba.size()));
      const Owned<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
          bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, config_.icon.width, config_.icon.height, config_.icon.width * 4));
      GList* list = nullptr;
      std::vector<Owned<GdkPixbuf>> scaled;
      // Only sizes up to the image's own are made: a 100 × 100 image gives 16, 24, 32, 48 and 64.
      // One smaller than 16 gives none, and the unscaled image is used alone.
      for (const int size : kIconSizes) {
        if (size > config_.icon.width || size > config_.icon.height) continue;
        scaled.emplace_back(gdk_pixbuf_scale_simple(pixbuf.get(), size, size, GDK_INTERP_HYPER));
        // scaled keeps each image alive until the list has been handed to GTK; a scale that failed
        // returns null and is left out of the list.
        if (scaled.back()) list = g_list_append(list, scaled.back().get());
      }
      // Smallest first: GTK stops at the first image that no longer fits in one X request, and a
      // 512 × 512 one never does.
      if (!list) list = g_list_append(list, pixbuf.get());
      // GTK takes its own references to the images in the list.
      gtk_window_set_icon_list(GTK_WINDOW(window_), list);
      // Frees only the list cells; the images are dropped by scaled and pixbuf at the end of the
      // block.
      g_list_free(list);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkApp::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkApp::on_destroy), this);
    // Only from here can queued events reach the page; until then jobs find view null and are
    // dropped.
    shared_->view = view_;

    // Under automation no page is loaded here; the driver's session is given this view through
    // on_automation_started.
    if (config_.automation) {
      webkit_web_context_set_automation_allowed(context_.get(), TRUE);
      g_signal_connect(context_.get(), "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
    } else {
      webkit_web_view_load_uri(view_, (std::string(kOrigin) + config_.start_path).c_str());
    }
    gtk_widget_show_all(window_);
    return {};
  }

  std::shared_ptr<const Emitter> emitter() const override { return emitter_; }

  // Blocks until on_destroy quits the main loop; with no window the loop is skipped. Either way
  // the handler is told Exit.
  void run(const std::function<void(RunEvent)>& handler) override {
    if (window_) gtk_main();
    if (handler) handler(RunEvent::Exit);
  }

 private:
  // The path is looked up only when the full URI is on the origin; a miss or a missing path
  // finishes the request with a not-found error. The stream reads the body in place, since no
  // destroy function is given, so pages_ must keep its bytes while any response is read; it is
  // filled only in the constructor.
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto it = on_our_origin(uri) && path ? self->pages_.find(path) : self->pages_.end();
    if (it == self->pages_.end()) {
      const std::unique_ptr<GError, ErrorFree> error(
          g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : ""));
      webkit_uri_scheme_request_finish_error(request, error.get());
      return;
    }
    const std::string& body = it->second.second;
    const Owned<GInputStream> stream(
        g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr));
    const Owned<WebKitURISchemeResponse> owned_response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    WebKitURISchemeResponse* response = owned_response.get();
    webkit_uri_scheme_response_set_content_type(response, it->second.first.c_str());
    // Every served file carries the configured Content-Security-Policy and nosniff, so the browser
    // keeps the MIME type from pages_ instead of guessing one.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", self->config_.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Content-Type", it->second.first.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
  }

  // Always returns TRUE, taking charge of the reply. The page must be on the origin and send a
  // string cmd plus args as JSON text for an object; otherwise the promise is rejected at once.
  // For example args "[1]" parses to an array and is refused, and text that does not parse gives a
  // discarded value, which is not an object either.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    auto pending = std::make_shared<PendingReply>(reply);
    auto fail = [&](const std::string& text) {
      pending->answered = true;
      webkit_script_message_reply_return_error_message(pending->reply, text.c_str());
    };
    // Only our own page may command the app.
    if (!self->view_ || !on_our_origin(webkit_web_view_get_uri(self->view_))) {
      fail("refused: not the app's page");
      return TRUE;
    }
    std::string name, args_text;
    if (jsc_value_is_object(value)) {
      const Owned<JSCValue> cmd(jsc_value_object_get_property(value, "cmd"));
      const Owned<JSCValue> args(jsc_value_object_get_property(value, "args"));
      if (jsc_value_is_string(cmd.get())) name = take_text(jsc_value_to_string(cmd.get()));
      if (jsc_value_is_string(args.get())) args_text = take_text(jsc_value_to_string(args.get()));
    }
    nlohmann::json args = nlohmann::json::parse(args_text, nullptr, false);
    if (name.empty() || !args.is_object()) {
      fail("a command needs a name and an object of arguments");
      return TRUE;
    }
    // A reference to the page's JS context is kept so a later answer, possibly after this function
    // returns, can still build its result string.
    std::shared_ptr<JSCContext> ctx(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), ObjectUnref{});
    // Only the first call answers; later ones do nothing. A JSON value goes back as compact text
    // with bad UTF-8 replaced, which the bridge parses; an Error rejects with its text; anything
    // else rejects with the not-handled error for the command.
    Reply answer = [pending, ctx, name](Answer a) {
      if (pending->answered) return;
      pending->answered = true;
      if (auto* v = std::get_if<nlohmann::json>(&a)) {
        const std::string text = v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        const Owned<JSCValue> result(jsc_value_new_string(ctx.get(), text.c_str()));
        webkit_script_message_reply_return_value(pending->reply, result.get());
      } else if (auto* e = std::get_if<Error>(&a)) {
        webkit_script_message_reply_return_error_message(pending->reply, e->text.c_str());
      } else {
        webkit_script_message_reply_return_error_message(pending->reply, not_handled_error(name).text.c_str());
      }
    };
    // With no command handler every command is answered as not handled.
    if (self->commands_) {
      self->commands_(name, args, std::move(answer));
    } else {
      answer(NotHandled{});
    }
    return TRUE;
  }

  // New-window requests are always ignored and navigations are ignored unless the target is on the
  // origin; every other decision returns FALSE and is left to WebKit's default.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      if (!on_our_origin(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // closing_ makes the event fire once, even when the page's close and the window manager's close
  // both arrive.
  void close_requested() {
    if (closing_) return;
    closing_ = true;
    if (window_events_) window_events_(WindowEvent::CloseRequested);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkApp*>(data)->close_requested();
    // Returning FALSE lets GTK destroy the window, which runs on_destroy.
    return FALSE;  // the close always goes ahead
  }

  // WebKit shows nothing when the page's process ends under it: the window just stops answering.
  // The log says so, and why.
  static void on_page_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit"
                                                                           : "was ended";
    std::fputs(fmt::format("the window's page process {}\n", why).c_str(), stderr);
  }

  // The page asked to close itself: the app is told first, then the window is destroyed like a
  // user close.
  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    self->close_requested();
    if (self->window_) gtk_widget_destroy(self->window_);
  }

  // Clearing the pointers lets later emits return false, queued jobs skip delivery and the
  // destructor skip a second destroy; quitting the main loop makes run return.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    self->shared_->open = false;
    self->shared_->view = nullptr;
    self->view_ = nullptr;
    self->window_ = nullptr;
    gtk_main_quit();
  }

  // Gives the driver the app's identifier as its name and hands it the existing view instead of a
  // new one.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const std::unique_ptr<WebKitApplicationInfo, ApplicationInfoUnref> info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), self->config_.identifier.c_str());
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                       return static_cast<GtkApp*>(d)->view_;
                     }),
                     self);
  }

  CommandHandler commands_;
  std::function<void(WindowEvent)> window_events_;
  Config config_;
  // std::less<> lets serve look up the request path as a const char* without first building a
  // string.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> pages_;  // path -> (mime, bytes)
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // Declared after shared_ so that it is built from an already made Shared; reordering these
  // members would hand the emitter an empty pointer.
  std::shared_ptr<const Emitter> emitter_ = std::make_shared<GtkEmitter>(shared_);
  // Our reference to the context goes after the window (and with it the view) is destroyed.
  Owned<WebKitWebContext> context_;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  // Set by the first close_requested and never cleared.
  bool closing_ = false;
};

}  // namespace

// One app per process. The display named in the error is GDK's display argument, then DISPLAY.
// g_app is set only after open succeeds, so a failed open destroys the app and a later build may
// try again.
std::expected<std::unique_ptr<App>, std::string> Builder::build(Config config) {
  if (g_app) return std::unexpected("the application is already open");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = gdk_get_display_arg_name();
    if (!name) name = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open display: {}", name && *name ? name : "(none set)"));
  }
  auto app = std::make_unique<GtkApp>(std::move(states_), std::move(commands_), std::move(window_events_),
                                      std::move(config));
  if (auto opened = app->open(); !opened) return std::unexpected(opened.error());
  g_app = app.get();
  return app;
}

}  // namespace quorvelin::webshell
