/*
 * Runs one derived command from its arguments to its printed output. RunMethodCommand checks the
 * output format, dials, has BuildRequest fill the request and hands both channel and request to a
 * Frame, which makes the calls and feeds a ResponseEncoder. The request is filled either from a
 * document or by FlagRequest, which adds the positional name, the update mask and the names that
 * flags and context can complete. That one request object is shared throughout: completion writes
 * into it, and paging puts each next page token into it before calling again. Errors travel back
 * as values, with nullopt for success, while a mismatch between command and schema is fatal.
 */
#include "runtime/clipb/method_run.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/field_mask.pb.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <optional>
#include <set>
#include <variant>

#include "runtime/client/call.h"
#include "runtime/clipb/request_document.h"
#include "runtime/clipb/response_encoder.h"
#include "runtime/clipb/texts.h"
#include "runtime/resource/name.h"
#include "runtime/resource/query/ordering.h"
#include "runtime/utils/fatal.h"
#include "runtime/utils/text.h"

namespace quarnel::clipb {

namespace {

namespace pb = google::protobuf;
using client::Metadata;
using utils::Error;
using utils::MaybeError;

// A name or a parent name of one resource type, as completion handles either.
class NameValue {
 public:
  // Starts with the right alternative for the slot, so that Fill knows whether it completes a name
  // or a parent name.
  static NameValue Empty(const NameSlot& slot) {
    if (slot.parent) return NameValue(resource::ParentName(*slot.type));
    return NameValue(resource::Name(*slot.type));
  }
  // The slot decides which grammar reads the text, since a parent name and a resource name of the
  // same type are parsed differently.
  static utils::Result<NameValue> Parse(const NameSlot& slot, std::string_view text) {
    if (slot.parent) {
      auto parsed = slot.type->ParseParentName(text);
      if (!parsed.ok()) return parsed.error();
      return NameValue(std::move(parsed).value());
    }
    auto parsed = slot.type->ParseResourceName(text);
    if (!parsed.ok()) return parsed.error();
    return NameValue(std::move(parsed).value());
  }
  explicit NameValue(resource::Name name) : v_(std::move(name)) {}
  explicit NameValue(resource::ParentName name) : v_(std::move(name)) {}

  bool IsSpecified() const {
    return std::visit([](const auto& n) { return n.IsSpecified(); }, v_);
  }
  bool IsFullyQualified() const {
    return std::visit([](const auto& n) { return n.IsFullyQualified(); }, v_);
  }
  std::string String() const {
    return std::visit([](const auto& n) { return n.String(); }, v_);
  }
  // The form that goes into requests and that Parse reads back; String serves the error message in
  // Complete.
  std::string ProtoString() const {
    return std::visit([](const auto& n) { return n.ProtoString(); }, v_);
  }
  // Completes the value in place. Success does not mean that every id was found, so Complete asks
  // IsSpecified or IsFullyQualified afterwards.
  MaybeError Fill(const NameProvider& provider) {
    if (auto* name = std::get_if<resource::Name>(&v_)) return provider.FillName(*name);
    return provider.FillParentName(std::get<resource::ParentName>(v_));
  }
  // Null when the value holds the other alternative. Callers dereference these without a check
  // only where the slot has already settled which one it is.
  const resource::Name* name() const { return std::get_if<resource::Name>(&v_); }
  const resource::ParentName* parent() const { return std::get_if<resource::ParentName>(&v_); }

 private:
  std::variant<resource::Name, resource::ParentName> v_;
};

// The paths come from the command and not from the user, so one that does not resolve is a
// mismatch with the schema and ends the process.
object::FieldPath PathOf(const object::MessageInfo& message, const std::string& text) {
  auto path = object::ParseFieldPath(message, text);
  if (!path.ok()) utils::Fatal("Field path " + text + " not found in message " + message.full_name);
  return std::move(path).value();
}

// The text of a string-backed field, or nullopt when it or a message on the way is absent.
std::optional<std::string> ReadText(const pb::Message& message, const object::FieldPath& path) {
  auto [value, present] = path.GetSingle(&message);
  if (!present || value.is_none() || value.is_absent()) return std::nullopt;
  return value.string_value();
}

// Writes a string-backed field, making every absent message on the way.
void WriteText(pb::Message& message, const object::FieldPath& path, std::string text) {
  path.WithIValue(object::Value::StringBacked(path.Type(), std::move(text))).SetTo(message);
}

// The request's update mask, made present; the texts of its paths keep their order and are
// added once.
class MaskEditor {
 public:
  // MutableMessage creates the field if it is absent, so whoever needs to know whether the user
  // gave a mask must ask before making the editor, as Build does. The field must exist in the
  // request.
  MaskEditor(pb::Message& request, const std::string& field) {
    const pb::FieldDescriptor* f = request.GetDescriptor()->FindFieldByName(field);
    mask_ = dynamic_cast<pb::FieldMask*>(request.GetReflection()->MutableMessage(&request, f));
    if (mask_ == nullptr) utils::Fatal(field + " is no google.protobuf.FieldMask");
    // Paths that the user gave count as held. With "count" in the mask, Append("count") changes
    // nothing and Append("name") leaves "count", "name".
    held_.insert(mask_->paths().begin(), mask_->paths().end());
  }
  void Append(const std::string& path) {
    if (held_.insert(path).second) mask_->add_paths(path);
  }

