/*
 * Lets C code that reads a GInputStream pull bytes from a C++ BodyReader. The stream shares
 * ownership of the reader from newReaderStream until finalization, and its read and close calls
 * forward to it.
 */
#include "shell/linux/reader_stream.h"

#include <memory>
#include <utility>

// A GInputStream over a BodyReader. WebKit reads response bodies asynchronously; GInputStream's
// default asynchronous read runs read_fn on a worker thread, so a blocking reader is fine.
struct QmReaderStream {
  GInputStream parent;
  // Held by pointer because GObject hands out zeroed memory and runs no C++ constructors or
  // destructors.
  std::shared_ptr<qm::shell::BodyReader>* reader;
};
struct QmReaderStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(QmReaderStream, qm_reader_stream, G_TYPE_INPUT_STREAM)

static gssize qmReaderRead(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                           GError** error) {
  auto* self = reinterpret_cast<QmReaderStream*>(stream);
  auto [n, err] = (*self->reader)->read(static_cast<char*>(buffer), count);
  // An error wins over any bytes returned with it; without one, 0 tells GIO the body has ended.
  if (err) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, err.message().c_str());
    return -1;
  }
  return static_cast<gssize>(n);
}

static gboolean qmReaderClose(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<QmReaderStream*>(stream);
  (*self->reader)->close();
  return TRUE;
}

static void qmReaderFinalize(GObject* object) {
  auto* self = reinterpret_cast<QmReaderStream*>(object);
  // GInputStream closes a still open stream in dispose, which runs before finalize, so the reader
  // is still there for qmReaderClose.
  delete self->reader;
  self->reader = nullptr;
  G_OBJECT_CLASS(qm_reader_stream_parent_class)->finalize(object);
}

static void qm_reader_stream_class_init(QmReaderStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = qmReaderFinalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = qmReaderRead;
  G_INPUT_STREAM_CLASS(klass)->close_fn = qmReaderClose;
}

static void qm_reader_stream_init(QmReaderStream* self) { self->reader = nullptr; }

GInputStream* newReaderStream(std::shared_ptr<qm::shell::BodyReader> reader) {
  auto* s = static_cast<QmReaderStream*>(g_object_new(qm_reader_stream_get_type(), nullptr));
  s->reader = new std::shared_ptr<qm::shell::BodyReader>(std::move(reader));
  return G_INPUT_STREAM(s);
}
