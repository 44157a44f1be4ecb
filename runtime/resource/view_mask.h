// Resource views: the fields a requested view shows (the view lists of each resource's schema
// followed by the caller's own mask), and the table columns and titles that go with them.
#pragma once

#include <string>
#include <vector>

#include "runtime/object/field_mask.h"
#include "runtime/object/field_path.h"
#include "runtime/object/message_info.h"

namespace quarnel::resource {

// The numbers of quarnel.view.View.
enum ViewNumber : int {
  kViewUnspecified = 0,
  kViewName = 1,
  kViewBasic = 2,
  kViewDetail = 3,
  kViewFull = 4
};

// FULL: an absent mask (every field). NAME and BASIC, when the schema lists the view: a new mask
// of the listed paths followed by every path of `extra` (absent or not), duplicates kept. Any
// other view, and NAME or BASIC without a list: `extra` as given. The list is read back through
// the path texts, so a path whose text does not parse again ends the mask there. `extra` must be
// a mask of `resource`.
object::FieldMask ResourceViewFieldMask(const object::MessageInfo& resource, int view,
                                        const object::FieldMask& extra);

struct TableColumns {
  std::vector<object::FieldPath> paths;
  std::vector<std::string> titles;  // one per path
};

// One column per top-level field in declaration order, titled after its name; none for a message
// without tables.
TableColumns AllFieldColumns(const object::MessageInfo* message);

// The columns of a table of resources read with `view` and `extra`: the paths of the view mask,
// titled first by the view list's titles (the schema's, else the last segment's column title),
// then by the column title of each extra path's last segment. When the view mask is absent or
// empty, or the view is FULL: every top-level field, titled by its name.
TableColumns ResourceViewColumns(const object::MessageInfo& resource, int view,
                                 const object::FieldMask& extra);

}  // namespace quarnel::resource
