// Whether the display's GL is drawn by the CPU (Mesa's llvmpipe and the like:
// no GPU, a virtual or remote display).
#include <epoxy/gl.h>

#include <cstring>

#include "gtk_internal.h"

namespace quillon::framework {
namespace {

bool renderer_is_software(const char* renderer) {
  if (!renderer) return true;
  for (const char* name : {"llvmpipe", "softpipe", "Software Rasterizer", "SWR", "lavapipe"}) {
    if (std::strstr(renderer, name)) return true;
  }
  return false;
}

bool probe_software_gl() {
  // A GL context needs a realized window; a popup that is never shown serves.
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_widget_realize(probe);
  bool software = true;  // no GL at all: nothing to composite on either
  GError* error = nullptr;
  GdkGLContext* context = gdk_window_create_gl_context(gtk_widget_get_window(probe), &error);
  if (context && gdk_gl_context_realize(context, &error)) {
    gdk_gl_context_make_current(context);
    software = renderer_is_software(reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    gdk_gl_context_clear_current();
  }
  if (error) g_error_free(error);
  if (context) g_object_unref(context);
  gtk_widget_destroy(probe);
  return software;
}

}  // namespace

bool display_gl_is_software() {
  static const bool software = probe_software_gl();
  return software;
}

}  // namespace quillon::framework
