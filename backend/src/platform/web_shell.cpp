#include "platform/web_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "embedded_files.hpp"

namespace velnor::platform {

BridgeReply::BridgeReply(WebKitScriptMessageReply* reply)
    : reply_(webkit_script_message_reply_ref(reply)) {}

BridgeReply::~BridgeReply() {
  if (reply_ != nullptr) {
    // Never leave the page's promise hanging.
    webkit_script_message_reply_return_error_message(reply_, "command ended without an answer");
    webkit_script_message_reply_unref(reply_);
  }
}

void BridgeReply::resolve(const std::string& json) {
  if (reply_ == nullptr) return;
  JSCContext* context = jsc_context_new();
  JSCValue* value = jsc_value_new_string(context, json.c_str());
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
  g_object_unref(context);
  webkit_script_message_reply_unref(reply_);
  reply_ = nullptr;
}

void BridgeReply::reject(const std::string& text) {
  if (reply_ == nullptr) return;
  webkit_script_message_reply_return_error_message(reply_, text.c_str());
  webkit_script_message_reply_unref(reply_);
  reply_ = nullptr;
}

struct WebShell::Impl {
  const AppContext& context;
  ShellOptions options;
  MessageHandler handler;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  Impl(const AppContext& c, ShellOptions o, MessageHandler h)
      : context(c), options(o), handler(std::move(h)) {}

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view rest = uri != nullptr ? uri : "";
    // velnor://app/path?query#fragment: keep what follows the authority.
    std::size_t scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos) {
      rest.remove_prefix(scheme_end + 3);
      std::size_t path_start = rest.find_first_of("/?#");
      rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    }
    AssetResponse answer =
        serve_asset(self->context.files, rest, self->context.content_security_policy);
    gsize length = answer.body.size();
    gpointer bytes = g_malloc(length > 0 ? length : 1);
    if (length > 0) std::memcpy(bytes, answer.body.data(), length);
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(length), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    if (answer.content_security_policy)
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  answer.content_security_policy->c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto pending = std::make_shared<BridgeReply>(reply);
    // Only the program's own pages may call commands.
    const char* page = self->view != nullptr ? webkit_web_view_get_uri(self->view) : nullptr;
    const std::string own_origin = std::string(kAssetOrigin) + "/";
    if (page == nullptr || std::strncmp(page, own_origin.c_str(), own_origin.size()) != 0) {
      pending->reject("commands are only accepted from the program's own pages");
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      pending->reject("invalid command message");
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    if (self->handler) {
      self->handler(std::move(message), std::move(pending));
    } else {
      pending->reject("invalid command message");
    }
    return TRUE;
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context.package.name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(self->context.package.major),
                                        static_cast<guint64>(self->context.package.minor),
                                        static_cast<guint64>(self->context.package.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
  }

  // For the start-up benchmark only: report the first frame after the page
  // loaded, on standard output.
  static gboolean on_first_frame(GtkWidget*, GdkFrameClock*, gpointer) {
    std::printf("first-paint\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
  }
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED)
      gtk_widget_add_tick_callback(GTK_WIDGET(view), on_first_frame, nullptr, nullptr);
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->window != nullptr) gtk_widget_destroy(self->window);
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
    gtk_main_quit();
  }

  void init_context() {
    web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context, std::string(kAssetScheme).c_str(),
                                           on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                 std::string(kAssetScheme).c_str());
    if (options.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    content_manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager,
                                                                           "velnor", nullptr);
    g_signal_connect(content_manager, "script-message-with-reply-received::velnor",
                     G_CALLBACK(on_message), this);
  }

  void create_window() {
    const WindowDefinition& def = context.window;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), def.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), def.width, def.height);
    GdkGeometry geometry{};
    geometry.min_width = def.min_width;
    geometry.min_height = def.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.window_icon_rgba, GDK_COLORSPACE_RGB, TRUE,
                                               8, 128, 128, 128 * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", content_manager, "settings",
                                        settings, "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
    if (std::getenv("VELNOR_BENCH_FIRST_PAINT") != nullptr)
      g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    std::string url = std::string(kAssetOrigin) + "/" + def.url;
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(window);
  }
};

WebShell::WebShell(const AppContext& context, ShellOptions options, MessageHandler handler)
    : impl_(std::make_unique<Impl>(context, options, std::move(handler))) {
  impl_->init_context();
}

WebShell::~WebShell() {
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  if (impl_->content_manager != nullptr) g_object_unref(impl_->content_manager);
  if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
}

void WebShell::create_main_window() { impl_->create_window(); }

void WebShell::push(const std::string& channel, const std::string& json_payload) {
  if (impl_->view == nullptr) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "channel", g_variant_new_string(channel.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(json_payload.c_str()));
  webkit_web_view_call_async_javascript_function(
      impl_->view, "if (window.__velnorPush) window.__velnorPush(channel, payload);", -1,
      g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::string WebShell::webview_version() {
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace velnor::platform
