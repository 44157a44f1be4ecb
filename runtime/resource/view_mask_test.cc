// View masks and the table columns that follow from them, over the test schemas' view lists.
#include "runtime/resource/view_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/object/field_path.h"
#include "schemas.h"

namespace quarnel::generated {
void RegisterGeneratorFixtures();
}  // namespace quarnel::generated

namespace quarnel::resource {
namespace {

using object::FieldMask;
using object::MessageInfo;

class ViewMaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
  static const MessageInfo& Probe() { return *object::FindMessageInfo("quarnel.gentest.Probe"); }
  static const MessageInfo& Project() {
    return *object::FindMessageInfo("quarnel.gentest.Project");
  }
  static FieldMask Mask(const MessageInfo& m, const std::vector<std::string>& texts) {
    FieldMask mask(m);
    for (const std::string& t : texts) mask.AppendPath(*object::ParseFieldPath(m, t));
    return mask;
  }
};

TEST_F(ViewMaskTest, ViewsByExtraMask) {
  const FieldMask absent = FieldMask::Absent(Probe());
  const FieldMask extra = Mask(Probe(), {"name", "count"});
  struct Case {
    int view;
    const FieldMask* extra;
    std::string want;  // the result's String; "<nil>" for an absent mask
  };
  const Case cases[] = {
      {kViewName, &absent, "name, display_name"},
      // The extra paths follow the list; a path already listed stays twice.
      {kViewName, &extra, "name, display_name, name, count"},
      {kViewBasic, &absent, "name, display_name, project, count"},
      {kViewBasic, &extra, "name, display_name, project, count, name, count"},
      {kViewUnspecified, &extra, "name, count"},
      {kViewUnspecified, &absent, "<nil>"},
      {kViewDetail, &extra, "name, count"},
      {kViewDetail, &absent, "<nil>"},
      {7, &extra, "name, count"},
      {-1, &absent, "<nil>"},
      {kViewFull, &extra, "<nil>"},
      {kViewFull, &absent, "<nil>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResourceViewFieldMask(Probe(), c.view, *c.extra).String(), c.want)
        << "view " << c.view << " extra " << c.extra->String();
  }
  // A resource without lists gives the extra mask for NAME and BASIC too.
  const FieldMask project_extra = Mask(Project(), {"name"});
  EXPECT_EQ(ResourceViewFieldMask(Project(), kViewName, project_extra).String(), "name");
  EXPECT_TRUE(
      ResourceViewFieldMask(Project(), kViewBasic, FieldMask::Absent(Project())).is_absent());
  // An empty extra mask is not an absent one.
  EXPECT_FALSE(ResourceViewFieldMask(Probe(), kViewDetail, FieldMask(Probe())).is_absent());
}

TEST_F(ViewMaskTest, ColumnsLineUpWithTheViewMask) {
  struct Case {
    int view;
    std::vector<std::string> extra;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {kViewName, {}, {"Name", "Display Name"}},
      {kViewName, {"name", "count"}, {"Name", "Display Name", "Name", "Count"}},
      // The schema's own title wins over the one made from the path.
      {kViewBasic, {"display_name"}, {"Name", "Display Name", "Owner", "Count", "Display Name"}},
      {kViewDetail, {"project", "display_name"}, {"Project", "Display Name"}},
      // No mask, an empty one or FULL: every top-level field.
      {kViewDetail, {}, {"Name", "Project", "Display Name", "Count"}},
      {kViewFull, {"count"}, {"Name", "Project", "Display Name", "Count"}},
  };
  for (const Case& c : cases) {
    const TableColumns columns = ResourceViewColumns(Probe(), c.view, Mask(Probe(), c.extra));
    EXPECT_EQ(columns.titles, c.titles) << "view " << c.view;
    ASSERT_EQ(columns.paths.size(), columns.titles.size()) << "view " << c.view;
  }
  const TableColumns sub = ResourceViewColumns(
      *object::FindMessageInfo("quarnel.gentest.Widget"), kViewName,
      Mask(*object::FindMessageInfo("quarnel.gentest.Widget"), {"inner.on", "labels.env"}));
  EXPECT_EQ(sub.titles, (std::vector<std::string>{"Name", "On", "Env"}));
}

TEST_F(ViewMaskTest, APathThatDoesNotParseAgainEndsTheMask) {
  const MessageInfo& widget = *object::FindMessageInfo("quarnel.gentest.Widget");
  int labels = -1;
  for (int s = 0; s < widget.field_count; ++s) {
    if (std::string(widget.field(s).proto_name) == "labels") labels = s;
  }
  ASSERT_GE(labels, 0);
  FieldMask extra(widget);
  extra.AppendPath(object::FieldPath::MapKey(widget, labels, "a.b"));
  extra.AppendPath(*object::ParseFieldPath(widget, "ratio"));
  EXPECT_EQ(ResourceViewFieldMask(widget, kViewName, extra).String(), "name");
  const TableColumns columns = ResourceViewColumns(widget, kViewName, extra);
  EXPECT_EQ(columns.titles, std::vector<std::string>{"Name"});
  EXPECT_EQ(columns.paths.size(), 1u);
}

}  // namespace
}  // namespace quarnel::resource
