# The Debian packages made from this build tree, installed into a Debian root that boots with
# systemd-nspawn: tarnovelle-ctl loads the service through systemd, the unit starts again at the
# next boot, and unloading and removing leave nothing behind. Slow, so labelled; it skips where
# the machine cannot boot such a container, and bounds its own time below the test's timeout.
# On two cores it takes about 105 s with a fresh Debian root (debootstrap from the apt mirror)
# and about 30 s with the root kept from an earlier run.
add_test(NAME integration_packaging
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/packaging_test.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_CURRENT_LIST_DIR}/packaging_check.sh ${TARNOVELLE_SANITIZE})
set_tests_properties(integration_packaging PROPERTIES
  LABELS "slow;integration"
  TIMEOUT 1500
  SKIP_RETURN_CODE 77)
