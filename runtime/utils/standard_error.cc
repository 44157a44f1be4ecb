#include "runtime/utils/standard_error.h"

#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>

#include "runtime/utils/text.h"

namespace quarnel::utils {

namespace {

// The length of the first bytes of a character at the end of `text` that the character's later
// bytes may still complete; 0 when the text ends on a whole character or on bytes no later byte
// can make one of.
size_t OpenCharacterTail(std::string_view text) {
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto c = static_cast<uint8_t>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a later byte of a character: look further back
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back && c < 0xF8 ? back : 0;
  }
  return 0;
}

}  // namespace

class EscapedStandardError::Buffer : public std::streambuf {
 public:
  explicit Buffer(std::streambuf* out) : out_(out) {}
  std::streambuf* out() const { return out_; }

  // Writes out everything held, a character's first bytes too: nothing more comes.
  int Finish() { return Emit(held_.size()) ? 0 : -1; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    held_.push_back(traits_type::to_char_type(c));
    if (c == '\n' && !Emit(held_.size())) return traits_type::eof();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    held_.append(s, static_cast<size_t>(n));
    // Whole lines go out as they come; the rest waits for a flush or a line break.
    const size_t line_end = held_.rfind('\n');
    if (line_end != std::string::npos && !Emit(line_end + 1)) return 0;
    return n;
  }
  int sync() override {
    if (!Emit(held_.size() - OpenCharacterTail(held_))) return -1;
    return out_->pubsync();
  }

 private:
  // Writes the first `count` held bytes escaped; false when the former buffer refuses them.
  bool Emit(size_t count) {
    if (count == 0) return true;
    const std::string text = EscapeControls(std::string_view(held_).substr(0, count), true);
    held_.erase(0, count);
    return out_->sputn(text.data(), static_cast<std::streamsize>(text.size())) ==
           static_cast<std::streamsize>(text.size());
  }

  std::streambuf* out_;
  std::string held_;
};

EscapedStandardError::EscapedStandardError() : EscapedStandardError(std::cerr) {}

EscapedStandardError::EscapedStandardError(std::ostream& stream)
    : stream_(stream), buffer_(std::make_unique<Buffer>(stream.rdbuf())) {
  stream_.rdbuf(buffer_.get());
}

EscapedStandardError::~EscapedStandardError() {
  buffer_->Finish();
  stream_.rdbuf(buffer_->out());
  stream_.flush();
}

void WriteStandardErrorLine(std::string_view text) {
  const std::string line = EscapeControls(text, true) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quarnel::utils