 private:
  // Points into the request, which must outlive the editor.
  pb::FieldMask* mask_;
  std::set<std::string> held_;
};

// A field that the message type does not have counts as not set.
bool HasField(const pb::Message& message, const std::string& field) {
  const pb::FieldDescriptor* f = message.GetDescriptor()->FindFieldByName(field);
  return f != nullptr && message.GetReflection()->HasField(message, f);
}

// Whether a top-level field of the body counts as set for an update mask made from the body.
bool CountsAsSet(const pb::Message& body, const pb::FieldDescriptor* f) {
  const pb::Reflection* r = body.GetReflection();
  // Repeated fields must be handled first, because reflection does not allow HasField on them.
  if (f->is_repeated()) return r->FieldSize(body, f) > 0;
  // With presence, a field set to its default still counts: an optional int32 holding 0 is set,
  // while a plain int32 holding 0 falls through to the switch and is not.
  if (f->has_presence()) return r->HasField(body, f);
  switch (f->cpp_type()) {
    // This case covers bytes fields as well, since protobuf gives them the same C++ type.
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return !r->GetString(body, f).empty();
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(body, f);
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return r->GetEnumValue(body, f) != 0;
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(body, f) != 0;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(body, f) != 0;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(body, f) != 0;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(body, f) != 0;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return r->GetFloat(body, f) != 0;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return r->GetDouble(body, f) != 0;
    // A singular message field has presence and has returned above; the case keeps the switch
    // complete.
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return r->HasField(body, f);
  }
  return false;
}

// The request as the flags, the positional argument and name completion make it.
class FlagRequest {
 public:
  FlagRequest(const MethodCommand& command, const RunEnv& env, Command& leaf, pb::Message& request)
      : c_(command), env_(env), leaf_(leaf), request_(request) {}

  // The order matters. The mask is derived before completion, so that ids from the context do not
  // pass for changes to the body, and name and parent are aligned before completion, so that a
  // given parent is used ahead of context defaults. After an error the request may be partly
  // filled.
  MaybeError Build(const std::vector<std::string>& args) {
    if (!c_.positional.empty() && !args.empty()) {
      auto name = c_.resource->ParseNameOrId(args[0]);
      if (!name.ok()) return name.error();
      // An id alone, such as "a", does not say which pattern it belongs to and cannot be written
      // as a name yet. A full name goes into the request at once.
      if (name->pattern().empty()) {
        bare_ = std::move(name).value();  // its pattern comes with the completion
      } else {
        WriteText(request_, PathOf(*c_.request, c_.positional), name->ProtoString());
      }
    }
    std::optional<MaskEditor> mask;
    if (!c_.update_mask.empty()) {
      // Read before the editor is made, because the editor makes the mask present. A mask that the
      // user gave, even an empty one, is not added to from the body.
      const bool given = HasField(request_, c_.update_mask);
      mask.emplace(request_, c_.update_mask);
      if (!given) DeriveMask(*mask);
    }
    if (c_.align_name_and_parent) AlignNameAndParent();
    for (const NameSlot& slot : c_.names) {
      if (auto err = Complete(slot, mask ? &*mask : nullptr)) return err;
    }
    if (c_.view_default) {
      const pb::FieldDescriptor* view = request_.GetDescriptor()->FindFieldByName("view");
      // A view that the user chose stays; only an unspecified one becomes basic.
      if (request_.GetReflection()->GetEnumValue(request_, view) == resource::kViewUnspecified) {
        request_.GetReflection()->SetEnumValue(&request_, view, resource::kViewBasic);
      }
    }
    return std::nullopt;
  }

