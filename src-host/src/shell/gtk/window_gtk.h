// One top-level GTK window holding one WebKit web view.
#pragma once

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/backend.h"

namespace kestrava::shell {

class GtkBackend;

// The image of a square icon given as RGBA rows, `side` pixels each way; null when the
// bytes do not make one. The caller owns it.
GdkPixbuf* icon_pixbuf(const std::vector<std::uint8_t>& rgba, int side);

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(GtkBackend& backend, const WindowSpec& window_spec, WebKitWebContext* context,
                 WebKitUserContentManager* content);  // takes `content`
  ~GtkShellWindow() override;
  GtkShellWindow(const GtkShellWindow&) = delete;
  GtkShellWindow& operator=(const GtkShellWindow&) = delete;

  // The host's own load: the one navigation that may leave the host's origin.
  void load(const std::string& url);

  std::string label() const override { return spec_.label; }
  Size inner_size() const override;
  Size outer_size() const override;
  double scale_factor() const override;
  std::string title() const override;
  bool is_visible() const override;
  bool is_maximized() const override;
  bool is_resizable() const override;
  bool hide() override;
  void show() override;
  void toggle_maximize() override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // The address of the document shown now; null before the first document is committed.
  const char* committed_uri() const {
    return committed_uri_.empty() ? nullptr : committed_uri_.c_str();
  }

 private:
  // The window keeps its page: see the constructor.
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void web_process_ended(WebKitWebProcessTerminationReason reason);

  GtkBackend& backend_;
  WindowSpec spec_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string committed_uri_;
  std::string host_load_;  // the address of the host's own load until it starts
};

}  // namespace kestrava::shell
