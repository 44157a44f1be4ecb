#include "runtime/clipb/response_encoder.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "runtime/object/json.h"
#include "runtime/object/protobuf_forms.h"
#include "runtime/utils/fatal.h"
#include "runtime/utils/text.h"

namespace quarnel::clipb {

namespace pb = google::protobuf;
using object::Value;
using Base = object::ValueType::Base;
using Container = object::ValueType::Container;

namespace {

constexpr size_t kClipBytes = 200;

// A cell's text in pieces, each escaped for the terminal in its own way: text the service sent
// has its backslashes doubled as well as its control characters escaped, so that no escape can be
// taken for text that was sent; a form with escapes of its own (JSON, the protobuf text form)
// keeps its backslashes.
struct Piece {
  std::string text;
  bool own_escapes = false;
};
using Pieces = std::vector<Piece>;

// Appends the default text form of a value that lies `depth` levels down in the item. A message
// is compact JSON on its own, and its protobuf text form, strings in it as text, as an element of
// a list or a map.
utils::MaybeError AppendText(const Value& v, bool element, int depth, Pieces& out) {
  if (v.is_none() || v.is_absent()) {
    out.push_back({"<nil>"});
    return std::nullopt;
  }
  if (v.type().container == Container::kList) {
    out.push_back({"["});
    for (size_t i = 0; i < v.list().size(); ++i) {
      if (i > 0) out.push_back({" "});
      if (auto err = AppendText(v.list()[i], true, depth, out)) return err;
    }
    out.push_back({"]"});
    return std::nullopt;
  }
  if (v.type().container == Container::kMap) {
    out.push_back({"map["});
    bool first = true;
    for (const auto& [key, item] : v.map()) {
      if (!first) out.push_back({" "});
      out.push_back({key});
      out.push_back({":"});
      if (auto err = AppendText(item, true, depth, out)) return err;
      first = false;
    }
    out.push_back({"]"});
    return std::nullopt;
  }
  std::string text;
  switch (v.type().base) {
    case Base::kMessage: {
      if (element) {
        auto text = object::ShortUtf8Text(*v.message(), depth);
        if (!text.ok()) return text.error();
        out.push_back({std::move(text).value(), true});
        return std::nullopt;
      }
      auto json = object::MessageToJson(*v.message(), depth);
      if (!json.ok()) return json.error();
      out.push_back({std::move(json).value(), true});
      return std::nullopt;
    }
    case Base::kStringBacked:
    case Base::kString:
      text = v.string_value();
      break;
    case Base::kEnum:
      text = utils::EnumValueName(v.type().enum_type, static_cast<int>(v.int_value()));
      break;
    case Base::kBool:
      text = v.bool_value() ? "true" : "false";
      break;
    case Base::kInt32:
    case Base::kInt64:
      text = std::to_string(v.int_value());
      break;
    case Base::kUInt32:
    case Base::kUInt64:
      text = std::to_string(v.uint_value());
      break;
    case Base::kFloat:
    case Base::kDouble: {
      const double d = v.double_value();
      if (std::isnan(d)) {
        text = "NaN";
      } else if (std::isinf(d)) {
        text = d > 0 ? "+Inf" : "-Inf";
      } else {
        // A float is shown at its own width, not as the double it widens to.
        text = utils::ShortestNumberText(d, v.type().base == Base::kFloat);
      }
      break;
    }
    case Base::kBytes: {
      text = "[";
      for (size_t i = 0; i < v.string_value().size(); ++i) {
        text += (i ? " " : "") + std::to_string(static_cast<unsigned char>(v.string_value()[i]));
      }
      text += "]";
      break;
    }
    case Base::kNone:
      break;
  }
  out.push_back({std::move(text)});
  return std::nullopt;
}

// The first `limit` bytes of the pieces' text, escaped for the terminal. Texts come from the
// server (and through it from probes): a cell shows their control characters escaped, so that a
// table cannot act on the terminal that shows it.
std::string Escaped(const Pieces& pieces, size_t limit) {
  std::string out;
  for (const Piece& piece : pieces) {
    const std::string_view text = std::string_view(piece.text).substr(0, limit);
    limit -= text.size();
    if (piece.own_escapes) {
      out += utils::EscapeControls(text);
      continue;
    }
    std::string doubled;
    for (char c : text) {
      if (c == '\\') doubled += c;
      doubled += c;
    }
    out += utils::EscapeControls(doubled);
  }
  return out;
}

// A response header's name or value as a line shows it: the server's text, a "-bin" header's any
// bytes, with control characters and line breaks escaped and, as in cells, backslashes doubled.
std::string HeaderText(std::string_view text) {
  std::string doubled;
  for (const char c : text) {
    if (c == '\\') doubled += c;
    doubled += c;
  }
  std::string out;
  for (const char c : utils::EscapeControls(doubled)) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

bool Present(const resource::PagerCursor* cursor) {
  return cursor != nullptr && !cursor->IsEmpty();
}

class JsonEncoder : public ResponseEncoder {
 public:
  explicit JsonEncoder(std::ostream& out) : out_(out) {}

  utils::MaybeError Add(const pb::Message& item) override {
    auto json = object::MessageToJson(item);
    if (!json.ok()) return json.error();
    return WriteOutput(out_, *json + "\n");
  }
  utils::MaybeError Close() override { return std::nullopt; }
  utils::MaybeError SetPageTokens(const resource::PagerCursor* next,
                                  const resource::PagerCursor* prev) override {
    std::string members;
    if (Present(next)) members += "\"nextPageToken\":" + object::JsonString(next->String());
    if (Present(prev)) {
      members += (members.empty() ? "" : ",") + std::string("\"prevPageToken\":") +
                 object::JsonString(prev->String());
    }
    if (members.empty()) return std::nullopt;
    return WriteOutput(out_, "{" + members + "}\n");
  }
  utils::MaybeError SetResponseHeaders(const ResponseHeaders& headers) override {
    if (headers.empty()) return std::nullopt;
    std::string text = "{";
    bool first = true;
    for (const auto& [name, values] : headers) {
      text += (first ? "" : ",") + object::JsonString(name) + ":[";
      for (size_t i = 0; i < values.size(); ++i)
        text += (i ? "," : "") + object::JsonString(values[i]);
      text += "]";
      first = false;
    }
    return WriteOutput(out_, text + "}\n");
  }

 protected:
  void DoSetColumns(std::vector<object::FieldPath> paths, std::vector<std::string>) override {
    paths_ = std::move(paths);
  }

 private:
  std::ostream& out_;
  std::vector<object::FieldPath> paths_;
};

// A cell is shown whole when its field, or a message it lies in, is marked so.
bool ShownWhole(const object::FieldPath& path) {
  for (const object::FieldPath* p = &path;; p = &p->sub()) {
    if (p->field().whole_in_tables) return true;
    if (p->kind() != object::FieldPath::Kind::kSub) return false;
  }
}

// How many levels down in the item the path's value lies: one per field on the way.
int Depth(const object::FieldPath& path) {
  int depth = 1;
  for (const object::FieldPath* p = &path; p->kind() == object::FieldPath::Kind::kSub;
       p = &p->sub()) {
    ++depth;
  }
  return depth;
}

class TableEncoder : public ResponseEncoder {
 public:
  TableEncoder(std::ostream& out, std::ostream& warnings) : out_(out), warnings_(warnings) {}

  utils::MaybeError Add(const pb::Message& item) override {
    std::vector<std::string> row;
    for (const object::FieldPath& path : paths_) {
      auto [value, present] = path.GetSingle(&item);
      Pieces pieces;
      if (present && !value.is_none()) {
        if (auto err = AppendText(value, false, Depth(path), pieces)) return err;
      }
      // The clip counts the bytes of the value's text, not of the escapes that show it.
      size_t size = 0;
      for (const Piece& piece : pieces) size += piece.text.size();
      const bool clip = size >= kClipBytes && !ShownWhole(path);
      std::string cell = Escaped(pieces, clip ? kClipBytes : size);
      if (clip) {
        cell += "...";
        ++clipped_;
      }
      row.push_back(std::move(cell));
    }
    table_.Append(std::move(row));
    return std::nullopt;
  }

  utils::MaybeError Close() override {
    if (clipped_ > 0) {
      if (auto err = WriteOutput(
              warnings_, "WARNING: " + std::to_string(clipped_) +
                             " column values were clipped due to oversize. In order to display "
                             "values in full and more readable format, use \"-o json\" "
                             "option\n\n")) {
        return err;
      }
    }
    std::string text;
    if (!headers_.empty()) {
      for (const auto& [name, values] : headers_) {
        text += HeaderText(name) + ": ";
        for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + HeaderText(values[i]);
        text += "\n";
      }
      text += "\n";
    }
    // The table goes out as it is made: its text can be far larger than the answer it shows.
    if (has_columns_) {
      if (auto err = table_.Render([&](std::string_view piece) -> utils::MaybeError {
            if (!text.empty()) {
              text += piece;
              piece = text;
            }
            auto written = WriteOutput(out_, piece);
            text.clear();
            return written;
          })) {
        return err;
      }
    }
    if (next_) text += "NextPageToken: " + *next_ + "\n";
    if (prev_) text += "PrevPageToken: " + *prev_ + "\n";
    return WriteOutput(out_, text);
  }

  utils::MaybeError SetPageTokens(const resource::PagerCursor* next,
                                  const resource::PagerCursor* prev) override {
    if (Present(next)) next_ = next->String();
    if (Present(prev)) prev_ = prev->String();
    return std::nullopt;
  }
  utils::MaybeError SetResponseHeaders(const ResponseHeaders& headers) override {
    headers_ = headers;
    return std::nullopt;
  }

 protected:
  void DoSetColumns(std::vector<object::FieldPath> paths, std::vector<std::string> names) override {
    paths_ = std::move(paths);
    has_columns_ = !paths_.empty();
    table_.SetHeader(std::move(names));
  }

 private:
  std::ostream& out_;
  std::ostream& warnings_;
  std::vector<object::FieldPath> paths_;
  bool has_columns_ = false;
  TextTable table_;
  std::optional<std::string> next_, prev_;
  ResponseHeaders headers_;
  int clipped_ = 0;
};

}  // namespace

void ResponseEncoder::SetColumns(std::vector<object::FieldPath> paths,
                                 std::vector<std::string> names) {
  if (paths.size() != names.size()) {
    utils::Fatal("field paths count " + std::to_string(paths.size()) +
                 " different from display names count " + std::to_string(names.size()));
  }
  DoSetColumns(std::move(paths), std::move(names));
}

utils::Result<std::string> CellText(const Value& value) {
  Pieces pieces;
  if (auto err = AppendText(value, false, 0, pieces)) return *err;
  std::string text;
  for (const Piece& piece : pieces) text += piece.text;
  return text;
}

utils::MaybeError WriteOutput(std::ostream& out, std::string_view text) {
  // A stream that failed before keeps the reason of its failed write.
  if (out) {
    errno = 0;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (out) return std::nullopt;
  }
  const int reason = errno;
  return utils::Error::Plain(std::string("write failed: ") +
                             (reason != 0 ? std::strerror(reason) : "the output stream failed"));
}

utils::MaybeError CheckResponseFormat(const std::string& format) {
  if (format == "json" || format == "table") return std::nullopt;
  return utils::Error::Plain("unknown or unsupported encoder format: " + format);
}

utils::Result<std::unique_ptr<ResponseEncoder>> NewResponseEncoder(std::ostream& out,
                                                                   const std::string& format,
                                                                   std::ostream& warnings) {
  if (auto err = CheckResponseFormat(format)) return *err;
  if (format == "json") return std::unique_ptr<ResponseEncoder>(std::make_unique<JsonEncoder>(out));
  return std::unique_ptr<ResponseEncoder>(std::make_unique<TableEncoder>(out, warnings));
}

}  // namespace quarnel::clipb