 private:
  // The value a slot holds: the positional id waiting for its pattern, else the field's.
  std::optional<NameValue> Held(const NameSlot& slot, const object::FieldPath& path) {
    // The waiting id comes first, because the request's field does not hold it yet.
    if (bare_ && slot.path == c_.positional) return NameValue(*bare_);
    auto text = ReadText(request_, path);
    if (!text) return std::nullopt;
    auto parsed = NameValue::Parse(slot, *text);
    if (!parsed.ok()) return std::nullopt;  // every text was checked when it was written
    return std::move(parsed).value();
  }

  MaybeError Complete(const NameSlot& slot, MaskEditor* mask) {
    const object::FieldPath path = PathOf(*c_.request, slot.path);
    std::optional<NameValue> held = Held(slot, path);
    // A value that is already complete stays as it was given, whatever the flags and the context
    // say.
    if (held && held->IsSpecified()) return std::nullopt;
    // An update must not change a reference only because the context has a default for it. If
    // probe.project is absent and none of its own flags was given, nothing is written and
    // "project" stays out of the mask.
    if (slot.update_reference && !held && !env_.names->AnyFlagGiven(slot.own_flag_keys)) {
      return std::nullopt;
    }
    NameValue value = held ? *held : NameValue::Empty(slot);
    if (auto err = value.Fill(*env_.names)) return err;
    // A slot that takes wildcards needs only a specified value; for the others the name has to be
    // fully qualified.
    if (slot.accept_wildcards ? value.IsSpecified() : value.IsFullyQualified()) {
      // Ids from flags and context defaults are plain text: the name they make is checked as
      // every name is before it leaves.
      if (auto checked = NameValue::Parse(slot, value.ProtoString()); !checked.ok()) {
        return checked.error();
      }
      WriteText(request_, path, value.ProtoString());
      // A completed body field has to be named in the mask as well, or the update would carry the
      // value without asking for the change.
      if (mask != nullptr && !slot.mask_path.empty()) mask->Append(slot.mask_path);
      // The id now stands in the request as part of a full name, so later reads must go to the
      // field.
      if (slot.path == c_.positional) bare_.reset();
      return std::nullopt;
    }
    if (!held) return std::nullopt;  // the service decides on a request without it
    // Something was given but could not be completed, and sending it would pass on half a name.
    // The message shows how far completion got.
    return Error::Plain("unable to fully provide '" + slot.label + "' " +
                        (slot.reference ? "reference" : "name") +
                        " from cli context, got: " + value.String());
  }

  // A given parent places a body name that is missing or an id alone; a given body name gives
  // the missing parent.
  void AlignNameAndParent() {
    // The name is the slot that the positional argument fills, and the parent is the first parent
    // slot in the list.
    const NameSlot* own = nullptr;
    const NameSlot* parent = nullptr;
    for (const NameSlot& slot : c_.names) {
      if (slot.path == c_.positional) own = &slot;
      if (slot.parent && parent == nullptr) parent = &slot;
    }
    if (own == nullptr || parent == nullptr) return;
    const object::FieldPath own_path = PathOf(*c_.request, own->path);
    const object::FieldPath parent_path = PathOf(*c_.request, parent->path);
    std::optional<NameValue> name = Held(*own, own_path);
    std::optional<NameValue> held_parent = Held(*parent, parent_path);
    // A parent that is only partly given does not place the name; completion deals with it later.
    const bool parent_given = held_parent && held_parent->IsSpecified();
    if (parent_given && !(name && name->IsSpecified())) {
      // The name is built as the parent's segments plus one of its own. With the id "a" the last
      // segment is the own collection with "a", and with no name its id is empty, to be filled
      // below.
      resource::NameSegments segments = held_parent->parent()->GetSegments();
      segments.push_back({c_.resource->own_collection(), name ? name->name()->own_id() : ""});
      resource::Name placed(*c_.resource);
      // A result here is an error: these segments make no name of this type. The request is left
      // as it is, for Complete to handle.
      if (placed.SetFromSegments(segments)) return;
      // An own id that nobody gave comes from its flag or the context default like any other,
      // and is "-" only when neither has one.
      if (env_.names->FillName(placed) || !placed.IsSpecified()) {
        // Only the last id is replaced, so the parent's ids stay as they were given.
        segments.back().id = std::string(resource::kWildcard);
        if (placed.SetFromSegments(segments)) return;
      }
      // Once the name is in the request the waiting id is dropped, so that Held reads the field
      // and does not return the bare id again.
      WriteText(request_, own_path, placed.ProtoString());
      bare_.reset();
      return;
    }
    if (!parent_given && name && name->IsSpecified()) {
      // Empty when the name has no parent, and then the parent field stays as it is.
      if (auto of = name->name()->GetIParentName()) {
        WriteText(request_, parent_path, of->ProtoString());
      }
    }
  }

