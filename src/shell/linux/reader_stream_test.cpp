/*
 * Checks the stream adapter against a scripted reader: chunk order, end of body, error text and
 * exactly one close, whether the caller closes the stream or just drops it. Chunks serves the
 * strings and counts closes, and readAll drains the stream.
 */
#include "shell/linux/reader_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using qm::Error;
using qm::shell::BodyReader;

class Chunks final : public BodyReader {
 public:
  Chunks(std::vector<std::string> chunks, bool failAtEnd)
      : chunks_(std::move(chunks)), failAtEnd_(failAtEnd) {}
  std::pair<std::size_t, Error> read(char* buf, std::size_t len) override {
    if (next_ == chunks_.size()) {
      if (failAtEnd_) return {0, Error("upstream reset")};
      return {0, {}};
    }
    // A chunk is consumed in place and next_ moves on only once it is empty: with a 3-byte buffer
    // "body" goes out as "bod", then "y". Chunks must not start out empty, as their 0 bytes would
    // read as the end.
    std::string& c = chunks_[next_];
    std::size_t n = std::min(len, c.size());
    c.copy(buf, n);
    c.erase(0, n);
    if (c.empty()) ++next_;
    return {n, {}};
  }
  void close() override { ++closed; }
  std::atomic<int> closed{0};

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  bool failAtEnd_;
};

std::string readAll(GInputStream* s, GError** err) {
  std::string out;
  char buf[3];  // smaller than a chunk: reads split chunks
  for (;;) {
    gssize n = g_input_stream_read(s, buf, sizeof buf, nullptr, err);
    // End and error both stop here; the caller tells them apart by `err`.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(ReaderStream, StreamsTheBodyAndClosesTheReaderOnce) {
  auto reader =
      std::make_shared<Chunks>(std::vector<std::string>{"hello ", "streamed ", "body"}, false);
  GInputStream* s = newReaderStream(reader);
  GError* err = nullptr;
  EXPECT_EQ(readAll(s, &err), "hello streamed body");
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(g_input_stream_close(s, nullptr, nullptr));
  g_object_unref(s);
  EXPECT_EQ(reader->closed.load(), 1);
}

TEST(ReaderStream, AReadErrorBecomesAStreamErrorAndAnAbandonedStreamStillCloses) {
  auto reader = std::make_shared<Chunks>(std::vector<std::string>{"partial"}, true);
  GInputStream* s = newReaderStream(reader);
  GError* err = nullptr;
  EXPECT_EQ(readAll(s, &err), "partial");
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err->message, "upstream reset");
  g_error_free(err);
  g_object_unref(s);  // never closed explicitly: finalizing closes it
  EXPECT_EQ(reader->closed.load(), 1);
}

}  // namespace
