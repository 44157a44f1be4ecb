// The shadowed resource's reference, meta and schema references between shadows, and the paths
// locked while listing.
#include "meta/mixin/resources/v1alpha2/resource_shadow/resource_shadow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plexum/meta/mixin/proto/v1alpha2/resource_shadow.quarnel.h"
#include "runtime/resource/descriptor.h"
#include "schemas.h"
#include "testing/messages.h"

namespace ovex::meta::mixin::v1alpha2 {
namespace {

using vantle::testing::Parse;

class ResourceShadowTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test; the descriptors used below come from the registered
  // schemas.
  static void SetUpTestSuite() { quarnel::generated::RegisterAll(); }
  static const quarnel::resource::Descriptor& Shadows() {
    return *quarnel::resource::DescriptorOf(ResourceShadow_MessageInfo());
  }
  // Takes a whole name or a bare id. EXPECT is used because ASSERT does not compile in a function
  // that returns a value.
  static quarnel::resource::Reference Ref(const std::string& text) {
    auto name = Shadows().ParseNameOrId(text);
    EXPECT_TRUE(name.ok()) << text;
    return quarnel::resource::Reference(*name);
  }
};

// The failing rows follow the function's checks: missing name, missing type, unknown type, unknown
// version, then an id that the shadowed type's pattern refuses. The last two rows fail earlier,
// while the shadow's name and its type text are parsed.
TEST_F(ResourceShadowTest, ExtractShadowedReference) {
  struct Case {
    std::string shadow;
    std::string reference;  // the reference's text and type, or the error's text
    const char* type;       // nullptr: an error
  } cases[] = {
      {"name: 'resourceShadows/projects/p1' version: 'v1alpha2' "
       "resource_type: 'services/sentrel.plexum.io/resources/Project'",
       "projects/p1", "ovex.sentrel.v1alpha2.Project"},
      {"name: 'resourceShadows/projects/p1/regions/eu-1/serviceAccounts/sa1' version: 'v1alpha2' "
       "resource_type: 'services/iam.plexum.io/resources/ServiceAccount'",
       "projects/p1/regions/eu-1/serviceAccounts/sa1", "ovex.iam.v1alpha2.ServiceAccount"},
      {"version: 'v1alpha2' resource_type: 'services/sentrel.plexum.io/resources/Project'",
       "rpc error: code = InvalidArgument desc = the resource shadow has no name", nullptr},
      {"name: 'resourceShadows/projects/p1' version: 'v1alpha2'",
       "rpc error: code = InvalidArgument desc = resource shadow resourceShadows/projects/p1 has "
       "no resource type",
       nullptr},
      {"name: 'resourceShadows/projects/p1' version: 'v1alpha2' "
       "resource_type: 'services/sentrel.plexum.io/resources/Unknown'",
       "rpc error: code = NotFound desc = no resource type sentrel.plexum.io/Unknown of version "
       "'v1alpha2' is known",
       nullptr},
      {"name: 'resourceShadows/projects/p1' version: 'v2' "
       "resource_type: 'services/sentrel.plexum.io/resources/Project'",
       "rpc error: code = NotFound desc = no resource type sentrel.plexum.io/Project of version "
       "'v2' is known",
       nullptr},
      {"name: 'resourceShadows/projects/p1/x' version: 'v1alpha2' "
       "resource_type: 'services/sentrel.plexum.io/resources/Project'",
       "rpc error: code = InvalidArgument desc = unable to parse 'projects/p1/x' as Project name",
       nullptr},
      // Texts that no decoding would have let in.
      {"name: 'shadows/x' version: 'v1alpha2' "
       "resource_type: 'services/sentrel.plexum.io/resources/Project'",
       "rpc error: code = InvalidArgument desc = unable to parse 'shadows/x' as ResourceShadow "
       "name",
       nullptr},
      {"name: 'resourceShadows/projects/p1' resource_type: 'Project'",
       "rpc error: code = InvalidArgument desc = unable to parse 'Project' as Resource name",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shadow);
    auto reference = ExtractShadowedReference(Parse<ResourceShadow>(c.shadow));
    if (c.type == nullptr) {
      ASSERT_FALSE(reference.ok());
      EXPECT_EQ(reference.error().Text(), c.reference);
      // After an error there is no reference to look at, so the row ends here.
      continue;
    }
    ASSERT_TRUE(reference.ok()) << reference.error().Text();
    EXPECT_EQ(reference->name().String(), c.reference);
    // The text alone does not fix the type, so the descriptor is checked too: projects/p1 must be
    // a sentrel Project here, not a name of another service's type.
    EXPECT_EQ(reference->name().descriptor().full_name(), c.type);
    // The reference is built from a name alone, with no resource object set on it.
    EXPECT_FALSE(reference->Resolved());
  }
}

// `all` holds every referenced shadow, meta owners included: a schema reference is one that it
// holds more often than `meta_owners` does.
TEST_F(ResourceShadowTest, MetaAndSchemaReferences) {
  // The quotes belong to the text, since both names are spliced into protobuf text form.
  const std::string a = "'resourceShadows/projects/p/a'", b = "'resourceShadows/projects/p/b'";
  // meta is whether a is among meta_owners, schema whether all outnumbers them. The first row
  // gives 2 - 1 = 1, so both hold; the second 1 - 1 = 0 and the third 1 - 2 = -1, so only meta
  // does. Rows with b alone count 0 for a on both sides.
  struct Case {
    std::string references;
    bool meta, schema;
  } cases[] = {
      {"all: " + a + " all: " + a + " meta_owners: " + a, true, true},
      {"all: " + a + " meta_owners: " + a, true, false},
      {"all: " + a + " meta_owners: " + a + " meta_owners: " + a, true, false},
      {"all: " + b, false, false},
      {"all: " + a, false, true},
      {"all: " + b + " meta_owners: " + b, false, false},
      {"", false, false},
  };
  const quarnel::resource::Reference target = Ref("resourceShadows/projects/p/a");
  // Equal ids make equal shadows, whether or not the name was given whole.
  const quarnel::resource::Reference bare = Ref("projects/p/a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.references);
    const ResourceShadow shadow = Parse<ResourceShadow>("references {" + c.references + "}");
    EXPECT_EQ(HasMetaReferenceTo(&shadow, &target), c.meta);
    EXPECT_EQ(HasSchemaReferenceTo(&shadow, &target), c.schema);
    EXPECT_EQ(HasMetaReferenceTo(&shadow, &bare), c.meta);
    EXPECT_EQ(HasSchemaReferenceTo(&shadow, &bare), c.schema);
  }
  const ResourceShadow without = Parse<ResourceShadow>("name: 'resourceShadows/x'");
  // The null shadow needs the cast, so that the list's elements have one type; the second shadow
  // exists but has no references.
  for (const ResourceShadow* shadow : {static_cast<const ResourceShadow*>(nullptr), &without}) {
    EXPECT_FALSE(HasMetaReferenceTo(shadow, &target));
    EXPECT_FALSE(HasSchemaReferenceTo(shadow, &target));
  }
  // An absent target equals only an entry that is no shadow name.
  const ResourceShadow with_empty =
      Parse<ResourceShadow>("references {all: '' meta_owners: " + a + "}");
  // meta_owners holds only a readable name, so nothing there equals an absent target. all holds
  // '', which counts once, so the schema test below gets 1 - 0 = 1.
  EXPECT_FALSE(HasMetaReferenceTo(&with_empty, nullptr));
  EXPECT_TRUE(HasSchemaReferenceTo(&with_empty, nullptr));
  // For a the counts are 0 in all and 1 in meta_owners, which gives -1 and so no schema reference.
  EXPECT_FALSE(HasSchemaReferenceTo(&with_empty, &target));
}

TEST_F(ResourceShadowTest, ListLocksTheBlockingReferences) {
  const std::vector<quarnel::object::FieldPath> paths = GetCustomFieldPathsForMongoListLocks();
  // Stops the test before paths[0] is read from an empty list.
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].String(), "references.blocking");
}

}  // namespace
}  // namespace ovex::meta::mixin::v1alpha2
