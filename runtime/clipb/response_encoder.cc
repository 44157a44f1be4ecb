#include "runtime/clipb/response_encoder.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "runtime/object/json.h"
#include "runtime/utils/fatal.h"
#include "runtime/utils/text.h"

namespace quarnel::clipb {

namespace pb = google::protobuf;
using object::Value;
using Base = object::ValueType::Base;
using Container = object::ValueType::Container;

namespace {

constexpr size_t kClipBytes = 200;

utils::Result<std::string> PlainText(const Value& v) {
  if (v.is_none() || v.is_absent()) return std::string("<nil>");
  if (v.type().container == Container::kList) {
    std::string out = "[";
    for (size_t i = 0; i < v.list().size(); ++i) {
      auto item = PlainText(v.list()[i]);
      if (!item.ok()) return item;
      out += (i ? " " : "") + *item;
    }
    return out + "]";
  }
  if (v.type().container == Container::kMap) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [key, item] : v.map()) {
      auto text = PlainText(item);
      if (!text.ok()) return text;
      out += (first ? "" : " ") + key + ":" + *text;
      first = false;
    }
    return out + "]";
  }
  switch (v.type().base) {
    case Base::kMessage:
      return object::MessageToJson(*v.message());
    case Base::kStringBacked:
    case Base::kString:
      return v.string_value();
    case Base::kEnum:
      return utils::EnumValueName(v.type().enum_type, static_cast<int>(v.int_value()));
    case Base::kBool:
      return std::string(v.bool_value() ? "true" : "false");
    case Base::kInt32:
    case Base::kInt64:
      return std::to_string(v.int_value());
    case Base::kUInt32:
    case Base::kUInt64:
      return std::to_string(v.uint_value());
    case Base::kFloat:
    case Base::kDouble: {
      const double d = v.double_value();
      if (std::isnan(d)) return std::string("NaN");
      if (std::isinf(d)) return std::string(d > 0 ? "+Inf" : "-Inf");
      // A float is shown at its own width, not as the double it widens to.
      return utils::ShortestNumberText(d, v.type().base == Base::kFloat);
    }
    case Base::kBytes: {
      std::string out = "[";
      for (size_t i = 0; i < v.string_value().size(); ++i) {
        out += (i ? " " : "") + std::to_string(static_cast<unsigned char>(v.string_value()[i]));
      }
      return out + "]";
    }
    case Base::kNone:
      break;
  }
  return std::string();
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

class TableEncoder : public ResponseEncoder {
 public:
  TableEncoder(std::ostream& out, std::ostream& warnings) : out_(out), warnings_(warnings) {}

  utils::MaybeError Add(const pb::Message& item) override {
    std::vector<std::string> row;
    for (const object::FieldPath& path : paths_) {
      auto [value, present] = path.GetSingle(&item);
      std::string cell;
      if (present && !value.is_none()) {
        auto text = CellText(value);
        if (!text.ok()) return text.error();
        // Texts come from the server (and through it from probes): a cell shows their control
        // characters escaped, so that a table cannot act on the terminal that shows it.
        cell = utils::EscapeControls(*text);
      }
      if (cell.size() >= kClipBytes && !ShownWhole(path)) {
        cell = cell.substr(0, kClipBytes) + "...";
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
        text += name + ": ";
        for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + values[i];
        text += "\n";
      }
      text += "\n";
    }
    if (has_columns_) text += table_.Render();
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

utils::Result<std::string> CellText(const Value& value) { return PlainText(value); }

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