  // The mask of an update that names none: the top-level body fields that are set or that a
  // flag gave, whatever its value.
  void DeriveMask(MaskEditor& mask) {
    const pb::FieldDescriptor* body_field = request_.GetDescriptor()->FindFieldByName(c_.body);
    if (body_field == nullptr) return;
    // A waiting positional id is not in the body yet, so the body may be absent while there is
    // still a name to put in the mask. Reading an absent body gives its default message, in which
    // no field counts as set.
    if (!request_.GetReflection()->HasField(request_, body_field) && !bare_) return;
    const pb::Message& body = request_.GetReflection()->GetMessage(request_, body_field);
    const std::string& name_field = c_.resource->table().name_field;
    const pb::Descriptor* type = c_.resource->message().descriptor();
    for (int i = 0; i < type->field_count(); ++i) {
      const pb::FieldDescriptor* f = type->field(i);
      bool given = f->name() == name_field && bare_.has_value();
      const std::string path = c_.body + "." + f->name();
      // For a field with a flag, it matters whether the flag was given and not only what it holds.
      // With count set to 0 by its flag, CountsAsSet says no for a plain int32, yet "count" joins
      // the mask and the update can reset it.
      if (std::find(c_.flag_paths.begin(), c_.flag_paths.end(), path) != c_.flag_paths.end()) {
        const Flag* flag = leaf_.FindFlag(RequestFlagName(f->name()));
        given = flag != nullptr && flag->changed;
      }
      // Mask paths are relative to the body: "count", not "probe.count".
      if (given || CountsAsSet(body, f)) mask.Append(f->name());
    }
  }

  const MethodCommand& c_;
  const RunEnv& env_;
  Command& leaf_;
  pb::Message& request_;
  // A positional id without a pattern. It is set in Build and cleared as soon as the full name is
  // written to the request; until then the request does not show it.
  std::optional<resource::Name> bare_;
};

// The calls and the printing of one run.
class Frame {
 public:
  // Owns the channel and the headers but only refers to the command, variant, environment and
  // request, which must outlive it.
  Frame(const MethodCommand& command, const RunVariant& variant, const RunEnv& env,
        CallChannel channel, Metadata headers, pb::Message& request)
      : c_(command),
        variant_(variant),
        env_(env),
        out_(env.options->output),
        channel_(std::move(channel)),
        headers_(std::move(headers)),
        request_(request) {}

  MaybeError Go() {
    switch (c_.kind) {
      case RunKind::kUnary:
      case RunKind::kBatch:
        return Unary();
      case RunKind::kPaged:
        return Paged();
      case RunKind::kStream:
        return Stream();
    }
    return std::nullopt;
  }

 private:
  // Built anew for every call, so a listing of many pages asks for credentials again on each page
  // instead of reusing the first ones.
  utils::Result<Metadata> CallHeaders() { return CallMetadata(channel_, headers_); }

  // The response headers may be null when the caller has no use for them, as in Paged.
  MaybeError Call(pb::Message* response, Metadata* response_headers) {
    auto headers = CallHeaders();
    if (!headers.ok()) return headers.error().Wrap("request failed: ");
    if (auto err = client::UnaryCall(*channel_.channel, c_.method->GetFullMethodName(), *headers,
                                     request_, response, response_headers)) {
      return err->Wrap("request failed: ");
    }
    return std::nullopt;
  }

  utils::Result<std::unique_ptr<ResponseEncoder>> Encoder() {
    auto encoder = NewResponseEncoder(*env_.out, out_.response_format, *env_.warnings);
    if (!encoder.ok()) return encoder.error().Wrap("failed to create response encoder: ");
    return encoder;
  }

