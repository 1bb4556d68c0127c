// quillon-desktop: the desktop program on the GTK + WebKitGTK backend.
#include <memory>

#include "framework/gtk.h"
#include "startup.h"

int main() { quillon::shell::run(std::make_shared<quillon::framework::GtkBackend>()); }
