/*
 * Takes sync-root registrations through their life: unknown id, refused folder, registering,
 * replacing and unregistering. A second object from the factory reads what the first one wrote, so
 * the state has to live outside the object. The list's counts are exact, so the back end must
 * start with no registrations.
 */
#include "contract/contract.h"

namespace veltrane::platform::contract {

namespace {

class Roots : public testing::TestWithParam<SyncRootsBackend> {};

TEST_P(Roots, RegisterFindListUnregister) {
  auto roots = GetParam().make();
  auto dir = fresh_dir("root");
  auto unknown = roots->info("Veltrane!S-1-5-21-1-2-3-4!nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), hresult::NOT_FOUND);

  SyncRootInfo missing;
  missing.id = "Veltrane!x!missing";
  missing.path = dir / "not-there";
  EXPECT_FALSE(roots->register_root(missing)) << "a missing folder is refused";

  SyncRootInfo a;
  a.id = "Veltrane!S-1-5-21-0-0-0-0!acct1";
  a.path = dir;
  a.display_name = "Veltrane";
  a.icon_resource = (dir / "folder-0badf00d.ico").string() + ",0";
  a.version = "0.1.0";
  a.context = {'V', 'e', 'l'};
  ASSERT_TRUE(roots->register_root(a));
  // The same folder under another id makes a second registration: the id is the key, not the path.
  SyncRootInfo b = a;
  b.id = "Other!x!y";
  ASSERT_TRUE(roots->register_root(b));

  auto fresh = GetParam().make();
  auto got = fresh->info(a.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a);
  auto list = fresh->list();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);

  a.icon_resource = "other,0";
  ASSERT_TRUE(fresh->register_root(a));
  EXPECT_EQ(fresh->info(a.id)->icon_resource, "other,0");
  EXPECT_EQ(fresh->list()->size(), 2u) << "registering again replaces";

  ASSERT_TRUE(fresh->unregister(a.id));
  EXPECT_FALSE(fresh->info(a.id));
  // Unregistering twice is an error with the code of an unknown id, not a silent success.
  auto again = fresh->unregister(a.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), hresult::NOT_FOUND);
  // b stays, though it names the same folder as a.
  EXPECT_EQ(fresh->list()->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Contract, Roots, testing::ValuesIn(sync_roots_backends()), param_name<SyncRootsBackend>);

}  // namespace
}  // namespace veltrane::platform::contract