  // The columns of a printed message: a resource read with a view shows the view's columns,
  // anything else (or a raw response) every top-level field.
  resource::TableColumns ColumnsOf(const object::MessageInfo* printed) const {
    // Message types are compared by address, so the command's response and the resource have to
    // refer to the same MessageInfo for the view to apply.
    if (out_.raw_response || printed == nullptr || c_.resource == nullptr ||
        printed != &c_.resource->message()) {
      return resource::AllFieldColumns(printed);
    }
    int view = resource::kViewUnspecified;
    // Without a view enum in the request the view stays unspecified.
    if (const auto* f = request_.GetDescriptor()->FindFieldByName("view");
        f != nullptr && f->enum_type() != nullptr) {
      view = request_.GetReflection()->GetEnumValue(request_, f);
    }
    std::vector<std::string> extra;
    // The paths of a given field mask are passed on as extra columns. Comparing the descriptor
    // first is what makes the static_cast below valid.
    if (const auto* f = request_.GetDescriptor()->FindFieldByName("field_mask");
        f != nullptr && f->message_type() == pb::FieldMask::descriptor() &&
        request_.GetReflection()->HasField(request_, f)) {
      const auto& mask = static_cast<const pb::FieldMask&>(request_.GetReflection()->GetMessage(
          request_, f, pb::MessageFactory::generated_factory()));
      extra.assign(mask.paths().begin(), mask.paths().end());
    }
    return ViewColumns(*c_.resource, view, extra);
  }

  // Whether the response's resources print one by one rather than the response whole.
  bool PerItem() const { return !c_.items.empty() && !out_.raw_response; }

  // The encoder of a unary or paged response, its columns those of what AddPrinted adds.
  utils::Result<std::unique_ptr<ResponseEncoder>> ResponseEncoderWithColumns() {
    auto encoder = Encoder();
    if (!encoder.ok()) return encoder;
    // Columns must describe what AddPrinted adds, so both ask PerItem. A command that names an
    // items field must therefore also have a resource.
    resource::TableColumns columns = ColumnsOf(PerItem() ? &c_.resource->message() : c_.response);
    (*encoder)->SetColumns(std::move(columns.paths), std::move(columns.titles));
    return encoder;
  }

  // Adds the response, or each of its resources; the first failure ends the adding.
  MaybeError AddPrinted(ResponseEncoder& encoder, const pb::Message& response) {
    if (!PerItem()) {
      if (auto err = encoder.Add(response)) return err->Wrap("failed to add response: ");
      return std::nullopt;
    }
    const pb::FieldDescriptor* f = response.GetDescriptor()->FindFieldByName(c_.items);
    const pb::Reflection* r = response.GetReflection();
    for (int i = 0; i < r->FieldSize(response, f); ++i) {
      if (auto err = encoder.Add(r->GetRepeatedMessage(response, f, i))) {
        return err->Wrap("failed to add response: ");
      }
    }
    return std::nullopt;
  }

  // The encoder is made after the call, so a failed call prints nothing. Headers go in before the
  // messages, and Close comes last.
  MaybeError Unary() {
    std::unique_ptr<pb::Message> response = c_.method->NewEmptyServerMsg();
    Metadata response_headers;
    if (auto err = Call(response.get(), &response_headers)) return err;
    auto encoder = ResponseEncoderWithColumns();
    if (!encoder.ok()) return encoder.error();
    if (out_.with_response_headers) {
      if (auto err = (*encoder)->SetResponseHeaders(response_headers)) {
        return err->Wrap("encoder response headers failed: ");
      }
    }
    if (auto err = AddPrinted(**encoder, *response)) return err;
    if (auto err = (*encoder)->Close()) return err->Wrap("encoder close failed: ");
    return std::nullopt;
  }

  // The text of a page token field, or nullopt when the message holds none.
  static std::optional<std::string> Token(const pb::Message& message, const char* field) {
    // A missing field, an unset one and an empty token all become nullopt, so the paging loop has
    // a single sign that there is no further page.
    const pb::FieldDescriptor* f = message.GetDescriptor()->FindFieldByName(field);
    if (f == nullptr || !message.GetReflection()->HasField(message, f)) return std::nullopt;
    std::string text = message.GetReflection()->GetString(message, f);
    if (text.empty()) return std::nullopt;
    return text;
  }

