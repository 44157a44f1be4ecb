#include "runtime/resource/view_mask.h"

#include "runtime/utils/fatal.h"
#include "runtime/utils/naming.h"

namespace quarnel::resource {
namespace {

using object::FieldMask;
using object::MessageInfo;

// The schema's list of a view that takes one (NAME, BASIC), or nullptr.
const object::ResourceView* ListOf(const MessageInfo& resource, int view) {
  if ((view != kViewName && view != kViewBasic) || resource.resource == nullptr) return nullptr;
  const object::ResourceTable& t = *resource.resource;
  for (int i = 0; i < t.view_count; ++i) {
    if (t.views[i].view == view) return &t.views[i];
  }
  return nullptr;
}

std::string LastSegmentTitle(const std::string& path_text) {
  const size_t dot = path_text.rfind('.');
  return utils::ColumnTitle(dot == std::string::npos ? path_text : path_text.substr(dot + 1));
}

}  // namespace

FieldMask ResourceViewFieldMask(const MessageInfo& resource, int view, const FieldMask& extra) {
  if (&extra.message() != &resource) {
    utils::Fatal(std::string("view mask of ") + resource.full_name + " given a mask of " +
                 extra.message().full_name);
  }
  if (view == kViewFull) return FieldMask::Absent(resource);
  const object::ResourceView* list = ListOf(resource, view);
  if (list == nullptr) return extra;
  google::protobuf::FieldMask texts;
  for (int i = 0; i < list->field_count; ++i) texts.add_paths(list->fields[i].path);
  for (const object::FieldPath& p : extra.paths()) texts.add_paths(p.String());
  FieldMask out(resource);
  // A text that does not parse again (a map key holding ".") ends the mask; the paths before it
  // are what the view can show.
  (void)out.FromProtoFieldMask(texts);
  return out;
}

TableColumns AllFieldColumns(const MessageInfo* message) {
  TableColumns columns;
  if (message == nullptr) return columns;
  for (int i = 0; i < message->field_count; ++i) {
    columns.paths.push_back(object::FieldPath::Terminal(*message, i));
    columns.titles.push_back(utils::ColumnTitle(message->field(i).proto_name));
  }
  return columns;
}

TableColumns ResourceViewColumns(const MessageInfo& resource, int view, const FieldMask& extra) {
  const FieldMask mask = ResourceViewFieldMask(resource, view, extra);
  TableColumns columns;
  if (view != kViewFull && !mask.is_absent() && mask.PathsCount() > 0) {
    if (const object::ResourceView* list = ListOf(resource, view)) {
      for (int i = 0; i < list->field_count; ++i) {
        const object::ViewField& f = list->fields[i];
        columns.titles.push_back(f.title[0] != '\0' ? f.title : LastSegmentTitle(f.path));
      }
    }
    for (const object::FieldPath& p : extra.paths()) {
      columns.titles.push_back(LastSegmentTitle(p.String()));
    }
    columns.paths = mask.paths();
    // A mask cut short by a path that did not parse again keeps its titles in line.
    columns.titles.resize(columns.paths.size());
    return columns;
  }
  return AllFieldColumns(&resource);
}

}  // namespace quarnel::resource
