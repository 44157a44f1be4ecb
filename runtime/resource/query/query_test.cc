// The text lines of get, list, search and watch queries.
#include "runtime/resource/query/query.h"

#include <gtest/gtest.h>

#include "schemas.h"

namespace quarnel::generated {
void RegisterGeneratorFixtures();
}

namespace quarnel::resource {
namespace {

// The suite registers the schemas once, before its first test, because Probe() dereferences the
// result of a descriptor lookup by name.
class QueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
  static const Descriptor& Probe() { return *DescriptorOf("quarnel.gentest.Probe"); }
};

TEST_F(QueryTest, Lines) {
  ListQuery list(Probe());
  object::FieldMask mask(Probe().message());
  // The parse hands back an optional error, so no value means success.
  ASSERT_FALSE(mask.SetFromCliFlag("name").has_value());
  list.mask = mask;
  list.with_paging_info = true;
  // Neither pointer argument supplies an ordering, so the "ORDER BY name asc" expected below comes
  // from MakePagerQuery itself.
  list.pager = MakePagerQuery(Probe(), nullptr, nullptr, 100, true);
  EXPECT_EQ(MakeSQLListString(list),
            "SELECT name WITH COUNT FROM probes ORDER BY name asc LIMIT 100;");

  GetQuery get(Probe());
  // With neither reference nor mask set, the name prints as <nil> and the columns as *.
  EXPECT_EQ(MakeSQLGetString(get), "SELECT * FROM probes WHERE name = <nil>;");
  get.reference = Reference(*Probe().ParseResourceName("projects/p/regions/r/probes/x"));
  EXPECT_EQ(MakeSQLGetString(get),
            "SELECT * FROM probes WHERE name = projects/p/regions/r/probes/x;");

  WatchQuery watch(Probe());
  watch.watch_type = 1;
  EXPECT_EQ(MakeSQLWatchString(watch), "STATELESS-WATCH * FROM probes;");
  watch.max_chunk_size = 5;
  watch.resume_token = "t1";
  EXPECT_EQ(MakeSQLWatchString(watch),
            "STATELESS-WATCH * FROM probes WITH MAX-CHUNK-SIZE = 5 WITH RESUME-TOKEN = t1;");
  // A type number without a name prints as itself, and resetting the chunk size and token removes
  // both clauses seen in the previous line.
  watch.watch_type = 7;
  watch.max_chunk_size = 0;
  watch.resume_token.clear();
  EXPECT_EQ(MakeSQLWatchString(watch), "7-WATCH * FROM probes;");

  SearchQuery search(Probe());
  search.phrase = "abc";
  // WITH COUNT is expected although with_paging_info keeps its default of false.
  EXPECT_EQ(MakeSQLSearchString(search), "SELECT * WITH COUNT WITH PHRASE (abc) FROM probes;");

  ListQuery plain(Probe());
  plain.pager = PagerQuery(Probe());  // limit 0, no ordering, no cursor: adds nothing
  filter::Filter f(Probe());
  ASSERT_FALSE(f.ParseProtoString("project = \"projects/p\"").has_value());
  plain.filter = f;
  EXPECT_EQ(MakeSQLListString(plain), "SELECT * FROM probes WHERE project = \"projects/p\";");
  PagerCursor cursor(Probe());
  ASSERT_FALSE(cursor.ParseProtoString("r.e.O.10").has_value());
  // The pager still has no ordering, so the cursor clause directly follows the filter, and the
  // limit comes last.
  plain.pager->SetCursor(cursor);
  plain.pager->SetLimit(3);
  EXPECT_EQ(MakeSQLListString(plain),
            "SELECT * FROM probes WHERE project = \"projects/p\" WITH CURSOR r.e.O.10 LIMIT 3;");
}

}  // namespace
}  // namespace quarnel::resource