  // What the paging loop keeps of each page token it sent: a token can be megabytes long and a
  // listing thousands of pages, so the loop keeps each token's digest, not the token.
  using TokenDigest = std::array<unsigned char, 32>;
  static TokenDigest DigestOf(const std::string& token) {
    TokenDigest digest{};
    unsigned int size = 0;
    // A SHA-256 digest is exactly the 32 bytes of the array. Going on without one would compare
    // all-zero digests and take the second token for a repeat.
    if (EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
      utils::Fatal("SHA-256 is not available");
    }
    return digest;
  }

  // Fetches pages until the listing ends, enough items have come or the format asks for a single
  // page, and feeds them all to one encoder.
  MaybeError Paged() {
    const pb::FieldDescriptor* size_field = request_.GetDescriptor()->FindFieldByName("page_size");
    // A request without an int32 page_size gives 0, which the loop reads as no limit.
    const int64_t requested =
        size_field != nullptr && size_field->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32
            ? request_.GetReflection()->GetInt32(request_, size_field)
            : 0;
    int64_t total = 0;
    std::optional<std::string> prev;
    std::set<TokenDigest> sent;
    // The token the user started from counts as sent, so a server that leads back to it is
    // noticed.
    if (auto token = Token(request_, "page_token")) sent.insert(DigestOf(*token));
    std::unique_ptr<pb::Message> response;
    std::unique_ptr<ResponseEncoder> encoder;
    for (;;) {
      response = c_.method->NewEmptyServerMsg();
      Metadata response_headers;
      if (auto err = Call(response.get(), total == 0 ? &response_headers : nullptr)) return err;
      if (total == 0) prev = Token(*response, "prev_page_token");
      // One encoder serves all pages, made once the first call has succeeded.
      if (encoder == nullptr) {
        auto made = ResponseEncoderWithColumns();
        if (!made.ok()) return made.error();
        encoder = std::move(made).value();
      }
      if (total == 0 && out_.with_response_headers) {
        if (auto err = encoder->SetResponseHeaders(response_headers)) {
          return err->Wrap("encoder response headers failed: ");
        }
      }
      if (auto err = AddPrinted(*encoder, *response)) return err;
      const std::optional<std::string> next = Token(*response, "next_page_token");
      // A table or a raw response shows one page and leaves it to the user to go on from the next
      // token.
      if (!c_.pages || out_.response_format == "table" || out_.raw_response || !next) break;
      const pb::FieldDescriptor* items = response->GetDescriptor()->FindFieldByName(c_.items);
      total += response->GetReflection()->FieldSize(*response, items);
      // The limit holds for the whole listing but is checked after full pages. With a page size of
      // 100 and a server that answers 40 at a time, the totals are 40, 80 and 120, so the loop
      // stops after the third page and has printed 120 items.
      if (requested > 0 && total >= requested) break;
      // A page may hold no items and still move on (a filtered scan answers so); a server that
      // answers a token it gave before would keep the command asking forever.
      if (!sent.insert(DigestOf(*next)).second) {
        return Error::Plain("paging stopped: the next page token " + *next +
                            " was answered before");
      }
      const pb::FieldDescriptor* token = request_.GetDescriptor()->FindFieldByName("page_token");
      // Only the token changes; filter, order and page size stay the same for every page.
      request_.GetReflection()->SetString(&request_, token, *next);
    }
    resource::PagerCursor next(*c_.resource), previous(*c_.resource);
    // Taken from the last response, so after a stop at the limit it points to where the listing
    // can go on. A token that does not parse as a cursor is not an error, since the items are
    // already with the encoder.
    const auto next_text = Token(*response, "next_page_token");
    if (next_text) (void)next.ParseProtoString(*next_text);
    if (prev) (void)previous.ParseProtoString(*prev);
    if (auto err = encoder->SetPageTokens(&next, &previous)) {
      return err->Wrap("encoder footer failed: ");
    }
    if (auto err = encoder->Close()) return err->Wrap("encoder close failed: ");
    return std::nullopt;
  }

