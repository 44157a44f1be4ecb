#include "runtime/clipb/response_encoder.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include "runtime/object/json.h"
#include "runtime/object/map_entries.h"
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

// The pieces of a cell's text as far as the cell shows it: once they hold `limit` bytes the cell
// is clipped, and what would come after is never made, so that a list of millions of items costs
// the few it shows.
class Pieces {
 public:
  explicit Pieces(size_t limit = std::string::npos) : limit_(limit) {}

  // Whether the text has a limit, and whether it has reached it: nothing more is taken then.
  bool bounded() const { return limit_ != std::string::npos; }
  bool full() const { return size_ >= limit_; }
  // How many more bytes are taken.
  size_t room() const { return limit_ - size_; }
  void Add(std::string text, bool own_escapes = false) {
    if (full()) return;
    if (text.size() > room()) text.resize(room());
    size_ += text.size();
    pieces_.push_back({std::move(text), own_escapes});
  }

  // The text taken.
  std::string Text() const {
    std::string text;
    for (const Piece& piece : pieces_) text += piece.text;
    return text;
  }
  // The text taken, escaped for the terminal. Texts come from the server (and through it from
  // probes): a cell shows their control characters escaped, so that a table cannot act on the
  // terminal that shows it.
  std::string Escaped() const {
    std::string out;
    for (const Piece& piece : pieces_) {
      if (piece.own_escapes) {
        out += utils::EscapeControls(piece.text);
        continue;
      }
      std::string doubled;
      for (char c : piece.text) {
        if (c == '\\') doubled += c;
        doubled += c;
      }
      out += utils::EscapeControls(doubled);
    }
    return out;
  }

 private:
  size_t limit_;
  size_t size_ = 0;
  std::vector<Piece> pieces_;
};

utils::MaybeError AppendText(const Value& v, bool element, int depth, Pieces& out);

// Appends a list of `size` elements in brackets, separated by blanks; `element(i)` gives the
// value of element i, asked for only while the cell shows more.
template <typename Element>
utils::MaybeError AppendList(size_t size, const Element& element, int depth, Pieces& out) {
  out.Add("[");
  for (size_t i = 0; i < size && !out.full(); ++i) {
    if (i > 0) out.Add(" ");
    if (auto err = AppendText(element(i), true, depth, out)) return err;
  }
  out.Add("]");
  return std::nullopt;
}

// Appends the default text form of a value that lies `depth` levels down in the item. A message
// is compact JSON on its own, and its protobuf text form, strings in it as text, as an element of
// a list or a map.
utils::MaybeError AppendText(const Value& v, bool element, int depth, Pieces& out) {
  if (v.is_none() || v.is_absent()) {
    out.Add("<nil>");
    return std::nullopt;
  }
  if (v.type().container == Container::kList) {
    return AppendList(
        v.list().size(), [&v](size_t i) -> const Value& { return v.list()[i]; }, depth, out);
  }
  if (v.type().container == Container::kMap) {
    out.Add("map[");
    bool first = true;
    for (const auto& [key, item] : v.map()) {
      if (out.full()) break;
      if (!first) out.Add(" ");
      out.Add(key);
      out.Add(":");
      if (auto err = AppendText(item, true, depth, out)) return err;
      first = false;
    }
    out.Add("]");
    return std::nullopt;
  }
  std::string text;
  switch (v.type().base) {
    case Base::kMessage: {
      if (element) {
        auto text = object::ShortUtf8Text(*v.message(), depth);
        if (!text.ok()) return text.error();
        out.Add(std::move(text).value(), true);
        return std::nullopt;
      }
      auto json = object::MessageToJson(*v.message(), depth);
      if (!json.ok()) return json.error();
      out.Add(std::move(json).value(), true);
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
      for (size_t i = 0; i < v.string_value().size() && text.size() < out.room(); ++i) {
        text += (i ? " " : "") + std::to_string(static_cast<unsigned char>(v.string_value()[i]));
      }
      text += "]";
      break;
    }
    case Base::kNone:
      break;
  }
  out.Add(std::move(text));
  return std::nullopt;
}

