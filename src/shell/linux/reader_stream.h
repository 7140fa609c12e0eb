// A GInputStream whose bytes come from a BodyReader: how a streamed response body of the asset
// chain reaches WebKit.
#pragma once
#include <gio/gio.h>

#include <memory>

#include "shell/http.h"

// A new stream (full reference) reading from `reader`; closing the stream calls reader->close().
GInputStream* newReaderStream(std::shared_ptr<qm::shell::BodyReader> reader);