  // Prints messages as they arrive, so the encoder and its columns have to be ready before the
  // first one.
  MaybeError Stream() {
    auto headers = CallHeaders();
    if (!headers.ok()) return headers.error().Wrap("request failed: ");
    auto stream = client::ServerStream::Open(*channel_.channel, c_.method->GetFullMethodName(),
                                             *headers, request_);
    if (!stream.ok()) return stream.error().Wrap("request failed: ");
    auto made = Encoder();
    if (!made.ok()) return made.error();
    std::unique_ptr<ResponseEncoder> encoder = std::move(made).value();
    const object::MessageInfo* printed = c_.response;
    // The printed type is found by converting an empty message, so the variant's function must
    // accept one and must return the same type for every message.
    if (variant_.printed) {
      printed = object::FindMessageInfo(
          variant_.printed(*c_.method->NewEmptyServerMsg())->GetDescriptor());
    }
    resource::TableColumns columns = resource::AllFieldColumns(printed);
    encoder->SetColumns(std::move(columns.paths), std::move(columns.titles));
    // From here the encoder is closed once on every way out, so that a table shows the messages
    // received before a failure.
    auto fail = [&](const Error& err) -> MaybeError {
      (void)encoder->Close();
      return err;
    };
    for (bool first = true;; first = false) {
      std::unique_ptr<pb::Message> response = c_.method->NewEmptyServerMsg();
      auto more = (*stream)->Recv(response.get());
      if (!more.ok()) {
        // By default a cancelled stream is a normal end: the loop breaks and the encoder closes as
        // usual. A variant can ask for it to be an error instead.
        if (!variant_.cancelled_is_error &&
            more.error().StatusCode() == static_cast<int>(utils::Code::kCanceled)) {
          break;
        }
        return fail(more.error().Wrap("recv error: "));
      }
      // Success without a message means that the server has ended the stream.
      if (!*more) break;
      // Headers go in with the first message, so a stream that ends without one prints none.
      if (first && out_.with_response_headers) {
        if (auto err = encoder->SetResponseHeaders((*stream)->Headers())) {
          return fail(err->Wrap("encoder response headers failed: "));
        }
      }
      // The received message is destroyed by this assignment, so the converted one must not point
      // into it.
      if (variant_.printed) response = variant_.printed(*response);
      if (auto err = encoder->Add(*response)) return fail(err->Wrap("failed to add response: "));
    }
    if (auto err = encoder->Close()) return err->Wrap("encoder close failed: ");
    return std::nullopt;
  }

  const MethodCommand& c_;
  const RunVariant& variant_;
  const RunEnv& env_;
  const OutputOptions& out_;
  CallChannel channel_;
  Metadata headers_;
  pb::Message& request_;
};

}  // namespace

utils::Result<Metadata> CallMetadata(const CallChannel& channel, const Metadata& request_headers) {
  // Works on a copy, so the credentials of one call do not pile up in the headers kept for the
  // next.
  Metadata headers = request_headers;
  if (channel.credentials) {
    auto credentials = channel.credentials();
    if (!credentials.ok()) return credentials.error();
    // Credentials are added to a key and do not replace it: if the request headers hold "a" under
    // a key and the credentials hold "b", both are sent, "a" first.
    for (const auto& [k, v] : *credentials) headers[k].push_back(v);
  }
  return headers;
}

// A document and the flags exclude each other: with an input file there is no name completion,
// derived mask or default view, and args are not read. The command's own check runs last in either
// case, on the finished request.
MaybeError BuildRequest(const MethodCommand& command, const RunEnv& env, Command& leaf,
                        const std::vector<std::string>& args, pb::Message& request) {
  const InputOptions& input = env.options->input;
  if (!input.input_file.empty()) {
    // "-" stands for the standard way to pass the request as input instead of naming a file.
    utils::Result<std::string> text =
        input.input_file == "-" ? env.read_input() : env.read_file(input.input_file);
    if (!text.ok()) return text.error().Wrap("failed to parse request: ");
    if (auto err = ParseRequestDocument(*text, request)) return err;
  } else if (auto err = FlagRequest(command, env, leaf, request).Build(args)) {
    return err;
  }
  if (command.check) return command.check(request);
  return std::nullopt;
}

MaybeError RunMethodCommand(const MethodCommand& command, const RunEnv& env, Command& leaf,
                            const std::vector<std::string>& args, pb::Message& request,
                            const RunVariant& variant) {
  // An unknown format is refused before anything is dialled or changed.
  if (auto err = CheckResponseFormat(env.options->output.response_format)) {
    return err->Wrap("failed to create response encoder: ");
  }
  // Dialling comes before the request is built, so when both would fail the user sees the dial
  // error.
  auto channel = env.dial();
  if (!channel.ok()) return channel.error().Wrap("dial failed: ");
  if (auto err = BuildRequest(command, env, leaf, args, request)) return err;
  return Frame(command, variant, env, std::move(channel).value(),
               RequestHeaders(env.options->input.http_headers), request)
      .Go();
}

}  // namespace quarnel::clipb