// Appends the text of the value that `path` reads from `item` (what AppendText makes of the value
// of GetSingle), reading a list or a map only as far as the cell shows it.
utils::MaybeError AppendCell(const object::FieldPath& path, const pb::Message& item, int depth,
                             Pieces& out) {
  const pb::Message* holder = &item;
  const object::FieldPath* p = &path;
  for (; p->kind() == object::FieldPath::Kind::kSub; p = &p->sub()) {
    const pb::Reflection* r = holder->GetReflection();
    if (p->field().kind == object::FieldKind::kList) {
      if (r->FieldSize(*holder, p->descriptor()) == 0) return std::nullopt;
      holder = &r->GetRepeatedMessage(*holder, p->descriptor(), 0);
    } else {
      if (!r->HasField(*holder, p->descriptor())) return std::nullopt;
      holder = &r->GetMessage(*holder, p->descriptor());
    }
  }
  const pb::FieldDescriptor* f = p->descriptor();
  const pb::Reflection* r = holder->GetReflection();
  const object::FieldKind kind = p->field().kind;
  if (p->kind() == object::FieldPath::Kind::kTerminal && kind == object::FieldKind::kList) {
    const int size = r->FieldSize(*holder, f);
    if (size == 0) return std::nullopt;
    const object::ValueType type = p->Type().Element();
    return AppendList(
        size, [&](size_t i) { return object::ReadElement(*holder, f, static_cast<int>(i), type); },
        depth, out);
  }
  // A map shows in the order of its keys, each entry as two bytes at least (its ":" and the blank
  // after it): a clipped cell shows no more entries than those of its smallest keys that fill
  // the clip, and only those are read.
  const size_t entries_shown = out.room() / 2 + 1;
  if (p->kind() == object::FieldPath::Kind::kTerminal && kind == object::FieldKind::kMap &&
      out.bounded() && static_cast<size_t>(object::MapSize(*holder, f)) > entries_shown) {
    std::map<std::string, pb::MapValueConstRef> smallest;
    object::VisitMap(*holder, f, [&](const pb::MapKey& key, const pb::MapValueConstRef& value) {
      std::string k = object::MapKeyText(key);
      if (smallest.size() < entries_shown || k < smallest.rbegin()->first) {
        smallest.emplace(std::move(k), value);
        if (smallest.size() > entries_shown) smallest.erase(std::prev(smallest.end()));
      }
      return utils::MaybeError();
    });
    const object::ValueType type = p->Type();
    Value::Map shown;
    for (const auto& [k, value] : smallest) {
      shown.emplace(k, object::ReadMapEntryValue(value, type.Element()));
    }
    return AppendText(Value::OfMap(type, std::move(shown)), false, depth, out);
  }
  auto [value, present] = p->GetSingle(holder);
  if (!present || value.is_none()) return std::nullopt;
  return AppendText(value, false, depth, out);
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
    row_.resize(columns_.size());
    for (size_t c = 0; c < columns_.size(); ++c) {
      const Column& column = columns_[c];
      // The clip counts the bytes of the value's text, not of the escapes that show it.
      Pieces pieces(column.whole ? std::string::npos : kClipBytes);
      if (auto err = AppendCell(column.path, item, column.depth, pieces)) return err;
      row_[c] = pieces.Escaped();
      if (pieces.bounded() && pieces.full()) {
        row_[c] += "...";
        ++clipped_;
      }
    }
    table_.Append(row_);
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
    if (!columns_.empty()) {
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
    columns_.clear();
    for (object::FieldPath& path : paths) {
      const bool whole = ShownWhole(path);
      const int depth = Depth(path);
      columns_.push_back({std::move(path), whole, depth});
    }
    table_.SetHeader(std::move(names));
  }

 private:
  struct Column {
    object::FieldPath path;
    bool whole;  // never clipped
    int depth;
  };

  std::ostream& out_;
  std::ostream& warnings_;
  std::vector<Column> columns_;
  std::vector<std::string> row_;  // the cells of the row being added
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
  return pieces.Text();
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
