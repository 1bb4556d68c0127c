#include "app_context.h"

#include "embedded_assets.h"
#include "permission_set.h"

namespace quillon::shell {

framework::WindowSettings main_window_settings() {
  framework::WindowSettings main;
  main.label = "main";
  main.title = std::string(kProductName);
  main.url = "index.html";
  main.size = {1000, 700};
  main.min_size = framework::Size{900, 600};
  main.center = true;
  main.resizable = true;
  main.maximizable = true;
  main.minimizable = true;
  main.closable = true;
  main.shadow = true;
  main.decorations = false;
  main.transparent = false;
  // The page's own background (its dark theme's), so that no white frame
  // shows before it paints.
  main.background_color = 0x06080f;
  main.always_on_top = false;
  main.skip_taskbar = false;
  main.visible = true;
  main.focused = true;
  main.file_drop = true;
  main.autofill = true;
  main.devtools = true;
  return main;
}

std::string content_security_policy(std::string_view image_origin) {
  // The three hosts are settings of the build (QUILLON_FONT_STYLE_HOST,
  // QUILLON_FONT_FILE_HOST, QUILLON_AVATAR_HOST). 'unsafe-inline' stays in
  // script-src without a nonce or hash beside it: the pages' inline event
  // handlers rely on it. `image_origin` (the backend of the pages of
  // `make run`) joins the image sources only.
  const std::string style_host = QUILLON_FONT_STYLE_HOST;
  const std::string font_host = QUILLON_FONT_FILE_HOST;
  const std::string avatar_host = QUILLON_AVATAR_HOST;
  return "default-src 'self' 'unsafe-inline' https: http:; "
         "script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
         "style-src 'self' 'unsafe-inline' " + style_host + "; "
         "font-src 'self' " + font_host + "; "
         "connect-src * https: http: ws: wss:; "
         "img-src 'self' " + avatar_host + (image_origin.empty() ? "" : " " + std::string(image_origin)) +
         " data: blob: https:";
}

framework::Icon default_window_icon() {
  // A shield: indigo rows with a white core, drawn from per-row column runs.
  struct Run {
    int first, last;
    bool white;
  };
  const std::vector<std::vector<Run>> rows = {
      {}, {},
      {{8, 8, false}},
      {{6, 10, false}},
      {{4, 12, false}},
      {{2, 14, false}},
      {{2, 6, false}, {7, 9, true}, {10, 14, false}},
      {{2, 5, false}, {6, 10, true}, {11, 14, false}},
      {{2, 5, false}, {6, 10, true}, {11, 14, false}},
      {{2, 5, false}, {6, 10, true}, {11, 14, false}},
      {{2, 6, false}, {7, 9, true}, {10, 14, false}},
      {{4, 12, false}},
      {{5, 11, false}},
      {{7, 9, false}},
      {{8, 8, false}},
      {},
  };
  framework::Icon icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0)};
  for (size_t y = 0; y < rows.size(); ++y) {
    for (const auto& run : rows[y]) {
      for (int x = run.first; x <= run.last; ++x) {
        std::uint8_t* pixel = &icon.rgba[(y * 16 + static_cast<size_t>(x)) * 4];
        if (run.white) {
          pixel[0] = pixel[1] = pixel[2] = 255;
          pixel[3] = 220;
        } else {
          pixel[0] = 99;
          pixel[1] = 102;
          pixel[2] = 241;
          pixel[3] = 255;
        }
      }
    }
  }
  return icon;
}

platform::Result<framework::AppContext> build_app_context(framework::AssetTable assets) {
  auto permissions = main_permission_set();
  if (!permissions) return permissions.error();
  framework::AppContext context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kVersion);
  context.identifier = std::string(kIdentifier);
  context.windows = {main_window_settings()};
  context.content_security_policy = content_security_policy(assets::embedded_pages_backend_origin());
  context.assets = std::move(assets);
  context.default_window_icon = default_window_icon();
  context.permission_check = [set = *permissions](const framework::PermissionRequest& request) {
    return set->check(request);
  };
  return context;
}

}  // namespace quillon::shell
