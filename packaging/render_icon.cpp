// Renders the scalable icon into a PNG of the given size (build-time tool):
// qm-render-icon <in.svg> <size> <out.png>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <in.svg> <size> <out.png>\n", argv[0]);
    return 2;
  }
  const int size = std::atoi(argv[2]);
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &err);
  if (pb == nullptr || !gdk_pixbuf_save(pb, argv[3], "png", &err, nullptr)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], err != nullptr ? err->message : "failed");
    return 1;
  }
  g_object_unref(pb);
  return 0;
}
