// The defaulting hook registry: a registered step runs for its type only, also on a record held
// by a dynamic message, and its error comes back.
#include "runtime/resource/defaults.h"

#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <memory>

#include "quarnel/gentest/fixture.pb.h"

namespace quarnel::resource {
namespace {

using quarnel::gentest::Probe;

TEST(DefaultsTest, RunsTheStepOfTheRecordsTypeOnly) {
  RegisterDefaulterFor<Probe>([](Probe& probe) -> utils::MaybeError {
    if (probe.display_name() == "refuse") return utils::Error::Plain("refused");
    probe.set_display_name("defaulted");
    return std::nullopt;
  });
  Probe probe;
  EXPECT_FALSE(MaybePopulateDefaults(&probe).has_value());
  EXPECT_EQ(probe.display_name(), "defaulted");
  probe.set_display_name("refuse");
  const auto error = MaybePopulateDefaults(&probe);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Text(), "refused");

  // The same type behind the reflection of a dynamic message.
  google::protobuf::DynamicMessageFactory factory;
  std::unique_ptr<google::protobuf::Message> dynamic(
      factory.GetPrototype(Probe::descriptor())->New());
  EXPECT_FALSE(MaybePopulateDefaults(dynamic.get()).has_value());
  EXPECT_EQ(dynamic->GetReflection()->GetString(
                *dynamic, Probe::descriptor()->FindFieldByName("display_name")),
            "defaulted");

  // A type without a step, and no record at all, are left alone.
  quarnel::gentest::Project project;
  project.set_name("projects/p");
  EXPECT_FALSE(MaybePopulateDefaults(&project).has_value());
  EXPECT_EQ(project.name(), "projects/p");
  EXPECT_FALSE(MaybePopulateDefaults(nullptr).has_value());
}

}  // namespace
}  // namespace quarnel::resource
